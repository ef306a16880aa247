/*
 * Runs request and answer exchanges with the agent over one socket, opened when first needed and
 * kept in g_fd. g_mu is held for a whole exchange, so an answer belongs to the request just
 * written. agent_conn_setup stores its settings without that lock and must finish before other
 * threads send.
 */
#include "agent_conn.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include "zbcommon/log.h"
#include "zbpacket/krpc.h"

namespace zbsync {
namespace {

std::mutex g_mu;
std::string g_sock;
int g_connect_timeout_ms = 30000;
int g_answer_timeout_ms = 30000;
int g_stop_fd = -1;
int g_fd = -1;
std::atomic<uint32_t> g_req{1};

bool stopping() {
    struct pollfd p = {g_stop_fd, POLLIN, 0};
    return g_stop_fd >= 0 && poll(&p, 1, 0) > 0;
}

// Retries while the agent is not up yet (no socket, or nobody listening).
int connect_agent() {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_connect_timeout_ms);
    for (;;) {
        int fd = standins::wire_connect(g_sock.c_str());
        if (fd >= 0) return fd;
        int err = errno;
        if (err != ENOENT && err != ECONNREFUSED) return -err;
        // Checked after an attempt, so a timeout of 0 still gives one try.
        if (std::chrono::steady_clock::now() >= deadline) return -ETIMEDOUT;
        struct pollfd p = {g_stop_fd, POLLIN, 0};
        // With no stop descriptor the count is 0 and poll is a plain 50 ms sleep.
        if (poll(&p, g_stop_fd >= 0 ? 1 : 0, 50) > 0) return -ECANCELED;
    }
}

void drop() {
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
}

// Needs g_mu held. Returns 0 once a well-formed answer arrives, even one carrying an error number;
// on failure g_fd stays as it is for agent_send to drop.
int exchange(const packet_ptr& p, int* answer_errno) {
    if (g_fd < 0) {
        int fd = connect_agent();
        if (fd < 0) return fd;
        g_fd = fd;
    }
    if (standins::wire_write_packet(g_fd, p.get()) != 0) return -errno;
    packet_t* raw = nullptr;
    if (standins::wire_read_packet(g_fd, g_stop_fd, g_answer_timeout_ms, &raw) != 0) return -errno;
    packet_ptr answer(raw);
    uint8_t err = 0;
    if (answer->op != KRPC_SYNC_API_RESPOND || packet_get_uint8(answer.get(), 0, &err) != 0) {
        log_error("op=%u req=%u: unexpected answer op=%u", p->op, p->req, answer->op);
        return -EPROTO;
    }
    *answer_errno = err;
    return 0;
}

}  // namespace

void agent_conn_setup(const char* sock_path, int connect_timeout_s, int answer_timeout_s,
                      int stop_fd) {
    g_sock = sock_path;
    g_connect_timeout_ms = connect_timeout_s * 1000;
    g_answer_timeout_ms = answer_timeout_s > 0 ? answer_timeout_s * 1000 : -1;
    g_stop_fd = stop_fd;
}

uint32_t agent_next_req(void) {
    return g_req.fetch_add(1);
}

int agent_send(const packet_ptr& p, int* answer_errno) {
    if (!p) return -ENOMEM;
    std::lock_guard lock(g_mu);
    // Read before exchange, which may set g_fd itself.
    bool fresh = g_fd < 0;
    int rc = exchange(p, answer_errno);
    // A connection kept from before may have been closed by an agent that
    // restarted since: one more try on a new one.
    if (rc < 0 && !fresh && !stopping() && rc != -EPROTO && rc != -ETIMEDOUT) {
        // Without this, exchange would reuse the failed descriptor.
        drop();
        rc = exchange(p, answer_errno);
    }
    if (rc < 0) {
        // After a timeout, a late answer on this socket could be taken for the next request's.
        drop();
        log_warn("op=%u: no answer from the agent, errno=%d", p->op, -rc);
    } else if (*answer_errno) {
        log_info("op=%u: agent answered errno=%d", p->op, *answer_errno);
    }
    return rc;
}

void agent_conn_close(void) {
    std::lock_guard lock(g_mu);
    drop();
}

}  // namespace zbsync
