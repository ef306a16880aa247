/*
 * Exercises the SQLite-backed table layer and the binary list files written from its queries. The
 * list tests open a table with file_open, fill its items table, write a query's rows to a file
 * through sqldb_count_stmt and read them back in batches through readfile_callback. Failures are
 * judged by the return value together with errno, which is usually cleared first so that a stale
 * value cannot satisfy the check. The fixture owns one scratch directory and one table handle per
 * test. The last tests use the operations of real tables, including a delete that races lookups on
 * another thread.
 */
#include "zbcommon/sqldb.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zbcommon/asevdb.h"
#include "zbcommon/downloaddb.h"
#include "zbcommon/tables.h"

namespace fs = std::filesystem;

namespace {

// Counts destroy hook runs across the whole process, so SetUp must zero it before each fixture
// test for exact checks to hold.
int g_destroyed = 0;

// IF NOT EXISTS lets the same hook run again on a database file that already has the table, so
// reopening the file keeps its rows.
int test_create(file_t* f) {
    return sqldb_exec(
        f->db,
        "CREATE TABLE IF NOT EXISTS items (ino INTEGER PRIMARY KEY, size INTEGER, mtime INTEGER);");
}
void test_destroy(file_t*) {
    ++g_destroyed;
}
// Fails the way a create hook reports trouble: errno is set first, then -1 is returned.
// OpenFailures checks that file_open passes this errno on to its caller.
int failing_create(file_t*) {
    errno = EROFS;
    return -1;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const file_operations_t test_ops = {.name = "test", .create = test_create, .destroy = test_destroy};
const file_operations_t failing_ops = {
    .name = "failing", .create = failing_create, .destroy = test_destroy};
// Has no hooks, which suits opening a database whose table already exists, above all read-only,
// where a CREATE statement would have no business running.
const file_operations_t bare_ops = {.name = "bare", .create = nullptr, .destroy = nullptr};
#pragma GCC diagnostic pop

// Returns the first column of the first row, or -1 when the statement yields no row. A stored -1
// looks the same, so use it for queries whose expected result is something else.
int64_t scalar(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    int64_t v = -1;
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

class SqldbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zbsqlXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        g_destroyed = 0;
    }
    // Runs after failed tests too, so table may still be null here; file_close accepts that. A
    // test that closes the table itself must set it to null or reopen it, or the handle would be
    // closed twice.
    void TearDown() override {
        file_close(table);
        fs::remove_all(dir);
    }
    // Inserts rows 1 to rows as (i, i * 1000, -i), so row 3 is (3, 3000, -3). Later checks compute
    // their expected values from this pattern. One transaction covers the inserts, which saves a
    // commit per row.
    void fill(int rows) {
        ASSERT_EQ(sqldb_begin_transaction(table->db), 0);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(table->db, "INSERT INTO items VALUES (?, ?, ?);", -1, &st, nullptr),
            SQLITE_OK);
        for (int i = 1; i <= rows; i++) {
            sqlite3_bind_int64(st, 1, i);
            sqlite3_bind_int64(st, 2, int64_t(i) * 1000);
            sqlite3_bind_int64(st, 3, -int64_t(i));
            ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
            // A statement that has been stepped must be reset before new values can be bound to
            // it; without this the next round's binds would fail.
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        ASSERT_EQ(sqldb_commit_transaction(table->db), 0);
    }
    // Runs sql through sqldb_count_stmt and returns its result, the row count or -1. It uses
    // EXPECT because gtest's ASSERT macros only work in functions that return void.
    int64_t write_list(const char* sql, const std::string& path, int columns, void* arg = nullptr,
                       sqldb_fetch_row_t fetch = nullptr) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(table->db, sql, -1, &st, nullptr), SQLITE_OK)
            << sqlite3_errmsg(table->db);
        int64_t n = sqldb_count_stmt(st, path.c_str(), columns, arg, fetch);
        // The callers check errno from sqldb_count_stmt, and the cleanup calls below may change
        // it, so it is saved here and put back just before returning.
        int e = errno;
        sqlite3_reset(st);
        sqlite3_finalize(st);
        errno = e;
        return n;
    }
    fs::path dir;
    file_t* table = nullptr;
};

// Gathers what a list reader delivers: values joined in order, and the size of each batch, counted
// in values and not in rows.
struct collected_t {
    std::vector<int64_t> values;
    std::vector<int> counts;
    int fail_at = -1;  // batch number whose callback fails
};

int collect(readfile_ctx_t* ctx, int64_t* values, int count) {
    auto* c = static_cast<collected_t*>(ctx->arg);
    // Recorded before the failure check, so a refused batch still appears in counts while its
    // values do not. The index of the current batch is therefore the size minus one, and the
    // default fail_at of -1 matches none.
    c->counts.push_back(count);
    if (static_cast<int>(c->counts.size()) - 1 == c->fail_at) {
        errno = ENOSPC;
        return -1;
    }
    c->values.insert(c->values.end(), values, values + count);
    return 0;
}

// Builds four output values from a query with only three result columns: the second is shifted by
// the number behind arg and the fourth is made up. The columns argument is thus the width of a
// list row, not that of the query.
int fetch_four(sqlite3_stmt* st, int64_t* values, int columns, void* arg) {
    EXPECT_EQ(columns, 4);
    int64_t add = *static_cast<int64_t*>(arg);
    values[0] = sqlite3_column_int64(st, 0);
    values[1] = sqlite3_column_int64(st, 1) + add;
    values[2] = sqlite3_column_int64(st, 2);
    values[3] = 0;
    return 0;
}

// Fails on the row whose first column is 10, which lies in the middle of the 20 rows the test
// fills in, so the failure comes when writing is already under way.
int fetch_fails(sqlite3_stmt* st, int64_t*, int, void*) {
    if (sqlite3_column_int64(st, 0) == 10) {
        errno = EOVERFLOW;
        return -1;
    }
    return 0;
}

// Shape expected by sqldb_count_stmt: the first row carries the row count, the data rows follow.
// The extra 0 pads the count row, since both sides of a UNION ALL need the same number of columns.
const char* kTwoColumns = "SELECT count(*), 0 FROM items UNION ALL SELECT ino, size FROM items;";

}  // namespace

TEST_F(SqldbTest, InMemoryOpenClose) {
    // The address of g_destroyed serves only as a recognisable pointer, to see that file_open
    // stores its last argument in arg unchanged.
    table = file_open(nullptr, &test_ops, "rw", 0, &g_destroyed);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->fops, &test_ops);
    EXPECT_EQ(table->arg, &g_destroyed);
    EXPECT_EQ(table->accessed, 0);
    EXPECT_EQ(pthread_mutex_lock(&table->lock), 0);
    EXPECT_EQ(pthread_mutex_unlock(&table->lock), 0);
    EXPECT_EQ(scalar(table->db, "SELECT count(*) FROM items;"), 0);
    file_close(table);
    // Cleared so that TearDown does not close the same handle again.
    table = nullptr;
    EXPECT_EQ(g_destroyed, 1);
    file_close(nullptr);
}

TEST_F(SqldbTest, FileOpenKeepsRows) {
    std::string path = (dir / "cache.db").string();
    table = file_open(path.c_str(), &test_ops, "rw", 0, nullptr);
    ASSERT_NE(table, nullptr);
    fill(10);
    file_close(table);
    table = file_open(path.c_str(), &test_ops, "rw", 0, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(scalar(table->db, "SELECT count(*) FROM items;"), 10);
    file_close(table);
    // The third open is read-only. The sum expected below is 1000 * (1 + 2 + ... + 10) = 55000,
    // and the DELETE must be refused with EROFS.
    table = file_open(path.c_str(), &bare_ops, "r", 0, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(scalar(table->db, "SELECT sum(size) FROM items;"), 55000);
    errno = 0;
    EXPECT_EQ(sqldb_exec(table->db, "DELETE FROM items;"), -1);
    EXPECT_EQ(errno, EROFS);
}

// Each failure of a real database reaches the caller as the errno that names
// it, the same from the library's statements and from every table's own.
TEST_F(SqldbTest, FailuresOfARealDatabaseKeepTheirMeaning) {
    std::string path = (dir / "t.db").string();
    table = file_open(path.c_str(), &test_ops, "rw", 0, nullptr);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(sqldb_exec(table->db, "INSERT INTO items VALUES (1, 2, 3);"), 0);

    errno = 0;
    EXPECT_EQ(sqldb_exec(table->db, "INSERT INTO items VALUES (1, 5, 6);"), -1);
    EXPECT_EQ(errno, EEXIST) << "a key that is already there";

    // A second connection holds the write lock; the first may not wait.
    file_t* other = file_open(path.c_str(), &bare_ops, "rw", 0, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(sqldb_begin_transaction(other->db), 0);
    // With no busy timeout the call returns at once instead of waiting for the other connection.
    // That the begin itself fails, although neither side has written anything, shows that a
    // transaction takes the write lock at its start and not at its first write.
    sqlite3_busy_timeout(table->db, 0);
    errno = 0;
    EXPECT_EQ(sqldb_begin_transaction(table->db), -1);
    EXPECT_EQ(errno, EBUSY) << "another writer";
    ASSERT_EQ(sqldb_rollback_transaction(other->db), 0);
    file_close(other);

    // The database may not grow past its current pages.
    ASSERT_EQ(sqldb_exec(table->db, "PRAGMA max_page_count = 1;"), 0);
    // SQLite does not lower the limit below the current size, so the page count is read and set as
    // the exact limit. Any insert that needs a new page then fails.
    int64_t pages = scalar(table->db, "PRAGMA page_count;");
    ASSERT_EQ(
        sqldb_exec(table->db, ("PRAGMA max_page_count = " + std::to_string(pages) + ";").c_str()),
        0);
    errno = 0;
    // The recursion yields i from 11 to 110, so 100 rows of 100000 bytes each, about 10 MB, far
    // more than the existing pages can hold. The keys start above the existing row 1, so that a
    // duplicate key cannot be the cause of the failure.
    EXPECT_EQ(sqldb_exec(table->db,
                         "WITH RECURSIVE n(i) AS (SELECT 11 UNION ALL SELECT i + 1 FROM n"
                         " WHERE i < 110) INSERT INTO items SELECT i, zeroblob(100000), 0 FROM n;"),
              -1);
    EXPECT_EQ(errno, ENOSPC) << "a full database";
}

// The same mapping from a table's own statements: a directory-priority lookup
// while another program writes the database (a rollback-journal one, as
// older versions left them, where a writer shuts readers out).
TEST_F(SqldbTest, TableLookupOnALockedDatabaseIsBusy) {
    std::string path = (dir / "dirprio.db").string();
    sqlite3* writer = nullptr;
    // Opened directly through SQLite, so the file stays in the default rollback-journal mode, in
    // which an exclusive transaction also blocks readers.
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer,
                           "CREATE TABLE items(ino INTEGER PRIMARY KEY, parent_ino INTEGER,"
                           " priority INTEGER); INSERT INTO items VALUES (7, 1, 3);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    table = file_open(path.c_str(), &dirpriodb_operations, "r", 0, nullptr);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->fops->get_priority(table, 7), 3);

    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; UPDATE items SET priority = 1;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(table->db, 0);
    errno = 0;
    EXPECT_EQ(table->fops->get_priority(table, 7), -1);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(sqlite3_exec(writer, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    // The uncommitted priority of 1 was rolled back, so 3 is read again. It also shows that a
    // lookup that failed as busy leaves the table usable for the next one.
    EXPECT_EQ(table->fops->get_priority(table, 7), 3);
}

// SQLite keeps the primary code in the low byte of an extended one: SQLITE_BUSY_SNAPSHOT is 517,
// and 517 & 0xff is 5, SQLITE_BUSY. SQLITE_DONE is no error at all, yet still has to give a
// nonzero errno, here EIO.
TEST(SqldbErrno, ExtendedCodesMapAsTheirPrimaryCode) {
    struct {
        int rc;
        int expected;
    } cases[] = {
        {SQLITE_IOERR_SHORT_READ, EIO},
        {SQLITE_BUSY_SNAPSHOT, EBUSY},
        {SQLITE_LOCKED_SHAREDCACHE, EBUSY},
        {SQLITE_READONLY_DBMOVED, EROFS},
        {SQLITE_CONSTRAINT_PRIMARYKEY, EEXIST},
        {SQLITE_CANTOPEN_ISDIR, ENOENT},
        {SQLITE_CORRUPT, EIO},
        {SQLITE_DONE, EIO},
    };
    for (const auto& c : cases) EXPECT_EQ(sqldb_errno(c.rc), c.expected) << "rc=" << c.rc;
}

TEST_F(SqldbTest, OpenFailures) {
    errno = 0;
    EXPECT_EQ(file_open((dir / "missing" / "x.db").c_str(), &test_ops, "rw", 0, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // Mode "r" must not create a missing database, while "rw" does so in other tests.
    EXPECT_EQ(file_open((dir / "absent.db").c_str(), &test_ops, "r", 0, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(file_open(nullptr, &failing_ops, "rw", 0, nullptr), nullptr);
    EXPECT_EQ(errno, EROFS);
    // Neither the failed opens nor the failing create hook led to a destroy call: destroy pairs
    // only with a create that succeeded.
    EXPECT_EQ(g_destroyed, 0);
    errno = 0;
    EXPECT_EQ(file_open(nullptr, &test_ops, "rw", 1, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(file_open(nullptr, &test_ops, "w+", 0, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(file_open(nullptr, nullptr, "rw", 0, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SqldbTest, Transactions) {
    table = file_open(nullptr, &test_ops, "rw", 0, nullptr);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(sqldb_begin_transaction(table->db), 0);
    ASSERT_EQ(sqldb_exec(table->db, "INSERT INTO items VALUES (1, 2, 3);"), 0);
    ASSERT_EQ(sqldb_rollback_transaction(table->db), 0);
    EXPECT_EQ(scalar(table->db, "SELECT count(*) FROM items;"), 0);
    ASSERT_EQ(sqldb_begin_transaction(table->db), 0);
    ASSERT_EQ(sqldb_exec(table->db, "INSERT INTO items VALUES (1, 2, 3);"), 0);
    ASSERT_EQ(sqldb_commit_transaction(table->db), 0);
    EXPECT_EQ(scalar(table->db, "SELECT count(*) FROM items;"), 1);
    errno = 0;
    // SQLite reports a rollback without a transaction as its general error, just like the syntax
    // error below, and both arrive as EIO.
    EXPECT_EQ(sqldb_rollback_transaction(table->db), -1);  // none active
    EXPECT_EQ(errno, EIO);
    errno = 0;
    EXPECT_EQ(sqldb_exec(table->db, "NOT SQL AT ALL;"), -1);
    EXPECT_EQ(errno, EIO);
    errno = 0;
    EXPECT_EQ(sqldb_exec(nullptr, "SELECT 1;"), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SqldbTest, FileTransactions) {
    std::string path = (dir / "t.db").string();
    table = file_open(path.c_str(), &test_ops, "rw", 0, nullptr);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(sqldb_begin_transaction(table->db), 0);
    ASSERT_EQ(sqldb_exec(table->db, "INSERT INTO items VALUES (1, 2, 3);"), 0);
    ASSERT_EQ(sqldb_rollback_transaction(table->db), 0);
    ASSERT_EQ(sqldb_begin_transaction(table->db), 0);
    ASSERT_EQ(sqldb_exec(table->db, "INSERT INTO items VALUES (4, 5, 6);"), 0);
    ASSERT_EQ(sqldb_commit_transaction(table->db), 0);
    // A sum of 4 proves both halves at once: row 1 was rolled back and row 4 was committed. Had
    // both stayed, the sum would be 5.
    EXPECT_EQ(scalar(table->db, "SELECT sum(ino) FROM items;"), 4);
}

TEST_F(SqldbTest, ListRoundTripInBatches) {
    table = file_open(nullptr, &test_ops, "rw", 0, nullptr);
    ASSERT_NE(table, nullptr);
    fill(5000);
    std::string path = (dir / ".corrupt").string();
    ASSERT_EQ(write_list(kTwoColumns, path, 2), 5000);
    // A list is a 24-byte header followed by 8 bytes per value, so 5000 rows of 2 columns take 24
    // + 80000 = 80024 bytes.
    EXPECT_EQ(fs::file_size(path), 24u + 5000u * 2 * 8);

    collected_t c;
    readfile_ctx_t ctx{};
    ctx.arg = &c;
    ctx.db = table;
    ctx.callback = collect;
    ASSERT_EQ(readfile_callback(path.c_str(), &ctx), 0);
    // The list must be long enough to need several batches, otherwise the test would say nothing
    // about how rows are divided among them.
    ASSERT_GT(c.counts.size(), 1u);
    size_t total = 0;
    for (int n : c.counts) {
        // A batch holds whole rows only, so a callback can step through it by the column count
        // without carrying a partial row over to the next call.
        EXPECT_EQ(n % 2, 0);
        total += static_cast<size_t>(n);
    }
    ASSERT_EQ(total, 10000u);
    ASSERT_EQ(c.values.size(), 10000u);
    for (int i = 0; i < 5000; i++) {
        EXPECT_EQ(c.values[2 * i], i + 1);
        EXPECT_EQ(c.values[2 * i + 1], int64_t(i + 1) * 1000);
    }
    // Nothing is left behind but the list itself.
    int files = 0;
    for (auto& e : fs::directory_iterator(dir)) {
        (void)e;
        files++;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(SqldbTest, ListWithRowReaderAndNegativeValues) {
    table = file_open(nullptr, &test_ops, "rw", 0, nullptr);
    ASSERT_NE(table, nullptr);
    fill(3000);
    std::string path = (dir / ".list").string();
    int64_t add = 7;
    ASSERT_EQ(
        write_list("SELECT count(*), 0, 0 FROM items UNION ALL SELECT ino, size, mtime FROM items;",
                   path, 4, &add, fetch_four),
        3000);
    collected_t c;
    readfile_ctx_t ctx{};
    ctx.arg = &c;
    ctx.callback = collect;
    ctx.flag = 1;
    ASSERT_EQ(readfile_callback(path.c_str(), &ctx), 0);
    ASSERT_EQ(c.values.size(), 12000u);
    for (int n : c.counts) EXPECT_EQ(n % 4, 0);
    for (int i = 0; i < 3000; i++) {
        EXPECT_EQ(c.values[4 * i], i + 1);
        // Row 1 has size 1000 and comes back as 1007, which shows that the values come from the
        // row reader and not straight from the query.
        EXPECT_EQ(c.values[4 * i + 1], int64_t(i + 1) * 1000 + 7);
        EXPECT_EQ(c.values[4 * i + 2], -int64_t(i + 1));
        EXPECT_EQ(c.values[4 * i + 3], 0);
    }
}

TEST_F(SqldbTest, CountZeroStillWritesTheFile) {
    table = file_open(nullptr, &test_ops, "rw", 0, nullptr);
    ASSERT_NE(table, nullptr);
    std::string path = (dir / ".upload").string();
    ASSERT_EQ(write_list("SELECT count(*) FROM items UNION ALL SELECT ino FROM items;", path, 1),
              0);
    ASSERT_TRUE(fs::exists(path));
    // Zero rows still produce a valid list made of the header alone. Reading it succeeds without a
    // single callback, so an empty list differs from a missing one, which gives ENOENT.
    EXPECT_EQ(fs::file_size(path), 24u);
    collected_t c;
    readfile_ctx_t ctx{};
    ctx.arg = &c;
    ctx.callback = collect;
    EXPECT_EQ(readfile_callback(path.c_str(), &ctx), 0);
    EXPECT_TRUE(c.counts.empty());
}

TEST_F(SqldbTest, ListReplacesAnOlderFile) {
    table = file_open(nullptr, &test_ops, "rw", 0, nullptr);
    ASSERT_NE(table, nullptr);
    fill(5);
    std::string path = (dir / ".kicked1").string();
    { std::ofstream(path) << std::string(1000, 'g'); }
    ASSERT_EQ(write_list(kTwoColumns, path, 2), 5);
    // The new list takes 24 + 80 = 104 bytes, far fewer than the 1000 that were there, so any
    // leftover tail of the old content would show in the size.
    EXPECT_EQ(fs::file_size(path), 24u + 5u * 16);
}

// Whatever is planted at the list's name or at its temporary name (a link
// to a file elsewhere, a second name of such a file), the list is written
// to a file of its own: the file elsewhere keeps its bytes. With and without
// an older list in place.
TEST_F(SqldbTest, ListIsNeverWrittenThroughWhatIsPlantedAtItsNames) {
    table = file_open(nullptr, &test_ops, "rw", 0, nullptr);
    ASSERT_NE(table, nullptr);
    fill(5);
    const std::string path = (dir / ".upload").string();
    // Has to match the temporary name the list writer builds from the path and its process id. If
    // the two drift apart, the cases that plant something there would pass without testing it.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    const std::string outside = (dir / "outside").string();
    const std::string kept = "the bytes of a file outside the cache";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool older_list;
    };
    const std::vector<Case> cases = {
        {"link at the temporary name", [&] { fs::create_symlink(outside, tmp); }, false},
        {"link at the temporary name, older list", [&] { fs::create_symlink(outside, tmp); }, true},
        {"second name at the temporary name", [&] { fs::create_hard_link(outside, tmp); }, false},
        {"second name at the temporary name, older list",
         [&] { fs::create_hard_link(outside, tmp); }, true},
        {"link at the name", [&] { fs::create_symlink(outside, path); }, false},
        {"second name at the name", [&] { fs::create_hard_link(outside, path); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from nothing. fs::remove deletes a link itself and not its target. The
        // outside file is written again before planting, because a hard link needs an existing
        // file.
        for (const std::string& p : {path, tmp, outside}) fs::remove(p);
        { std::ofstream(outside) << kept; }
        if (c.older_list) {
            ASSERT_EQ(write_list(kTwoColumns, path, 2), 5);
        }
        // Planting comes after the older list is written, since that write uses the temporary name
        // as well and would disturb what was placed there.
        c.plant();
        ASSERT_EQ(write_list(kTwoColumns, path, 2), 5) << strerror(errno);
        std::ifstream in(outside, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kept);
        EXPECT_FALSE(fs::is_symlink(path));
        // A count of 1 means the finished list shares its file with no other name, which the
        // symlink check alone would not reveal.
        EXPECT_EQ(fs::hard_link_count(path), 1u);
        collected_t got;
        readfile_ctx_t ctx{};
        ctx.arg = &got;
        ctx.callback = collect;
        ASSERT_EQ(readfile_callback(path.c_str(), &ctx), 0);
        EXPECT_EQ(got.values, (std::vector<int64_t>{1, 1000, 2, 2000, 3, 3000, 4, 4000, 5, 5000}));
    }
}

// Temporary names of writers that died go; those of a live writer, other
// names and folders stay.
TEST_F(SqldbTest, StaleTemporaryListsAreRemoved) {
    pid_t child = fork();
    // _exit skips the exit handlers and stream buffers inherited from the test process, which
    // would otherwise run or be flushed twice.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);  // its pid now names no process
    const std::string dead = std::to_string(child);
    // The parent of the test process serves as a writer that is still running.
    const std::string live = std::to_string(getppid());
    // A leftover that carries this process's own id counts as stale too, although the process is
    // alive.
    const std::vector<std::string> stale = {".list.tmp" + dead, ".kicked12.tmp" + dead,
                                            ".upload.tmp" + std::to_string(getpid())};
    const std::vector<std::string> kept = {".upload.tmp" + live, ".upload", "12", ".corrupt.tmp",
                                           ".kicked1.tmpx"};
    for (const std::string& n : stale) std::ofstream(dir / n) << "x";
    for (const std::string& n : kept) std::ofstream(dir / n) << "x";
    fs::create_symlink(dir / "elsewhere", dir / (".corrupt.tmp" + dead));  // dangling
    fs::create_directory(dir / (".dir.tmp" + dead));

    // Four entries go: the three stale files and the dangling link. The directory stays although
    // its name fits the pattern and its id is dead.
    EXPECT_EQ(sqldb_remove_stale_lists(dir.c_str()), 4);
    for (const std::string& n : stale) EXPECT_FALSE(fs::exists(dir / n)) << n;
    // fs::exists follows links and would report false for a dangling one even if it were still
    // there, so the link itself is examined.
    EXPECT_FALSE(fs::is_symlink(dir / (".corrupt.tmp" + dead)));
    for (const std::string& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
    EXPECT_TRUE(fs::is_directory(dir / (".dir.tmp" + dead)));
    errno = 0;
    EXPECT_EQ(sqldb_remove_stale_lists((dir / "missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SqldbTest, CountStmtFailures) {
    table = file_open(nullptr, &test_ops, "rw", 0, nullptr);
    ASSERT_NE(table, nullptr);
    fill(20);
    std::string path = (dir / ".list").string();
    errno = 0;
    EXPECT_EQ(write_list(kTwoColumns, path, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // Together with the 0 above this marks the limits: a list has between 1 and 64 columns.
    EXPECT_EQ(write_list(kTwoColumns, path, 65), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(write_list(kTwoColumns, path, 2, nullptr, fetch_fails), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_FALSE(fs::exists(path));
    errno = 0;
    EXPECT_EQ(write_list(kTwoColumns, (dir / "missing" / ".list").string(), 2), -1);
    EXPECT_EQ(errno, ENOENT);
    // A statement that fails while stepping.
    EXPECT_EQ(sqldb_exec(table->db, "CREATE TABLE big (v INTEGER);"), 0);
    // The sum of the largest 64-bit integer and 1 overflows, which SQLite reports only while
    // stepping. The count row comes out first, so the failure strikes after the statement has
    // already delivered a row.
    EXPECT_EQ(sqldb_exec(table->db, "INSERT INTO big VALUES (9223372036854775807), (1);"), 0);
    errno = 0;
    EXPECT_EQ(write_list("SELECT count(*) FROM big UNION ALL SELECT sum(v) FROM big;", path, 1),
              -1);
    EXPECT_EQ(errno, EIO);
    int files = 0;
    for (auto& e : fs::directory_iterator(dir)) {
        (void)e;
        files++;
    }
    EXPECT_EQ(files, 0);  // no temporary file left behind
}

TEST_F(SqldbTest, DamagedListsAreRefusedBeforeAnyCallback) {
    table = file_open(nullptr, &test_ops, "rw", 0, nullptr);
    ASSERT_NE(table, nullptr);
    fill(2000);
    std::string good = (dir / "good").string();
    ASSERT_EQ(write_list(kTwoColumns, good, 2), 2000);
    std::string bytes;
    {
        std::ifstream in(good, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Writes the given bytes as a list and expects the reader to refuse it with want_errno. The
    // empty counts matter most: no callback may have run, even when many whole rows precede the
    // damage.
    auto check = [&](const std::string& content, int want_errno, const char* what) {
        std::string p = (dir / "bad").string();
        { std::ofstream(p, std::ios::binary | std::ios::trunc) << content; }
        collected_t c;
        readfile_ctx_t ctx{};
        ctx.arg = &c;
        ctx.callback = collect;
        errno = 0;
        EXPECT_EQ(readfile_callback(p.c_str(), &ctx), -1) << what;
        EXPECT_EQ(errno, want_errno) << what;
        EXPECT_TRUE(c.counts.empty()) << what;
    };
    // The intact list has 24 + 2000 * 16 = 32024 bytes. Cutting 8 leaves 1999 whole rows and half
    // of one, so the size no longer agrees with the header.
    check(bytes.substr(0, bytes.size() - 8), EIO, "one value short");
    check(bytes.substr(0, bytes.size() - 1), EIO, "one byte short");
    check(bytes + std::string(16, '\0'), EIO, "one row too many");
    check(bytes.substr(0, 10), EIO, "short header");
    check("", EIO, "empty");
    std::string badmagic = bytes;
    badmagic[0] = 'X';
    check(badmagic, EIO, "magic");
    std::string nocols = bytes;
    // The column count is a 4-byte field at offset 8 of the header. The test below changes only
    // its first byte, turning 2 into 65 with the low byte stored first.
    memset(&nocols[8], 0, 4);
    check(nocols, EIO, "zero columns");
    std::string manycols = bytes;
    manycols[8] = 65;
    check(manycols, EIO, "65 columns");
    std::string rows = bytes;
    // Byte 23 is the last one of the header. The huge count must be refused by the reader's own
    // checks, without its size arithmetic wrapping around to something plausible.
    rows[23] = 0x7f;  // absurd row count
    check(rows, EIO, "row count");

    collected_t c;
    readfile_ctx_t ctx{};
    ctx.arg = &c;
    ctx.callback = collect;
    errno = 0;
    EXPECT_EQ(readfile_callback((dir / "absent").c_str(), &ctx), -1);
    EXPECT_EQ(errno, ENOENT);
    ctx.callback = nullptr;
    errno = 0;
    EXPECT_EQ(readfile_callback(good.c_str(), &ctx), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SqldbTest, CallbackFailureStopsAndPropagatesErrno) {
    table = file_open(nullptr, &test_ops, "rw", 0, nullptr);
    ASSERT_NE(table, nullptr);
    fill(5000);
    std::string path = (dir / ".list").string();
    ASSERT_EQ(write_list(kTwoColumns, path, 2), 5000);
    collected_t c;
    // Batches are numbered from 0, so the second one fails. The final count of 2 is one accepted
    // batch plus the refused one, with no call after it.
    c.fail_at = 1;
    readfile_ctx_t ctx{};
    ctx.arg = &c;
    ctx.callback = collect;
    errno = 0;
    EXPECT_EQ(readfile_callback(path.c_str(), &ctx), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(c.counts.size(), 2u);
}

TEST(AgentTables, OpenInMemory) {
    file_t* d = file_open(nullptr, &downloaddb_operations, "rw", 0, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->fops->name, "downloaddb");
    // Succeeds only if the table's create hook made items, since a SELECT on a missing table fails
    // even when there would be no rows to return.
    EXPECT_EQ(sqldb_exec(d->db, "SELECT * FROM items;"), 0);
    file_close(d);
    file_t* a = file_open(nullptr, &asevdb_operations, "rw", 0, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->fops->name, "asevdb");
    file_close(a);
}

namespace {

// Stands for a record reached through the connection table. The fields are atomic because
// callbacks on the looker thread and the test's main thread use them at the same time.
struct probe {
    std::atomic<bool> alive{true};
    std::atomic<int> seen_dead{0};
    std::atomic<int> runs{0};
};

int probe_cb(file_t*, void* address, asevdb_data_t*) {
    auto* p = static_cast<probe*>(address);
    if (!p->alive) ++p->seen_dead;
    // Yielding between the two checks widens the window in which a delete that failed to wait
    // could mark the record dead in the middle of a callback.
    std::this_thread::yield();
    if (!p->alive) ++p->seen_dead;
    ++p->runs;
    return 0;
}

// Marks the probe dead instead of freeing it, so a callback that comes too late is counted in
// seen_dead rather than touching released memory.
void kill_probe(void* arg) {
    static_cast<probe*>(arg)->alive = false;
}

}  // namespace

TEST(AgentTables, ConnectionTableRowsAndTheirLifetime) {
    file_t* a = file_open(nullptr, &asevdb_operations, "rw", 0, nullptr);
    ASSERT_NE(a, nullptr);
    probe one, two;
    EXPECT_EQ(asevdb_insert(a, 1, &one), 0);
    EXPECT_EQ(asevdb_insert(a, 2, &two), 0);
    // The id alone must be unique: the same id is refused with another address.
    EXPECT_EQ(asevdb_insert(a, 1, &two), -1);
    EXPECT_EQ(errno, EEXIST);

    asevdb_data_t rec{};
    rec.asevid = 2;
    rec.callback = probe_cb;
    EXPECT_EQ(asevdb_lookup(a, &rec), 1);
    EXPECT_EQ(rec.address, &two);
    EXPECT_EQ(two.runs, 1);
    rec.asevid = 9;
    EXPECT_EQ(asevdb_lookup(a, &rec), 0);

    // A delete waits for running callbacks, and no lookup finds the row
    // after it: callbacks never see a destroyed record.
    rec.asevid = 1;
    std::atomic<bool> deleted{false};
    std::thread looker([&] {
        // The thread works on its own copy, because a lookup writes the found address into the
        // record it is given.
        asevdb_data_t r = rec;
        for (;;) {
            // Read before the lookup on purpose. If it is true, the delete had returned before
            // this lookup began, so the row must be gone. Read afterwards, it could be true for a
            // lookup that had rightly found the row before the delete.
            const bool was_deleted = deleted;
            const int found = asevdb_lookup(a, &r);
            if (was_deleted) {
                EXPECT_EQ(found, 0);
                break;
            }
        }
    });
    while (one.runs < 1000) std::this_thread::yield();
    EXPECT_EQ(asevdb_delete(a, 1, kill_probe, &one), 0);
    deleted = true;
    looker.join();
    EXPECT_EQ(one.seen_dead, 0);
    EXPECT_FALSE(one.alive);
    EXPECT_EQ(asevdb_delete(a, 1, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    rec.asevid = 2;  // the other row stays
    EXPECT_EQ(asevdb_lookup(a, &rec), 1);
    file_close(a);
}
