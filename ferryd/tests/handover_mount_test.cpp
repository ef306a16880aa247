// Restarts of the agent under the service manager stand-in, with the stand-in
// filesystem mounted and the stand-in sync daemon serving a folder as the
// cloud: reads of the mount parked on a download in flight get the cloud's
// bytes across restarts, under traffic, with one upstream download per file;
// a state the next agent cannot read fails them at once, and the next read
// asks again.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "standins/gtest_fuse.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using namespace std::chrono_literals;

namespace {

constexpr int kPower = 12;
constexpr size_t kChunk = size_t{1} << kPower;

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed + i / 251) & 0xff);
    return s;
}

struct read_result {
    int err = 0;
    std::string data;
};

read_result read_whole(const std::string& path, size_t n) {
    read_result r;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno, ""};
    r.data.resize(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t k = pread(fd, r.data.data() + got, n - got, static_cast<off_t>(got));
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

class HandoverOnMount : public ::testing::Test {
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
            EXPECT_EQ(agent_->stop(), 0) << agent_->log();
        }
    }

    void start(std::vector<std::string> manager_args, std::vector<std::string> sync_knobs) {
        agent_ = std::make_unique<ManagedAgent>(s, manager_args);
        ASSERT_TRUE(agent_->started()) << agent_->log();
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

    // Download requests the sync daemon received, by the file they name.
    std::map<std::string, int> downloads() {
        std::map<std::string, int> by_file;
        const std::string text = read_file(request_log_);
        const std::regex line("op=KRPC_SYNC_API_DOWNLOAD\\([0-9]+\\)[^\\n]*?\"(/docs/[^\"]+)\"");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
             it != std::sregex_iterator(); ++it)
            by_file[(*it)[1]]++;
        return by_file;
    }

    int64_t waiting() {
        PacketClient c(s.sock);
        if (!c.send(make_packet(7, KRPC_FS_API_DUMP_DOWNLOADDB).get())) return -1;
        PacketPtr answer(c.receive());
        if (!answer) return -1;
        const auto json = nlohmann::json::parse(answer_of(answer.get()).second, nullptr, false);
        if (!json.is_object() || !json.contains("number of waiting events")) return -1;
        return json["number of waiting events"].get<int64_t>();
    }

    std::string at(const std::string& rel) const { return s.mnt + "/" + rel; }

    AgentSetup s;
    std::string cloud_;
    std::string request_log_ = s.dir / "requests.log";
    std::unique_ptr<ManagedAgent> agent_;
    standin_ptr fs_, sync_;
};

}  // namespace

TEST_F(HandoverOnMount, ReadersParkedOnADownloadGetTheCloudsBytesAcrossARestart) {
    const std::string data = pattern(12 * kChunk + 77, 5);
    write_file(cloud_ + "/docs/big.bin", data);
    start({}, {"--chunk-delay-ms", "100"});
    constexpr int kReaders = 4;
    std::vector<read_result> results(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; i++)
        readers.emplace_back([&, i] { results[i] = read_whole(at("docs/big.bin"), data.size()); });
    ASSERT_TRUE(wait_until([&] { return waiting() > 0 && downloads()["/docs/big.bin"] == 1; }));
    ASSERT_TRUE(agent_->restart()) << agent_->log();
    for (std::thread& t : readers) t.join();
    for (int i = 0; i < kReaders; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].err, 0);
        EXPECT_TRUE(results[i].data == data);
    }
    EXPECT_EQ(downloads()["/docs/big.bin"], 1);
    EXPECT_TRUE(wait_until([&] { return waiting() == 0; }));
    EXPECT_EQ(agent_->stored(), 0u);
}

// A download request as the filesystem sends it: the whole file followed
// chunk by chunk and answered at once (`whole`), or one chunk, waited for.
PacketPtr download_request(uint32_t req, const struct stat& st, const std::string& path,
                           const std::string& cache_path, int64_t offset, int64_t len, bool whole) {
    return make_packet(req, KRPC_FS_API_CACHE_DOWNLOAD, [&](packet_t* p) {
        packet_add_uint64(p, st.st_ino);
        packet_add_string(p, path.c_str());
        packet_add_string(p, cache_path.c_str());
        packet_add_int64(p, offset);
        packet_add_int64(p, len);
        packet_add_uint8(p, kPower);
        packet_add_uint8(p, whole ? 1 : 0);
        packet_add_int64(p, st.st_mtime);
        packet_add_uint8(p, whole ? 1 : 0);
        packet_add_uint32(p, 0);
        packet_add_uint8(p, 0);
    });
}

// A state the next agent cannot read whole: the reader waiting on a chunk
// is answered with EIO at once, nothing stays parked, and the chunks the
// download had marked downloading are non-cached again, so that the next
// reader asks anew rather than wait on a download nobody tracks.
TEST_F(HandoverOnMount, AStateTheNextAgentCannotReadEndsTheWaitersAndUnmarksTheChunks) {
    constexpr int kChunks = 12;
    write_file(cloud_ + "/docs/big.bin", pattern(kChunks * kChunk, 9));
    start({"--state-fault", "body-version"}, {"--chunk-delay-ms", "3000"});
    // Opened once, the file has a cache entry, partially cached.
    const int fd = open(at("docs/big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(at("docs/big.bin").c_str(), &st), 0);
    const std::string cache = s.cache + "/" + [&] {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(st.st_ino % 256));
        return std::string(hex);
    }() + "/" + std::to_string(st.st_ino);
    auto chunks = [&] {
        char buf[256] = {};
        const ssize_t n =
            getxattr(at("docs/big.bin").c_str(), "trusted.zb.test.chunks", buf, sizeof buf - 1);
        return n < 0 ? std::string("error") : std::string(buf, static_cast<size_t>(n));
    };
    PacketClient whole(s.sock), reader(s.sock);
    ASSERT_TRUE(whole.send(
        download_request(1, st, "/docs/big.bin", cache, 0, kChunks * kChunk, true).get()));
    PacketPtr accepted(whole.receive());
    ASSERT_TRUE(accepted);
    ASSERT_EQ(answer_of(accepted.get()).first, 0);
    ASSERT_TRUE(reader.send(
        download_request(2, st, "/docs/big.bin", cache, (kChunks - 1) * kChunk, kChunk, false)
            .get()));
    ASSERT_TRUE(wait_until([&] { return waiting() == kChunks + 2; })) << waiting();
    ASSERT_NE(chunks().find('1'), std::string::npos) << chunks();

    ASSERT_TRUE(agent_->restart()) << agent_->log();
    PacketPtr ended(reader.receive());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->req, 2u);
    EXPECT_EQ(answer_of(ended.get()).first, EIO);
    EXPECT_EQ(waiting(), 0);
    EXPECT_TRUE(wait_until([&] { return chunks().find('1') == std::string::npos; })) << chunks();
    EXPECT_FALSE(PacketPtr(whole.receive(100ms))) << "answered twice";
}

namespace {

// Requests the agent answers without a download: status dumps, attribute
// reads through the sync daemon, folder notices.
PacketPtr mixed_request(std::mt19937& rng, uint32_t req, int client) {
    const std::string name = "/mixed-" + std::to_string(client) + "-" + std::to_string(rng() % 4);
    switch (rng() % 5) {
        case 0:
            return make_packet(req, KRPC_FS_API_DUMP_QUEUES);
        case 1:
            return make_packet(req, KRPC_FS_API_DUMP_DOWNLOADDB);
        case 2:
            return make_packet(req, KRPC_FS_API_GET_SYNCAGENT_ATTR,
                               [](packet_t* p) { packet_add_string(p, "version"); });
        case 3:
            return make_packet(req, KRPC_FS_API_MKDIR, [&](packet_t* p) {
                packet_add_string(p, name.c_str());
                packet_add_int64(p, 1700000000);
            });
        default:
            return make_packet(req, KRPC_FS_API_RMDIR, [&](packet_t* p) {
                packet_add_string(p, name.c_str());
                packet_add_int64(p, 1700000000);
            });
    }
}

struct traffic_totals {
    std::atomic<long> answered{0}, lost{0}, doubled{0}, reads{0}, failed_reads{0};
};

}  // namespace

// Restarts one after another while clients ask and readers read: every
// request is answered once, every read gets the cloud's bytes, each file is
// downloaded once, and nothing stays parked or stored.
TEST_F(HandoverOnMount, RestartsUnderTrafficLoseNothing) {
    constexpr int kFiles = 12, kClients = 6, kReaders = 6, kRestarts = 3;
    constexpr size_t kSize = 10 * kChunk + 3;
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; i++) {
        files.push_back(pattern(kSize, static_cast<unsigned>(i)));
        write_file(cloud_ + "/docs/f" + std::to_string(i), files.back());
    }
    start({}, {"--chunk-delay-ms", "25"});
    traffic_totals t;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; c++)
        threads.emplace_back([&, c] {
            std::mt19937 rng(static_cast<unsigned>(c) + 3);
            PacketClient conn(s.sock);
            for (uint32_t req = 1; !done; req++) {
                if (!conn.send(mixed_request(rng, req, c).get())) return void(t.lost++);
                PacketPtr a(conn.receive(30s));
                if (!a) return void(t.lost++);
                if (a->req != req) t.doubled++;
                t.answered++;
            }
            if (PacketPtr extra{conn.receive(200ms)}) t.doubled++;
        });
    for (int r = 0; r < kReaders; r++)
        threads.emplace_back([&, r] {
            // Every file once at least, then on until the restarts are over.
            for (int i = 0; i < kFiles || !done; i++) {
                const int f = (r + i) % kFiles;
                const read_result got = read_whole(at("docs/f" + std::to_string(f)), kSize);
                t.reads++;
                if (got.err != 0 || got.data != files[f]) t.failed_reads++;
            }
        });
    for (int i = 0; i < kRestarts; i++) {
        const long answered = t.answered, reads = t.reads;
        ASSERT_TRUE(wait_until([&] { return t.answered > answered + 20 && t.reads > reads; }, 30s));
        ASSERT_TRUE(agent_->restart()) << agent_->log();
    }
    done = true;
    for (std::thread& th : threads) th.join();
    EXPECT_GT(t.answered, 0);
    EXPECT_EQ(t.lost, 0);
    EXPECT_EQ(t.doubled, 0);
    EXPECT_GT(t.reads, 0);
    EXPECT_EQ(t.failed_reads, 0);
    const std::map<std::string, int> by_file = downloads();
    EXPECT_EQ(by_file.size(), static_cast<size_t>(kFiles));
    for (const auto& [file, n] : by_file) EXPECT_EQ(n, 1) << file;
    EXPECT_TRUE(wait_until([&] { return waiting() == 0; }));
    EXPECT_EQ(agent_->stored(), 0u);
    // The restarts came while downloads were parked.
    const std::string log = agent_->log();
    const std::regex taken("took over [0-9]+ connections, [1-9][0-9]* requests");
    EXPECT_TRUE(std::regex_search(log, taken)) << log.substr(0, 2000);
}
