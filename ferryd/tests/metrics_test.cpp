// The metrics document and the in-flight document from known figures, and
// the latency buckets' boundaries.
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics.h"
#include "prometheus_text.h"

using namespace ferry_test;

namespace {

// A row breaks one rule of the format and must give some error, whatever its wording. The
// well-formed text after the table keeps a reader that refuses everything from passing.
TEST(PrometheusReader, RefusesWhatACollectorWouldRefuse) {
    // The last row fails because a _bucket name is traced back to its base family only when that
    // family is a histogram or summary; under the counter x, x_bucket has no TYPE of its own.
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"no TYPE", "x_total 1\n"},
        {"no value", "# TYPE x gauge\nx\n"},
        {"value not a number", "# TYPE x gauge\nx one\n"},
        {"label without quotes", "# TYPE x gauge\nx{a=b} 1\n"},
        {"labels not closed", "# TYPE x gauge\nx{a=\"b\" 1\n"},
        {"empty labels", "# TYPE x gauge\nx{} 1\n"},
        {"two values", "# TYPE x gauge\nx 1 2\n"},
        {"no final newline", "# TYPE x gauge\nx 1"},
        {"family twice", "# TYPE x gauge\n# TYPE x gauge\n"},
        {"series twice", "# TYPE x gauge\nx 1\nx 2\n"},
        {"bucket of a counter", "# TYPE x counter\nx_bucket{le=\"1\"} 1\n"},
    };
    for (const auto& [what, text] : bad) {
        SCOPED_TRACE(what);
        EXPECT_NE(parse_prometheus_text(text).error, "");
    }
    // Samples are keyed by the name as written, so h_count is found in samples while its family h
    // stands in types. Label values keep their quotes in the key.
    const PrometheusText good = parse_prometheus_text(
        "# HELP h a histogram\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 0.5\nh_count 2\n"
        "# TYPE g gauge\ng{a=\"x\",b=\"y\"} -3\n");
    EXPECT_EQ(good.error, "");
    EXPECT_EQ(good.at("h_count"), 2);
    EXPECT_EQ(good.at("g{a=\"x\",b=\"y\"}"), -3);
}

// The last field is the start time in microseconds: 1,700,000,000,250,000 must come out as
// 1700000000.25 seconds. The sid and mode here must agree with kMountLabels, or the reader refuses
// the first sample.
const metrics_identity_t kMount = {"t1", 0, "1.2.3", "abc1234", 1'700'000'000'250'000};
const char* const kMountLabels = "sid=\"t1\",mode=\"0\"";

TEST(MetricsDocument, EveryCounterAndGaugeIsAParsableSample) {
    // An instance of its own rather than g_metrics, which other tests in this process add to; the
    // totals below would otherwise depend on what ran before.
    auto m = std::make_unique<metrics_t>();
    // The index is the op number, which the document prints beside the name: 107 for the download,
    // 150 for the metrics op.
    m->requests[KRPC_FS_API_CACHE_DOWNLOAD] = 5;
    m->requests[KRPC_FERRY_API_METRICS] = 1;
    m->requests[250] = 2;  // an op no table names
    // Answers are indexed by errno, with 0 printed as OK.
    m->answers[0] = 7;
    m->answers[ENOENT] = 2;
    m->answers[EAGAIN] = 1;
    m->downloads_upstream = 1;
    m->downloads_joined = 3;
    m->completed_bytes = 40960;
    m->latency_buckets[0] = 1;                            // <= 1 ms
    m->latency_buckets[5] = 2;                            // <= 1 s
    m->latency_buckets[METRICS_LATENCY_BUCKETS - 1] = 1;  // above 60 s
    // The sum is set apart from the buckets and need not agree with them; the document must give
    // it in seconds, 62.5.
    m->latency_sum_us = 62500000;
    m->open_connections = 3;
    m->sync_connects = 4;
    m->exchange_buckets[0] = 2;  // <= 100 us
    m->exchange_buckets[3] = 1;  // <= 800 us
    m->exchange_sum_us = 900;
    m->fs_failures[KRPC_FS_API_META_DELETE] = 2;
    m->queue_full[FUSE_QUEUE] = 5;
    m->progress_timeouts = 1;
    m->refused_peers = 6;
    // In order: jobs in the fuse queue, jobs in the sync queue, parked records, answer bytes
    // waiting, and whether the sync daemon is up. A queue gauge of -1 stands for a pool that does
    // not exist, and its series is left out.
    const metrics_gauges_t gauges = {2, -1, 9, 4096, 1};  // no sync queue pool

    const std::string text = metrics_format(*m, gauges, kMount);
    // Every series carries the mount's labels first.
    const PrometheusText doc = parse_prometheus_text(text, kMountLabels);
    // The reader stops at its first error and at() answers -1 for a series it lacks, so going on
    // after a failed parse would bury the cause under false mismatches.
    ASSERT_EQ(doc.error, "") << text;
    EXPECT_EQ(doc.at("ferry_build_info{version=\"1.2.3\",commit=\"abc1234\"}"), 1);
    EXPECT_DOUBLE_EQ(doc.at("ferry_process_start_time_seconds"), 1700000000.25);
    EXPECT_EQ(doc.at("ferry_sync_daemon_up"), 1);
    EXPECT_EQ(
        doc.at("ferry_fs_command_failures_total{op=\"" + std::to_string(KRPC_FS_API_META_DELETE) +
               "\",name=\"KRPC_FS_API_META_DELETE\"}"),
        2);
    EXPECT_EQ(doc.at("ferry_queue_full_total{queue=\"fuse_queue\"}"), 5);
    // A queue that was never full is still written. A missing series would read as -1, so an
    // expected 0 also proves that the series is there.
    EXPECT_EQ(doc.at("ferry_queue_full_total{queue=\"syncagent_queue\"}"), 0);
    EXPECT_EQ(doc.at("ferry_download_progress_timeouts_total"), 1);
    EXPECT_EQ(doc.at("ferry_refused_peers_total"), 6);
    const std::string x = "ferry_sync_exchange_seconds";
    EXPECT_EQ(doc.types.at(x), "histogram");
    // The counters are per bucket but the document is cumulative: 2 up to 100 us, still 2 at 400
    // us, then 2 + 1 = 3 from 800 us on. The sum of 900 us becomes 0.0009 s.
    EXPECT_EQ(doc.at(x + "_bucket{le=\"0.0001\"}"), 2);
    EXPECT_EQ(doc.at(x + "_bucket{le=\"0.0004\"}"), 2);
    EXPECT_EQ(doc.at(x + "_bucket{le=\"0.0008\"}"), 3);
    EXPECT_EQ(doc.at(x + "_bucket{le=\"52.4288\"}"), 3);
    EXPECT_EQ(doc.at(x + "_bucket{le=\"+Inf\"}"), 3);
    EXPECT_DOUBLE_EQ(doc.at(x + "_sum"), 0.0009);

    EXPECT_EQ(doc.at("ferry_requests_total{op=\"107\",name=\"KRPC_FS_API_CACHE_DOWNLOAD\"}"), 5);
    EXPECT_EQ(doc.at("ferry_requests_total{op=\"150\",name=\"KRPC_FERRY_API_METRICS\"}"), 1);
    EXPECT_EQ(doc.at("ferry_requests_total{op=\"250\",name=\"UNKNOWN\"}"), 2);
    EXPECT_EQ(doc.at("ferry_answers_total{errno=\"OK\"}"), 7);
    EXPECT_EQ(doc.at("ferry_answers_total{errno=\"ENOENT\"}"), 2);
    EXPECT_EQ(doc.at("ferry_answers_total{errno=\"EAGAIN\"}"), 1);
    EXPECT_EQ(doc.at("ferry_downloads_upstream_total"), 1);
    EXPECT_EQ(doc.at("ferry_downloads_joined_total"), 3);
    EXPECT_EQ(doc.at("ferry_download_completed_bytes_total"), 40960);
    EXPECT_EQ(doc.at("ferry_queue_jobs{queue=\"fuse_queue\"}"), 2);
    EXPECT_EQ(doc.at("ferry_queue_jobs{queue=\"syncagent_queue\"}"), -1);  // left out
    EXPECT_EQ(doc.at("ferry_parked_records"), 9);
    EXPECT_EQ(doc.at("ferry_open_connections"), 3);
    EXPECT_EQ(doc.at("ferry_answer_bytes_waiting"), 4096);
    EXPECT_EQ(doc.at("ferry_sync_reconnects_total"), 3);  // the first connect is none
    for (const char* family : {"ferry_requests_total", "ferry_answers_total",
                               "ferry_downloads_upstream_total", "ferry_sync_reconnects_total"})
        EXPECT_EQ(doc.types.at(family), "counter") << family;
    EXPECT_EQ(doc.types.at("ferry_parked_records"), "gauge");

    // The histogram: cumulative buckets in order of their bounds, +Inf equal
    // to the count, the sum in seconds.
    const std::string h = "ferry_download_completion_seconds";
    EXPECT_EQ(doc.types.at(h), "histogram");
    // Traced from the counters: 1 up to 1 ms stays 1 through 256 ms, the 2 within 1 s make it 3,
    // and the one above 60 s appears only in +Inf, giving 4.
    const std::vector<std::pair<std::string, double>> buckets = {
        {"0.001", 1}, {"0.004", 1}, {"0.016", 1}, {"0.064", 1}, {"0.256", 1},
        {"1", 3},     {"4", 3},     {"16", 3},    {"60", 3},    {"+Inf", 4}};
    // Order is checked in the raw text, since the parsed samples sit in a map sorted by key. The
    // search string puts the mount's labels back, which the reader stripped from its keys. A
    // series that is absent gives npos and would pass as in order, but the at() check before it
    // fails then.
    size_t last = 0;
    for (const auto& [le, count] : buckets) {
        const std::string series = h + "_bucket{le=\"" + le + "\"}";
        EXPECT_EQ(doc.at(series), count) << le;
        const size_t at = text.find(h + "_bucket{" + kMountLabels + ",le=\"" + le + "\"}");
        EXPECT_GT(at, last) << le << " out of order";
        last = at;
    }
    // No count was set by hand: 4 is the total of the bucket counters, 1 + 2 + 1.
    EXPECT_EQ(doc.at(h + "_count"), 4);
    EXPECT_DOUBLE_EQ(doc.at(h + "_sum"), 62.5);
}

TEST(MetricsDocument, NothingCountedYetStillParses) {
    auto m = std::make_unique<metrics_t>();
    // Both queue gauges are -1 here, so neither pool exists, and the other gauges are zero.
    const PrometheusText doc =
        parse_prometheus_text(metrics_format(*m, {-1, -1, 0, 0, 0}, kMount), kMountLabels);
    ASSERT_EQ(doc.error, "");
    EXPECT_EQ(doc.at("ferry_sync_daemon_up"), 0);
    EXPECT_EQ(doc.at("ferry_refused_peers_total"), 0);
    // With no connect at all the count must stay 0; taking the first connect off an unsigned 0
    // would wrap to a huge number.
    EXPECT_EQ(doc.at("ferry_sync_reconnects_total"), 0);
    EXPECT_EQ(doc.at("ferry_download_completion_seconds_bucket{le=\"+Inf\"}"), 0);
    // The family is announced by its TYPE line even when no op was counted.
    EXPECT_EQ(doc.types.count("ferry_requests_total"), 1u);
}

// Two mounts' documents side by side in one collector: no series of one is
// a series of the other, and a sid or version with quotes or a backslash
// stays one label value.
TEST(MetricsDocument, TwoMountsCollectSideBySide) {
    // Both documents come from the same counters and gauges, so the identity labels alone can keep
    // their series apart.
    auto m = std::make_unique<metrics_t>();
    m->requests[KRPC_FS_API_DUMP_QUEUES] = 1;
    m->answers[0] = 1;
    const metrics_gauges_t gauges = {0, 0, 0, 0, 1};
    // This sid holds a quote, a backslash and a real line break. Unescaped, the line break would
    // cut the sample line in two and the quote would end the value early.
    const metrics_identity_t other = {"a\"b\\c\nd", 1, "1.2.3", "abc1234", 0};
    const std::string first = metrics_format(*m, gauges, kMount);
    const std::string second = metrics_format(*m, gauges, other);
    // The collector reads without stripping mount labels, so its keys keep sid and mode, with the
    // escapes as they stand in the text.
    const PrometheusText both = collect_prometheus_texts({first, second});
    ASSERT_EQ(both.error, "");
    EXPECT_EQ(both.at("ferry_sync_daemon_up{sid=\"a\\\"b\\\\c\\nd\",mode=\"1\"}"), 1);
    EXPECT_EQ(both.at("ferry_sync_daemon_up{sid=\"t1\",mode=\"0\"}"), 1);
    // The same mount twice is what a collector refuses.
    EXPECT_NE(collect_prometheus_texts({first, first}).error.find("was collected before"),
              std::string::npos);
}

// An exchange lands in the first bucket whose bound it does not pass; the
// bounds are twice apart.
TEST(MetricsCounting, SyncExchangeBucketsAreTwiceApart) {
    // The loop ends before the last bucket, which is open upwards and has no bound to compare.
    for (int i = 1; i < METRICS_EXCHANGE_BUCKETS - 1; ++i)
        EXPECT_EQ(metrics_exchange_bound_us(i), 2 * metrics_exchange_bound_us(i - 1));
    // Bound i is 100 us times 2 to the power i. For 0.3 s, bound 11 is 204,800 us and too small,
    // bound 12 is 409,600 us, so bucket 12. 52.4288 s is exactly bound 19 and still belongs to it,
    // while 52.43 s moves on to 20. Negative times count in bucket 0.
    const std::vector<std::pair<double, int>> cases = {
        {-1, 0},       {0, 0},      {0.0001, 0},
        {0.000101, 1}, {0.0002, 1}, {0.3, 12},
        {52.4288, 19}, {52.43, 20}, {1e9, METRICS_EXCHANGE_BUCKETS - 1},
    };
    for (const auto& [seconds, bucket] : cases) {
        SCOPED_TRACE(seconds);
        // g_metrics belongs to the whole process and keeps growing, so the test compares
        // differences. Looking at all buckets shows that one observation raises a single counter;
        // the adding up is left to the formatter.
        std::vector<uint64_t> before;
        for (const auto& b : g_metrics.exchange_buckets) before.push_back(b.load());
        metrics_observe_sync_exchange(seconds);
        for (int i = 0; i < METRICS_EXCHANGE_BUCKETS; ++i)
            EXPECT_EQ(g_metrics.exchange_buckets[i].load() - before[i], i == bucket ? 1u : 0u)
                << "bucket " << i;
    }
}

// A waiter lands in the first bucket whose bound it does not pass.
TEST(MetricsCounting, CompletionLatencyBucketBoundaries) {
    // The bounds are 1, 4, 16, 64 and 256 ms, then 1, 4, 16 and 60 s, for buckets 0 to 8; bucket 9
    // takes the rest. A bound belongs to its own bucket: 1000 us goes to 0 and 1001 us to 1. A
    // negative latency is counted in bucket 0, not dropped.
    const std::vector<std::pair<int64_t, int>> cases = {
        {-5, 0},
        {0, 0},
        {1000, 0},
        {1001, 1},
        {4000, 1},
        {999999, 5},
        {1000000, 5},
        {1000001, 6},
        {60000000, 8},
        {60000001, 9},
        {INT64_MAX / 2, METRICS_LATENCY_BUCKETS - 1},
    };
    for (const auto& [us, bucket] : cases) {
        SCOPED_TRACE(us);
        std::vector<uint64_t> before;
        for (const auto& b : g_metrics.latency_buckets) before.push_back(b.load());
        metrics_observe_completion(us);
        for (int i = 0; i < METRICS_LATENCY_BUCKETS; ++i)
            EXPECT_EQ(g_metrics.latency_buckets[i].load() - before[i], i == bucket ? 1u : 0u)
                << "bucket " << i;
    }
}

// Both REQ decisions count as upstream, whether or not the caller waits. Without a new request, a
// caller counts as joined only if it waits. Other ops and a decision of -1 leave both counters
// alone.
TEST(MetricsCounting, OnlyDownloadDecisionsCountAsUpstreamOrJoined) {
    struct Case {
        uint8_t op;
        int how;
        // These are expected increases, not totals.
        uint64_t upstream, joined;
    };
    const std::vector<Case> cases = {
        {KRPC_FS_API_CACHE_DOWNLOAD, REQ_AND_WAIT, 1, 0},
        {KRPC_FS_API_CACHE_DOWNLOAD, REQ_AND_NOWAIT, 1, 0},
        {KRPC_FS_API_CACHE_DOWNLOAD, NOREQ_AND_WAIT, 0, 1},
        {KRPC_FS_API_CACHE_DOWNLOAD, NOREQ_AND_NOWAIT, 0, 0},
        {KRPC_FS_API_CACHE_DOWNLOAD, -1, 0, 0},
        {KRPC_FS_API_OPENDIR, REQ_AND_WAIT, 0, 0},  // a folder refresh is no download
        {KRPC_FS_API_OPENDIR, NOREQ_AND_WAIT, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.op) + "/" + std::to_string(c.how));
        // Both counters are read before the call, because earlier rows and tests have already
        // raised them.
        const uint64_t up = g_metrics.downloads_upstream, joined = g_metrics.downloads_joined;
        metrics_count_decision(c.op, c.how);
        EXPECT_EQ(g_metrics.downloads_upstream - up, c.upstream);
        EXPECT_EQ(g_metrics.downloads_joined - joined, c.joined);
    }
}

// Builds a table row with the unset fields zeroed, so nothing is announced yet. It starts out
// accepted and queued at 1,000,000 us; a test that checks age_ms picks its clock against that
// time.
downloaddb_request_t request(int64_t ino, int64_t offset, int64_t end, bool joined,
                             bool streaming = false, bool nonblocking = false) {
    downloaddb_request_t r{};
    r.ino = ino;
    r.offset = offset;
    r.end = end;
    r.joined = joined;
    r.streaming = streaming;
    r.nonblocking = nonblocking;
    r.activated = 1;
    r.queue_time = 1'000'000;
    return r;
}

TEST(InflightDocument, EmptyTableIsAnEmptyArray) {
    EXPECT_EQ(inflight_format({}, 5), "[]");
    // Only joined requests (their download already gone) show nothing either.
    const std::vector<downloaddb_request_t> orphans = {request(3, 0, 9, true)};
    EXPECT_EQ(nlohmann::json::parse(inflight_format(orphans, 5)), nlohmann::json::array());
}

TEST(InflightDocument, OneObjectPerUpstreamRequestWithItsJoinedWaiters) {
    // Ordered by ino and offset, as the table lists them.
    std::vector<downloaddb_request_t> rs = {
        request(7, 0, 4095, true),                 // joined, inside
        request(7, 0, 1048575, false),             // blocking: waits itself
        request(7, 4096, 8191, true),              // joined, inside
        request(7, 2097152, 2101247, true),        // same file, outside its range
        request(8, 0, 4095, true),                 // another file
        request(9, 0, 65535, false, false, true),  // nonblocking: only its joiners wait
        request(9, 0, 4095, true),
        request(9, 0, 4095, true, true),     // a streaming waiter joins no cached download
        request(10, 100, 199, false, true),  // streaming download
    };
    // Row 1 is the upstream request of ino 7; the changes make accepted false and bytes_announced
    // 8192 in its object.
    rs[1].activated = 0;
    rs[1].announced = 8192;
    // The age is 3,500,000 - 1,000,000 = 2,500,000 us, printed as 2500 ms.
    const auto doc = nlohmann::json::parse(inflight_format(rs, 3'500'000));
    ASSERT_TRUE(doc.is_array());
    // Nine rows give three objects, for ino 7, 9 and 10. The row of ino 8 is joined but has no
    // upstream request, so it shows nowhere.
    ASSERT_EQ(doc.size(), 3u);
    const nlohmann::json first = {
        {"ino", 7},     {"offset", 0},       {"end", 1048575}, {"streaming", false},
        {"waiters", 3}, {"accepted", false}, {"age_ms", 2500}, {"bytes_announced", 8192}};
    EXPECT_EQ(doc[0], first);
    EXPECT_EQ(doc[1]["ino"], 9);
    // The nonblocking request does not count itself and the streaming joiner is left out, so one
    // waiter remains.
    EXPECT_EQ(doc[1]["waiters"], 1);
    EXPECT_EQ(doc[1]["accepted"], true);
    EXPECT_EQ(doc[2]["ino"], 10);
    EXPECT_EQ(doc[2]["streaming"], true);
    // A blocking streaming download has its own caller as a waiter.
    EXPECT_EQ(doc[2]["waiters"], 1);
}

}  // namespace
