// Logging wrapper on spdlog: one size-rotated file per category, standard
// error for categories never created. Layout and rotation: docs/logging.md.
#include "zbcommon/log.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// The syslog priority of a level: FATAL is critical (an emergency would be
// broadcast to every terminal), DEBUG is debug.
int syslog_priority(int level) {
    if (level < KLOG_FATAL) level = KLOG_FATAL;
    if (level > KLOG_DEBUG) level = KLOG_DEBUG;
    return level + 2;
}

// 1 when standard error is the journal's stream: systemd names it in
// JOURNAL_STREAM as "device:inode". 0 when it is not, -1 until looked at.
std::atomic<int> g_stderr_is_journal{-1};

int detect_journal_stream() {
    const char* env = getenv("JOURNAL_STREAM");
    if (!env) return 0;
    unsigned long long dev = 0, ino = 0;
    char rest = 0;
    if (sscanf(env, "%llu:%llu%c", &dev, &ino, &rest) != 2) return 0;
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) return 0;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

bool stderr_is_journal() {
    int known = g_stderr_is_journal.load(std::memory_order_relaxed);
    if (known < 0) {
        const int saved_errno = errno;
        known = detect_journal_stream();
        errno = saved_errno;
        g_stderr_is_journal.store(known, std::memory_order_relaxed);
    }
    return known == 1;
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

// What a record starts with: its time, or on the journal's stream its
// priority ("<3>"), the journal keeping the time itself.
size_t format_lead(char* buf, size_t size, const zb_log_t* handle, int level) {
    if (handle || !stderr_is_journal()) return format_time(buf, size);
    if (size < 4) return 0;
    buf[0] = '<';
    buf[1] = static_cast<char>('0' + syslog_priority(level));
    buf[2] = '>';
    return 3;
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

namespace {

// This file's path below the top of the source tree.
constexpr std::string_view kThisFile = "lib/zbcommon/src/log.cpp";

// The top of the source tree as the compiler spells it in __FILE__: "" with
// our own prefix map, "./" with Debian's (-ffile-prefix-map=<source>=.), the
// full path or another folder without a map. Every file of a build is
// compiled with the same maps, so this file's own __FILE__ tells it.
std::string_view spelled_tree_top() {
    constexpr std::string_view self = __FILE__;
    return self.ends_with(kThisFile) ? self.substr(0, self.size() - kThisFile.size())
                                     : std::string_view();
}

// `path` below `top` when it starts with it; leading "./" go either way.
std::string_view below_tree_top(std::string_view path, std::string_view top) {
    if (!top.empty() && path.starts_with(top)) path.remove_prefix(top.size());
    while (path.starts_with("./")) path.remove_prefix(2);
    return path;
}

const char* source_name(std::string_view file, std::string_view top, char* buf, unsigned bufsize) {
    if (!buf || bufsize == 0) return "";
    const std::string_view path = below_tree_top(file, top);
    const size_t slash = path.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view name = path;
    if (name.starts_with("/") || name.starts_with("lib/")) {
        name = base;  // a library's files, and files outside the tree, by their own names
    } else if (const size_t first = name.find('/'); first != std::string_view::npos) {
        name.remove_prefix(first + 1);  // the program folder
    }
    const size_t dot = base.rfind('.');
    if (dot != std::string_view::npos && dot != 0) name.remove_suffix(base.size() - dot);
    const size_t len = std::min<size_t>(name.size(), bufsize - 1);
    memcpy(buf, name.data(), len);
    buf[len] = '\0';
    return buf;
}

}  // namespace

const char* zb_log_source_name(const char* file, char* buf, unsigned bufsize) {
    return source_name(file ? file : "", spelled_tree_top(), buf, bufsize);
}

const char* zb_log_source_name_below(const char* file, const char* top, char* buf,
                                     unsigned bufsize) {
    return source_name(file ? file : "", top ? top : "", buf, bufsize);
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

namespace {

// Writes one record, whole, to its category or to standard error; errors go
// out at once, after whatever the thread held.
void write_record(zb_log_t* handle, int level, const char* text, size_t len) {
    const bool hold = t_held.on && level > KLOG_ERROR;
    if (!hold) zb_log_flush();
    if (handle)
        write_category(handle, level, text, len, hold);
    else
        write_stderr(text, len, hold);
}

// The message of `len` bytes at `text` (after the record's `head` bytes) made
// fit for the log: a trailing end of line dropped, every other control
// character escaped, so that no record can end early or forge the next one.
// Returns the escaped record, or empty when `text` can stay as it is (then
// `*len` may have shrunk).
std::string escape_record(const char* text, size_t* len, size_t head) {
    while (*len > head && (text[*len - 1] == '\n' || text[*len - 1] == '\r')) --*len;
    try {
        return escape_controls(text, *len);
    } catch (...) {
        *len = head;  // never write the raw text
        return {};
    }
}

}  // namespace

void zb_log_msg(zb_log_t* handle, int level, const char* file, int line, const char* func,
                const char* format, ...) {
    if (!zb_log_enabled(handle, level)) return;
    int saved_errno = errno;

    const char* source = source_name_of(file);

    // The record's time (or priority), then "LEVEL source:line function ",
    // then the message.
    char stack[2048];
    const size_t stamp = format_lead(stack, sizeof stack, handle, level);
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
    const std::string escaped = escape_record(text, &len, head);
    if (!escaped.empty()) {
        text = escaped.data();
        len = escaped.size();
    }
    write_record(handle, level, text, len);
    errno = saved_errno;
}

void zb_log_lines(zb_log_t* handle, int level, const char* file, int line, const char* func,
                  const char* format, ...) {
    if (!zb_log_enabled(handle, level)) return;
    const int saved_errno = errno;
    try {
        char lead[40];
        const size_t lead_len = format_lead(lead, sizeof lead, handle, level);
        // On the journal's stream every line carries the priority: the
        // journal splits a record at its line ends.
        const std::string_view next_lead =
            lead[0] == '<' ? std::string_view(lead, lead_len) : std::string_view();
        char head[512];
        const size_t head_len =
            format_head(head, sizeof head, level, source_name_of(file), line, func);

        va_list ap;
        va_start(ap, format);
        va_list ap2;
        va_copy(ap2, ap);
        const int n = format ? vsnprintf(nullptr, 0, format, ap) : 0;
        va_end(ap);
        std::string message(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        if (n > 0) vsnprintf(message.data(), message.size() + 1, format, ap2);
        va_end(ap2);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();

        std::string record(lead, lead_len);
        record.append(head, head_len);
        size_t at = 0;
        for (bool first = true;; first = false) {
            const size_t end = std::min(message.find('\n', at), message.size());
            if (!first) record.append("\n").append(next_lead);
            const std::string escaped = escape_controls(message.data() + at, end - at);
            if (escaped.empty())
                record.append(message, at, end - at);
            else
                record.append(escaped);
            if (end == message.size()) break;
            at = end + 1;
        }
        write_record(handle, level, record.data(), record.size());
    } catch (...) {
    }
    errno = saved_errno;
}

void zb_log_stderr_changed(void) {
    g_stderr_is_journal.store(-1, std::memory_order_relaxed);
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
