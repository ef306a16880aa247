// Downloads end to end: the real agent between the stand-in FUSE filesystem
// and the stand-in sync daemon serving a folder as the cloud. Reads of the
// mount become download requests; the sync daemon copies the data and
// reports ready ranges and the end of the download. Every test ends with the
// download table empty and the agent exiting cleanly (under the leak checker
// a request event left behind makes that exit fail).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "standins/gtest_fuse.h"
#include "standins/harness.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using namespace std::chrono_literals;

namespace {

constexpr int kPower = 12;
constexpr size_t kChunk = size_t{1} << kPower;

// Bytes that differ at every position, so a misplaced range shows.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed + i / 251) & 0xff);
    return s;
}

struct read_result {
    int err = 0;
    std::string data;
};

read_result read_range(const std::string& path, size_t n, off_t offset = 0) {
    read_result r;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return {errno, ""};
    r.data.resize(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t k = pread(fd, r.data.data() + got, n - got, offset + static_cast<off_t>(got));
        if (k < 0) {
            r.err = errno;
            break;
        }
        if (k == 0) break;
        got += static_cast<size_t>(k);
    }
    r.data.resize(got);
    close(fd);
    return r;
}

class DownloadEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        STANDINS_REQUIRE_FUSE();
        cloud_ = s.dir / "cloud";
        ASSERT_EQ(mkdir(cloud_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((cloud_ + "/docs").c_str(), 0755), 0);
    }

    void TearDown() override {
        sync_.reset();
        fs_.reset();
        if (agent_) {
            EXPECT_EQ(s.stop(*agent_), 0) << agent_->err();
        }
    }

    void cloud_file(const std::string& rel, const std::string& data) {
        write_file(cloud_ + "/" + rel, data);
    }

    // The agent, the filesystem on its mount point and the sync daemon, once
    // the sync daemon has announced the cloud to the filesystem.
    void start(std::vector<std::string> agent_args = {}, std::vector<std::string> sync_knobs = {}) {
        agent_ = s.start(agent_args);
        ASSERT_TRUE(agent_->running()) << agent_->err();

        zbfs_standin_args_t fa{};
        const std::string zlog = s.dir / "zbfs.log";
        fa.mountpoint = s.mnt.c_str();
        fa.cachedir = s.cache.c_str();
        fa.agent_sock = s.sock.c_str();
        fa.chunk_power = kPower;
        std::vector<const char*> fextra = {"--log", zlog.c_str(), nullptr};
        fa.extra = fextra.data();
        standin_t* f = nullptr;
        ASSERT_EQ(zbfs_standin_start(&fa, 10000, &f), 0);
        fs_.reset(f);

        syncagent_standin_args_t sa{};
        const std::string slog = s.dir / "sync.log";
        sa.sock = s.sync_sock.c_str();
        sa.agent_sock = s.sock.c_str();
        sa.cloud = cloud_.c_str();
        sa.pidfile = s.sync_pidfile.c_str();
        sa.request_log = request_log_.c_str();
        std::vector<const char*> sextra = {"--log", slog.c_str()};
        for (const std::string& k : sync_knobs) sextra.push_back(k.c_str());
        sextra.push_back(nullptr);
        sa.extra = sextra.data();
        standin_t* y = nullptr;
        ASSERT_EQ(syncagent_standin_start(&sa, 10000, &y), 0);
        sync_.reset(y);
        ASSERT_EQ(standin_wait_line(sync_.get(), "synced", 20000), 0);
    }

    // Requests of `op` the sync daemon received.
    int requests_of(int op) {
        const std::string text = read_file(request_log_);
        const std::regex line("op=[A-Za-z_]+\\(" + std::to_string(op) + "\\) ");
        return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), line),
                                              std::sregex_iterator()));
    }

    // Records in the agent's download table (op 114), -1 without an answer.
    int64_t waiting() {
        PacketClient c(s.sock);
        PacketPtr ask = make_packet(7, KRPC_FS_API_DUMP_DOWNLOADDB);
        if (!c.send(ask.get())) return -1;
        PacketPtr answer(c.receive());
        if (!answer) return -1;
        const auto json = nlohmann::json::parse(answer_of(answer.get()).second, nullptr, false);
        if (!json.is_object() || !json.contains("number of waiting events")) return -1;
        return json["number of waiting events"].get<int64_t>();
    }

    bool table_drains() {
        return wait_until([&] { return waiting() == 0; });
    }

    std::string at(const std::string& rel) const { return s.mnt + "/" + rel; }

    AgentSetup s;
    std::string cloud_;
    std::string request_log_ = s.dir / "requests.log";
    std::unique_ptr<Process> agent_;
    standin_ptr fs_, sync_;
};

TEST_F(DownloadEndToEnd, ConcurrentReadsOfOneFileBecomeOneDownload) {
    const std::string data = pattern(10 * kChunk + 123, 3);
    cloud_file("docs/big.bin", data);
    start({}, {"--chunk-delay-ms", "30"});

    constexpr int kReaders = 6;
    std::vector<read_result> results(kReaders);
    std::vector<std::thread> readers;
    std::atomic<int> ready{0};
    for (int i = 0; i < kReaders; i++)
        readers.emplace_back([&, i] {
            ready++;
            while (ready < kReaders) std::this_thread::yield();
            // Whole file, or a range starting in a later chunk.
            const size_t offset = i % 2 ? (i * kChunk + 17) % data.size() : 0;
            results[i] =
                read_range(at("docs/big.bin"), data.size() - offset, static_cast<off_t>(offset));
            results[i].data.insert(0, offset, '\0');
        });
    for (std::thread& t : readers) t.join();
    for (int i = 0; i < kReaders; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].err, 0);
        const size_t offset = i % 2 ? (i * kChunk + 17) % data.size() : 0;
        EXPECT_TRUE(results[i].data.compare(offset, std::string::npos, data, offset) == 0);
    }
    EXPECT_EQ(requests_of(KRPC_SYNC_API_DOWNLOAD), 1);
    EXPECT_TRUE(table_drains());

    // Cached now: a further read asks nobody.
    EXPECT_EQ(read_range(at("docs/big.bin"), data.size()).data, data);
    EXPECT_EQ(requests_of(KRPC_SYNC_API_DOWNLOAD), 1);
}

// Readers woken by a completion are answered as the wake goes on, but none
// before the chunk they read is set cached: with that command held in the
// filesystem, no read returns.
TEST_F(DownloadEndToEnd, ReadersOfAChunkAreAnsweredOnlyOnceItIsCached) {
    const std::string data = pattern(kChunk, 9);
    cloud_file("docs/one.bin", data);
    start({}, {"--chunk-delay-ms", "300"});
    const std::string root = s.mnt;
    auto hook = [&](const char* name, const std::string& value) {
        return setxattr(root.c_str(), name, value.data(), value.size(), 0) == 0;
    };
    auto held = [&] {
        char n[16] = {};
        return getxattr(root.c_str(), "trusted.zb.test.held", n, sizeof n - 1) > 0 ? atoi(n) : -1;
    };
    constexpr int kReaders = 16;
    std::vector<read_result> results(kReaders);
    std::atomic<int> returned{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; i++)
        readers.emplace_back([&, i] {
            results[i] = read_range(at("docs/one.bin"), kChunk);
            returned++;
        });
    // Every reader parked, then the completion's chunk command held.
    ASSERT_TRUE(wait_until([&] { return waiting() >= kReaders; }));
    ASSERT_TRUE(hook("trusted.zb.test.hold", "trusted.zb.set_chunk_state=1"));
    ASSERT_TRUE(wait_until([&] { return held() > 0; }));
    EXPECT_FALSE(wait_until([&] { return returned > 0; }, 300ms));
    ASSERT_TRUE(hook("trusted.zb.test.hold", "trusted.zb.set_chunk_state=0"));
    for (std::thread& t : readers) t.join();
    for (int i = 0; i < kReaders; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].err, 0);
        EXPECT_EQ(results[i].data, data);
    }
    char chunks[8] = {};
    ASSERT_GT(
        getxattr(at("docs/one.bin").c_str(), "trusted.zb.test.chunks", chunks, sizeof chunks - 1),
        0);
    EXPECT_STREQ(chunks, "2");
    EXPECT_EQ(requests_of(KRPC_SYNC_API_DOWNLOAD), 1);
    EXPECT_TRUE(table_drains());
}

TEST_F(DownloadEndToEnd, ARefusedDownloadFailsTheReadAndLeavesNothing) {
    cloud_file("docs/a.bin", pattern(3 * kChunk, 5));
    start({}, {"--errno", "13", "--errno-op", "1"});
    EXPECT_EQ(read_range(at("docs/a.bin"), 3 * kChunk).err, EACCES);
    EXPECT_EQ(requests_of(KRPC_SYNC_API_DOWNLOAD), 1);
    EXPECT_EQ(waiting(), 0);
    // No chunk stays marked for a download that will never run.
    char chunks[16] = {};
    ASSERT_GT(getxattr(at("docs/a.bin").c_str(), "trusted.zb.test.chunks", chunks, sizeof chunks),
              0);
    EXPECT_STREQ(chunks, "000");
}

TEST_F(DownloadEndToEnd, AFailingCompletionFailsTheReadWithItsError) {
    cloud_file("docs/a.bin", pattern(2 * kChunk, 5));
    // ZB_STATUSIDX_ENETWORK; slow enough that the read's chunk requests wait.
    start({}, {"--status", "16", "--chunk-delay-ms", "200"});
    EXPECT_EQ(read_range(at("docs/a.bin"), 2 * kChunk).err, ENETUNREACH);
    EXPECT_TRUE(table_drains());
}

TEST_F(DownloadEndToEnd, TheSyncDaemonDroppingTheConnectionFailsOnlyThatDownload) {
    const std::string data = pattern(4 * kChunk, 9);
    cloud_file("docs/c.bin", data);
    start({}, {"--drop-after", "1"});
    const read_result first = read_range(at("docs/c.bin"), data.size());
    EXPECT_NE(first.err, 0);
    EXPECT_EQ(waiting(), 0);
    // The agent reconnects for the next request, which goes through.
    EXPECT_EQ(read_range(at("docs/c.bin"), data.size()).data, data);
    EXPECT_EQ(requests_of(KRPC_SYNC_API_DOWNLOAD), 2);
    EXPECT_TRUE(table_drains());
}

TEST_F(DownloadEndToEnd, StreamingDownloadsAnswerEachWaiterWithItsOwnRange) {
    const std::string data = pattern(20000, 11);
    cloud_file("docs/s.bin", data);
    start({}, {"--delay-ms", "200"});
    struct ask {
        uint32_t req;
        int64_t offset, len;
    } asks[] = {{201, 100, 3000}, {202, 500, 1000}, {203, 9000, 5000}};
    std::vector<std::unique_ptr<PacketClient>> clients;
    for (const ask& a : asks) {
        clients.push_back(std::make_unique<PacketClient>(s.sock));
        PacketPtr p = make_packet(a.req, KRPC_FS_API_CACHE_DOWNLOAD, [&](packet_t* q) {
            packet_add_uint64(q, 4242);
            packet_add_string(q, "/docs/s.bin");
            packet_add_string(q, "");
            packet_add_int64(q, a.offset);
            packet_add_int64(q, a.len);
            packet_add_uint8(q, kPower);
            packet_add_uint8(q, 0);
            packet_add_int64(q, 0);
            packet_add_uint8(q, 0);
            packet_add_uint32(q, 0);
            packet_add_uint8(q, 0);
        });
        ASSERT_TRUE(clients.back()->send(p.get()));
        // Sent while the sync daemon takes its time to accept the first: the
        // agent registers the second (inside the first) before it can read
        // the first's completion.
        std::this_thread::sleep_for(50ms);
    }
    for (size_t i = 0; i < clients.size(); i++) {
        SCOPED_TRACE(asks[i].req);
        PacketPtr answer(clients[i]->receive(20s));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->op, KRPC_FUSE_API_REPLY_BUF);
        EXPECT_EQ(answer->req, asks[i].req);
        const void* bytes = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(packet_get_bytes(answer.get(), 1, &bytes, &n), 0);
        EXPECT_EQ(
            std::string(static_cast<const char*>(bytes), n),
            data.substr(static_cast<size_t>(asks[i].offset), static_cast<size_t>(asks[i].len)));
        EXPECT_FALSE(clients[i]->receive(100ms)) << "a second answer";
    }
    EXPECT_EQ(requests_of(KRPC_SYNC_API_STREAMING_DOWNLOAD), 2);
    EXPECT_TRUE(table_drains());
}

class FolderRefresh : public DownloadEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(FolderRefresh, AnOpenedFolderShowsWhatTheCloudGained) {
    const bool wait = GetParam();
    start(wait ? std::vector<std::string>{"-W"} : std::vector<std::string>{});
    cloud_file("docs/new.txt", "fresh");
    EXPECT_FALSE(file_exists(at("docs/new.txt")));
    // Opening the folder asks the agent to refresh it; the cache mode does
    // not wait for the refresh either way.
    ASSERT_TRUE(wait_until([&] {
        const int fd = open(at("docs").c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) close(fd);
        return file_exists(at("docs/new.txt"));
    }));
    EXPECT_GE(requests_of(KRPC_SYNC_API_REFRESH_FOLDER), 1);
    EXPECT_TRUE(table_drains());
}

INSTANTIATE_TEST_SUITE_P(WaitingForCompletion, FolderRefresh, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "W" : "NoW"; });

}  // namespace
