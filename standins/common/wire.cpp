// Framed packet I/O for the stand-ins and their tests. A packet on the
// stream starts with its big-endian total length, which counts itself.
#include "standins/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "zbcommon/sock.h"
#include "zbpacket/krpc.h"

namespace standins {
namespace {

using clock_type = std::chrono::steady_clock;

// Waits until `fd` is readable; -1 with ETIMEDOUT past the deadline or
// ECANCELED once `wake_fd` is readable.
int wait_readable(int fd, int wake_fd, bool bounded, clock_type::time_point deadline) {
    for (;;) {
        int ms = -1;
        if (bounded) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            // The time left is cut to whole milliseconds, so less than one counts as expired. An
            // interrupted or timed-out poll comes back here, which keeps the deadline fixed
            // however often it wakes.
            if (left.count() <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            ms = static_cast<int>(left.count());
        }
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int n = poll(fds, wake_fd >= 0 ? 2 : 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) continue;
        // Cancellation is tested first, so it wins even when packet data is waiting too.
        if (wake_fd >= 0 && (fds[1].revents & POLLIN)) {
            errno = ECANCELED;
            return -1;
        }
        return 0;
    }
}

// Reads exactly n bytes; `got_any` tells an end of stream inside the packet
// from one before it.
int read_exact(int fd, int wake_fd, bool bounded, clock_type::time_point deadline, char* buf,
               size_t n, bool got_any) {
    size_t done = 0;
    while (done < n) {
        if (wait_readable(fd, wake_fd, bounded, deadline) != 0) return -1;
        ssize_t r = read(fd, buf + done, n - done);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r < 0) return -1;
        if (r == 0) {
            // ENOTCONN means the peer closed between packets, ECONNRESET that it closed within
            // one, as after 2 of the 4 length bytes.
            errno = (got_any || done > 0) ? ECONNRESET : ENOTCONN;
            return -1;
        }
        done += static_cast<size_t>(r);
    }
    return 0;
}

}  // namespace

// A negative timeout waits without limit. Otherwise one deadline covers the length and the body
// together, so a slow sender cannot renew it by trickling bytes. The output pointer is set only on
// success.
int wire_read_packet(int fd, int wake_fd, int timeout_ms, packet_t** out) {
    bool bounded = timeout_ms >= 0;
    auto deadline = clock_type::now() + std::chrono::milliseconds(bounded ? timeout_ms : 0);
    unsigned char head[4];
    if (read_exact(fd, wake_fd, bounded, deadline, reinterpret_cast<char*>(head), 4, false) != 0)
        return -1;
    // The widening comes before the shift because a byte of 80 hex or more shifted by 24 would not
    // fit an int. Bytes 00 00 01 00 give 256, of which 252 are still to be read.
    uint32_t size = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) |
                    (uint32_t(head[2]) << 8) | uint32_t(head[3]);
    // Checked before the buffer is allocated, so a corrupt length cannot demand a huge one.
    if (size < PACKET_HEADER_SIZE || size > KRPC_MAX_PACKET_SIZE) {
        errno = EMSGSIZE;
        return -1;
    }
    std::vector<char> buf(size);
    memcpy(buf.data(), head, 4);
    // The last argument is true since the length has been consumed: an end of stream here is
    // inside a packet even if no body byte came.
    if (read_exact(fd, wake_fd, bounded, deadline, buf.data() + 4, size - 4, true) != 0) return -1;
    packet_t* p = packet_parse(buf.data(), buf.size());
    if (!p) return -1;
    *out = p;
    return 0;
}

int wire_write_packet(int fd, const packet_t* p) {
    if (!p || !p->s) {
        errno = EINVAL;
        return -1;
    }
    return write_bytes(fd, p->s->buf, p->s->used) < 0 ? -1 : 0;
}

namespace {
int unix_address(const char* path, struct sockaddr_un* addr) {
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // A length equal to the array size is refused as well, to leave room for the NUL that strcpy
    // writes. A null path gets the same error.
    if (!path || strlen(path) >= sizeof(addr->sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(addr->sun_path, path);
    return 0;
}
}  // namespace

int wire_connect(const char* path) {
    struct sockaddr_un addr;
    if (unix_address(path, &addr) != 0) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        // close may overwrite errno, and the caller needs the reason connect failed.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int wire_listen(const char* path) {
    struct sockaddr_un addr;
    if (unix_address(path, &addr) != 0) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // bind fails with EADDRINUSE when the path exists, as a socket file left by an earlier run
    // would. The file may well be missing, so the result is not checked.
    unlink(path);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 64) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace standins
