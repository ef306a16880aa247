// Client side of the packet sockets.
//
// An exchange sends the whole request and reads exactly one framed answer:
// a big-endian u32 length L that counts its own 4 bytes, then L - 4 bytes.
// Nothing past the answer is read, so a second answer already waiting on the
// connection stays there for the next exchange. Failures return -1 with errno:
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
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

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
    return fd;
}

namespace {

// The largest packet of the wire format, length prefix included.
constexpr uint32_t kMaxAnswerLength = 64u << 20;

// Exactly n bytes of the answer into p, waiting for them until the deadline:
// 0, or -1 with errno (ECONNRESET when the peer closes first).
int read_exact(int fd, void* p, size_t n, const deadline_t& d) {
    char* out = static_cast<char*>(p);
    bool is_socket = true;
    while (n > 0) {
        // Not a socket (a pipe in a test): wait first, the read may block.
        if (!is_socket && wait_fd(fd, POLLIN, d) < 0) return -1;
        const ssize_t r = is_socket ? recv(fd, out, n, MSG_DONTWAIT) : read(fd, out, n);
        if (r > 0) {
            out += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        if (r == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (errno == ENOTSOCK && is_socket) {
            is_socket = false;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (wait_fd(fd, POLLIN, d) < 0) return -1;
    }
    return 0;
}

// Reads and drops n bytes: 0, or -1.
int drop_bytes(int fd, size_t n, const deadline_t& d) {
    char sink[4096];
    while (n > 0) {
        const size_t k = n < sizeof sink ? n : sizeof sink;
        if (read_exact(fd, sink, k, d) < 0) return -1;
        n -= k;
    }
    return 0;
}

}  // namespace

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

    unsigned char head[4];
    if (read_exact(fd, head, sizeof head, d) < 0) {
        set_error(err, CLIENT_PHASE_RECV, errno, "recv length");
        return -1;
    }
    uint32_t be;
    memcpy(&be, head, sizeof be);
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
    if (total > max) {
        // Read and drop the rest so that the stream stays in step.
        if (drop_bytes(fd, total - sizeof head, d) < 0) {
            set_error(err, CLIENT_PHASE_RECV, errno, "recv oversized answer");
            return -1;
        }
        errno = EMSGSIZE;
        set_error(err, CLIENT_PHASE_RECV, errno, "answer length");
        return -1;
    }
    char* out = static_cast<char*>(answer);
    memcpy(out, head, sizeof head);
    if (read_exact(fd, out + sizeof head, total - sizeof head, d) < 0) {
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
