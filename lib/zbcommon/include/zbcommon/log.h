// Logging wrapper: three size-rotated category logs (general, latency,
// configuration) on spdlog. Any thread may log; categories are created and
// destroyed by the main thread before and after the other threads exist.
//
// A record is one line: local time with milliseconds, level name,
// "source:line function", message. The source is the file's path without
// extension, relative to its program folder ("agent-server", "cache/handler"),
// however the compiler spelled the path. Records for a category never created
// go to standard error; when standard error is the journal's stream
// (JOURNAL_STREAM names it) they start with their syslog priority ("<3>")
// instead of the time, which the journal keeps itself. A record above the
// threshold is dropped before it is formatted.
//
// Control characters of a message are escaped ("\n"), so text a peer sent can
// never end a record or forge the next one. Only zb_log_lines keeps line
// ends, for text the program laid out itself.
//
// Logging keeps errno: every call, written or dropped, leaves it as it found
// it, so `log_error(...); return errno;` returns the failure being logged.
//
// A record is written when it is made, unless its thread holds its records:
// then records below ERROR wait in the thread (or in the category's file
// buffer) until the thread calls zb_log_flush, which writes them in one go.
// A thread that holds flushes before it hands work to another thread, sends
// to a peer or waits, so a peer that got an answer can read every record made
// before it; a crash loses at most the records of the step it was in.
#pragma once

#include <atomic>
#include <cstdint>

enum klog_level_t {
    KLOG_FATAL = 0,
    KLOG_ERROR = 1,
    KLOG_WARN = 2,
    KLOG_NOTICE = 3,
    KLOG_INFO = 4,
    KLOG_DEBUG = 5,
};

enum klog_type_t {
    KLOG_TYPE_GENERAL = 0,
    KLOG_TYPE_LATENCY = 1,
    KLOG_TYPE_CONFIG = 2,
    KLOG_TYPE_MAX = 3,
};

struct zb_log_category;
typedef struct zb_log_category zb_log_t;

// Handles of the three categories; null until zb_log_create made them.
extern zb_log_t* g_zc;
extern zb_log_t* g_latency_zc;
extern zb_log_t* g_config_zc;

// Threshold of the general category (and of standard error); the others keep
// the level they were created with. -1 until set by an option or by creating
// the general category, which then means KLOG_INFO. Atomic: the agent's
// signal callback toggles it while every thread reads it.
extern std::atomic<int> g_zlog_level;
// Options of the command line that override the general category's settings
// when it is created: bytes before rotation and files kept. 0 means unset.
extern int64_t g_zlog_size;
extern int g_zlog_num_keep_logs;

// Opens `path` as the category `type`, rotated at `size` bytes keeping
// `num_keep` old files. 0 on success, -1 with errno.
int zb_log_create(const char* path, int level, int64_t size, int num_keep, int type);
// Flushes and closes every category; the handles become null.
void zb_log_destroy(void);

// This thread holds its records from now on (true) or writes each one as it
// is made (false; what it held is written first). Off for every thread at
// first.
void zb_log_hold(bool on);
// Writes the records this thread holds; cheap when it holds none.
void zb_log_flush(void);

// True when a record of `level` on `handle` would be written.
bool zb_log_enabled(const zb_log_t* handle, int level);

// `file` is the caller's __FILE__: a literal, whose source name each thread
// works out once.
void zb_log_msg(zb_log_t* handle, int level, const char* file, int line, const char* func,
                const char* format, ...) __attribute__((format(printf, 6, 7)));

// One record of several lines, for text the program laid out itself (a
// pretty-printed summary whose strings its serializer escaped): the line
// ends of the formatted text are kept, each line's other control characters
// escaped. On the journal's stream every line starts with the priority.
// Never for text taken from a peer: that goes through zb_log_msg.
void zb_log_lines(zb_log_t* handle, int level, const char* file, int line, const char* func,
                  const char* format, ...) __attribute__((format(printf, 6, 7)));

// Standard error was replaced (dup2): whether it is the journal's stream is
// looked at again with the next record. Main thread, before other threads log.
void zb_log_stderr_changed(void);

// The source name a record carries for `file` (see above): the path below
// the top of the source tree, as this build's compiler spells it, without
// the program folder ("lib/" files and files outside the tree: the base
// name) and without extension.
const char* zb_log_source_name(const char* file, char* buf, unsigned bufsize);
// The same for a tree whose top the compiler spells `top` ("", "./",
// "/usr/src/ferry-1.0/").
const char* zb_log_source_name_below(const char* file, const char* top, char* buf,
                                     unsigned bufsize);

#define ZB_LOG(handle, level, ...)                                                    \
    do {                                                                              \
        if (zb_log_enabled((handle), (level)))                                        \
            zb_log_msg((handle), (level), __FILE__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)

// The same, in the name of `func`: for helpers that log on behalf of the
// function an operator knows from the log.
#define ZB_LOG_AS(handle, level, func, ...)                                         \
    do {                                                                            \
        if (zb_log_enabled((handle), (level)))                                      \
            zb_log_msg((handle), (level), __FILE__, __LINE__, (func), __VA_ARGS__); \
    } while (0)

// A record of several lines of the program's own text (zb_log_lines).
#define ZB_LOG_LINES(handle, level, ...)                                                \
    do {                                                                                \
        if (zb_log_enabled((handle), (level)))                                          \
            zb_log_lines((handle), (level), __FILE__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)

#define log_fatal(...) ZB_LOG(g_zc, KLOG_FATAL, __VA_ARGS__)
#define log_error(...) ZB_LOG(g_zc, KLOG_ERROR, __VA_ARGS__)
#define log_warn(...) ZB_LOG(g_zc, KLOG_WARN, __VA_ARGS__)
#define log_notice(...) ZB_LOG(g_zc, KLOG_NOTICE, __VA_ARGS__)
#define log_info(...) ZB_LOG(g_zc, KLOG_INFO, __VA_ARGS__)
#define log_debug(...) ZB_LOG(g_zc, KLOG_DEBUG, __VA_ARGS__)
