// The download table against a real in-memory SQLite table: which records a
// lookup finds and which each kind of completion wakes, once; the record
// count through transactions; start stamps that arrive while the lock is
// taken; release of parked requests at close.
#include "zbcommon/downloaddb.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zbcommon/sqldb.h"
#include "zbcommon/status.h"

namespace {

using namespace std::chrono_literals;

// Marks a probe as a completion: it has no length and matches from its offset onwards. A probe
// without it announces one range of bytes, and with length 0 it wakes nothing.
constexpr uint8_t kNotifyOp = 55;

// Distinct addresses standing for request events.
char g_events[8];
// The index must stay within g_events, 0 to 7. These tests compare the addresses and do not read
// through them.
void* event(int i) {
    return &g_events[i];
}

// Copy of what one callback received, kept so that a test can inspect it after the wake-up has
// returned.
struct woken {
    downloaddb_data_t rec;
    std::string data;  // the slice handed to a streaming record
};

// The callback receives no pointer of the test's own, so it finds its list through this global.
// The fixture points it at woken_ for the length of one test.
std::vector<woken>* g_woken = nullptr;

// Copies the slice as well as the record, because rec.content is just a pointer to bytes owned
// elsewhere. A record without content leaves `data` empty.
int record_woken(file_t*, void* datap) {
    const auto* rec = static_cast<const downloaddb_data_t*>(datap);
    woken w{*rec, {}};
    if (rec->content)
        w.data.assign(static_cast<const char*>(rec->content),
                      static_cast<size_t>(rec->content_len));
    g_woken->push_back(w);
    return 0;
}

// `end` is the last byte of the range, inclusive: offset 8192 and length 4096 give 12287. The
// condition keeps it from going negative, so an empty range at 0 and the -1 of a refresh both get
// 0. An inactive record is found by lookups but not woken by completions.
downloaddb_data_t file_record(int64_t ino, int64_t offset, int64_t len, int64_t mtime,
                              void* address, bool active = true) {
    downloaddb_data_t rec{};
    rec.ino = ino;
    rec.offset = offset;
    rec.len = len;
    rec.end = offset + len > 0 ? offset + len - 1 : 0;
    rec.mtime = mtime;
    rec.address = address;
    rec.activated = active;
    return rec;
}

// The version stays 0, because streaming records are matched without it.
downloaddb_data_t streaming_record(int64_t ino, int64_t offset, int64_t len, void* address) {
    downloaddb_data_t rec = file_record(ino, offset, len, 0, address);
    rec.streaming_download = 1;
    return rec;
}

// Offset -1 with length 0 is what sets a folder refresh apart from a record for bytes of a file.
downloaddb_data_t refresh_record(int64_t ino, void* address, bool active = true) {
    downloaddb_data_t rec = file_record(ino, -1, 0, 0, address, active);
    rec.end = 0;
    return rec;
}

// Opens a table of its own for each test and translates records to the names given in put(), so
// that expectations read as lists of names. Names outlive their records: a record that has been
// woken and removed can still be named afterwards.
class DownloadTable : public ::testing::Test {
  protected:
    void SetUp() override {
        table = file_open(nullptr, &downloaddb_operations, "rw", 0, nullptr);
        ASSERT_NE(table, nullptr);
        g_woken = &woken_;
    }
    void TearDown() override {
        file_close(table);
        g_woken = nullptr;
    }

    // Inserts and names a record.
    void put(const std::string& name, const downloaddb_data_t& rec) {
        ASSERT_EQ(downloaddb_insert(table, &rec), 0) << name;
        // Two records with the same key would share one name, the later one. See key() for what
        // tells them apart.
        names_[key(rec)] = name;
    }

    // Names of the records a probe wakes, in order.
    std::vector<std::string> wake(downloaddb_data_t probe, bool refresh = false) {
        // Each call reports its own wake-ups alone. The probe is taken by value, so setting the
        // callback leaves the caller's copy reusable.
        woken_.clear();
        probe.callback = record_woken;
        const int n = refresh ? downloaddb_wakeup_refresh(table, &probe)
                              : downloaddb_wakeup_download(table, &probe);
        // The returned count has to agree with the number of callbacks that really ran.
        EXPECT_EQ(n, static_cast<int>(woken_.size()));
        std::vector<std::string> out;
        for (const woken& w : woken_) out.push_back(names_[key(w.rec)]);
        return out;
    }

    // Names of the records a probe would wake, in order, from a look that
    // changes nothing.
    std::vector<std::string> peek(const downloaddb_data_t& probe) {
        std::vector<std::string> out;
        // Captures nothing, so that it converts to a plain function pointer. The fixture travels
        // through `arg` instead.
        auto each = [](const downloaddb_data_t* rec, void* arg) {
            auto* self = static_cast<DownloadTable*>(arg);
            self->peeked_.push_back(self->names_[key(*rec)]);
            return 0;
        };
        peeked_.clear();
        const int n = downloaddb_peek_download(table, &probe, each, this);
        EXPECT_EQ(n, static_cast<int>(peeked_.size()));
        out.swap(peeked_);
        return out;
    }

    // Builds text such as "7/0/4096/0/<address>" from ino, offset, length, streaming flag and
    // address. The version is left out, so records that differ in mtime alone need different
    // events or ranges to keep separate names.
    static std::string key(const downloaddb_data_t& r) {
        return std::to_string(r.ino) + "/" + std::to_string(r.offset) + "/" +
               std::to_string(r.len) + "/" + std::to_string(r.streaming_download) + "/" +
               std::to_string(reinterpret_cast<uintptr_t>(r.address));
    }

    // Reads the column with plain SQL, because a call such as downloaddb_lookup first applies
    // start stamps that are waiting and would hide the state under test. The result is -1 when
    // there is no such row, distinct from the 0 of a record not yet stamped.
    int64_t start_time_of(int64_t ino, int64_t offset) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(table->db,
                                     "SELECT start_time FROM items WHERE ino = ?1 AND off = ?2;",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int64(st, 1, ino);
        sqlite3_bind_int64(st, 2, offset);
        int64_t v = -1;
        if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    }

    file_t* table = nullptr;
    std::vector<woken> woken_;
    std::vector<std::string> peeked_;
    std::map<std::string, std::string> names_;
};

// A lookup succeeds when one single record of the right ino, version and kind holds both ends of
// the range. Bytes 4000 to 4200 of ino 12 touch two neighbouring small chunks, neither of which
// holds them all, so nothing is found. Streaming lookups ignore the version, and offset -1 finds a
// refresh.
TEST_F(DownloadTable, LookupFindsARecordThatHoldsTheRange) {
    // The low 32 bits of this time are 5. A comparison cut to 32 bits would confuse the two, which
    // the "its low 32 bits" case would show.
    const int64_t big = (int64_t{1} << 32) + 5;
    put("main", file_record(7, 0, 4096, 100, event(0), false));  // inactive still counts
    put("chunk", file_record(7, 8192, 4096, 100, event(1)));
    put("big-time", file_record(8, 0, 100, big, event(2)));
    put("negative-time", file_record(8, 1000, 100, -1, event(2)));
    put("stream", streaming_record(9, 100, 50, event(3)));
    put("refresh", refresh_record(10, event(4)));
    put("file-of-folder-ino", file_record(10, 0, 1, 0, event(5)));
    // A version with chunk records of two sizes and a whole-range record.
    auto sized = [](int64_t offset, int64_t len, int power, void* address) {
        downloaddb_data_t r = file_record(12, offset, len, 1, address);
        // The power matches the chunk length for chunk records: 2^12 is 4096 and 2^20 is 1 MiB.
        r.chunksize_power = static_cast<uint8_t>(power);
        return r;
    };
    put("small chunk 0", sized(0, 4096, 12, event(6)));
    put("small chunk 1", sized(4096, 4096, 12, event(6)));
    put("large chunk", sized(1 << 20, 1 << 20, 20, event(7)));
    // Covers 3 MiB to 6 MiB minus one byte with power 12, so it is far longer than its chunk size.
    // A search that went back just one chunk from the requested offset would miss it.
    put("whole range", sized(3 << 20, 3 << 20, 12, event(6)));

    struct Case {
        const char* what;
        int64_t ino, mtime, offset, end;
        int streaming;
        bool found;
    } cases[] = {
        {"inside", 7, 100, 10, 20, 0, true},
        {"exact", 7, 100, 0, 4095, 0, true},
        {"runs past the end", 7, 100, 4000, 4096, 0, false},
        {"starts before", 7, 100, 8191, 8200, 0, false},
        {"between records", 7, 100, 5000, 5000, 0, false},
        {"other version", 7, 101, 10, 20, 0, false},
        {"not as streaming", 7, 100, 10, 20, 1, false},
        {"other ino", 6, 100, 10, 20, 0, false},
        {"second record", 7, 100, 8192, 12287, 0, true},
        {"64-bit time", 8, big, 0, 99, 0, true},
        {"its low 32 bits", 8, 5, 0, 99, 0, false},
        {"negative time", 8, -1, 1000, 1099, 0, true},
        {"negative time as unsigned", 8, 4294967295LL, 1000, 1099, 0, false},
        {"streaming, any time", 9, 12345, 120, 149, 1, true},
        {"streaming past its data", 9, 0, 120, 150, 1, false},
        {"streaming as a file", 9, 0, 120, 130, 0, false},
        {"refresh lookup", 10, 0, -1, 0, 0, true},
        {"refresh lookup of a file", 7, 0, -1, 0, 0, false},
        {"offset 0 never finds a refresh", 11, 0, 0, 0, 0, false},
        {"a byte of the folder's ino", 10, 0, 0, 0, 0, true},
        {"offset -1 with a time", 10, 5, -1, 0, 0, false},
        {"in a small chunk", 12, 1, 4100, 8191, 0, true},
        {"across small chunks", 12, 1, 4000, 4200, 0, false},
        {"at the end of the large chunk", 12, 1, (2 << 20) - 10, (2 << 20) - 1, 0, true},
        {"across the whole range", 12, 1, (3 << 20) + 5, (6 << 20) - 1, 0, true},
        {"past the whole range", 12, 1, (3 << 20) + 5, 6 << 20, 0, false},
    };
    // The lookups run with the table's lock held, as the other tests do for their locked
    // operations.
    pthread_mutex_lock(&table->lock);
    for (const Case& c : cases) {
        errno = 0;
        const bool found = downloaddb_lookup(table, c.ino, c.mtime, c.offset, c.end, c.streaming);
        EXPECT_EQ(found, c.found) << c.what;
        // errno is checked after a miss alone; ENODATA tells "no such record" from other failures.
        if (!found) {
            EXPECT_EQ(errno, ENODATA) << c.what;
        }
    }
    pthread_mutex_unlock(&table->lock);
}

// Runs each kind of probe against the same set of records and checks who is woken, in which order,
// and that those records are then gone.
TEST_F(DownloadTable, EachCompletionWakesTheRecordsItSatisfiesOnce) {
    // One whole-range request (main and three chunk records, ids 0), a
    // blocking waiter on the middle chunk (1), a waiter of another version
    // (2), a request the sync daemon has not accepted yet (3), a streaming
    // waiter (4) and a refresh (5).
    auto chunk = [](int64_t offset, int64_t len) {
        downloaddb_data_t r = file_record(7, offset, len, 100, event(0));
        // These flags make a chunk record one that owes no answer. That is why c0 comes before
        // main in the lists below, although main also starts at 0 and is inserted first, and why
        // c1 comes before the waiter on the same range.
        r.notify_event = 1;
        r.nonblocking = 1;
        return r;
    };
    // Woken records leave the table, so each case needs the full set again. The rows are cleared
    // with plain SQL, and the names are simply assigned anew.
    auto reset = [&] {
        sqldb_exec(table->db, "DELETE FROM items;");
        put("main", file_record(7, 0, 10240, 100, event(0)));
        put("c0", chunk(0, 4096));
        put("c1", chunk(4096, 4096));
        put("c2", chunk(8192, 2048));
        put("waiter", file_record(7, 4096, 4096, 100, event(1)));
        put("old", file_record(7, 0, 4096, 99, event(2)));
        put("inactive", file_record(7, 0, 10240, 100, event(3), false));
        put("stream", streaming_record(7, 0, 4096, event(4)));
        put("refresh", refresh_record(7, event(5)));
    };
    // Announces that a range of bytes is ready. It wakes the records whose whole range lies
    // inside: 4096 to 8191 satisfies c1 and the waiter, but not main, which needs 0 to 10239.
    auto partial = [](int64_t offset, int64_t len, int64_t mtime = 100) {
        downloaddb_data_t p{};
        p.ino = 7;
        p.offset = offset;
        p.len = len;
        p.mtime = mtime;
        return p;
    };
    // Reports the file complete from an offset onwards, with no length. From 4096 it wakes c1, c2
    // and the waiter; main starts at 0, before that point, and stays.
    auto complete = [](int64_t offset, int64_t mtime = 100) {
        downloaddb_data_t p{};
        p.ino = 7;
        p.offset = offset;
        p.mtime = mtime;
        p.op = kNotifyOp;
        return p;
    };
    // A refresh is matched by ino, so the probe needs nothing else.
    auto folder = [](int64_t ino) {
        downloaddb_data_t p{};
        p.ino = ino;
        return p;
    };
    using names = std::vector<std::string>;
    struct Case {
        const char* what;
        downloaddb_data_t probe;
        bool refresh;
        names expected;
    } cases[] = {
        {"first chunk ready", partial(0, 4096), false, {"c0"}},
        // Records owing no answer come first.
        {"middle chunk ready", partial(4096, 4096), false, {"c1", "waiter"}},
        {"whole range ready", partial(0, 10240), false, {"c0", "c1", "c2", "main", "waiter"}},
        {"ready range of no bytes", partial(0, 0), false, {}},
        {"ready, other version", partial(0, 4096, 99), false, {"old"}},
        {"ready, 32-bit view of another version",
         partial(0, 4096, 99 + (int64_t{1} << 32)),
         false,
         {}},
        {"complete from 0", complete(0), false, {"c0", "c1", "c2", "main", "waiter"}},
        {"complete from the middle", complete(4096), false, {"c1", "c2", "waiter"}},
        {"refresh", folder(7), true, {"refresh"}},
        {"refresh of another folder", folder(8), true, {}},
    };
    // The order of steps matters: peek first, since it must name the same records and leave the
    // count alone; then the real wake-up, which removes them; then the same probe again, which
    // must find nobody. Refresh probes have no peek and skip that step.
    for (const Case& c : cases) {
        pthread_mutex_lock(&table->lock);
        reset();
        const int64_t before = downloaddb_count(table);
        if (!c.refresh) {
            EXPECT_EQ(peek(c.probe), c.expected) << c.what << ", peeked";
            EXPECT_EQ(downloaddb_count(table), before) << c.what << ", peeked";
        }
        EXPECT_EQ(wake(c.probe, c.refresh), c.expected) << c.what;
        EXPECT_EQ(downloaddb_count(table), before - static_cast<int64_t>(c.expected.size()))
            << c.what;
        EXPECT_EQ(wake(c.probe, c.refresh), names{}) << c.what << ", a second time";
        pthread_mutex_unlock(&table->lock);
    }
}

// One block of 300 bytes at offset 1000 covers 1000 to 1299. A waiter is served if its range fits
// in there, and its slice starts at its own offset minus 1000: the one at 1150 gets 50 bytes from
// position 150. The waiter ending at 1300 and the one starting at 999 each miss by one byte, and
// the file record is of another kind.
TEST_F(DownloadTable, StreamingWaitersGetTheSliceAtTheirOwnOffset) {
    std::string data(300, '\0');
    // A repeating alphabet makes a slice taken from a wrong position differ, unless it is off by a
    // multiple of 26.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
    pthread_mutex_lock(&table->lock);
    put("first", streaming_record(5, 1000, 100, event(0)));
    put("second", streaming_record(5, 1150, 50, event(1)));
    put("last byte", streaming_record(5, 1299, 1, event(2)));
    put("past the data", streaming_record(5, 1250, 51, event(3)));
    put("before the data", streaming_record(5, 999, 10, event(4)));
    put("file record", file_record(5, 1000, 100, 0, event(5)));

    downloaddb_data_t probe{};
    probe.ino = 5;
    probe.offset = 1000;
    probe.streaming_download = 1;
    probe.content = data.data();
    // The size of the data is given in content_len; `len` stays 0.
    probe.content_len = data.size();
    EXPECT_EQ(wake(probe), (std::vector<std::string>{"first", "second", "last byte"}));
    ASSERT_EQ(woken_.size(), 3u);
    EXPECT_EQ(woken_[0].data, data.substr(0, 100));
    EXPECT_EQ(woken_[1].data, data.substr(150, 50));
    EXPECT_EQ(woken_[2].data, data.substr(299, 1));
    // Each waiter sees the length of its slice, not the 300 bytes of the whole block.
    for (const woken& w : woken_) EXPECT_EQ(w.rec.content_len, uint64_t(w.rec.len));

    // A failing completion wakes every streaming waiter from its offset on,
    // without data.
    probe.statusidx = ZB_STATUSIDX_ENETWORK;
    // Moved to 1100 so that one of the two remaining waiters lies ahead: 1250 is woken and 999 is
    // not. The probe still points at the data, yet the woken record must have none.
    probe.offset = 1100;
    EXPECT_EQ(wake(probe), (std::vector<std::string>{"past the data"}));
    EXPECT_EQ(woken_[0].rec.content, nullptr);
    EXPECT_EQ(woken_[0].rec.content_len, 0u);
    EXPECT_EQ(woken_[0].rec.statusidx, ZB_STATUSIDX_ENETWORK);
    pthread_mutex_unlock(&table->lock);
}

// A callback that withdraws its whole request, as an answered request does.
int withdraw_request(file_t* table, void* datap) {
    // The record is noted first, then all records of the same ino and address are deleted while
    // the wake-up is still going through its matches.
    auto* rec = static_cast<downloaddb_data_t*>(datap);
    record_woken(table, datap);
    downloaddb_delete(table, rec->ino, rec->address);
    return 0;
}

// a1 and a2 belong to one request. The callback for a1 deletes a2, so a2 must not be called
// although it matched at the start: three records, two callbacks.
TEST_F(DownloadTable, ARecordWithdrawnByAnEarlierCallbackIsNotWoken) {
    pthread_mutex_lock(&table->lock);
    put("a1", file_record(3, 0, 10, 1, event(0)));
    put("a2", file_record(3, 10, 10, 1, event(0)));
    put("b", file_record(3, 20, 10, 1, event(1)));
    downloaddb_data_t probe{};
    probe.ino = 3;
    probe.mtime = 1;
    probe.op = kNotifyOp;
    probe.callback = withdraw_request;
    EXPECT_EQ(downloaddb_wakeup_download(table, &probe), 2);
    ASSERT_EQ(woken_.size(), 2u);
    EXPECT_EQ(woken_[0].rec.offset, 0);
    EXPECT_FALSE(woken_[0].rec.last_reference);  // a2 was still stored
    EXPECT_EQ(woken_[1].rec.offset, 20);
    // b is the one record left with its address, so the callback can tell that nobody else refers
    // to the request.
    EXPECT_TRUE(woken_[1].rec.last_reference);
    EXPECT_EQ(downloaddb_count(table), 0);
    pthread_mutex_unlock(&table->lock);
}

// Wall-clock time in microseconds. The stall test compares it with the stamps kept by the table,
// so both have to use the same clock and unit.
int64_t wall_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A ready range is progress for every record of its file, whichever range
// each waits for; other files' records stall. The check that spares them
// spares them again, until no progress is recent enough.
TEST_F(DownloadTable, AReadyRangeIsProgressForEveryRecordOfItsFile) {
    pthread_mutex_lock(&table->lock);
    put("a", file_record(1, 0, 10, 1, event(0)));
    put("b", file_record(1, 100, 10, 1, event(1)));
    put("other file", file_record(2, 0, 10, 1, event(2)));
    // The two pauses place idle_since strictly between the stamps of the inserts and that of the
    // ready range. Without them the times could be equal and the outcome would depend on luck.
    std::this_thread::sleep_for(2ms);
    const int64_t idle_since = wall_us();
    std::this_thread::sleep_for(2ms);
    downloaddb_data_t ready{};
    ready.ino = 1;
    // Bytes 50 to 59 overlap neither a (0 to 9) nor b (100 to 109). The probe wakes nobody and
    // still counts as progress for both.
    ready.offset = 50;  // a range nobody waits for
    ready.len = 10;
    ready.mtime = 1;
    EXPECT_EQ(wake(ready), std::vector<std::string>{});

    // Wakes the records without progress since the given time and returns their names. The probe
    // has no ino, so files are not told apart by the caller.
    auto stalled = [&](int64_t since) {
        woken_.clear();
        downloaddb_data_t probe{};
        probe.callback = record_woken;
        const int n = downloaddb_wakeup_stalled(table, &probe, since);
        EXPECT_EQ(n, static_cast<int>(woken_.size()));
        std::vector<std::string> out;
        for (const woken& w : woken_) out.push_back(names_[key(w.rec)]);
        return out;
    };
    EXPECT_EQ(stalled(idle_since), std::vector<std::string>{"other file"});
    // The second call with the same limit finds nobody: "other file" is gone, and the progress of
    // a and b is still later than idle_since.
    EXPECT_EQ(stalled(idle_since), std::vector<std::string>{});
    std::this_thread::sleep_for(2ms);
    // The limit is now later than that progress, so the two records that were spared before are
    // woken.
    EXPECT_EQ(stalled(wall_us()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(downloaddb_count(table), 0);
    pthread_mutex_unlock(&table->lock);
}

// What a restart hands over: every record with its stamps, stored again in
// another table, matches and wakes as it did, and keeps the progress it had
// (a file's ready range included), so the stall watch does not restart.
TEST_F(DownloadTable, RecordsHandedOverKeepTheirStampsAndMatchAsBefore) {
    pthread_mutex_lock(&table->lock);
    put("chunk", file_record(1, 0, 4096, 7, event(0)));
    put("main", file_record(1, 0, 8192, 7, event(0)));
    put("joined", file_record(1, 4096, 4096, 7, event(1)));
    put("stream", streaming_record(2, 100, 50, event(2)));
    put("refresh", refresh_record(3, event(3), false));
    downloaddb_setstarttime(table, 1, 7, 0, 8191);
    downloaddb_data_t ready{};
    ready.ino = 1;
    // Bytes 6000 to 6099 lie within main and joined without filling either, so nobody is woken,
    // but the 100 bytes are counted for them.
    ready.offset = 6000;
    ready.len = 100;
    ready.mtime = 7;
    EXPECT_EQ(wake(ready), std::vector<std::string>{});
    std::vector<downloaddb_stored_t> stored;
    ASSERT_EQ(downloaddb_foreach_record(
                  table,
                  [](const downloaddb_stored_t* s, void* arg) {
                      static_cast<std::vector<downloaddb_stored_t>*>(arg)->push_back(*s);
                      return 0;
                  },
                  &stored),
              0);
    pthread_mutex_unlock(&table->lock);
    // The indexes below follow the order of insertion: 0 chunk, 1 main, 2 joined, 3 stream, 4
    // refresh.
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_GT(stored[0].rec.start_time, 0);
    EXPECT_EQ(stored[2].rec.joined, 0);
    EXPECT_EQ(stored[4].rec.activated, 0);
    // The ready range counted for the records it touched, and was their progress.
    EXPECT_EQ(stored[1].announced, 100);
    // The ready range did not touch chunk, so a progress time no earlier than the queueing of
    // main, which came later, reflects the progress of the file as a whole.
    EXPECT_GE(stored[0].progress_time, stored[1].rec.queue_time);

    file_t* next = file_open(nullptr, &downloaddb_operations, "rw", 0, nullptr);
    ASSERT_NE(next, nullptr);
    // After the swap the fixture's helpers and TearDown work on the new table, while `next` holds
    // the old one until it is closed at the end.
    std::swap(table, next);
    pthread_mutex_lock(&table->lock);
    for (const downloaddb_stored_t& s : stored) ASSERT_EQ(downloaddb_restore(table, &s), 0);
    EXPECT_EQ(downloaddb_count(table), 5);
    std::vector<downloaddb_stored_t> again;
    downloaddb_foreach_record(
        table,
        [](const downloaddb_stored_t* s, void* arg) {
            static_cast<std::vector<downloaddb_stored_t>*>(arg)->push_back(*s);
            return 0;
        },
        &again);
    // Has to stop the test on a mismatch, since the loop indexes both lists with one counter.
    ASSERT_EQ(again.size(), stored.size());
    for (size_t i = 0; i < stored.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(again[i].rec.queue_time, stored[i].rec.queue_time);
        EXPECT_EQ(again[i].rec.start_time, stored[i].rec.start_time);
        EXPECT_EQ(again[i].progress_time, stored[i].progress_time);
        EXPECT_EQ(again[i].announced, stored[i].announced);
        EXPECT_EQ(again[i].rec.address, stored[i].rec.address);
    }
    EXPECT_TRUE(downloaddb_lookup(table, 1, 7, 4096, 8191, 0));
    EXPECT_TRUE(downloaddb_lookup(table, 3, 0, -1, 0, 0));  // inactive still counts
    downloaddb_data_t done{};
    done.ino = 1;
    done.mtime = 7;
    done.op = kNotifyOp;
    std::vector<std::string> woken_names = wake(done);
    // Sorted because this test is about which records wake, not about their order.
    std::sort(woken_names.begin(), woken_names.end());
    EXPECT_EQ(woken_names, (std::vector<std::string>{"chunk", "joined", "main"}));
    pthread_mutex_unlock(&table->lock);
    file_close(next);
}

// A request is identified by ino and address together. Activating event(0) on ino 4 must leave
// alone both another event on that ino and the same event on ino 5.
TEST_F(DownloadTable, SetactiveAndDeleteActOnOneRequestOfOneFile) {
    pthread_mutex_lock(&table->lock);
    put("mine", file_record(4, 0, 10, 1, event(0), false));
    put("mine too", file_record(4, 10, 10, 1, event(0), false));
    put("other request", file_record(4, 0, 10, 1, event(1), false));
    put("other file", file_record(5, 0, 10, 1, event(0), false));
    ASSERT_EQ(downloaddb_setactive(table, 4, event(0), 1), 0);
    downloaddb_data_t probe{};
    probe.ino = 4;
    probe.mtime = 1;
    probe.op = kNotifyOp;
    // "other request" covers the same bytes as "mine" and is held back by being inactive alone.
    EXPECT_EQ(wake(probe), (std::vector<std::string>{"mine", "mine too"}));

    EXPECT_EQ(downloaddb_has_address(table, 5, event(0)), 1);
    ASSERT_EQ(downloaddb_delete(table, 5, event(0)), 0);
    EXPECT_EQ(downloaddb_has_address(table, 5, event(0)), 0);
    EXPECT_EQ(downloaddb_count(table), 1);  // the other request's record
    pthread_mutex_unlock(&table->lock);
}

// Inside a transaction the count stays at the last committed state, and a rollback undoes both
// inserts and deletes. After the first transaction it is 1 again: the deleted row is back and the
// two new ones are gone.
TEST_F(DownloadTable, CountFollowsCommittedRowsOnly) {
    pthread_mutex_lock(&table->lock);
    put("kept", file_record(1, 0, 10, 1, event(0)));
    ASSERT_EQ(sqldb_begin_transaction(table->db), 0);
    put("undone", file_record(1, 10, 10, 1, event(1)));
    put("undone too", file_record(1, 20, 10, 1, event(1)));
    EXPECT_EQ(downloaddb_delete(table, 1, event(0)), 0);
    ASSERT_EQ(sqldb_rollback_transaction(table->db), 0);
    EXPECT_EQ(downloaddb_count(table), 1);
    EXPECT_EQ(downloaddb_has_address(table, 1, event(1)), 0);

    ASSERT_EQ(sqldb_begin_transaction(table->db), 0);
    put("committed", file_record(1, 10, 10, 1, event(1)));
    EXPECT_EQ(downloaddb_count(table), 1);  // not yet
    ASSERT_EQ(sqldb_commit_transaction(table->db), 0);
    EXPECT_EQ(downloaddb_count(table), 2);
    pthread_mutex_unlock(&table->lock);
}

TEST_F(DownloadTable, RefusesRecordsWithImpossibleRanges) {
    pthread_mutex_lock(&table->lock);
    // -1 is the offset of a refresh, so -2 is the first one that is refused.
    downloaddb_data_t rec = file_record(1, -2, 10, 1, event(0));
    errno = 0;
    EXPECT_EQ(downloaddb_insert(table, &rec), -1);
    EXPECT_EQ(errno, EINVAL);
    rec = file_record(1, 0, -1, 1, event(0));
    EXPECT_EQ(downloaddb_insert(table, &rec), -1);
    EXPECT_EQ(errno, EINVAL);
    downloaddb_data_t probe{};
    EXPECT_EQ(downloaddb_wakeup_download(table, &probe), -1);  // no callback
    EXPECT_EQ(errno, EINVAL);
    // None of the refused calls left a row behind.
    EXPECT_EQ(downloaddb_count(table), 0);
    pthread_mutex_unlock(&table->lock);
}

// A start stamp that meets a taken lock is set aside and reported as success; the next operation
// under the lock writes it. Follow the value for offset 0: still 0 after the call from the other
// thread, above 0 after the lookup.
TEST_F(DownloadTable, CountAndStartStampsNeverWaitForTheLock) {
    pthread_mutex_lock(&table->lock);
    put("main", file_record(2, 0, 8192, 50, event(0)));
    put("chunk", file_record(2, 4096, 4096, 50, event(0)));
    put("other version", file_record(2, 0, 8192, 51, event(1)));
    put("outside", file_record(2, 8192, 4096, 50, event(2)));
    put("stamped before", file_record(2, 100, 10, 50, event(3)));
    // A recognisable old stamp, so that the check for 7 further down shows that a later stamp does
    // not replace the first.
    ASSERT_EQ(sqldb_exec(table->db, "UPDATE items SET start_time = 7 WHERE off = 100;"), 0);

    // Another thread, as the event loop while a worker holds the lock.
    auto other = std::async(std::launch::async, [&] {
        const int64_t n = downloaddb_count(table);
        const int rc = downloaddb_setstarttime(table, 2, 50, 0, 8191);
        return std::make_pair(n, rc);
    });
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(other.get(), std::make_pair(int64_t{5}, 0));
    EXPECT_EQ(start_time_of(2, 0), 0);  // waiting for the next locked operation

    // Called for its side effect. No record holds byte 20000, but this is the next locked
    // operation and therefore writes the waiting stamp.
    EXPECT_FALSE(downloaddb_lookup(table, 2, 50, 20000, 20000, 0));
    EXPECT_GT(start_time_of(2, 0), 0);
    EXPECT_GT(start_time_of(2, 4096), 0);
    // The stamped range ends at 8191, one byte before this record begins.
    EXPECT_EQ(start_time_of(2, 8192), 0);
    EXPECT_EQ(start_time_of(2, 100), 7);
    pthread_mutex_unlock(&table->lock);

    // With the lock free the stamp lands at once.
    ASSERT_EQ(downloaddb_setstarttime(table, 2, 50, 8192, 12287), 0);
    EXPECT_GT(start_time_of(2, 8192), 0);

    pthread_mutex_lock(&table->lock);
    downloaddb_data_t probe{};
    probe.ino = 2;
    probe.mtime = 50;
    probe.op = kNotifyOp;
    wake(probe);
    ASSERT_FALSE(woken_.empty());
    // By now the records of version 50 have a stamp from the first call, the second call or the
    // SQL update, and the callback must see it.
    for (const woken& w : woken_) EXPECT_GT(w.rec.start_time, 0);
    pthread_mutex_unlock(&table->lock);
}

// A multiset keeps duplicates, so releasing the same address twice would show as an extra entry.
std::multiset<void*>* g_released = nullptr;
void record_release(void* address) {
    g_released->insert(address);
}

// Manages the table itself instead of using the fixture, because closing it is the step under
// test.
TEST(DownloadTableClose, ReleasesEachParkedRequestOnce) {
    std::multiset<void*> released;
    g_released = &released;
    file_t* table = file_open(nullptr, &downloaddb_operations, "rw", 0, nullptr);
    ASSERT_NE(table, nullptr);
    pthread_mutex_lock(&table->lock);
    downloaddb_set_release(table, record_release);
    for (int i = 0; i < 3; i++) {
        // Records 0 and 2 share event(0) and record 1 has event(1): three rows, but two requests
        // to release.
        downloaddb_data_t rec = file_record(1, i * 10, 10, 1, event(i % 2));
        ASSERT_EQ(downloaddb_insert(table, &rec), 0);
    }
    pthread_mutex_unlock(&table->lock);
    file_close(table);
    EXPECT_EQ(released, (std::multiset<void*>{event(0), event(1)}));
    // `released` is local to this test, so the global must not keep pointing at it.
    g_released = nullptr;
}

}  // namespace
