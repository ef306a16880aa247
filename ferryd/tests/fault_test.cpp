// The real agent against a sync daemon that misbehaves: answers with another
// operation, cut short, too large, or not at all; connections closed in the
// middle; requesters that leave before their answer. Whatever the peer does,
// every waiter still connected gets exactly one answer, the download table
// ends empty, no descriptor is left behind and the agent goes on serving.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "standins/gtest_fuse.h"
#include "standins/harness.h"
#include "zbcommon/status.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using namespace std::chrono_literals;
using Shape = SyncPeer::Shape;

namespace {

// Open descriptors of another process.
int fds_of(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int n = 0;
    while (readdir(dir)) ++n;
    closedir(dir);
    return n - 2;
}

PacketPtr attribute_query(uint32_t req) {
    return make_packet(req, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT, [](packet_t* p) {
        packet_add_string(p, "/docs");
        packet_add_string(p, "trusted.zb.processing_files_count");
    });
}

// A blocking streaming download (no cache path): it waits in the download
// table from before the exchange until its completion or its withdrawal.
PacketPtr streaming_download(uint32_t req, uint64_t ino) {
    download_args d = streaming_fields(ino, "/f", 4096);
    d.mtime = 200;
    return download_request(d, req);
}

// The number of records the agent's download table holds (op 114), -1
// without an answer.
long waiting_in_download_table(const std::string& sock) {
    PacketClient c(sock);
    PacketPtr q = make_packet(1, KRPC_FS_API_DUMP_DOWNLOADDB);
    if (!c.send(q.get())) return -1;
    PacketPtr a(c.receive(5s));
    if (!a) return -1;
    const std::string doc = answer_of(a.get()).second;
    const size_t colon = doc.find(':');
    return colon == std::string::npos ? -1 : std::strtol(doc.c_str() + colon + 1, nullptr, 10);
}

// What happens once the sync daemon has answered.
enum class Then {
    nothing,
    requesters_leave,     // the requesters close before the answer comes
    complete,             // the requesters leave; then the downloads complete
    leave_then_complete,  // the same, the requesters leaving before the exchange
    sync_daemon_killed,   // it stops, its pidfile lock released
    completion_over_cap,  // a streaming completion past the packet cap
    no_progress,          // accepted downloads never hear anything again
};

// What the sync daemon does with each request, and what every waiter still
// connected must get: attribute queries and streaming downloads.
struct Scenario {
    const char* name;
    SyncPeer::Answer answer;
    Then then;
    int query_errno;
    int download_errno;
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

const Scenario kScenarios[] = {
    {"another_op", {0, "x", 0, KRPC_FUSE_API_FS_RESPOND}, Then::nothing, EINVAL, EINVAL},
    {"cut_then_closed",
     {0, "partial", 0, 203, Shape::cut_then_close},
     Then::nothing,
     ECONNRESET,
     ECONNRESET},
    {"cut_then_silent",
     {0, "partial", 0, 203, Shape::cut_then_stall},
     Then::nothing,
     ETIMEDOUT,
     ETIMEDOUT},
    {"oversized", {0, "", 0, 203, Shape::oversized}, Then::nothing, EMSGSIZE, EMSGSIZE},
    {"over_packet_cap", {0, "", 0, 203, Shape::over_cap}, Then::nothing, EMSGSIZE, EMSGSIZE},
    {"missing", {0, "", 0, 203, Shape::none}, Then::nothing, ETIMEDOUT, ETIMEDOUT},
    {"closed_unanswered", {0, "", 0, 203, Shape::close}, Then::nothing, ECONNRESET, ECONNRESET},
    {"requester_gone_before_refusal", {ENOENT, "", 300}, Then::requesters_leave, 0, 0},
    {"requester_gone_before_answer", {0, "1", 300}, Then::complete, 0, 0},
    {"requester_gone_before_exchange", {0, "1", 300}, Then::leave_then_complete, 0, 0},
    {"sync_daemon_killed_mid_download", {0, "1"}, Then::sync_daemon_killed, 0, ENETUNREACH},
    {"streaming_completion_over_cap", {0, "1"}, Then::completion_over_cap, 0, ENETUNREACH},
    {"no_progress", {0, "1"}, Then::no_progress, 0, ENETUNREACH},
};

bool leaves(Then t) {
    return t == Then::requesters_leave || t == Then::complete || t == Then::leave_then_complete;
}

class SyncDaemonFault : public testing::TestWithParam<Scenario> {
  protected:
    void SetUp() override {
        // One second for each answer of the sync daemon and for a download's
        // progress keeps the silent rows short; where a completion comes, it,
        // not the progress limit, must drain the table.
        const Then then = GetParam().then;
        const bool completes = then == Then::complete || then == Then::leave_then_complete;
        setup.write_conf(
            ",\n  \"ferryd-socket-timeout\": 1,\n  \"peer-io-timeout-ms\": 500,\n"
            "  \"download-progress-timeout\": " +
            std::string(completes ? "600" : "1"));
        start_peer();
        agent = setup.start();
        ASSERT_TRUE(file_exists(setup.sock)) << agent->err();
        // The outbound connection is opened by the first exchange: count after it.
        expect_served();
        fds_before = settled_fds();
        ASSERT_GT(fds_before, 0);
    }
    void TearDown() override {
        if (agent && agent->running()) {
            EXPECT_EQ(setup.stop(*agent), 0);
        }
    }
    void start_peer() {
        peer.reset();
        peer = std::make_unique<SyncPeer>(setup.sync_sock, setup.sync_pidfile);
        peer->set_answer(KRPC_SYNC_API_GETXATTR, {0, "ok"});
    }
    // A good exchange through the sync daemon and a status dump both answered.
    void expect_served() {
        PacketClient c(setup.sock);
        ASSERT_TRUE(c.send(attribute_query(900).get()));
        PacketPtr a(c.receive(10s));
        ASSERT_TRUE(a) << agent->err();
        EXPECT_EQ(answer_of(a.get()), std::make_pair(0, std::string("ok")));
        RunResult r = run_program({bin_path("ferryctl"), "-S", setup.sock, "-q"}, {}, 10s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("num_waiting_jobs"), std::string::npos);
    }
    // The agent's descriptors once the connections just closed are gone.
    int settled_fds() {
        int n = fds_of(agent->pid());
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(100ms);
            const int again = fds_of(agent->pid());
            if (again == n) break;
            n = again;
        }
        return n;
    }
    // Streaming completions for the downloads, sent as the sync daemon sends them.
    void complete_downloads(const std::vector<uint64_t>& inos) {
        PacketClient notices(setup.sock);
        const std::string data(4096, 'd');
        for (uint64_t ino : inos) {
            PacketPtr done =
                make_packet(0, KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD, [&](packet_t* p) {
                    packet_add_uint8(p, COMPLETE_STREAMING_DOWNLOAD);
                    packet_add_uint64(p, ino);
                    packet_add_int64(p, 0);
                    packet_add_int64(p, 4096);
                    packet_add_uint16(p, 0);
                    packet_add_void(p, data.data(), 4096);
                });
            ASSERT_TRUE(notices.send(done.get()));
            // As the sync daemon does: the next notice once this one is answered.
            ASSERT_TRUE(PacketPtr(notices.receive(5s))) << ino;
        }
    }
    // The head of a streaming completion whose length passes the cap: the
    // agent refuses it and ends the connection.
    void send_completion_over_cap(uint64_t ino) {
        PacketClient notices(setup.sock);
        PacketPtr head = make_packet(0, KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD, [&](packet_t* p) {
            packet_add_uint8(p, COMPLETE_STREAMING_DOWNLOAD);
            packet_add_uint64(p, ino);
            packet_add_int64(p, 0);
            packet_add_int64(p, 4096);
            packet_add_uint16(p, 0);
        });
        std::string bytes(head->s->buf, head->s->used);
        const uint32_t be = htonl(KRPC_MAX_PACKET_SIZE + 4096);
        memcpy(bytes.data(), &be, 4);
        ASSERT_TRUE(notices.send_bytes(bytes.data(), bytes.size()));
        PacketPtr refusal(notices.receive(5s));
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->req, 0u);
        EXPECT_TRUE(notices.closed_by_peer(5s));
    }
    AgentSetup setup;
    std::unique_ptr<SyncPeer> peer;
    std::unique_ptr<Process> agent;
    int fds_before = -1;
};

TEST_P(SyncDaemonFault, EveryWaiterAnsweredOnceAndNothingLeftBehind) {
    const Scenario& s = GetParam();
    peer->set_answer(KRPC_SYNC_API_GETXATTR, s.answer);
    peer->set_answer(KRPC_SYNC_API_STREAMING_DOWNLOAD, s.answer);
    struct waiter {
        std::unique_ptr<PacketClient> conn;
        uint32_t req;
        bool download;
    };
    std::vector<waiter> waiters;
    std::vector<uint64_t> inos;
    for (uint32_t i = 0; i < 4; ++i) {
        waiter w{std::make_unique<PacketClient>(setup.sock), 10 + i, i % 2 == 1};
        ASSERT_TRUE(w.conn->connected());
        if (w.download) inos.push_back(40 + i);
        PacketPtr p = w.download ? streaming_download(w.req, 40 + i) : attribute_query(w.req);
        ASSERT_TRUE(w.conn->send(p.get()));
        waiters.push_back(std::move(w));
    }
    if (s.then == Then::leave_then_complete) {
        for (waiter& w : waiters) w.conn->close();
    }
    if (s.then != Then::nothing) {
        ASSERT_TRUE(wait_until([&] { return peer->received_count() >= 1 + waiters.size(); }, 20s));
    }
    if (leaves(s.then)) {
        for (waiter& w : waiters) w.conn->close();
    }
    switch (s.then) {
        case Then::complete:
        case Then::leave_then_complete:
            complete_downloads(inos);
            break;
        case Then::sync_daemon_killed:
            // Its answers are out; the downloads are active when it goes.
            for (waiter& w : waiters) {
                if (w.download) continue;
                PacketPtr a(w.conn->receive(10s));
                ASSERT_TRUE(a);
                EXPECT_EQ(answer_of(a.get()).first, s.query_errno);
                w.conn->close();
            }
            peer->stop();
            break;
        case Then::completion_over_cap:
            send_completion_over_cap(inos[0]);
            break;
        default:
            break;
    }
    for (waiter& w : waiters) {
        if (!w.conn->connected()) continue;
        SCOPED_TRACE(w.req);
        PacketPtr a(w.conn->receive(20s));
        ASSERT_TRUE(a) << agent->err();
        EXPECT_EQ(a->req, w.req);
        EXPECT_EQ(answer_of(a.get()).first, w.download ? s.download_errno : s.query_errno);
    }
    // No second answer for anyone.
    for (waiter& w : waiters) {
        if (!w.conn->connected()) continue;
        struct pollfd pfd = {w.conn->fd(), POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 200), 0) << w.req;
    }

    if (s.then == Then::sync_daemon_killed) start_peer();
    peer->set_answer(KRPC_SYNC_API_GETXATTR, {0, "ok"});
    EXPECT_TRUE(wait_until([&] { return waiting_in_download_table(setup.sock) == 0; }))
        << waiting_in_download_table(setup.sock) << " waiting; the agent's log:\n"
        << agent->err();
    waiters.clear();
    expect_served();
    EXPECT_TRUE(wait_until([&] { return fds_of(agent->pid()) == fds_before; }))
        << fds_of(agent->pid()) << " descriptors, " << fds_before << " before";
    EXPECT_EQ(setup.stop(*agent), 0);
    EXPECT_FALSE(file_exists(setup.pidfile));
}

INSTANTIATE_TEST_SUITE_P(Faults, SyncDaemonFault, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

// The cache folder on a file system too small for the file being read:
// the space the agent reserves before asking for the download cannot be had.
class FullCacheDisk : public testing::Test {
  protected:
    void SetUp() override {
        STANDINS_REQUIRE_FUSE();
        ASSERT_EQ(mount("tmpfs", setup.cache.c_str(), "tmpfs", 0, "size=64k"), 0) << errno;
        cache_mounted = true;
        const std::string cloud = setup.dir / "cloud";
        ASSERT_EQ(mkdir(cloud.c_str(), 0755), 0);
        write_file(cloud + "/big.bin", std::string(1 << 20, 'b'));
        setup.write_conf(",\n  \"peer-io-timeout-ms\": 500");
        agent = setup.start();
        ASSERT_TRUE(agent->running()) << agent->err();

        zbfs_standin_args_t fa{};
        fa.mountpoint = setup.mnt.c_str();
        fa.cachedir = setup.cache.c_str();
        fa.agent_sock = setup.sock.c_str();
        fa.chunk_power = 12;
        standin_t* f = nullptr;
        ASSERT_EQ(zbfs_standin_start(&fa, 10000, &f), 0);
        fs.reset(f);
        syncagent_standin_args_t sa{};
        sa.sock = setup.sync_sock.c_str();
        sa.agent_sock = setup.sock.c_str();
        sa.cloud = cloud.c_str();
        sa.pidfile = setup.sync_pidfile.c_str();
        standin_t* y = nullptr;
        ASSERT_EQ(syncagent_standin_start(&sa, 10000, &y), 0);
        sync.reset(y);
        ASSERT_EQ(standin_wait_line(sync.get(), "synced", 20000), 0);
    }
    void TearDown() override {
        sync.reset();
        fs.reset();
        if (agent && agent->running()) {
            EXPECT_EQ(setup.stop(*agent), 0);
        }
        if (cache_mounted) umount2(setup.cache.c_str(), MNT_DETACH);
    }
    AgentSetup setup;
    std::unique_ptr<Process> agent;
    standin_ptr fs, sync;
    bool cache_mounted = false;
};

TEST_F(FullCacheDisk, ConcurrentReadersAllFailWithNoSpaceAndNothingIsLeft) {
    const std::string file = setup.mnt + "/big.bin";
    ASSERT_TRUE(wait_until([&] { return file_exists(file); }));
    const int fds_before = fds_of(agent->pid());
    std::vector<int> errs(4, -1);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < errs.size(); ++i) {
        readers.emplace_back([&, i] {
            const int fd = open(file.c_str(), O_RDONLY);
            if (fd < 0) {
                errs[i] = errno;
                return;
            }
            char buf[4096];
            errs[i] = pread(fd, buf, sizeof buf, static_cast<off_t>(i) * 200000) < 0 ? errno : 0;
            close(fd);
        });
    }
    for (std::thread& t : readers) t.join();
    for (size_t i = 0; i < errs.size(); ++i) EXPECT_EQ(errs[i], ENOSPC) << i;
    EXPECT_NE(agent->err().find("errno=28"), std::string::npos);

    EXPECT_TRUE(wait_until([&] { return waiting_in_download_table(setup.sock) == 0; }));
    RunResult r = run_program({bin_path("ferryctl"), "-S", setup.sock, "-q"}, {}, 10s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_until([&] { return fds_of(agent->pid()) <= fds_before; }))
        << fds_of(agent->pid()) << " descriptors, " << fds_before << " before";
    EXPECT_EQ(setup.stop(*agent), 0);
    EXPECT_FALSE(file_exists(setup.pidfile));
}

}  // namespace

namespace {

// SIGTERM while downloads wait in the table and requests wait in the sync
// queue: an orderly end, and no requester left hanging or answered twice.
TEST(FaultShutdown, SigtermWithParkedAndQueuedWaiters) {
    AgentSetup setup;
    SyncPeer peer(setup.sync_sock, setup.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_STREAMING_DOWNLOAD, {0, "0"});
    peer.set_answer(KRPC_SYNC_API_GETXATTR, {0, "slow", 200});
    auto agent = setup.start();
    ASSERT_TRUE(file_exists(setup.sock)) << agent->err();
    std::vector<std::unique_ptr<PacketClient>> waiters;
    for (uint32_t i = 0; i < 40; ++i) {
        waiters.push_back(std::make_unique<PacketClient>(setup.sock));
        PacketPtr p = i % 2 ? streaming_download(100 + i, 500 + i) : attribute_query(100 + i);
        ASSERT_TRUE(waiters.back()->send(p.get()));
    }
    ASSERT_TRUE(wait_until([&] { return waiting_in_download_table(setup.sock) > 0; }));
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(30s), 0) << agent->err();
    EXPECT_FALSE(file_exists(setup.pidfile));
    for (size_t i = 0; i < waiters.size(); ++i) {
        SCOPED_TRACE(i);
        PacketPtr a(waiters[i]->receive(5s));
        if (a) {
            EXPECT_EQ(a->req, 100 + i);
        }
        EXPECT_TRUE(waiters[i]->closed_by_peer(5s));
    }
}

// A streaming download whose bytes could not come back in one packet would
// wait for a completion that can never arrive: it is refused at once.
TEST(FaultBounds, StreamingRangeLongerThanOnePacketIsRefusedAtOnce) {
    AgentSetup setup;
    SyncPeer peer(setup.sync_sock, setup.sync_pidfile);
    auto agent = setup.start();
    ASSERT_TRUE(file_exists(setup.sock)) << agent->err();
    for (int64_t len : {int64_t{KRPC_MAX_PACKET_SIZE}, int64_t{100} << 20}) {
        SCOPED_TRACE(len);
        PacketPtr p = make_packet(7, KRPC_FS_API_CACHE_DOWNLOAD, [&](packet_t* q) {
            packet_add_uint64(q, 77);
            packet_add_string(q, "/f");
            packet_add_string(q, "");
            packet_add_int64(q, 0);
            packet_add_int64(q, len);
            packet_add_uint8(q, 12);
            packet_add_uint8(q, 0);
            packet_add_int64(q, 200);
            packet_add_uint8(q, 0);
            packet_add_uint32(q, 1);
            packet_add_uint8(q, 0);
        });
        PacketClient c(setup.sock);
        ASSERT_TRUE(c.send(p.get()));
        PacketPtr a(c.receive(5s));
        ASSERT_TRUE(a);
        EXPECT_EQ(answer_of(a.get()).first, EINVAL);
    }
    EXPECT_EQ(peer.received_count(), 0u);
    EXPECT_EQ(waiting_in_download_table(setup.sock), 0);
    EXPECT_EQ(setup.stop(*agent), 0);
}

}  // namespace
