// storemend's entry: arguments, configuration, logs, which databases are
// opened in which mode, and the failures before any repair with their lines
// and exit statuses. Through the real program.
#include <algorithm>

#include "storemend_fixture.h"

namespace storemend_test {
namespace {

using ferry_test::file_exists;
using ferry_test::run_program;

TEST_F(StoremendTest, WrongArgumentCountFailsBeforeReadingAnything) {
    const std::string bin = ferry_test::bin_path("storemend");
    // One argument too few, one too many, and none at all. The accepted form has five after the
    // program name.
    const std::vector<std::vector<std::string>> argvs = {
        {bin, conf_, "sid1", "0", "-1"},
        {bin, conf_, "sid1", "0", "-1", "other", "extra"},
        {bin},
    };
    for (const auto& argv : argvs) {
        RunResult r = run_program(argv);
        EXPECT_EQ(r.status, 1);
        // The number in the message counts the program name too, so the three runs report 5, 7 and
        // 1.
        EXPECT_TRUE(contains(r.err, "incorrect argument counts " + std::to_string(argv.size())))
            << r.err;
        EXPECT_FALSE(contains(r.err, "log stop")) << "no cleanup runs";
    }
    // No database and no general log may exist afterwards, which shows that the count is checked
    // before the configuration is put to use.
    EXPECT_FALSE(file_exists(filedb_));
    EXPECT_FALSE(file_exists(cachedb_));
    EXPECT_FALSE(file_exists(tmp_ / "logs/general.log"));
}

TEST_F(StoremendTest, MissingConfigurationFails) {
    // The fixture's run takes the configuration path from conf_, so changing the member is enough.
    // The error is looked for on standard error, as the log's own path would have come from that
    // configuration.
    conf_ = tmp_ / "absent.json";
    RunResult r = run(0, -1);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, conf_ + ": confs_create, No such file or directory")) << r.err;
    EXPECT_FALSE(file_exists(filedb_));
}

TEST_F(StoremendTest, SummaryNamesTheFiveKeysInOrder) {
    // The first argument is the mode and the second the database version. Version 3 needs no
    // rebuild, so the run gets through with just its start-up output to look at.
    RunResult r = run(1, 3);
    ASSERT_EQ(r.status, 0) << r.err;
    // The summary is printed before the log files exist: on standard error.
    size_t at = r.err.find("zbfs config: {");
    ASSERT_NE(at, std::string::npos) << r.err;
    // Each key is searched for from the start of the summary and must lie beyond the one before
    // it, so a missing key and a wrong order both fail.
    size_t last = 0;
    const std::vector<std::string> keys = {"\"sid\": \"sid1\"", "\"mode\": 1",
                                           "\"conffile\": \"" + conf_, "\"filedb\": \"" + filedb_,
                                           "\"cachedb\": \"" + cachedb_};
    for (const std::string& key : keys) {
        size_t pos = r.err.find(key, at);
        ASSERT_NE(pos, std::string::npos) << key << "\n" << r.err;
        EXPECT_GT(pos, last) << key;
        last = pos;
    }
    EXPECT_TRUE(contains(r.err, "g_conffile:" + conf_ + ", g_sid:sid1"));
    // The summary keeps its layout: the lines from "{" to "}" are JSON.
    const size_t open = r.err.find('{', at), close = r.err.find("\n}", at);
    ASSERT_NE(close, std::string::npos) << r.err;
    const std::string json = r.err.substr(open, close + 2 - open);
    // A backslash followed by n would mean that the line breaks had been escaped on their way to
    // the output.
    EXPECT_EQ(json.find("\\n"), std::string::npos) << json;
    // One line break after the opening brace and one after each of the five keys make 6; the text
    // ends at the closing brace.
    EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 6) << json;
}

TEST_F(StoremendTest, VersionNeedingNothingOpensAndClosesAndSucceeds) {
    // The row says time 7 and the file's attr says 99. A rebuild would copy the 99 over, so a 7 at
    // the end proves that none ran.
    make_cachedb("INSERT INTO items VALUES(10, 7, 0, 0, 1, 2);");
    make_filedb({{10, 1, 1, attr_blob(4096, 99)}});
    // Versions on both sides of zero that call for no work. The logs are not removed between the
    // runs, so each run is recognized by its own version number.
    for (int version : {3, 5, 1, -3}) {
        RunResult r = run(0, version);
        EXPECT_EQ(r.status, 0) << version << r.err;
        EXPECT_TRUE(contains(general_log(), "db_user_version: " + std::to_string(version)));
    }
    EXPECT_EQ(cache_row(10).mtime, 7) << "nothing was rebuilt";
    const std::string log = general_log();
    EXPECT_TRUE(contains(log, "ctx_create ================= log start"));
    EXPECT_TRUE(contains(log, "ctx_destroy ================= log stop"));
    for (const std::string name : {"latency.log", "config.log"}) {
        // The start and stop lines must also reach the other two logs, not just the general one.
        EXPECT_TRUE(contains(read_log(name), "log start")) << name;
        EXPECT_TRUE(contains(read_log(name), "log stop")) << name;
    }
}

TEST_F(StoremendTest, TaskDatabasesAreOpenedInCacheModeOnly) {
    struct Case {
        int mode;
        bool task_dbs;
    };
    for (Case c : {Case{1, false}, Case{0, true}}) {
        // Without this, the files of the run before would still be there and their presence would
        // say nothing about this mode.
        remove_outputs();
        RunResult r = run(c.mode, 3);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(file_exists(filedb_) && file_exists(dirpriodb_) && file_exists(cachedb_));
        // Mode 0 is cache mode and creates the two task databases; mode 1 leaves them alone. The
        // three databases checked above are opened in both.
        EXPECT_EQ(file_exists(filetaskdb_), c.task_dbs) << c.mode;
        EXPECT_EQ(file_exists(dirtaskdb_), c.task_dbs) << c.mode;
    }
}

TEST_F(StoremendTest, DatabaseThatCannotBeOpenedFails) {
    // One database whose path cannot be opened, with those that must already exist when the run
    // gives up on it.
    struct Case {
        const char* key;
        const char* line;  // after the path
        std::vector<std::string> opened_before;
    };
    // SQLite creates a missing database file but not the folders above it, so this path cannot be
    // opened.
    const std::string missing = tmp_ / "missing/dir/x.db";
    // Listed in the order the program opens them, so each case expects the files of all the cases
    // before it. The cache database has a different error line from the others.
    const Case cases[] = {
        {"filedb", ": open, ", {}},
        {"dirpriodb", ": open, ", {filedb_}},
        {"cachedb", ": open failed, ", {filedb_, dirpriodb_}},
        {"dirtaskdb", ": open, ", {filedb_, dirpriodb_, cachedb_}},
        {"filetaskdb", ": open, ", {filedb_, dirpriodb_, cachedb_, dirtaskdb_}},
    };
    for (const Case& c : cases) {
        remove_outputs();
        write_conf({{c.key, missing}});
        RunResult r = run(0, -1);
        EXPECT_EQ(r.status, 1) << c.key;
        const std::string log = general_log();
        EXPECT_TRUE(contains(log, missing + c.line)) << c.key << "\n" << log;
        EXPECT_TRUE(contains(log, "main ctx_create: ")) << c.key;
        // A failure halfway still goes through the cleanup, in contrast to the wrong argument
        // count, which ends before there is anything to clean up.
        EXPECT_TRUE(contains(log, "log stop")) << "ctx_destroy ran: " << c.key;
        for (const std::string& p : c.opened_before) EXPECT_TRUE(file_exists(p)) << p;
        // The version line comes after all databases are open, so it must be missing whichever one
        // failed.
        EXPECT_FALSE(contains(log, "db_user_version")) << c.key;
    }
}

TEST_F(StoremendTest, UnsetDatabaseOptionIsRefusedNotOpenedInMemory) {
    // The option left empty shows up as a null path in the error line, and the run must end with
    // an error there instead of going on with a database that has no file.
    write_conf({{"cachedb", ""}});
    RunResult r = run(0, -1);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(general_log(), "(null): open failed, Invalid argument")) << general_log();
}

TEST_F(StoremendTest, LogThatCannotBeCreatedFails) {
    // The general log keeps its good path and just the second log points into a missing folder, so
    // there is a working log to take the error lines.
    write_conf({{"latency-log", tmp_ / "missing/latency.log"}});
    RunResult r = run(0, 3);
    EXPECT_EQ(r.status, 1);
    // The general category exists by then; the lines go there.
    const std::string log = general_log();
    EXPECT_TRUE(contains(log, "zb_log_create: No such file or directory")) << log << r.err;
    EXPECT_TRUE(contains(log, "ctx_create: No such file or directory")) << log;
    EXPECT_FALSE(file_exists(filedb_)) << "no database is opened after a log failed";
}

TEST_F(StoremendTest, ListPathThatCannotBeMadeFails) {
    struct Case {
        std::string cache;  // "" leaves the option unset
        int err;
    };
    // One case has no folder at all, the other a name of 260 characters after the slash. The
    // logged errors differ, so a line left from the first case cannot satisfy the second.
    const Case cases[] = {{"", EINVAL}, {"/" + std::string(260, 'c'), ENAMETOOLONG}};
    for (const Case& c : cases) {
        write_conf({{"cache", c.cache}});
        RunResult r = run(0, -1);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(general_log(), "get_list_path, errno=" + std::to_string(c.err)))
            << general_log();
    }
}

// Schema and rows of every table of a database, as text.
std::string dump(const std::string& path) {
    // Reads the schema first and collects the table names on the way, then reads each table row by
    // row. Equal texts before and after a run mean that neither the schema nor the rows as printed
    // here have changed.
    Db db(path);
    std::string out;
    sqlite3_stmt* st = nullptr;
    // SQLite keeps a null sql for the indexes it makes itself, and building a string from a null
    // pointer is undefined, so COALESCE turns it into empty text.
    EXPECT_EQ(sqlite3_prepare_v2(db.get(),
                                 "SELECT type, name, COALESCE(sql, '') FROM sqlite_master"
                                 " ORDER BY type, name;",
                                 -1, &st, nullptr),
              SQLITE_OK);
    std::vector<std::string> tables;
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        out += type + " " + name + ": " +
               reinterpret_cast<const char*>(sqlite3_column_text(st, 2)) + "\n";
        if (type == "table") tables.push_back(name);
    }
    sqlite3_finalize(st);
    for (const std::string& t : tables) {
        // A table name cannot be bound as a parameter, so it is put into the statement; the names
        // come from this database's own schema.
        if (sqlite3_prepare_v2(db.get(), ("SELECT * FROM " + t + ";").c_str(), -1, &st, nullptr) !=
            SQLITE_OK) {
            // An ASSERT would return without a value, which a function with a result cannot do, so
            // the failure is noted and the loop goes on with the next table.
            ADD_FAILURE() << t;
            continue;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st); c++) {
                // A null pointer stands for SQL NULL and is printed as a word, so that NULL and an
                // empty text stay different in the dump.
                const unsigned char* v = sqlite3_column_text(st, c);
                out += v ? reinterpret_cast<const char*>(v) : "NULL";
                out += "|";
            }
            out += "\n";
        }
        sqlite3_finalize(st);
    }
    return out;
}

// A cache table that is not ours is refused before anything changes: the
// run fails and the cache database is byte for byte as it was, the others
// hold what they held.
TEST_F(StoremendTest, CacheTableOfAnotherSchemaFailsTheRunUnchanged) {
    // Two tables that break the opening at different steps, so that a change made by an earlier
    // step would be noticed when a later one fails.
    const char* schemas[] = {
        // no dirty column: the indexes cannot be made
        "CREATE TABLE items(ino INTEGER PRIMARY KEY, mtime INTEGER, size INTEGER,"
        " priority INTEGER, state INTEGER);"
        "INSERT INTO items VALUES(10, 5, 700, 1, 2);",
        // no state column: the indexes can, the statements cannot
        "CREATE TABLE items(ino INTEGER PRIMARY KEY, mtime INTEGER, size INTEGER,"
        " dirty INTEGER, priority INTEGER);"
        "INSERT INTO items VALUES(10, 5, 700, 0, 1);",
    };
    for (const char* schema : schemas) {
        SCOPED_TRACE(schema);
        remove_outputs();
        make_dirpriodb("INSERT INTO items VALUES(1, 0, 3);");
        // Proper content for the other two databases, so the cache table is the one thing that can
        // stop this rebuild.
        make_filedb({{1, 0, 0, std::nullopt, 3}, {10, 1, 1, attr_blob(4096, 100)}});
        { Db(cachedb_).exec(schema); }
        // Read after the connection that made the table is closed, so the file on disk holds
        // everything that was written.
        const std::string cache_bytes = ferry_test::read_file(cachedb_);
        const std::string file_rows = dump(filedb_);
        const std::string dirprio_rows = dump(dirpriodb_);

        RunResult r = run(0, -1);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(general_log(), cachedb_ + ": open failed, ")) << general_log();
        // Compared inside EXPECT_TRUE so that a failure prints the readable dump and not the raw
        // bytes of both files.
        EXPECT_TRUE(ferry_test::read_file(cachedb_) == cache_bytes) << dump(cachedb_);
        // A -wal file would show that the journal mode had been switched before the table was
        // refused; the switch also changes the database header.
        EXPECT_FALSE(file_exists(cachedb_ + "-wal"));
        EXPECT_EQ(dump(filedb_), file_rows);
        EXPECT_EQ(dump(dirpriodb_), dirprio_rows);
    }
}

}  // namespace
}  // namespace storemend_test
