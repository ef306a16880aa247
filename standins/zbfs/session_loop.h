// The stand-in filesystem's FUSE request loop. A few receiver threads keep
// taking requests from the kernel and answer on the spot those that never
// wait for the agent (extended-attribute commands, lookups, attributes); every
// other request (a read waiting for a download, a notice waiting for its
// answer) goes to a worker made on demand. So however many reads wait for the
// agent, its commands to the filesystem always find a thread. Called once,
// from the main thread; owns every thread it starts.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

namespace zbfs {

struct session_loop_config_t {
    unsigned receivers;    // threads taking requests from the kernel (at least 1)
    unsigned max_workers;  // most requests handled at once off the receivers
};

// Runs until `wake_fd` becomes readable or the session ends (unmount).
// Requests still held by workers are finished before it returns. 0, or -errno
// when no thread could be started.
int session_loop_run(struct fuse_session* se, int wake_fd, const session_loop_config_t* config);

}  // namespace zbfs
