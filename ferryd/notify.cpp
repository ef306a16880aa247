// Readiness and watchdog messages to the service manager (sd_notify), sent
// from the main thread's event loop.
#include "notify.h"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zbcommon/log.h"

namespace {

// Lives as long as the process: the loop may still hold it after run_server.
ev_timer g_watchdog_timer;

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

}  // namespace

void notify_ready(struct ev_loop* loop) {
    const int rc = sd_notify(0, "READY=1");
    if (rc < 0) {
        log_error("sd_notify: %s", strerror(-rc));
        return;
    }
    if (rc == 0) return;  // not started by a service manager
    start_watchdog(loop);
}

namespace {

// sd_notify's result as this module's convention.
int notified(int rc) {
    if (rc > 0) return 0;
    errno = rc == 0 ? ENOTCONN : -rc;
    return -1;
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

// The manager takes names of at most 255 characters.
constexpr size_t kMaxStoreName = 255;

int notify_store_fd(int fd, const char* name, bool poll) {
    if (strlen(name) > kMaxStoreName) return errno = ENAMETOOLONG, -1;
    char state[320];
    snprintf(state, sizeof state, "FDSTORE=1\nFDNAME=%s%s", name, poll ? "" : "\nFDPOLL=0");
    return notified(sd_pid_notify_with_fds(0, 0, state, &fd, 1));
}

int notify_store_remove(const char* name) {
    if (strlen(name) > kMaxStoreName) return errno = ENAMETOOLONG, -1;
    char state[320];
    snprintf(state, sizeof state, "FDSTOREREMOVE=1\nFDNAME=%s", name);
    return notified(sd_notify(0, state));
}
