// Baseline peers for the benchmark driver: one epoll loop on a Unix socket
// that reads whole frames (a 4-byte big-endian length that counts itself)
// and either sends each frame back (`echo`) or answers it as a sync daemon
// that has nothing to do would (`answer`: op 203, the request's number, error
// 0, message "42"). Single-threaded; the least any router could do per frame.
//
//   frame_server echo SOCK
//   frame_server answer SOCK PIDFILE     (holds an exclusive flock on PIDFILE)
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxFrame = 16 << 20;

volatile sig_atomic_t g_stop = 0;
void on_stop(int) {
    g_stop = 1;
}

uint32_t get_be32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// 203 answer: header (size, req, ack, op, fields), u8 0, string "42".
std::string answer_frame(const unsigned char* request) {
    unsigned char a[14 + 2 + 1 + 4 + 2];
    put_be32(a, sizeof(a));
    memcpy(a + 4, request + 4, 4);
    put_be32(a + 8, 0);
    a[12] = 203;
    a[13] = 2;
    a[14] = 1;
    a[15] = 0;
    a[16] = 10;
    put_be32(a + 17, 2);
    a[21] = '4';
    a[22] = '2';
    return std::string(reinterpret_cast<char*>(a), sizeof(a));
}

struct conn {
    std::string in, out;
};

bool flush(int fd, conn* c) {
    while (!c->out.empty()) {
        ssize_t n = send(fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        c->out.erase(0, static_cast<size_t>(n));
    }
    return true;
}

// Reads what is there, queues one reply per whole frame; false to close.
bool serve(int fd, conn* c, bool echo) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            return false;
        }
        c->in.append(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof(buf)) break;
    }
    size_t at = 0;
    while (c->in.size() - at >= 14) {
        auto* p = reinterpret_cast<const unsigned char*>(c->in.data() + at);
        uint32_t size = get_be32(p);
        if (size < 14 || size > kMaxFrame) return false;
        if (c->in.size() - at < size) break;
        if (echo)
            c->out.append(c->in, at, size);
        else
            c->out += answer_frame(p);
        at += size;
    }
    c->in.erase(0, at);
    return flush(fd, c);
}

int listen_on(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    if (fd < 0 || strlen(path) >= sizeof(a.sun_path)) return -1;
    strcpy(a.sun_path, path);
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4096) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int run(int lfd, bool echo) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev) != 0) return 1;
    std::map<int, conn> conns;
    std::vector<struct epoll_event> events(256);
    while (!g_stop) {
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 500);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                int c;
                while ((c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    struct epoll_event cev = {};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    conns[c];
                }
                continue;
            }
            auto it = conns.find(fd);
            if (it == conns.end()) continue;
            if (!serve(fd, &it->second, echo)) {
                close(fd);
                conns.erase(it);
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool echo = argc == 3 && strcmp(argv[1], "echo") == 0;
    bool answer = argc == 4 && strcmp(argv[1], "answer") == 0;
    if (!echo && !answer) {
        fprintf(stderr, "usage: frame_server echo SOCK | frame_server answer SOCK PIDFILE\n");
        return 2;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (answer) {
        // The agent checks that its sync daemon holds this lock.
        int pid = open(argv[3], O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (pid < 0 || flock(pid, LOCK_EX | LOCK_NB) != 0) {
            fprintf(stderr, "frame_server: cannot lock %s: %s\n", argv[3], strerror(errno));
            return 1;
        }
        dprintf(pid, "%d\n", getpid());
    }
    int lfd = listen_on(argv[2]);
    if (lfd < 0) {
        fprintf(stderr, "frame_server: cannot listen on %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    printf("ready %s\n", argv[2]);
    fflush(stdout);
    int rc = run(lfd, echo);
    unlink(argv[2]);
    return rc;
}
