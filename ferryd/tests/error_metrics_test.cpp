// The counters of ferryctl -m that tell about trouble and about the sync
// daemon, each checked against the traffic that moved it: the real agent,
// the recording sync-daemon peer over its socket, and the stand-in
// filesystem where a command must reach one. Every figure is compared as
// the difference between two scrapes, so what the agent does at start
// (its own exchanges, the ferryctl connections) never counts.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "prometheus_text.h"
#include "standins/gtest_fuse.h"
#include "standins/harness.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using namespace std::chrono_literals;

namespace {

PrometheusText scrape(const AgentSetup& s) {
    const RunResult r = run_program({bin_path("ferryctl"), "-S", s.sock, "-m"});
    EXPECT_EQ(r.status, 0) << r.err;
    PrometheusText doc = parse_prometheus_text(r.out, "sid=\"" + s.sid + "\",mode=\"0\"");
    EXPECT_EQ(doc.error, "") << r.out;
    return doc;
}

// `series` in `after` less in `before` (a series not there yet counts 0).
double moved(const PrometheusText& before, const PrometheusText& after, const std::string& series) {
    auto value = [&](const PrometheusText& doc) {
        auto it = doc.samples.find(series);
        return it == doc.samples.end() ? 0.0 : it->second;
    };
    return value(after) - value(before);
}

// An attribute read: through the sync daemon (op 109) or on the filesystem
// (op 65).
PacketPtr attribute_read(uint32_t req, uint8_t op, const std::string& name) {
    return make_packet(req, op, [&](packet_t* p) {
        packet_add_string(p, "/");
        packet_add_string(p, name.c_str());
    });
}

// A streaming download of `len` bytes of `ino` (no file state is read).
PacketPtr streaming_request(uint32_t req, uint64_t ino) {
    return download_request(streaming_fields(ino, "/docs/" + std::to_string(ino)), req);
}

// The answer's error number, -1 without an answer.
int ask(const std::string& sock, const PacketPtr& p, std::chrono::milliseconds t = 10s) {
    PacketClient c(sock);
    if (!c.send(p.get())) return -1;
    PacketPtr a(c.receive(t));
    return a ? answer_of(a.get()).first : -1;
}

class ErrorMetrics : public ::testing::Test {
  protected:
    void TearDown() override {
        if (agent_) {
            EXPECT_EQ(s.stop(*agent_), 0) << agent_->err();
        }
    }
    AgentSetup s;
    std::unique_ptr<Process> agent_;
};

}  // namespace

// Each exchange with the sync daemon is one observation, from the request
// out to the answer in; one the peer held 300 ms lies above the buckets
// below 300 ms, whatever the machine's speed.
TEST_F(ErrorMetrics, EachSyncExchangeIsObservedOnce) {
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    agent_ = s.start();
    const PrometheusText before = scrape(s);
    for (uint32_t req = 1; req <= 3; ++req)
        EXPECT_EQ(ask(s.sock, attribute_read(req, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT, "a")), 0);
    peer.set_answer(KRPC_SYNC_API_GETXATTR, {0, "1", 300});
    EXPECT_EQ(ask(s.sock, attribute_read(4, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT, "a")), 0);
    const PrometheusText after = scrape(s);

    ASSERT_EQ(peer.received_count(), 4u);
    const std::string h = "ferry_sync_exchange_seconds";
    EXPECT_EQ(moved(before, after, h + "_count"), 4);
    EXPECT_EQ(moved(before, after, h + "_bucket{le=\"+Inf\"}"), 4);
    EXPECT_LE(moved(before, after, h + "_bucket{le=\"0.2048\"}"), 3);
    EXPECT_GE(moved(before, after, h + "_bucket{le=\"0.4096\"}"),
              moved(before, after, h + "_bucket{le=\"0.2048\"}"));
    EXPECT_GE(moved(before, after, h + "_sum"), 0.3);
}

// The gauge follows the pidfile lock the agent takes for the sync daemon's
// life.
TEST_F(ErrorMetrics, SyncDaemonUpFollowsItsPidfileLock) {
    agent_ = s.start();
    EXPECT_EQ(scrape(s).at("ferry_sync_daemon_up"), 0);
    {
        SyncPeer peer(s.sync_sock, s.sync_pidfile);
        EXPECT_EQ(scrape(s).at("ferry_sync_daemon_up"), 1);
    }
    EXPECT_EQ(scrape(s).at("ferry_sync_daemon_up"), 0);
}

// A sync daemon that restarts is connected to once more: one reconnect,
// however the agent learnt of the loss (a failed exchange, the closed
// connection), and none for connects that failed meanwhile.
TEST_F(ErrorMetrics, SyncReconnectsCountTheConnectionsAfterTheFirst) {
    auto peer = std::make_unique<SyncPeer>(s.sync_sock, s.sync_pidfile);
    agent_ = s.start();
    EXPECT_EQ(ask(s.sock, attribute_read(1, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT, "a")), 0);
    EXPECT_EQ(scrape(s).at("ferry_sync_reconnects_total"), 0);
    peer.reset();
    EXPECT_NE(ask(s.sock, attribute_read(2, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT, "a")), 0);
    peer = std::make_unique<SyncPeer>(s.sync_sock, s.sync_pidfile);
    uint32_t req = 3;
    EXPECT_TRUE(wait_until([&] {
        return ask(s.sock, attribute_read(req++, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT, "a")) == 0;
    }));
    EXPECT_EQ(scrape(s).at("ferry_sync_reconnects_total"), 1);
}

// The build and the start: the version `ferryd -v` prints, a start time
// within the test's own clock readings around the start.
TEST_F(ErrorMetrics, BuildInfoAndStartTimeNameThisProcess) {
    const RunResult v = run_program({bin_path("ferryd"), "-v"});
    const auto t0 = std::chrono::system_clock::now();
    agent_ = s.start();
    const auto t1 = std::chrono::system_clock::now();
    const PrometheusText doc = scrape(s);
    bool found = false;
    for (const auto& [series, value] : doc.samples) {
        if (series.rfind("ferry_build_info{", 0) != 0) continue;
        found = true;
        EXPECT_EQ(value, 1);
        const size_t version = series.find("version=\"") + 9;
        const size_t commit = series.find("commit=\"") + 8;
        const std::string v_text = series.substr(version, series.find('"', version) - version);
        const std::string c_text = series.substr(commit, series.find('"', commit) - commit);
        EXPECT_NE(v.out.find(" v" + v_text + " build "), std::string::npos) << v.out << series;
        EXPECT_NE(v.out.find("(" + c_text + ")"), std::string::npos) << v.out << series;
    }
    EXPECT_TRUE(found);
    const double start = doc.at("ferry_process_start_time_seconds");
    using seconds = std::chrono::duration<double>;
    EXPECT_GE(start, seconds(t0.time_since_epoch()).count() - 0.01);
    EXPECT_LE(start, seconds(t1.time_since_epoch()).count() + 0.01);
}

// Requests a full queue refused are counted for that queue, one for each
// EAGAIN a peer got: the sync queue while the peer holds its answer.
TEST_F(ErrorMetrics, QueueFullRefusalsCountForTheSyncQueue) {
    s.write_conf(",\n  \"queue-max-jobs\": 1");
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_GETXATTR, {0, "1", 2000});
    agent_ = s.start();
    const PrometheusText before = scrape(s);
    PacketClient busy(s.sock), queued(s.sock);
    ASSERT_TRUE(busy.send(attribute_read(1, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT, "a").get()));
    ASSERT_TRUE(wait_until([&] { return peer.received_count() == 1; }));
    ASSERT_TRUE(queued.send(attribute_read(2, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT, "a").get()));
    ASSERT_TRUE(wait_until(
        [&] { return scrape(s).at("ferry_queue_jobs{queue=\"syncagent_queue\"}") == 1; }));
    int refused = 0;
    for (uint32_t req = 3; req < 6; ++req)
        refused +=
            ask(s.sock, attribute_read(req, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT, "a")) == EAGAIN;
    refused += ask(s.sock, streaming_request(6, 9)) == EAGAIN;
    const PrometheusText after = scrape(s);
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(moved(before, after, "ferry_queue_full_total{queue=\"syncagent_queue\"}"), refused);
    EXPECT_EQ(moved(before, after, "ferry_queue_full_total{queue=\"fuse_queue\"}"), 0);
    EXPECT_TRUE(PacketPtr(busy.receive()));
    EXPECT_TRUE(PacketPtr(queued.receive()));
}

// Accepted downloads the sync daemon never moves on are ended at the
// progress limit: one count for each.
TEST_F(ErrorMetrics, ProgressTimeoutsCountEachDownloadEnded) {
    s.write_conf(",\n  \"download-progress-timeout\": 1");
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    agent_ = s.start();
    const PrometheusText before = scrape(s);
    PacketClient a(s.sock), b(s.sock);
    ASSERT_TRUE(a.send(streaming_request(1, 21).get()));
    ASSERT_TRUE(b.send(streaming_request(2, 22).get()));
    PacketPtr first(a.receive(10s)), second(b.receive(10s));
    ASSERT_TRUE(first && second);
    EXPECT_NE(answer_of(first.get()).first, 0);
    EXPECT_NE(answer_of(second.get()).first, 0);
    EXPECT_EQ(moved(before, scrape(s), "ferry_download_progress_timeouts_total"), 2);
}

// Peers the agent does not serve are counted as they are refused; those it
// serves are not.
TEST_F(ErrorMetrics, RefusedPeersAreCountedAtAccept) {
    if (geteuid() != 0) {
        if (standin_privileged_required()) FAIL() << "needs root (FERRY_REQUIRE_PRIVILEGED=1)";
        GTEST_SKIP() << "needs root to connect as another user";
    }
    agent_ = s.start();
    chmod(s.dir.path().c_str(), 0711);
    chmod(s.sock.c_str(), 0666);
    const PrometheusText before = scrape(s);
    for (int i = 0; i < 2; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            PacketClient c(s.sock);
            _exit(c.connected() && c.closed_by_peer(5s) ? 0 : 1);
        }
        int raw = 0;
        waitpid(child, &raw, 0);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "not refused";
    }
    EXPECT_EQ(ask(s.sock, make_packet(1, KRPC_FS_API_DUMP_QUEUES)), 0);
    EXPECT_EQ(moved(before, scrape(s), "ferry_refused_peers_total"), 2);
}

namespace {

// The agent with the stand-in filesystem on its mount point, whose commands
// the test can fail or hold.
class FsErrorMetrics : public ErrorMetrics {
  protected:
    void SetUp() override {
        STANDINS_REQUIRE_FUSE();
        zbfs_standin_args_t fs = {s.mnt.c_str(), s.cache.c_str(), s.sock.c_str(), nullptr, 12,
                                  nullptr};
        standin_t* started = nullptr;
        ASSERT_EQ(zbfs_standin_start(&fs, 10000, &started), 0);
        zbfs_.reset(started);
    }
    void TearDown() override {
        hook("trusted.zb.test.hold", "trusted.zb.x=0");
        ErrorMetrics::TearDown();
        zbfs_.reset();
    }
    void hook(const char* name, const std::string& value) {
        EXPECT_EQ(setxattr(s.mnt.c_str(), name, value.data(), value.size(), 0), 0)
            << name << ": " << strerror(errno);
    }
    int held_calls() {
        char buf[32] = {};
        if (getxattr(s.mnt.c_str(), "trusted.zb.test.held", buf, sizeof buf - 1) < 0) return -1;
        return atoi(buf);
    }
    standin_ptr zbfs_;
};

}  // namespace

// The filesystem queue is full while its worker waits on a held command.
TEST_F(FsErrorMetrics, QueueFullRefusalsCountForTheFilesystemQueue) {
    s.write_conf(",\n  \"queue-max-jobs\": 1");
    agent_ = s.start();
    const PrometheusText before = scrape(s);
    hook("trusted.zb.test.hold", "trusted.zb.x=1");
    PacketClient busy(s.sock), queued(s.sock);
    ASSERT_TRUE(busy.send(attribute_read(1, KRPC_FS_API_GETXATTR_FROM_FUSE, "trusted.zb.x").get()));
    ASSERT_TRUE(wait_until([&] { return held_calls() == 1; }));
    ASSERT_TRUE(
        queued.send(attribute_read(2, KRPC_FS_API_GETXATTR_FROM_FUSE, "trusted.zb.x").get()));
    ASSERT_TRUE(
        wait_until([&] { return scrape(s).at("ferry_queue_jobs{queue=\"fuse_queue\"}") == 1; }));
    int refused = 0;
    for (uint32_t req = 3; req < 6; ++req)
        refused += ask(s.sock, attribute_read(req, KRPC_FS_API_GETXATTR_FROM_FUSE,
                                              "trusted.zb.x")) == EAGAIN;
    const PrometheusText after = scrape(s);
    hook("trusted.zb.test.hold", "trusted.zb.x=0");
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(moved(before, after, "ferry_queue_full_total{queue=\"fuse_queue\"}"), refused);
    EXPECT_EQ(moved(before, after, "ferry_queue_full_total{queue=\"syncagent_queue\"}"), 0);
    EXPECT_TRUE(PacketPtr(busy.receive()));
    EXPECT_TRUE(PacketPtr(queued.receive()));
}

// Requests carried out on the filesystem that fail are counted by op, one
// for each error answered; those that succeed are not.
TEST_F(FsErrorMetrics, FailedFilesystemCommandsCountByOp) {
    agent_ = s.start();
    hook("trusted.zb.test.fail", "trusted.zb.state=5");
    const PrometheusText before = scrape(s);
    auto change_state = [](uint32_t req) {
        return make_packet(req, KRPC_FS_API_CHANGE_STATE,
                           [](packet_t* p) { packet_add_uint8(p, 1); });
    };
    std::vector<int> errors = {
        ask(s.sock, change_state(1)), ask(s.sock, change_state(2)),
        ask(s.sock, attribute_read(3, KRPC_FS_API_GETXATTR_FROM_FUSE, "trusted.zb.never_set"))};
    hook("trusted.zb.test.fail", "trusted.zb.state=0");
    errors.push_back(ask(s.sock, change_state(4)));
    const PrometheusText after = scrape(s);
    EXPECT_EQ(errors, (std::vector<int>{EIO, EIO, ENODATA, 0}));
    EXPECT_EQ(
        moved(before, after,
              "ferry_fs_command_failures_total{op=\"" + std::to_string(KRPC_FS_API_CHANGE_STATE) +
                  "\",name=\"KRPC_FS_API_CHANGE_STATE\"}"),
        2);
    EXPECT_EQ(moved(before, after,
                    "ferry_fs_command_failures_total{op=\"65\",name=\"KRPC_FS_API_GETXATTR_FROM_"
                    "FUSE\"}"),
              1);
}
