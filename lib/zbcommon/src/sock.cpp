// Client side of the packet sockets.
//
// An exchange sends the whole request and reads exactly one framed answer:
// a big-endian u32 length L that counts its own 4 bytes, then L - 4 bytes.
// The first read takes whatever the buffer holds, so a whole answer costs
// one call; bytes past the answer (a second answer already waiting on the
// connection) are kept for the next exchange on that descriptor, which
// reads them first. Failures return -1 with errno:
//   ETIMEDOUT   the time limit passed (the stream may be out of step);
//   ECONNRESET  the peer closed before a whole answer arrived;
//   EMSGSIZE    L was larger than the buffer: the rest of the answer was read
//               and dropped, the connection is still in step;
//   EPROTO      L < 4: the stream is out of step, drop the connection;
//   otherwise the failing system call's errno.
// After any failure other than EMSGSIZE the caller should close the
// connection (the agent does).
#include "zbcommon/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <string>

namespace {

struct deadline_t {
    bool limited;
    struct timespec at;
};

deadline_t make_deadline(int seconds) {
    deadline_t d{};
    if (seconds > 0) {
        d.limited = true;
        clock_gettime(CLOCK_MONOTONIC, &d.at);
        d.at.tv_sec += seconds;
    }
    return d;
}

// Milliseconds left (rounded up), -1 for no limit, 0 when passed.
int remaining_ms(const deadline_t& d) {
    if (!d.limited) return -1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ns = (static_cast<int64_t>(d.at.tv_sec) - now.tv_sec) * 1000000000LL +
                 (d.at.tv_nsec - now.tv_nsec);
    if (ns <= 0) return 0;
    int64_t ms = (ns + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits for `events` on fd until the deadline: 0 ready, -1 with errno.
int wait_fd(int fd, short events, const deadline_t& d) {
    for (;;) {
        int ms = remaining_ms(d);
        if (ms == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, ms);
        if (r > 0) {
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return 0;  // ready, or an error/hangup the next call reports
        }
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) return -1;
    }
}

void set_error(client_error_t* err, int phase, int e, const char* what) {
    if (!err) return;
    err->phase = phase;
    err->err = e;
    snprintf(err->msg, sizeof err->msg, "%s: %s", what, strerror(e));
}

int send_all(int fd, const void* buf, size_t n, const deadline_t& d) {
    const char* p = static_cast<const char*>(buf);
    bool is_socket = true;
    while (n > 0) {
        // Not a socket (a pipe in a test): wait first, the write may block.
        if (!is_socket && wait_fd(fd, POLLOUT, d) < 0) return -1;
        ssize_t w = is_socket ? send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT) : write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == ENOTSOCK && is_socket) {
            is_socket = false;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_fd(fd, POLLOUT, d) < 0) return -1;
            continue;
        }
        if (w == 0) errno = EIO;
        return -1;
    }
    return 0;
}

// Bytes read past the end of an answer, by descriptor: the start of what the
// peer sent next. A peer answers each request once, so this stays empty
// unless one sends more than it was asked for; `entries` lets every other
// exchange pass without the lock.
struct carried_bytes {
    std::mutex mutex;
    std::map<int, std::string> by_fd;
    std::atomic<size_t> entries{0};
};

carried_bytes& carried() {
    static carried_bytes store;
    return store;
}

std::string take_carried(int fd) {
    carried_bytes& c = carried();
    if (c.entries.load(std::memory_order_acquire) == 0) return {};
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.by_fd.find(fd);
    if (it == c.by_fd.end()) return {};
    std::string bytes = std::move(it->second);
    c.by_fd.erase(it);
    c.entries.store(c.by_fd.size(), std::memory_order_release);
    return bytes;
}

void put_carried(int fd, std::string bytes) {
    carried_bytes& c = carried();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.by_fd[fd] = std::move(bytes);
    c.entries.store(c.by_fd.size(), std::memory_order_release);
}

// A descriptor number given to a new connection starts with nothing carried.
void forget_carried(int fd) {
    take_carried(fd);
}

}  // namespace

int client_reconnect(const char* path, client_error_t* err) {
    if (!path) {
        errno = EINVAL;
        set_error(err, CLIENT_PHASE_CONNECT, errno, "connect");
        return -1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t len = strlen(path);
    if (len == 0 || len >= sizeof addr.sun_path) {
        errno = len == 0 ? EINVAL : ENAMETOOLONG;
        set_error(err, CLIENT_PHASE_CONNECT, errno, "connect");
        return -1;
    }
    memcpy(addr.sun_path, path, len);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_error(err, CLIENT_PHASE_CONNECT, errno, "socket");
        return -1;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
        int e = errno;
        if (e == EINTR || e == EINPROGRESS) {
            // The connection goes on in the background: wait for its outcome.
            deadline_t none{};
            socklen_t sl = sizeof e;
            if (wait_fd(fd, POLLOUT, none) < 0)
                e = errno;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &sl) < 0)
                e = errno;
        }
        if (e != 0) {
            close(fd);
            set_error(err, CLIENT_PHASE_CONNECT, e, "connect");
            errno = e;
            return -1;
        }
    }
    forget_carried(fd);
    return fd;
}

namespace {

thread_local void (*t_wait_hook)(void) = nullptr;
thread_local unsigned t_wait_spin_us = 0;

// The largest packet of the wire format, length prefix included.
constexpr uint32_t kMaxAnswerLength = 64u << 20;

// Looks at `fd` without sleeping until it is readable or `us` have passed.
void watch_for_answer(int fd, unsigned us) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    struct pollfd pfd = {fd, POLLIN, 0};
    do {
        if (poll(&pfd, 1, 0) != 0) return;  // readable, closed or failing: the wait sees to it
    } while (std::chrono::steady_clock::now() < until);
}

// The answer side of one exchange: bytes carried from the last exchange on
// the descriptor come first, then the socket. What the exchange leaves
// unread is handed back with keep_the_rest(); after a failure that puts the
// stream out of step it is dropped with the reader.
class answer_reader {
  public:
    answer_reader(int fd, const deadline_t& d) : fd_(fd), d_(d), carry_(take_carried(fd)) {}
    bool has_carried() const { return at_ < carry_.size(); }

    // At least `need` and at most `room` bytes into p: the count, or -1.
    ssize_t read_some(void* p, size_t need, size_t room) {
        char* out = static_cast<char*>(p);
        size_t got = from_carry(out, room);
        while (got < need) {
            const ssize_t r = read_once(out + got, room - got);
            if (r < 0) return -1;
            got += static_cast<size_t>(r);
        }
        return static_cast<ssize_t>(got);
    }
    // Exactly n bytes into p: 0, or -1.
    int read_exact(void* p, size_t n) { return read_some(p, n, n) < 0 ? -1 : 0; }
    // Reads and drops n bytes: 0, or -1.
    int drop(size_t n) {
        char sink[4096];
        while (n > 0) {
            const size_t k = n < sizeof sink ? n : sizeof sink;
            if (read_exact(sink, k) < 0) return -1;
            n -= k;
        }
        return 0;
    }
    // Keeps what is left of the carried bytes, then `extra` read past the
    // answer, for the next exchange on the descriptor. False (ENOMEM) when
    // they could not be kept: the stream is out of step then.
    bool keep_the_rest(const char* extra = nullptr, size_t n = 0) {
        if (!has_carried() && n == 0) return true;
        try {
            std::string rest = carry_.substr(at_);
            rest.append(extra ? extra : "", n);
            put_carried(fd_, std::move(rest));
            return true;
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            return false;
        }
    }

  private:
    size_t from_carry(char* out, size_t room) {
        const size_t k = std::min(room, carry_.size() - at_);
        memcpy(out, carry_.data() + at_, k);
        at_ += k;
        return k;
    }
    // One read of up to n bytes, waiting until some come: the count, or -1.
    ssize_t read_once(char* p, size_t n) {
        for (;;) {
            // Not a socket (a pipe in a test): wait first, the read may block.
            if (!socket_ && wait_fd(fd_, POLLIN, d_) < 0) return -1;
            const ssize_t r = socket_ ? recv(fd_, p, n, MSG_DONTWAIT) : read(fd_, p, n);
            if (r > 0) return r;
            if (r == 0) {
                errno = ECONNRESET;
                return -1;
            }
            if (errno == ENOTSOCK && socket_) {
                socket_ = false;
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (wait_fd(fd_, POLLIN, d_) < 0) return -1;
        }
    }

    int fd_;
    const deadline_t& d_;
    std::string carry_;
    size_t at_ = 0;
    bool socket_ = true;
};

}  // namespace

void sock_set_wait_hook(void (*hook)(void)) {
    t_wait_hook = hook;
}

void sock_set_wait_spin(unsigned microseconds) {
    t_wait_spin_us = microseconds;
}

ssize_t client_sendrecv_v2(int fd, const void* request, size_t len, void* answer, size_t max,
                           int seconds, client_error_t* err) {
    if (fd < 0) {
        errno = EBADF;
        set_error(err, CLIENT_PHASE_SEND, errno, "send");
        return -1;
    }
    if ((len > 0 && !request) || (max > 0 && !answer)) {
        errno = EINVAL;
        set_error(err, CLIENT_PHASE_SEND, errno, "send");
        return -1;
    }
    deadline_t d = make_deadline(seconds);

    if (len > 0 && send_all(fd, request, len, d) < 0) {
        set_error(err, CLIENT_PHASE_SEND, errno, "send");
        return -1;
    }

    // The answer is not there yet right after the request went out: run the
    // thread's hook meanwhile, then wait, instead of a read that would only
    // fail with EAGAIN.
    answer_reader in(fd, d);
    if (!in.has_carried()) {
        if (t_wait_hook) t_wait_hook();
        if (t_wait_spin_us) watch_for_answer(fd, t_wait_spin_us);
        if (wait_fd(fd, POLLIN, d) < 0) {
            set_error(err, CLIENT_PHASE_RECV, errno, "recv length");
            return -1;
        }
    }
    unsigned char head[4];
    const bool fits_head = max >= sizeof head;
    unsigned char* first = fits_head ? static_cast<unsigned char*>(answer) : head;
    const ssize_t got = in.read_some(first, sizeof head, fits_head ? max : sizeof head);
    if (got < 0) {
        set_error(err, CLIENT_PHASE_RECV, errno, "recv length");
        return -1;
    }
    uint32_t be;
    memcpy(&be, first, sizeof be);
    const uint32_t total = ntohl(be);
    if (total < sizeof head) {
        errno = EPROTO;
        set_error(err, CLIENT_PHASE_RECV, errno, "answer length");
        return -1;
    }
    if (total > kMaxAnswerLength) {
        // No peer sends such a packet: dropping gigabytes would only hold the
        // caller until the time limit. The stream is out of step; close it.
        errno = EMSGSIZE;
        set_error(err, CLIENT_PHASE_RECV, errno, "answer length");
        return -1;
    }
    const size_t have = static_cast<size_t>(got);

    if (total > max) {
        // Read and drop the rest so that the stream stays in step.
        if (in.drop(total - have) < 0 || !in.keep_the_rest()) {
            set_error(err, CLIENT_PHASE_RECV, errno, "recv oversized answer");
            return -1;
        }
        errno = EMSGSIZE;
        set_error(err, CLIENT_PHASE_RECV, errno, "answer length");
        return -1;
    }

    char* out = static_cast<char*>(answer);
    const bool whole = have >= total || in.read_exact(out + have, total - have) == 0;
    if (!whole || !in.keep_the_rest(out + total, have > total ? have - total : 0)) {
        set_error(err, CLIENT_PHASE_RECV, errno, "recv answer");
        return -1;
    }
    return static_cast<ssize_t>(total);
}

ssize_t client_sendrecv(const char* path, const void* request, size_t len, void* answer, size_t max,
                        int seconds, client_error_t* err) {
    int fd = client_reconnect(path, err);
    if (fd < 0) return -1;
    ssize_t n = client_sendrecv_v2(fd, request, len, answer, max, seconds, err);
    int e = errno;
    forget_carried(fd);
    close(fd);
    errno = e;
    return n;
}

namespace {

// On a blocking descriptor EAGAIN means its SO_RCVTIMEO/SO_SNDTIMEO passed:
// report the time-out instead of waiting on. On a non-blocking one, wait.
bool wait_or_time_out(int fd, short events) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) {
        errno = ETIMEDOUT;
        return false;
    }
    struct pollfd pf = {fd, events, 0};
    return !(poll(&pf, 1, -1) < 0 && errno != EINTR);
}

}  // namespace

ssize_t read_bytes(int fd, void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) {
            if (got == 0) return 0;
            errno = ECONNRESET;
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_or_time_out(fd, POLLIN)) return -1;
            continue;
        }
        return -1;
    }
    return static_cast<ssize_t>(n);
}

ssize_t write_bytes(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    bool is_socket = true;
    while (done < n) {
        ssize_t w =
            is_socket ? send(fd, p + done, n - done, MSG_NOSIGNAL) : write(fd, p + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == ENOTSOCK && is_socket) {
            is_socket = false;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_or_time_out(fd, POLLOUT)) return -1;
            continue;
        }
        if (w == 0) errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(n);
}
