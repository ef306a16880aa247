// The download table on an in-memory SQLite database. One row per stored
// record; the matching rules are in the header.
//
// Two things must work without the table's lock, because a worker may hold
// it for a whole exchange with the sync daemon: the record count is kept in
// an atomic, and start stamps that arrive while the lock is taken wait in a
// small queue of their own until the next locked operation applies them.
// The count follows transactions: changes made inside one are carried over
// by the commit hook and dropped by the rollback hook.
#include "zbcommon/downloaddb.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zbcommon/log.h"
#include "zbcommon/sqldb.h"
#include "zbcommon/status.h"

namespace {

// Operation code of the notice that ends a whole download (KRPC_FS_API_NOTIFY).
constexpr uint8_t kCompleteDownloadOp = 55;

// Start stamps kept while the lock is taken; later ones are dropped.
constexpr size_t kMaxPendingStamps = 4096;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY, ino INTEGER NOT NULL,"
    " off INTEGER NOT NULL, len INTEGER NOT NULL, last_byte INTEGER NOT NULL,"
    " address INTEGER NOT NULL, queue_time INTEGER NOT NULL, start_time INTEGER NOT NULL,"
    " complete_time INTEGER NOT NULL, mtime INTEGER NOT NULL, activated INTEGER NOT NULL,"
    " streaming INTEGER NOT NULL, notify_event INTEGER NOT NULL,"
    " chunksize_power INTEGER NOT NULL, readdone INTEGER NOT NULL,"
    " nonblocking INTEGER NOT NULL, long_record INTEGER NOT NULL,"
    " progress_time INTEGER NOT NULL, joined INTEGER NOT NULL,"
    " announced INTEGER NOT NULL DEFAULT 0, early INTEGER NOT NULL DEFAULT 0);"
    // Wake-ups and stamps fix (ino, streaming, mtime) and bound off.
    "CREATE INDEX IF NOT EXISTS items_range ON items(ino, streaming, mtime, off, last_byte);"
    // Lookups: see lookup_holder.
    "CREATE INDEX IF NOT EXISTS items_hold ON items(ino, streaming, mtime, long_record,"
    " chunksize_power, off, last_byte);"
    "CREATE INDEX IF NOT EXISTS items_owner ON items(ino, address, activated);"
    "CREATE INDEX IF NOT EXISTS items_progress ON items(activated, progress_time);";

#define RECORD_COLUMNS                                                                     \
    "id, ino, off, len, last_byte, address, queue_time, start_time, complete_time, mtime," \
    " activated, streaming, notify_event, chunksize_power, readdone, nonblocking"

enum stmt_id {
    ST_INSERT,
    ST_LOOKUP_SHORT,
    ST_NEXT_POWER,
    ST_LOOKUP_LONG,
    ST_LOOKUP_REFRESH,
    ST_SETACTIVE,
    ST_DELETE_OWNER,
    ST_DELETE_OWNER_SOME,
    ST_HAS_OWNER,
    ST_DELETE_ID,
    ST_WAKE_PARTIAL,
    ST_WAKE_COMPLETE,
    ST_WAKE_COMPLETE_RANGE,
    ST_WAKE_STREAMING,
    ST_WAKE_STREAMING_FAILED,
    ST_WAKE_REFRESH,
    ST_SETSTART,
    ST_PROGRESS,
    ST_WAKE_STALLED,
    ST_WAKE_ACCEPTED,
    ST_WAKE_JOINED,
    ST_MARK_EARLY_PARTIAL,
    ST_MARK_EARLY_COMPLETE,
    ST_MARK_EARLY_STREAMING,
    ST_MARK_EARLY_REFRESH,
    ST_EARLY_OWNERS,
    ST_ANNOUNCE,
    ST_REQUESTS,
    ST_ALL_RECORDS,
    ST_RESTORE,
    ST_COUNT,
};

constexpr const char* kStatements[ST_COUNT] = {
    "INSERT INTO items(ino, off, len, last_byte, address, queue_time, start_time,"
    " complete_time, mtime, activated, streaming, notify_event, chunksize_power, readdone,"
    " nonblocking, long_record, progress_time, joined)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?6, ?16);",
    "SELECT 1 FROM items INDEXED BY items_hold WHERE ino = ?1 AND streaming = ?2 AND mtime = ?3"
    " AND long_record = 0 AND chunksize_power = ?4 AND off >= ?5 AND off <= ?6 AND last_byte >= ?7 "
    "LIMIT 1;",
    "SELECT chunksize_power FROM items INDEXED BY items_hold WHERE ino = ?1 AND streaming = ?2"
    " AND mtime = ?3 AND long_record = 0 AND chunksize_power > ?4 ORDER BY chunksize_power LIMIT "
    "1;",
    // Without statistics the planner would walk the version in items_range.
    "SELECT 1 FROM items INDEXED BY items_hold WHERE ino = ?1 AND streaming = ?2 AND mtime = ?3"
    " AND long_record = 1 AND off >= 0 AND off <= ?4 AND last_byte >= ?5 LIMIT 1;",
    "SELECT 1 FROM items WHERE ino = ?1 AND streaming = 0 AND mtime = 0 AND off = -1 LIMIT 1;",
    // Only the records still inactive change (a whole-range request's many
    // chunk records are active from the start): the acceptance is progress
    // of the file, noted once for all of them.
    "UPDATE items SET activated = ?3, progress_time = ?4 WHERE ino = ?1 AND address = ?2"
    " AND activated = 1 - ?3;",
    "DELETE FROM items WHERE ino = ?1 AND address = ?2;",
    "DELETE FROM items WHERE id IN"
    " (SELECT id FROM items WHERE ino = ?1 AND address = ?2 LIMIT ?3);",
    "SELECT 1 FROM items WHERE ino = ?1 AND address = ?2 LIMIT 1;",
    "DELETE FROM items WHERE id = ?1;",
    "SELECT " RECORD_COLUMNS
    " FROM items WHERE ino = ?1 AND streaming = 0 AND mtime = ?2"
    " AND off >= ?3 AND off <= ?4 AND last_byte <= ?4 AND activated != 0 ORDER BY off;",
    "SELECT " RECORD_COLUMNS
    " FROM items WHERE ino = ?1 AND streaming = 0 AND mtime = ?2"
    " AND off >= ?3 AND activated != 0 ORDER BY off;",
    "SELECT " RECORD_COLUMNS
    " FROM items WHERE ino = ?1 AND streaming = 0 AND mtime = ?2"
    " AND off >= ?3 AND off <= ?4 AND last_byte <= ?4 AND activated != 0 ORDER BY off;",
    "SELECT " RECORD_COLUMNS
    " FROM items WHERE ino = ?1 AND streaming = 1 AND mtime = 0"
    " AND off >= ?2 AND last_byte <= ?3 AND off + len <= ?4 AND activated != 0 ORDER BY off;",
    "SELECT " RECORD_COLUMNS
    " FROM items WHERE ino = ?1 AND streaming = 1 AND mtime = 0"
    " AND off >= ?2 AND activated != 0 ORDER BY off;",
    "SELECT " RECORD_COLUMNS
    " FROM items WHERE ino = ?1 AND streaming = 0 AND mtime = 0"
    " AND off = -1 AND activated != 0;",
    "UPDATE items SET start_time = CASE start_time WHEN 0 THEN ?5 ELSE start_time END,"
    " progress_time = ?5 WHERE ino = ?1 AND streaming = 0 AND mtime = ?2"
    " AND off >= ?3 AND off <= ?4 AND last_byte <= ?4;",
    "UPDATE items SET progress_time = ?2 WHERE ino = ?1 AND progress_time < ?2;",
    "SELECT " RECORD_COLUMNS
    " FROM items WHERE activated != 0 AND progress_time < ?1 ORDER BY ino, off;",
    // Requests still awaiting the sync daemon's acceptance have an inactive
    // record: they were not accepted by anyone yet.
    "SELECT " RECORD_COLUMNS
    " FROM items WHERE activated != 0 AND address NOT IN"
    " (SELECT address FROM items WHERE activated = 0) ORDER BY ino, off;",
    "SELECT " RECORD_COLUMNS
    " FROM items WHERE joined != 0 AND ino = ?1 AND streaming = ?2 AND (off = -1) = ?3"
    " AND off >= ?4 AND last_byte <= ?5 ORDER BY off;",
    // Inactive records a completion would wake once active, not yet marked
    // by an earlier one: they are marked ?9 (the marking's own number).
    "UPDATE items SET early = ?9 WHERE ino = ?1 AND streaming = 0 AND mtime = ?2"
    " AND off >= ?3 AND off <= ?4 AND last_byte <= ?4 AND activated = 0 AND early = 0;",
    "UPDATE items SET early = ?9 WHERE ino = ?1 AND streaming = 0 AND mtime = ?2"
    " AND off >= ?3 AND off <= ?4 AND last_byte <= ?4 AND off >= 0 AND activated = 0"
    " AND early = 0;",
    "UPDATE items SET early = ?9 WHERE ino = ?1 AND streaming = 1 AND mtime = 0"
    " AND off >= ?3 AND last_byte <= ?4 AND activated = 0 AND early = 0;",
    "UPDATE items SET early = ?9 WHERE ino = ?1 AND streaming = 0 AND mtime = 0"
    " AND off = -1 AND activated = 0 AND early = 0;",
    "SELECT DISTINCT address FROM items WHERE ino = ?2 AND early = ?1;",
    // A ready range counts, for each active record of the file version, the
    // part of it inside the record's own range. Inactive records hear of it
    // when the notice is carried out again at their acceptance; records that
    // lie within it are woken and removed by the same notice, so they are
    // left as they are.
    "UPDATE items SET announced = announced + (MIN(last_byte, ?4) - MAX(off, ?3) + 1)"
    " WHERE ino = ?1 AND streaming = 0 AND mtime = ?2 AND off >= 0 AND off <= ?4"
    " AND last_byte >= ?3 AND activated != 0 AND (off < ?3 OR last_byte > ?4);",
    // One row per request: its records share (ino, address).
    "SELECT ino, MIN(off), MAX(last_byte), MAX(streaming), MIN(activated), MIN(queue_time),"
    " MAX(announced), MAX(joined), MIN(nonblocking) FROM items WHERE off >= 0"
    " GROUP BY ino, address ORDER BY ino, MIN(off);",
    // Every record with its stamps, in the order stored (a hand-over).
    "SELECT " RECORD_COLUMNS ", joined, progress_time, announced FROM items ORDER BY id;",
    // A record handed over: its stamps are the ones it had, not now.
    "INSERT INTO items(ino, off, len, last_byte, address, queue_time, start_time,"
    " complete_time, mtime, activated, streaming, notify_event, chunksize_power, readdone,"
    " nonblocking, long_record, progress_time, joined, announced)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18,"
    " ?19);",
};

struct start_stamp {
    int64_t ino;
    int64_t mtime;
    int64_t offset;
    int64_t end;
    int64_t at;
};

struct table_state {
    sqlite3_stmt* stmts[ST_COUNT] = {};
    // Records stored; read without the lock.
    std::atomic<int64_t> count{0};
    // Change of `count` inside the open transaction. Under the table lock.
    int64_t pending = 0;
    // Under the table lock.
    void (*release)(void*) = nullptr;

    std::mutex stamps_mutex;  // guards `stamps` only; never held while waiting
    std::vector<start_stamp> stamps;

    // The latest ready range of each file, which is progress for every
    // record of it: a record's last progress is the later of its own stamp
    // and its file's. Kept here, not in each row, so that a range ready for a
    // thousand waiters is one store rather than a thousand row updates. Under
    // the table lock.
    std::unordered_map<int64_t, int64_t> file_progress;

    // The number of the last early marking. Under the table lock.
    int64_t markings = 0;

    ~table_state() {
        for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
    }
};

table_state* state_of(file_t* table) {
    return table ? static_cast<table_state*>(table->priv) : nullptr;
}

int64_t now_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// A failed statement: -1 with the library's one mapping of SQLite codes.
int sqlite_failure(int rc) {
    errno = sqldb_errno(rc);
    return -1;
}

sqlite3_int64 address_value(const void* address) {
    return static_cast<sqlite3_int64>(reinterpret_cast<uintptr_t>(address));
}

void* address_of(sqlite3_int64 value) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

// first + count, saturated: the byte after a range.
int64_t byte_after(int64_t first, int64_t count) {
    int64_t sum;
    if (__builtin_add_overflow(first, count, &sum)) return INT64_MAX;
    return sum;
}

// A prepared statement bound for one run, reset and cleared when it goes.
class statement {
  public:
    statement(file_t* table, stmt_id id) : stmt_(state_of(table)->stmts[id]) {}
    ~statement() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    statement& bind(int at, int64_t value) {
        sqlite3_bind_int64(stmt_, at, static_cast<sqlite3_int64>(value));
        return *this;
    }
    int step() { return sqlite3_step(stmt_); }
    sqlite3_stmt* get() const { return stmt_; }

  private:
    sqlite3_stmt* stmt_;
};

// Records a change of the stored rows: at once, or at the commit of the open
// transaction.
void count_change(file_t* table, int64_t delta) {
    table_state* st = state_of(table);
    if (sqlite3_get_autocommit(table->db))
        st->count.fetch_add(delta, std::memory_order_relaxed);
    else
        st->pending += delta;
}

int on_commit(void* arg) {
    auto* st = static_cast<table_state*>(arg);
    st->count.fetch_add(st->pending, std::memory_order_relaxed);
    st->pending = 0;
    return 0;
}

void on_rollback(void* arg) {
    static_cast<table_state*>(arg)->pending = 0;
}

int apply_stamp(file_t* table, const start_stamp& s) {
    statement stmt(table, ST_SETSTART);
    stmt.bind(1, s.ino).bind(2, s.mtime).bind(3, std::max<int64_t>(s.offset, 0));
    stmt.bind(4, s.end).bind(5, s.at);
    const int rc = stmt.step();
    return rc == SQLITE_DONE ? 0 : sqlite_failure(rc);
}

// Applies the start stamps that arrived while the lock was taken. Outside a
// transaction only, so that a rollback cannot lose them. Caller holds the lock.
void apply_pending_stamps(file_t* table) {
    if (!sqlite3_get_autocommit(table->db)) return;
    table_state* st = state_of(table);
    std::vector<start_stamp> stamps;
    {
        std::lock_guard<std::mutex> guard(st->stamps_mutex);
        stamps.swap(st->stamps);
    }
    for (const start_stamp& s : stamps) apply_stamp(table, s);
}

// Every locked operation starts here. False (EINVAL) for a table that is not
// a download table.
bool begin_locked(file_t* table) {
    if (!state_of(table) || table->fops != &downloaddb_operations) {
        errno = EINVAL;
        return false;
    }
    apply_pending_stamps(table);
    return true;
}

int downloaddb_create(file_t* file) {
    if (sqldb_exec(file->db, kSchema) != 0) return -1;
    std::unique_ptr<table_state> st;
    try {
        st = std::make_unique<table_state>();
        st->stamps.reserve(16);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    for (int i = 0; i < ST_COUNT; i++) {
        const int rc = sqlite3_prepare_v2(file->db, kStatements[i], -1, &st->stmts[i], nullptr);
        if (rc != SQLITE_OK) {
            log_error("downloaddb: prepare statement %d: %s", i, sqlite3_errmsg(file->db));
            return sqlite_failure(rc);
        }
    }
    sqlite3_commit_hook(file->db, on_commit, st.get());
    sqlite3_rollback_hook(file->db, on_rollback, st.get());
    file->priv = st.release();
    return 0;
}

// Requests still parked when the table goes are released once each.
void release_parked(file_t* file, table_state* st) {
    if (!st->release) return;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(file->db, "SELECT DISTINCT address FROM items;", -1, &stmt, nullptr) !=
        SQLITE_OK)
        return;
    std::vector<void*> addresses;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        try {
            addresses.push_back(address_of(sqlite3_column_int64(stmt, 0)));
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    sqlite3_finalize(stmt);
    sqldb_exec(file->db, "DELETE FROM items;");
    for (void* address : addresses) st->release(address);
}

void downloaddb_destroy(file_t* file) {
    std::unique_ptr<table_state> st(state_of(file));
    file->priv = nullptr;
    if (!st) return;
    sqlite3_commit_hook(file->db, nullptr, nullptr);
    sqlite3_rollback_hook(file->db, nullptr, nullptr);
    release_parked(file, st.get());
}

downloaddb_data_t record_of_row(sqlite3_stmt* row) {
    downloaddb_data_t rec{};
    rec.ino = sqlite3_column_int64(row, 1);
    rec.offset = sqlite3_column_int64(row, 2);
    rec.len = sqlite3_column_int64(row, 3);
    rec.end = sqlite3_column_int64(row, 4);
    rec.address = address_of(sqlite3_column_int64(row, 5));
    rec.queue_time = sqlite3_column_int64(row, 6);
    rec.start_time = sqlite3_column_int64(row, 7);
    rec.complete_time = sqlite3_column_int64(row, 8);
    rec.mtime = sqlite3_column_int64(row, 9);
    rec.activated = static_cast<uint8_t>(sqlite3_column_int(row, 10));
    rec.streaming_download = static_cast<uint8_t>(sqlite3_column_int(row, 11));
    rec.notify_event = static_cast<uint8_t>(sqlite3_column_int(row, 12));
    rec.chunksize_power = static_cast<uint8_t>(sqlite3_column_int(row, 13));
    rec.readdone = static_cast<uint8_t>(sqlite3_column_int(row, 14));
    rec.nonblocking = static_cast<uint8_t>(sqlite3_column_int(row, 15));
    return rec;
}

struct stored_record {
    int64_t id;
    downloaddb_data_t rec;
};

// The rows a bound selection yields, read whole before any is woken so that
// callbacks may use the table. 0, or -1 with errno.
int collect(statement& select, std::vector<stored_record>* out) {
    int rc;
    try {
        while ((rc = select.step()) == SQLITE_ROW)
            out->push_back({sqlite3_column_int64(select.get(), 0), record_of_row(select.get())});
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    return rc == SQLITE_DONE ? 0 : sqlite_failure(rc);
}

// 1 when some record of (ino, address) is stored, 0 when none, -1.
int has_owner(file_t* table, int64_t ino, const void* address) {
    statement stmt(table, ST_HAS_OWNER);
    stmt.bind(1, ino).bind(2, address_value(address));
    const int rc = stmt.step();
    if (rc == SQLITE_ROW) return 1;
    return rc == SQLITE_DONE ? 0 : sqlite_failure(rc);
}

// 1 when the row was removed now, 0 when it was already gone, -1 on failure.
int remove_row(file_t* table, int64_t id) {
    statement stmt(table, ST_DELETE_ID);
    stmt.bind(1, id);
    const int rc = stmt.step();
    if (rc != SQLITE_DONE) return sqlite_failure(rc);
    if (sqlite3_changes(table->db) == 0) return 0;
    count_change(table, -1);
    return 1;
}

// Where a woken record's data comes from: the probe's data or none.
enum class slicing { none, streaming_data };

// A ready range of `ino` at `at`. Earlier progress matters only to records
// stored before it, so with no record stored none is kept.
void note_file_progress(file_t* table, int64_t ino, int64_t at) {
    table_state* st = state_of(table);
    try {
        if (st->count.load(std::memory_order_relaxed) == 0 && st->pending <= 0)
            st->file_progress.clear();
        int64_t& latest = st->file_progress[ino];
        latest = std::max(latest, at);
    } catch (const std::bad_alloc&) {
        // The records keep only their own stamps and may be found stalled
        // early; the watch ends them as it would a download gone quiet.
        log_error("downloaddb: file progress of ino=%lld, errno=%d", static_cast<long long>(ino),
                  ENOMEM);
    }
}

// Keeps the stalled candidates whose file has had no ready range since
// `idle_since`. The others take their file's progress into their rows, so
// that a long download is not looked at again on every check; progress too
// old to spare any record is forgotten.
int drop_recently_progressed(file_t* table, std::vector<stored_record>* rows, int64_t idle_since) {
    auto& progress = state_of(table)->file_progress;
    std::optional<int64_t> stamped;  // the rows come ordered by ino
    int failed = 0;
    std::erase_if(*rows, [&](const stored_record& r) {
        const auto it = progress.find(r.rec.ino);
        if (it == progress.end() || it->second < idle_since) return false;
        if (stamped != r.rec.ino) {
            stamped = r.rec.ino;
            statement stmt(table, ST_PROGRESS);
            stmt.bind(1, r.rec.ino).bind(2, it->second);
            const int rc = stmt.step();
            if (rc != SQLITE_DONE) failed = rc;
        }
        return true;
    });
    std::erase_if(progress, [idle_since](const auto& kv) { return kv.second < idle_since; });
    return failed ? sqlite_failure(failed) : 0;
}

// The removals of a wake-up of many records share one transaction, so each
// page they change is journaled once rather than once per removal (most of a
// large wake-up's cost otherwise). Inside a caller's transaction it is a
// savepoint of it. It is never rolled back: the woken requests have their
// answers and may be gone.
class removal_batch {
  public:
    removal_batch(file_t* table, size_t rows) {
        if (rows > 1 &&
            sqlite3_exec(table->db, "SAVEPOINT wake;", nullptr, nullptr, nullptr) == SQLITE_OK)
            db_ = table->db;
    }
    ~removal_batch() {
        if (!db_) return;
        const int rc = sqlite3_exec(db_, "RELEASE wake;", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) log_error("downloaddb: end of a wake-up: %s", sqlite3_errstr(rc));
    }
    removal_batch(const removal_batch&) = delete;
    removal_batch& operator=(const removal_batch&) = delete;

  private:
    sqlite3* db_ = nullptr;
};

// Wakes the selected rows; with `idle_since`, only those whose file has had
// no ready range since then.
// The rows `select` yields, in the order they are woken: records that owe
// no answer (chunks) go before those that answer and may then withdraw what
// is left of their request.
int select_woken(statement& select, std::vector<stored_record>* rows) {
    if (collect(select, rows) != 0) return -1;
    std::stable_partition(rows->begin(), rows->end(),
                          [](const stored_record& r) { return r.rec.nonblocking != 0; });
    return 0;
}

int wake(file_t* table, statement& select, const downloaddb_data_t* probe, slicing how,
         std::optional<int64_t> idle_since = std::nullopt) {
    std::vector<stored_record> rows;
    if (select_woken(select, &rows) != 0) return -1;
    if (idle_since && drop_recently_progressed(table, &rows, *idle_since) != 0) return -1;
    const removal_batch batch(table, rows.size());
    int woken = 0;
    for (stored_record& row : rows) {
        // A callback may have withdrawn later rows of its own request.
        const int removed = remove_row(table, row.id);
        if (removed < 0) log_error("downloaddb: remove woken record, errno=%d", errno);
        if (removed != 1) continue;
        downloaddb_data_t& rec = row.rec;
        rec.statusidx = probe->statusidx;
        rec.context = probe->context;
        rec.last_reference = has_owner(table, rec.ino, rec.address) == 0;
        if (how == slicing::streaming_data) {
            // The selection guarantees the slice lies inside the data.
            rec.content = static_cast<const char*>(probe->content) + (rec.offset - probe->offset);
            rec.content_len = static_cast<uint64_t>(rec.len);
        }
        probe->callback(table, &rec);
        woken++;
    }
    return woken;
}

bool probe_usable(file_t* table, const downloaddb_data_t* probe) {
    if (!begin_locked(table)) return false;
    if (!probe || !probe->callback) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// A record "fits its chunk" when it is no longer than one chunk of its
// file; the others (whole-range main records) are few.
bool is_long(const downloaddb_data_t& rec) {
    return rec.chunksize_power < 63 && rec.len > (int64_t{1} << rec.chunksize_power);
}

struct range_query {
    int64_t ino;
    int streaming;
    int64_t mtime;
    int64_t offset;
    int64_t end;
};

// 1 when one step of `stmt` yields a row, 0 when none, -1 on failure.
int has_row(statement& stmt) {
    const int rc = stmt.step();
    if (rc == SQLITE_ROW) return 1;
    return rc == SQLITE_DONE ? 0 : sqlite_failure(rc);
}

// Looks for a record of the file version that holds [offset, end] without
// walking all of the version's records: a record no longer than 2^p bytes
// can only hold the range if it starts within 2^p bytes before `end`, so the
// records that fit their chunk are searched in that window, once per chunk
// size present, and the long ones are searched whole. 1, 0 or -1.
int lookup_holder(file_t* table, const range_query& q) {
    for (int64_t power = -1;;) {
        {
            statement next(table, ST_NEXT_POWER);
            next.bind(1, q.ino).bind(2, q.streaming).bind(3, q.mtime).bind(4, power);
            const int found = has_row(next);
            if (found < 0) return -1;
            if (found == 0) break;
            power = sqlite3_column_int64(next.get(), 0);
        }
        int64_t from = 0;
        if (power < 62 && q.end > (int64_t{1} << power)) from = q.end - (int64_t{1} << power) + 1;
        statement shorter(table, ST_LOOKUP_SHORT);
        shorter.bind(1, q.ino).bind(2, q.streaming).bind(3, q.mtime).bind(4, power);
        shorter.bind(5, from).bind(6, q.offset).bind(7, q.end);
        const int held = has_row(shorter);
        if (held != 0) return held;
    }
    statement longer(table, ST_LOOKUP_LONG);
    longer.bind(1, q.ino).bind(2, q.streaming).bind(3, q.mtime).bind(4, q.offset).bind(5, q.end);
    return has_row(longer);
}

// Adds a ready range to the bytes announced for the records it touches.
int announce(file_t* table, const downloaddb_data_t* probe) {
    statement stmt(table, ST_ANNOUNCE);
    stmt.bind(1, probe->ino).bind(2, probe->mtime).bind(3, std::max<int64_t>(probe->offset, 0));
    stmt.bind(4, byte_after(probe->offset, probe->len) - 1);
    const int rc = stmt.step();
    return rc == SQLITE_DONE ? 0 : sqlite_failure(rc);
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const file_operations_t downloaddb_operations = {
    .name = "downloaddb",
    .create = downloaddb_create,
    .destroy = downloaddb_destroy,
};
#pragma GCC diagnostic pop

int64_t downloaddb_count(file_t* table) {
    table_state* st = state_of(table);
    if (!st) return errno = EINVAL, -1;
    return st->count.load(std::memory_order_relaxed);
}

int downloaddb_setstarttime(file_t* table, uint64_t ino, int64_t mtime, int64_t offset,
                            int64_t end) {
    table_state* st = state_of(table);
    if (!st) return errno = EINVAL, -1;
    const start_stamp stamp{static_cast<int64_t>(ino), mtime, offset, end, now_us()};
    if (pthread_mutex_trylock(&table->lock) == 0) {
        int rc = 0;
        if (sqlite3_get_autocommit(table->db)) {
            apply_pending_stamps(table);
            rc = apply_stamp(table, stamp);
            pthread_mutex_unlock(&table->lock);
            return rc;
        }
        pthread_mutex_unlock(&table->lock);
    }
    std::lock_guard<std::mutex> guard(st->stamps_mutex);
    if (st->stamps.size() >= kMaxPendingStamps) return errno = ENOBUFS, -1;
    try {
        st->stamps.push_back(stamp);
    } catch (const std::bad_alloc&) {
        return errno = ENOMEM, -1;
    }
    return 0;
}

int downloaddb_insert(file_t* table, const downloaddb_data_t* record) {
    if (!begin_locked(table)) return -1;
    if (!record || record->offset < -1 || record->len < 0) return errno = EINVAL, -1;
    const bool refresh = record->offset == -1;
    const bool streaming = !refresh && record->streaming_download != 0;
    statement stmt(table, ST_INSERT);
    stmt.bind(1, record->ino).bind(2, record->offset).bind(3, record->len).bind(4, record->end);
    stmt.bind(5, address_value(record->address)).bind(6, now_us()).bind(7, record->complete_time);
    stmt.bind(8, streaming || refresh ? 0 : record->mtime).bind(9, record->activated != 0);
    stmt.bind(10, streaming).bind(11, record->notify_event != 0);
    stmt.bind(12, record->chunksize_power).bind(13, record->readdone != 0);
    stmt.bind(14, record->nonblocking != 0).bind(15, is_long(*record));
    stmt.bind(16, record->joined != 0);
    const int rc = stmt.step();
    if (rc != SQLITE_DONE) return sqlite_failure(rc);
    count_change(table, 1);
    return 0;
}

bool downloaddb_lookup(file_t* table, int64_t ino, int64_t mtime, int64_t offset, int64_t end,
                       int streaming) {
    if (!begin_locked(table)) return false;
    const bool refresh = offset == -1 && mtime == 0 && end == 0 && streaming == 0;
    if (offset < 0 && !refresh) {
        errno = ENODATA;
        return false;
    }
    int held;
    if (refresh) {
        statement stmt(table, ST_LOOKUP_REFRESH);
        stmt.bind(1, ino);
        const int rc = stmt.step();
        held = rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : sqlite_failure(rc);
    } else {
        const range_query q{ino, streaming ? 1 : 0, streaming ? 0 : mtime, offset, end};
        held = lookup_holder(table, q);
    }
    if (held == 1) return true;
    if (held == 0) errno = ENODATA;
    return false;
}

int downloaddb_delete(file_t* table, int64_t ino, const void* address) {
    if (!begin_locked(table)) return -1;
    statement stmt(table, ST_DELETE_OWNER);
    stmt.bind(1, ino).bind(2, address_value(address));
    const int rc = stmt.step();
    if (rc != SQLITE_DONE) return sqlite_failure(rc);
    count_change(table, -sqlite3_changes(table->db));
    return 0;
}

int downloaddb_delete_some(file_t* table, int64_t ino, const void* address, int max) {
    if (!begin_locked(table)) return -1;
    if (max <= 0) return errno = EINVAL, -1;
    statement stmt(table, ST_DELETE_OWNER_SOME);
    stmt.bind(1, ino).bind(2, address_value(address)).bind(3, max);
    const int rc = stmt.step();
    if (rc != SQLITE_DONE) return sqlite_failure(rc);
    const int n = sqlite3_changes(table->db);
    count_change(table, -n);
    return n;
}

int downloaddb_setactive(file_t* table, int64_t ino, const void* address, int activated) {
    if (!begin_locked(table)) return -1;
    const int64_t now = now_us();
    statement stmt(table, ST_SETACTIVE);
    stmt.bind(1, ino).bind(2, address_value(address)).bind(3, activated != 0).bind(4, now);
    const int rc = stmt.step();
    if (rc != SQLITE_DONE) return sqlite_failure(rc);
    if (activated) note_file_progress(table, ino, now);
    return 0;
}

int downloaddb_has_address(file_t* table, int64_t ino, const void* address) {
    if (!begin_locked(table)) return -1;
    return has_owner(table, ino, address);
}

namespace {

// Runs use(select, how) on the selection of the records `probe` completes
// (downloaddb_wakeup_download): what it returns, 0 when the probe completes
// nothing, -1 with errno for a probe that is not one.
template <typename Use>
int with_completed(file_t* table, const downloaddb_data_t* probe, Use use) {
    const int64_t from = std::max<int64_t>(probe->offset, 0);
    if (probe->streaming_download) {
        if (probe->statusidx != ZB_STATUSIDX_OK) {
            statement select(table, ST_WAKE_STREAMING_FAILED);
            select.bind(1, probe->ino).bind(2, from);
            return use(select, slicing::none);
        }
        if (probe->offset < 0 || probe->content_len > static_cast<uint64_t>(INT64_MAX) ||
            (probe->content_len > 0 && !probe->content))
            return errno = EINVAL, -1;
        const int64_t after = byte_after(probe->offset, static_cast<int64_t>(probe->content_len));
        statement select(table, ST_WAKE_STREAMING);
        select.bind(1, probe->ino).bind(2, from).bind(3, after - 1).bind(4, after);
        return use(select, slicing::streaming_data);
    }
    if (probe->op == kCompleteDownloadOp) {
        // Only what the completed range covers; a length that is not positive
        // ends the whole download from its offset on.
        if (probe->len > 0) {
            statement select(table, ST_WAKE_COMPLETE_RANGE);
            select.bind(1, probe->ino).bind(2, probe->mtime).bind(3, from);
            select.bind(4, byte_after(probe->offset, probe->len) - 1);
            return use(select, slicing::none);
        }
        statement select(table, ST_WAKE_COMPLETE);
        select.bind(1, probe->ino).bind(2, probe->mtime).bind(3, from);
        return use(select, slicing::none);
    }
    if (probe->len <= 0) return 0;
    statement select(table, ST_WAKE_PARTIAL);
    select.bind(1, probe->ino).bind(2, probe->mtime).bind(3, from);
    select.bind(4, byte_after(probe->offset, probe->len) - 1);
    return use(select, slicing::none);
}

// A partial completion: a ready range (which changes none of the records it
// wakes) and progress of the file.
bool is_partial(const downloaddb_data_t* probe) {
    return !probe->streaming_download && probe->op != kCompleteDownloadOp && probe->len > 0;
}

}  // namespace

int downloaddb_wakeup_download(file_t* table, const downloaddb_data_t* probe) {
    if (!probe_usable(table, probe)) return -1;
    if (is_partial(probe)) {
        if (probe->statusidx == ZB_STATUSIDX_OK && announce(table, probe) != 0) return -1;
        note_file_progress(table, probe->ino, now_us());
    }
    return with_completed(table, probe, [table, probe](statement& select, slicing how) {
        return wake(table, select, probe, how);
    });
}

int downloaddb_peek_download(file_t* table, const downloaddb_data_t* probe,
                             int (*each)(const downloaddb_data_t* rec, void* arg), void* arg) {
    if (!begin_locked(table)) return -1;
    if (!probe || !each) return errno = EINVAL, -1;
    return with_completed(table, probe, [probe, each, arg](statement& select, slicing) {
        std::vector<stored_record> rows;
        if (select_woken(select, &rows) != 0) return -1;
        int seen = 0;
        for (stored_record& row : rows) {
            row.rec.statusidx = probe->statusidx;
            seen++;
            if (each(&row.rec, arg) != 0) break;
        }
        return seen;
    });
}

int downloaddb_wakeup_refresh(file_t* table, const downloaddb_data_t* probe) {
    if (!probe_usable(table, probe)) return -1;
    statement select(table, ST_WAKE_REFRESH);
    select.bind(1, probe->ino);
    return wake(table, select, probe, slicing::none);
}

int downloaddb_mark_early(file_t* table, const downloaddb_data_t* probe, int refresh,
                          void (*each)(void* address, void* arg), void* arg) {
    if (!begin_locked(table)) return -1;
    if (!probe || !each) return errno = EINVAL, -1;
    table_state* st = state_of(table);
    const int64_t mark = ++st->markings;
    const int64_t from = std::max<int64_t>(probe->offset, 0);
    int rc;
    if (refresh) {
        statement stmt(table, ST_MARK_EARLY_REFRESH);
        stmt.bind(1, probe->ino).bind(9, mark);
        rc = stmt.step();
    } else if (probe->streaming_download) {
        const bool ok = probe->statusidx == ZB_STATUSIDX_OK;
        const int64_t last =
            ok ? byte_after(probe->offset, static_cast<int64_t>(probe->content_len)) - 1
               : INT64_MAX;
        statement stmt(table, ST_MARK_EARLY_STREAMING);
        stmt.bind(1, probe->ino).bind(3, from).bind(4, last).bind(9, mark);
        rc = stmt.step();
    } else {
        const bool to_end = probe->op == kCompleteDownloadOp && probe->len <= 0;
        if (!to_end && probe->len <= 0) return 0;
        const int64_t last = to_end ? INT64_MAX : byte_after(probe->offset, probe->len) - 1;
        statement stmt(table, to_end ? ST_MARK_EARLY_COMPLETE : ST_MARK_EARLY_PARTIAL);
        stmt.bind(1, probe->ino).bind(2, probe->mtime).bind(3, from).bind(4, last).bind(9, mark);
        rc = stmt.step();
    }
    if (rc != SQLITE_DONE) return sqlite_failure(rc);
    const int marked = sqlite3_changes(table->db);
    if (marked == 0) return 0;
    statement owners(table, ST_EARLY_OWNERS);
    owners.bind(1, mark).bind(2, probe->ino);
    while ((rc = owners.step()) == SQLITE_ROW)
        each(address_of(sqlite3_column_int64(owners.get(), 0)), arg);
    return rc == SQLITE_DONE ? marked : sqlite_failure(rc);
}

int downloaddb_wakeup_stalled(file_t* table, const downloaddb_data_t* probe, int64_t idle_since) {
    if (!probe_usable(table, probe)) return -1;
    statement select(table, ST_WAKE_STALLED);
    select.bind(1, idle_since);
    return wake(table, select, probe, slicing::none, idle_since);
}

int downloaddb_wakeup_accepted(file_t* table, const downloaddb_data_t* probe) {
    if (!probe_usable(table, probe)) return -1;
    statement select(table, ST_WAKE_ACCEPTED);
    return wake(table, select, probe, slicing::none);
}

int downloaddb_wakeup_joined(file_t* table, const downloaddb_data_t* probe) {
    if (!probe_usable(table, probe)) return -1;
    const bool refresh = probe->offset == -1;
    statement select(table, ST_WAKE_JOINED);
    select.bind(1, probe->ino).bind(2, !refresh && probe->streaming_download != 0);
    select.bind(3, refresh).bind(4, probe->offset).bind(5, refresh ? 0 : probe->end);
    return wake(table, select, probe, slicing::none);
}

int downloaddb_foreach_record(file_t* table, int (*each)(const downloaddb_stored_t*, void*),
                              void* arg) {
    if (!begin_locked(table)) return -1;
    if (!each) return errno = EINVAL, -1;
    const auto& progress = state_of(table)->file_progress;
    statement select(table, ST_ALL_RECORDS);
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) {
        sqlite3_stmt* row = select.get();
        downloaddb_stored_t stored{};
        stored.rec = record_of_row(row);
        stored.rec.joined = static_cast<uint8_t>(sqlite3_column_int(row, 16));
        stored.progress_time = sqlite3_column_int64(row, 17);
        stored.announced = sqlite3_column_int64(row, 18);
        // The file's latest ready range is progress of the record too.
        const auto it = progress.find(stored.rec.ino);
        if (it != progress.end()) stored.progress_time = std::max(stored.progress_time, it->second);
        if (each(&stored, arg) != 0) return 0;
    }
    return rc == SQLITE_DONE ? 0 : sqlite_failure(rc);
}

int downloaddb_restore(file_t* table, const downloaddb_stored_t* stored) {
    if (!begin_locked(table)) return -1;
    if (!stored) return errno = EINVAL, -1;
    const downloaddb_data_t& r = stored->rec;
    if (r.offset < -1 || r.len < 0) return errno = EINVAL, -1;
    const bool refresh = r.offset == -1;
    const bool streaming = !refresh && r.streaming_download != 0;
    statement stmt(table, ST_RESTORE);
    stmt.bind(1, r.ino).bind(2, r.offset).bind(3, r.len).bind(4, r.end);
    stmt.bind(5, address_value(r.address)).bind(6, r.queue_time).bind(7, r.start_time);
    stmt.bind(8, r.complete_time).bind(9, streaming || refresh ? 0 : r.mtime);
    stmt.bind(10, r.activated != 0).bind(11, streaming).bind(12, r.notify_event != 0);
    stmt.bind(13, r.chunksize_power).bind(14, r.readdone != 0).bind(15, r.nonblocking != 0);
    stmt.bind(16, is_long(r)).bind(17, stored->progress_time).bind(18, r.joined != 0);
    stmt.bind(19, stored->announced);
    const int rc = stmt.step();
    if (rc != SQLITE_DONE) return sqlite_failure(rc);
    count_change(table, 1);
    return 0;
}

void downloaddb_set_release(file_t* table, void (*release)(void* address)) {
    if (table_state* st = state_of(table)) st->release = release;
}

int downloaddb_foreach_request(file_t* table, int (*each)(const downloaddb_request_t*, void*),
                               void* arg) {
    if (!begin_locked(table)) return -1;
    if (!each) return errno = EINVAL, -1;
    statement select(table, ST_REQUESTS);
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) {
        sqlite3_stmt* row = select.get();
        downloaddb_request_t request{};
        request.ino = sqlite3_column_int64(row, 0);
        request.offset = sqlite3_column_int64(row, 1);
        request.end = sqlite3_column_int64(row, 2);
        request.streaming = static_cast<uint8_t>(sqlite3_column_int(row, 3));
        request.activated = static_cast<uint8_t>(sqlite3_column_int(row, 4));
        request.queue_time = sqlite3_column_int64(row, 5);
        request.announced = sqlite3_column_int64(row, 6);
        request.joined = static_cast<uint8_t>(sqlite3_column_int(row, 7));
        request.nonblocking = static_cast<uint8_t>(sqlite3_column_int(row, 8));
        if (each(&request, arg) != 0) return 0;
    }
    return rc == SQLITE_DONE ? 0 : sqlite_failure(rc);
}
