// What the counters cost where they are counted: the increments one routed
// and answered packet makes, alone and from several threads at once, beside
// an empty loop.
#include <benchmark/benchmark.h>

#include "metrics.h"

namespace {

void BM_EmptyLoop(benchmark::State& state) {
    uint8_t op = 0;
    for (auto _ : state) benchmark::DoNotOptimize(++op);
}
BENCHMARK(BM_EmptyLoop)->Threads(1)->Threads(4);

// One request counted and its answer counted, as the direct path does.
void BM_RequestAndAnswerCounted(benchmark::State& state) {
    uint8_t op = static_cast<uint8_t>(state.thread_index());
    for (auto _ : state) {
        metrics_count_request(++op);
        metrics_count_answer(0);
    }
}
BENCHMARK(BM_RequestAndAnswerCounted)->Threads(1)->Threads(4);

void BM_CompletionObserved(benchmark::State& state) {
    int64_t us = 0;
    for (auto _ : state) metrics_observe_completion(us += 997);
}
BENCHMARK(BM_CompletionObserved);

}  // namespace

BENCHMARK_MAIN();
