/*
 * Plays the agent's side of the socket with one accepting thread and one reader thread per
 * connection. Readers put packets on a shared queue, and the test takes them off with next or
 * next_op and replies through answer. The byte written to the stop pipe is never read back, so the
 * pipe stays readable and a single write reaches every thread.
 */
#include "fake_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "zbpacket/krpc.h"

fake_agent::fake_agent(const std::string& sock_path, bool auto_answer) : auto_answer_(auto_answer) {
    listen_fd_ = standins::wire_listen(sock_path.c_str());
    if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    if (listening()) acceptor_ = std::thread([this] { accept_loop(); });
}

fake_agent::~fake_agent() {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(stop_[1], &c, 1);
    // The acceptor is joined first, since it alone adds to readers_ and fds_; after that both can
    // be walked without the lock. Connections are closed last, when no reader uses them.
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : readers_) t.join();
    for (int fd : {listen_fd_, stop_[0], stop_[1]})
        if (fd >= 0) close(fd);
    for (int fd : fds_) close(fd);
}

void fake_agent::accept_loop() {
    for (;;) {
        struct pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        readers_.emplace_back([this, fd] { read_loop(fd); });
    }
}

void fake_agent::read_loop(int fd) {
    for (;;) {
        packet_t* raw = nullptr;
        if (standins::wire_read_packet(fd, stop_[0], -1, &raw) != 0) return;
        auto r = std::make_unique<received>();
        r->p.reset(raw);
        r->fd = fd;
        // Answered before queueing, because once the packet is in the queue a test may take it and
        // free it.
        if (auto_answer_) answer(*r, 0);
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(r));
        cv_.notify_all();
    }
}

std::unique_ptr<received> fake_agent::next(int timeout_ms) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [this] { return !queue_.empty(); }))
        return nullptr;
    auto r = std::move(queue_.front());
    queue_.pop_front();
    return r;
}

std::unique_ptr<received> fake_agent::next_op(uint8_t op, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The deadline covers all skipped packets together: if an unwanted one arrives after 1200
        // of 5000 ms, at most 3800 ms remain.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return nullptr;
        auto r = next(static_cast<int>(left.count()));
        if (!r || r->p->op == op) return r;
    }
}

void fake_agent::answer(const received& r, uint8_t err, const char* msg) {
    // The upper bound is exclusive, so an op equal to KRPC_FROM_SYNC_MAX gets the filesystem
    // answer.
    uint8_t op = r.p->op >= KRPC_FROM_SYNC_MIN && r.p->op < KRPC_FROM_SYNC_MAX
                     ? KRPC_SYNC_API_RESPOND
                     : KRPC_FUSE_API_FS_RESPOND;
    packet_ptr a(packet_create(r.p->req, op));
    packet_add_uint8(a.get(), err);
    packet_add_string(a.get(), msg);
    // send may take only part of the packet, so the loop resumes at the first unsent byte.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the
    // test.
    for (uint32_t done = 0; done < a->s->used;) {
        ssize_t n = send(r.fd, a->s->buf + done, a->s->used - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<uint32_t>(n);
    }
}
