// The cost of a log record below the threshold (never formatted) beside one
// that is written, to a file of a real category.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "zbcommon/log.h"

namespace {

struct Category {
    std::string path = "/tmp/ferry-log-bench." + std::to_string(getpid()) + ".log";
    Category() {
        g_zlog_level = KLOG_INFO;
        zb_log_create(path.c_str(), KLOG_INFO, 1 << 30, 1, KLOG_TYPE_GENERAL);
    }
    ~Category() {
        zb_log_destroy();
        unlink(path.c_str());
    }
};

void BM_RecordBelowThreshold(benchmark::State& state) {
    Category category;
    int n = 0;
    for (auto _ : state) log_debug("ino=%llu: record %d, %s", 1234ull, ++n, "dropped");
    benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_RecordBelowThreshold);

void BM_RecordWritten(benchmark::State& state) {
    Category category;
    int n = 0;
    for (auto _ : state) log_info("ino=%llu: record %d, %s", 1234ull, ++n, "written");
}
BENCHMARK(BM_RecordWritten);

// Records held by their thread and written five at a time, as the agent's
// sync worker writes a forwarded request's records.
void BM_RecordHeldFiveToAWrite(benchmark::State& state) {
    Category category;
    int n = 0;
    zb_log_hold(true);
    for (auto _ : state) {
        log_info("ino=%llu: record %d, %s", 1234ull, ++n, "held");
        if (n % 5 == 0) zb_log_flush();
    }
    zb_log_hold(false);
}
BENCHMARK(BM_RecordHeldFiveToAWrite);

}  // namespace

BENCHMARK_MAIN();
