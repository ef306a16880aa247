// Cost of the cache space manager against the same SQL and file calls
// written plainly: per call of cache_allocate and cache_fupdirty, and one
// delete_expired freeing 10,000 files in a table of up to 1,000,000 rows.
// Files and table live in a temporary folder (FERRY_BENCH_DIR or /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cache/delete.h"
#include "cache/handler.h"
#include "cache/stat.h"
#include "zbcommon/confs.h"
#include "zbcommon/log.h"
#include "zbcommon/sqldb.h"
#include "zbcommon/status.h"

namespace {

// A benchmark declares its statements after its Env, so they are finalized before ~Env closes the
// database they belong to.
struct stmt_finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_finalizer>;

// The length -1 lets SQLite read up to the terminator. A statement that does not compile ends the
// process, since nothing measured after it would be comparable.
stmt_ptr prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        fprintf(stderr, "prepare %s: %s\n", sql, sqlite3_errmsg(db));
        abort();
    }
    return stmt_ptr(raw);
}

// For set-up SQL that returns no rows. It aborts on failure rather than let a benchmark run on a
// half-built table.
void exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        fprintf(stderr, "%s: %s\n", sql, msg ? msg : "?");
        abort();
    }
}

// A cache directory with its 256 subdirectories and a cache table, removed
// at the end; the library's globals point at them.
class Env {
  public:
    Env() {
        const char* base = getenv("FERRY_BENCH_DIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/cache-bench.XXXXXX";
        // mkdtemp writes the final name over the X's in place, so tmpl holds the real folder
        // afterwards and can be copied to root_.
        if (!mkdtemp(tmpl.data())) abort();
        root_ = tmpl;
        cachedir_ = root_ + "/cache";
        mkdir(cachedir_.c_str(), 0755);
        // path_of picks the subdirectory from the inode modulo 256, in two hex digits, so all of
        // 00 to ff must exist before create_files opens anything in them.
        for (int i = 0; i < 256; i++) {
            char sub[8];
            snprintf(sub, sizeof sub, "/%02x", i);
            mkdir((cachedir_ + sub).c_str(), 0755);
        }
        db_ = file_open((root_ + "/cache.db").c_str(), &cachedb_operations, "rw", 0, nullptr);
        if (!db_) abort();
        // The global points into cachedir_'s own buffer, so the string must not change while the
        // Env lives. That is also why the Env cannot be copied and why the destructor sets the
        // pointer back to null.
        g_cachedir = cachedir_.c_str();
        g_zb_mode = ZB_CACHEMODE;
        g_zlog_level = KLOG_ERROR;  // records are dropped before they are formatted
        // Both sizes are 2^50 bytes, far above what the largest table here adds up to: 1,000,000
        // rows of 4096 bytes are about 4 GB. The two running sums start at 0 to match the empty
        // table.
        g_stat.wcache_size = g_stat.pcache_size = int64_t{1} << 50;
        g_stat.dirty_size = g_stat.pin_size = 0;
    }
    // The database is closed before its file is removed. remove_all gets an error_code so that a
    // failed clean-up does not throw out of a destructor.
    ~Env() {
        file_close(db_);
        g_cachedir = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

    file_t* db() const { return db_; }
    sqlite3* sql() const { return db_->db; }
    const std::string& cachedir() const { return cachedir_; }
    // Inode 300 gives 300 % 256 = 44, which is 2c in hex, and so the path <cachedir>/2c/300.
    std::string path_of(uint64_t ino) const {
        char name[32];
        snprintf(name, sizeof name, "/%02x/%llu", static_cast<unsigned>(ino % 256),
                 static_cast<unsigned long long>(ino));
        return cachedir_ + name;
    }
    // Rows [first, first + n) of the given kind, atime = ino, in one transaction.
    void add_rows(int64_t first, int64_t n, int64_t size, int dirty, int priority) const {
        // A single transaction spares a commit for each row, which would dominate the set-up of a
        // million rows. Parameter ?1 is used twice in the statement, so the access time equals the
        // inode and a lower inode is an older row.
        exec(sql(), "BEGIN;");
        stmt_ptr ins =
            prepare(sql(),
                    "INSERT OR REPLACE INTO items(ino, mtime, size, dirty, priority, state,"
                    " atime, kickable) VALUES(?1, 0, ?2, ?3, ?4, 2, ?1, 1);");
        for (int64_t ino = first; ino < first + n; ino++) {
            sqlite3_bind_int64(ins.get(), 1, ino);
            sqlite3_bind_int64(ins.get(), 2, size);
            sqlite3_bind_int(ins.get(), 3, dirty);
            sqlite3_bind_int(ins.get(), 4, priority);
            if (sqlite3_step(ins.get()) != SQLITE_DONE) abort();
            // A statement that has been stepped must be reset before the next row's values can be
            // bound.
            sqlite3_reset(ins.get());
        }
        exec(sql(), "COMMIT;");
    }
    // Opens without truncating, so it serves both to create files and to give blocks back to files
    // that were emptied. With allocate 0 an empty file is enough; otherwise fallocate reserves the
    // blocks and extends the file to that size.
    void create_files(int64_t first, int64_t n, off_t allocate) const {
        for (int64_t ino = first; ino < first + n; ino++) {
            int fd = open(path_of(ino).c_str(), O_WRONLY | O_CREAT, 0600);
            if (fd < 0 || (allocate && fallocate(fd, 0, 0, allocate) < 0)) abort();
            close(fd);
        }
    }

  private:
    std::string root_;
    std::string cachedir_;
    file_t* db_ = nullptr;
};

// The allocation benchmarks cycle over this many inodes, 1 to 256.
constexpr int kFiles = 256;

// Microseconds since the epoch: 2 s and 5000 ns give 2,000,005.
int64_t now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// ---- cache_allocate -----------------------------------------------------

void BM_cache_allocate(benchmark::State& state) {
    // The rows start with size 0 and the files empty, as in BM_plain_allocate, so both benchmarks
    // begin from the same state.
    Env env;
    env.add_rows(1, kFiles, 0, 0, 2);
    env.create_files(1, kFiles, 0);
    uint64_t i = 0;
    for (auto _ : state) {
        // Counts 1, 2, up to 256 and then starts at 1 again; inode 0 is not used because add_rows
        // started at 1.
        uint64_t ino = 1 + (i++ % kFiles);
        int r = cache_allocate(env.db(), ino, 0, 0, 4096, 0);
        if (r < 0) state.SkipWithError(strerror(errno));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_cache_allocate);

// Does by hand one open, two lookups, a statvfs, an fstat, a fallocate and one update per
// iteration. The statements are prepared once outside the loop, so only binding, stepping and
// resetting are timed.
void BM_plain_allocate(benchmark::State& state) {
    Env env;
    env.add_rows(1, kFiles, 0, 0, 2);
    env.create_files(1, kFiles, 0);
    stmt_ptr get_dirty = prepare(env.sql(), "SELECT dirty FROM items WHERE ino = ?1;");
    stmt_ptr get_prio = prepare(env.sql(), "SELECT priority FROM items WHERE ino = ?1;");
    // The library also stamps the access time that orders expiry.
    stmt_ptr upsize =
        prepare(env.sql(), "UPDATE items SET size = size + ?2, atime = ?3 WHERE ino = ?1;");
    uint64_t i = 0;
    for (auto _ : state) {
        uint64_t ino = 1 + (i++ % kFiles);
        char path[256];
        snprintf(path, sizeof path, "%s/%02x/%llu", env.cachedir().c_str(),
                 static_cast<unsigned>(ino % 256), static_cast<unsigned long long>(ino));
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        sqlite3_bind_int64(get_dirty.get(), 1, static_cast<int64_t>(ino));
        sqlite3_step(get_dirty.get());
        benchmark::DoNotOptimize(sqlite3_column_int(get_dirty.get(), 0));
        sqlite3_reset(get_dirty.get());
        sqlite3_bind_int64(get_prio.get(), 1, static_cast<int64_t>(ino));
        sqlite3_step(get_prio.get());
        benchmark::DoNotOptimize(sqlite3_column_int(get_prio.get(), 0));
        sqlite3_reset(get_prio.get());
        // The result is not used: the call is made for its cost.
        struct statvfs vfs;
        statvfs(env.cachedir().c_str(), &vfs);
        struct stat st;
        // The blocks must be read before fallocate adds to them, since the size update below is
        // the growth and not the total.
        fstat(fd, &st);
        fallocate(fd, 0, 0, 4096);
        sqlite3_bind_int64(upsize.get(), 1, static_cast<int64_t>(ino));
        // st_blocks counts units of 512 bytes. An empty file grows the row by 4096 - 0 = 4096;
        // once the file holds 8 such blocks the change is 4096 - 8 * 512 = 0. After the first 256
        // iterations the update therefore mostly adds nothing.
        sqlite3_bind_int64(upsize.get(), 2, 4096 - st.st_blocks * 512);
        sqlite3_bind_int64(upsize.get(), 3, now_us());
        sqlite3_step(upsize.get());
        sqlite3_reset(upsize.get());
        close(fd);
    }
}
BENCHMARK(BM_plain_allocate);

// ---- cache_fupdirty -----------------------------------------------------

constexpr int64_t kDirtyRows = 20000;

// Every row clean again, between rounds.
void clean_all(const Env& env) {
    // Rows and running sum are reset together: with no row dirty, the sum of dirty bytes has to be
    // 0 as well.
    exec(env.sql(), "UPDATE items SET dirty = 0, size = 0;");
    g_stat.dirty_size = 0;
}

// All rows share the one open file, that of inode 1, so the work on the file stays the same while
// the row changes with each call.
void BM_cache_fupdirty(benchmark::State& state) {
    Env env;
    env.add_rows(1, kDirtyRows, 0, 0, 2);
    env.create_files(1, 1, 0);
    int fd = open(env.path_of(1).c_str(), O_WRONLY);
    int64_t ino = 0;
    for (auto _ : state) {
        // Each row is made dirty once per round, so every timed call meets a clean row. At inode
        // 20,001 the clock stops, all rows are cleaned and the count starts again at 1.
        if (++ino > kDirtyRows) {
            state.PauseTiming();
            clean_all(env);
            ino = 1;
            state.ResumeTiming();
        }
        int r = cache_fupdirty(env.db(), static_cast<uint64_t>(ino), 4096, fd);
        if (r != 0) state.SkipWithError(strerror(r));
    }
    close(fd);
}
BENCHMARK(BM_cache_fupdirty);

// Uses the same rows, the same shared file and the same untimed cleaning between rounds as
// BM_cache_fupdirty, so the two differ only in the timed calls.
void BM_plain_fupdirty(benchmark::State& state) {
    Env env;
    env.add_rows(1, kDirtyRows, 0, 0, 2);
    env.create_files(1, 1, 0);
    int fd = open(env.path_of(1).c_str(), O_WRONLY);
    stmt_ptr get_dirty = prepare(env.sql(), "SELECT dirty FROM items WHERE ino = ?1;");
    stmt_ptr setsize =
        prepare(env.sql(), "UPDATE items SET size = ?2, dirty = 1, atime = ?3 WHERE ino = ?1;");
    int64_t ino = 0;
    for (auto _ : state) {
        if (++ino > kDirtyRows) {
            state.PauseTiming();
            clean_all(env);
            ino = 1;
            state.ResumeTiming();
        }
        sqlite3_bind_int64(get_dirty.get(), 1, ino);
        sqlite3_step(get_dirty.get());
        benchmark::DoNotOptimize(sqlite3_column_int(get_dirty.get(), 0));
        sqlite3_reset(get_dirty.get());
        struct statvfs vfs;
        statvfs(env.cachedir().c_str(), &vfs);
        fallocate(fd, 0, 0, 4096);
        sqlite3_bind_int64(setsize.get(), 1, ino);
        sqlite3_bind_int64(setsize.get(), 2, 4096);
        sqlite3_bind_int64(setsize.get(), 3, now_us());
        sqlite3_step(setsize.get());
        sqlite3_reset(setsize.get());
    }
    close(fd);
}
BENCHMARK(BM_plain_fupdirty);

// ---- delete_expired over a large table ----------------------------------

constexpr int64_t kBlock = 4096;

// The `files` least recently used rows are expirable files of one block;
// the other rows are newer ones of every kind (expirable, read cache,
// pinned, dirty), so that the lookups must not scan them.
void build_large_table(const Env& env, int64_t rows, int64_t files) {
    // With 100,000 rows and 10,000 files, rows 1 to 10,000 are the oldest and the only ones with a
    // file on disk. The other 90,000 form quarters of 22,500: 10,001 to 32,500, then up to 55,000,
    // 77,500 and 100,000.
    env.add_rows(1, files, kBlock, 0, 1);
    env.create_files(1, files, kBlock);
    int64_t rest = rows - files;
    int64_t quarter = rest / 4;
    env.add_rows(files + 1, quarter, kBlock, 0, 1);
    env.add_rows(files + 1 + quarter, quarter, kBlock, 0, 2);
    env.add_rows(files + 1 + 2 * quarter, quarter, kBlock, 0, 3);
    // The last group takes what the division left over, so the total is exactly `rows` even when
    // `rest` is not a multiple of four.
    env.add_rows(files + 1 + 3 * quarter, rest - 3 * quarter, kBlock, 1, 2);
}

void restore_expired(const Env& env, int64_t files) {
    // Leaves atime, dirty and priority alone, so the same rows remain the oldest expirable ones
    // and each iteration starts from the same table.
    std::string sql = "UPDATE items SET size = " + std::to_string(kBlock) +
                      ", state = 2 WHERE ino <= " + std::to_string(files) + ";";
    exec(env.sql(), sql.c_str());
    env.create_files(1, files, kBlock);
}

void BM_delete_expired(benchmark::State& state) {
    const int64_t rows = state.range(0), files = state.range(1);
    Env env;
    build_large_table(env, rows, files);
    // The exact size of the files on disk. Asking for more would reach into the newer expirable
    // rows, which have no file behind them.
    const int64_t target = files * kBlock;
    for (auto _ : state) {
        // delete_expired is called with the statistics lock held for writing; taking and releasing
        // it is part of the timed span.
        pthread_rwlock_wrlock(&g_stat.lock);
        int64_t freed = delete_expired(env.db(), target);
        pthread_rwlock_unlock(&g_stat.lock);
        if (freed != target) state.SkipWithError("freed less than the target");
        state.PauseTiming();
        restore_expired(env, files);
        state.ResumeTiming();
    }
    // The library multiplies this value by the number of iterations before dividing by the time,
    // so 3 iterations of 10,000 files count as 30,000 files.
    state.counters["files_per_s"] = benchmark::Counter(
        static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}

// Plain counterpart of BM_delete_expired: walks the expirable rows from the oldest on, marks each
// as empty and truncates its file until the target is reached.
void BM_plain_delete_expired(benchmark::State& state) {
    const int64_t rows = state.range(0), files = state.range(1);
    Env env;
    build_large_table(env, rows, files);
    const int64_t target = files * kBlock;
    stmt_ptr select = prepare(env.sql(),
                              "SELECT ino FROM items WHERE dirty = 0 AND priority != 3 AND"
                              " priority != 2 AND size > 0 AND kickable != 0 ORDER BY atime;");
    stmt_ptr invalidate =
        prepare(env.sql(), "UPDATE items SET size = 0, dirty = 0, state = 1 WHERE ino = ?1;");
    for (auto _ : state) {
        int64_t freed = 0;
        // The sum is tested before the next step, so no further row is fetched once enough is
        // freed.
        while (freed < target && sqlite3_step(select.get()) == SQLITE_ROW) {
            int64_t ino = sqlite3_column_int64(select.get(), 0);
            sqlite3_bind_int64(invalidate.get(), 1, ino);
            sqlite3_step(invalidate.get());
            sqlite3_reset(invalidate.get());
            std::string path = env.path_of(static_cast<uint64_t>(ino));
            // The block count has to be taken before the truncation, which gives the blocks back.
            // A file that cannot be read or truncated adds nothing to the sum.
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && truncate(path.c_str(), 0) == 0)
                freed += st.st_blocks * 512;
        }
        // Ends the read before restore_expired writes to the same table, and lets the next
        // iteration start again from the oldest row.
        sqlite3_reset(select.get());
        if (freed != target) state.SkipWithError("freed less than the target");
        state.PauseTiming();
        restore_expired(env, files);
        state.ResumeTiming();
    }
    state.counters["files_per_s"] = benchmark::Counter(
        static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}

// The table sizes the accounting's start-up sums and the expiry run over.
#define LARGE_TABLES ->Args({100000, 10000})->Args({1000000, 10000})
// The iteration count is fixed because each iteration is followed by an untimed rebuild of 10,000
// files, which the library's own calibration would repeat many times.
BENCHMARK(BM_delete_expired) LARGE_TABLES->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_delete_expired) LARGE_TABLES->Iterations(3)->Unit(benchmark::kMillisecond);

// The two sums cache_init loads, on the same tables.
void BM_startup_sums(benchmark::State& state) {
    Env env;
    build_large_table(env, state.range(0), state.range(1));
    // An aggregate yields exactly one row, so a single step is enough, and COALESCE turns the NULL
    // of an empty selection into 0. With 100,000 rows each sum covers 22,500 rows of 4096 bytes,
    // or 92,160,000.
    stmt_ptr dirty =
        prepare(env.sql(), "SELECT COALESCE(SUM(size), 0) FROM items WHERE dirty != 0;");
    stmt_ptr pin = prepare(
        env.sql(), "SELECT COALESCE(SUM(size), 0) FROM items WHERE dirty = 0 AND priority = 3;");
    for (auto _ : state) {
        for (sqlite3_stmt* s : {dirty.get(), pin.get()}) {
            sqlite3_step(s);
            benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
            sqlite3_reset(s);
        }
    }
}
BENCHMARK(BM_startup_sums) LARGE_TABLES->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
