// Readiness, status, stopping and watchdog messages to the service manager
// (sd_notify), sent from the main thread and its event loop.
#include "notify.h"

#include <pthread.h>
#include <systemd/sd-daemon.h>

#include <cstdint>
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
