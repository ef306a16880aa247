// Requests of the agent to the stand-in sync daemon: each is answered with
// op 203 on its connection, and the work it starts (downloads, refreshes,
// uploads) runs afterwards, in order, on one transfer worker that reports to
// the agent through agent_conn.
#pragma once

#include <map>
#include <string>

namespace zbsync {

struct knobs {
    int delay_ms = 0;          // before each answer
    int chunk_delay_ms = 0;    // before each chunk of a download is reported
    int status = 0;            // status code reported by every completion (0: real outcome)
    int answer_errno = 0;      // error number of the answers (0: real outcome)
    int errno_op = -1;         // the answer_errno applies to this op only (-1: all)
    long drop_after = 0;       // the n-th request gets half an answer, then the connection closes
    bool no_transfer = false;  // report completions at once, copying nothing
    std::map<std::string, std::string> attrs;  // attribute queries answered from here
};

int service_setup(const knobs& k, const std::string& cloud_root, const char* request_log,
                  int stop_fd);
// Serves one connection until the peer closes it or the process stops.
void serve_connection(int fd);
// The transfer worker; returns once service_stop was called.
void run_jobs(void);
void service_stop(void);
// Announces every entry of the cloud folder (op 51), then readiness (op 64).
// False when the agent could not be reached.
bool initial_sync(void);

}  // namespace zbsync
