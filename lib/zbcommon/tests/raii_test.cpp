#include "zbcommon/raii.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zbcommon/sqldb.h"

namespace {

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// IF NOT EXISTS lets this run again on a file that already has the table, as when a test opens
// t.db a second time.
int items_create(file_t* f) {
    return sqldb_exec(f->db, "CREATE TABLE IF NOT EXISTS items (ino INTEGER PRIMARY KEY);");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The members not named here are zero-initialized, which is what the silenced warning would
// complain about.
const file_operations_t items_ops = {.name = "items", .create = items_create};
#pragma GCC diagnostic pop

// Returns -1 when no row comes back, so a failed query can't be mistaken for an empty table. The
// statement is finalized on return and holds no read lock afterwards.
int64_t count_items(sqlite3* db) {
    sqlite3_stmt* raw = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM items;", -1, &raw, nullptr), SQLITE_OK);
    stmt_ptr stmt(raw);
    return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : -1;
}

class RaiiTable : public ::testing::Test {
  protected:
    void SetUp() override {
        table = file_open((dir / "t.db").c_str(), &items_ops, "rw", 0, nullptr);
        ASSERT_NE(table, nullptr);
    }
    // The table is closed here, before the member `dir` is destroyed.
    void TearDown() override { file_close(table); }
    ferry_test::TempDir dir;
    file_t* table = nullptr;
};

}  // namespace

TEST(FdCloser, OwnsOneDescriptorAndKeepsErrno) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        fd_closer outer;
        {
            fd_closer inner(fd);
            // Ownership moves to `outer`, so the end of inner's scope must leave the descriptor
            // open.
            outer = std::move(inner);
        }
        EXPECT_TRUE(is_open(fd)) << "moved, not closed";
        // Set as the last step before outer's destructor closes the descriptor, so a change could
        // come only from that destructor.
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(is_open(fd));

    fd_closer writer(open("/dev/null", O_WRONLY | O_CLOEXEC));
    int wfd = writer.get();
    // Closing by hand gives the caller the result of close(), which a destructor can't return. The
    // guard is empty afterwards, so neither a second call nor the destructor closes a number that
    // may have been reused.
    EXPECT_EQ(writer.close_now(), 0);
    EXPECT_FALSE(writer.valid());
    EXPECT_FALSE(is_open(wfd));
    EXPECT_EQ(writer.close_now(), 0) << "nothing left to close";
}

TEST(FreeDeleter, ReleasesWithoutTouchingErrno) {
    cstring_ptr text(strdup("x"));
    ASSERT_TRUE(text);
    errno = EOVERFLOW;
    text.reset();
    EXPECT_EQ(errno, EOVERFLOW);
}

TEST_F(RaiiTable, TransactionRollsBackUnlessCommitted) {
    {
        // The constructor begins the transaction. Row 1 is never committed, so leaving the scope
        // must undo it and the count returns to 0; row 2 below is committed and stays.
        transaction_guard tx(table->db);
        ASSERT_TRUE(tx.open());
        ASSERT_EQ(sqldb_exec(table->db, "INSERT INTO items VALUES (1);"), 0);
        errno = EMFILE;  // the failure the caller is returning
    }
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(count_items(table->db), 0);
    {
        transaction_guard tx(table->db);
        ASSERT_EQ(sqldb_exec(table->db, "INSERT INTO items VALUES (2);"), 0);
        ASSERT_EQ(tx.commit(), 0);
    }
    EXPECT_EQ(count_items(table->db), 1);
}

TEST_F(RaiiTable, TransactionThatCannotBeginReportsWhy) {
    file_t* other = file_open((dir / "t.db").c_str(), &items_ops, "rw", 0, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(sqldb_begin_transaction(other->db), 0);
    // With no busy timeout the begin fails at once instead of waiting for the other connection's
    // write lock.
    sqlite3_busy_timeout(table->db, 0);
    {
        transaction_guard tx(table->db);
        EXPECT_FALSE(tx.open());
        errno = 0;
        // commit() on a guard that never began reports the begin's error: errno was cleared just
        // above, so EBUSY must have been kept by the guard.
        EXPECT_EQ(tx.commit(), -1);
        EXPECT_EQ(errno, EBUSY);
    }
    // Nothing to roll back: the other writer's transaction is untouched.
    ASSERT_EQ(sqldb_exec(other->db, "INSERT INTO items VALUES (3);"), 0);
    EXPECT_EQ(sqldb_commit_transaction(other->db), 0);
    file_close(other);
    EXPECT_EQ(count_items(table->db), 1);
}

namespace {

// Records the steps a transaction took; commit fails when told to.
struct recorded_steps {
    // Points to the test's own vector, which outlives the guard, so steps taken by the destructor
    // can still be read.
    std::vector<std::string>* log;
    bool commit_fails;
    int begin() {
        log->push_back("begin");
        return 0;
    }
    int commit() {
        log->push_back("commit");
        if (!commit_fails) return 0;
        errno = ENOSPC;
        return -1;
    }
    int rollback() {
        log->push_back("rollback");
        errno = EIO;  // must not replace the caller's
        return 0;
    }
};

}  // namespace

TEST(BasicTransaction, FailedCommitIsRolledBackAndKeepsItsError) {
    std::vector<std::string> log;
    {
        // The arguments initialize recorded_steps. errno is checked both after commit() and after
        // the scope, so the rollback's EIO must not show through at either point, and the log
        // allows only one rollback.
        basic_transaction<recorded_steps> tx(&log, true);
        EXPECT_EQ(tx.commit(), -1);
        EXPECT_EQ(errno, ENOSPC);
    }
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(log, (std::vector<std::string>{"begin", "commit", "rollback"}));
}

TEST_F(RaiiTable, StatementInUseIsResetAtScopeEnd) {
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(table->db, "SELECT ?1;", -1, &raw, nullptr), SQLITE_OK);
    stmt_ptr stmt(raw);
    {
        // stmt_use only borrows the statement; stmt_ptr still owns it, which is why it can be
        // stepped again after this scope.
        stmt_use q(stmt.get());
        q.bind(1, 42);
        ASSERT_EQ(sqlite3_step(q.get()), SQLITE_ROW);
        EXPECT_TRUE(sqlite3_stmt_busy(q.get()));
    }
    EXPECT_FALSE(sqlite3_stmt_busy(stmt.get())) << "a busy statement holds a read snapshot";
    // sqlite3_reset alone keeps bindings, so a NULL here instead of 42 means that they were
    // cleared too.
    ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_type(stmt.get(), 0), SQLITE_NULL) << "bindings cleared";
    sqlite3_reset(stmt.get());
}

TEST_F(RaiiTable, TableLockExcludesOtherThreadsForItsScope) {
    // Starts as true so that the EXPECT_FALSE below holds only if the thread really ran and was
    // refused.
    std::atomic<bool> got{true};
    {
        table_lock lock(table);
        // The attempt is made on another thread because exclusion between threads is what matters,
        // and a successful trylock is undone by the thread that made it. The join makes the result
        // ready to check.
        std::thread([&] {
            got = pthread_mutex_trylock(&table->lock) == 0;
            if (got) pthread_mutex_unlock(&table->lock);
        }).join();
        EXPECT_FALSE(got);
    }
    std::thread([&] {
        got = pthread_mutex_trylock(&table->lock) == 0;
        if (got) pthread_mutex_unlock(&table->lock);
    }).join();
    EXPECT_TRUE(got);
}
