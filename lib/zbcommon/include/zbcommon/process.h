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
// pidfile_create; closes it. 0, or -1 with errno (EBADF for any other fd,
// 0 and negative ones included; nothing is removed then). The file is
// unlinked only while `path` still names the file locked through `fd`.
int pidfile_delete(const char* path, int fd);
// True while some process holds that kind of lock on `path`: an exclusive
// flock (probed with a shared non-blocking flock on a fresh descriptor, so
// one held by this process through another descriptor counts too), or an
// fcntl write lock of another process (F_GETLK). False for a missing file.
bool pidfile_flock_locked(const char* path);
bool pidfile_fctnl_locked(const char* path);
// The process holding an fcntl write lock or an exclusive flock on `path`:
// its pid, 0 when no process holds one (or the file is missing), -1 when one
// is held by a holder this process cannot see. A flock's holder is the live
// process the file names, else the one /proc/locks names (a slow read on a
// busy host, so the file comes first).
int pidfile_lock_holder(const char* path);

// <run dir>/zbsyncagent_<sid>.pid, run dir from ZB_RUN_DIR or /var/run;
// allocated (free). Null with EINVAL for a bad sid or kind.
char* get_syncagent_pidfile(int kind, const char* sid);

// Raise the soft limit to the hard one. 0, or -1 with errno.
int maxout_rlimit_nofile(void);
int maxout_rlimit_fsize(void);

// Writes a header line and the calling thread's backtrace to standard error.
// Async-signal-safe. (The general log's file is the logging wrapper's: a
// caller that knows its descriptor passes it to dump_backtrace_fd.)
void dump_backtrace(void);
// The same on descriptor `fd`; a negative fd writes nothing.
void dump_backtrace_fd(int fd);
