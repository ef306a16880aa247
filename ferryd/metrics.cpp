// The agent's counters and their Prometheus text document, and the document
// of the downloads in flight.
#include "metrics.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <sys/time.h>

#include "agent.h"
#include "request.h"
#include "zbcommon/downloaddb.h"
#include "zbcommon/log.h"
#include "zbcommon/raii.h"
#include "zbcommon/thpool.h"
#include "zbpacket/packet.h"

metrics_t g_metrics;

namespace {

uint64_t value_of(const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}

// Appends one printf-style line of the document (lines stay under 512 bytes).
__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int len = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (len > 0) out.append(line, static_cast<size_t>(len) < sizeof line ? len : sizeof line - 1);
}

void family(std::string& out, const char* name, const char* type, const char* help) {
    appendf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// The symbolic name of an error number as a label value ("OK" for none).
void errno_label(int err, char* buf, size_t size) {
    const char* name = err == 0 ? "OK" : strerrorname_np(err);
    if (name)
        snprintf(buf, size, "%s", name);
    else
        snprintf(buf, size, "%d", err);
}

void format_requests(std::string& out, const metrics_t& m) {
    family(out, "ferry_requests_total", "counter", "Packets received, by operation code.");
    for (int op = 0; op < 256; ++op) {
        const uint64_t n = value_of(m.requests[op]);
        if (n == 0) continue;
        appendf(out, "ferry_requests_total{op=\"%d\",name=\"%s\"} %" PRIu64 "\n", op, fmt[op].name,
                n);
    }
}

void format_answers(std::string& out, const metrics_t& m) {
    family(out, "ferry_answers_total", "counter", "Answers sent, by error number.");
    for (int err = 0; err < 256; ++err) {
        const uint64_t n = value_of(m.answers[err]);
        if (n == 0) continue;
        char label[64];
        errno_label(err, label, sizeof label);
        appendf(out, "ferry_answers_total{errno=\"%s\"} %" PRIu64 "\n", label, n);
    }
}

void format_counter(std::string& out, const char* name, const char* help, uint64_t value) {
    family(out, name, "counter", help);
    appendf(out, "%s %" PRIu64 "\n", name, value);
}

void format_gauge(std::string& out, const char* name, const char* help, int64_t value) {
    family(out, name, "gauge", help);
    appendf(out, "%s %" PRId64 "\n", name, value);
}

void format_latency(std::string& out, const metrics_t& m) {
    const char* name = "ferry_download_completion_seconds";
    family(out, name, "histogram",
           "Time from registration to wake-up of each download waiter, in seconds.");
    uint64_t cumulative = 0;
    for (int i = 0; i < METRICS_LATENCY_BUCKETS; ++i) {
        cumulative += value_of(m.latency_buckets[i]);
        if (i < METRICS_LATENCY_BUCKETS - 1)
            appendf(out, "%s_bucket{le=\"%g\"} %" PRIu64 "\n", name,
                    static_cast<double>(METRICS_LATENCY_BOUNDS_US[i]) / 1e6, cumulative);
        else
            appendf(out, "%s_bucket{le=\"+Inf\"} %" PRIu64 "\n", name, cumulative);
    }
    appendf(out, "%s_sum %.6f\n", name, static_cast<double>(value_of(m.latency_sum_us)) / 1e6);
    appendf(out, "%s_count %" PRIu64 "\n", name, cumulative);
}

void format_queues(std::string& out, const metrics_gauges_t& g) {
    family(out, "ferry_queue_jobs", "gauge", "Jobs waiting in each request queue.");
    if (g.fuse_queue_jobs >= 0)
        appendf(out, "ferry_queue_jobs{queue=\"fuse_queue\"} %" PRId64 "\n", g.fuse_queue_jobs);
    if (g.syncagent_queue_jobs >= 0)
        appendf(out, "ferry_queue_jobs{queue=\"syncagent_queue\"} %" PRId64 "\n",
                g.syncagent_queue_jobs);
}

// An allocated copy, released with free, as the router expects.
char* copy_out(const std::string& text) {
    char* out = static_cast<char*>(malloc(text.size() + 1));
    if (out) memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

int64_t now_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int collect_request(const downloaddb_request_t* request, void* arg) {
    try {
        static_cast<std::vector<downloaddb_request_t>*>(arg)->push_back(*request);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return 1;
    }
    return 0;
}

// Requests that joined `download`: those of its file and kind that lie
// within its range. `requests` is ordered by ino and offset, so only the
// file's requests from the download's offset on are looked at.
int64_t joined_within(const downloaddb_request_t& download,
                      std::span<const downloaddb_request_t> requests) {
    auto it = std::lower_bound(requests.begin(), requests.end(), download,
                               [](const downloaddb_request_t& a, const downloaddb_request_t& b) {
                                   return a.ino < b.ino || (a.ino == b.ino && a.offset < b.offset);
                               });
    int64_t n = 0;
    for (; it != requests.end() && it->ino == download.ino && it->offset <= download.end; ++it)
        if (it->joined && it->streaming == download.streaming && it->end <= download.end) ++n;
    return n;
}

int64_t waiting_jobs(const request_ctx_t& ctx) {
    if (ctx.qid == SYNC_QUEUE) return ctx.init_success ? sync_queue_waiting() : -1;
    return ctx.thpool ? thpool_num_waiting_jobs(ctx.thpool) : -1;
}

}  // namespace

std::string metrics_format(const metrics_t& m, const metrics_gauges_t& gauges) {
    std::string out;
    out.reserve(8192);
    format_requests(out, m);
    format_answers(out, m);
    format_counter(out, "ferry_downloads_upstream_total", "Downloads sent to the sync daemon.",
                   value_of(m.downloads_upstream));
    format_counter(out, "ferry_downloads_joined_total",
                   "Download requests that joined a download already in flight.",
                   value_of(m.downloads_joined));
    format_counter(out, "ferry_download_completed_bytes_total",
                   "Bytes announced by the completion notices of downloads.",
                   value_of(m.completed_bytes));
    format_latency(out, m);
    format_queues(out, gauges);
    format_gauge(out, "ferry_parked_records", "Records in the download table.",
                 gauges.parked_records);
    format_gauge(out, "ferry_open_connections", "Connections open on the agent's socket.",
                 m.open_connections.load(std::memory_order_relaxed));
    format_gauge(out, "ferry_answer_bytes_waiting",
                 "Bytes of answers queued on connections whose peers have not taken them.",
                 gauges.answer_bytes_waiting);
    const uint64_t connects = value_of(m.sync_connects);
    format_counter(out, "ferry_sync_reconnects_total",
                   "Connections to the sync daemon after the first one.",
                   connects > 0 ? connects - 1 : 0);
    return out;
}

char* get_metrics_status(void) {
    const metrics_gauges_t gauges = {waiting_jobs(g_fuse_ctx), waiting_jobs(g_syncagent_ctx),
                                     g_downloaddb ? downloaddb_count(g_downloaddb) : 0,
                                     static_cast<int64_t>(answers_waiting_bytes())};
    std::string text;
    try {
        text = metrics_format(g_metrics, gauges);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return copy_out(text);
}

std::string inflight_format(std::span<const downloaddb_request_t> requests, int64_t now) {
    std::string out = "[";
    bool first = true;
    for (const downloaddb_request_t& r : requests) {
        if (r.joined) continue;
        const int64_t age_ms =
            r.queue_time > 0 && now > r.queue_time ? (now - r.queue_time) / 1000 : 0;
        appendf(out,
                "%s\n  {\"ino\": %" PRId64 ", \"offset\": %" PRId64 ", \"end\": %" PRId64
                ", \"streaming\": %s, \"waiters\": %" PRId64
                ", \"accepted\": %s"
                ", \"age_ms\": %" PRId64 ", \"bytes_announced\": %" PRId64 "}",
                first ? "" : ",", r.ino, r.offset, r.end, r.streaming ? "true" : "false",
                (r.nonblocking ? 0 : 1) + joined_within(r, requests),
                r.activated ? "true" : "false", age_ms, r.announced);
        first = false;
    }
    out += first ? "]" : "\n]";
    return out;
}

char* get_inflight_status(void) {
    if (!g_downloaddb) return nullptr;
    std::vector<downloaddb_request_t> requests;
    int rc;
    {
        table_lock lock(g_downloaddb);
        rc = downloaddb_foreach_request(g_downloaddb, collect_request, &requests);
    }
    if (rc != 0) {
        log_error("downloaddb_foreach_request, errno=%d", errno);
        return nullptr;
    }
    try {
        return copy_out(inflight_format(requests, now_us()));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
