// The cache rebuild of storemend (version -1) over a file database of many
// regular files, beside a baseline that writes the same cache rows with the
// sqlite3 command-line tool in one INSERT ... SELECT inside a transaction.
//
//   build/bench/storemend_bench [--benchmark_filter=...]
//
// Environment: STOREMEND_BENCH_FILES (default 1000000) regular files, spread
// over 1000 folders; STOREMEND_BENCH_DIR, the folder for the databases and
// the cache (default: a new folder under /tmp, removed at the end).
//
// Cases, each one wall-clock run per iteration (manual time):
// - rebuild/new_entries: an empty cache table; every file gets a row and an
//   empty cache file (what a mount upgraded from version -1 sees);
// - rebuild/existing_rows: every file has a cache row in state 2; only the
//   modification times are written;
// - sqlite3_cli/insert_select: the baseline; the same rows (priority from the
//   folder, state from the size, time decoded from the attr blob) but no
//   cache files and no per-file cache-table reads.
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

// Runs argv with standard output and error to /dev/null (or `in` on
// standard input); its exit status.
int run(const std::vector<std::string>& argv, const std::string& in = "") {
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        int in_fd = in.empty() ? null_fd : open(in.c_str(), O_RDONLY);
        dup2(in_fd, STDIN_FILENO);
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

// SQL for the little-endian int64 at byte `offset` of `attr`, zero when the
// blob is too short to hold both fields. SQL cannot read a blob as a number;
// each byte's value is its position in a blob of all 256 byte values.
std::string le64_sql(int offset) {
    std::string table = "X'";
    char hex[3];
    for (int b = 0; b < 256; b++) {
        snprintf(hex, sizeof hex, "%02X", b);
        table += hex;
    }
    table += "'";
    std::string sum;
    for (int byte = 0; byte < 8; byte++) {
        if (!sum.empty()) sum += " + ";
        sum += "((instr(" + table + ", substr(attr, " + std::to_string(offset + byte + 1) +
               ", 1)) - 1) << " + std::to_string(8 * byte) + ")";
    }
    return "CASE WHEN length(attr) >= 96 THEN " + sum + " ELSE 0 END";
}

class Mount {
  public:
    Mount() {
        files_ = env_int("STOREMEND_BENCH_FILES", 1000000);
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
        write_baseline_script();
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

    int rebuild() {
        return run(
            {std::string(FERRY_BIN_DIR) + "/storemend", conf(), "bench", "0", "-1", "other"});
    }

    int baseline() { return run({"sqlite3", cachedb()}, dir_ + "/baseline.sql"); }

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

    void write_baseline_script() {
        std::ofstream(dir_ + "/baseline.sql")
            << "CREATE TABLE IF NOT EXISTS items(ino INTEGER PRIMARY KEY, mtime INTEGER, size "
               "INTEGER, dirty INTEGER, priority INTEGER, state INTEGER);\n"
            << "ATTACH '" << filedb() << "' AS f;\nATTACH '" << dirpriodb() << "' AS d;\n"
            << "BEGIN;\n"
            << "INSERT OR REPLACE INTO items(ino, mtime, size, dirty, priority, state)\n"
            << " SELECT fi.ino, " << le64_sql(88) << ", 0, 0, COALESCE(dp.priority, 0),\n"
            << " CASE WHEN (" << le64_sql(48) << ") != 0 THEN 5 ELSE 2 END\n"
            << " FROM f.items AS fi LEFT JOIN d.items AS dp ON dp.ino = fi.parent_ino\n"
            << " WHERE fi.file_type = 1;\n"
            << "COMMIT;\n";
    }

    int64_t files_ = 0;
    std::string dir_;
    bool owned_ = false;
};

Mount& mount() {
    static Mount m;
    return m;
}

template <typename Prepare, typename Work>
void timed_runs(benchmark::State& state, Prepare prepare, Work work) {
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
    }
    state.counters["files"] = static_cast<double>(m.files());
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(m.files()) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void rebuild_new_entries(benchmark::State& state) {
    timed_runs(
        state, [](Mount& m) { m.reset_cache(); }, [](Mount& m) { return m.rebuild(); });
}

void rebuild_existing_rows(benchmark::State& state) {
    timed_runs(
        state,
        [](Mount& m) {
            m.reset_cache();
            m.fill_cache_rows();
        },
        [](Mount& m) { return m.rebuild(); });
}

void sqlite3_cli_insert_select(benchmark::State& state) {
    timed_runs(
        state, [](Mount& m) { m.reset_cache(); }, [](Mount& m) { return m.baseline(); });
}

BENCHMARK(rebuild_new_entries)
    ->Name("rebuild/new_entries")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(rebuild_existing_rows)
    ->Name("rebuild/existing_rows")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(sqlite3_cli_insert_select)
    ->Name("sqlite3_cli/insert_select")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
