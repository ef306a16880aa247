// Downloads through the real agent and a recording sync-daemon peer, without
// a filesystem (streaming downloads and requests refused before any file
// state is read): the loop stays responsive while an exchange is pending,
// every parked waiter ends, and work is bounded.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "agent_fixture.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using namespace std::chrono_literals;

namespace {

// The first byte of a notice says what kind it is. Each value goes with its own op: this one with
// KRPC_FS_API_NOTIFY, the next with KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD.
constexpr uint8_t kStartDownload = 1;
constexpr uint8_t kCompleteStreaming = 2;

// The fields the tests vary; the rest of the request is fixed. The defaults ask for bytes 0 to 7
// of inode 5 and block until the data is there, which is why the completions below carry eight
// letters.
struct streaming_args {
    uint64_t ino = 5;
    int64_t offset = 0;
    int64_t len = 8;
    uint8_t nonblocking = 0;
};

PacketPtr streaming_request(uint32_t req, const streaming_args& a) {
    download_args d = streaming_fields(a.ino, "/docs/" + std::to_string(a.ino), a.len, a.offset);
    d.nonblocking = a.nonblocking;
    return download_request(d, req);
}

// Whole-range cache-file download request.
PacketPtr whole_range_request(uint32_t req, int64_t offset, int64_t len, uint8_t power) {
    download_args d;
    d.ino = 7;
    d.path = "/docs/7";
    d.cache = "/cache/07/7";
    d.offset = offset;
    d.len = len;
    d.power = power;
    d.interval = 1;
    d.mtime = 100;
    return download_request(d, req);
}

// The length field is taken from the data, so the two cannot disagree. A waiter is reached through
// inode and offset, not through the request number: 900 is just a number that none of the waiting
// requests uses.
PacketPtr streaming_complete(uint64_t ino, int64_t offset, const std::string& data) {
    return make_packet(900, KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD, [&](packet_t* p) {
        packet_add_uint8(p, kCompleteStreaming);
        packet_add_uint64(p, ino);
        packet_add_int64(p, offset);
        packet_add_int64(p, static_cast<int64_t>(data.size()));
        packet_add_uint16(p, 0);
        packet_add_void(p, data.data(), static_cast<uint32_t>(data.size()));
    });
}

// Offset and length go out unchecked, so a test can pass values whose sum does not fit in an
// int64_t.
PacketPtr start_notice(int64_t offset, int64_t len) {
    return make_packet(901, KRPC_FS_API_NOTIFY, [&](packet_t* p) {
        packet_add_uint8(p, kStartDownload);
        packet_add_string(p, "/cache/00/5");
        packet_add_int64(p, offset);
        packet_add_int64(p, len);
        packet_add_int64(p, 0);
        packet_add_uint16(p, 0);
    });
}

// Each call uses a connection of its own, closed on return. Null means that the send failed or
// that nothing came within the limit, so EXPECT_TRUE(ask(...)) proves only that an answer arrived,
// not that its status was 0.
PacketPtr ask(const std::string& sock, const PacketPtr& p, std::chrono::milliseconds t = 10s) {
    PacketClient c(sock);
    if (!c.send(p.get())) return nullptr;
    return PacketPtr(c.receive(t));
}

// Records in the download table (op 114), -1 without an answer.
int64_t waiting(const std::string& sock) {
    PacketPtr a = ask(sock, make_packet(7, KRPC_FS_API_DUMP_DOWNLOADDB), 5s);
    if (!a) return -1;
    // With exceptions off, text that is not JSON gives a discarded value, which is no object and
    // so ends as -1. Callers polling for a count then simply try again.
    const auto json = nlohmann::json::parse(answer_of(a.get()).second, nullptr, false);
    if (!json.is_object() || !json.contains("number of waiting events")) return -1;
    return json["number of waiting events"].get<int64_t>();
}

PacketPtr getxattr(uint32_t req) {
    return make_packet(req, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT, [](packet_t* p) {
        packet_add_string(p, "/docs");
        packet_add_string(p, "trusted.zb.x");
    });
}

// Jobs waiting in the sync queue (op 115), -1 without an answer.
int64_t sync_jobs_waiting(const std::string& sock) {
    PacketPtr a = ask(sock, make_packet(7, KRPC_FS_API_DUMP_QUEUES), 5s);
    if (!a) return -1;
    const auto json = nlohmann::json::parse(answer_of(a.get()).second, nullptr, false);
    if (!json.is_object() || !json.contains("syncagent_queue")) return -1;
    return json["syncagent_queue"]["num_waiting_jobs"].get<int64_t>();
}

// Counts one op only, whereas received_count() takes in every request the peer got.
int requests_of(SyncPeer& peer, uint8_t op) {
    int n = 0;
    for (const PacketPtr& p : peer.received()) n += p->op == op;
    return n;
}

class DownloadLiveness : public ::testing::Test {
  protected:
    // Runs after the test body, so a peer local to the test is already gone when the agent is told
    // to stop, and the exit status must still be 0. The pointer is null if the test ended before
    // starting the agent.
    void TearDown() override {
        if (agent_) {
            EXPECT_EQ(s.stop(*agent_), 0) << agent_->err();
        }
    }
    AgentSetup s;
    std::unique_ptr<Process> agent_;
};

}  // namespace

TEST_F(DownloadLiveness, ThePendingExchangeFreezesNobody) {
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    // The sync daemon sits on the downloads, as one waiting for the
    // acknowledgement of its own start notice would, until the test lets go.
    peer.set_answer(KRPC_SYNC_API_STREAMING_DOWNLOAD,
                    {0, "", 0, 203, SyncPeer::Shape::whole, true});
    agent_ = s.start();
    PacketClient first(s.sock);
    ASSERT_TRUE(first.send(streaming_request(1, {}).get()));
    ASSERT_TRUE(wait_until([&] { return peer.received_count() == 1; }));

    // A download of another file is evaluated and queued meanwhile, and the
    // loop answers what needs no exchange.
    PacketClient other(s.sock);
    ASSERT_TRUE(other.send(streaming_request(2, {.ino = 6}).get()));
    EXPECT_TRUE(wait_until([&] { return waiting(s.sock) == 2; }));
    EXPECT_TRUE(ask(s.sock, make_packet(8, KRPC_FS_API_DUMP_QUEUES)));
    EXPECT_TRUE(ask(s.sock, start_notice(0, 8)));
    EXPECT_EQ(peer.received_count(), 1u) << "exchanges are one at a time";

    // Both downloads are accepted in turn and answered by their completions.
    peer.open_gate();
    ASSERT_TRUE(wait_until([&] { return peer.received_count() == 2; }));
    ASSERT_TRUE(ask(s.sock, streaming_complete(5, 0, "abcdefgh")));
    PacketPtr a(first.receive());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->op, KRPC_FUSE_API_REPLY_BUF);
    EXPECT_EQ(a->req, 1u);
    ASSERT_TRUE(ask(s.sock, streaming_complete(6, 0, "ijklmnop")));
    a.reset(other.receive());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->req, 2u);
    EXPECT_TRUE(wait_until([&] { return waiting(s.sock) == 0; }));
}

TEST_F(DownloadLiveness, ACompletionBeforeTheAcceptanceIsCarriedOutOnce) {
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_STREAMING_DOWNLOAD,
                    {0, "", 0, 203, SyncPeer::Shape::whole, true});
    agent_ = s.start();
    PacketClient c(s.sock);
    ASSERT_TRUE(c.send(streaming_request(3, {}).get()));
    ASSERT_TRUE(wait_until([&] { return peer.received_count() == 1; }));
    // The data arrives while the acceptance is still on its way.
    ASSERT_TRUE(ask(s.sock, streaming_complete(5, 0, "abcdefgh")));
    EXPECT_FALSE(PacketPtr(c.receive(200ms))) << "answered before its acceptance";
    peer.open_gate();
    PacketPtr a(c.receive());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->op, KRPC_FUSE_API_REPLY_BUF);
    const void* data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(packet_get_bytes(a.get(), 1, &data, &len), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(data), len), "abcdefgh");
    EXPECT_FALSE(PacketPtr(c.receive(500ms)));
    EXPECT_EQ(waiting(s.sock), 0);
}

// One request gets two answers here: a plain status 0 once the sync daemon accepts, then the data
// under the same request number. A blocking request gets only the second.
TEST_F(DownloadLiveness, ANonblockingStreamingDownloadIsAnsweredOnAcceptanceAndWithItsData) {
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    agent_ = s.start();
    PacketClient c(s.sock);
    ASSERT_TRUE(c.send(streaming_request(4, {.nonblocking = 1}).get()));
    PacketPtr a(c.receive());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->op, KRPC_FUSE_API_FS_RESPOND);
    EXPECT_EQ(answer_of(a.get()).first, 0);
    ASSERT_TRUE(wait_until([&] { return peer.received_count() == 1; }));
    ASSERT_TRUE(ask(s.sock, streaming_complete(5, 0, "abcdefgh")));
    a.reset(c.receive());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->op, KRPC_FUSE_API_REPLY_BUF);
    EXPECT_EQ(a->req, 4u);
    EXPECT_FALSE(PacketPtr(c.receive(500ms)));
    EXPECT_TRUE(wait_until([&] { return waiting(s.sock) == 0; }));
}

// A peer that sends its notices and goes without reading the answers: the
// first answer fails, yet every packet already received is carried out.
TEST_F(DownloadLiveness, PacketsOfAPeerGoneBeforeItsAnswersAreStillCarriedOut) {
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    agent_ = s.start();
    PacketClient reader(s.sock);
    ASSERT_TRUE(reader.send(streaming_request(6, {}).get()));
    // The record must exist before the completion is sent, or there would be no waiter for it to
    // end.
    ASSERT_TRUE(wait_until([&] { return waiting(s.sock) == 1; }));

    PacketPtr dump = make_packet(7, KRPC_FS_API_DUMP_DOWNLOADDB);
    PacketPtr done = streaming_complete(5, 0, "abcdefgh");
    // Both serialized packets are joined into one buffer, the dump first, so the completion sits
    // behind the packet whose answer will fail.
    std::string both(reinterpret_cast<const char*>(dump->s->buf), dump->s->used);
    both.append(reinterpret_cast<const char*>(done->s->buf), done->s->used);
    // The agent reads both only after the sender is gone, so the dump's
    // answer cannot be written.
    ASSERT_EQ(kill(agent_->pid(), SIGSTOP), 0);
    {
        // Connecting works while the agent is stopped because the kernel queues the connection on
        // the listening socket. The inner scope closes it before SIGCONT.
        PacketClient sender(s.sock);
        EXPECT_TRUE(sender.send_bytes(both.data(), both.size()));
    }
    ASSERT_EQ(kill(agent_->pid(), SIGCONT), 0);

    PacketPtr a(reader.receive());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->op, KRPC_FUSE_API_REPLY_BUF);
    EXPECT_EQ(a->req, 6u);
    EXPECT_TRUE(wait_until([&] { return waiting(s.sock) == 0; }));
}

TEST_F(DownloadLiveness, ASyncDaemonThatDiesEndsEveryWaiter) {
    // Optional, so that the peer can be destroyed and built again in the middle of the test.
    std::optional<SyncPeer> peer(std::in_place, s.sync_sock, s.sync_pidfile);
    agent_ = s.start();
    PacketClient owner(s.sock), joiner(s.sock);
    ASSERT_TRUE(owner.send(streaming_request(5, {}).get()));
    ASSERT_TRUE(wait_until([&] { return peer->received_count() == 1; }));
    ASSERT_TRUE(wait_until([&] { return waiting(s.sock) == 1; }));
    // Bytes 2 to 5 lie inside the owner's 0 to 7, so this request joins the download already
    // registered. That is why the owner's record is awaited first.
    ASSERT_TRUE(joiner.send(streaming_request(6, {.offset = 2, .len = 4}).get()));
    ASSERT_TRUE(wait_until([&] { return waiting(s.sock) == 2; }));

    peer.reset();  // killed: its pidfile lock goes with it
    for (PacketClient* c : {&owner, &joiner}) {
        PacketPtr a(c->receive(8s));
        ASSERT_TRUE(a) << "a waiter was left parked";
        EXPECT_NE(answer_of(a.get()).first, 0);
    }
    EXPECT_EQ(waiting(s.sock), 0);

    // Restarted, it is asked again.
    peer.emplace(s.sync_sock, s.sync_pidfile);
    PacketClient again(s.sock);
    ASSERT_TRUE(again.send(streaming_request(7, {}).get()));
    // The new peer starts with an empty record, so a count of 1 is the repeated request.
    ASSERT_TRUE(wait_until([&] { return peer->received_count() == 1; }));
    ASSERT_TRUE(ask(s.sock, streaming_complete(5, 0, "abcdefgh")));
    PacketPtr a(again.receive());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->op, KRPC_FUSE_API_REPLY_BUF);
}

TEST_F(DownloadLiveness, ADownloadWithoutProgressEndsAfterTheTimeLimit) {
    // The fragment starts with a comma because it continues the members of a JSON object. It is
    // written before the agent starts, so that the agent runs with the 2 s limit.
    s.write_conf(",\n  \"download-progress-timeout\": 2");
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    agent_ = s.start();
    PacketClient c(s.sock);
    ASSERT_TRUE(c.send(streaming_request(8, {}).get()));
    PacketPtr a(c.receive(10s));
    ASSERT_TRUE(a);
    EXPECT_NE(answer_of(a.get()).first, 0);
    EXPECT_EQ(waiting(s.sock), 0);
    EXPECT_NE(agent_->err().find("no download progress for 2 seconds"), std::string::npos);
}

TEST_F(DownloadLiveness, AWholeRangeOfTooManyChunksIsRefusedBeforeAnythingIsRegistered) {
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    agent_ = s.start();
    const auto t0 = std::chrono::steady_clock::now();
    // Power 0 means chunks of one byte, so 2 << 20 bytes are 2,097,152 chunks.
    PacketPtr a = ask(s.sock, whole_range_request(9, 0, int64_t{2} << 20, 0));
    ASSERT_TRUE(a);
    EXPECT_EQ(answer_of(a.get()).first, EINVAL);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(waiting(s.sock), 0);
    EXPECT_EQ(peer.received_count(), 0u);
}

TEST_F(DownloadLiveness, AFullQueueRefusesWithEagainAtOnce) {
    s.write_conf(",\n  \"queue-max-jobs\": 1");
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_GETXATTR, {0, "1", 0, 203, SyncPeer::Shape::whole, true});
    agent_ = s.start();
    PacketClient busy(s.sock), queued(s.sock);
    ASSERT_TRUE(busy.send(getxattr(1).get()));
    ASSERT_TRUE(wait_until([&] { return peer.received_count() == 1; }));
    ASSERT_TRUE(queued.send(getxattr(2).get()));
    ASSERT_TRUE(wait_until([&] { return sync_jobs_waiting(s.sock) == 1; }));
    // The queue holds one job: the next request, a download too, is refused.
    PacketPtr a = ask(s.sock, getxattr(3), 2s);
    ASSERT_TRUE(a);
    EXPECT_EQ(answer_of(a.get()).first, EAGAIN);
    a = ask(s.sock, streaming_request(4, {}), 2s);
    ASSERT_TRUE(a);
    EXPECT_EQ(answer_of(a.get()).first, EAGAIN);
    EXPECT_EQ(waiting(s.sock), 0);
    // The others go through in turn.
    peer.open_gate();
    EXPECT_TRUE(PacketPtr(busy.receive()));
    EXPECT_TRUE(PacketPtr(queued.receive()));
    EXPECT_EQ(requests_of(peer, KRPC_SYNC_API_STREAMING_DOWNLOAD), 0);
}

// Only what goes to the sync daemon needs room in its queue: a reader
// joining a download in flight parks, a nonblocking one is answered, while
// a request that would need the sync daemon is refused.
TEST_F(DownloadLiveness, AFullSyncQueueRefusesOnlyWhatNeedsIt) {
    s.write_conf(",\n  \"queue-max-jobs\": 1");
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_GETXATTR, {0, "1", 0, 203, SyncPeer::Shape::whole, true});
    agent_ = s.start();
    PacketClient owner(s.sock);
    ASSERT_TRUE(owner.send(streaming_request(1, {}).get()));
    ASSERT_TRUE(wait_until([&] { return waiting(s.sock) == 1; }));  // accepted, in flight
    PacketClient busy(s.sock), queued(s.sock);
    ASSERT_TRUE(busy.send(getxattr(2).get()));
    ASSERT_TRUE(wait_until([&] { return peer.received_count() == 2; }));
    ASSERT_TRUE(queued.send(getxattr(3).get()));
    ASSERT_TRUE(wait_until([&] { return sync_jobs_waiting(s.sock) == 1; }));

    PacketClient joiner(s.sock);
    ASSERT_TRUE(joiner.send(streaming_request(4, {.offset = 2, .len = 4}).get()));
    EXPECT_TRUE(wait_until([&] { return waiting(s.sock) == 2; })) << "the joiner did not park";
    PacketPtr a = ask(s.sock, streaming_request(5, {.offset = 1, .len = 2, .nonblocking = 1}));
    ASSERT_TRUE(a);
    EXPECT_EQ(answer_of(a.get()).first, 0);
    a = ask(s.sock, streaming_request(6, {.ino = 8}));
    ASSERT_TRUE(a);
    EXPECT_EQ(answer_of(a.get()).first, EAGAIN);

    peer.open_gate();
    ASSERT_TRUE(ask(s.sock, streaming_complete(5, 0, "abcdefgh")));
    for (PacketClient* c : {&owner, &joiner}) {
        a.reset(c->receive());
        ASSERT_TRUE(a);
        EXPECT_EQ(a->op, KRPC_FUSE_API_REPLY_BUF);
    }
    EXPECT_TRUE(PacketPtr(busy.receive()));
    EXPECT_TRUE(PacketPtr(queued.receive()));
}

// One slow answer ends its own request, never the downloads the sync daemon
// accepted before it: their completions still answer their readers.
TEST_F(DownloadLiveness, ASlowAnswerEndsOnlyItsOwnRequest) {
    s.write_conf(",\n  \"ferryd-socket-timeout\": 1");
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_GETXATTR, {0, "1", 0, 203, SyncPeer::Shape::whole, true});
    agent_ = s.start();
    PacketClient reader(s.sock);
    ASSERT_TRUE(reader.send(streaming_request(1, {}).get()));
    ASSERT_TRUE(wait_until([&] { return peer.received_count() == 1 && waiting(s.sock) == 1; }));
    PacketPtr a = ask(s.sock, getxattr(2));
    ASSERT_TRUE(a);
    EXPECT_EQ(answer_of(a.get()).first, ETIMEDOUT);
    EXPECT_EQ(waiting(s.sock), 1) << "the accepted download was ended";
    EXPECT_FALSE(PacketPtr(reader.receive(100ms)));
    peer.open_gate();

    ASSERT_TRUE(ask(s.sock, streaming_complete(5, 0, "abcdefgh")));
    a.reset(reader.receive());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->op, KRPC_FUSE_API_REPLY_BUF);
    EXPECT_EQ(answer_of(a.get()).first, 0);
    // The next request goes out on a fresh connection.
    a = ask(s.sock, getxattr(3));
    ASSERT_TRUE(a);
    EXPECT_EQ(answer_of(a.get()).first, 0);
}

// A sync daemon that is gone and back within the second: the close of its
// connection ends what it had accepted at once, and the next reader of the
// range asks the new one.
TEST_F(DownloadLiveness, ASyncDaemonRestartEndsWhatTheOldOneAccepted) {
    std::optional<SyncPeer> peer(std::in_place, s.sync_sock, s.sync_pidfile);
    agent_ = s.start();
    PacketClient owner(s.sock), joiner(s.sock);
    ASSERT_TRUE(owner.send(streaming_request(1, {}).get()));
    ASSERT_TRUE(wait_until([&] { return waiting(s.sock) == 1; }));
    ASSERT_TRUE(joiner.send(streaming_request(2, {.offset = 2, .len = 4}).get()));
    ASSERT_TRUE(wait_until([&] { return waiting(s.sock) == 2; }));

    const auto restarted = std::chrono::steady_clock::now();
    peer.emplace(s.sync_sock, s.sync_pidfile);  // the old one ends, the new one starts
    for (PacketClient* c : {&owner, &joiner}) {
        PacketPtr a(c->receive(20s));
        ASSERT_TRUE(a) << "a waiter was left parked";
        EXPECT_EQ(answer_of(a.get()).first, ENETUNREACH);
    }
    RecordProperty("restart_to_error_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - restarted)
                                        .count()));
    EXPECT_EQ(waiting(s.sock), 0);

    PacketClient again(s.sock);
    ASSERT_TRUE(again.send(streaming_request(3, {}).get()));
    ASSERT_TRUE(wait_until([&] { return peer->received_count() == 1; }));
    ASSERT_TRUE(ask(s.sock, streaming_complete(5, 0, "abcdefgh")));
    PacketPtr a(again.receive());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->op, KRPC_FUSE_API_REPLY_BUF);
}

// A reader that joined a download the sync daemon then refuses hears the
// refusal's own error, as the requester does.
TEST_F(DownloadLiveness, AReaderThatJoinedARefusedDownloadGetsItsError) {
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_STREAMING_DOWNLOAD,
                    {ENOSPC, "", 0, 203, SyncPeer::Shape::whole, true});
    agent_ = s.start();
    PacketClient owner(s.sock), joiner(s.sock);
    ASSERT_TRUE(owner.send(streaming_request(1, {}).get()));
    ASSERT_TRUE(wait_until([&] { return peer.received_count() == 1; }));
    ASSERT_TRUE(joiner.send(streaming_request(2, {.offset = 2, .len = 4}).get()));
    ASSERT_TRUE(wait_until([&] { return waiting(s.sock) == 2; }));
    peer.open_gate();
    for (PacketClient* c : {&owner, &joiner}) {
        PacketPtr a(c->receive());
        ASSERT_TRUE(a);
        EXPECT_EQ(answer_of(a.get()).first, ENOSPC);
    }
    EXPECT_EQ(waiting(s.sock), 0);
}

TEST_F(DownloadLiveness, AStartNoticeAtTheLargestOffsetIsHarmless) {
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    agent_ = s.start();
    // Offset plus length would be one past INT64_MAX; in the next notice the sum is far beyond it.
    // Only an answer and a running agent are required, whatever the status.
    EXPECT_TRUE(ask(s.sock, start_notice(INT64_MAX, 1)));
    EXPECT_TRUE(ask(s.sock, start_notice(INT64_MAX - 1, INT64_MAX)));
    EXPECT_TRUE(agent_->running()) << agent_->err();
}
