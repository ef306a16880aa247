// Readiness, status, stopping and watchdog messages to the service manager
// (sd_notify), sent from the main thread and its event loop.
#include "notify.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent.h"
#include "metrics.h"
#include "zbcommon/downloaddb.h"
#include "zbcommon/log.h"

namespace {

// Live as long as the process: the loop may still hold them after run_server.
ev_timer g_watchdog_timer;
ev_timer g_status_timer;
std::string g_last_status;

// Seconds between two looks at the figures of the status line; it is sent
// only when it changed.
constexpr double kStatusPeriod = 2.0;

void watchdog_ping_cb(struct ev_loop*, ev_timer*, int) {
    sd_notify(0, "WATCHDOG=1");
}

// Pings at half the manager's interval, so one late turn of the loop is not
// taken for a hang.
void start_watchdog(struct ev_loop* loop) {
    uint64_t usec = 0;
    const int rc = sd_watchdog_enabled(0, &usec);
    if (rc < 0) {
        log_error("sd_watchdog_enabled: %s", strerror(-rc));
        return;
    }
    if (rc == 0 || usec == 0) return;
    const double interval = static_cast<double>(usec) / 2e6;
    ev_timer_init(&g_watchdog_timer, watchdog_ping_cb, interval, interval);
    ev_timer_start(loop, &g_watchdog_timer);
    // The pings must not keep a loop alive that would otherwise end.
    ev_unref(loop);
    log_info("watchdog: ping every %.3f seconds", interval);
}

int count_download(const downloaddb_request_t* request, void* arg) {
    if (!request->joined) ++*static_cast<int64_t*>(arg);
    return 0;
}

// Downloads the table holds, or -1 while a worker holds its lock: the loop
// never waits for it (the last figure stays shown).
int64_t downloads_in_flight() {
    if (!g_downloaddb) return 0;
    if (downloaddb_count(g_downloaddb) <= 0) return 0;
    if (pthread_mutex_trylock(&g_downloaddb->lock) != 0) return -1;
    int64_t n = 0;
    const int rc = downloaddb_foreach_request(g_downloaddb, count_download, &n);
    pthread_mutex_unlock(&g_downloaddb->lock);
    return rc == 0 ? n : -1;
}

void send_status(int64_t downloads) {
    const std::string text =
        notify_status_text(g_metrics.open_connections.load(std::memory_order_relaxed), downloads);
    if (text == g_last_status) return;
    g_last_status = text;
    sd_notify(0, ("STATUS=" + text).c_str());
}

void status_cb(struct ev_loop*, ev_timer*, int) {
    const int64_t downloads = downloads_in_flight();
    if (downloads >= 0) send_status(downloads);
}

void start_status(struct ev_loop* loop) {
    send_status(0);
    ev_timer_init(&g_status_timer, status_cb, kStatusPeriod, kStatusPeriod);
    ev_timer_start(loop, &g_status_timer);
    ev_unref(loop);
}

}  // namespace

std::string notify_status_text(int64_t connections, int64_t downloads) {
    return std::to_string(connections) + (connections == 1 ? " connection, " : " connections, ") +
           std::to_string(downloads) +
           (downloads == 1 ? " download in flight" : " downloads in flight");
}

void notify_ready(struct ev_loop* loop) {
    const int rc = sd_notify(0, "READY=1");
    if (rc < 0) {
        log_error("sd_notify: %s", strerror(-rc));
        return;
    }
    if (rc == 0) return;  // not started by a service manager
    start_watchdog(loop);
    start_status(loop);
}

void notify_stopping(void) {
    const int rc = sd_notify(0, "STOPPING=1");
    if (rc < 0) log_error("sd_notify: %s", strerror(-rc));
}

namespace {

// sd_notify's result as this module's convention.
int notified(int rc) {
    if (rc > 0) return 0;
    errno = rc == 0 ? ENOTCONN : -rc;
    return -1;
}

// The manager takes names of at most 255 characters.
constexpr size_t kMaxStoreName = 255;

// A hand-over sends one message per connection: they share one socket,
// connected once, where libsystemd would make one per message (most of the
// time of storing a thousand connections). -1 when NOTIFY_SOCKET is not a
// path or an abstract name: then each message goes the library's way.
int g_store_socket = -1;

int store_socket() {
    if (g_store_socket >= 0) return g_store_socket;
    const char* path = getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@')) return -1;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const size_t len = strlen(path);
    if (len >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, path, len);
    if (path[0] == '@') addr.sun_path[0] = '\0';
    const socklen_t addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len +
                                                      (path[0] == '@' ? 0 : 1));
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), addr_len) != 0) {
        close(fd);
        return -1;
    }
    g_store_socket = fd;
    return fd;
}

// Sends `state` with `fd` (none when negative) to the manager.
int send_to_store(const char* state, int fd) {
    const int sock = store_socket();
    if (sock < 0)
        return notified(fd >= 0 ? sd_pid_notify_with_fds(0, 0, state, &fd, 1)
                                : sd_notify(0, state));
    struct iovec iov = {const_cast<char*>(state), strlen(state)};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    for (;;) {
        if (sendmsg(sock, &msg, MSG_NOSIGNAL) >= 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

unsigned notify_store_size(void) {
    const char* socket = getenv("NOTIFY_SOCKET");
    const char* size = getenv("FDSTORE");
    if (!socket || !*socket || !size || !*size) return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long n = strtoul(size, &end, 10);
    if (errno != 0 || *end != '\0' || size[0] == '-' || n > UINT32_MAX) return 0;
    return static_cast<unsigned>(n);
}

int notify_store_fd(int fd, const char* name, bool poll) {
    if (strlen(name) > kMaxStoreName) return errno = ENAMETOOLONG, -1;
    char state[320];
    snprintf(state, sizeof state, "FDSTORE=1\nFDNAME=%s%s", name, poll ? "" : "\nFDPOLL=0");
    return send_to_store(state, fd);
}

int notify_store_remove(const char* name) {
    if (strlen(name) > kMaxStoreName) return errno = ENAMETOOLONG, -1;
    char state[320];
    snprintf(state, sizeof state, "FDSTOREREMOVE=1\nFDNAME=%s", name);
    return send_to_store(state, -1);
}

void notify_store_done(void) {
    if (g_store_socket >= 0) close(g_store_socket);
    g_store_socket = -1;
}
