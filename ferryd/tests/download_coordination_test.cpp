// Download coordination inside this process, against the real download and
// connection tables: range arithmetic, request parsing, the request-and-wait
// decision, the acceptance at the end of an exchange (with a recording sync peer), and
// completion answering each waiter once on a real connection. The parts that
// ask the filesystem for cache states run against the stand-in FUSE
// filesystem and skip where FUSE cannot be used.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "agent-event.h"
#include "agent-util.h"
#include "agent.h"
#include "request.h"
#include "standins/gtest_fuse.h"
#include "standins/harness.h"
#include "test_support.h"
#include "wait-download.h"
#include "zbcommon/asevdb.h"
#include "zbcommon/downloaddb.h"
#include "zbcommon/log.h"
#include "zbcommon/sock.h"
#include "zbcommon/status.h"

// Declared outside the unnamed namespace on purpose: inside it, the same declaration would name a
// different function with internal linkage and fail to link. event_for uses it to build the packet
// that goes upstream.
packet_t* prepare_request_sync_packet(const packet_t* p);

using namespace ferry_test;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------
// Pure arithmetic.

TEST(DownloadRanges, SegmentsFollowChunkBoundaries) {
    using segs = std::vector<std::pair<int64_t, int64_t>>;
    // The power is the binary logarithm of the chunk size, and end is the last byte of the range,
    // not one past it. The row 6144+4096 with power 12 ends at 10239 and touches chunks 1 and 2,
    // so it is cut at 8192 into two pieces of 2048 bytes. Rows {0, 0} and {0, 1} both have end 0,
    // so an empty range is told apart by its chunk count. In the last row offset plus length is
    // 2^63, which int64_t cannot hold, while the last byte still fits.
    struct Case {
        int64_t offset, len;
        int power;
        int64_t end, chunks;
        segs expected;
    } cases[] = {
        {0, 4096, 12, 4095, 1, {{0, 4096}}},
        {0, 10240, 12, 10239, 3, {{0, 4096}, {4096, 4096}, {8192, 2048}}},
        {8192, 2048, 12, 10239, 1, {{8192, 2048}}},
        // An unaligned range is cut where the filesystem's chunks end, so
        // that each chunk record names the one chunk it completes.
        {6144, 4096, 12, 10239, 2, {{6144, 2048}, {8192, 2048}}},
        {0, 1, 0, 0, 1, {{0, 1}}},
        {0, 0, 12, 0, 0, {}},
        // The chunk after the last byte starts at 2^63.
        {INT64_MAX - 99, 100, 30, INT64_MAX, 1, {{INT64_MAX - 99, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.len << " power " << c.power);
        EXPECT_EQ(range_end(c.offset, c.len), c.end);
        EXPECT_EQ(touched_chunks(c.offset, c.len, c.power), c.chunks);
        segs got;
        // The pieces are rebuilt through the same index loop a caller would use, so a wrong count
        // shows up here as a missing or an extra piece as well.
        for (int64_t i = 0; i < touched_chunks(c.offset, c.len, c.power); i++) {
            const download_segment_t s = download_segment_at(c.offset, c.len, c.power, i);
            got.emplace_back(s.offset, s.len);
        }
        EXPECT_EQ(got, c.expected);
    }
    // Lengths round up to whole chunks: 4096 bytes fill one chunk, and one byte more takes a
    // second.
    EXPECT_EQ(length_to_chunks(0, 12), 0);
    EXPECT_EQ(length_to_chunks(1, 12), 1);
    EXPECT_EQ(length_to_chunks(4096, 12), 1);
    EXPECT_EQ(length_to_chunks(4097, 12), 2);
    // A negative offset has no last byte and yields 0. Folder refreshes, whose offset is -1, are
    // recorded with that end.
    EXPECT_EQ(range_end(-1, 1), 0);
}

// Calls logging_latency with times set back from now, so that no real waiting is needed, and then
// counts what reached the log. Expected times are matched by their whole seconds only, because the
// clock moves on between taking now and each call.
TEST(DownloadLatency, ThroughputAndSlowRequestLines) {
    TempDir dir;
    const std::string path = dir / "latency.log";
    ASSERT_EQ(zb_log_create(path.c_str(), KLOG_INFO, 1 << 20, 1, KLOG_TYPE_LATENCY), 0);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const int64_t now = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    const int64_t second = 1000000;
    // A threshold in seconds: the waits of 31, 32 and 40 seconds below are reported as spent,
    // those of one second are not.
    g_logging_latency = 30;
    logging_latency("small", 1, 11, 1000, now - 2 * second, now - second);
    logging_latency("never started", 2, 12, 8 << 20, now - second, 0);
    // The first time is 40 seconds back and the second 32, so both exceed the threshold and give a
    // line each. Throughput counts from the second one: 64 MB over a little more than 32 s is just
    // under 2 MB/s, hence the expected 1.99.
    logging_latency("slow transfer", 3, 13, 64 << 20, now - 40 * second, now - 32 * second);
    // A second time of 0 means the transfer has not begun: there is no throughput to report, and
    // the wait is measured from the first time alone.
    logging_latency("long wait", 4, 14, 0, now - 31 * second, 0);
    zb_log_destroy();
    const std::string text = read_file(path);
    // Counts occurrences of the needle rather than lines, moving on one character after each hit.
    // The two agree as long as the needle stands at most once in a line.
    auto lines_with = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at++) n++;
        return n;
    };
    // Less than a mebibyte counts as 0 MB.
    EXPECT_EQ(lines_with("[small] ino=1, req=11 throughput: 0.000000 MB/s (0.000000 MB, 1."), 1u);
    EXPECT_EQ(lines_with("[never started]"), 0u);
    EXPECT_EQ(lines_with("[slow transfer] ino=3, req=13 throughput: 1.99"), 1u);  // 64 MB, 32 s
    EXPECT_EQ(lines_with("MB/s (64.000000 MB, 32."), 1u);
    EXPECT_EQ(lines_with("[slow transfer] ino=3, req=13 spent 32."), 1u);
    EXPECT_EQ(lines_with("[slow transfer] ino=3, req=13 spent 40."), 1u);
    EXPECT_EQ(lines_with("[long wait] ino=4, req=14 spent 31."), 1u);
    // The total rules out extra lines: one for "small", three for "slow transfer" (its throughput
    // and two spent times) and one for "long wait".
    EXPECT_EQ(lines_with("logging_latency"), 5u);
}

// ---------------------------------------------------------------------------
// Requests as the filesystem sends them.

PacketPtr refresh_request(uint64_t ino, uint32_t req = 1) {
    // Field 0 is the inode, which event_for reads back, and field 1 the folder's path. Without the
    // path the parser refuses the request, as one of the cases below shows.
    return make_packet(req, KRPC_FS_API_OPENDIR, [&](packet_t* p) {
        packet_add_uint64(p, ino);
        packet_add_string(p, "/dir");
    });
}

// Each bad request must fail with -1 and EINVAL in the parser, before a decision is made or a
// record written. The valid requests after the loop show that the limits do not refuse too much.
TEST(DownloadRequests, BadRequestsAreRefusedWithEinval) {
    // Starts from the default request and changes just the fields under test, so that a refusal
    // can be put down to that change.
    auto mutated = [](const std::function<void(download_args&)>& change) {
        download_args a;
        change(a);
        return download_request(a);
    };
    struct Case {
        const char* what;
        PacketPtr p;
    };
    std::vector<Case> cases;
    cases.push_back({"chunk size power 31", mutated([](auto& a) { a.power = 31; })});
    cases.push_back({"negative offset", mutated([](auto& a) { a.offset = -1; })});
    cases.push_back({"negative length", mutated([](auto& a) { a.len = -5; })});
    // The last byte would be INT64_MAX + 9, so the sum has to be checked without computing it in a
    // signed 64-bit integer, where it would overflow.
    cases.push_back({"range past the largest offset", mutated([](auto& a) {
                         a.offset = INT64_MAX - 10;
                         a.len = 20;
                     })});
    // 2 MiB in one-byte chunks: two million records, past max-download-chunks.
    cases.push_back({"whole range past the chunk bound", mutated([](auto& a) {
                         a.interval = 1;
                         a.power = 0;
                         a.len = int64_t{2} << 20;
                     })});
    // A count of 2^32 becomes 0 when cut to 32 bits and would then pass as an empty range, so the
    // bound has to be checked on the wide value.
    cases.push_back({"whole range of 2^32 chunks", mutated([](auto& a) {
                         a.interval = 1;
                         a.power = 0;
                         a.len = int64_t{1} << 32;
                     })});
    // Ends after the length, so the chunk power and what follows it are absent.
    cases.push_back({"a field missing", make_packet(1, KRPC_FS_API_CACHE_DOWNLOAD, [](packet_t* p) {
                         packet_add_uint64(p, 9);
                         packet_add_string(p, "/f");
                         packet_add_string(p, "/c");
                         packet_add_int64(p, 0);
                         packet_add_int64(p, 10);
                     })});
    cases.push_back(
        {"offset as unsigned", make_packet(1, KRPC_FS_API_CACHE_DOWNLOAD, [](packet_t* p) {
             packet_add_uint64(p, 9);
             packet_add_string(p, "/f");
             packet_add_string(p, "/c");
             // The value 0 would be a fine offset; what is wrong is the field's type, which is
             // signed in the packet above. A parser that looked at the value alone would accept
             // it.
             packet_add_uint64(p, 0);
             packet_add_int64(p, 10);
             packet_add_uint8(p, 12);
             packet_add_uint8(p, 0);
             packet_add_int64(p, 1);
             packet_add_uint8(p, 0);
             packet_add_uint32(p, 0);
             packet_add_uint8(p, 0);
         })});
    cases.push_back({"folder without a path", make_packet(1, KRPC_FS_API_OPENDIR, [](packet_t* p) {
                         packet_add_uint64(p, 3);
                     })});
    for (const Case& c : cases) {
        download_req_t req;
        // Cleared for each case, so that the EINVAL checked below cannot be left over from the
        // case before.
        errno = 0;
        EXPECT_EQ(parse_download_req(c.p.get(), &req), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }

    // A 256 GiB file in 1 MiB chunks downloads whole.
    download_args whole;
    // 2^38 bytes in chunks of 2^20 make 262144 chunks, which is allowed, whereas the 2097152
    // chunks of the refused case above are not. The bound therefore lies between the two.
    whole.interval = 1;
    whole.power = 20;
    whole.len = int64_t{256} << 30;
    download_req_t req;
    ASSERT_EQ(parse_download_req(download_request(whole).get(), &req), 0);

    download_args a;
    a.offset = 4096;
    a.len = 100;
    // An empty cache path is what makes a download a streaming one: its data is handed to the
    // waiter instead of being read from a cache file. The end is 4096 + 100 - 1 = 4195.
    a.cache = "";
    ASSERT_EQ(parse_download_req(download_request(a).get(), &req), 0);
    EXPECT_EQ(req.end, 4195);
    EXPECT_EQ(req.streaming_download, 1);
    g_zb_mode = ZB_CACHEMODE;
    ASSERT_EQ(parse_download_req(refresh_request(3).get(), &req), 0);
    // The offset -1 marks a folder refresh, which shares the request structure and the table with
    // downloads. Whether it blocks comes from the global mode and not from the packet, so the same
    // packet gives both results below.
    EXPECT_EQ(req.offset, -1);
    EXPECT_EQ(req.nonblocking, 1);  // the cache mode does not wait for refreshes
    g_zb_mode = ZB_NONCACHEMODE;
    ASSERT_EQ(parse_download_req(refresh_request(3).get(), &req), 0);
    EXPECT_EQ(req.nonblocking, 0);
    // The mode is a global that outlives this test, so it is put back.
    g_zb_mode = ZB_CACHEMODE;
}

// ---------------------------------------------------------------------------
// The agent's tables in this process, connections whose answers the test
// reads, and a sync peer for the exchanges.

struct stored_row {
    // The field order is what the expected literals rely on. {100, 50, 149, 0, 0, 1, 0, 0, 0}
    // reads as offset 100, length 50, last byte 149, mtime 0, not activated, streaming, and no
    // notify_event, readdone or nonblocking.
    int64_t offset, len, end, mtime;
    int activated, streaming, notify_event, readdone, nonblocking;
    bool operator==(const stored_row&) const = default;
};

// Lets a failed comparison print the rows as values. It has to stay in the namespace of
// stored_row, where argument-dependent lookup finds it from inside the test library.
std::ostream& operator<<(std::ostream& os, const stored_row& r) {
    return os << "{" << r.offset << "," << r.len << "," << r.end << ", mtime " << r.mtime
              << ", act " << r.activated << ", str " << r.streaming << ", ne " << r.notify_event
              << ", rd " << r.readdone << ", nb " << r.nonblocking << "}";
}

// Opens fresh download and connection tables for each test and plays the parties around them. A
// test usually calls connect, builds an event with event_for, registers it with route, ends the
// request's own exchange with exchange or withdraw, delivers notices through the finish functions
// and reads the outcome with answer_on. The holds on an event must balance along that path: route
// drops the test's hold for some results, and exchange takes it over for the others.
class Coordination : public ::testing::Test {
  protected:
    // The connection table owns asev until TearDown removes it. The test reads and closes fd,
    // while the other end of the pair belongs to asev.
    struct connection {
        int64_t asevid;
        int fd;  // the filesystem's end
        agent_server_event_t* asev;
    };

    void SetUp() override {
        // The tests provoke errors on purpose, so logging is cut down to fatal messages for their
        // duration and TearDown restores the level.
        saved_level_ = g_zlog_level;
        g_zlog_level = KLOG_FATAL;
        g_downloaddb = file_open(nullptr, &downloaddb_operations, "rw", 0, nullptr);
        g_asevdb = file_open(nullptr, &asevdb_operations, "rw", 0, nullptr);
        ASSERT_TRUE(g_downloaddb && g_asevdb);
        // The table stores plain pointers to request events. This callback lets it release the
        // holds of records that are still present when it is closed.
        downloaddb_set_release(g_downloaddb, release_download_event);
        g_zb_mode = ZB_CACHEMODE;
        g_wait_refresh_folder_complete = 0;
        // These two are plain folder names here, with no filesystem behind them that knows the
        // commands. CoordinationOnMount replaces both after this has run.
        g_mountpoint = dir.path().c_str();
        g_cachedir = "/cache";
    }

    // The download table is closed while the connections are still registered, so a parked request
    // is released before the connection it belongs to goes away. The connections follow, and their
    // own table is closed last.
    void TearDown() override {
        // Requests still parked are released with the table.
        file_close(g_downloaddb);
        g_downloaddb = nullptr;
        for (const connection& c : conns_) {
            asevdb_delete(g_asevdb, static_cast<uint64_t>(c.asevid), asev_destroy, c.asev);
            close(c.fd);
        }
        file_close(g_asevdb);
        g_asevdb = nullptr;
        g_mountpoint = nullptr;
        g_cachedir = nullptr;
        g_wait_refresh_folder_complete = 0;
        g_zlog_level = saved_level_;
    }

    // Makes a socket pair, gives one end to a new server event and keeps the other for answer_on.
    // The result is a copy, so it stays good when a later connect makes conns_ grow. The checks
    // are EXPECT because ASSERT cannot be used in a function that returns a value.
    connection connect() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        agent_server_event_t* asev = asev_create(sv[0], nullptr);
        EXPECT_EQ(asevdb_insert(g_asevdb, static_cast<uint64_t>(asev->asevid), asev), 0);
        conns_.push_back({asev->asevid, sv[1], asev});
        return conns_.back();
    }

    // The next answer written on `c`, or null when none comes within `wait`.
    static PacketPtr answer_on(const connection& c, std::chrono::milliseconds wait = 2s) {
        std::vector<char> buf;
        // An answer starts with its total length, four bytes in network order that count
        // themselves too. The loop first wants those 4 bytes and then the full size: for a length
        // of 40 it goes on to read 36 more.
        size_t want = 4;
        while (buf.size() < want) {
            pollfd pfd{c.fd, POLLIN, 0};
            // The timeout applies to each wait for more bytes and not to the whole answer. Tests
            // pass a short one to show that nothing is sent, and rely on the longer default when
            // an answer must come.
            if (poll(&pfd, 1, static_cast<int>(wait.count())) != 1) return nullptr;
            char chunk[65536];
            // Reads no further than the current answer, so one that follows on the same connection
            // stays in the socket for the next call.
            const size_t n = std::min(sizeof chunk, want - buf.size());
            const ssize_t got = read(c.fd, chunk, n);
            if (got <= 0) return nullptr;
            buf.insert(buf.end(), chunk, chunk + got);
            if (buf.size() == 4) {
                uint32_t size;
                memcpy(&size, buf.data(), 4);
                want = ntohl(size);
            }
        }
        return PacketPtr(packet_parse(buf.data(), buf.size()));
    }

    static std::string content_of(const packet_t* p) {
        const void* data = nullptr;
        uint32_t n = 0;
        // Field 1 holds the data of a buffer reply, and field 0 its error. The "?" keeps a missing
        // field apart from data that is present but empty, which a failed streaming download is
        // expected to carry.
        if (packet_get_bytes(p, 1, &data, &n) != 0) return "?";
        return std::string(static_cast<const char*>(data), n);
    }

    // The request event request_sync would make for `p`.
    static agent_client_event_t* event_for(const connection& c, const packet_t* p) {
        // The event takes the packet and keeps it as p_to, which route and exchange read later.
        // The inode comes from field 0, which both kinds of request carry there. The caller
        // receives a hold on the event that route, withdraw, exchange or an explicit acev_release
        // has to drop.
        packet_t* to = prepare_request_sync_packet(p);
        EXPECT_NE(to, nullptr);
        uint64_t ino = 0;
        packet_get_uint64(p, 0, &ino);
        return acev_create(c.asevid, p->op, p->req, to, static_cast<int64_t>(ino));
    }

    // The filesystem worker's side of a download request: evaluate and
    // register, then whatever it does with the result, except queueing.
    static int preprocess(const packet_t* p, agent_client_event_t* acev) {
        download_req_t req;
        // A request that cannot be parsed and a decision that failed both come back as -1, with
        // the reason in errno.
        if (parse_download_req(p, &req) != 0) return -1;
        return preprocess_checked_download_req(&req, acev);
    }
    // Returns the decision and settles the holds that go with it. After REQ_AND_WAIT or
    // REQ_AND_NOWAIT the caller still holds the event. After NOREQ_AND_WAIT the pointer is good
    // only while a table record holds it. After NOREQ_AND_NOWAIT or a failure it must not be used
    // again.
    int route(agent_client_event_t* acev, const packet_t* p) {
        const int how = preprocess(p, acev);
        // Nothing is queued here: the place it took in the sync queue goes back.
        if (how == REQ_AND_WAIT || how == REQ_AND_NOWAIT)
            sync_queue_unreserve(static_cast<int64_t>(acev->p_to->s->used));
        // The requester of such a download is answered without waiting for the data, so the event
        // is marked for the later steps, which must not answer it a second time.
        if (how == REQ_AND_NOWAIT) acev->nonblocking = true;
        // Several tests read errno after route has returned a failure, so nothing on this path may
        // overwrite it.
        if (how == NOREQ_AND_NOWAIT || how < 0) acev_release(acev);
        // Parked: the router lets go, the table holds it.
        if (how == NOREQ_AND_WAIT) acev_release(acev);
        return how;
    }

    // Withdraws a routed request as a refusal would; the test's own hold
    // goes too unless the request was parked (the table held it alone).
    static void withdraw(agent_client_event_t* acev, int how) {
        // The records go first, while the event is certain to be alive. For a parked request this
        // drops the last hold, so a further release would free the event twice.
        withdraw_download_records(acev, ENETUNREACH);
        if (how != NOREQ_AND_WAIT) acev_release(acev);
    }

    // The exchange for a queued request with a peer that answers `err`, and
    // its end as the sync link carries it out.
    void exchange(agent_client_event_t* acev, uint8_t err = 0) {
        // Each call starts a peer of its own on the same socket path and stops it on return, so
        // exchanges run one after the other. A failed ASSERT in here leaves only this function,
        // not the test that called it.
        SyncPeer peer(dir / "sync.sock", dir / "sync.pid");
        peer.set_answer(acev->p_to->op, {err, ""});
        const int fd = client_reconnect((dir / "sync.sock").c_str(), nullptr);
        ASSERT_GE(fd, 0);
        char answer[8192];
        const ssize_t n = client_sendrecv_v2(fd, acev->p_to->s->buf, acev->p_to->s->used, answer,
                                             sizeof answer, 5, nullptr);
        close(fd);
        ASSERT_GT(n, 0);
        request_client_t client{};
        // The socket is already closed at this point, so the client carries no descriptor and
        // handle_syncagent_req works from the parsed answer alone. It also takes over the caller's
        // hold on the event, which is why tests do not release an event after exchange. The answer
        // packet stays with this function, which destroys it.
        client.connfd = -1;
        client.p_recv = packet_parse(answer, static_cast<size_t>(n));
        handle_syncagent_req(acev, &client);
        packet_destroy(client.p_recv);
    }

    // Reads the table through SQL directly, so that what was stored is checked apart from the
    // lookup functions. Rows come in order of id. The expected lists rely on that: a parked record
    // stands before those of a later request, and a main record before its chunk records.
    std::vector<stored_row> rows(int64_t ino) {
        std::vector<stored_row> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(g_downloaddb->db,
                                     "SELECT off, len, last_byte, mtime, activated, streaming,"
                                     " notify_event, readdone, nonblocking FROM items"
                                     " WHERE ino = ?1 ORDER BY id;",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int64(st, 1, ino);
        while (sqlite3_step(st) == SQLITE_ROW) {
            stored_row r{};
            r.offset = sqlite3_column_int64(st, 0);
            r.len = sqlite3_column_int64(st, 1);
            r.end = sqlite3_column_int64(st, 2);
            r.mtime = sqlite3_column_int64(st, 3);
            r.activated = sqlite3_column_int(st, 4);
            r.streaming = sqlite3_column_int(st, 5);
            r.notify_event = sqlite3_column_int(st, 6);
            r.readdone = sqlite3_column_int(st, 7);
            r.nonblocking = sqlite3_column_int(st, 8);
            out.push_back(r);
        }
        sqlite3_finalize(st);
        return out;
    }

    static PacketPtr partial_ready(uint64_t ino, int64_t offset, int64_t len, int64_t mtime,
                                   uint16_t status = 0) {
        return make_packet(90, KRPC_FS_API_PARTIAL_DOWNLOAD_READY, [&](packet_t* p) {
            // The packet has no inode field: the file is known by the last component of this path,
            // so the number there has to match the inode of the records. The mtime names the file
            // version, and a status other than 0 reports a failure.
            packet_add_string(p, ("/cache/x/" + std::to_string(ino)).c_str());
            packet_add_int64(p, offset);
            packet_add_int64(p, len);
            packet_add_int64(p, mtime);
            packet_add_uint16(p, status);
        });
    }

    static PacketPtr download_complete(uint64_t ino, int64_t offset, int64_t len, int64_t mtime,
                                       uint16_t status = 0) {
        return make_packet(91, KRPC_FS_API_NOTIFY, [&](packet_t* p) {
            // The first byte tells what kind of notice this is. The fields after it are those of
            // partial_ready, but they announce the end of a download instead of one ready piece.
            packet_add_uint8(p, COMPLETE_DOWNLOAD);
            packet_add_string(p, ("/cache/x/" + std::to_string(ino)).c_str());
            packet_add_int64(p, offset);
            packet_add_int64(p, len);
            packet_add_int64(p, mtime);
            packet_add_uint16(p, status);
        });
    }

    static PacketPtr streaming_complete(uint64_t ino, int64_t offset, const std::string& data,
                                        uint16_t status = 0) {
        return make_packet(92, KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD, [&](packet_t* p) {
            packet_add_uint8(p, COMPLETE_STREAMING_DOWNLOAD);
            // Unlike the two notices above, this one names the inode directly and has no mtime, in
            // line with streaming records, which are stored with mtime 0. The length always agrees
            // with the data here; the slice test builds its own packet to make them differ.
            packet_add_uint64(p, ino);
            packet_add_int64(p, offset);
            packet_add_int64(p, static_cast<int64_t>(data.size()));
            packet_add_uint16(p, status);
            packet_add_void(p, data.data(), static_cast<uint32_t>(data.size()));
        });
    }

    static PacketPtr refresh_complete(uint64_t ino, uint16_t status = 0) {
        return make_packet(93, KRPC_FS_API_REFRESH_FOLDER_COMPLETE, [&](packet_t* p) {
            packet_add_uint64(p, ino);
            packet_add_string(p, "/dir");
            packet_add_uint16(p, status);
        });
    }

    TempDir dir;
    std::vector<connection> conns_;
    int saved_level_ = -1;
};

// Another request that downloads a range: already answered (nonblocking,
// handed to the table), with nobody to answer.
agent_client_event_t* other_request() {
    // There is no connection (-1) and no packet to send on. Inode 9 is that of the default
    // download request, so a record holding this event covers such a request.
    agent_client_event_t* acev = acev_create(-1, KRPC_FS_API_CACHE_DOWNLOAD, 0, nullptr, 9);
    acev->nonblocking = true;
    return acev;
}

// A record that holds the range of `a`, as another request's registration
// leaves it: active, of the same file version, the event held by the table
// alone.
void park_other_download(const download_args& a, agent_client_event_t* other) {
    // Writes the record by hand instead of going through route, so that a download can be running
    // without an exchange. Its version and streaming flag must match what a later request looks
    // for, or that request would start a download of its own instead of joining.
    downloaddb_data_t rec{};
    rec.ino = static_cast<int64_t>(a.ino);
    rec.offset = a.offset;
    rec.len = a.len;
    rec.end = range_end(a.offset, a.len);
    // Streaming records have no cached version to compare and keep mtime 0.
    rec.mtime = a.cache.empty() ? 0 : a.mtime;
    rec.streaming_download = a.cache.empty();
    rec.address = other;
    rec.nonblocking = 1;
    rec.activated = 1;
    // The record and the table's hold are made under one lock, so no other thread can find the
    // record before its event is held. The caller's hold is dropped last; dropping it earlier
    // could free the event while the record still points at it.
    g_table_lock.lock();
    EXPECT_EQ(downloaddb_insert(g_downloaddb, &rec), 0);
    table_hold(other);
    g_table_lock.unlock();
    acev_release(other);
}

// Requests whose decision needs no cache state of the filesystem: streaming
// downloads, chunk downloads the table already covers, folder refreshes.
TEST_F(Coordination, DecisionAndRegistrationWithoutTheFilesystem) {
    // A request that starts a download is stored with activated 0, because the sync daemon has not
    // accepted it yet. One that joins a running download is stored with 1. A nonblocking request
    // for a range that is already on its way needs neither a record nor an exchange, so its list
    // is empty.
    struct Case {
        const char* what;
        bool streaming;
        bool covered;  // another request already downloads the range
        uint8_t nonblocking;
        int how;
        std::vector<stored_row> own;  // records of this request
    } cases[] = {
        {"streaming, to start", true, false, 0, REQ_AND_WAIT, {{100, 50, 149, 0, 0, 1, 0, 0, 0}}},
        {"streaming, to start, nonblocking",
         true,
         false,
         1,
         REQ_AND_NOWAIT,
         {{100, 50, 149, 0, 0, 1, 0, 0, 1}}},
        {"streaming, running", true, true, 0, NOREQ_AND_WAIT, {{100, 50, 149, 0, 1, 1, 0, 0, 0}}},
        {"streaming, running, nonblocking", true, true, 1, NOREQ_AND_NOWAIT, {}},
        {"chunk, running", false, true, 0, NOREQ_AND_WAIT, {{100, 50, 149, 200, 1, 0, 0, 0, 0}}},
        {"chunk, running, nonblocking", false, true, 1, NOREQ_AND_NOWAIT, {}},
    };
    const connection c = connect();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        download_args a;
        a.offset = 100;
        a.len = 50;
        a.nonblocking = k.nonblocking;
        if (k.streaming) a.cache = "";
        // Made for uncovered cases too, where it never enters the table, so that the cleanup below
        // has an event to work with either way.
        agent_client_event_t* other = other_request();
        if (k.covered) park_other_download(a, other);
        PacketPtr p = download_request(a);
        agent_client_event_t* acev = event_for(c, p.get());
        const int how = route(acev, p.get());
        EXPECT_EQ(how, k.how);
        std::vector<stored_row> own = rows(static_cast<int64_t>(a.ino));
        // The parked record was inserted before the request under test and therefore stands first;
        // what remains are the records of the request.
        if (k.covered) own.erase(own.begin());
        EXPECT_EQ(own, k.own);
        // For NOREQ_AND_NOWAIT route has released the event already, and there is no record to
        // withdraw.
        if (how != NOREQ_AND_NOWAIT) withdraw(acev, how);
        g_table_lock.lock();
        // Deleting takes the record out but leaves the hold it stood for, which table_let_go then
        // drops. An uncovered case has no such record, and the event still has the hold it was
        // created with.
        downloaddb_delete(g_downloaddb, 9, other);
        if (k.covered)
            table_let_go(other);
        else
            acev_release(other);
        g_table_lock.unlock();
    }
    EXPECT_EQ(downloaddb_count(g_downloaddb), 0);
}

TEST_F(Coordination, AFailedDecisionCarriesAnErrorAndLeavesNothing) {
    // First drives the decision function alone with a given progress value, which writes no
    // records. The event can therefore be used for each call and for the full path at the end.
    const connection c = connect();
    download_args a;  // a chunk request nobody downloads: the chunk state decides
    PacketPtr p = download_request(a);
    agent_client_event_t* acev = event_for(c, p.get());
    download_req_t req;
    ASSERT_EQ(parse_download_req(p.get(), &req), 0);
    errno = 0;
    EXPECT_EQ(determine_request_and_wait_action(acev, &req, DOWNLOADPROG_ERROR), -1);
    EXPECT_EQ(errno, EIO);  // nothing explained the failure
    // An error set by whatever failed before is passed on; EIO stands in only when errno is 0, as
    // in the call above.
    errno = ENOSPC;
    EXPECT_EQ(determine_request_and_wait_action(acev, &req, DOWNLOADPROG_ERROR), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(determine_request_and_wait_action(acev, &req, DOWNLOADPROG_DOWNLOAD_DONE),
              NOREQ_AND_NOWAIT);

    // Here the mount is a plain folder: reading the chunk state fails, and
    // the request fails with that error and registers nothing.
    errno = 0;
    // Calls preprocess and not route, because route would release the event on failure and it is
    // released explicitly below.
    EXPECT_EQ(preprocess(p.get(), acev), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(downloaddb_count(g_downloaddb), 0);
    acev_release(acev);
}

// With the setting at 0 the refresh is answered as soon as the sync daemon accepts it, and a
// second request in the meantime is let go with nothing stored. With 1 the second request is
// stored beside the first, and both are answered with the error of the completion notice.
TEST_F(Coordination, FolderRefreshesWithAndWithoutWaitingForCompletion) {
    const connection c = connect();
    for (int wait : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "-W " << wait);
        g_wait_refresh_folder_complete = wait;
        g_zb_mode = ZB_NONCACHEMODE;  // the filesystem waits
        PacketPtr first = refresh_request(30, 1);
        agent_client_event_t* a1 = event_for(c, first.get());
        ASSERT_EQ(route(a1, first.get()), REQ_AND_WAIT);
        // A refresh has no range: offset -1 marks it, and the length and end are 0.
        EXPECT_EQ(rows(30), (std::vector<stored_row>{{-1, 0, 0, 0, 0, 0, 0, 0, 0}}));

        // A second request while the first is on its way.
        PacketPtr second = refresh_request(30, 2);
        agent_client_event_t* a2 = event_for(c, second.get());
        const int how = route(a2, second.get());
        EXPECT_EQ(how, wait ? NOREQ_AND_WAIT : NOREQ_AND_NOWAIT);

        exchange(a1);
        // A short wait where silence is expected, the long one where the answer must arrive.
        PacketPtr answer = answer_on(c, wait ? 300ms : 2s);
        if (wait) {
            EXPECT_FALSE(answer) << "answered before the refresh completed";
            finish_waiting_refresh_folder_callback(refresh_complete(30, ZB_STATUSIDX_ENOENT).get());
            // Both answers arrive on the same connection and their order is left open, so each may
            // carry either request number.
            for (uint32_t req : {1u, 2u}) {
                answer = answer_on(c);
                ASSERT_TRUE(answer);
                EXPECT_EQ(answer_of(answer.get()).first, ENOENT);
                EXPECT_TRUE(answer->req == 1 || answer->req == 2) << req;
            }
        } else {
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->req, 1u);
            EXPECT_EQ(answer_of(answer.get()).first, 0);
        }
        EXPECT_FALSE(answer_on(c, 100ms));
        EXPECT_EQ(downloaddb_count(g_downloaddb), 0);
    }
}

// Acceptance answers the request at once, but its record stays, so that the refresh still counts
// as running until it completes. The completion then removes the record without sending anything.
TEST_F(Coordination, ANonblockingRefreshIsAnsweredOnceAndReleased) {
    g_wait_refresh_folder_complete = 1;
    g_zb_mode = ZB_CACHEMODE;
    const connection c = connect();
    PacketPtr p = refresh_request(31, 5);
    agent_client_event_t* acev = event_for(c, p.get());
    ASSERT_EQ(route(acev, p.get()), REQ_AND_NOWAIT);
    exchange(acev);
    PacketPtr answer = answer_on(c);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->req, 5u);
    EXPECT_EQ(downloaddb_count(g_downloaddb), 1);  // still waits for completion
    finish_waiting_refresh_folder_callback(refresh_complete(31).get());
    EXPECT_FALSE(answer_on(c, 200ms));
    EXPECT_EQ(downloaddb_count(g_downloaddb), 0);  // and the leak checker sees it freed
}

// Two readers on separate connections join a download that somebody else started. Both are
// answered by the one notice that covers their range and version, and repeated notices find nobody
// left to answer.
TEST_F(Coordination, WaitersOnARunningDownloadAreAnsweredOnceWhenItsRangeIsReady) {
    download_args a;
    a.offset = 4096;
    park_other_download(a, other_request());
    const connection c1 = connect(), c2 = connect();
    PacketPtr p1 = download_request(a, 11), p2 = download_request(a, 12);
    agent_client_event_t* w1 = event_for(c1, p1.get());
    agent_client_event_t* w2 = event_for(c2, p2.get());
    ASSERT_EQ(route(w1, p1.get()), NOREQ_AND_WAIT);
    ASSERT_EQ(route(w2, p2.get()), NOREQ_AND_WAIT);
    // The event is held by the table alone by now, which keeps the pointer good until the notice
    // below. The flag becomes the text of the answer, "1" for this reader and "0" for the other.
    w2->priority_change = true;

    // A ready range elsewhere, or of another version, wakes nobody.
    finish_waiting_download_callback(partial_ready(9, 0, 4096, 200).get());
    // The right range with an mtime 2^32 too high: compared in 32 bits it would pass for 200 and
    // wake both readers.
    finish_waiting_download_callback(partial_ready(9, 4096, 4096, 200 + (int64_t{1} << 32)).get());
    EXPECT_FALSE(answer_on(c1, 100ms));

    finish_waiting_download_callback(partial_ready(9, 4096, 4096, 200).get());
    PacketPtr got1 = answer_on(c1), got2 = answer_on(c2);
    ASSERT_TRUE(got1 && got2);
    EXPECT_EQ(got1->req, 11u);
    EXPECT_EQ(answer_of(got1.get()), std::make_pair(0, std::string("0")));
    EXPECT_EQ(answer_of(got2.get()), std::make_pair(0, std::string("1")));

    // The same piece again, then the whole download [0, 8192), which includes it. Neither may
    // answer a reader twice.
    finish_waiting_download_callback(partial_ready(9, 4096, 4096, 200).get());
    finish_waiting_download(download_complete(9, 0, 8192, 200).get());
    EXPECT_FALSE(answer_on(c1, 100ms));
    EXPECT_FALSE(answer_on(c2, 100ms));
    EXPECT_EQ(downloaddb_count(g_downloaddb), 0);  // the other request's record went too
}

TEST_F(Coordination, AFailedCompletionAnswersWithItsStatusError) {
    download_args a;
    park_other_download(a, other_request());
    const connection c = connect();
    PacketPtr p = download_request(a, 21);
    agent_client_event_t* w = event_for(c, p.get());
    ASSERT_EQ(route(w, p.get()), NOREQ_AND_WAIT);
    // The status index from the sync daemon is turned into an errno value before it reaches the
    // requester. On failure the answer's text is empty, where a success carries "0" or "1".
    finish_waiting_download(download_complete(9, 0, 4096, 200, ZB_STATUSIDX_ENETWORK).get());
    PacketPtr got = answer_on(c);
    ASSERT_TRUE(got);
    EXPECT_EQ(answer_of(got.get()), std::make_pair(ENETUNREACH, std::string("")));
}

// A completed range wakes the records within it only: another download of
// the same file further on keeps waiting, and its bytes are not taken for
// done.
TEST_F(Coordination, ACompletedRangeWakesOnlyWhatItCompleted) {
    download_args first, second;
    first.offset = 0;
    first.len = 8192;
    second.offset = 16384;
    second.len = 8192;
    park_other_download(first, other_request());
    park_other_download(second, other_request());
    const connection c1 = connect(), c2 = connect();
    PacketPtr p1 = download_request(first, 81), p2 = download_request(second, 82);
    agent_client_event_t* w1 = event_for(c1, p1.get());
    agent_client_event_t* w2 = event_for(c2, p2.get());
    ASSERT_EQ(route(w1, p1.get()), NOREQ_AND_WAIT);
    ASSERT_EQ(route(w2, p2.get()), NOREQ_AND_WAIT);

    finish_waiting_download(download_complete(9, 0, 8192, 200).get());
    PacketPtr got = answer_on(c1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->req, 81u);
    EXPECT_FALSE(answer_on(c2, 200ms)) << "woken by bytes that never came";
    // Completing bytes 0 to 8191 removed the first download's record and that of its reader.
    EXPECT_EQ(rows(9).size(), 2u);  // the second download and its reader

    // A completion whose length is not positive ends the download from its
    // offset on.
    finish_waiting_download(download_complete(9, 16384, 0, 200).get());
    got = answer_on(c2);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->req, 82u);
    EXPECT_EQ(downloaddb_count(g_downloaddb), 0);
}

// Completion notices that overtake the acceptance of their requests are kept
// for as long as those requests wait, however many: each request gets its
// own once accepted.
TEST_F(Coordination, EveryCompletionBeforeItsAcceptanceIsKept) {
    constexpr int kRequests = 100;  // past any fixed number kept per file
    const connection c = connect();
    std::vector<agent_client_event_t*> requests;
    for (int i = 0; i < kRequests; ++i) {
        download_args a;
        a.cache = "";
        // The ranges are adjacent and do not overlap: request i covers bytes i * 100 to i * 100 +
        // 99. Neighbours get different letters, so data handed to the wrong neighbour would show.
        a.offset = i * 100;
        a.len = 100;
        PacketPtr p = download_request(a, static_cast<uint32_t>(1000 + i));
        agent_client_event_t* acev = event_for(c, p.get());
        ASSERT_EQ(route(acev, p.get()), REQ_AND_WAIT);
        requests.push_back(acev);
    }
    // The notices come while the requests are still waiting for acceptance, so their data has to
    // be kept until then.
    for (int i = 0; i < kRequests; ++i)
        finish_waiting_streaming_download(
            streaming_complete(9, i * 100, std::string(100, static_cast<char>('a' + i % 26)))
                .get());
    EXPECT_FALSE(answer_on(c, 100ms)) << "answered before its acceptance";
    for (agent_client_event_t* acev : requests) exchange(acev);
    std::set<uint32_t> answered;
    for (int i = 0; i < kRequests; ++i) {
        PacketPtr got = answer_on(c);
        ASSERT_TRUE(got) << i << " of " << kRequests << " answered";
        EXPECT_EQ(got->op, KRPC_FUSE_API_REPLY_BUF);
        // The request number leads back to the index, so the data can be checked in whatever order
        // the answers come. Request 1027 has index 27 and expects the letter 'b'.
        const uint32_t k = got->req - 1000;
        EXPECT_EQ(content_of(got.get()), std::string(100, static_cast<char>('a' + k % 26)));
        answered.insert(got->req);
    }
    // A set drops duplicates, so a size of 100 means that 100 different requests were answered and
    // none of these answers was a repeat.
    EXPECT_EQ(answered.size(), static_cast<size_t>(kRequests));
    EXPECT_EQ(downloaddb_count(g_downloaddb), 0);
}

TEST_F(Coordination, StreamingWaitersGetTheirOwnSliceOfTheData) {
    const connection c1 = connect(), c2 = connect(), c3 = connect();
    std::string data(6000, '\0');
    // Multiplying by 7 alone would repeat every 256 bytes. Adding i / 256 shifts each block, so a
    // slice taken 256 bytes off does not compare equal.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 256);
    auto streaming_at = [](int64_t offset, int64_t len) {
        download_args a;
        a.cache = "";
        a.offset = offset;
        a.len = len;
        return a;
    };
    PacketPtr p1 = download_request(streaming_at(1000, 1000), 31);
    PacketPtr p2 = download_request(streaming_at(2500, 3000), 32);
    // This range is [6500, 7500). The notice below ends at 7000, so it brings only half of it,
    // which is not enough to wake the reader.
    PacketPtr p3 = download_request(streaming_at(6500, 1000), 33);  // beyond the data
    agent_client_event_t* s1 = event_for(c1, p1.get());
    agent_client_event_t* s2 = event_for(c2, p2.get());
    agent_client_event_t* s3 = event_for(c3, p3.get());
    ASSERT_EQ(route(s1, p1.get()), REQ_AND_WAIT);
    ASSERT_EQ(route(s2, p2.get()), REQ_AND_WAIT);
    ASSERT_EQ(route(s3, p3.get()), REQ_AND_WAIT);
    exchange(s1);
    exchange(s2);
    exchange(s3);
    EXPECT_FALSE(answer_on(c1, 100ms));

    // One notice delivering [1000, 7000) wakes the first two, each with the
    // bytes at its own offset; the notice's length field claims more than it carries.
    PacketPtr notice = make_packet(92, KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD, [&](packet_t* p) {
        packet_add_uint8(p, COMPLETE_STREAMING_DOWNLOAD);
        packet_add_uint64(p, 9);
        packet_add_int64(p, 1000);
        // Taken at its word this length would reach past 7500 and wake the third reader too. The
        // silence on its connection shows that the bytes actually carried decide.
        packet_add_int64(p, 1 << 20);
        packet_add_uint16(p, 0);
        packet_add_void(p, data.data(), static_cast<uint32_t>(data.size()));
    });
    finish_waiting_streaming_download(notice.get());
    PacketPtr got1 = answer_on(c1), got2 = answer_on(c2);
    ASSERT_TRUE(got1 && got2);
    EXPECT_EQ(got1->op, KRPC_FUSE_API_REPLY_BUF);
    EXPECT_EQ(got1->req, 31u);
    EXPECT_EQ(content_of(got1.get()), data.substr(0, 1000));
    // The second range starts at 2500 and the notice at 1000, so its bytes begin 1500 into the
    // data.
    EXPECT_EQ(content_of(got2.get()), data.substr(1500, 3000));
    EXPECT_FALSE(answer_on(c3, 100ms));

    // A failure that carries no data and has length 0 still ends the reader at 6500, because it
    // applies from its offset on. The reader gets the error in field 0 and an empty buffer.
    finish_waiting_streaming_download(streaming_complete(9, 6000, "", ZB_STATUSIDX_ENOENT).get());
    PacketPtr got3 = answer_on(c3);
    ASSERT_TRUE(got3);
    EXPECT_EQ(got3->op, KRPC_FUSE_API_REPLY_BUF);
    EXPECT_EQ(got3->req, 33u);
    uint8_t err = 0;
    packet_get_uint8(got3.get(), 0, &err);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(content_of(got3.get()), "");
    EXPECT_EQ(downloaddb_count(g_downloaddb), 0);
}

// Covers two ways an exchange can fail: the sync daemon refuses with an error, or the connection
// is lost and there is no answer at all. Both have to answer the requester and take its record
// out, or later requests would join a download that does not exist.
TEST_F(Coordination, ARefusedOrFailedExchangeWithdrawsTheRecords) {
    const connection c = connect();
    download_args a;
    a.cache = "";
    PacketPtr p = download_request(a, 41);
    agent_client_event_t* acev = event_for(c, p.get());
    ASSERT_EQ(route(acev, p.get()), REQ_AND_WAIT);
    exchange(acev, EACCES);
    PacketPtr got = answer_on(c);
    ASSERT_TRUE(got);
    EXPECT_EQ(answer_of(got.get()).first, EACCES);
    EXPECT_EQ(downloaddb_count(g_downloaddb), 0);
    g_table_lock.lock();
    // The lookup a later request would depend on finds nothing for bytes 0 to 4095. It needs the
    // table lock, like other direct calls on the table in these tests.
    EXPECT_FALSE(downloaddb_lookup(g_downloaddb, 9, 0, 0, 4095, 1));
    g_table_lock.unlock();

    // The sync daemon goes away before answering.
    p = download_request(a, 42);
    acev = event_for(c, p.get());
    ASSERT_EQ(route(acev, p.get()), REQ_AND_WAIT);
    {
        request_client_t client{};
        client.connfd = -1;
        // No answer packet is set, so this error is all there is to go by. The exact errno sent to
        // the requester is left open; it just must not be 0.
        client.conn_error = ECONNRESET;
        handle_syncagent_req(acev, &client);
    }
    got = answer_on(c);
    ASSERT_TRUE(got);
    EXPECT_NE(answer_of(got.get()).first, 0);
    EXPECT_EQ(downloaddb_count(g_downloaddb), 0);
}

// A nonblocking download is answered after the table lock is released, and
// a completion may wake its records in between. Neither side may free the
// request event while the other can still use it, and it is answered once.
TEST_F(Coordination, ANonblockingDownloadIsReleasedOnceAfterBothSidesAreDone) {
    const connection c = connect();
    download_args a;
    a.cache = "";
    a.nonblocking = 1;
    // The steps of the worker are written out here instead of calling exchange, so that the
    // completion can be placed before or after them. In the first order the record is still there
    // when the worker lets go; in the second it may be gone before the answer is sent.
    for (bool completion_first : {false, true}) {
        SCOPED_TRACE(completion_first ? "completion first" : "hand-over first");
        PacketPtr p = download_request(a, 51);
        agent_client_event_t* acev = event_for(c, p.get());
        ASSERT_EQ(route(acev, p.get()), REQ_AND_NOWAIT);
        // What the worker records under the lock once the sync daemon took it.
        {
            table_guard held;
            ASSERT_EQ(downloaddb_setactive(g_downloaddb, 9, acev, 1), 0);
        }
        if (completion_first)
            finish_waiting_streaming_download(
                streaming_complete(9, 0, std::string(4096, 'x')).get());
        respond_back_by_acev(acev, 0, "0", "test");
        // Must cope with both orders: a record that still waits for its completion, and one that
        // the completion has dealt with already. The worker's own hold is dropped only after this,
        // so the event is alive during the call.
        keep_answered_download(acev);
        acev_release(acev);  // the worker is done with it
        if (!completion_first)
            finish_waiting_streaming_download(
                streaming_complete(9, 0, std::string(4096, 'x')).get());
        PacketPtr got = answer_on(c);
        ASSERT_TRUE(got);
        // The one answer is the plain response of the hand-over and not a buffer reply, so the
        // streamed data is not sent to a nonblocking requester.
        EXPECT_EQ(got->op, KRPC_FUSE_API_FS_RESPOND);
        EXPECT_FALSE(answer_on(c, 100ms));
        EXPECT_EQ(downloaddb_count(g_downloaddb), 0);
    }
}

// ---------------------------------------------------------------------------
// With the stand-in filesystem mounted: cache states, space allocation and
// chunk marking are real commands.

class CoordinationOnMount : public Coordination {
  protected:
    static constexpr int kPower = 12;
    static constexpr int64_t kChunk = 1 << kPower;

    void SetUp() override {
        STANDINS_REQUIRE_FUSE();
        // Has to run before the two globals are set at the end, since it points them at its own
        // folders. It also opens the tables that the tests share with the base fixture.
        Coordination::SetUp();
        mount_ = dir / "mnt";
        ASSERT_EQ(mkdir(mount_.c_str(), 0755), 0);
        zbfs_standin_args_t args{};
        args.mountpoint = mount_.c_str();
        const std::string log = dir / "commands.log";
        args.cachedir = cache_.c_str();
        args.command_log = log.c_str();
        args.chunk_power = kPower;
        standin_t* s = nullptr;
        ASSERT_EQ(zbfs_standin_start(&args, 10000, &s), 0);
        // fs_ owns the running filesystem from here on, and resetting it in TearDown ends it.
        fs_.reset(s);
        g_mountpoint = mount_.c_str();
        g_cachedir = cache_.c_str();
    }

    void TearDown() override {
        // The filesystem goes first, because its mount point lies inside dir, which is removed
        // later with the fixture.
        fs_.reset();
        Coordination::TearDown();
    }

    // A file of the cloud, announced as the sync daemon's metadata does,
    // opened once so that it has a cache entry (partially cached).
    uint64_t announce(const std::string& name, uint64_t size, int64_t mtime) {
        // The fields are separated by slashes, so the name must not contain one. Size and mtime
        // are the parts that matter to the tests: the size fixes how many chunks the file has, and
        // a request has to name the same mtime.
        const std::string value =
            "1/" + name + "/1/" + std::to_string(size) + "/100/" + std::to_string(mtime) + "/7/0";
        EXPECT_EQ(setxattr(mount_.c_str(), "trusted.zb.meta_create_or_update", value.data(),
                           value.size(), 0),
                  0);
        struct stat st;
        EXPECT_EQ(lstat((mount_ + "/" + name).c_str(), &st), 0);
        // Partially cached is the state in which a whole-range request goes upstream, so this is
        // the usual starting point. Tests that need another state set the hook again.
        set_hook("/" + name, "trusted.zb.test.file_state", std::to_string(CACHE_PARTIAL_CACHED));
        return st.st_ino;
    }

    void set_hook(const std::string& path, const std::string& name, const std::string& value) {
        EXPECT_EQ(setxattr((mount_ + path).c_str(), name.c_str(), value.data(), value.size(), 0), 0)
            << name << "=" << value << ": " << strerror(errno);
    }

    // Gives one digit per chunk: 0 not cached, 1 downloading, 2 cached. "211" is a file whose
    // first chunk has arrived and whose other two are on their way. A failed read gives "error",
    // which matches no expected string.
    std::string chunks(const std::string& path) {
        char buf[256] = {};
        const ssize_t n =
            getxattr((mount_ + path).c_str(), "trusted.zb.test.chunks", buf, sizeof buf - 1);
        return n < 0 ? "error" : std::string(buf, static_cast<size_t>(n));
    }

    // Command names the filesystem received since the last call.
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        const std::string text = read_file(dir / "commands.log");
        size_t at = 0;
        // Only text that ends in a newline is taken, so a line still being written is left for the
        // next call. The command name is the third field, between the second and third tab.
        for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            const std::string line = text.substr(at, nl - at);
            const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
            const size_t t3 = line.find('\t', t2 + 1);
            out.push_back(line.substr(t2 + 1, t3 - t2 - 1));
        }
        // The log is read from its start each time, and seen_ says how many commands earlier calls
        // returned. Calling this and ignoring the result therefore skips what has happened so far.
        std::vector<std::string> fresh(out.begin() + static_cast<long>(seen_), out.end());
        seen_ = out.size();
        return fresh;
    }

    download_args whole_range(uint64_t ino, int64_t offset, int64_t len) {
        download_args a;
        a.ino = ino;
        a.cache = dir / "zcache/f";
        a.offset = offset;
        a.len = len;
        // Marks a request for a whole range, with a record for each chunk. Tests that want a plain
        // reader of one chunk set it back to 0.
        a.interval = 1;
        a.power = kPower;
        // Agrees with the mtime the tests pass to announce; the chunk commands and the table
        // records both carry it.
        a.mtime = 200;
        return a;
    }

    std::string mount_;
    // Can use dir in its initializer because the base fixture's members are constructed first.
    const std::string cache_ = dir / "zcache";
    standin_ptr fs_;
    size_t seen_ = 0;
};

TEST_F(CoordinationOnMount, WholeRangeRegistrationMarksAndRecordsEachChunk) {
    // A range of several chunks, or one that starts past offset 0, gets an inactive main record
    // and active nonblocking chunk records with notify_event set; the last of them also has
    // readdone. A single chunk at offset 0 needs just the main record, which then carries
    // notify_event itself. In the unaligned case 4196+4096 ends at 8291 and is cut at 8192 into
    // 3996 and 100 bytes, which marks chunks 1 and 2.
    struct Case {
        const char* what;
        int64_t offset, len;
        std::vector<stored_row> records;  // the main record first, then the chunk records
        const char* marks;                // chunk states of the five-chunk file
    } cases[] = {
        {"one chunk at offset 0", 0, kChunk, {{0, 4096, 4095, 200, 0, 0, 1, 0, 0}}, "10000"},
        {"two and a half chunks",
         0,
         2 * kChunk + kChunk / 2,
         {{0, 10240, 10239, 200, 0, 0, 0, 0, 0},
          {0, 4096, 4095, 200, 1, 0, 1, 0, 1},
          {4096, 4096, 8191, 200, 1, 0, 1, 0, 1},
          {8192, 2048, 10239, 200, 1, 0, 1, 1, 1}},
         "11100"},
        {"non-zero offset, shorter than a chunk",
         3 * kChunk,
         100,
         {{12288, 100, 12387, 200, 0, 0, 0, 0, 0}, {12288, 100, 12387, 200, 1, 0, 1, 1, 1}},
         "00010"},
        {"unaligned, across a chunk boundary",
         kChunk + 100,
         kChunk,
         {{4196, 4096, 8291, 200, 0, 0, 0, 0, 0},
          {4196, 3996, 8191, 200, 1, 0, 1, 0, 1},
          {8192, 100, 8291, 200, 1, 0, 1, 1, 1}},
         "01100"},
    };
    const connection c = connect();
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string name = "f" + std::to_string(n++);
        // A new file for each case, so the marks start from "00000" and owe nothing to the case
        // before.
        const uint64_t ino = announce(name, 5 * kChunk, 200);
        PacketPtr p = download_request(whole_range(ino, k.offset, k.len));
        agent_client_event_t* acev = event_for(c, p.get());
        ASSERT_EQ(route(acev, p.get()), REQ_AND_WAIT);
        EXPECT_EQ(rows(static_cast<int64_t>(ino)), k.records);
        EXPECT_EQ(chunks("/" + name), k.marks);
        EXPECT_FALSE(acev->priority_change);
        // Withdrawn as a refused request would be.
        withdraw_download_records(acev, EIO);
        acev_release(acev);
    }
}

TEST_F(CoordinationOnMount, ProgressFollowsFileAndChunkStates) {
    const connection c = connect();
    const uint64_t ino = announce("g", 4 * kChunk, 200);
    // Whole-range cases set the state of the file, chunk cases that of chunk 1. A file state of
    // downloading with no record in the table still goes upstream: the notice such a waiter needs
    // might never come. The numbers after "=" are Linux errno values, 28 being ENOSPC, and the
    // expected error has to be the same one.
    struct Case {
        const char* what;
        bool whole;
        const char* file_state;  // preset, or null
        const char* chunk_state;
        const char* fail;  // a command made to fail, "name=errno"
        int how;
        int err;
    } cases[] = {
        {"whole range, fully cached", true, "2", nullptr, nullptr, NOREQ_AND_NOWAIT, 0},
        {"whole range, uploading", true, "4", nullptr, nullptr, NOREQ_AND_NOWAIT, 0},
        {"whole range, not cached", true, "1", nullptr, nullptr, -1, EIO},
        {"whole range, ignored", true, "7", nullptr, nullptr, -1, EIO},
        {"whole range, state unreadable", true, "5", nullptr, "trusted.zb.get_file_state=16", -1,
         EBUSY},
        {"whole range, no space", true, "5", nullptr, "trusted.zb.allocate_space=28", -1, ENOSPC},
        {"whole range, marking fails", true, "5", nullptr, "trusted.zb.set_chunks_state=13", -1,
         EACCES},
        {"whole range, downloading but not by anyone here", true, "3", nullptr, nullptr,
         REQ_AND_WAIT, 0},
        {"chunk, cached", false, nullptr, "2", nullptr, NOREQ_AND_NOWAIT, 0},
        {"chunk, to be downloaded", false, nullptr, "3", nullptr, NOREQ_AND_WAIT, 0},
        {"chunk, downloading", false, nullptr, "1", nullptr, NOREQ_AND_WAIT, 0},
        {"chunk, not cached", false, nullptr, "0", nullptr, -1, EIO},
        {"chunk, state unreadable", false, nullptr, "1", "trusted.zb.get_chunk_state=61", -1,
         ENODATA},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.file_state) set_hook("/g", "trusted.zb.test.file_state", k.file_state);
        if (k.chunk_state)
            set_hook("/g", "trusted.zb.test.chunk_state", std::string("1=") + k.chunk_state);
        if (k.fail) set_hook("", "trusted.zb.test.fail", k.fail);
        download_args a =
            k.whole ? whole_range(ino, 0, 4 * kChunk) : whole_range(ino, kChunk, kChunk);
        // The chunk cases ask for one chunk as a plain read, so the decision follows that chunk's
        // state.
        a.interval = k.whole;
        PacketPtr p = download_request(a);
        agent_client_event_t* acev = event_for(c, p.get());
        errno = 0;
        const int how = route(acev, p.get());
        EXPECT_EQ(how, k.how);
        if (how < 0) {
            EXPECT_EQ(errno, k.err);
            // Holds for the marking failure as well, which comes after the checks of state and
            // space: a failed request must leave no records behind.
            EXPECT_TRUE(rows(static_cast<int64_t>(ino)).empty());
        }
        if (how == REQ_AND_WAIT || how == NOREQ_AND_WAIT) withdraw(acev, how);
        if (k.fail) {
            // Takes the command name in front of "=" and sets its error to 0, which lifts the
            // failure for the cases that follow.
            const std::string name(k.fail, strchr(k.fail, '=') - k.fail);
            set_hook("", "trusted.zb.test.fail", name + "=0");
        }
        // Puts the four chunks of the file back to not cached, since earlier cases have marked or
        // preset some of them.
        set_hook("/g", "trusted.zb.test.chunk_state", "0-3=0");
    }
}

// Follows a three-chunk download from registration to its end, with a second request reading the
// middle chunk. The chunk notices change chunk states and answer the reader; the request for the
// whole range is answered only by the final notice.
TEST_F(CoordinationOnMount, CompletionSetsChunkStatesAndAnswersTheWaiter) {
    const connection c = connect();
    const uint64_t ino = announce("h", 3 * kChunk, 200);
    // Makes the filesystem report a priority change during registration. It is kept in the event
    // and comes back as the text "1" in the final answer, while the reader of the middle chunk
    // gets "0".
    set_hook("/h", "trusted.zb.test.priority_change", "1");
    PacketPtr p = download_request(whole_range(ino, 0, 3 * kChunk), 61);
    agent_client_event_t* acev = event_for(c, p.get());
    ASSERT_EQ(route(acev, p.get()), REQ_AND_WAIT);
    EXPECT_TRUE(acev->priority_change);
    EXPECT_EQ(chunks("/h"), "111");
    exchange(acev);
    EXPECT_FALSE(answer_on(c, 100ms));

    // A second reader of the middle chunk waits for it without a request.
    download_args one = whole_range(ino, kChunk, kChunk);
    one.interval = 0;
    PacketPtr q = download_request(one, 62);
    agent_client_event_t* reader = event_for(c, q.get());
    ASSERT_EQ(route(reader, q.get()), NOREQ_AND_WAIT);

    commands();
    finish_waiting_download_callback(partial_ready(ino, 0, kChunk, 200).get());
    EXPECT_EQ(chunks("/h"), "211");
    set_hook("/h", "trusted.zb.test.chunk_state", "1=2");  // the filesystem got there first
    // Skips the commands so far, including the hook just set, so that the loop below looks only at
    // what the next notice causes.
    commands();
    finish_waiting_download_callback(partial_ready(ino, kChunk, kChunk, 200).get());
    // The chunk is cached already, so the notice must not write its state again, but it still has
    // to wake the reader.
    for (const std::string& name : commands())
        EXPECT_EQ(name.find("trusted.zb.set_chunk"), std::string::npos) << name;
    PacketPtr got = answer_on(c);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->req, 62u);
    EXPECT_EQ(answer_of(got.get()), std::make_pair(0, std::string("0")));

    // The last chunk fails: back to not cached, marked read as the last one.
    finish_waiting_download_callback(
        partial_ready(ino, 2 * kChunk, kChunk, 200, ZB_STATUSIDX_ELOCALDISKIO).get());
    EXPECT_EQ(chunks("/h"), "220");
    bool readdone = false;
    for (const std::string& name : commands())
        readdone =
            readdone ||
            name.rfind("trusted.zb.set_chunk_readdone." + std::to_string(ino) + ".2.200", 0) == 0;
    EXPECT_TRUE(readdone);
    EXPECT_FALSE(answer_on(c, 100ms));

    // Answers the request for the whole range. Its result comes from the status of this notice,
    // which is 0, even though the last chunk was reported as failed before.
    finish_waiting_download(download_complete(ino, 0, 3 * kChunk, 200).get());
    got = answer_on(c);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->req, 61u);
    EXPECT_EQ(answer_of(got.get()), std::make_pair(0, std::string("1")));
    EXPECT_EQ(downloaddb_count(g_downloaddb), 0);
}

// One chunk at offset 0 has no chunk records beside the main one, so the chunk notice itself has
// to answer the request and no final notice follows. The notice reports success here; the error
// arises when the agent tries to store the chunk state.
TEST_F(CoordinationOnMount, ASingleChunkWaiterHearsOfAFailedChunk) {
    const connection c = connect();
    const uint64_t ino = announce("k", kChunk, 200);
    PacketPtr p = download_request(whole_range(ino, 0, kChunk), 71);
    agent_client_event_t* acev = event_for(c, p.get());
    ASSERT_EQ(route(acev, p.get()), REQ_AND_WAIT);
    exchange(acev);
    // The chunk state cannot be written: the waiter is told so.
    set_hook("", "trusted.zb.test.fail", "trusted.zb.set_chunk_state=30");
    finish_waiting_download_callback(partial_ready(ino, 0, kChunk, 200).get());
    PacketPtr got = answer_on(c);
    ASSERT_TRUE(got);
    EXPECT_EQ(answer_of(got.get()).first, EROFS);
    EXPECT_EQ(downloaddb_count(g_downloaddb), 0);
}

}  // namespace

TEST_F(CoordinationOnMount, JoiningAndWithdrawingTouchOnlyTheChunksTheyOwn) {
    const connection c = connect();
    // A reader joining a running download does not re-mark its cached chunk,
    // so a failing end leaves that chunk cached.
    const uint64_t ino = announce("j", 3 * kChunk, 200);
    PacketPtr p = download_request(whole_range(ino, 0, 3 * kChunk), 71);
    agent_client_event_t* owner = event_for(c, p.get());
    ASSERT_EQ(route(owner, p.get()), REQ_AND_WAIT);
    exchange(owner);
    finish_waiting_download_callback(partial_ready(ino, 0, kChunk, 200).get());
    EXPECT_EQ(chunks("/j"), "211");
    // The file now counts as downloading and the owner's record is in the table, so the second
    // request joins instead of starting over. Left at partially cached, the file would be
    // registered and marked anew.
    set_hook("/j", "trusted.zb.test.file_state", std::to_string(CACHE_DOWNLOADING));
    PacketPtr q = download_request(whole_range(ino, 0, 3 * kChunk), 72);
    agent_client_event_t* joiner = event_for(c, q.get());
    ASSERT_EQ(route(joiner, q.get()), NOREQ_AND_WAIT);
    EXPECT_EQ(chunks("/j"), "211");
    finish_waiting_download(
        download_complete(ino, 0, 3 * kChunk, 200, ZB_STATUSIDX_ELOCALDISKIO).get());
    // The failure puts back the two chunks that were still downloading. Had the joiner marked
    // chunk 0 again, it would have been reset too and the result would be "000".
    EXPECT_EQ(chunks("/j"), "200");
    for (int i = 0; i < 2; i++) {
        PacketPtr got = answer_on(c);
        ASSERT_TRUE(got);
        EXPECT_NE(answer_of(got.get()).first, 0);
    }
    EXPECT_EQ(downloaddb_count(g_downloaddb), 0);

    // A withdrawn download resets only its own downloading chunks: not one
    // cached meanwhile, not one another download waits on.
    const uint64_t w = announce("w", 3 * kChunk, 200);
    // Occupies chunk 2 alone. The whole-range request that follows covers the same chunk, so two
    // downloads now have an interest in it.
    PacketPtr d = download_request(whole_range(w, 2 * kChunk, kChunk), 73);
    agent_client_event_t* other = event_for(c, d.get());
    ASSERT_EQ(route(other, d.get()), REQ_AND_WAIT);
    exchange(other);
    PacketPtr a = download_request(whole_range(w, 0, 3 * kChunk), 74);
    agent_client_event_t* withdrawn = event_for(c, a.get());
    ASSERT_EQ(route(withdrawn, a.get()), REQ_AND_WAIT);
    EXPECT_EQ(chunks("/w"), "111");
    finish_waiting_download_callback(partial_ready(w, 0, kChunk, 200).get());
    withdraw_download_records(withdrawn, EIO);
    acev_release(withdrawn);
    // Chunk 0 was cached in the meantime and stays 2, chunk 1 belonged to the withdrawn request
    // alone and goes back to 0, and chunk 2 stays 1 because the other download still waits for it.
    EXPECT_EQ(chunks("/w"), "201");
    finish_waiting_download(download_complete(w, 2 * kChunk, kChunk, 200).get());
    PacketPtr got = answer_on(c);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->req, 73u);
    EXPECT_EQ(downloaddb_count(g_downloaddb), 0);
}

// Registration marks only chunks that are not cached yet, and a refusal has to undo just those
// marks. The last preset has nothing to mark, and the request still goes upstream because the
// decision follows the file state, which is partially cached.
TEST_F(CoordinationOnMount, AWithdrawnDownloadKeepsTheChunksCachedBeforeIt) {
    const connection c = connect();
    struct Case {
        const char* preset;  // chunk states before the request
        const char* marked;  // after its registration
    } cases[] = {
        {"1=2", "121"},
        {"0=2,2=2", "212"},
        {"0-2=2", "222"},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.preset);
        const std::string name = "c" + std::to_string(n++);
        const uint64_t ino = announce(name, 3 * kChunk, 200);
        // The hook takes one setting at a time, so the preset is split at its commas: "0=2,2=2" is
        // sent as "0=2" and then "2=2". After the last part the pointer stands on the terminating
        // zero, which ends the loop.
        for (const char* at = k.preset; *at;) {
            const char* comma = strchr(at, ',');
            const std::string one = comma ? std::string(at, comma) : std::string(at);
            set_hook("/" + name, "trusted.zb.test.chunk_state", one);
            at = comma ? comma + 1 : at + one.size();
        }
        PacketPtr p = download_request(whole_range(ino, 0, 3 * kChunk), 75);
        agent_client_event_t* acev = event_for(c, p.get());
        ASSERT_EQ(route(acev, p.get()), REQ_AND_WAIT);
        EXPECT_EQ(chunks("/" + name), k.marked);
        // Refused upstream: only the chunks it marked go back.
        exchange(acev, EIO);
        PacketPtr got = answer_on(c);
        ASSERT_TRUE(got);
        EXPECT_EQ(answer_of(got.get()).first, EIO);
        // Derives the expected end from the marks: what was downloading goes back to 0 and what
        // was cached stays. "121" becomes "020", "212" becomes "202", and "222" is unchanged.
        std::string after = k.marked;
        for (char& ch : after) ch = ch == '1' ? '0' : ch;
        EXPECT_EQ(chunks("/" + name), after);
        EXPECT_EQ(downloaddb_count(g_downloaddb), 0);
    }
}

// A failure in the middle of marking leaves no chunk downloading.
TEST_F(CoordinationOnMount, AFailedMarkingLeavesNoChunkDownloading) {
    const connection c = connect();
    const uint64_t ino = announce("m", 3 * kChunk, 200);
    // The cached chunk in the middle splits the range, so marking takes two commands, one for
    // chunk 0 and one for chunk 2. That gives the failure a place between them.
    set_hook("/m", "trusted.zb.test.chunk_state", "1=2");
    // The second run (chunk 2) cannot be marked, after the first was.
    const std::string second = "trusted.zb.set_chunks_state." + std::to_string(ino) + ".2.1.1.200";
    set_hook("", "trusted.zb.test.fail", second + "=30");
    PacketPtr p = download_request(whole_range(ino, 0, 3 * kChunk));
    agent_client_event_t* acev = event_for(c, p.get());
    errno = 0;
    EXPECT_EQ(route(acev, p.get()), -1);
    EXPECT_EQ(errno, EROFS);
    // Chunk 0 had been marked before the failure and is back at 0, while chunk 1 keeps its cached
    // state.
    EXPECT_EQ(chunks("/m"), "020");
    EXPECT_TRUE(rows(static_cast<int64_t>(ino)).empty());
    set_hook("", "trusted.zb.test.fail", second + "=0");
}

TEST_F(CoordinationOnMount, AChunkCommandAnsweredWithAnErrorFails) {
    const connection c = connect();
    const uint64_t ino = announce("e", 2 * kChunk, 200);
    // Uses the answer hook and not the fail hook of the tests above: the error arrives in the
    // command's answer, so it has to be read from there and treated like a failed call.
    set_hook("", "trusted.zb.test.answer", "trusted.zb.set_chunks_state=13");
    PacketPtr p = download_request(whole_range(ino, 0, 2 * kChunk));
    agent_client_event_t* acev = event_for(c, p.get());
    errno = 0;
    EXPECT_EQ(route(acev, p.get()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(rows(static_cast<int64_t>(ino)).empty());
    set_hook("", "trusted.zb.test.answer", "trusted.zb.set_chunks_state=");
}

// A length of 0 touches no chunks, so there is nothing to request even for a partially cached
// file, which otherwise goes upstream. A file that is not cached is still an error, as it is for a
// range with bytes in it.
TEST_F(CoordinationOnMount, AnEmptyWholeRangeFollowsTheFileStateAndNeverGoesUpstream) {
    const connection c = connect();
    const uint64_t ino = announce("z", 2 * kChunk, 200);
    struct Case {
        const char* file_state;
        int how;
        int err;
    } cases[] = {
        {"2", NOREQ_AND_NOWAIT, 0},  // cached
        {"4", NOREQ_AND_NOWAIT, 0},  // uploading
        {"5", NOREQ_AND_NOWAIT, 0},  // partially cached: nothing to fetch
        {"1", -1, EIO},              // not cached
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file_state);
        set_hook("/z", "trusted.zb.test.file_state", k.file_state);
        PacketPtr p = download_request(whole_range(ino, 0, 0));
        agent_client_event_t* acev = event_for(c, p.get());
        errno = 0;
        // Both possible results make route release the event, so the loop has nothing to withdraw
        // or free.
        EXPECT_EQ(route(acev, p.get()), k.how);
        if (k.how < 0) {
            EXPECT_EQ(errno, k.err);
        }
        // Checked after success and failure alike: an empty range leaves no record and marks no
        // chunk.
        EXPECT_EQ(downloaddb_count(g_downloaddb), 0);
        EXPECT_EQ(chunks("/z"), "00");
    }
}
