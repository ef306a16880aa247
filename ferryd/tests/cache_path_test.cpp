// Cache paths that the filesystem names to the sync daemon: the daemon writes
// downloads into them and uploads from them, so only files of the cache
// directory may pass. The real agent and a recording sync-daemon peer.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using namespace std::chrono_literals;

namespace {

PacketPtr download(uint32_t req, const std::string& cache_path) {
    return make_packet(req, KRPC_FS_API_CACHE_DOWNLOAD, [&](packet_t* p) {
        packet_add_uint64(p, 7);
        packet_add_string(p, "/f");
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

PacketPtr upload(uint32_t req, const std::string& cache_path) {
    return make_packet(req, KRPC_FS_API_CACHE_UPLOAD, [&](packet_t* p) {
        packet_add_uint64(p, 7);
        packet_add_string(p, "/f");
        packet_add_string(p, cache_path.c_str());
        packet_add_int64(p, 1);
        packet_add_uint32(p, 0);
    });
}

PacketPtr priority(uint32_t req, const std::string& cache_path) {
    return make_packet(req, KRPC_FS_API_SET_DOWNLOAD_PRIORITY, [&](packet_t* p) {
        packet_add_string(p, "/f");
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
            PacketPtr p = make(++req, bad);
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
    for (const PacketPtr& p : {upload(100, good), priority(101, good), priority(102, "")}) {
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
