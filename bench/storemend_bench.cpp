// The cache rebuild of storemend (version -1) over a file database of many
// regular files, beside its floor: storemend_floor, which makes the same rows
// and the same empty cache files with the same schema, indexes and journal
// settings, plainly (prepared statements in one transaction, each file made
// with one call relative to its folder held open).
//
//   build/bench/storemend_bench [--benchmark_filter=...]
//
// Environment: STOREMEND_BENCH_FILES (default 1000000) regular files, spread
// over 1000 folders; STOREMEND_BENCH_DIR, the folder for the databases and
// the cache (default: a new folder under /tmp, removed at the end; point it
// at a tmpfs to see the costs that file creation hides on a disk);
// STOREMEND_BENCH_PROGRAM, another storemend to time (an older build, say).
//
// Cases, each one wall-clock run of a whole process per iteration (manual
// time), repetitions interleaved in random order so that the two sides see
// the same machine:
// - rebuild/new_entries: an empty cache table; every file gets a row and an
//   empty cache file (what a mount upgraded from version -1 sees);
// - rebuild/existing_rows: every file has a cache row in state 2; only the
//   modification times are written;
// - floor/new_entries, floor/existing_rows: the floor of each.
// After every run the cache table's rows (all columns but the access time,
// in access-time order) are hashed; a run whose rows differ from the first
// run of its case fails. The label shows the hash.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

int64_t env_int(const char* name, int64_t fallback) {
    const char* v = getenv(name);
    return v && *v ? strtoll(v, nullptr, 10) : fallback;
}

void exec_sql(sqlite3* db, const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        fprintf(stderr, "%s: %s\n", sql.c_str(), msg ? msg : "?");
        abort();
    }
}

// Runs argv with standard output and error to /dev/null; its exit status.
int run(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

std::string attr_blob(int64_t size, int64_t mtime) {
    std::string blob(144, '\0');
    for (int i = 0; i < 8; i++) {
        blob[48 + i] = static_cast<char>((static_cast<uint64_t>(size) >> (8 * i)) & 0xff);
        blob[88 + i] = static_cast<char>((static_cast<uint64_t>(mtime) >> (8 * i)) & 0xff);
    }
    return blob;
}

// FNV-1a over the cache table's rows in access-time order, every column but
// the access time itself (a clock reading): equal hashes, equal rows in the
// same least-recently-used order.
uint64_t rows_hash(const std::string& cachedb) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(cachedb.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) abort();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT ino, mtime, size, dirty, priority, state, kickable FROM items"
                           " ORDER BY atime, ino;",
                           -1, &st, nullptr) != SQLITE_OK)
        abort();
    uint64_t h = 1469598103934665603ull;
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < 7; c++) {
            uint64_t v = static_cast<uint64_t>(sqlite3_column_int64(st, c));
            for (int i = 0; i < 8; i++) {
                h ^= (v >> (8 * i)) & 0xff;
                h *= 1099511628211ull;
            }
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return h;
}

class Mount {
  public:
    Mount() {
        files_ = env_int("STOREMEND_BENCH_FILES", 1000000);
        const char* program = getenv("STOREMEND_BENCH_PROGRAM");
        program_ = program && *program ? program : std::string(FERRY_BIN_DIR) + "/storemend";
        const char* dir = getenv("STOREMEND_BENCH_DIR");
        if (dir && *dir) {
            dir_ = dir;
            fs::create_directories(dir_);
        } else {
            char tmpl[] = "/tmp/storemend_bench.XXXXXX";
            if (!mkdtemp(tmpl)) abort();
            dir_ = tmpl;
            owned_ = true;
        }
        fs::create_directories(dir_ + "/logs");
        write_conf();
        make_filedb();
        make_dirpriodb();
    }
    ~Mount() {
        if (owned_) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    int64_t files() const { return files_; }

    // A fresh cache folder and an empty cache table.
    void reset_cache() {
        std::error_code ec;
        fs::remove_all(cachedir(), ec);
        fs::create_directories(cachedir());
        for (const char* s : {"", "-wal", "-shm"}) unlink((cachedb() + s).c_str());
        for (const auto& e : fs::directory_iterator(dir_ + "/logs")) fs::remove(e.path(), ec);
    }

    // A cache table holding a clean, full row for every file.
    void fill_cache_rows() {
        sqlite3* db = nullptr;
        sqlite3_open(cachedb().c_str(), &db);
        exec_sql(db,
                 "CREATE TABLE IF NOT EXISTS items(ino INTEGER PRIMARY KEY, mtime INTEGER,"
                 " size INTEGER, dirty INTEGER, priority INTEGER, state INTEGER);");
        exec_sql(db, "ATTACH '" + filedb() + "' AS f;");
        exec_sql(db,
                 "INSERT INTO items SELECT ino, 1, 0, 0, 1, 2 FROM f.items WHERE file_type = 1;");
        sqlite3_close(db);
    }

    int rebuild() { return run({program_, conf(), "bench", "0", "-1", "other"}); }

    int floor() {
        return run({std::string(FERRY_BENCH_DIR) + "/storemend_floor", filedb(), dirpriodb(),
                    cachedb(), cachedir(), "0"});
    }

    uint64_t hash() const { return rows_hash(cachedb()); }

    // The hash every run of `what` must give: the first one's.
    bool same_rows(const std::string& what, uint64_t h) {
        auto [at, fresh] = hashes_.emplace(what, h);
        return fresh || at->second == h;
    }

  private:
    std::string conf() const { return dir_ + "/mount.json"; }
    std::string cachedir() const { return dir_ + "/cache"; }
    std::string filedb() const { return dir_ + "/file.db"; }
    std::string cachedb() const { return dir_ + "/cache.db"; }
    std::string dirpriodb() const { return dir_ + "/dirprio.db"; }

    void write_conf() {
        std::ofstream(conf())
            << "{\"cache\":\"cache\",\"filedb\":\"file.db\","
               "\"cachedb\":\"cache.db\",\"dirpriodb\":\"dirprio.db\","
               "\"filetaskdb\":\"filetask.db\",\"dirtaskdb\":\"dirtask.db\","
               "\"log\":\"logs/general.log\",\"latency-log\":\"logs/latency.log\","
               "\"config-log\":\"logs/config.log\"}";
    }

    static constexpr int64_t kFolders = 1000;

    void make_filedb() {
        if (fs::exists(filedb())) return;  // kept in STOREMEND_BENCH_DIR between runs
        sqlite3* db = nullptr;
        sqlite3_open(filedb().c_str(), &db);
        exec_sql(db,
                 "CREATE TABLE items(ino INTEGER PRIMARY KEY, parent_ino INTEGER, file_type "
                 "INTEGER, attr BLOB, priority INTEGER, display_title TEXT, title TEXT);");
        exec_sql(db, "BEGIN;");
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO items(ino, parent_ino, file_type, attr, priority,"
                           " display_title) VALUES(?,?,?,?,?,?);",
                           -1, &st, nullptr);
        auto add = [st](int64_t ino, int64_t parent, int type, const std::string* attr) {
            sqlite3_bind_int64(st, 1, ino);
            sqlite3_bind_int64(st, 2, parent);
            sqlite3_bind_int(st, 3, type);
            if (attr)
                sqlite3_bind_blob(st, 4, attr->data(), static_cast<int>(attr->size()),
                                  SQLITE_STATIC);
            else
                sqlite3_bind_null(st, 4);
            sqlite3_bind_int(st, 5, type == 0 ? static_cast<int>(ino % 4) : 0);
            std::string title = "entry-" + std::to_string(ino);
            sqlite3_bind_text(st, 6, title.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_reset(st);
        };
        add(1, 0, 0, nullptr);
        for (int64_t d = 0; d < kFolders; d++) add(2 + d, 1, 0, nullptr);
        for (int64_t i = 0; i < files_; i++) {
            std::string attr = attr_blob(i % 2 ? 4096 : 0, 1700000000 + i);
            add(10000 + i, 2 + i % kFolders, 1, &attr);
        }
        sqlite3_finalize(st);
        exec_sql(db, "COMMIT;");
        sqlite3_close(db);
    }

    void make_dirpriodb() {
        unlink(dirpriodb().c_str());
        sqlite3* db = nullptr;
        sqlite3_open(dirpriodb().c_str(), &db);
        exec_sql(db,
                 "CREATE TABLE items(ino INTEGER PRIMARY KEY, parent_ino INTEGER, priority "
                 "INTEGER);");
        exec_sql(db, "ATTACH '" + filedb() + "' AS f;");
        exec_sql(db,
                 "INSERT INTO items SELECT ino, parent_ino, priority FROM f.items"
                 " WHERE file_type = 0;");
        sqlite3_close(db);
    }

    int64_t files_ = 0;
    std::string program_;
    std::string dir_;
    bool owned_ = false;
    std::map<std::string, uint64_t> hashes_;
};

Mount& mount() {
    static Mount m;
    return m;
}

template <typename Prepare, typename Work>
void timed_runs(benchmark::State& state, const char* what, Prepare prepare, Work work) {
    Mount& m = mount();
    for (auto _ : state) {
        prepare(m);
        auto start = std::chrono::steady_clock::now();
        int status = work(m);
        auto end = std::chrono::steady_clock::now();
        if (status != 0) {
            state.SkipWithError("the run failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        uint64_t h = m.hash();
        char label[32];
        snprintf(label, sizeof label, "rows %016llx", static_cast<unsigned long long>(h));
        state.SetLabel(label);
        if (!m.same_rows(what, h)) {
            state.SkipWithError("the rows differ from the first run's");
            break;
        }
    }
    state.counters["files"] = static_cast<double>(m.files());
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(m.files()) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void empty_table(Mount& m) {
    m.reset_cache();
}

void full_table(Mount& m) {
    m.reset_cache();
    m.fill_cache_rows();
}

void rebuild_new_entries(benchmark::State& state) {
    timed_runs(state, "new_entries", empty_table, [](Mount& m) { return m.rebuild(); });
}
void rebuild_existing_rows(benchmark::State& state) {
    timed_runs(state, "existing_rows", full_table, [](Mount& m) { return m.rebuild(); });
}
void floor_new_entries(benchmark::State& state) {
    timed_runs(state, "new_entries", empty_table, [](Mount& m) { return m.floor(); });
}
void floor_existing_rows(benchmark::State& state) {
    timed_runs(state, "existing_rows", full_table, [](Mount& m) { return m.floor(); });
}

#define ONE_RUN ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)
BENCHMARK(rebuild_new_entries)->Name("rebuild/new_entries") ONE_RUN;
BENCHMARK(rebuild_existing_rows)->Name("rebuild/existing_rows") ONE_RUN;
BENCHMARK(floor_new_entries)->Name("floor/new_entries") ONE_RUN;
BENCHMARK(floor_existing_rows)->Name("floor/existing_rows") ONE_RUN;

}  // namespace

// Repetitions of the cases run interleaved in random order unless the
// command line says otherwise.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (int i = 1; i < argc; i++)
        given = given || strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
    if (!given) args.insert(args.begin() + 1, interleave.data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
