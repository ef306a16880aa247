// The cache table's row operations: what each does to a row and which
// changes it reports; expiry and kick selection; older schemas.
#include <sqlite3.h>

#include <map>
#include <vector>

#include "cache_fixture.h"
#include "zbcommon/status.h"

namespace cache_test {
namespace {

// Exercises the cache table's row operations through the function table of the open database,
// without the limit checks of the layer above. Rows are written by plain SQL, an operation runs
// with a record that carries its arguments, and the callbacks in that record add the charges it
// reports to a shared total. Expiry tests collect the offered rows through a second shared
// pointer, set for the length of one request. Both globals make the helpers unfit for concurrent
// use, and the totals must be reset before each measured call.
struct Reported {
    int64_t dirty = 0;
    int64_t pin = 0;
};
Reported g_reported;

// Deltas are added up instead of stored, so an operation that reports in several steps is judged
// by its net effect.
void record_dirty(uint64_t, cache_stat*, int64_t delta) {
    g_reported.dirty += delta;
}
void record_pin(uint64_t, cache_stat*, int64_t delta) {
    g_reported.pin += delta;
}

// Starting from an all-zero record matters: each case sets a few fields, and the rest must read as
// no growth, no downgrade and no new mtime.
cachedb_data_t recording() {
    cachedb_data_t rec = {};
    rec.update_dirty = record_dirty;
    rec.update_pin = record_pin;
    return rec;
}

class CacheTableTest : public CacheFixture {
  protected:
    // Writing by SQL goes past the callbacks, so the setup reports no charge. REPLACE removes an
    // old row first, which puts columns not named here back to their defaults. The mtime of 7 is
    // what later checks look for.
    void put(uint64_t ino, int64_t size, int dirty, int priority, int state = CACHE_FULL_CACHED) {
        exec("INSERT OR REPLACE INTO items(ino, mtime, size, dirty, priority, state) VALUES(" +
             std::to_string(ino) + ", 7, " + std::to_string(size) + ", " + std::to_string(dirty) +
             ", " + std::to_string(priority) + ", " + std::to_string(state) + ");");
    }
    const file_operations_t* ops() const { return db_->fops; }
};

// The reported charges follow one rule: a dirty row's bytes count as dirty whatever its priority,
// a clean row's bytes count as pinned at priority 3, and other clean rows are not counted.
struct RowCase {
    const char* name;
    Row before;  // size, dirty, priority
    std::function<int(file_t*, cachedb_data_t*)> op;
    Row after;
    Reported reported;
};

TEST_F(CacheTableTest, EachOperationChangesTheRowAndReportsTheChargeMoved) {
    const uint64_t ino = 42;
    auto rec_with = [](auto fill) {
        return [fill](file_t* db, cachedb_data_t* rec) { return fill(db, rec); };
    };
    const std::vector<RowCase> cases = {
        {"upsize dirty growth of a pinned clean row",
         {100, 0, 3},
         rec_with([](file_t* db, cachedb_data_t* r) {
             // The row grows to 150 and turns dirty, so all 150 bytes are charged as dirty and the
             // 100 that were pinned are released.
             r->value = 50;
             r->dirty = 1;
             return db->fops->upsize(db, 42, r);
         }),
         {150, 1, 3},
         {150, -100}},
        {"upsize shrinking below zero stops at zero",
         {100, 1, 2},
         rec_with([](file_t* db, cachedb_data_t* r) {
             // 100 - 500 would be -400. The size stops at 0 and the report is -100, the bytes
             // really held, so the sum does not drift.
             r->value = -500;
             r->dirty = 1;
             return db->fops->upsize(db, 42, r);
         }),
         {0, 1, 2},
         {-100, 0}},
        {"upsize with downgrade leaves the pin cache",
         {100, 0, 3},
         rec_with([](file_t* db, cachedb_data_t* r) {
             // The downgrade sets priority 2 in the same step, so the 100 pinned bytes leave and
             // the 20 new ones are not charged.
             r->value = 20;
             r->downgrade = 1;
             return db->fops->upsize(db, 42, r);
         }),
         {120, 0, 2},
         {0, -100}},
        {"upsize of an unpinned clean row charges nothing",
         {100, 0, 2},
         rec_with([](file_t* db, cachedb_data_t* r) {
             r->value = 20;
             return db->fops->upsize(db, 42, r);
         }),
         {120, 0, 2},
         {0, 0}},
        {"downsize of a dirty row",
         {100, 1, 3},
         rec_with([](file_t* db, cachedb_data_t* r) {
             // Priority 3 makes no difference while the row is dirty: the 30 bytes come off the
             // dirty sum.
             r->value = 30;
             return db->fops->downsize(db, 42, r);
         }),
         {70, 1, 3},
         {-30, 0}},
        {"setsize makes a pinned clean row dirty",
         {100, 0, 3},
         rec_with([](file_t* db, cachedb_data_t* r) {
             // The size is absolute here, not a change, and the row becomes dirty without the
             // record's dirty field being set.
             r->size = 4096;
             return db->fops->setsize(db, 42, r);
         }),
         {4096, 1, 3},
         {4096, -100}},
        {"setpriority pins a clean row",
         {100, 0, 2},
         rec_with([](file_t* db, cachedb_data_t* r) {
             r->value = 2;
             // The new priority comes from the priority field, not from value, and the row's 100
             // clean bytes enter the pin cache.
             r->priority = 3;
             return db->fops->setpriority(db, 42, r);
         }),
         {100, 0, 3},
         {0, 100}},
        {"setpriority of a dirty row moves no charge",
         {100, 1, 2},
         rec_with([](file_t* db, cachedb_data_t* r) {
             r->priority = 3;
             // The bytes remain charged as dirty; they reach the pin cache when the row is
             // cleaned.
             return db->fops->setpriority(db, 42, r);
         }),
         {100, 1, 3},
         {0, 0}},
        {"cleandirty of a pinned row charges the cleaned size to the pin cache",
         {100, 1, 3},
         rec_with([](file_t* db, cachedb_data_t* r) {
             // The row was charged 100 as dirty and is cleaned at 80, so 100 leaves one sum and 80
             // enters the other.
             r->value = 80;
             r->size = 100;
             return db->fops->cleandirty(db, 42, r);
         }),
         {80, 0, 3},
         {-100, 80}},
        {"cleandirty with downgrade",
         {100, 1, 3},
         rec_with([](file_t* db, cachedb_data_t* r) {
             // With the downgrade the 100 bytes leave the dirty sum and enter no other, as a clean
             // row of priority 2 is not charged.
             r->value = 100;
             r->downgrade = 1;
             return db->fops->cleandirty(db, 42, r);
         }),
         {100, 0, 2},
         {-100, 0}},
        {"invalidate drops a dirty row's bytes",
         {100, 1, 3},
         rec_with([](file_t* db, cachedb_data_t* r) {
             // For invalidate and insert the ino travels in value, because neither takes it as an
             // argument.
             r->value = 42;
             return db->fops->invalidate(db, r);
         }),
         {0, 0, 3},
         {-100, 0}},
        {"insert over a pinned row",
         {100, 0, 3},
         rec_with([](file_t* db, cachedb_data_t* r) {
             r->value = 42;
             // The old row's 100 pinned bytes must be released when it is replaced, or they would
             // stay charged with no row behind them.
             r->priority = 2;
             return db->fops->insert(db, r);
         }),
         {0, 0, 2},
         {0, -100}},
        {"unlink of a pinned row",
         {100, 0, 3},
         rec_with([](file_t* db, cachedb_data_t* r) { return db->fops->unlink(db, 42, r); }),
         {-1, -1, -1},
         {0, -100}},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a rewritten row, so one that changed or removed it does not affect
        // the next.
        put(ino, c.before.size, c.before.dirty, c.before.priority);
        g_reported = {};
        cachedb_data_t rec = recording();
        ASSERT_EQ(c.op(db_, &rec), 0) << strerror(errno);
        Row r = row(ino);
        // For the unlinked row, row() gives -1 in these fields, which is how its absence is
        // expected in the table above.
        EXPECT_EQ(r.size, c.after.size);
        EXPECT_EQ(r.dirty, c.after.dirty);
        EXPECT_EQ(r.priority, c.after.priority);
        EXPECT_EQ(g_reported.dirty, c.reported.dirty);
        EXPECT_EQ(g_reported.pin, c.reported.pin);
    }
}

TEST_F(CacheTableTest, InvalidateResetsStateAndKeepsMtimeWhenGivenNone) {
    put(5, 100, 0, 2, CACHE_PARTIAL_CACHED);
    cachedb_data_t rec = {};
    rec.value = 5;
    // The record's mtime is 0 here, which means keep the stored one; the second call passes 99 and
    // replaces it.
    ASSERT_EQ(ops()->invalidate(db_, &rec), 0);
    EXPECT_EQ(row(5).state, CACHE_NONCACHED);
    EXPECT_EQ(row(5).mtime, 7);
    rec.mtime = 99;
    ASSERT_EQ(ops()->invalidate(db_, &rec), 0);
    EXPECT_EQ(row(5).mtime, 99);
}

TEST_F(CacheTableTest, AnInoWithoutARowFailsWithEnodata) {
    cachedb_data_t rec = recording();
    // invalidate reads this as the ino, while operations such as upsize take it as an amount. No
    // row 9 exists, so both readings must fail.
    rec.value = 9;
    g_reported = {};
    int64_t size;
    int prio, dirty, state;
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"upsize", [&] { return ops()->upsize(db_, 9, &rec); }},
        {"downsize", [&] { return ops()->downsize(db_, 9, &rec); }},
        {"setsize", [&] { return ops()->setsize(db_, 9, &rec); }},
        {"setpriority", [&] { return ops()->setpriority(db_, 9, &rec); }},
        {"cleandirty", [&] { return ops()->cleandirty(db_, 9, &rec); }},
        {"setkickable", [&] { return ops()->setkickable(db_, 9, 1); }},
        {"unlink", [&] { return ops()->unlink(db_, 9, &rec); }},
        {"invalidate", [&] { return ops()->invalidate(db_, &rec); }},
        {"getdirty", [&] { return ops()->getdirty(db_, 9); }},
        {"getpriority", [&] { return ops()->getpriority(db_, 9); }},
        {"get_size_prio_dirty",
         [&] { return ops()->get_size_prio_dirty(db_, 9, &size, &prio, &dirty); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(errno, ENODATA);
    }
    EXPECT_EQ(g_reported.dirty, 0);
    EXPECT_EQ(g_reported.pin, 0);
    EXPECT_FALSE(row(9).exists);

    // Values that getinfo must overwrite: even without a row it fills in not cached and clean, so
    // a caller that reads them after the failure sees a defined state.
    state = -1;
    dirty = -1;
    EXPECT_EQ(ops()->getinfo(db_, 9, &state, &dirty, &prio, &size), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(state, CACHE_NONCACHED);
    EXPECT_EQ(dirty, 0);
}

// Records the rows get_expired offers; reclaims `per_row` bytes for each,
// except the inos in `refuse`.
struct Offered {
    std::vector<uint64_t> inos;
    // Membership is decided by the key alone; the mapped number is not read.
    std::map<uint64_t, int> refuse;
    int64_t per_row = 1;
};
// Set by expire before the request and cleared after it, so offer_cb must not run outside that
// span.
Offered* g_offered = nullptr;

int offer_cb(file_t*, sqlite3_stmt* row, expire_args_t* args) {
    uint64_t ino =
        strtoull(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)), nullptr, 10);
    g_offered->inos.push_back(ino);
    // A refusal adds nothing to reclaimed, so the request goes on to other rows to reach its
    // target.
    if (g_offered->refuse.count(ino)) return -1;
    args->reclaimed += g_offered->per_row;
    return 0;
}

// The request stops once reclaimed reaches the target. The callback deletes nothing, so successive
// requests in a test see the same rows.
std::vector<uint64_t> expire(file_t* db, int pass, int64_t target, Offered* offered) {
    g_offered = offered;
    expire_args_t args = {};
    args.callback = offer_cb;
    args.target = target;
    args.pass = pass;
    EXPECT_EQ(db->fops->get_expired(db, &args), 0);
    g_offered = nullptr;
    return offered->inos;
}

TEST_F(CacheTableTest, ExpiryOffersCleanUnpinnedKickableRowsLeastRecentlyUsedFirst) {
    // Access order is the order of the writes below.
    put(10, 100, 0, 1);
    put(11, 100, 0, 2);
    put(12, 100, 1, 1);  // dirty
    put(13, 100, 0, 3);  // pinned
    put(14, 0, 0, 1);    // empty
    put(15, 100, 0, 0);
    put(16, 100, 0, 1);  // not kickable
    cachedb_data_t rec = {};
    for (uint64_t ino : {16, 15, 11, 10}) {  // touch in this order
        // Growing by 0 leaves the size alone but renews the access time, which makes the least
        // recent order 16, 15, 11, 10.
        rec.value = 0;
        ASSERT_EQ(ops()->upsize(db_, ino, &rec), 0);
    }
    ASSERT_EQ(ops()->setkickable(db_, 16, 0), 0);

    Offered first;
    // At one byte per row the target of 1000 is out of reach, so the whole selection shows. The
    // first pass takes priorities 0 and 1; the second below adds row 11 with priority 2.
    EXPECT_EQ(expire(db_, 1, 1000, &first), (std::vector<uint64_t>{15, 10}));
    Offered second;
    EXPECT_EQ(expire(db_, 2, 1000, &second), (std::vector<uint64_t>{15, 11, 10}));
    Offered enough;
    enough.per_row = 100;
    // Two rows of 100 make 200, which covers the target of 150, so row 10 is not offered.
    EXPECT_EQ(expire(db_, 2, 150, &enough), (std::vector<uint64_t>{15, 11}));
    Offered none;
    EXPECT_TRUE(expire(db_, 2, 0, &none).empty());
    // A refused row is not offered again within the request.
    Offered refused;
    refused.refuse = {{15, 1}, {11, 1}, {10, 1}};
    EXPECT_EQ(expire(db_, 2, 1000, &refused), (std::vector<uint64_t>{15, 11, 10}));
}

TEST_F(CacheTableTest, ATableOfTheSharedColumnsOnlyGainsTheOthersAndExpiresEachRowOnce) {
    // The fixture's handle is cleared after closing, so a failed assertion before the reopening
    // below leaves no closed table in db_.
    file_close(db_);
    db_ = nullptr;
    std::string old_path = tmp_ / "old.db";
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(old_path.c_str(), &raw), SQLITE_OK);
        std::string sql =
            "CREATE TABLE items(ino INTEGER PRIMARY KEY, mtime INTEGER, size INTEGER, dirty "
            "INTEGER, priority INTEGER, state INTEGER); BEGIN;";
        for (int i = 1; i <= 600; i++)  // more than one batch of rows with equal access times
            sql += "INSERT INTO items VALUES(" + std::to_string(i) + ", 0, 10, 0, 1, 2);";
        sql += "COMMIT;";
        ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    db_ = file_open(old_path.c_str(), &cachedb_operations, "rw", 0, nullptr);
    ASSERT_NE(db_, nullptr);
    // The old table has no such column. Opening adds it with rows kickable by default; otherwise
    // no old row could be expired.
    EXPECT_EQ(row(1).kickable, 1);
    Offered all;
    // 600 rows at one byte each stay far below the target of 1048576, so the request has to go
    // through the entire table.
    std::vector<uint64_t> inos = expire(db_, 2, 1 << 20, &all);
    ASSERT_EQ(inos.size(), 600u);
    // With equal access times the ino decides the order. A batch that resumed by access time alone
    // would repeat rows or skip them.
    for (size_t i = 0; i < inos.size(); i++) EXPECT_EQ(inos[i], i + 1);
}

// The reader passes count numbers per call, and they are appended in order, so the result does not
// depend on how it groups them.
int collect_pairs(readfile_ctx_t* ctx, int64_t* values, int count) {
    auto* out = static_cast<std::vector<int64_t>*>(ctx->arg);
    out->insert(out->end(), values, values + count);
    return 0;
}

TEST_F(CacheTableTest, KickedRowsArePinnedCleanRowsLeastRecentlyUsedCoveringTheAmount) {
    put(1, 100, 0, 3);
    put(2, 300, 0, 3);
    put(3, 500, 1, 3);  // dirty: not in the pin cache
    put(4, 200, 0, 2);
    put(5, 50, 0, 3);
    cachedb_data_t rec = {};
    // The zero growth renews access times, so the least recent order is 2, 5, 1, with sizes 300,
    // 50 and 100.
    for (uint64_t ino : {2, 5, 1}) ASSERT_EQ(ops()->upsize(db_, ino, &rec), 0);

    EXPECT_EQ(ops()->get_kicked_count(db_, 0), 0);
    // Row 2 alone covers 300. For 301 row 5 is needed too, making 350. The three clean pinned rows
    // hold 450, so 100000 cannot be covered and the count ends at 3.
    EXPECT_EQ(ops()->get_kicked_count(db_, 300), 1);
    EXPECT_EQ(ops()->get_kicked_count(db_, 301), 2);
    EXPECT_EQ(ops()->get_kicked_count(db_, 100000), 3);

    std::string list = tmp_ / "kicked";
    // The list takes a row count, such as get_kicked_count returns, and not an amount of bytes.
    ASSERT_EQ(ops()->get_kicked_list(db_, 2, list.c_str()), 0);
    std::vector<int64_t> values;
    readfile_ctx_t ctx = {};
    ctx.arg = &values;
    ctx.callback = collect_pairs;
    ASSERT_EQ(readfile_callback(list.c_str(), &ctx), 0);
    // The file holds ino and size in turn, in the same least recently used order that the count is
    // based on.
    EXPECT_EQ(values, (std::vector<int64_t>{2, 300, 5, 50}));
}

}  // namespace
}  // namespace cache_test
