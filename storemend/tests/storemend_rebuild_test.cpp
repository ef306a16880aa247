// The two rebuilds through the real program: the cache table from the
// regular files (each state rule, priorities, attr blobs), the
// directory-priority table from the directories, failures while applying
// (rolled back, exit 1), and the progress line on a terminal only.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>

#include "storemend_fixture.h"

namespace storemend_test {
namespace {

using ferry_test::file_exists;

// -1 for a file that cannot be examined, so that 0 in a comparison means present and empty.
int64_t file_size(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(StoremendTest, CacheRebuildAppliesEachStateRule) {
    // The columns are ino, parent and priority. Folder 1 gets priority 3 and folder 2 deliberately
    // has no row.
    make_dirpriodb("INSERT INTO items VALUES(1, 0, 3);");
    // The columns are ino, time, size, dirty, priority and state. The old time is 5 throughout and
    // the new ones start at 100, so a row the rebuild passed over would stand out.
    make_cachedb(
        "INSERT INTO items VALUES(12, 5, 500, 0, 1, 3);"  // downloading
        "INSERT INTO items VALUES(13, 5, 700, 0, 1, 2);"  // full
        "INSERT INTO items VALUES(14, 5, 700, 1, 1, 4);"  // uploading, dirty
        "INSERT INTO items VALUES(15, 5, 700, 0, 3, 5);"  // partial, pinned
        "INSERT INTO items VALUES(20, 5, 0, 1, 0, 1);");  // a row in state 1, dirty
    // Each entry is ino, parent, kind (0 folder, 1 regular file), attr and, where given, priority.
    // The blob is made from a size and a time; 95 and 96 are its lengths, on either side of the
    // shortest one still read.
    make_filedb({
        {1, 0, 0, std::nullopt, 3},
        {2, 1, 0, std::nullopt, 0},  // a directory without a priority row
        {10, 1, 1, attr_blob(0, 100)},
        {11, 1, 1, attr_blob(4096, 101)},
        {12, 1, 1, attr_blob(4096, 102)},
        {13, 1, 1, attr_blob(4096, 103)},
        {14, 1, 1, attr_blob(4096, 104)},
        {15, 1, 1, attr_blob(4096, 105)},
        {16, 2, 1, attr_blob(1, 106)},
        {17, 1, 1, std::nullopt},
        {18, 1, 1, attr_blob(4096, 108, 95)},  // too short to hold the time
        {19, 1, 1, attr_blob(10, 109, 96)},    // just long enough
        {20, 1, 1, attr_blob(8, 110)},
    });
    // The folder is named after the ino in hex, 12 being 0c. The file is filled beforehand so that
    // its emptying can be seen; without it a size of 0 might just mean a newly made file.
    mkdir((cachedir_ + "/0c").c_str(), 0755);
    ferry_test::write_file(cache_file(12), std::string(500, 'x'));

    RunResult r = run(0, -1);
    ASSERT_EQ(r.status, 0) << r.err << general_log();
    EXPECT_TRUE(contains(general_log(), "db_compatible rebuild cachedb from filedb"));

    struct Expect {
        int64_t ino, mtime, size, dirty, priority, state;
    };
    // Rows that exist keep size, dirty flag, priority and state unless they were downloading. Ino
    // 20 counts as new although it had a row: it gets the folder's priority 3 and state 5 for its
    // size of 8, and keeps its dirty flag.
    const Expect expected[] = {
        {10, 100, 0, 0, 3, 2},  // no row, size 0: full, priority of the folder
        {11, 101, 0, 0, 3, 5},  // no row, size 4096: partial
        {12, 102, 0, 0, 1, 1},  // downloading: invalidated with the new time
        {13, 103, 700, 0, 1, 2}, {14, 104, 700, 1, 1, 4},
        {15, 105, 700, 0, 3, 5}, {16, 106, 0, 0, 0, 5},  // folder without a priority row
        {17, 0, 0, 0, 3, 2},                             // null attr
        {18, 0, 0, 0, 3, 2},                             // short attr reads as null
        {19, 109, 0, 0, 3, 5},   {20, 110, 0, 1, 3, 5},  // the dirty flag getinfo reported is kept
    };
    for (const Expect& e : expected) {
        CacheRow row = cache_row(e.ino);
        ASSERT_TRUE(row.exists) << e.ino;
        EXPECT_EQ(row.mtime, e.mtime) << e.ino;
        EXPECT_EQ(row.size, e.size) << e.ino;
        EXPECT_EQ(row.dirty, e.dirty) << e.ino;
        EXPECT_EQ(row.priority, e.priority) << e.ino;
        EXPECT_EQ(row.state, e.state) << e.ino;
    }
    // A new entry also gets an empty file in the cache folder; -1 here would mean that just the
    // row was made.
    for (int64_t ino : {10, 11, 16, 17}) EXPECT_EQ(file_size(cache_file(ino)), 0) << ino;
    EXPECT_EQ(file_size(cache_file(12)), 0) << "invalidation empties the cache file";
    EXPECT_FALSE(cache_row(1).exists) << "folders get no cache row";
    EXPECT_FALSE(file_exists(cachedir_ + "/.list")) << "the list goes with the rebuild";
    EXPECT_FALSE(contains(r.err, "rows")) << "no progress line off a terminal";
}

TEST_F(StoremendTest, NonCacheModeGivesNewEntriesPriorityTwo) {
    make_dirpriodb("INSERT INTO items VALUES(1, 0, 3);");
    // The same kind of file as ino 10 in the cache mode test, where the folder's priority 3 was
    // taken over. Here the folder has 3 as well and the result must be 2.
    make_filedb({{1, 0, 0, std::nullopt, 3}, {10, 1, 1, attr_blob(0, 100)}});
    RunResult r = run(1, -1);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cache_row(10).priority, 2);
}

TEST_F(StoremendTest, FileTableWithoutRegularFilesChangesNothing) {
    // Ino 50 has a cache row but no entry in the file table. The rebuild neither removes nor
    // changes such a row, even with no regular file to work on.
    make_cachedb("INSERT INTO items VALUES(50, 5, 0, 0, 1, 2);");
    make_filedb({{1, 0, 0, std::nullopt, 3}, {2, 1, 0, std::nullopt, 1}});
    RunResult r = run(0, -1);
    EXPECT_EQ(r.status, 0) << r.err;
    Db db(cachedb_);
    EXPECT_EQ(db.value("SELECT count(*) FROM items;"), 1);
    EXPECT_EQ(cache_row(50).mtime, 5);
}

TEST_F(StoremendTest, CacheRebuildFailureWhileApplyingRollsBackAndFails) {
    // One way to make a row fail, with the line logged for it and the text of the error that ends
    // the run.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string line;   // logged by the failing row
        std::string error;  // the text of the run's errno
    };
    // Three different steps fail: making the file, writing the time, and looking up the folder's
    // priority. The folder for ino 11 is 0b in hex, so a plain file of that name blocks it.
    const Case cases[] = {
        {"a cache file that cannot be created",
         [this] { ferry_test::write_file(cachedir_ + "/0b", "not a folder"); },
         "ino=11: cache insert, errno=20", "Not a directory"},
        {"a modification time that cannot be written",
         [this] {
             Db(cachedb_).exec(
                 "CREATE TRIGGER no_mtime BEFORE UPDATE OF mtime ON items WHEN new.ino = 12 "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
         },
         "ino=12: update_mtime, errno=5", "Input/output error"},
        {"a folder priority that reads as a failure",
         [this] { Db(dirpriodb_).exec("UPDATE items SET priority = -4 WHERE ino = 2;"); },
         "ino=2: db.get_priority, errno=34", "Numerical result out of range"},
    };
    for (const Case& c : cases) {
        remove_outputs();
        // The first case leaves a plain file here. If it stayed, the later cases would stop at ino
        // 11 and not at the row they mean to test.
        unlink((cachedir_ + "/0b").c_str());
        make_dirpriodb("INSERT INTO items VALUES(1, 0, 3); INSERT INTO items VALUES(2, 1, 1);");
        make_cachedb(
            "INSERT INTO items VALUES(9, 5, 0, 0, 1, 2); "
            "INSERT INTO items VALUES(12, 5, 0, 0, 1, 2);");
        // Ino 13 is the one file in folder 2, so the case with the bad priority fails at the last
        // row, with the rows before it already applied.
        make_filedb({{1, 0, 0, std::nullopt, 3},
                     {2, 1, 0, std::nullopt, 1},
                     {9, 1, 1, attr_blob(0, 109)},
                     {10, 1, 1, attr_blob(0, 110)},
                     {11, 1, 1, attr_blob(0, 111)},
                     {12, 1, 1, attr_blob(0, 112)},
                     {13, 2, 1, attr_blob(0, 113)}});
        // Runs once the databases exist, because two of the cases change tables made just above.
        c.arrange();
        RunResult r = run(0, -1);
        EXPECT_EQ(r.status, 1) << c.what;
        const std::string log = general_log();
        EXPECT_TRUE(contains(log, c.line)) << c.what << "\n" << log;
        EXPECT_TRUE(contains(log, "main fuse_db_compatible: " + c.error)) << c.what << "\n" << log;
        // Rows applied before the failure are rolled back.
        EXPECT_EQ(cache_row(9).mtime, 5) << c.what;
        EXPECT_FALSE(cache_row(10).exists) << c.what;
        EXPECT_FALSE(file_exists(cachedir_ + "/.list")) << c.what;
    }
}

TEST_F(StoremendTest, ListThatCannotBeWrittenFailsBeforeAnyChange) {
    // Ino 11 has no title, just a display title with a control character in it, so a title repair
    // would leave a trace.
    make_filedb({{1, 0, 0, std::nullopt, 3},
                 {10, 1, 1, attr_blob(0, 110)},
                 {11, 1, 1, std::nullopt, 0, std::string("a\x01")}});
    mkdir((cachedir_ + "/.list").c_str(), 0755);  // the list cannot replace a folder
    // Both versions rebuild the cache table first. Version 0 would go on to the titles, so it also
    // shows that a failed list ends the run before the next step.
    for (int version : {-1, 0}) {
        RunResult r = run(0, version, "amazonclouddrive");
        EXPECT_EQ(r.status, 1) << version;
        EXPECT_TRUE(contains(general_log(), "one_meta_one_cache rc=")) << general_log();
        EXPECT_FALSE(cache_row(10).exists);
    }
    // Version 0 stops there: no title is repaired.
    EXPECT_FALSE(Db(filedb_).text("SELECT title FROM items WHERE ino = 11;").has_value());
}

TEST_F(StoremendTest, DirPriorityRebuildReplacesSameInoAndLeavesOthers) {
    // Ino 2 starts with a wrong parent and priority, to tell replacing from skipping rows that
    // exist.
    make_dirpriodb(
        "INSERT INTO items VALUES(2, 9, 0);"     // replaced
        "INSERT INTO items VALUES(50, 1, 1);");  // no such folder any more: kept
    // The file table's own priority column supplies the new values. Ino 10 carries priority 3 too,
    // but it is a regular file and must not get a row.
    make_filedb({{1, 0, 0, std::nullopt, 3},
                 {2, 1, 0, std::nullopt, 2},
                 {3, 2, 0, std::nullopt, 0},
                 {10, 1, 1, attr_blob(0, 100), 3}});
    RunResult r = run(0, -2);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(general_log(), "rebuild dirpriodb from filedb"));
    Db db(dirpriodb_);
    struct Expect {
        int64_t ino, parent, priority;
    };
    for (Expect e : {Expect{1, 0, 3}, Expect{2, 1, 2}, Expect{3, 2, 0}, Expect{50, 1, 1}}) {
        const std::string where = " FROM items WHERE ino = " + std::to_string(e.ino) + ";";
        EXPECT_EQ(db.value("SELECT parent_ino" + where), e.parent) << e.ino;
        EXPECT_EQ(db.value("SELECT priority" + where), e.priority) << e.ino;
    }
    // The three folders and the kept row 50.
    EXPECT_EQ(db.value("SELECT count(*) FROM items;"), 4) << "regular files are left out";
    EXPECT_FALSE(file_exists(cachedir_ + "/.list"));
}

TEST_F(StoremendTest, DirPriorityRebuildFailureRollsBackAndFails) {
    // The trigger refuses the third folder, so the failure comes after inos 1 and 2 were written
    // in the same rebuild.
    make_dirpriodb(
        "INSERT INTO items VALUES(1, 7, 7);"
        "CREATE TRIGGER no_three BEFORE INSERT ON items WHEN new.ino = 3 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    make_filedb(
        {{1, 0, 0, std::nullopt, 3}, {2, 1, 0, std::nullopt, 2}, {3, 2, 0, std::nullopt, 0}});
    RunResult r = run(0, -2);
    EXPECT_EQ(r.status, 1);
    const std::string log = general_log();
    // 19 is SQLITE_CONSTRAINT, the code SQLite gives for RAISE(ABORT). The run itself ends with
    // the more general I/O error.
    EXPECT_TRUE(contains(log, "callback_insert_dir_priority sqlite3_step: rc=19")) << log;
    EXPECT_TRUE(contains(log, "fuse_db_compatible: Input/output error")) << log;
    Db db(dirpriodb_);
    // Ino 1 would have become 3 and ino 2 would be a second row; the old 7 and a count of 1 show
    // that both were undone.
    EXPECT_EQ(db.value("SELECT priority FROM items WHERE ino = 1;"), 7);
    EXPECT_EQ(db.value("SELECT count(*) FROM items;"), 1);
}

// True while `pid` holds open a list it is writing in `cachedir`: a
// temporary name there, or a file without a name.
bool writing_list(pid_t pid, const std::string& cachedir) {
    // Looks from outside at the links under /proc, one for each open descriptor, so the program
    // needs no hook for the test.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (!dir) return false;
    bool found = false;
    while (struct dirent* e = readdir(dir)) {
        char target[4096];
        // readlink does not end the text with a zero byte, so the string below is built from the
        // returned length. The entries "." and ".." are not links and fail here, as does a
        // descriptor closed in the meantime.
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string t(target, static_cast<size_t>(n));
        // Linux adds " (deleted)" to the target of an open file that has no name, which covers a
        // list written without one; ".tmp" covers a named temporary file.
        if (t.rfind(cachedir + "/", 0) == 0 && (contains(t, ".tmp") || contains(t, " (deleted)")))
            found = true;
    }
    closedir(dir);
    return found;
}

// A run killed while it writes its list leaves no list behind, and what an
// earlier killed run left is removed.
TEST_F(StoremendTest, RunKilledWhileWritingItsListLeavesNothing) {
    {
        Db db(filedb_);
        // 300000 files make the list long enough in the writing to be caught. One recursive
        // statement fills the table quickly, and the enclosing block closes the connection before
        // the program starts.
        db.exec(
            "CREATE TABLE items(ino INTEGER PRIMARY KEY, parent_ino INTEGER, file_type INTEGER,"
            " attr BLOB, priority INTEGER, display_title TEXT, title TEXT);"
            "INSERT INTO items(ino, parent_ino, file_type) VALUES(1, 0, 0);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)"
            " INSERT INTO items(ino, parent_ino, file_type, attr) SELECT 100 + i, 1, 1,"
            " zeroblob(144) FROM n;");
    }
    // Gives a process number that belonged to a real process which has ended and been reaped, so
    // the temporary file named after it looks like the remains of a killed run.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string left = cachedir_ + "/.list.tmp" + std::to_string(gone);
    ferry_test::write_file(left, std::string(5000, 'l'));

    ferry_test::Process p(args(0, -1, "other"), {}, tmp_.path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool seen = false;
    // Polls without sleeping, because the list is open for a short time. It stops when the list is
    // seen, when the program ends, or after 30 seconds, so it cannot hang.
    while (!(seen = writing_list(p.pid(), cachedir_)) && p.running() &&
           std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_TRUE(seen) << "the run ended before its list was seen";
    p.signal(SIGKILL);
    // Process reports a death by signal in the way a shell does, 128 plus the signal number, here
    // 137. An exit of its own before the signal would give another value.
    EXPECT_EQ(p.wait(), 128 + SIGKILL);
    // Goes through the whole folder, so it finds the killed run's own temporary file as well as
    // the one planted under the ended process number.
    DIR* dir = opendir(cachedir_.c_str());
    ASSERT_NE(dir, nullptr);
    while (struct dirent* e = readdir(dir)) EXPECT_FALSE(contains(e->d_name, ".tmp")) << e->d_name;
    closedir(dir);
    EXPECT_FALSE(file_exists(cachedir_ + "/.list"));
}

// Runs the program with standard error on a terminal; what it wrote there.
std::string run_on_terminal(const std::vector<std::string>& argv, int* status) {
    int master = -1;
    // The child gets the terminal as all three standard streams. Standard output is then sent to
    // /dev/null, so what the parent reads comes from standard error.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        std::vector<char*> args;
        // execv wants pointers to non-const characters but does not change the strings; the list
        // must end with a null pointer.
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached when execv fails; 127 then arrives in status, where it cannot pass for a
        // successful run.
        _exit(127);
    }
    std::string out;
    char buf[4096];
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        // Gives up after 30 seconds without output. Reading goes on while the program runs, since
        // a full terminal buffer would block its writes.
        if (poll(&p, 1, 30000) <= 0) break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the program has gone
        out.append(buf, static_cast<size_t>(n));
    }
    // Closed before waiting: a program still running is then hung up by the loss of its terminal,
    // where waiting first could block for good.
    close(master);
    int ws = 0;
    waitpid(pid, &ws, 0);
    *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return out;
}

TEST_F(StoremendTest, ProgressLineOnATerminalOnly) {
    std::vector<FileRow> rows = {{1, 0, 0, std::nullopt, 1}};
    // Inos 100 to 2599 are 2500 files, the total in the progress line; the folder in row 1 is not
    // counted.
    for (int64_t ino = 100; ino < 2600; ino++) rows.push_back({ino, 1, 1, attr_blob(0, 1)});
    make_filedb(rows);
    int status = -1;
    std::string tty = run_on_terminal(args(0, -1, "other"), &status);
    ASSERT_EQ(status, 0) << tty;
    // The line is expected at 1024 rows and again at the end, although 2500 is not a multiple of
    // 1024.
    EXPECT_TRUE(contains(tty, "rebuild cachedb: 1024/2500 rows")) << tty;
    EXPECT_TRUE(contains(tty, "rebuild cachedb: 2500/2500 rows")) << tty;

    // The same rebuild again, standard error in a file: no progress line.
    remove_outputs();
    make_filedb(rows);
    RunResult r = run(0, -1);
    ASSERT_EQ(r.status, 0);
    EXPECT_FALSE(contains(r.err, "rows")) << r.err;
}

}  // namespace
}  // namespace storemend_test
