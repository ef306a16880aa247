// The cache table: one row per cache file (docs/cache-table.md). The cache
// space manager calls the row operations with its own lock held; each
// operation also takes the table's `lock` around its statements, because
// setkickable may come from a thread that does not hold the manager's lock.
//
// Every changing operation reads its row and changes it in one transaction of
// its own (nested in the caller's, when one is open), and reports the change
// of the row's dirty and pinned bytes through the record's callbacks only
// after that committed: a failed operation changes neither table nor figures.
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "zbcommon/log.h"
#include "zbcommon/raii.h"
#include "zbcommon/sqldb.h"
#include "zbcommon/status.h"

namespace {

constexpr int kPinned = 3;
constexpr int kReadCache = 2;
constexpr int kExpireBatch = 256;

// Row sets that lookups filter on; each has a partial index of the same terms
// so that the planner can use it.
#define DIRTY_ROWS "dirty != 0"
#define PINNED_ROWS "dirty = 0 AND priority = 3"
#define EXPIRE1_ROWS "dirty = 0 AND priority != 3 AND priority != 2 AND size > 0 AND kickable != 0"
#define EXPIRE2_ROWS "dirty = 0 AND priority != 3 AND size > 0 AND kickable != 0"

// items_emptying holds the rows that invalidate emptied whose cache files
// may not be empty yet (docs/cache-table.md).
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS items(ino INTEGER PRIMARY KEY, mtime INTEGER, size INTEGER,"
    " dirty INTEGER, priority INTEGER, state INTEGER, atime INTEGER NOT NULL DEFAULT 0,"
    " kickable INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE IF NOT EXISTS items_emptying(ino INTEGER PRIMARY KEY);";

constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS items_dirty ON items(size) WHERE " DIRTY_ROWS
    ";"
    "CREATE INDEX IF NOT EXISTS items_pinned ON items(atime, size) WHERE " PINNED_ROWS
    ";"
    "CREATE INDEX IF NOT EXISTS items_expire1 ON items(atime) WHERE " EXPIRE1_ROWS
    ";"
    "CREATE INDEX IF NOT EXISTS items_expire2 ON items(atime) WHERE " EXPIRE2_ROWS ";";

enum stmt_id {
    ST_GET_ROW,
    ST_INSERT_NEW,
    ST_INSERT,
    ST_SET_ROW,
    ST_CLEANDIRTY,
    ST_SETKICKABLE,
    ST_UNLINK,
    ST_INVALIDATE,
    ST_EXPIRE1,
    ST_EXPIRE2,
    ST_EXPIRE_ROW,
    ST_PINNED_LRU,
    ST_KICKED_LIST,
    ST_MARK_EMPTYING,
    ST_UNMARK_EMPTYING,
    ST_MARKED,
    ST_BEGIN,
    ST_COMMIT,
    ST_ROLLBACK,
    ST_COUNT,
};

// The charges are computed by the same predicates as the sums they must
// agree with, so rows written by other programs (NULLs, other dirty values)
// are charged exactly as the sums count them.
constexpr const char* kStatements[ST_COUNT] = {
    "SELECT COALESCE(size, 0), COALESCE(dirty != 0, 0), COALESCE(priority, 0),"
    " COALESCE(state, 1), COALESCE(mtime, 0),"
    " CASE WHEN " DIRTY_ROWS
    " THEN COALESCE(size, 0) ELSE 0 END,"
    " CASE WHEN " PINNED_ROWS
    " THEN COALESCE(size, 0) ELSE 0 END"
    " FROM items WHERE ino = ?1;",
    "INSERT INTO items(ino, mtime, size, dirty, priority, state, atime, kickable)"
    " VALUES(?1, ?2, 0, ?3, ?4, ?5, ?6, 1);",
    "INSERT OR REPLACE INTO items(ino, mtime, size, dirty, priority, state, atime, kickable)"
    " VALUES(?1, ?2, 0, ?3, ?4, ?5, ?6, 1);",
    "UPDATE items SET size = ?2, dirty = ?3, priority = ?4, atime = COALESCE(?5, atime)"
    " WHERE ino = ?1;",
    "UPDATE items SET size = ?2, dirty = 0, priority = ?3, kickable = ?4, atime = ?5"
    " WHERE ino = ?1;",
    "UPDATE items SET kickable = ?2 WHERE ino = ?1;",
    "DELETE FROM items WHERE ino = ?1;",
    "UPDATE items SET size = 0, dirty = 0, state = 1,"
    " mtime = CASE WHEN ?2 != 0 THEN ?2 ELSE mtime END WHERE ino = ?1;",
    "SELECT ino, atime FROM items INDEXED BY items_expire1 WHERE " EXPIRE1_ROWS
    " AND (atime > ?1 OR (atime = ?1 AND ino > ?2)) ORDER BY atime, ino LIMIT ?3;",
    "SELECT ino, atime FROM items INDEXED BY items_expire2 WHERE " EXPIRE2_ROWS
    " AND (atime > ?1 OR (atime = ?1 AND ino > ?2)) ORDER BY atime, ino LIMIT ?3;",
    "SELECT ino, size FROM items WHERE ino = ?1 AND " EXPIRE2_ROWS ";",
    "SELECT size FROM items WHERE " PINNED_ROWS " AND size > 0 ORDER BY atime, size, ino;",
    "SELECT count(*), 0 FROM (SELECT ino FROM items WHERE " PINNED_ROWS
    " AND size > 0 ORDER BY atime, size, ino LIMIT ?1)"
    " UNION ALL SELECT ino, size FROM (SELECT ino, size FROM items WHERE " PINNED_ROWS
    " AND size > 0 ORDER BY atime, size, ino LIMIT ?1);",
    "INSERT OR IGNORE INTO items_emptying(ino) VALUES(?1);",
    "DELETE FROM items_emptying WHERE ino = ?1;",
    // Each mark, and whether its row still holds nothing (or is gone).
    "SELECT e.ino, i.ino IS NULL OR (COALESCE(i.size, 0) = 0 AND COALESCE(i.dirty, 0) = 0)"
    " FROM items_emptying AS e LEFT JOIN items AS i ON i.ino = e.ino;",
    // A row's read and its change in one transaction (nested in the
    // caller's, when it has one open).
    "SAVEPOINT cachedb_row;",
    "RELEASE cachedb_row;",
    "ROLLBACK TO cachedb_row;",
};

struct cachedb_priv {
    std::array<stmt_ptr, ST_COUNT> stmts;
    int64_t last_atime = 0;  // microseconds of the realtime clock, strictly increasing
    // Marks whose files were emptied since, dropped with the next change
    // that marks a row (or at close): no transaction of their own.
    std::vector<int64_t> emptied;
};

cachedb_priv* priv_of(file_t* db) {
    return static_cast<cachedb_priv*>(db->priv);
}

int fail_with(int e) {
    errno = e;
    return -1;
}

int fail_sqlite(file_t* db, int rc, const char* what) {
    log_error("%s: rc=%d,msg=%s", what, rc, sqlite3_errmsg(db->db));
    return fail_with(sqldb_errno(rc));
}

sqlite3_stmt* stmt_of(file_t* db, stmt_id id) {
    return priv_of(db)->stmts[id].get();
}

int64_t sql_ino(uint64_t ino) {
    return static_cast<int64_t>(ino);
}

// A strictly increasing access stamp, so that least recently used order
// has no ties among rows this process touched.
int64_t next_atime(file_t* db) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    cachedb_priv* p = priv_of(db);
    p->last_atime = now > p->last_atime ? now : p->last_atime + 1;
    return p->last_atime;
}

struct row_t {
    int64_t size = 0;
    int dirty = 0;
    int priority = 0;
    int state = CACHE_NONCACHED;
    int64_t mtime = 0;
    int64_t dirty_bytes = 0;   // charged to the write cache
    int64_t pinned_bytes = 0;  // charged to the pin cache
};

// What a row written by this file is charged: the same rule as the sums.
int64_t dirty_bytes_of(int64_t size, int dirty) {
    return dirty ? size : 0;
}
int64_t pinned_bytes_of(int64_t size, int dirty, int priority) {
    return !dirty && priority == kPinned ? size : 0;
}

// 0, or -1 with errno (ENODATA when there is no row). Caller holds the lock.
int read_row(file_t* db, uint64_t ino, row_t* out) {
    stmt_use q(stmt_of(db, ST_GET_ROW));
    q.bind(1, sql_ino(ino));
    int rc = sqlite3_step(q.get());
    if (rc == SQLITE_DONE) return fail_with(ENODATA);
    if (rc != SQLITE_ROW) return fail_sqlite(db, rc, "read row");
    sqlite3_stmt* s = q.get();
    out->size = sqlite3_column_int64(s, 0);
    out->dirty = sqlite3_column_int(s, 1);
    out->priority = sqlite3_column_int(s, 2);
    out->state = sqlite3_column_int(s, 3);
    out->mtime = sqlite3_column_int64(s, 4);
    out->dirty_bytes = sqlite3_column_int64(s, 5);
    out->pinned_bytes = sqlite3_column_int64(s, 6);
    return 0;
}

int step_done(file_t* db, stmt_use& q, const char* what) {
    int rc = sqlite3_step(q.get());
    if (rc != SQLITE_DONE) return fail_sqlite(db, rc, what);
    db->accessed = 1;
    return 0;
}

// Runs `id` with ?1 `ino`. Caller holds the lock.
int step_ino(file_t* db, stmt_id id, int64_t ino, const char* what) {
    stmt_use q(stmt_of(db, id));
    q.bind(1, ino);
    return step_done(db, q, what);
}

// Read-then-write of one row as one transaction: one round of file locks
// instead of two, and no change between the read and the write. A savepoint,
// so that it nests in a transaction the caller has open.
struct row_savepoint_steps {
    file_t* db;
    int begin() {
        int rc = run(ST_BEGIN);
        return rc == SQLITE_DONE ? 0 : fail_sqlite(db, rc, "savepoint");
    }
    int commit() {
        int rc = run(ST_COMMIT);
        return rc == SQLITE_DONE ? 0 : fail_sqlite(db, rc, "commit");
    }
    // Back to the savepoint, then released: it leaves no transaction open.
    int rollback() {
        run(ST_ROLLBACK);
        run(ST_COMMIT);
        return 0;
    }
    int run(stmt_id id) {
        stmt_use q(stmt_of(db, id));
        return sqlite3_step(q.get());
    }
};
using row_txn = basic_transaction<row_savepoint_steps>;

// Writes size, dirty and priority; `touch` stamps the access time.
int write_row(file_t* db, uint64_t ino, int64_t size, int dirty, int priority, bool touch) {
    stmt_use q(stmt_of(db, ST_SET_ROW));
    q.bind(1, sql_ino(ino));
    q.bind(2, size);
    q.bind(3, dirty);
    q.bind(4, priority);
    if (touch)
        q.bind(5, next_atime(db));
    else
        q.bind_null(5);
    return step_done(db, q, "update row");
}

// The change of a row's charges, reported once the row is written.
struct charge_change {
    int64_t dirty = 0;
    int64_t pinned = 0;
};

charge_change change_between(const row_t& before, int64_t size, int dirty, int priority) {
    return {dirty_bytes_of(size, dirty) - before.dirty_bytes,
            pinned_bytes_of(size, dirty, priority) - before.pinned_bytes};
}

void report(const cachedb_data_t* rec, uint64_t ino, charge_change c) {
    if (c.dirty != 0 && rec->update_dirty) rec->update_dirty(ino, rec->stat, c.dirty);
    if (c.pinned != 0 && rec->update_pin) rec->update_pin(ino, rec->stat, c.pinned);
}

int64_t clamp_size(int64_t size) {
    return size < 0 ? 0 : size;
}

// Reads the row, lets `next` pick its new size/dirty/priority, writes and
// reports. `next` returns false (errno set) to refuse.
template <typename Next>
int change_row(file_t* db, uint64_t ino, const cachedb_data_t* rec, bool touch, Next next) {
    charge_change c;
    {
        table_lock lock(db);
        row_txn txn(db);
        row_t row;
        if (read_row(db, ino, &row) < 0) return -1;
        int64_t size = row.size;
        int dirty = row.dirty;
        int priority = row.priority;
        if (!next(row, &size, &dirty, &priority)) return -1;
        if (write_row(db, ino, size, dirty, priority, touch) < 0 || txn.commit() < 0) return -1;
        c = change_between(row, size, dirty, priority);
    }
    report(rec, ino, c);
    return 0;
}

int valid_record(const cachedb_data_t* rec) {
    if (!rec) return fail_with(EINVAL);
    return 0;
}

// ---- schema -------------------------------------------------------------

bool has_column(sqlite3* db, const char* name) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA table_info(items);", -1, &raw, nullptr) != SQLITE_OK)
        return false;
    stmt_ptr q(raw);
    while (sqlite3_step(q.get()) == SQLITE_ROW) {
        const unsigned char* col = sqlite3_column_text(q.get(), 1);
        if (col && strcmp(reinterpret_cast<const char*>(col), name) == 0) return true;
    }
    return false;
}

// Tables made by older versions hold only the shared columns.
int add_missing_columns(file_t* db) {
    if (!has_column(db->db, "atime") &&
        sqldb_exec(db->db, "ALTER TABLE items ADD COLUMN atime INTEGER NOT NULL DEFAULT 0;") < 0)
        return -1;
    if (!has_column(db->db, "kickable") &&
        sqldb_exec(db->db, "ALTER TABLE items ADD COLUMN kickable INTEGER NOT NULL DEFAULT 1;") < 0)
        return -1;
    return 0;
}

int prepare_all(file_t* db, cachedb_priv* p) {
    for (int i = 0; i < ST_COUNT; i++) {
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v2(db->db, kStatements[i], -1, &raw, nullptr);
        if (rc != SQLITE_OK) {
            log_error("rc=%d,msg=%s,cmd=%s", rc, sqlite3_errmsg(db->db), kStatements[i]);
            return fail_with(sqldb_errno(rc));
        }
        p->stmts[i].reset(raw);
    }
    return 0;
}

// All or nothing: a table of another schema (one whose indexes or
// statements cannot be made) is refused as it was found. Deferred: a table
// that is already complete is checked under a read lock only, without
// waiting for a writer.
int cachedb_create(file_t* db) {
    deferred_transaction txn(db->db);
    if (!txn.open()) return -1;
    if (sqldb_exec(db->db, kSchema) < 0 || add_missing_columns(db) < 0 ||
        sqldb_exec(db->db, kIndexes) < 0)
        return -1;
    auto p = std::make_unique<cachedb_priv>();
    if (prepare_all(db, p.get()) < 0 || txn.commit() < 0) return -1;
    db->priv = p.release();
    return 0;
}

void cachedb_destroy(file_t* db) {
    std::unique_ptr<cachedb_priv> drop(priv_of(db));
    // Best effort: a mark left over only has its file emptied again.
    for (int64_t done : drop->emptied) step_ino(db, ST_UNMARK_EMPTYING, done, "unmark emptying");
    db->priv = nullptr;
}

// ---- row operations -----------------------------------------------------

// Runs `id`, one of the two inserts, for `rec`. Caller holds the lock.
int step_insert(file_t* db, stmt_id id, uint64_t ino, const cachedb_data_t* rec, int* rc) {
    stmt_use q(stmt_of(db, id));
    q.bind(1, sql_ino(ino));
    q.bind(2, rec->mtime);
    q.bind(3, rec->dirty != 0);
    q.bind(4, rec->priority);
    q.bind(5, rec->state);
    q.bind(6, next_atime(db));
    *rc = sqlite3_step(q.get());
    if (*rc != SQLITE_DONE) return -1;
    db->accessed = 1;
    return 0;
}

// A new row is inserted by one statement, atomic by itself; only a row that
// is there already (the insert refuses its key) is read first, in one
// transaction with its replacement, for the charges that leave the sums.
int cachedb_insert(file_t* db, const cachedb_data_t* rec) {
    if (valid_record(rec) < 0) return -1;
    uint64_t ino = static_cast<uint64_t>(rec->value);
    row_t before;  // no row: nothing was charged
    {
        table_lock lock(db);
        int rc;
        if (step_insert(db, ST_INSERT_NEW, ino, rec, &rc) == 0) return 0;
        if (rc != SQLITE_CONSTRAINT) return fail_sqlite(db, rc, "insert");
        row_txn txn(db);
        if (read_row(db, ino, &before) < 0 && errno != ENODATA) return -1;
        if (step_insert(db, ST_INSERT, ino, rec, &rc) < 0) return fail_sqlite(db, rc, "insert");
        if (txn.commit() < 0) return -1;
    }
    report(rec, ino, change_between(before, 0, 0, 0));
    return 0;
}

int cachedb_upsize(file_t* db, uint64_t ino, const cachedb_data_t* rec) {
    if (valid_record(rec) < 0) return -1;
    return change_row(db, ino, rec, true,
                      [rec](const row_t& row, int64_t* size, int* dirty, int* priority) {
                          int64_t sum;
                          if (__builtin_add_overflow(row.size, rec->value, &sum)) {
                              errno = EOVERFLOW;
                              return false;
                          }
                          *size = clamp_size(sum);
                          if (rec->dirty) *dirty = 1;
                          if (rec->downgrade && row.priority == kPinned) *priority = kReadCache;
                          return true;
                      });
}

int cachedb_downsize(file_t* db, uint64_t ino, const cachedb_data_t* rec) {
    if (valid_record(rec) < 0) return -1;
    if (rec->value < 0) return fail_with(EINVAL);
    return change_row(db, ino, rec, false, [rec](const row_t& row, int64_t* size, int*, int*) {
        *size = clamp_size(row.size - rec->value);
        return true;
    });
}

int cachedb_setsize(file_t* db, uint64_t ino, const cachedb_data_t* rec) {
    if (valid_record(rec) < 0) return -1;
    if (rec->size < 0) return fail_with(EINVAL);
    return change_row(db, ino, rec, true, [rec](const row_t&, int64_t* size, int* dirty, int*) {
        *size = rec->size;
        *dirty = 1;
        return true;
    });
}

int cachedb_setpriority(file_t* db, uint64_t ino, const cachedb_data_t* rec) {
    if (valid_record(rec) < 0) return -1;
    return change_row(db, ino, rec, false, [rec](const row_t&, int64_t*, int*, int* priority) {
        *priority = rec->priority;
        return true;
    });
}

int cachedb_cleandirty(file_t* db, uint64_t ino, const cachedb_data_t* rec) {
    if (valid_record(rec) < 0) return -1;
    charge_change c;
    {
        table_lock lock(db);
        row_txn txn(db);
        row_t row;
        if (read_row(db, ino, &row) < 0) return -1;
        int64_t size = clamp_size(rec->value);
        int priority = rec->downgrade && row.priority == kPinned ? kReadCache : row.priority;
        stmt_use q(stmt_of(db, ST_CLEANDIRTY));
        q.bind(1, sql_ino(ino));
        q.bind(2, size);
        q.bind(3, priority);
        q.bind(4, rec->kickable != 0);
        q.bind(5, next_atime(db));
        if (step_done(db, q, "cleandirty") < 0 || txn.commit() < 0) return -1;
        c = change_between(row, size, 0, priority);
    }
    report(rec, ino, c);
    return 0;
}

int cachedb_setkickable(file_t* db, uint64_t ino, uint8_t kickable) {
    table_lock lock(db);
    stmt_use q(stmt_of(db, ST_SETKICKABLE));
    q.bind(1, sql_ino(ino));
    q.bind(2, kickable != 0);
    if (step_done(db, q, "setkickable") < 0) return -1;
    if (sqlite3_changes(db->db) == 0) return fail_with(ENODATA);
    return 0;
}

// Marks `ino` as emptied in the table but perhaps not yet on disk, and drops
// the marks of files emptied since the last call. Caller holds the lock, in
// the row's transaction.
int mark_emptying(file_t* db, uint64_t ino) {
    for (int64_t done : priv_of(db)->emptied)
        if (step_ino(db, ST_UNMARK_EMPTYING, done, "unmark emptying") < 0) return -1;
    return step_ino(db, ST_MARK_EMPTYING, sql_ino(ino), "mark emptying");
}

// Runs `id` (a delete, or an emptying with the record's mtime as ?2) on an
// existing row, which then holds no charges, and reports the ones it had.
// An emptied row is marked until its file is emptied too (`emptied`), so
// that a process killed between the two finds the file at start-up.
int discharge_row(file_t* db, uint64_t ino, const cachedb_data_t* rec, stmt_id id,
                  const char* what) {
    const bool emptying = id == ST_INVALIDATE;
    row_t before;
    {
        table_lock lock(db);
        row_txn txn(db);
        if (read_row(db, ino, &before) < 0) return -1;
        stmt_use q(stmt_of(db, id));
        q.bind(1, sql_ino(ino));
        if (sqlite3_bind_parameter_count(q.get()) >= 2) q.bind(2, rec->mtime);
        if (step_done(db, q, what) < 0 || (emptying && mark_emptying(db, ino) < 0) ||
            txn.commit() < 0)
            return -1;
        if (emptying) priv_of(db)->emptied.clear();
    }
    report(rec, ino, change_between(before, 0, 0, 0));
    return 0;
}

int cachedb_unlink(file_t* db, uint64_t ino, const cachedb_data_t* rec) {
    if (valid_record(rec) < 0) return -1;
    return discharge_row(db, ino, rec, ST_UNLINK, "unlink");
}

int cachedb_invalidate(file_t* db, const cachedb_data_t* rec) {
    if (valid_record(rec) < 0) return -1;
    return discharge_row(db, static_cast<uint64_t>(rec->value), rec, ST_INVALIDATE, "invalidate");
}

int cachedb_emptied(file_t* db, uint64_t ino) {
    table_lock lock(db);
    try {
        priv_of(db)->emptied.push_back(sql_ino(ino));
    } catch (...) {
        return fail_with(ENOMEM);
    }
    return 0;
}

struct emptying_mark {
    int64_t ino;
    bool holds_nothing;
};

int read_marks(file_t* db, std::vector<emptying_mark>* out) {
    table_lock lock(db);
    stmt_use q(stmt_of(db, ST_MARKED));
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW)
        out->push_back({sqlite3_column_int64(q.get(), 0), sqlite3_column_int(q.get(), 1) != 0});
    if (rc != SQLITE_DONE) return fail_sqlite(db, rc, "read marks");
    return 0;
}

int drop_marks(file_t* db, const std::vector<int64_t>& inos) {
    if (inos.empty()) return 0;
    table_lock lock(db);
    row_txn txn(db);
    for (int64_t ino : inos)
        if (step_ino(db, ST_UNMARK_EMPTYING, ino, "unmark emptying") < 0) return -1;
    return txn.commit();
}

// Offers the marked rows that still hold nothing (or are gone) to
// `callback`, outside the table's lock; a mark goes once its callback
// returned 0, and at once when its row holds data again.
int cachedb_get_unemptied(file_t* db, unemptied_cb_t callback, void* arg) {
    if (!callback) return fail_with(EINVAL);
    std::vector<emptying_mark> marks;
    std::vector<int64_t> done;
    try {
        if (read_marks(db, &marks) < 0) return -1;
        for (const emptying_mark& m : marks)
            if (!m.holds_nothing || callback(db, static_cast<uint64_t>(m.ino), arg) == 0)
                done.push_back(m.ino);
    } catch (...) {
        return fail_with(ENOMEM);
    }
    return drop_marks(db, done);
}

int cachedb_getdirty(file_t* db, uint64_t ino) {
    table_lock lock(db);
    row_t row;
    if (read_row(db, ino, &row) < 0) return -1;
    return row.dirty;
}

int cachedb_getpriority(file_t* db, uint64_t ino) {
    table_lock lock(db);
    row_t row;
    if (read_row(db, ino, &row) < 0) return -1;
    if (row.priority < 0) return fail_with(ERANGE);  // would read as a failure
    return row.priority;
}

int cachedb_get_size_prio_dirty(file_t* db, uint64_t ino, int64_t* size, int* priority,
                                int* dirty) {
    table_lock lock(db);
    row_t row;
    if (read_row(db, ino, &row) < 0) return -1;
    if (size) *size = row.size;
    if (priority) *priority = row.priority;
    if (dirty) *dirty = row.dirty;
    return 0;
}

int cachedb_getinfo(file_t* db, uint64_t ino, int* state, int* dirty, int* priority,
                    int64_t* size) {
    table_lock lock(db);
    row_t row;  // defaults: what a file without a row reports
    int rc = read_row(db, ino, &row);
    if (rc < 0 && errno != ENODATA) return -1;
    if (rc < 0) row = row_t{};
    if (state) *state = row.state;
    if (dirty) *dirty = row.dirty;
    if (priority) *priority = row.priority;
    if (size) *size = row.size;
    return rc < 0 ? fail_with(ENODATA) : 0;
}

// ---- expiry -------------------------------------------------------------

struct expire_key {
    int64_t atime;
    int64_t ino;
};

// The next rows of `pass` after `from`, least recently used first.
int next_expire_batch(file_t* db, int pass, expire_key* from, std::vector<int64_t>* out) {
    out->clear();
    table_lock lock(db);
    stmt_use q(stmt_of(db, pass == 1 ? ST_EXPIRE1 : ST_EXPIRE2));
    q.bind(1, from->atime);
    q.bind(2, from->ino);
    q.bind(3, kExpireBatch);
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
        from->ino = sqlite3_column_int64(q.get(), 0);
        from->atime = sqlite3_column_int64(q.get(), 1);
        out->push_back(from->ino);
    }
    if (rc != SQLITE_DONE) return fail_sqlite(db, rc, "get_expired");
    return 0;
}

// Offers one row, still a candidate, to the callback. The table's lock is
// not held across the callback: it calls back into the table.
void offer_row(file_t* db, int64_t ino, expire_args_t* args) {
    stmt_use q(stmt_of(db, ST_EXPIRE_ROW));
    {
        table_lock lock(db);
        q.bind(1, ino);
        if (sqlite3_step(q.get()) != SQLITE_ROW) return;  // changed since the batch
    }
    args->callback(db, q.get(), args);
}

// Rows are collected a batch at a time and offered from a fresh cursor, so
// the callback's changes never run under an open scan of the same rows.
// Pass 1 offers clean, unpinned, kickable, non-empty rows of priorities other
// than the read cache's (2); pass 2 offers them of every priority but 3. Stops
// once `reclaimed` reaches `target`.
int cachedb_get_expired(file_t* db, expire_args_t* args) {
    if (!args || !args->callback) return fail_with(EINVAL);
    expire_key from{INT64_MIN, INT64_MIN};
    std::vector<int64_t> batch;
    batch.reserve(kExpireBatch);
    while (args->reclaimed < args->target) {
        if (next_expire_batch(db, args->pass, &from, &batch) < 0) return -1;
        if (batch.empty()) break;
        for (int64_t ino : batch) {
            if (args->reclaimed >= args->target) break;
            offer_row(db, ino, args);
        }
    }
    return 0;
}

// ---- pin-cache kick -------------------------------------------------------

// The number of pinned clean rows, least recently used first, whose sizes
// together cover `amount` (all of them when they do not).
int64_t cachedb_get_kicked_count(file_t* db, int64_t amount) {
    if (amount <= 0) return 0;
    table_lock lock(db);
    stmt_use q(stmt_of(db, ST_PINNED_LRU));
    int64_t count = 0;
    int64_t sum = 0;
    int rc = SQLITE_DONE;
    while (sum < amount && (rc = sqlite3_step(q.get())) == SQLITE_ROW) {
        sum += sqlite3_column_int64(q.get(), 0);
        count++;
    }
    if (sum < amount && rc != SQLITE_DONE) return fail_sqlite(db, rc, "get_kicked_count");
    return count;
}

// Writes (ino, size) of the first `count` of those rows to the list at `path`.
int cachedb_get_kicked_list(file_t* db, int64_t count, const char* path) {
    if (count < 0 || !path) return fail_with(EINVAL);
    table_lock lock(db);
    stmt_use q(stmt_of(db, ST_KICKED_LIST));
    q.bind(1, count);
    if (sqldb_count_stmt(q.get(), path, 2, nullptr, nullptr) < 0) return -1;
    return 0;
}

}  // namespace

// Slots of other table kinds stay null.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const file_operations_t cachedb_operations = {
    .name = "cachedb",
    .create = cachedb_create,
    .destroy = cachedb_destroy,
    .insert = cachedb_insert,
    .upsize = cachedb_upsize,
    .downsize = cachedb_downsize,
    .setsize = cachedb_setsize,
    .setpriority = cachedb_setpriority,
    .cleandirty = cachedb_cleandirty,
    .setkickable = cachedb_setkickable,
    .unlink = cachedb_unlink,
    .invalidate = cachedb_invalidate,
    .emptied = cachedb_emptied,
    .get_unemptied = cachedb_get_unemptied,
    .getdirty = cachedb_getdirty,
    .getpriority = cachedb_getpriority,
    .get_size_prio_dirty = cachedb_get_size_prio_dirty,
    .getinfo = cachedb_getinfo,
    .get_expired = cachedb_get_expired,
    .get_kicked_count = cachedb_get_kicked_count,
    .get_kicked_list = cachedb_get_kicked_list,
};
#pragma GCC diagnostic pop
