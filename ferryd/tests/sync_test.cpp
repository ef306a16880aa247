// Forwarding to the sync daemon through the real agent and a recording peer.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using namespace std::chrono_literals;

namespace {

PacketPtr getxattr_request(uint32_t req, const char* name = "trusted.zb.processing_files_count") {
    return make_packet(req, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT, [&](packet_t* p) {
        packet_add_string(p, "/docs");
        packet_add_string(p, name);
    });
}

// A query of the sync daemon's own attribute (op 111).
PacketPtr attribute_request(uint32_t req) {
    return make_packet(req, KRPC_FS_API_GET_SYNCAGENT_ATTR, [](packet_t* p) {
        packet_add_string(p, "trusted.zb.processing_files_count");
    });
}

PacketPtr priority_request(uint32_t req, const AgentSetup& s) {
    return make_packet(req, KRPC_FS_API_SET_DOWNLOAD_PRIORITY, [&](packet_t* p) {
        packet_add_string(p, "/a.bin");
        packet_add_string(p, (s.cache + "/01/1").c_str());
        packet_add_uint64(p, 0);
        packet_add_uint64(p, 4096);
        packet_add_uint32(p, 3);
    });
}

PacketPtr ask(PacketClient& c, const PacketPtr& p, std::chrono::milliseconds t = 10s) {
    EXPECT_TRUE(c.send(p.get()));
    return PacketPtr(c.receive(t));
}

}  // namespace

TEST(SyncForwarding, AttributeQueryCarriesTheValueBack) {
    AgentSetup s;
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_GETXATTR, {0, "42"});
    auto agent = s.start();
    PacketClient c(s.sock);
    PacketPtr a = ask(c, getxattr_request(31));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->op, KRPC_FUSE_API_FS_RESPOND);
    EXPECT_EQ(a->req, 31u);
    EXPECT_EQ(answer_of(a.get()), std::make_pair(0, std::string("42")));
    auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->op, KRPC_SYNC_API_GETXATTR);
    EXPECT_EQ(got[0]->req, 31u);
    const char* path = nullptr;
    ASSERT_EQ(packet_get_string(got[0].get(), 0, &path, nullptr), 0);
    EXPECT_STREQ(path, "/docs");

    // An answer that is not 203 is an invalid answer for the sender.
    peer.set_answer(KRPC_SYNC_API_GETXATTR, {0, "x", 0, KRPC_FUSE_API_FS_RESPOND});
    a = ask(c, getxattr_request(32));
    ASSERT_TRUE(a);
    EXPECT_EQ(answer_of(a.get()).first, EINVAL);
    EXPECT_EQ(s.stop(*agent), 0);
}

TEST(SyncForwarding, NoticesMapToTheirSyncRequests) {
    AgentSetup s;
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_NOTIFY, {0, ""});
    auto agent = s.start();
    PacketClient c(s.sock);
    PacketPtr unlink_req = make_packet(41, KRPC_FS_API_UNLINK, [](packet_t* p) {
        packet_add_uint64(p, 9);
        packet_add_string(p, "/gone.txt");
        packet_add_string(p, "/ignored");
        packet_add_int64(p, -5);
    });
    PacketPtr rename_req = make_packet(42, KRPC_FS_API_RENAME, [](packet_t* p) {
        packet_add_string(p, "/x/a");
        packet_add_string(p, "/y/b");
        packet_add_uint8(p, 1);
        packet_add_int64(p, 7);
        packet_add_uint32(p, 2);
    });
    ASSERT_TRUE(ask(c, unlink_req));
    ASSERT_TRUE(ask(c, rename_req));
    PacketPtr resync = make_packet(43, KRPC_FS_API_RESYNC);
    ASSERT_TRUE(ask(c, resync));
    ASSERT_TRUE(wait_until([&] { return peer.received_count() == 3; }));
    auto got = peer.received();
    // unlink: FILE_DELETE, source, "" as destination, the signed time, priority 0
    EXPECT_EQ(got[0]->op, KRPC_SYNC_API_NOTIFY);
    uint8_t change = 0;
    const char* src = nullptr;
    const char* dst = nullptr;
    int64_t mtime = 0;
    uint32_t prio = 9;
    packet_get_uint8(got[0].get(), 0, &change);
    packet_get_string(got[0].get(), 1, &src, nullptr);
    packet_get_string(got[0].get(), 2, &dst, nullptr);
    packet_get_int64(got[0].get(), 3, &mtime);
    packet_get_uint32(got[0].get(), 4, &prio);
    EXPECT_EQ(change, 2);
    EXPECT_STREQ(src, "/gone.txt");
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(mtime, -5);
    EXPECT_EQ(prio, 0u);
    // rename of a regular file: FILE_MOVE keeps its priority
    packet_get_uint8(got[1].get(), 0, &change);
    packet_get_uint32(got[1].get(), 4, &prio);
    EXPECT_EQ(change, 4);
    EXPECT_EQ(prio, 2u);
    // resync: the header alone
    EXPECT_EQ(got[2]->op, KRPC_SYNC_API_SCAN_LOCAL_METADATA);
    EXPECT_EQ(got[2]->num_fields, 0);
    EXPECT_EQ(got[2]->s->used, 14u);
    EXPECT_EQ(s.stop(*agent), 0);
}

TEST(SyncForwarding, CacheModeAnswersPriorityChangesOnceEvenWithoutASyncDaemon) {
    AgentSetup s;
    {
        SyncPeer peer(s.sync_sock, s.sync_pidfile);
        peer.set_answer(KRPC_SYNC_API_SET_DOWNLOAD_PRIORITY, {5, "refused"});
        auto agent = s.start();
        PacketClient c(s.sock);
        PacketPtr a = ask(c, priority_request(51, s));
        ASSERT_TRUE(a);
        EXPECT_EQ(answer_of(a.get()), std::make_pair(0, std::string("")));
        ASSERT_TRUE(wait_until([&] { return peer.received_count() == 1; }));
        EXPECT_EQ(peer.received()[0]->op, KRPC_SYNC_API_SET_DOWNLOAD_PRIORITY);
        // The sync daemon's later answer is dropped: nothing more arrives.
        EXPECT_FALSE(PacketPtr(c.receive(500ms))) << agent->err();
        EXPECT_EQ(s.stop(*agent), 0);
    }
    // With nobody listening, the connect error must not become a second answer.
    auto agent = s.start();
    PacketClient c(s.sock);
    PacketPtr a = ask(c, priority_request(52, s));
    ASSERT_TRUE(a);
    EXPECT_EQ(answer_of(a.get()).first, 0);
    EXPECT_FALSE(PacketPtr(c.receive(500ms))) << agent->err();
    EXPECT_EQ(s.stop(*agent), 0);
}

TEST(SyncForwarding, NonCacheModePassesTheSyncDaemonsAnswer) {
    AgentSetup s;
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_SET_DOWNLOAD_PRIORITY, {5, "refused"});
    auto agent = s.start({"-M", "1"});
    PacketClient c(s.sock);
    PacketPtr a = ask(c, priority_request(53, s));
    ASSERT_TRUE(a);
    EXPECT_EQ(answer_of(a.get()), std::make_pair(5, std::string("refused")));
    EXPECT_EQ(s.stop(*agent), 0);
}

TEST(SyncForwarding, LivenessChecksBeforeReconnecting) {
    AgentSetup s;
    auto agent = s.start();
    PacketClient c(s.sock);
    // No sync daemon at all: the first attempt fails at connect.
    PacketPtr a = ask(c, getxattr_request(61));
    ASSERT_TRUE(a);
    EXPECT_EQ(answer_of(a.get()).first, ENOENT);
    {
        // Later attempts need the pidfile locked: a peer that does not hold it is refused.
        SyncPeer unlocked(s.sync_sock, s.sync_pidfile, false);
        a = ask(c, getxattr_request(62));
        ASSERT_TRUE(a);
        EXPECT_NE(answer_of(a.get()).first, 0);
        EXPECT_EQ(unlocked.received_count(), 0u);
        EXPECT_NE(agent->err().find(s.sync_pidfile + ": unlocked"), std::string::npos);
    }
    {
        SyncPeer locked(s.sync_sock, s.sync_pidfile);
        locked.set_answer(KRPC_SYNC_API_GETXATTR, {0, "ok"});
        a = ask(c, getxattr_request(63));
        ASSERT_TRUE(a);
        EXPECT_EQ(answer_of(a.get()), std::make_pair(0, std::string("ok")));
    }
    // The peer went away mid-run: the exchange fails, the next request reconnects.
    a = ask(c, getxattr_request(64));
    ASSERT_TRUE(a);
    EXPECT_NE(answer_of(a.get()).first, 0);
    SyncPeer back(s.sync_sock, s.sync_pidfile);
    back.set_answer(KRPC_SYNC_API_GETXATTR, {0, "again"});
    a = ask(c, getxattr_request(65));
    ASSERT_TRUE(a);
    EXPECT_EQ(answer_of(a.get()), std::make_pair(0, std::string("again")));
    EXPECT_EQ(s.stop(*agent), 0);
}

TEST(SyncForwarding, AnswerForAClosedConnectionIsDropped) {
    AgentSetup s;
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_GETXATTR, {0, "late", 300});
    auto agent = s.start();
    {
        PacketClient gone(s.sock);
        ASSERT_TRUE(gone.send(getxattr_request(71).get()));
    }
    ASSERT_TRUE(wait_until([&] { return peer.received_count() == 1; }));
    // The next connection may get the same descriptor: it must not see the
    // answer meant for the closed one.
    PacketClient next(s.sock);
    std::this_thread::sleep_for(600ms);
    PacketPtr q = make_packet(72, KRPC_FS_API_DUMP_QUEUES);
    PacketPtr a = ask(next, q);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->req, 72u);
    EXPECT_EQ(s.stop(*agent), 0);
}

TEST(SyncForwarding, StopWithRequestsStillQueued) {
    // Requests still queued when the agent stops are released, not leaked
    // (the sanitizer build turns a leak into a failed exit status).
    AgentSetup s;
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_GETXATTR, {0, "slow", 400});
    auto agent = s.start();
    PacketClient c(s.sock);
    for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(c.send(getxattr_request(80 + i).get()));
    ASSERT_TRUE(wait_until([&] { return peer.received_count() == 1; }));
    EXPECT_EQ(s.stop(*agent), 0);
}

namespace {

PacketPtr create_request(uint32_t req) {
    return make_packet(req, KRPC_FS_API_CREATE, [](packet_t* p) {
        packet_add_uint64(p, 11);
        packet_add_string(p, "/new.txt");
        packet_add_string(p, "");
        packet_add_int64(p, 3);
    });
}

PacketPtr unlink_request(uint32_t req) {
    return make_packet(req, KRPC_FS_API_UNLINK, [](packet_t* p) {
        packet_add_uint64(p, 12);
        packet_add_string(p, "/old.txt");
        packet_add_string(p, "");
        packet_add_int64(p, 3);
    });
}

PacketPtr folder_request(uint32_t req, uint8_t op) {
    return make_packet(req, op, [](packet_t* p) {
        packet_add_string(p, "/d");
        packet_add_int64(p, 3);
    });
}

PacketPtr rename_dir_request(uint32_t req) {
    return make_packet(req, KRPC_FS_API_RENAME, [](packet_t* p) {
        packet_add_string(p, "/d");
        packet_add_string(p, "/e");
        packet_add_uint8(p, 0);  // a folder
        packet_add_int64(p, 3);
        packet_add_uint32(p, 0);
    });
}

}  // namespace

TEST(SyncForwarding, CacheModeNoticesHearOfAFailedExchange) {
    AgentSetup s;
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    // An answer that is not 203.
    peer.set_answer(KRPC_SYNC_API_NOTIFY, {0, "", 0, KRPC_FUSE_API_FS_RESPOND});
    auto agent = s.start();
    PacketClient c(s.sock);
    PacketPtr requests[] = {create_request(60), unlink_request(61),
                            folder_request(62, KRPC_FS_API_MKDIR), rename_dir_request(63)};
    for (const PacketPtr& p : requests) {
        SCOPED_TRACE(p->op);
        PacketPtr a = ask(c, p, 5s);
        ASSERT_TRUE(a) << "left unanswered";
        EXPECT_EQ(answer_of(a.get()).first, EINVAL);
    }
    EXPECT_EQ(s.stop(*agent), 0);
}

TEST(SyncForwarding, AnEinvalRefusalIsAFilteredFileOnlyForRequestsWithAnInode) {
    AgentSetup s;
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_NOTIFY, {EINVAL, ""});
    auto agent = s.start();
    PacketClient c(s.sock);
    struct Case {
        PacketPtr p;
        int err;
    };
    Case cases[] = {
        {unlink_request(70), 0},
        {create_request(71), 0},
        {rename_dir_request(72), EINVAL},
        {folder_request(73, KRPC_FS_API_MKDIR), EINVAL},
        {folder_request(74, KRPC_FS_API_RMDIR), EINVAL},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.p->op);
        PacketPtr a = ask(c, k.p, 5s);
        ASSERT_TRUE(a);
        EXPECT_EQ(answer_of(a.get()).first, k.err);
    }
    // No upload completion for an inode that does not exist.
    EXPECT_EQ(agent->err().find("ino=18446744073709551615: getxattr"), std::string::npos);
    EXPECT_EQ(s.stop(*agent), 0);
}

// The threads that carry a request hold their log records and write them in
// batches; still, once its answer has arrived every record of the request is
// in the log, in the order it was made.
TEST(SyncForwarding, ARequestsRecordsAreLoggedBeforeItsAnswerArrives) {
    AgentSetup s;
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_GET_SYNCAGENT_ATTR, {0, "42"});
    auto agent = s.start({"-l", "4"});
    PacketClient c(s.sock);
    for (uint32_t req = 40; req < 45; ++req) {
        PacketPtr a = ask(c, attribute_request(req));
        ASSERT_TRUE(a);
        const std::string log = agent->err();
        const std::string tag = "req=" + std::to_string(req) + " ";
        size_t at = 0;
        for (const char* step : {"incoming packet", "to sync-agent", "from sync-agent",
                                 "do_respond_back: op=KRPC_FUSE_API_FS_RESPOND"}) {
            const std::string record = std::string(step);
            size_t found = log.find(record, at);
            while (found != std::string::npos &&
                   log.find(tag, found) > log.find('\n', found))  // not this request's
                found = log.find(record, found + 1);
            ASSERT_NE(found, std::string::npos) << step << " of " << tag << "\n" << log;
            at = found;
        }
    }
    EXPECT_EQ(s.stop(*agent), 0);
}

// An answer goes out when its exchange ends: it never waits for the slow
// exchange that follows it.
TEST(SyncForwarding, AnAnswerIsNotHeldByTheSlowExchangeAfterIt) {
    AgentSetup s;
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_GETXATTR, {0, "slow", 0, 203, SyncPeer::Shape::whole, true});
    peer.set_answer(KRPC_SYNC_API_GET_SYNCAGENT_ATTR, {0, "42"});
    auto agent = s.start();
    // One connection keeps them in order: the slow one comes after.
    PacketClient c1(s.sock);
    ASSERT_TRUE(c1.send(attribute_request(1).get()));
    ASSERT_TRUE(c1.send(getxattr_request(2).get()));
    PacketPtr a(c1.receive(10s));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->req, 1u);
    EXPECT_EQ(answer_of(a.get()), std::make_pair(0, std::string("42")));
    ASSERT_TRUE(wait_until([&] { return peer.received_count() == 2; }));
    EXPECT_FALSE(PacketPtr(c1.receive(100ms)));
    peer.open_gate();
    PacketPtr c(c1.receive(10s));
    ASSERT_TRUE(c);
    EXPECT_EQ(answer_of(c.get()), std::make_pair(0, std::string("slow")));
    EXPECT_EQ(s.stop(*agent), 0);
}

// Requests queued while the sync daemon cannot be reached are each refused
// without an exchange; answers the worker handed on meanwhile still go out.
TEST(SyncForwarding, RequestsRefusedWithoutASyncDaemonAreAllAnswered) {
    AgentSetup s;
    auto agent = s.start();
    PacketClient c(s.sock);
    std::string burst;
    for (uint32_t req = 1; req <= 20; ++req) {
        PacketPtr p = getxattr_request(req);
        burst.append(p->s->buf, p->s->used);
    }
    ASSERT_TRUE(c.send_bytes(burst.data(), burst.size()));
    for (uint32_t req = 1; req <= 20; ++req) {
        PacketPtr a(c.receive(5s));
        ASSERT_TRUE(a) << "no answer to request " << req;
        EXPECT_EQ(a->req, req);
        EXPECT_EQ(answer_of(a.get()).first, ENOENT);
    }
    EXPECT_EQ(s.stop(*agent), 0);
}
