// Paths that the filesystem names to the sync daemon. Cache paths: the
// daemon writes downloads into them and uploads from them, so only files of
// the cache directory may pass. Paths of the mount: checked as those the
// filesystem's commands act on are. The real agent and a recording
// sync-daemon peer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "agent_fixture.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using namespace std::chrono_literals;

namespace {

// Requests naming the cache path `cache_path` for the file `path`.
PacketPtr download(uint32_t req, const std::string& cache_path, const std::string& path) {
    return make_packet(req, KRPC_FS_API_CACHE_DOWNLOAD, [&](packet_t* p) {
        packet_add_uint64(p, 7);
        packet_add_string(p, path.c_str());
        packet_add_string(p, cache_path.c_str());
        packet_add_int64(p, 0);
        packet_add_int64(p, 4096);
        packet_add_uint8(p, 12);
        packet_add_uint8(p, 0);
        packet_add_int64(p, 1);
        packet_add_uint8(p, 0);
        packet_add_uint32(p, 0);
        packet_add_uint8(p, 0);
    });
}

PacketPtr upload(uint32_t req, const std::string& cache_path, const std::string& path) {
    return make_packet(req, KRPC_FS_API_CACHE_UPLOAD, [&](packet_t* p) {
        packet_add_uint64(p, 7);
        packet_add_string(p, path.c_str());
        packet_add_string(p, cache_path.c_str());
        packet_add_int64(p, 1);
        packet_add_uint32(p, 0);
    });
}

PacketPtr priority(uint32_t req, const std::string& cache_path, const std::string& path) {
    return make_packet(req, KRPC_FS_API_SET_DOWNLOAD_PRIORITY, [&](packet_t* p) {
        packet_add_string(p, path.c_str());
        packet_add_string(p, cache_path.c_str());
        packet_add_uint64(p, 0);
        packet_add_uint64(p, 4096);
        packet_add_uint32(p, 3);
    });
}

}  // namespace

TEST(CachePaths, OnlyFilesOfTheCacheDirectoryReachTheSyncDaemon) {
    AgentSetup s;
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    auto agent = s.start();
    PacketClient c(s.sock);
    const std::string refused[] = {
        "/etc/hostname",
        s.cache,                      // the directory itself
        s.cache + "/",                // likewise
        s.cache + "evil/01/1",        // a sibling sharing the prefix
        s.cache + "/../conf.json",    // climbs out
        s.cache + "/01/../../x",      //
        "cache/01/1",                 // relative
        s.cache.substr(1) + "/01/1",  // relative, same text otherwise
    };
    uint32_t req = 0;
    for (const std::string& bad : refused) {
        for (auto make : {download, upload, priority}) {
            SCOPED_TRACE(bad + " req " + std::to_string(req + 1));
            PacketPtr p = make(++req, bad, "/f");
            ASSERT_TRUE(c.send(p.get()));
            PacketPtr a(c.receive(10s));
            ASSERT_TRUE(a);
            EXPECT_EQ(a->req, req);
            EXPECT_EQ(answer_of(a.get()).first, EINVAL);
        }
    }
    EXPECT_EQ(peer.received_count(), 0u);

    // A file of the cache directory goes through, and so does the empty path
    // of a streaming priority change.
    const std::string good = s.cache + "/07/7";
    for (const PacketPtr& p :
         {upload(100, good, "/f"), priority(101, good, "/f"), priority(102, "", "/f")}) {
        ASSERT_TRUE(c.send(p.get()));
        PacketPtr a(c.receive(10s));
        ASSERT_TRUE(a);
        EXPECT_EQ(answer_of(a.get()).first, 0);
    }
    ASSERT_TRUE(wait_until([&] { return peer.received_count() == 3; }));
    const std::vector<PacketPtr> got = peer.received();
    const char* sent = nullptr;
    ASSERT_EQ(packet_get_string(got[0].get(), 2, &sent, nullptr), 0);
    EXPECT_EQ(sent, good);
    EXPECT_EQ(s.stop(*agent), 0);
}

namespace {

// Each request of the filesystem that names a path of the mount, with `path`
// in that place and fields that pass otherwise.
std::vector<PacketPtr> naming(const std::string& path, const AgentSetup& s, uint32_t* req) {
    const std::string cache = s.cache + "/07/7";
    auto ino_path_time = [&](uint8_t op) {
        return make_packet(++*req, op, [&](packet_t* p) {
            packet_add_uint64(p, 7);
            packet_add_string(p, path.c_str());
            packet_add_string(p, "");
            packet_add_int64(p, 1);
        });
    };
    auto path_time = [&](uint8_t op) {
        return make_packet(++*req, op, [&](packet_t* p) {
            packet_add_string(p, path.c_str());
            packet_add_int64(p, 1);
        });
    };
    auto rename = [&](const std::string& from, const std::string& to) {
        return make_packet(++*req, KRPC_FS_API_RENAME, [&](packet_t* p) {
            packet_add_string(p, from.c_str());
            packet_add_string(p, to.c_str());
            packet_add_uint8(p, 1);
            packet_add_int64(p, 1);
            packet_add_uint32(p, 0);
        });
    };
    std::vector<PacketPtr> out;
    out.push_back(ino_path_time(KRPC_FS_API_CREATE));
    out.push_back(rename(path, "/ok"));
    out.push_back(rename("/ok", path));
    out.push_back(ino_path_time(KRPC_FS_API_UNLINK));
    out.push_back(path_time(KRPC_FS_API_MKDIR));
    out.push_back(path_time(KRPC_FS_API_RMDIR));
    out.push_back(download(++*req, cache, path));
    out.push_back(upload(++*req, cache, path));
    out.push_back(make_packet(++*req, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT, [&](packet_t* p) {
        packet_add_string(p, path.c_str());
        packet_add_string(p, "user.x");
    }));
    out.push_back(make_packet(++*req, KRPC_FS_API_OPENDIR, [&](packet_t* p) {
        packet_add_uint64(p, *req);  // a refresh of its own, never joined to another
        packet_add_string(p, path.c_str());
    }));
    out.push_back(priority(++*req, cache, path));
    return out;
}

}  // namespace

TEST(MountPathsToTheSyncDaemon, AreRefusedAsTheFilesystemsCommandsRefuseThem) {
    AgentSetup s;
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    auto agent = s.start();
    PacketClient c(s.sock);
    const struct {
        std::string path;
        int err;
    } refused[] = {
        {"/a/../b", EINVAL},
        {"/a/", EINVAL},
        {"relative", EINVAL},
        {"", EINVAL},
        {"/" + std::string(5000, 'p'), ENAMETOOLONG},
        {"/a/" + std::string(300, 'n'), ENAMETOOLONG},
    };
    uint32_t req = 0;
    for (const auto& bad : refused) {
        for (const PacketPtr& p : naming(bad.path, s, &req)) {
            SCOPED_TRACE(bad.path.substr(0, 40) + " op " + std::to_string(p->op));
            ASSERT_TRUE(c.send(p.get()));
            PacketPtr a(c.receive(10s));
            ASSERT_TRUE(a);
            EXPECT_EQ(a->req, p->req);
            EXPECT_EQ(answer_of(a.get()).first, bad.err);
        }
    }
    // A priority change's range must name bytes a download can have.
    const std::pair<uint64_t, uint64_t> ranges[] = {
        {uint64_t{1} << 63, 1}, {0, UINT64_MAX}, {INT64_MAX, 1}};
    for (const auto& range : ranges) {
        SCOPED_TRACE(std::to_string(range.first) + "+" + std::to_string(range.second));
        PacketPtr p = make_packet(++req, KRPC_FS_API_SET_DOWNLOAD_PRIORITY, [&](packet_t* q) {
            packet_add_string(q, "/f");
            packet_add_string(q, "");
            packet_add_uint64(q, range.first);
            packet_add_uint64(q, range.second);
            packet_add_uint32(q, 3);
        });
        ASSERT_TRUE(c.send(p.get()));
        PacketPtr a(c.receive(10s));
        ASSERT_TRUE(a);
        EXPECT_EQ(answer_of(a.get()).first, EINVAL);
    }
    EXPECT_EQ(peer.received_count(), 0u);

    // The same requests with paths that pass all reach it (but the download,
    // which asks this folder, no filesystem, for the file's state first): a
    // missing folder and a link that stays inside are the sync daemon's
    // business.
    ASSERT_EQ(symlink(".", (s.mnt + "/here").c_str()), 0);
    size_t sent = 0;
    for (const char* good : {"/a/b", "/here/c"})
        for (const PacketPtr& p : naming(good, s, &req)) {
            ASSERT_TRUE(c.send(p.get()));
            if (p->op != KRPC_FS_API_CACHE_DOWNLOAD) ++sent;
        }
    EXPECT_TRUE(wait_until([&] { return peer.received_count() == sent; }))
        << peer.received_count() << " of " << sent;
    EXPECT_EQ(s.stop(*agent), 0);
}
