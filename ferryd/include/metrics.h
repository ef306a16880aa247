// The agent's counters, for the metrics status request, and the in-flight
// dump of the download table. Any thread may count
// (relaxed atomic increments: no lock, no ordering, nothing waits); the main
// thread formats them. Counts only grow, except the open connections gauge.
// Every series carries the mount's `sid` and `mode` as labels, so that the
// documents of several mounts can be collected side by side.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "agent.h"
#include "zbcommon/downloaddb.h"
#include "zbpacket/krpc.h"

// Upper bounds, in microseconds, of the completion latency buckets (1 ms to
// 60 s, about a factor 4 apart); a last bucket takes everything above.
inline constexpr int64_t METRICS_LATENCY_BOUNDS_US[] = {
    1000, 4000, 16000, 64000, 256000, 1000000, 4000000, 16000000, 60000000,
};
inline constexpr int METRICS_LATENCY_BUCKETS =
    sizeof METRICS_LATENCY_BOUNDS_US / sizeof METRICS_LATENCY_BOUNDS_US[0] + 1;

// Upper bounds, in microseconds, of the sync-exchange latency buckets: 100 µs
// to about 52 s, each twice the one before; a last bucket takes the rest.
inline constexpr int METRICS_EXCHANGE_BUCKETS = 21;
constexpr int64_t metrics_exchange_bound_us(int bucket) {
    return int64_t{100} << bucket;
}

typedef struct metrics {
    std::atomic<uint64_t> requests[256];  // by operation code
    std::atomic<uint64_t> answers[256];   // by error number as sent (one byte)
    std::atomic<uint64_t> downloads_upstream;
    std::atomic<uint64_t> downloads_joined;
    std::atomic<uint64_t> completed_bytes;
    std::atomic<uint64_t> latency_buckets[METRICS_LATENCY_BUCKETS];  // not cumulative
    std::atomic<uint64_t> latency_sum_us;
    std::atomic<int64_t> open_connections;
    std::atomic<uint64_t> sync_connects;
    // Exchanges with the sync daemon, request out to answer in (or failure).
    std::atomic<uint64_t> exchange_buckets[METRICS_EXCHANGE_BUCKETS];  // not cumulative
    std::atomic<uint64_t> exchange_sum_us;
    // Errors, by kind.
    std::atomic<uint64_t> fs_failures[256];       // requests carried out on the filesystem, by op
    std::atomic<uint64_t> queue_full[QUEUE_MAX];  // refusals of a full queue, by queue_t
    std::atomic<uint64_t> progress_timeouts;      // downloads ended for want of progress
    std::atomic<uint64_t> refused_peers;          // connections refused at accept
} metrics_t;

extern metrics_t g_metrics;

// Figures the agent reads when the metrics are asked for, not counted.
typedef struct metrics_gauges {
    int64_t fuse_queue_jobs;       // -1: the queue has no pool
    int64_t syncagent_queue_jobs;  // -1: the queue has no pool
    int64_t parked_records;
    int64_t answer_bytes_waiting;  // answers the peers have not taken yet
    int sync_daemon_up;            // 1 while the sync daemon holds its pidfile lock, else 0
} metrics_gauges_t;

// Who is counting: the labels of every series and the build's figures.
typedef struct metrics_identity {
    const char* sid;  // null shows as ""
    int mode;
    const char* version;
    const char* commit;
    int64_t start_time_us;  // when the process started, microseconds since the epoch
} metrics_identity_t;

#define METRICS_ADD(counter, n) (counter).fetch_add((n), std::memory_order_relaxed)

// A packet arrived with operation `op`.
inline void metrics_count_request(uint8_t op) {
    METRICS_ADD(g_metrics.requests[op], 1);
}
// An answer left with error number `err` (cut to one byte, as on the wire).
inline void metrics_count_answer(int err) {
    METRICS_ADD(g_metrics.answers[static_cast<uint8_t>(err)], 1);
}
// The download coordination decided `how` (a req_and_wait_t, or -1) for a
// request of `op`: downloads that go upstream and those that join one
// already in flight are counted.
inline void metrics_count_decision(uint8_t op, int how) {
    if (op != KRPC_FS_API_CACHE_DOWNLOAD) return;
    if (how == REQ_AND_WAIT || how == REQ_AND_NOWAIT) METRICS_ADD(g_metrics.downloads_upstream, 1);
    if (how == NOREQ_AND_WAIT) METRICS_ADD(g_metrics.downloads_joined, 1);
}
// A completion notice announced `bytes` of a finished download.
inline void metrics_count_completed_bytes(int64_t bytes) {
    if (bytes > 0) METRICS_ADD(g_metrics.completed_bytes, static_cast<uint64_t>(bytes));
}
// A waiter was woken `waited_us` microseconds after it was registered.
inline void metrics_observe_completion(int64_t waited_us) {
    if (waited_us < 0) waited_us = 0;
    int bucket = 0;
    while (bucket < METRICS_LATENCY_BUCKETS - 1 && waited_us > METRICS_LATENCY_BOUNDS_US[bucket])
        ++bucket;
    METRICS_ADD(g_metrics.latency_buckets[bucket], 1);
    METRICS_ADD(g_metrics.latency_sum_us, static_cast<uint64_t>(waited_us));
}
// A connection was accepted or ended.
inline void metrics_connection_opened() {
    METRICS_ADD(g_metrics.open_connections, 1);
}
inline void metrics_connection_closed() {
    METRICS_ADD(g_metrics.open_connections, -1);
}
// The agent connected to the sync daemon (the first time or again).
inline void metrics_count_sync_connect() {
    METRICS_ADD(g_metrics.sync_connects, 1);
}
// One exchange with the sync daemon took `seconds` (answered or failed).
inline void metrics_observe_sync_exchange(double seconds) {
    const int64_t us = seconds > 0 ? static_cast<int64_t>(seconds * 1e6) : 0;
    int bucket = 0;
    while (bucket < METRICS_EXCHANGE_BUCKETS - 1 && us > metrics_exchange_bound_us(bucket))
        ++bucket;
    METRICS_ADD(g_metrics.exchange_buckets[bucket], 1);
    METRICS_ADD(g_metrics.exchange_sum_us, static_cast<uint64_t>(us));
}
// A request of `op` carried out on the filesystem was answered `err`; the
// failures are counted.
inline void metrics_count_fs_result(uint32_t op, int err) {
    if (err != 0) METRICS_ADD(g_metrics.fs_failures[static_cast<uint8_t>(op)], 1);
}
// A full queue (a queue_t) refused a request.
inline void metrics_count_queue_full(int queue) {
    if (queue >= 0 && queue < QUEUE_MAX) METRICS_ADD(g_metrics.queue_full[queue], 1);
}
// `n` accepted downloads were ended for want of progress.
inline void metrics_count_progress_timeouts(int n) {
    if (n > 0) METRICS_ADD(g_metrics.progress_timeouts, static_cast<uint64_t>(n));
}
// A connection was refused at accept (its peer is not allowed).
inline void metrics_count_refused_peer() {
    METRICS_ADD(g_metrics.refused_peers, 1);
}

// The counters and `gauges` in the Prometheus text exposition format (0.0.4),
// every family with its HELP and TYPE lines, every series labelled with the
// sid and mode of `who`, ending in a newline.
std::string metrics_format(const metrics_t& m, const metrics_gauges_t& gauges,
                           const metrics_identity_t& who);
// Main thread: the agent's document, with the gauges read now; an allocated
// string released with free, or null when memory ran out.
char* get_metrics_status(void);

// The downloads the table holds as a JSON array, one object per request
// sent upstream; its `waiters` are the requests that joined it, and itself
// when it is blocking. `requests` ordered by ino and offset, as the table
// lists them; `now` in microseconds since the epoch.
std::string inflight_format(std::span<const downloaddb_request_t> requests, int64_t now);
// Main thread: that document for the agent's table, read under its lock; an
// allocated string released with free, or null on failure.
char* get_inflight_status(void);
