// Fixture of storemend's tests: a mount's configuration, cache directory and
// logs in a temporary folder, real SQLite databases made by the tests, and
// the real program run against them. Test threads only.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace storemend_test {

using ferry_test::RunResult;

// The `attr` blob of a file row: a struct stat in the 64-bit layout, only
// size and modification time filled in.
inline std::string attr_blob(int64_t size, int64_t mtime, size_t len = 144) {
    // All bytes start as zero, so the fields that are not set below read as 0. A `len` below 144
    // gives a cut-off blob.
    std::string blob(len, '\0');
    // Writes eight bytes with the lowest first and stops at the end of the blob. The value 4096
    // (0x1000) at 48 puts 0x00 in byte 48 and 0x10 in byte 49. With `len` 95 the time gets only
    // bytes 88 to 94, seven of its eight; with 96 it is complete.
    auto put = [&blob](size_t at, int64_t v) {
        for (int i = 0; i < 8 && at + i < blob.size(); i++)
            blob[at + i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
    };
    put(48, size);
    put(88, mtime);
    return blob;
}

// One SQLite connection to a fixture database.
class Db {
  public:
    // sqlite3_open creates a missing file, so merely looking into a database can leave an empty
    // one behind. A failure is recorded without stopping the test, because gtest's fatal
    // assertions cannot be used in a constructor.
    explicit Db(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << path;
        // Waits up to five seconds for a lock instead of failing at once with SQLITE_BUSY.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Db() { sqlite3_close_v2(db_); }
    // A copy would close the same handle a second time.
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // `sql` may hold several statements; they run in order up to the first that fails. The failure
    // is recorded and the test goes on.
    void exec(const std::string& sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << (msg ? msg : "?");
        sqlite3_free(msg);
    }
    // The first column of the first row; nullopt for no row or NULL.
    std::optional<int64_t> value(const std::string& sql) {
        // Stays empty after a failed prepare or step too; only the failed prepare is recorded as a
        // test failure.
        std::optional<int64_t> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return out;
        }
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
            out = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return out;
    }
    std::optional<std::string> text(const std::string& sql) {
        std::optional<std::string> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return out;
        }
        // The text belongs to the statement, so it must be copied into `out` before the finalize
        // below.
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
            out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        return out;
    }
    // Lends the handle for prepared statements. Db still owns and closes it, so statements made
    // from it should be finalized while the Db lives.
    sqlite3* get() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// A file-database row; a null attr when `attr` is empty and `null_attr`.
struct FileRow {
    int64_t ino;
    int64_t parent_ino;
    int file_type;  // 0 directory, 1 regular file
    std::optional<std::string> attr;
    int priority = 0;
    // nullopt is stored as NULL, as for `attr`. The title column is not part of a row here:
    // make_filedb leaves it NULL.
    std::optional<std::string> display_title = std::nullopt;
};

// The fields stay -1 when no row was found, so a comparison with a real value fails instead of
// matching a zero by chance.
struct CacheRow {
    int64_t mtime = -1, size = -1, dirty = -1, priority = -1, state = -1;
    bool exists = false;
};

class StoremendTest : public ::testing::Test {
  protected:
    // The paths must be set before write_conf, which copies them into the file. No database is
    // created here: a test makes those it wants filled, and the program creates others when it
    // opens them.
    void SetUp() override {
        cachedir_ = tmp_ / "cache";
        mkdir(cachedir_.c_str(), 0755);
        mkdir((tmp_ / "logs").c_str(), 0755);
        filedb_ = tmp_ / "file.db";
        cachedb_ = tmp_ / "cache.db";
        dirpriodb_ = tmp_ / "dirprio.db";
        filetaskdb_ = tmp_ / "filetask.db";
        dirtaskdb_ = tmp_ / "dirtask.db";
        conf_ = tmp_ / "mount.json";
        write_conf();
    }

    // The configuration; `over` replaces (or, with "", removes) keys.
    void write_conf(const std::map<std::string, std::string>& over = {}) {
        // Built anew on each call, so overrides from an earlier call do not carry over.
        std::map<std::string, std::string> keys = {
            {"cache", cachedir_},
            {"filedb", filedb_},
            {"cachedb", cachedb_},
            {"dirpriodb", dirpriodb_},
            {"filetaskdb", filetaskdb_},
            {"dirtaskdb", dirtaskdb_},
            {"log", tmp_ / "logs/general.log"},
            {"latency-log", tmp_ / "logs/latency.log"},
            {"config-log", tmp_ / "logs/config.log"},
        };
        for (const auto& [k, v] : over) {
            if (v.empty())
                keys.erase(k);
            else
                keys[k] = v;
        }
        // Names and values are joined without JSON escaping, so they must not contain quotes or
        // backslashes.
        std::string text = "{";
        for (const auto& [k, v] : keys) {
            // Beyond the first key the text is longer than the opening brace, and a comma is due.
            if (text.size() > 1) text += ",";
            text += "\"" + k + "\":\"" + v + "\"";
        }
        ferry_test::write_file(conf_, text + "}");
    }

    // The file database with the shared schema and `rows`.
    void make_filedb(const std::vector<FileRow>& rows) {
        // The table is created only if absent, so a second call on the same file adds rows. An ino
        // that is already there then fails the insert check; call remove_outputs first to start
        // afresh.
        Db db(filedb_);
        db.exec(
            "CREATE TABLE IF NOT EXISTS items(ino INTEGER PRIMARY KEY, parent_ino INTEGER,"
            " file_type INTEGER, attr BLOB, priority INTEGER, display_title TEXT, title TEXT);");
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                                     "INSERT INTO items(ino, parent_ino, file_type, attr, priority,"
                                     " display_title) VALUES(?,?,?,?,?,?);",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        // One transaction for all rows. Without it each insert would be committed on its own,
        // which is slow for the 2501 rows of the progress test.
        db.exec("BEGIN;");
        for (const FileRow& r : rows) {
            sqlite3_bind_int64(st, 1, r.ino);
            sqlite3_bind_int64(st, 2, r.parent_ino);
            sqlite3_bind_int(st, 3, r.file_type);
            if (r.attr)
                sqlite3_bind_blob(st, 4, r.attr->data(), static_cast<int>(r.attr->size()),
                                  SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(st, 4);
            sqlite3_bind_int(st, 5, r.priority);
            if (r.display_title)
                sqlite3_bind_text(st, 6, r.display_title->data(),
                                  static_cast<int>(r.display_title->size()), SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(st, 6);
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
            // A statement that has been stepped must be reset before new values can be bound to
            // it.
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
        db.exec("COMMIT;");
        sqlite3_finalize(st);
    }

    // The cache database with only the shared columns, as older versions
    // left it.
    void make_cachedb(const std::string& rows_sql = "") {
        Db db(cachedb_);
        db.exec(
            "CREATE TABLE IF NOT EXISTS items(ino INTEGER PRIMARY KEY, mtime INTEGER, size "
            "INTEGER, dirty INTEGER, priority INTEGER, state INTEGER);");
        if (!rows_sql.empty()) db.exec(rows_sql);
    }

    void make_dirpriodb(const std::string& rows_sql = "") {
        Db db(dirpriodb_);
        db.exec(
            "CREATE TABLE IF NOT EXISTS items(ino INTEGER PRIMARY KEY, parent_ino INTEGER,"
            " priority INTEGER);");
        if (!rows_sql.empty()) db.exec(rows_sql);
    }

    // Uses a connection of its own and so sees only committed data. If the table does not exist
    // the prepare fails and the result is simply `exists` false, with no test failure recorded.
    CacheRow cache_row(int64_t ino) {
        Db db(cachedb_);
        CacheRow r;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db.get(),
                               "SELECT mtime, size, dirty, priority, state FROM items WHERE ino=?;",
                               -1, &st, nullptr) != SQLITE_OK)
            return r;
        sqlite3_bind_int64(st, 1, ino);
        if (sqlite3_step(st) == SQLITE_ROW) {
            r.exists = true;
            // Result columns count from 0 in the order of the SELECT, while the bound parameter
            // above counts from 1.
            r.mtime = sqlite3_column_int64(st, 0);
            r.size = sqlite3_column_int64(st, 1);
            r.dirty = sqlite3_column_int64(st, 2);
            r.priority = sqlite3_column_int64(st, 3);
            r.state = sqlite3_column_int64(st, 4);
        }
        sqlite3_finalize(st);
        return r;
    }

    // The folder is the low byte of the ino as two hex digits, the file name the whole ino in
    // decimal: 12 gives 0c/12, and 300 gives 2c/300 because 300 % 256 is 44.
    std::string cache_file(uint64_t ino) const {
        char dir[8];
        snprintf(dir, sizeof dir, "%02x", static_cast<unsigned>(ino % 256));
        return cachedir_ + "/" + dir + "/" + std::to_string(ino);
    }

    std::vector<std::string> args(int mode, int version, const std::string& provider) const {
        return {ferry_test::bin_path("storemend"), conf_,   "sid1", std::to_string(mode),
                std::to_string(version),           provider};
    }

    // The default provider is one for which version 0 does not repair titles; tests of the repair
    // pass amazonclouddrive.
    RunResult run(int mode, int version, const std::string& provider = "other") {
        return ferry_test::run_program(args(mode, version, provider));
    }

    // Forgets the databases and logs of an earlier run in the same test.
    void remove_outputs() {
        // The -wal and -shm files must go too, or SQLite could take an old log for that of a new
        // database with the same name. Files that do not exist are ignored. The configuration and
        // the contents of the cache folder stay.
        for (const std::string& db : {filedb_, cachedb_, dirpriodb_, filetaskdb_, dirtaskdb_})
            for (const char* suffix : {"", "-wal", "-shm"}) unlink((db + suffix).c_str());
        for (const char* log : {"general.log", "latency.log", "config.log"})
            unlink((tmp_ / (std::string("logs/") + log)).c_str());
    }

    std::string general_log() const { return read_log("general.log"); }
    std::string read_log(const std::string& name) const {
        const std::string p = tmp_ / ("logs/" + name);
        // A missing log reads as empty, so a check that a line is absent also passes when the log
        // was never created.
        return ferry_test::file_exists(p) ? ferry_test::read_file(p) : std::string();
    }

    ferry_test::TempDir tmp_;
    std::string cachedir_, filedb_, cachedb_, dirpriodb_, filetaskdb_, dirtaskdb_, conf_;
};

// A plain substring search: a needle that ends in a number also matches a longer number, as
// errno=2 does in errno=22.
inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace storemend_test
