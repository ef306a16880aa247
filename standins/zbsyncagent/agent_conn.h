// The stand-in sync daemon's own connection to the agent's socket, on which
// it sends its requests and notices one at a time, each waiting for the
// agent's answer. Any thread may call; calls are serialised.
#pragma once

#include <cstdint>

#include "standins/wire.h"

namespace zbsync {

// Waits for the agent up to `connect_timeout_s` when connecting and up to
// `answer_timeout_s` for each answer; `stop_fd` readable aborts every wait.
void agent_conn_setup(const char* sock_path, int connect_timeout_s, int answer_timeout_s,
                      int stop_fd);
uint32_t agent_next_req(void);
// 0 with the answer's error number, or -errno when no answer came (the
// connection is then dropped and the next call reconnects).
int agent_send(const packet_ptr& p, int* answer_errno);
void agent_conn_close(void);

}  // namespace zbsync
