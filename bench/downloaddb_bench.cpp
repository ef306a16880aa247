// The download table with up to 100,000 parked records: a lookup (hit and
// miss), the registration and withdrawal of one request, and the wake-ups,
// each leaving the table as it found it. Arguments: files, records. Two
// layouts: the records spread over files of 100 chunks (1,000, 10,000 and
// 100,000 records, to see how each operation grows with the table), and one
// file of 100,000 chunks (the worst case for a lookup, which scans the
// records of one file version).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "zbcommon/downloaddb.h"
#include "zbcommon/sqldb.h"

namespace {

constexpr int64_t kRecords = 100000;
constexpr int kPower = 20;
constexpr int64_t kChunk = int64_t{1} << kPower;
constexpr int64_t kMtime = 1700000000;
constexpr uint8_t kNotifyOp = 55;

char g_events[kRecords / 100 + 2];

// Spread over files of 100 chunks at three sizes, then one file of them all.
void layouts(benchmark::internal::Benchmark* b) {
    b->Args({10, 1000})->Args({100, 10000})->Args({1000, kRecords})->Args({1, kRecords});
}

int ignore_woken(file_t*, void*) {
    return 0;
}

downloaddb_data_t chunk_record(int64_t ino, int64_t index, void* address) {
    downloaddb_data_t rec{};
    rec.ino = ino;
    rec.offset = index * kChunk;
    rec.len = kChunk;
    rec.end = rec.offset + kChunk - 1;
    rec.mtime = kMtime;
    rec.address = address;
    rec.activated = 1;
    rec.notify_event = 1;
    rec.nonblocking = 1;
    rec.chunksize_power = kPower;
    return rec;
}

void must(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "downloaddb_bench: %s failed\n", what);
        abort();
    }
}

// A table of `records` chunk records over `files` files; the lock is held
// for the table's life, as a caller would around each operation.
struct parked_table {
    parked_table(int64_t files, int64_t records) : files(files), records(records) {
        table = file_open(nullptr, &downloaddb_operations, "rw", 0, nullptr);
        must(table != nullptr, "file_open");
        pthread_mutex_lock(&table->lock);
        must(sqldb_begin_transaction(table->db) == 0, "begin");
        const int64_t per_file = records / files;
        for (int64_t f = 0; f < files; f++)
            for (int64_t i = 0; i < per_file; i++) {
                const downloaddb_data_t rec = chunk_record(f + 1, i, &g_events[f % 1000]);
                must(downloaddb_insert(table, &rec) == 0, "insert");
            }
        must(sqldb_commit_transaction(table->db) == 0, "commit");
        must(downloaddb_count(table) == records, "count");
    }
    ~parked_table() {
        pthread_mutex_unlock(&table->lock);
        file_close(table);
    }
    int64_t chunks_per_file() const { return records / files; }

    file_t* table = nullptr;
    int64_t files;
    int64_t records;
};

void BM_LookupHit(benchmark::State& state) {
    parked_table t(state.range(0), state.range(1));
    int64_t i = 0;
    for (auto _ : state) {
        const int64_t ino = i % t.files + 1;
        const int64_t index = (i * 7919) % t.chunks_per_file();
        const int64_t offset = index * kChunk + 4096;
        bool found = downloaddb_lookup(t.table, ino, kMtime, offset, offset + 4095, 0);
        benchmark::DoNotOptimize(found);
        i++;
    }
}
BENCHMARK(BM_LookupHit)->Apply(layouts);

// Nothing holds a range across two chunk records: every record of the file
// version below the offset is looked at.
void BM_LookupMissAcrossChunks(benchmark::State& state) {
    parked_table t(state.range(0), state.range(1));
    const int64_t offset = (t.chunks_per_file() - 1) * kChunk - 1;
    for (auto _ : state) {
        bool found = downloaddb_lookup(t.table, 1, kMtime, offset, offset + 1, 0);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_LookupMissAcrossChunks)->Apply(layouts);

void BM_LookupOtherFile(benchmark::State& state) {
    parked_table t(state.range(0), state.range(1));
    for (auto _ : state) {
        bool found = downloaddb_lookup(t.table, kRecords + 7, kMtime, 0, 4095, 0);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_LookupOtherFile)->Apply(layouts);

// A request of one main and eight chunk records: inserted in a transaction,
// activated and withdrawn.
void BM_RegisterActivateWithdraw(benchmark::State& state) {
    parked_table t(state.range(0), state.range(1));
    void* address = &g_events[kRecords / 100 + 1];
    for (auto _ : state) {
        must(sqldb_begin_transaction(t.table->db) == 0, "begin");
        for (int64_t i = 0; i < 8; i++) {
            downloaddb_data_t rec = chunk_record(kRecords + 1, i, address);
            rec.activated = 0;
            downloaddb_insert(t.table, &rec);
        }
        downloaddb_data_t main = chunk_record(kRecords + 1, 0, address);
        main.len = 8 * kChunk;
        main.end = main.len - 1;
        main.activated = 0;
        main.notify_event = 0;
        main.nonblocking = 0;
        downloaddb_insert(t.table, &main);
        must(sqldb_commit_transaction(t.table->db) == 0, "commit");
        downloaddb_setactive(t.table, kRecords + 1, address, 1);
        downloaddb_delete(t.table, kRecords + 1, address);
    }
}
BENCHMARK(BM_RegisterActivateWithdraw)->Apply(layouts);

// One chunk ready: wakes one record, which is put back.
void BM_WakeOneChunk(benchmark::State& state) {
    parked_table t(state.range(0), state.range(1));
    int64_t i = 0;
    for (auto _ : state) {
        const int64_t ino = i % t.files + 1;
        const int64_t index = (i * 7919) % t.chunks_per_file();
        downloaddb_data_t probe{};
        probe.ino = ino;
        probe.offset = index * kChunk;
        probe.len = kChunk;
        probe.mtime = kMtime;
        probe.callback = ignore_woken;
        must(downloaddb_wakeup_download(t.table, &probe) == 1, "wake");
        const downloaddb_data_t rec = chunk_record(ino, index, &g_events[(ino - 1) % 1000]);
        downloaddb_insert(t.table, &rec);
        i++;
    }
}
BENCHMARK(BM_WakeOneChunk)->Apply(layouts);

// The look a completion takes at what it will wake before it wakes it.
void BM_PeekOneChunk(benchmark::State& state) {
    parked_table t(state.range(0), state.range(1));
    int64_t i = 0;
    for (auto _ : state) {
        const int64_t ino = i % t.files + 1;
        const int64_t index = (i * 7919) % t.chunks_per_file();
        downloaddb_data_t probe{};
        probe.ino = ino;
        probe.offset = index * kChunk;
        probe.len = kChunk;
        probe.mtime = kMtime;
        must(downloaddb_peek_download(
                 t.table, &probe, [](const downloaddb_data_t*, void*) { return 0; }, nullptr) == 1,
             "peek");
        i++;
    }
}
BENCHMARK(BM_PeekOneChunk)->Apply(layouts);

// A completion notice for a file with no waiter, and a refresh nobody waits
// for: the common case of a notice that wakes nothing.
void BM_WakeNothing(benchmark::State& state) {
    parked_table t(state.range(0), state.range(1));
    downloaddb_data_t probe{};
    probe.ino = kRecords + 9;
    probe.mtime = kMtime;
    probe.op = kNotifyOp;
    probe.callback = ignore_woken;
    for (auto _ : state) {
        benchmark::DoNotOptimize(downloaddb_wakeup_download(t.table, &probe));
        benchmark::DoNotOptimize(downloaddb_wakeup_refresh(t.table, &probe));
    }
}
BENCHMARK(BM_WakeNothing)->Apply(layouts);

void BM_CountAndStartStamp(benchmark::State& state) {
    parked_table t(state.range(0), state.range(1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(downloaddb_count(t.table));
        // The lock is held: the stamp waits in the side queue, as it does
        // when a worker holds the lock; the next lookup applies it.
        downloaddb_setstarttime(t.table, 1, kMtime, 0, kChunk - 1);
        benchmark::DoNotOptimize(downloaddb_lookup(t.table, 1, kMtime, 0, 0, 0));
    }
}
BENCHMARK(BM_CountAndStartStamp)->Apply(layouts);

}  // namespace

BENCHMARK_MAIN();
