// ferryctl -m and -D against the real agent, with the stand-in FUSE
// filesystem on its mount point and the recording sync-daemon peer, which
// accepts every download and completes none: the test plays the sync
// daemon's notices itself, so each download stays in flight exactly as long
// as the test needs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "prometheus_text.h"
#include "standins/gtest_fuse.h"
#include "standins/harness.h"
#include "zbcommon/status.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using namespace std::chrono_literals;

namespace {

constexpr int kPower = 12;
constexpr int64_t kChunk = int64_t{1} << kPower;
constexpr int64_t kSize = 4 * kChunk;
constexpr int64_t kMtime = 6;
constexpr uint8_t kRegularFile = 1;

class MetricsThroughTheAgent : public testing::Test {
  protected:
    void SetUp() override {
        STANDINS_REQUIRE_FUSE();
        sync_ = std::make_unique<SyncPeer>(setup_.sync_sock, setup_.sync_pidfile);
        const char* const extra[] = {"--no-opendir-refresh", nullptr};
        zbfs_standin_args_t fs = {
            setup_.mnt.c_str(), setup_.cache.c_str(), setup_.sock.c_str(), nullptr, kPower, extra};
        standin_t* s = nullptr;
        ASSERT_EQ(zbfs_standin_start(&fs, 10000, &s), 0);
        zbfs_.reset(s);
        agent_ = setup_.start();
        ASSERT_TRUE(file_exists(setup_.sock)) << agent_->err();
        client_ = std::make_unique<PacketClient>(setup_.sock);
    }

    void TearDown() override {
        client_.reset();
        zbfs_.reset();  // readers still waiting end with the mount
        join_readers();
        if (agent_) {
            EXPECT_EQ(setup_.stop(*agent_), 0);
        }
        if (sync_) sync_->stop();
    }

    // A notice or request of the sync daemon; its answer's error number.
    int as_sync_daemon(uint8_t op, const std::function<void(packet_t*)>& fill) {
        PacketPtr p = make_packet(++req_, op, fill);
        EXPECT_TRUE(client_->send(p.get()));
        PacketPtr a(client_->receive(20s));
        return a ? answer_of(a.get()).first : -1;
    }

    // A file of the mount, as the sync daemon announces it; its inode.
    uint64_t announce_file(const std::string& name) {
        const int err = as_sync_daemon(KRPC_FS_API_META_CREATE_OR_UPDATE, [&](packet_t* p) {
            packet_add_string(p, ("/" + name).c_str());
            packet_add_uint8(p, kRegularFile);
            packet_add_uint64(p, kSize);
            packet_add_int64(p, 5);
            packet_add_int64(p, kMtime);
            packet_add_uint8(p, 7);
            packet_add_uint8(p, 0);
        });
        EXPECT_EQ(err, 0);
        struct stat st {};
        EXPECT_EQ(stat((setup_.mnt + "/" + name).c_str(), &st), 0);
        return st.st_ino;
    }

    // Ready range (op 56) or end of download (op 55), status OK.
    void ready(uint64_t ino, int64_t offset, int64_t len) {
        const std::string path = setup_.cache + "/x/" + std::to_string(ino);
        EXPECT_EQ(as_sync_daemon(KRPC_FS_API_PARTIAL_DOWNLOAD_READY,
                                 [&](packet_t* p) {
                                     packet_add_string(p, path.c_str());
                                     packet_add_int64(p, offset);
                                     packet_add_int64(p, len);
                                     packet_add_int64(p, kMtime);
                                     packet_add_uint16(p, 0);
                                 }),
                  0);
    }
    void complete(uint64_t ino, int64_t offset, int64_t len) {
        const std::string path = setup_.cache + "/x/" + std::to_string(ino);
        EXPECT_EQ(as_sync_daemon(KRPC_FS_API_NOTIFY,
                                 [&](packet_t* p) {
                                     packet_add_uint8(p, COMPLETE_DOWNLOAD);
                                     packet_add_string(p, path.c_str());
                                     packet_add_int64(p, offset);
                                     packet_add_int64(p, len);
                                     packet_add_int64(p, kMtime);
                                     packet_add_uint16(p, 0);
                                 }),
                  0);
    }

    RunResult ferryctl(const char* opt) {
        return run_program({bin_path("ferryctl"), "-S", setup_.sock, opt});
    }
    nlohmann::json inflight() {
        const RunResult r = ferryctl("-D");
        EXPECT_EQ(r.status, 0) << r.err;
        return nlohmann::json::parse(r.out, nullptr, false);
    }
    PrometheusText metrics() {
        const RunResult r = ferryctl("-m");
        EXPECT_EQ(r.status, 0) << r.err;
        PrometheusText doc = parse_prometheus_text(r.out, "sid=\"t1\",mode=\"0\"");
        EXPECT_EQ(doc.error, "") << r.out;
        return doc;
    }
    // True once -D shows exactly one download with `waiters` waiting on it.
    bool one_download_with(int waiters) {
        const nlohmann::json doc = inflight();
        return doc.is_array() && doc.size() == 1 && doc[0]["waiters"] == waiters;
    }
    size_t downloads_asked_upstream() {
        size_t n = 0;
        for (const PacketPtr& p : sync_->received()) n += p->op == KRPC_SYNC_API_DOWNLOAD;
        return n;
    }

    // Readers of the first chunk, each on its own thread; the error of each.
    void start_readers(int n, const std::string& name) {
        errors_.assign(n, -1);
        for (int i = 0; i < n; ++i)
            readers_.emplace_back([this, i, path = setup_.mnt + "/" + name] {
                char buf[kChunk];
                const int fd = open(path.c_str(), O_RDONLY);
                errors_[i] = fd < 0 ? errno : pread(fd, buf, sizeof buf, 0) == kChunk ? 0 : errno;
                if (fd >= 0) close(fd);
            });
    }
    void join_readers() {
        for (std::thread& t : readers_) t.join();
        readers_.clear();
    }

    AgentSetup setup_;
    std::unique_ptr<SyncPeer> sync_;
    standin_ptr zbfs_;
    std::unique_ptr<Process> agent_;
    std::unique_ptr<PacketClient> client_;
    uint32_t req_ = 0;
    std::vector<std::thread> readers_;
    std::vector<int> errors_;
};

TEST_F(MetricsThroughTheAgent, InflightShowsTheDownloadTheSyncDaemonHolds) {
    EXPECT_EQ(inflight(), nlohmann::json::array());
    const uint64_t ino = announce_file("held.bin");
    start_readers(1, "held.bin");

    // The filesystem asks for the whole file without waiting, then waits for
    // the chunk it reads: one download upstream with one waiter.
    ASSERT_TRUE(wait_until([&] { return one_download_with(1); }, 20s)) << inflight().dump();
    nlohmann::json entry = inflight()[0];
    EXPECT_EQ(entry["ino"], ino);
    EXPECT_EQ(entry["offset"], 0);
    EXPECT_EQ(entry["end"], kSize - 1);
    EXPECT_EQ(entry["streaming"], false);
    EXPECT_EQ(entry["accepted"], true);
    EXPECT_EQ(entry["bytes_announced"], 0);
    EXPECT_GE(entry["age_ms"].get<int64_t>(), 0);
    EXPECT_LT(entry["age_ms"].get<int64_t>(), 60000);
    EXPECT_EQ(entry.size(), 8u) << entry.dump();
    EXPECT_EQ(downloads_asked_upstream(), 1u);

    // A later chunk is ready: announced, and the reader of the first still waits.
    ready(ino, 2 * kChunk, kChunk);
    ASSERT_TRUE(wait_until([&] {
        const nlohmann::json doc = inflight();
        return doc.size() == 1 && doc[0]["bytes_announced"] == kChunk;
    })) << inflight().dump();
    EXPECT_EQ(inflight()[0]["waiters"], 1);

    complete(ino, 0, kSize);
    join_readers();
    EXPECT_EQ(errors_[0], 0);
    EXPECT_TRUE(wait_until([&] { return inflight() == nlohmann::json::array(); }))
        << inflight().dump();
}

TEST_F(MetricsThroughTheAgent, CountersFollowReadersOfOneRange) {
    constexpr int kReaders = 4;
    const uint64_t ino = announce_file("shared.bin");
    start_readers(kReaders, "shared.bin");
    ASSERT_TRUE(wait_until([&] { return one_download_with(kReaders); }, 20s)) << inflight().dump();
    complete(ino, 0, kSize);
    join_readers();
    for (int e : errors_) EXPECT_EQ(e, 0);
    ASSERT_TRUE(wait_until([&] { return inflight() == nlohmann::json::array(); }));

    const PrometheusText m = metrics();
    // Each reader asks for the whole file without waiting (only the first
    // goes upstream), then waits for its chunk, joining that download.
    EXPECT_EQ(m.at("ferry_requests_total{op=\"107\",name=\"KRPC_FS_API_CACHE_DOWNLOAD\"}"),
              2 * kReaders);
    EXPECT_EQ(m.at("ferry_downloads_upstream_total"), 1);
    EXPECT_EQ(m.at("ferry_downloads_joined_total"), kReaders);
    EXPECT_EQ(downloads_asked_upstream(), 1u);
    EXPECT_EQ(m.at("ferry_download_completed_bytes_total"), kSize);
    EXPECT_EQ(m.at("ferry_download_completion_seconds_count"), kReaders);
    EXPECT_EQ(m.at("ferry_download_completion_seconds_bucket{le=\"+Inf\"}"), kReaders);
    EXPECT_GT(m.at("ferry_download_completion_seconds_sum"), 0);
    // Every request above was answered with success: the downloads, the
    // notices, the announcement and the earlier status requests.
    EXPECT_GE(m.at("ferry_answers_total{errno=\"OK\"}"), 2 * kReaders + 2);
    EXPECT_EQ(m.samples.count("ferry_answers_total{errno=\"EINVAL\"}"), 0u);
    EXPECT_EQ(m.at("ferry_parked_records"), 0);
    EXPECT_EQ(m.at("ferry_queue_jobs{queue=\"fuse_queue\"}"), 0);
    EXPECT_EQ(m.at("ferry_queue_jobs{queue=\"syncagent_queue\"}"), 0);
    EXPECT_GE(m.at("ferry_open_connections"), 2);  // this test's and ferryctl's
    EXPECT_EQ(m.at("ferry_sync_reconnects_total"), 0);
}

}  // namespace
