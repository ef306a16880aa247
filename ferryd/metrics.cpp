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

// Builds two text documents on demand: the Prometheus counters and gauges, and a JSON array of
// running downloads. get_metrics_status gathers the gauges and the mount's identity first, then
// hands them with g_metrics to metrics_format, which writes each family through one writer.
// get_inflight_status copies the requests out of the download table under its lock and formats the
// copy after letting go, so the text is never built while the table is held. Both return a
// malloc'd string that the caller frees, or null on failure.
metrics_t g_metrics;

namespace {

// Declared ahead because the start time below is initialised with it during static initialisation;
// it relies on no other global, so the order in which those are built does not matter.
int64_t now_us();

// Taken while the program is loaded, before main runs.
const int64_t g_start_time_us = now_us();

// Relaxed is enough for independent counts. Each value is read whole, but two counters read one
// after the other may belong to slightly different moments.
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
    // vsnprintf returns the length the full text would have had, so a 600-character line is cut to
    // the 511 that fit, losing its line end too. A negative result is a formatting error and
    // appends nothing.
    if (len > 0) out.append(line, static_cast<size_t>(len) < sizeof line ? len : sizeof line - 1);
}

// Both lines go through a single appendf, so together they must fit its buffer. The help text is
// written unescaped and must hold no line end or backslash. Call this once per family, right
// before its samples, as the text format wants a family's lines in one group.
void family(std::string& out, const char* name, const char* type, const char* help) {
    appendf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// A label value as the text format writes it: backslash, quote and line end
// escaped.
std::string label_value(const char* value) {
    std::string out;
    // A null value gives an empty label rather than a crash.
    for (const char* c = value ? value : ""; *c; ++c) {
        if (*c == '\\' || *c == '"')
            out.push_back('\\');
        else if (*c == '\n') {
            // The letter n stands in for the line end, so the push below must be skipped; a raw
            // line end would split the sample in two.
            out += "\\n";
            continue;
        }
        out.push_back(*c);
    }
    return out;
}

// Writes the samples of one document: every series begins with the labels
// of the mount, `sid` and `mode`.
class writer {
  public:
    // Keeps a reference to the output, so the string must outlive the writer. The mount's labels
    // are escaped and joined once here, since every sample repeats them.
    writer(std::string& out, const metrics_identity_t& who) : out_(out) {
        mount_ = "sid=\"" + label_value(who.sid) + "\",mode=\"" + std::to_string(who.mode) + "\"";
    }
    // `name{sid,mode[,labels]} value`; `labels` empty or "a=\"x\",...".
    void sample(const char* name, const std::string& labels, const char* value) {
        // Only `value` and `labels` come from the caller, and both are written as they are: text
        // from outside must have passed through label_value first.
        out_.append(name).append("{").append(mount_);
        if (!labels.empty()) out_.append(",").append(labels);
        out_.append("} ").append(value).append("\n");
    }
    void sample(const char* name, const std::string& labels, uint64_t value) {
        sample(name, labels, std::to_string(value).c_str());
    }
    // Has its own name because a negative number given to the unsigned overload would be converted
    // silently, -1 becoming 18446744073709551615.
    void sample_signed(const char* name, const std::string& labels, int64_t value) {
        sample(name, labels, std::to_string(value).c_str());
    }
    std::string& out() { return out_; }

  private:
    std::string& out_;
    std::string mount_;
};

std::string labelf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Cuts the text at 255 characters and returns an empty string on a formatting error, which sample
// then takes as no labels at all. Also used to format floating-point sample values.
std::string labelf(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    const int len = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return len > 0 ? std::string(text, std::min<size_t>(len, sizeof text - 1)) : std::string();
}

// The symbolic name of an error number as a label value ("OK" for none).
void errno_label(int err, char* buf, size_t size) {
    // Zero is handled apart because it is not an error name. strerrorname_np gives null for
    // numbers it does not know, and those are written in decimal.
    const char* name = err == 0 ? "OK" : strerrorname_np(err);
    if (name)
        snprintf(buf, size, "%s", name);
    else
        snprintf(buf, size, "%d", err);
}

// A counter by operation code, the ops not counted yet left out.
void format_by_op(writer& w, const char* name, const char* help,
                  const std::atomic<uint64_t> (&counts)[256]) {
    family(w.out(), name, "counter", help);
    for (int op = 0; op < 256; ++op) {
        const uint64_t n = value_of(counts[op]);
        // The family's header is already out, so an operation appears as a new series with its
        // first count.
        if (n == 0) continue;
        w.sample(name, labelf("op=\"%d\",name=\"%s\"", op, fmt[op].name), n);
    }
}

void format_answers(writer& w, const metrics_t& m) {
    family(w.out(), "ferry_answers_total", "counter", "Answers sent, by error number.");
    for (int err = 0; err < 256; ++err) {
        const uint64_t n = value_of(m.answers[err]);
        if (n == 0) continue;
        char label[64];
        errno_label(err, label, sizeof label);
        w.sample("ferry_answers_total", labelf("errno=\"%s\"", label), n);
    }
}

void format_counter(writer& w, const char* name, const char* help, uint64_t value) {
    family(w.out(), name, "counter", help);
    w.sample(name, "", value);
}

void format_gauge(writer& w, const char* name, const char* help, int64_t value) {
    family(w.out(), name, "gauge", help);
    w.sample_signed(name, "", value);
}

// A histogram of `buckets` (not cumulative) with upper bounds `bound_us(i)`
// for all but the last, and their sum in microseconds.
template <int N, typename Bound>
void format_histogram(writer& w, const char* name, const char* help,
                      const std::atomic<uint64_t> (&buckets)[N],
                      const std::atomic<uint64_t>& sum_us, Bound bound_us) {
    family(w.out(), name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    // The format wants each bucket to include all smaller ones: stored counts 2, 3, 1 come out as
    // 2, 5, 6.
    uint64_t cumulative = 0;
    for (int i = 0; i < N; ++i) {
        cumulative += value_of(buckets[i]);
        // Bounds are turned from microseconds to seconds, 250000 becoming 0.25. %g keeps six
        // significant digits, so bounds differing only beyond that would get the same label. The
        // last bucket has no bound, and bound_us is not called for it.
        const std::string le =
            i < N - 1 ? labelf("le=\"%g\"", static_cast<double>(bound_us(i)) / 1e6) : "le=\"+Inf\"";
        w.sample(bucket.c_str(), le, cumulative);
    }
    w.sample((std::string(name) + "_sum").c_str(), "",
             labelf("%.6f", static_cast<double>(value_of(sum_us)) / 1e6).c_str());
    // Uses the running total instead of reading the buckets again, so the count equals the +Inf
    // bucket even while other threads are adding.
    w.sample((std::string(name) + "_count").c_str(), "", cumulative);
}

void format_queues(writer& w, const metrics_gauges_t& g) {
    family(w.out(), "ferry_queue_jobs", "gauge", "Jobs waiting in each request queue.");
    // A negative figure means the queue does not exist yet; its sample is left out, because 0
    // would claim an empty queue.
    if (g.fuse_queue_jobs >= 0)
        w.sample_signed("ferry_queue_jobs", "queue=\"fuse_queue\"", g.fuse_queue_jobs);
    if (g.syncagent_queue_jobs >= 0)
        w.sample_signed("ferry_queue_jobs", "queue=\"syncagent_queue\"", g.syncagent_queue_jobs);
}

// Unlike the per-operation counters, zeros are written too, so every queue has its series before
// the first refusal.
void format_queue_full(writer& w, const metrics_t& m) {
    const char* name = "ferry_queue_full_total";
    family(w.out(), name, "counter", "Requests refused because their queue was full, by queue.");
    for (int q = 0; q < QUEUE_MAX; ++q)
        w.sample(name, labelf("queue=\"%s\"", queue2str[q]), value_of(m.queue_full[q]));
}

void format_identity(writer& w, const metrics_identity_t& who, const metrics_gauges_t& g) {
    family(w.out(), "ferry_build_info", "gauge", "The agent's version and commit; always 1.");
    w.sample(
        "ferry_build_info",
        "version=\"" + label_value(who.version) + "\",commit=\"" + label_value(who.commit) + "\"",
        uint64_t{1});
    family(w.out(), "ferry_process_start_time_seconds", "gauge",
           "When the agent started, in seconds since the epoch.");
    // Three decimals keep the milliseconds: 1700000000123456 microseconds is written as
    // 1700000000.123.
    w.sample("ferry_process_start_time_seconds", "",
             labelf("%.3f", static_cast<double>(who.start_time_us) / 1e6).c_str());
    format_gauge(w, "ferry_sync_daemon_up",
                 "1 while the sync daemon holds its pidfile lock, 0 otherwise.", g.sync_daemon_up);
}

// An allocated copy, released with free, as the router expects.
char* copy_out(const std::string& text) {
    // The extra byte carries the terminator. A failed malloc gives null, which both status
    // functions pass on.
    char* out = static_cast<char*>(malloc(text.size() + 1));
    if (out) memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

int64_t now_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Turns a failed allocation into a return code, so no exception travels through the table's
// iteration; get_inflight_status then drops the whole listing.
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
    // `end` is the last byte, inclusive. For a download of 0 to 4095, a joined request of 1024 to
    // 2047 counts and one of 1024 to 8191 does not. Once an offset passes the download's end, no
    // later request can fit.
    for (; it != requests.end() && it->ino == download.ino && it->offset <= download.end; ++it)
        if (it->joined && it->streaming == download.streaming && it->end <= download.end) ++n;
    return n;
}

// The sync queue is counted by its own function, the other by its thread pool; -1 stands for a
// queue not set up.
int64_t waiting_jobs(const request_ctx_t& ctx) {
    if (ctx.qid == SYNC_QUEUE) return ctx.init_success ? sync_queue_waiting() : -1;
    return ctx.thpool ? thpool_num_waiting_jobs(ctx.thpool) : -1;
}

}  // namespace

std::string metrics_format(const metrics_t& m, const metrics_gauges_t& gauges,
                           const metrics_identity_t& who) {
    std::string out;
    out.reserve(16384);
    writer w(out, who);
    format_identity(w, who, gauges);
    format_by_op(w, "ferry_requests_total", "Packets received, by operation code.", m.requests);
    format_answers(w, m);
    format_counter(w, "ferry_downloads_upstream_total", "Downloads sent to the sync daemon.",
                   value_of(m.downloads_upstream));
    format_counter(w, "ferry_downloads_joined_total",
                   "Download requests that joined a download already in flight.",
                   value_of(m.downloads_joined));
    format_counter(w, "ferry_download_completed_bytes_total",
                   "Bytes announced by the completion notices of downloads.",
                   value_of(m.completed_bytes));
    format_histogram(w, "ferry_download_completion_seconds",
                     "Time from registration to wake-up of each download waiter, in seconds.",
                     m.latency_buckets, m.latency_sum_us,
                     [](int i) { return METRICS_LATENCY_BOUNDS_US[i]; });
    format_histogram(w, "ferry_sync_exchange_seconds",
                     "Time of each exchange with the sync daemon, request out to answer in, in "
                     "seconds.",
                     m.exchange_buckets, m.exchange_sum_us, metrics_exchange_bound_us);
    format_queues(w, gauges);
    format_gauge(w, "ferry_parked_records", "Records in the download table.",
                 gauges.parked_records);
    format_gauge(w, "ferry_open_connections", "Connections open on the agent's socket.",
                 m.open_connections.load(std::memory_order_relaxed));
    format_gauge(w, "ferry_answer_bytes_waiting",
                 "Bytes of answers queued on connections whose peers have not taken them.",
                 gauges.answer_bytes_waiting);
    // The first connection is not a reconnect: 3 connections give 2. The test for zero keeps the
    // unsigned subtraction from wrapping.
    const uint64_t connects = value_of(m.sync_connects);
    format_counter(w, "ferry_sync_reconnects_total",
                   "Connections to the sync daemon after the first one.",
                   connects > 0 ? connects - 1 : 0);
    format_by_op(w, "ferry_fs_command_failures_total",
                 "Requests carried out on the filesystem that failed, by operation code.",
                 m.fs_failures);
    format_queue_full(w, m);
    format_counter(w, "ferry_download_progress_timeouts_total",
                   "Accepted downloads ended because no progress came in time.",
                   value_of(m.progress_timeouts));
    format_counter(w, "ferry_refused_peers_total",
                   "Connections refused because their peer is not allowed.",
                   value_of(m.refused_peers));
    return out;
}

char* get_metrics_status(void) {
    // The values are positional and must follow the field order of the struct; two swapped
    // integers would still compile.
    const metrics_gauges_t gauges = {waiting_jobs(g_fuse_ctx), waiting_jobs(g_syncagent_ctx),
                                     g_downloaddb ? downloaddb_count(g_downloaddb) : 0,
                                     static_cast<int64_t>(answers_waiting_bytes()),
                                     sync_daemon_alive(g_syncagent_pidfile) ? 1 : 0};
    const metrics_identity_t who = {g_sid, g_zb_mode, FERRY_VERSION, FERRY_COMMIT, g_start_time_us};
    std::string text;
    try {
        text = metrics_format(g_metrics, gauges, who);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return copy_out(text);
}

// `now` must come from the same microsecond clock as queue_time. With now 5000000 and queue_time
// 3500000 the age is 1500 ms; an unset queue_time, or a clock set back since, gives 0.
std::string inflight_format(std::span<const downloaddb_request_t> requests, int64_t now) {
    std::string out = "[";
    bool first = true;
    for (const downloaddb_request_t& r : requests) {
        // A joined request gets no entry of its own; it shows up among the waiters of the download
        // whose range holds it.
        if (r.joined) continue;
        const int64_t age_ms =
            r.queue_time > 0 && now > r.queue_time ? (now - r.queue_time) / 1000 : 0;
        // A blocking requester counts as a waiter itself, so with two joined readers the figure is
        // 3. The entry has only numbers and fixed words, which keeps it within appendf's limit; a
        // cut one would break the JSON.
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
    // With no entries the result is a plain [].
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
