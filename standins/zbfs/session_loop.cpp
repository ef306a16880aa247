#include "session_loop.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "zbcommon/log.h"

namespace zbfs {
namespace {

// Requests answered from memory (or the cache file) without asking the agent.
// The agent's commands are among them, so they never queue behind a read.
bool answers_at_once(uint32_t opcode) {
    switch (opcode) {
        case FUSE_GETXATTR:
        case FUSE_SETXATTR:
        case FUSE_LISTXATTR:
        case FUSE_REMOVEXATTR:
        case FUSE_LOOKUP:
        case FUSE_GETATTR:
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
        case FUSE_INIT:
        case FUSE_DESTROY:
        case FUSE_STATFS:
        case FUSE_READLINK:
        case FUSE_READDIR:
        case FUSE_READDIRPLUS:
        case FUSE_RELEASEDIR:
        case FUSE_FLUSH:
        case FUSE_ACCESS:
            return true;
        default:
            return false;
    }
}

uint32_t opcode_of(const struct fuse_buf& buf) {
    if (buf.size < sizeof(struct fuse_in_header)) return 0;
    struct fuse_in_header in;
    memcpy(&in, buf.mem, sizeof(in));
    return in.opcode;
}

// Workers made on demand, up to a limit; beyond it requests wait their turn
// here, not in the kernel, so the receivers keep draining the device.
class worker_pool {
  public:
    worker_pool(struct fuse_session* se, unsigned max_workers) : se_(se), max_(max_workers) {}

    void submit(std::vector<char> request) {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(request));
        if (idle_ < jobs_.size() && threads_.size() < max_) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error& e) {
                // The request waits for a thread already running.
                log_warn("session loop: cannot start a worker: %s", e.what());
            }
        }
        cv_.notify_one();
    }

    // Finishes the queued requests, then ends every worker.
    void stop() {
        std::vector<std::thread> all;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            all.swap(threads_);
        }
        cv_.notify_all();
        for (std::thread& t : all) t.join();
    }

  private:
    void work() {
        std::unique_lock lock(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;
            std::vector<char> request = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            struct fuse_buf buf = {};
            buf.size = request.size();
            buf.mem = request.data();
            fuse_session_process_buf(se_, &buf);
            lock.lock();
        }
    }

    struct fuse_session* se_;
    const unsigned max_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<char>> jobs_;  // guarded by mu_
    std::vector<std::thread> threads_;    // guarded by mu_
    size_t idle_ = 0;                     // guarded by mu_
    bool stopping_ = false;               // guarded by mu_
};

struct buf_freer {
    struct fuse_buf* buf;
    ~buf_freer() { free(buf->mem); }
};

// Waits for the device or the stop pipe; false once the loop must end.
bool wait_for_request(struct fuse_session* se, int wake_fd) {
    struct pollfd fds[2] = {{fuse_session_fd(se), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        if (fuse_session_exited(se)) return false;
        int n = poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        if (fds[1].revents) return false;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        if (fds[0].revents & POLLIN) return true;
    }
}

void receive(struct fuse_session* se, int wake_fd, worker_pool* pool) {
    struct fuse_buf buf = {};  // its memory is the session's buffer size, kept across calls
    buf_freer freer{&buf};
    while (wait_for_request(se, wake_fd)) {
        int res = fuse_session_receive_buf(se, &buf);
        if (res == -EINTR || res == -EAGAIN) continue;  // another receiver took it
        if (res <= 0) {
            if (res < 0) log_error("session loop: reading the device: %s", strerror(-res));
            fuse_session_exit(se);
            return;
        }
        // A request still in a pipe (spliced) cannot change threads.
        if ((buf.flags & FUSE_BUF_IS_FD) || answers_at_once(opcode_of(buf))) {
            fuse_session_process_buf(se, &buf);
            continue;
        }
        const char* bytes = static_cast<const char*>(buf.mem);
        pool->submit(std::vector<char>(bytes, bytes + res));
    }
}

}  // namespace

int session_loop_run(struct fuse_session* se, int wake_fd, const session_loop_config_t* config) {
    int fd = fuse_session_fd(se);
    int flags = fcntl(fd, F_GETFL);
    // Receivers share the device: one that loses the race must not block.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -errno;
    worker_pool pool(se, config->max_workers ? config->max_workers : 1);
    std::vector<std::thread> receivers;
    unsigned count = config->receivers ? config->receivers : 1;
    int rc = 0;
    for (unsigned i = 0; i < count; ++i) {
        try {
            receivers.emplace_back(receive, se, wake_fd, &pool);
        } catch (const std::system_error& e) {
            log_error("session loop: cannot start a receiver: %s", e.what());
            rc = -EAGAIN;
            fuse_session_exit(se);
            break;
        }
    }
    for (std::thread& t : receivers) t.join();
    pool.stop();
    return receivers.empty() ? rc : 0;
}

}  // namespace zbfs
