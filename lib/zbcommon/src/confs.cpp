// Configuration file of a mount (keys and rules: docs/configuration.md).
//
// The file, a regular one of at most 1 MiB, is read whole and parsed with
// nlohmann::json. Every refusal writes exactly one line on standard error
// naming the file (and the key, or the line and column of a syntax error);
// logging need not be set up.
#include "zbcommon/confs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "zbcommon/raii.h"

// Becomes the leading number of the file name that confs_create builds from a sid: with mode 0 and
// sid "abc" the name is "0_abc.json". It has no effect when the caller passes a path.
int g_zb_mode = 0;
const char* g_cachedir = nullptr;

namespace {

constexpr uint32_t kDefaultLogLevel = 4;  // KLOG_INFO
constexpr uint32_t kDefaultLogSize = 10485760;
constexpr uint32_t kDefaultNumKeepLogs = 5;

// Time limits the agent keeps in an int: above this they would wrap negative
// and turn the limit off.
constexpr uint32_t kMaxIntLimit = INT32_MAX;

struct conf_def {
    const char* key;
    int kind;
    uint32_t def;               // default of an unsigned option
    bool is_path;               // relative values are taken relative to the file's folder
    uint32_t max = UINT32_MAX;  // largest unsigned value taken
};

constexpr conf_def kDefs[OPT_MAX] = {
    {"ferryd-sock", CONF_STRING, 0, true},
    {"syncagent-sock", CONF_STRING, 0, true},
    {"metadata", CONF_STRING, 0, true},
    {"cache", CONF_STRING, 0, true},
    {"filedb", CONF_STRING, 0, true},
    {"cachedb", CONF_STRING, 0, true},
    {"dirpriodb", CONF_STRING, 0, true},
    {"filetaskdb", CONF_STRING, 0, true},
    {"dirtaskdb", CONF_STRING, 0, true},
    {"sid", CONF_STRING, 0, false},
    {"fuse-socket-timeout", CONF_UNSIGNED, 0, false},
    {"ferryd-socket-timeout", CONF_UNSIGNED, 0, false, kMaxIntLimit},
    {"chunk-download-timeout", CONF_UNSIGNED, 0, false},
    {"refresh-folder-timeout", CONF_UNSIGNED, 0, false},
    {"latency-log", CONF_STRING, 0, true},
    {"latency-log-level", CONF_UNSIGNED, kDefaultLogLevel, false},
    {"latency-log-size", CONF_UNSIGNED, kDefaultLogSize, false},
    {"latency-num-keep-logs", CONF_UNSIGNED, kDefaultNumKeepLogs, false},
    {"config-log", CONF_STRING, 0, true},
    {"config-log-level", CONF_UNSIGNED, kDefaultLogLevel, false},
    {"config-log-size", CONF_UNSIGNED, kDefaultLogSize, false},
    {"config-num-keep-logs", CONF_UNSIGNED, kDefaultNumKeepLogs, false},
    {"log", CONF_STRING, 0, true},
    {"log-level", CONF_UNSIGNED, kDefaultLogLevel, false},
    {"log-size", CONF_UNSIGNED, kDefaultLogSize, false},
    {"num-keep-logs", CONF_UNSIGNED, kDefaultNumKeepLogs, false},
    {"pidfile", CONF_STRING, 0, true},
    {"auto-update", CONF_UNSIGNED, 0, false},
    {"pre-download", CONF_UNSIGNED, 0, false},
    {"dirty-data-ratio", CONF_UNSIGNED, 0, false},
    {"pin-data-ratio", CONF_UNSIGNED, 0, false},
    {"cache-watermark", CONF_UNSIGNED, 0, false},
    {"writecache-low-watermark", CONF_UNSIGNED, 0, false},
    {"peer-io-timeout-ms", CONF_UNSIGNED, 10000, false, kMaxIntLimit},
    {"answer-queue-limit", CONF_UNSIGNED, 134217728, false},
    {"download-progress-timeout", CONF_UNSIGNED, 600, false, kMaxIntLimit},
    {"max-download-chunks", CONF_UNSIGNED, 262144, false},
    {"queue-max-jobs", CONF_UNSIGNED, 10000, false},
    {"queue-max-bytes", CONF_UNSIGNED, 268435456, false},
    {"socket-group", CONF_STRING, 0, false},
    {"shutdown-timeout", CONF_UNSIGNED, 10, false},
    {"answer-total-limit", CONF_UNSIGNED, 268435456, false},
};

// Longest configuration file read: a real one is a few kilobytes.
constexpr size_t kMaxConfBytes = 1 << 20;

void refuse_file(const std::string& path, const char* why) {
    fprintf(stderr, "%s: %s\n", path.c_str(), why);
    errno = EINVAL;
}

// Reads the whole file; -1 with errno, having said why on standard error.
// Only a regular file is read (opened non-blocking, so that a FIFO cannot
// hold the start), and only up to kMaxConfBytes (a device such as /dev/zero
// never ends).
int read_file(const std::string& path, std::string& text) {
    const fd_closer fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        const int e = errno;
        fprintf(stderr, "%s: cannot read configuration: %s\n", path.c_str(), strerror(e));
        errno = e;
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        fprintf(stderr, "%s: cannot read configuration: %s\n", path.c_str(), strerror(EISDIR));
        errno = EISDIR;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        refuse_file(path, "not a regular file");
        return -1;
    }
    char buf[8192];
    while (true) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            fprintf(stderr, "%s: cannot read configuration: %s\n", path.c_str(), strerror(e));
            errno = e;
            return -1;
        }
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > kMaxConfBytes) {
            refuse_file(path, "larger than 1048576 bytes, not a configuration");
            return -1;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    return 0;
}

// 1-based line and column of the byte at 0-based `pos` of `text`.
void line_and_column(const std::string& text, size_t pos, size_t& line, size_t& column) {
    if (pos > text.size()) pos = text.size();
    line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < pos; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    column = pos - line_start + 1;
}

// nlohmann's parse_error text without its "[json.exception...] parse error at
// line L, column C: " prefix (the caller prints its own position).
std::string parse_error_reason(const char* what) {
    std::string s(what);
    // The bracketed tag spells its name with an underscore, so this finds the words after it. The
    // first ": " from there ends the position, and what follows is the reason. A text of another
    // shape is returned whole.
    const size_t pe = s.find("parse error");
    if (pe != std::string::npos) {
        const size_t colon = s.find(": ", pe);
        if (colon != std::string::npos) return s.substr(colon + 2);
    }
    return s;
}

// A short one-line rendering of a JSON value for error lines.
std::string show_value(const nlohmann::json& v) {
    // The replace handler substitutes invalid UTF-8, where the default one would throw while an
    // error line is being built. Indent -1 keeps nested values on one line.
    std::string s = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (s.size() > 40) s = s.substr(0, 37) + "...";
    return s;
}

// Folder against which relative option values are resolved: the file's
// folder, made absolute with the working directory when the file's path is
// relative.
std::string base_folder(const std::string& path) {
    std::string dir;
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        dir = ".";
    } else {
        // Drops the whole run of slashes before the file name: "/etc//a.json" has its last slash
        // at 5, end moves to 4 and the folder is "/etc". For "/a.json" end is 0, which stands for
        // the root.
        size_t end = slash;
        while (end > 0 && path[end - 1] == '/') --end;
        dir = end == 0 ? "/" : path.substr(0, end);
    }
    if (dir[0] == '/') return dir;
    char cwd[PATH_MAX];
    // Without a known working directory the folder stays relative, and so do the option values
    // joined to it.
    if (!getcwd(cwd, sizeof cwd)) return dir;
    std::string abs(cwd);
    if (dir == ".") return abs;
    // With working directory "/srv", "./conf/a.json" gives "/srv/conf". Only this one leading "./"
    // is removed; ".." parts stay as written.
    if (dir.compare(0, 2, "./") == 0) dir.erase(0, 2);
    if (abs != "/") abs += '/';
    return abs + dir;
}

// The copy comes from malloc because confs_destroy releases it with free. Failure is thrown so
// that load can handle it together with a failed concatenation.
char* dup_string(const std::string& s) {
    char* out = strdup(s.c_str());
    if (!out) throw std::bad_alloc();
    return out;
}

// Unsigned value of `v` into `out`; false when it is not a whole number from
// 0 to `max`.
bool unsigned_value(const nlohmann::json& v, uint32_t max, uint32_t& out) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<nlohmann::json::number_unsigned_t>();
        if (u > max) return false;
        out = static_cast<uint32_t>(u);
        return true;
    }
    if (v.is_number_integer()) {  // signed: only negatives parse as such
        const auto i = v.get<nlohmann::json::number_integer_t>();
        if (i < 0 || static_cast<uint64_t>(i) > max) return false;
        out = static_cast<uint32_t>(i);
        return true;
    }
    if (v.is_number_float()) {  // 5.0 and 1e3 are whole; 2.5 and -1.0 are not
        const double d = v.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d) || d < 0 || d > static_cast<double>(max))
            return false;
        out = static_cast<uint32_t>(d);
        return true;
    }
    return false;
}

// The number nlohmann could not hold, from its "number overflow parsing
// '...'" text.
std::string overflowing_number(const char* what) {
    std::string s(what);
    const size_t open = s.find('\'');
    const size_t close = s.rfind('\'');
    if (open == std::string::npos || close <= open) return "";
    std::string number = s.substr(open + 1, close - open - 1);
    if (number.size() > 40) number = number.substr(0, 37) + "...";
    return number;
}

// Parses the file's text; on a refusal says why on standard error and sets
// errno. A number beyond the range of a double is refused by the parser
// itself, so the top-level key being read is kept to name it.
bool parse_text(const std::string& path, const std::string& text, nlohmann::json& doc) {
    std::string key;
    auto track_key = [&key](int depth, nlohmann::json::parse_event_t event,
                            nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1)
            key = parsed.get<std::string>();
        return true;
    };
    try {
        doc = nlohmann::json::parse(text, track_key);
        return true;
    } catch (const nlohmann::json::parse_error& ex) {
        // ex.byte is the 1-based index of the last byte read: the offending one.
        size_t line = 0, column = 0;
        line_and_column(text, ex.byte > 0 ? ex.byte - 1 : 0, line, column);
        fprintf(stderr, "%s:%zu:%zu: JSON syntax error: %s\n", path.c_str(), line, column,
                parse_error_reason(ex.what()).c_str());
    } catch (const nlohmann::json::out_of_range& ex) {
        const std::string number = overflowing_number(ex.what());
        if (key.empty())
            fprintf(stderr, "%s: number out of range: %s\n", path.c_str(), number.c_str());
        else
            fprintf(stderr, "%s: key \"%s\": number out of range: %s\n", path.c_str(), key.c_str(),
                    number.c_str());
    }
    errno = EINVAL;
    return false;
}

// calloc leaves path null, so confs_destroy works on the result from the start. Each key points
// into kDefs and is not owned by the object.
confs_t* confs_new() {
    confs_t* c = static_cast<confs_t*>(calloc(1, sizeof(confs_t)));
    if (!c) return nullptr;
    for (int i = 0; i < OPT_MAX; ++i) {
        c->opts[i].key = kDefs[i].key;
        c->opts[i].kind = kDefs[i].kind;
        c->opts[i].s = nullptr;
        c->opts[i].u = kDefs[i].kind == CONF_UNSIGNED ? kDefs[i].def : 0;
    }
    return c;
}

confs_t* load(const std::string& path) {
    std::string text;
    if (read_file(path, text) != 0) return nullptr;
    nlohmann::json doc;
    if (!parse_text(path, text, doc)) return nullptr;
    if (!doc.is_object()) {
        fprintf(stderr, "%s: expected a JSON object at the top level, got %s\n", path.c_str(),
                doc.type_name());
        errno = EINVAL;
        return nullptr;
    }

    confs_t* c = confs_new();
    if (!c) {
        errno = ENOMEM;
        return nullptr;
    }
    c->path = strdup(path.c_str());
    if (!c->path) {
        confs_destroy(c);
        errno = ENOMEM;
        return nullptr;
    }
    const std::string base = base_folder(path);
    for (int i = 0; i < OPT_MAX; ++i) {
        const conf_def& def = kDefs[i];
        const auto it = doc.find(def.key);
        if (it == doc.end()) continue;
        if (def.kind == CONF_STRING) {
            if (!it->is_string()) {
                fprintf(stderr, "%s: key \"%s\": expected a string, got %s\n", path.c_str(),
                        def.key, show_value(*it).c_str());
                confs_destroy(c);
                errno = EINVAL;
                return nullptr;
            }
            const std::string& s = it->get_ref<const std::string&>();
            try {
                if (def.is_path && !s.empty() && s[0] != '/')
                    c->opts[i].s = dup_string(base == "/" ? "/" + s : base + "/" + s);
                else
                    c->opts[i].s = dup_string(s);
            } catch (...) {
                confs_destroy(c);
                errno = ENOMEM;
                return nullptr;
            }
        } else {
            uint32_t u = 0;
            if (!unsigned_value(*it, def.max, u)) {
                fprintf(stderr, "%s: key \"%s\": expected a whole number from 0 to %u, got %s\n",
                        path.c_str(), def.key, def.max, show_value(*it).c_str());
                confs_destroy(c);
                errno = EINVAL;
                return nullptr;
            }
            c->opts[i].u = u;
        }
    }
    return c;
}

}  // namespace

// A given path wins and sid is then not even checked. Exceptions end here and become null with
// errno, so callers see only the C style of failure.
confs_t* confs_create(const char* path, int flags, const char* sid, whoami_t who) {
    (void)who;  // every program reads the same keys
    if (flags != 0) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        std::string file;
        if (path) {
            // An empty path is an error and does not fall back to the sid.
            if (!*path) {
                errno = ENOENT;
                return nullptr;
            }
            file = path;
        } else {
            // The sid becomes part of a file name, so a slash in it would lead to another folder.
            if (!sid || !*sid || strchr(sid, '/') || strcmp(sid, ".") == 0 ||
                strcmp(sid, "..") == 0) {
                errno = EINVAL;
                return nullptr;
            }
            const char* dir = getenv("ZB_CONF_DIR");
            // An empty variable counts as unset. With "/tmp/c", mode 0 and sid "7" the file is
            // "/tmp/c/0_7.json".
            if (!dir || !*dir) dir = ZB_DEFAULT_CONF_DIR;
            file = std::string(dir) + "/" + std::to_string(g_zb_mode) + "_" + sid + ".json";
        }
        return load(file);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    } catch (...) {
        errno = EINVAL;
    }
    return nullptr;
}

// Also accepts the half-filled objects load gives up on, since unset members are null and free
// ignores null. Strings obtained from confs_string die with the object.
void confs_destroy(confs_t* confs) {
    if (!confs) return;
    for (int i = 0; i < OPT_MAX; ++i) free(confs->opts[i].s);
    free(confs->path);
    free(confs);
}

// Null means an unset option as well as a bad number or an unsigned option. The string still
// belongs to confs.
const char* confs_string(const confs_t* confs, int opt) {
    if (!confs || opt < 0 || opt >= OPT_MAX || confs->opts[opt].kind != CONF_STRING) return nullptr;
    return confs->opts[opt].s;
}

// A result of 0 may be a configured value, a default or a misuse; the caller cannot tell them
// apart.
uint32_t confs_unsigned(const confs_t* confs, int opt) {
    if (!confs || opt < 0 || opt >= OPT_MAX || confs->opts[opt].kind != CONF_UNSIGNED) return 0;
    return confs->opts[opt].u;
}

// Reads the static table, so it needs no loaded configuration and the result stays valid.
const char* confs_key(int opt) {
    if (opt < 0 || opt >= OPT_MAX) return nullptr;
    return kDefs[opt].key;
}
