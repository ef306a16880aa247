// Logging wrapper on spdlog: one size-rotated file per category, standard
// error for categories never created. Layout and rotation: docs/logging.md.
#include "zbcommon/log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

zb_log_t* g_zc = nullptr;
zb_log_t* g_latency_zc = nullptr;
zb_log_t* g_config_zc = nullptr;

std::atomic<int> g_zlog_level{-1};
int64_t g_zlog_size = 0;
int g_zlog_num_keep_logs = 0;

struct zb_log_category {
    std::shared_ptr<spdlog::logger> logger;
    int type;
    int level;  // threshold of the latency and configuration categories
};

namespace {

// Size used when a category is created with no positive size.
constexpr int64_t kDefaultLogSize = 10 * 1024 * 1024;
// spdlog refuses more kept files than this.
constexpr int kMaxKeep = 200000;
// Records come with their time already in front ("%Y-%m-%d %H:%M:%S.%e "),
// written by format_time: spdlog's own pattern formatting cost about as much
// as the rest of a record.
constexpr const char* kPattern = "%v";

const char* const kLevelNames[] = {"FATAL", "ERROR", "WARN", "NOTICE", "INFO", "DEBUG"};

zb_log_t** handle_slot(int type) {
    switch (type) {
        case KLOG_TYPE_GENERAL:
            return &g_zc;
        case KLOG_TYPE_LATENCY:
            return &g_latency_zc;
        case KLOG_TYPE_CONFIG:
            return &g_config_zc;
        default:
            return nullptr;
    }
}

const char* const kCategoryNames[] = {"general", "latency", "config"};

// Records a thread holds: lines for standard error, and the categories whose
// file buffers have some of its records unwritten.
constexpr size_t kHeldBytesLimit = 64 * 1024;
struct held_records {
    bool on = false;
    std::string stderr_lines;
    unsigned dirty_categories = 0;  // bit per category type
};
thread_local held_records t_held;

int general_threshold() {
    int level = g_zlog_level;
    return level < 0 ? KLOG_INFO : level;
}

const char* level_name(int level) {
    if (level < KLOG_FATAL) return kLevelNames[KLOG_FATAL];
    if (level > KLOG_DEBUG) return kLevelNames[KLOG_DEBUG];
    return kLevelNames[level];
}

spdlog::level::level_enum spdlog_level(int level) {
    switch (level) {
        case KLOG_FATAL:
            return spdlog::level::critical;
        case KLOG_ERROR:
            return spdlog::level::err;
        case KLOG_WARN:
            return spdlog::level::warn;
        case KLOG_NOTICE:
        case KLOG_INFO:
            return spdlog::level::info;
        default:
            return spdlog::level::debug;
    }
}

void destroy_category(zb_log_t** slot) {
    zb_log_t* cat = *slot;
    if (!cat) return;
    *slot = nullptr;
    std::unique_ptr<zb_log_category> owned(cat);
    try {
        cat->logger->flush();
    } catch (...) {
    }
}

// "YYYY-mm-dd HH:MM:SS.mmm " in local time, as spdlog's pattern
// "%Y-%m-%d %H:%M:%S.%e " would print it.
// The seconds' text is kept per thread: local time is worked out once a
// second, not once a record.
size_t format_time(char* buf, size_t size) {
    thread_local time_t cached_sec = -1;
    thread_local char cached[32];
    thread_local size_t cached_len = 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != cached_sec) {
        struct tm tm;
        localtime_r(&ts.tv_sec, &tm);
        cached_len = strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &tm);
        cached_sec = ts.tv_sec;
    }
    if (size < cached_len + 6) return 0;
    memcpy(buf, cached, cached_len);
    const long ms = ts.tv_nsec / 1000000L;
    char* at = buf + cached_len;
    *at++ = '.';
    *at++ = static_cast<char>('0' + ms / 100);
    *at++ = static_cast<char>('0' + ms / 10 % 10);
    *at++ = static_cast<char>('0' + ms % 10);
    *at++ = ' ';
    return static_cast<size_t>(at - buf);
}

// Appends to a fixed buffer, cutting what does not fit (as snprintf would).
struct text_buf {
    char* buf;
    size_t size;  // including room for the terminating zero
    size_t used = 0;
    void put(std::string_view s) {
        const size_t n = std::min(s.size(), size - 1 - used);
        memcpy(buf + used, s.data(), n);
        used += n;
        buf[used] = '\0';
    }
};

// "LEVEL source:line function " at the start of `buf`: its length.
size_t format_head(char* buf, size_t size, int level, const char* source, int line,
                   const char* func) {
    text_buf out{buf, size};
    char num[16];
    const auto conv = std::to_chars(num, num + sizeof num, line);
    out.put(level_name(level));
    out.put(" ");
    out.put(source);
    out.put(":");
    out.put(std::string_view(num, static_cast<size_t>(conv.ptr - num)));
    out.put(" ");
    out.put(func ? func : "?");
    out.put(" ");
    return out.used;
}

// One write per call keeps concurrent lines whole.
void write_all_stderr(const std::string& lines) {
    const char* p = lines.data();
    size_t left = lines.size();
    while (left > 0) {
        ssize_t w = write(STDERR_FILENO, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
}

void flush_held_stderr() {
    if (t_held.stderr_lines.empty()) return;
    write_all_stderr(t_held.stderr_lines);
    t_held.stderr_lines.clear();
}

void write_stderr(const char* text, size_t len, bool hold) {
    try {
        if (hold) {
            t_held.stderr_lines.append(text, len).push_back('\n');
            if (t_held.stderr_lines.size() >= kHeldBytesLimit) flush_held_stderr();
            return;
        }
        std::string line;
        line.reserve(len + 1);
        line.append(text, len).push_back('\n');
        write_all_stderr(line);
    } catch (...) {
    }
}

void flush_category(int type) {
    zb_log_t** slot = handle_slot(type);
    if (!slot || !*slot) return;
    try {
        (*slot)->logger->flush();
    } catch (...) {
    }
}

void write_category(zb_log_t* handle, int level, const char* text, size_t len, bool hold) {
    try {
        handle->logger->log(spdlog_level(level), spdlog::string_view_t(text, len));
    } catch (...) {
    }
    if (hold) {
        t_held.dirty_categories |= 1u << handle->type;
        return;
    }
    try {
        handle->logger->flush();
    } catch (...) {
    }
}

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Index of the first control character of text[0..len), or len. Eight bytes
// at a time: a byte below 0x20, or one equal to 0x7f, sets its high bit.
size_t first_control(const char* text, size_t len) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t x;
        memcpy(&x, text + i, sizeof x);
        const uint64_t below_space = (x - 0x20 * kOnes) & ~x & kHighs;
        const uint64_t y = x ^ (0x7f * kOnes);
        const uint64_t del = (y - kOnes) & ~y & kHighs;
        if (below_space | del) break;
    }
    while (i < len && !is_control(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

// The message with its control characters written out (\n, \r, \t, \xNN),
// so that text from a peer can never end a record or forge the next one.
// Empty when there is nothing to escape; ordinary text stays byte-identical.
std::string escape_controls(const char* text, size_t len) {
    size_t i = first_control(text, len);
    if (i == len) return {};
    static const char hex[] = "0123456789abcdef";
    std::string out(text, i);
    out.reserve(len + 16);
    for (; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!is_control(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

const char* zb_log_source_name(const char* file, char* buf, unsigned bufsize) {
    if (!buf || bufsize == 0) return "";
    if (!file) file = "";
    const char* start = file;
    const char* base = strrchr(file, '/');
    base = base ? base + 1 : file;
    if (file[0] == '/' || strncmp(file, "lib/", 4) == 0) {
        start = base;
    } else {
        const char* slash = strchr(file, '/');
        if (slash) start = slash + 1;
    }
    const char* dot = strrchr(base, '.');
    size_t len = dot && dot != base ? static_cast<size_t>(dot - start) : strlen(start);
    if (len >= bufsize) len = bufsize - 1;
    memcpy(buf, start, len);
    buf[len] = '\0';
    return buf;
}

int zb_log_create(const char* path, int level, int64_t size, int num_keep, int type) {
    zb_log_t** slot = handle_slot(type);
    if (!slot || !path || !*path) {
        errno = EINVAL;
        return -1;
    }
    if (type == KLOG_TYPE_GENERAL) {
        if (g_zlog_level >= 0)
            level = g_zlog_level;
        else
            g_zlog_level = level;
        if (g_zlog_size > 0) size = g_zlog_size;
        if (g_zlog_num_keep_logs > 0) num_keep = g_zlog_num_keep_logs;
    }
    if (size <= 0) size = kDefaultLogSize;
    if (num_keep < 0) num_keep = 0;
    if (num_keep > kMaxKeep) num_keep = kMaxKeep;

    // Open once ourselves so that a missing directory or a refused file is a
    // failure with the system's errno (spdlog would create directories and
    // only report a message).
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    close(fd);

    zb_log_t* cat = nullptr;
    try {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            path, static_cast<size_t>(size), static_cast<size_t>(num_keep));
        // Not registered with spdlog's registry: the name only needs to be
        // meaningful, not unique.
        auto logger = std::make_shared<spdlog::logger>(kCategoryNames[type], std::move(sink));
        logger->set_pattern(kPattern, spdlog::pattern_time_type::local);
        logger->set_level(spdlog::level::trace);  // our own threshold filters
        // Each record is flushed as it is made, or with the rest a thread
        // holds when it calls zb_log_flush: zb_log_msg decides.
        logger->flush_on(spdlog::level::off);
        cat = std::make_unique<zb_log_category>(zb_log_category{std::move(logger), type, level})
                  .release();  // owned by its handle slot
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    } catch (...) {
        errno = EIO;
        return -1;
    }
    destroy_category(slot);
    *slot = cat;
    return 0;
}

void zb_log_destroy(void) {
    destroy_category(&g_zc);
    destroy_category(&g_latency_zc);
    destroy_category(&g_config_zc);
}

bool zb_log_enabled(const zb_log_t* handle, int level) {
    if (!handle || handle->type == KLOG_TYPE_GENERAL) return level <= general_threshold();
    return level <= handle->level;
}

namespace {

// The source name of `file`, worked out once per file and thread: callers
// pass __FILE__, a literal whose address names it.
const char* source_name_of(const char* file) {
    struct entry {
        const char* file;
        char name[256];
    };
    thread_local entry cache[32];  // zero: a null file, whose name is ""
    entry& e = cache[(reinterpret_cast<uintptr_t>(file) >> 4) % 32];
    if (e.file != file) {
        zb_log_source_name(file, e.name, sizeof e.name);
        e.file = file;
    }
    return e.name;
}

}  // namespace

void zb_log_msg(zb_log_t* handle, int level, const char* file, int line, const char* func,
                const char* format, ...) {
    if (!zb_log_enabled(handle, level)) return;
    int saved_errno = errno;

    const char* source = source_name_of(file);

    // The record's time, then "LEVEL source:line function ", then the message.
    char stack[2048];
    const size_t stamp = format_time(stack, sizeof stack);
    const size_t head =
        stamp + format_head(stack + stamp, sizeof stack - stamp, level, source, line, func);

    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    size_t room = sizeof stack - head;
    if (!format) format = "";  // a null format writes an empty message
    // A lone "%s" (packet dumps, prepared text) is copied, not formatted.
    const char* whole = nullptr;
    int body;
    if (strcmp(format, "%s") == 0) {
        whole = va_arg(ap, const char*);
        if (!whole) whole = "(null)";
        const size_t n = strlen(whole);
        body = n > INT_MAX ? INT_MAX : static_cast<int>(n);
        if (n < room) memcpy(stack + head, whole, n + 1);
    } else {
        body = vsnprintf(stack + head, room, format, ap);
    }
    va_end(ap);

    const char* text = stack;
    size_t len = head;
    std::string heap;
    if (body > 0 && static_cast<size_t>(body) < room) {
        len += static_cast<size_t>(body);
    } else if (body > 0) {
        try {
            heap.assign(stack, head);
            if (whole) {
                heap.append(whole, static_cast<size_t>(body));
            } else {
                heap.resize(head + static_cast<size_t>(body) + 1);
                vsnprintf(heap.data() + head, static_cast<size_t>(body) + 1, format, ap2);
                heap.resize(heap.size() - 1);
            }
            text = heap.data();
            len = heap.size();
        } catch (...) {
            len = sizeof stack - 1;  // keep the truncated record
            if (whole) memcpy(stack + head, whole, len - head);
        }
    }
    va_end(ap2);
    // One record is one line: a trailing end of line is dropped, any other
    // control character in the message is escaped.
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
    std::string escaped;
    try {
        escaped = escape_controls(text, len);
    } catch (...) {
        len = static_cast<size_t>(head);  // never write the raw text
    }
    if (!escaped.empty()) {
        text = escaped.data();
        len = escaped.size();
    }

    // Errors are written at once, with whatever the thread held before them.
    const bool hold = t_held.on && level > KLOG_ERROR;
    if (!hold) zb_log_flush();
    if (handle)
        write_category(handle, level, text, len, hold);
    else
        write_stderr(text, len, hold);
    errno = saved_errno;
}

void zb_log_hold(bool on) {
    if (!on) zb_log_flush();
    t_held.on = on;
}

void zb_log_flush(void) {
    if (t_held.stderr_lines.empty() && t_held.dirty_categories == 0) return;
    const int saved_errno = errno;
    flush_held_stderr();
    for (int type = 0; type < KLOG_TYPE_MAX; ++type)
        if (t_held.dirty_categories & (1u << type)) flush_category(type);
    t_held.dirty_categories = 0;
    errno = saved_errno;
}
