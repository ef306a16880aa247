// Starting and stopping the stand-in peers (zbfs-standin, zbsyncagent-standin)
// from tests. A started stand-in is a child process whose standard output the
// harness reads line by line; it counts as started once it printed its
// "ready" line. Start a stand-in from a thread that outlives it: the child is
// sent SIGTERM when the starting thread ends.
//
// Return convention: 0 on success, -1 with errno on failure (the reason is
// also written to standard error).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

typedef struct standin standin_t;

typedef struct zbfs_standin_args {
    const char* mountpoint;    // required, an existing directory
    const char* cachedir;      // required; created when missing
    const char* agent_sock;    // null: no agent (uncached reads fail with EIO)
    const char* command_log;   // null: no command log
    int chunk_power;           // negative: the program's default (20)
    const char* const* extra;  // further arguments, null-terminated; may be null
} zbfs_standin_args_t;

typedef struct syncagent_standin_args {
    const char* sock;          // required: the socket it listens on
    const char* agent_sock;    // required: the agent's socket
    const char* cloud;         // required: the folder served as the cloud
    const char* pidfile;       // the pidfile; null: derived from sid
    const char* sid;           // used when pidfile is null
    const char* request_log;   // null: no request log
    const char* const* extra;  // further arguments (knobs), null-terminated; may be null
} syncagent_standin_args_t;

// Path of a program built beside the stand-ins (in the build's bin folder); the text
// stays valid until the next call on the same thread.
const char* standin_program(const char* name);

// Runs argv (argv[0] a path) and waits up to timeout_ms for its "ready" line.
// ECHILD when it exited first, ETIMEDOUT when it stayed silent.
int standin_start(const char* const argv[], int timeout_ms, standin_t** out);
int zbfs_standin_start(const zbfs_standin_args_t* args, int timeout_ms, standin_t** out);
int syncagent_standin_start(const syncagent_standin_args_t* args, int timeout_ms, standin_t** out);

// Waits for a line of its output that begins with `prefix` (lines seen
// earlier count too), e.g. "synced" once the sync stand-in announced the
// cloud folder to the agent.
int standin_wait_line(standin_t* s, const char* prefix, int timeout_ms);
// The latest line seen so far that begins with `prefix` (lines are read by
// standin_wait_line), or "" when none was.
std::string standin_last_line(const standin_t* s, const char* prefix);
pid_t standin_pid(const standin_t* s);

// SIGTERM, then SIGKILL after timeout_ms; a mount left behind is detached.
// Stores the wait status in *status (may be null). Stopping twice is fine.
int standin_stop(standin_t* s, int timeout_ms, int* status);
// Stops it if needed and releases it.
void standin_destroy(standin_t* s);

bool standin_is_mounted(const char* mountpoint);
// Detaches a FUSE mount (fusermount3 -u -z, else umount2 with MNT_DETACH).
int standin_unmount(const char* mountpoint);

// True when this process can mount FUSE filesystems (root, /dev/fuse, the
// fuse file system type); otherwise false with the reason in `why`.
bool standin_fuse_usable(char* why, size_t n);
// True when the environment says privileged tests must not be skipped
// (FERRY_REQUIRE_PRIVILEGED=1).
bool standin_privileged_required(void);

struct standin_deleter {
    void operator()(standin_t* s) const { standin_destroy(s); }
};
using standin_ptr = std::unique_ptr<standin_t, standin_deleter>;
