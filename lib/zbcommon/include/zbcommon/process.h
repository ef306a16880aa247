// Process housekeeping: pidfiles, resource limits, backtraces and the sync
// daemon's pidfile path. Called by the main thread, except dump_backtrace,
// which is async-signal-safe.
#pragma once

// Pidfile kinds for get_syncagent_pidfile.
enum { ZB_MOUNT = 0 };

// Creates or opens `path` (0644), takes an exclusive non-blocking flock,
// writes the pid and a newline, keeps the descriptor open. The descriptor, or
// -1 with errno (EWOULDBLOCK when another live process holds it).
int pidfile_create(const char* path);
// Removes `path` only when `fd` is a descriptor this process locked through
// pidfile_create; closes it. 0, or -1 with errno (EBADF for any other fd).
int pidfile_delete(const char* path, int fd);
// True while some process holds that kind of lock on `path`.
bool pidfile_flock_locked(const char* path);
bool pidfile_fctnl_locked(const char* path);

// <run dir>/zbsyncagent_<sid>.pid, run dir from ZB_RUN_DIR or /var/run;
// allocated (free). Null with EINVAL for a bad sid or kind.
char* get_syncagent_pidfile(int kind, const char* sid);

// Raise the soft limit to the hard one. 0, or -1 with errno.
int maxout_rlimit_nofile(void);
int maxout_rlimit_fsize(void);

// Writes the calling thread's backtrace to standard error (and to the general
// log's file when there is one). Async-signal-safe.
void dump_backtrace(void);
