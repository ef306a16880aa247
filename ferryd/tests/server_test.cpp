// The agent serving for real: framing, routing, direct answers, signals and
// forwarding to a sync-daemon peer, through sockets and the real binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>

#include "agent_fixture.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using namespace std::chrono_literals;

namespace {

// Drives a running agent through its unix socket and checks the answers, refusals and closed
// connections that a client sees. SetUp starts a fresh agent for each test; the tests open their
// own connections, send packets made by the two builders below, and compare request number, op and
// the error and text that answer_of takes out. What a client cannot see, such as signal handling,
// is read from the agent's captured error output. TearDown stops an agent that is still running
// and expects status 0, so a bad exit fails a test whose own checks passed.
class Served : public testing::Test {
  protected:
    void SetUp() override {
        // This limit is what ends the connection of a peer that stalls in the middle of a packet.
        setup.write_conf(",\n  \"peer-io-timeout-ms\": 1000");
        agent = setup.start();
        ASSERT_TRUE(file_exists(setup.sock)) << agent->err();
    }
    void TearDown() override {
        // The SIGSEGV and SIGABRT test waits for its agent to end, so nothing is left to stop
        // there.
        if (agent && agent->running()) {
            EXPECT_EQ(setup.stop(*agent), 0);
        }
    }
    // Takes the next packet on the connection as the answer, so no earlier answer may still be
    // outstanding. The result can be null, which the callers check.
    PacketPtr ask(PacketClient& c, const PacketPtr& p) {
        EXPECT_TRUE(c.send(p.get()));
        return PacketPtr(c.receive());
    }
    AgentSetup setup;
    std::unique_ptr<Process> agent;
};

// A request of the header alone, without fields. Tests that compare the answer's request number
// pass their own.
PacketPtr dump_request(uint8_t op, uint32_t req = 1) {
    return make_packet(req, op);
}

// The fields are positional: the event as a u8, then the path, then three signed 64-bit numbers.
// Changing their order or types makes a different request.
PacketPtr notify(uint8_t op, uint8_t event, int64_t offset = 0, int64_t len = 0) {
    return make_packet(5, op, [&](packet_t* p) {
        packet_add_uint8(p, event);
        packet_add_string(p, "/x/1234");
        packet_add_int64(p, offset);
        packet_add_int64(p, len);
        packet_add_int64(p, 77);
    });
}

}  // namespace

TEST_F(Served, DirectAnswersAndTheirDocuments) {
    PacketClient c(setup.sock);
    ASSERT_TRUE(c.connected());
    PacketPtr a = ask(c, dump_request(KRPC_FS_API_DUMP_DOWNLOADDB, 11));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->op, KRPC_FUSE_API_FS_RESPOND);
    EXPECT_EQ(a->req, 11u);
    auto [err, text] = answer_of(a.get());
    EXPECT_EQ(err, 0);
    EXPECT_EQ(nlohmann::json::parse(text)["number of waiting events"], 0);

    a = ask(c, dump_request(KRPC_FS_API_DUMP_QUEUES, 12));
    ASSERT_TRUE(a);
    std::tie(err, text) = answer_of(a.get());
    // Compared as raw text, not parsed, so indentation and key order are pinned as well as the
    // figures.
    EXPECT_EQ(text,
              "{\n    \"fuse_queue\": {\n        \"num_waiting_jobs\": 0\n    },\n"
              "    \"syncagent_queue\": {\n        \"num_waiting_jobs\": 0\n    }\n}");

    // Start notices are answered on the spot; a sync-daemon op gets 202.
    a = ask(c, notify(KRPC_FS_API_NOTIFY, 1, 4096, 4096));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->op, KRPC_SYNC_API_RESPOND);
    EXPECT_EQ(answer_of(a.get()), std::make_pair(0, std::string("")));
    a = ask(c, make_packet(6, KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD,
                           [](packet_t* p) { packet_add_uint8(p, 1); }));
    ASSERT_TRUE(a);
    EXPECT_EQ(answer_of(a.get()).first, 0);
}

TEST_F(Served, UndefinedAndMalformedRequestsAreRefusedAndTheConnectionKept) {
    PacketClient c(setup.sock);
    const std::vector<PacketPtr> refused = [] {
        std::vector<PacketPtr> v;
        // The list takes in both ends of the u8 range, and 201, the op the agent itself uses for
        // answers.
        for (uint8_t op : {0, 1, 54, 61, 106, 116, 149, 152, 201, 203, 255})
            v.push_back(make_packet(3, op));
        // The previous test has event 1 accepted by this op. Here 0 and 3 have the right type and
        // are refused for their value.
        v.push_back(make_packet(3, KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD,
                                [](packet_t* p) { packet_add_uint8(p, 0); }));
        v.push_back(make_packet(3, KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD,
                                [](packet_t* p) { packet_add_uint8(p, 3); }));
        // The event of a notice must be a u8.
        v.push_back(
            make_packet(3, KRPC_FS_API_NOTIFY, [](packet_t* p) { packet_add_string(p, "1"); }));
        // Routed requests with missing or mistyped fields.
        v.push_back(make_packet(3, KRPC_FS_API_MKDIR));
        // All five fields are present with their usual types, so the kind, 3, is the only reason
        // left for a refusal.
        v.push_back(make_packet(3, KRPC_FS_API_RENAME, [](packet_t* p) {
            packet_add_string(p, "/a");
            packet_add_string(p, "/b");
            packet_add_uint8(p, 3);  // a special file cannot be moved
            packet_add_int64(p, 1);
            packet_add_uint32(p, 0);
        }));
        v.push_back(make_packet(3, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT,
                                [](packet_t* p) { packet_add_uint64(p, 1); }));
        // A streaming download lacking only its allocation type: its sync
        // daemon request could be built, the download table still refuses it.
        v.push_back(make_packet(3, KRPC_FS_API_CACHE_DOWNLOAD, [](packet_t* p) {
            packet_add_uint64(p, 9);
            packet_add_string(p, "/f");
            packet_add_string(p, "");
            packet_add_int64(p, 0);
            packet_add_int64(p, 10);
            packet_add_uint8(p, 12);
            packet_add_uint8(p, 0);
            packet_add_int64(p, 1);
            packet_add_uint8(p, 0);
            packet_add_uint32(p, 0);
        }));
        // Stops after two fields, where the request above carries ten.
        v.push_back(make_packet(3, KRPC_FS_API_CACHE_DOWNLOAD, [](packet_t* p) {
            packet_add_uint64(p, 9);
            packet_add_string(p, "/f");
        }));
        v.push_back(
            make_packet(3, KRPC_FS_API_OPENDIR, [](packet_t* p) { packet_add_uint64(p, 3); }));
        return v;
    }();
    // All of these go over one connection, so a refusal that closed it would show as a missing
    // answer to the next request.
    for (const auto& p : refused) {
        // Without the cast, the u8 would be printed as a character.
        SCOPED_TRACE(static_cast<int>(p->op));
        PacketPtr a = ask(c, p);
        ASSERT_TRUE(a);
        EXPECT_EQ(answer_of(a.get()).first, EINVAL);
        EXPECT_EQ(a->req, 3u);
    }
    EXPECT_TRUE(ask(c, dump_request(KRPC_FS_API_DUMP_QUEUES)));
}

TEST_F(Served, FramingOnTheStream) {
    // Two packets in one write are both answered.
    PacketClient c(setup.sock);
    PacketPtr a = dump_request(KRPC_FS_API_DUMP_QUEUES, 21),
              b = dump_request(KRPC_FS_API_DUMP_DOWNLOADDB, 22);
    // The used bytes of each packet are joined so that one write carries both, and the agent has
    // to find the boundary itself.
    std::string both(a->s->buf, a->s->used);
    both.append(b->s->buf, b->s->used);
    ASSERT_TRUE(c.send_bytes(both.data(), both.size()));
    // Declarators are initialised left to right, so r1 is the first answer to arrive and must
    // belong to request 21.
    PacketPtr r1(c.receive()), r2(c.receive());
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->req, 21u);
    EXPECT_EQ(r2->req, 22u);

    // A packet above the fixed buffer (8193 bytes) is read whole.
    PacketPtr big = make_packet(23, KRPC_FS_API_DUMP_QUEUES, [](packet_t* p) {
        // 14 bytes of header and 5 bytes around the field's data leave 8174 for the filler: 14 + 5
        // + 8174 = 8193, which the assertion below confirms.
        std::string filler(8193 - 14 - 5, 'x');
        packet_add_void(p, filler.data(), static_cast<uint32_t>(filler.size()));
    });
    ASSERT_EQ(big->s->used, 8193u);
    PacketPtr r3 = ask(c, big);
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->req, 23u);

    // A truncated packet then end of stream: no answer, the agent goes on.
    {
        PacketClient t(setup.sock);
        // One byte is held back. Shutting down only the write side then gives the agent end of
        // stream, while this side can still read what it does.
        ASSERT_TRUE(t.send_bytes(a->s->buf, a->s->used - 1));
        ::shutdown(t.fd(), SHUT_WR);
        EXPECT_TRUE(t.closed_by_peer());
    }
    // Unparsable bytes: answered with op 201, request 0, then the connection ends.
    {
        PacketClient t(setup.sock);
        std::string bad(a->s->buf, a->s->used);
        // Byte 13, the last of the header, is the field count. The length stays right, so framing
        // succeeds and parsing fails; the answer therefore carries request 0 and not the packet's
        // own 21.
        bad[13] = 3;  // more fields announced than present
        ASSERT_TRUE(t.send_bytes(bad.data(), bad.size()));
        PacketPtr r(t.receive());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->op, KRPC_FUSE_API_FS_RESPOND);
        EXPECT_EQ(r->req, 0u);
        EXPECT_EQ(answer_of(r.get()).first, EINVAL);
        EXPECT_TRUE(t.closed_by_peer());
    }
    // Lengths below the header or far above any packet end the connection
    // before anything is read or allocated.
    for (uint32_t len : {0u, 3u, 4u, 13u, 0x80000000u, 0xffffffffu}) {
        // 13 is the largest length still short of the 14-byte header. 0x80000000 and 0xffffffff
        // have the top bit set and would turn negative in a signed 32-bit integer.
        SCOPED_TRACE(len);
        PacketClient t(setup.sock);
        const uint32_t be = htonl(len);
        ASSERT_TRUE(t.send_bytes(&be, 4));
        PacketPtr r(t.receive());
        ASSERT_TRUE(r);
        EXPECT_NE(answer_of(r.get()).first, 0);
        EXPECT_TRUE(t.closed_by_peer());
    }
    // The first connection has stayed open throughout and must not suffer from the ones that were
    // ended.
    EXPECT_TRUE(ask(c, dump_request(KRPC_FS_API_DUMP_QUEUES)));
}

TEST_F(Served, SeveralClientsAtOnceAndAStalledPeer) {
    // A peer that announces a packet and stalls is dropped after the time
    // limit; the others are served meanwhile.
    PacketClient staller(setup.sock);
    // Announces 100 bytes in network byte order and sends none of them.
    const uint32_t be = htonl(100);
    ASSERT_TRUE(staller.send_bytes(&be, 4));
    std::vector<std::unique_ptr<PacketClient>> clients;
    // Connecting, sending and receiving are separate loops, so that all 20 requests are sent
    // before the first answer is read.
    for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<PacketClient>(setup.sock));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(clients[i]->send(dump_request(KRPC_FS_API_DUMP_QUEUES, 100 + i).get()));
    for (int i = 0; i < 20; ++i) {
        PacketPtr r(clients[i]->receive(30s));
        ASSERT_TRUE(r) << i;
        // The numbers differ per client, so an answer delivered to the wrong connection is
        // noticed: client 7 must get 107.
        EXPECT_EQ(r->req, static_cast<uint32_t>(100 + i));
    }
    EXPECT_TRUE(staller.closed_by_peer(30s));
}

TEST_F(Served, OnlyRootAndTheAgentsUserAreServed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    struct stat st;
    ASSERT_EQ(stat(setup.sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Let the other user reach the credential check.
    chmod(setup.dir.path().c_str(), 0711);
    chmod(setup.sock.c_str(), 0666);
    // Giving up root cannot be undone, so a child does it. It leaves through _exit, which skips
    // the destructors that it shares with the parent. Its status tells the outcome: 0 refused, 2
    // ids not changed, 3 not connected, 4 answered.
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        PacketClient c(setup.sock);
        if (!c.connected()) _exit(3);
        c.send(dump_request(KRPC_FS_API_DUMP_QUEUES).get());
        // The result of the send is ignored, since the agent may already have closed the
        // connection. Getting no packet is what counts as refused.
        PacketPtr r(c.receive(5s));
        _exit(r ? 4 : 0);
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    PacketClient root(setup.sock);
    EXPECT_TRUE(ask(root, dump_request(KRPC_FS_API_DUMP_QUEUES)));
    EXPECT_NE(agent->err().find("is not allowed"), std::string::npos);
}

TEST_F(Served, SignalsLogAndTheLevelToggles) {
    PacketClient c(setup.sock);
    agent->signal(SIGHUP);
    agent->signal(SIGUSR1);
    agent->signal(SIGUSR2);
    // Signals of the same number do not queue, so a second SIGUSR2 sent while the first is pending
    // would be lost. Waiting for level 5 keeps the two toggles apart.
    ASSERT_TRUE(wait_until([&] {
        return agent->err().find("change log level to 5") != std::string::npos;
    })) << agent->err();
    // This request falls between the two toggles, so the agent handles it at debug level and the
    // lines looked for at the end can appear.
    EXPECT_TRUE(ask(c, dump_request(KRPC_FS_API_DUMP_QUEUES)));
    agent->signal(SIGUSR2);
    ASSERT_TRUE(wait_until([&] {
        return agent->err().find("change log level to 4") != std::string::npos;
    })) << agent->err();
    EXPECT_TRUE(ask(c, dump_request(KRPC_FS_API_DUMP_QUEUES)));
    const std::string err = agent->err();
    EXPECT_NE(err.find("SIGHUP caught: do nothing"), std::string::npos);
    EXPECT_NE(err.find("SIGUSR1 caught: nothing to do"), std::string::npos);
    // While at debug level, the loop's debug lines appeared.
    EXPECT_NE(err.find("handle incomming data"), std::string::npos);
}

TEST_F(Served, SigsegvAndSigabrtFromOutsideEndTheLoopInOrder) {
    // Sent by another process, the signal does not come from a bad memory access: the agent logs
    // it, removes its pidfile and returns 0.
    agent->signal(SIGSEGV);
    EXPECT_EQ(agent->wait(), 0);
    EXPECT_NE(agent->err().find("SIGSEGV caught: dump backtrace"), std::string::npos);
    EXPECT_FALSE(file_exists(setup.pidfile));
    agent = setup.start();
    agent->signal(SIGABRT);
    EXPECT_EQ(agent->wait(), 0);
    EXPECT_NE(agent->err().find("SIGABRT caught: dump backtrace"), std::string::npos);
}

TEST_F(Served, RandomRequestsOnEveryOpAreEachAnsweredOnce) {
    // Every op code with random fields of random types: the agent must answer
    // each exactly once, keep the connection, and stay up (the sanitizer build
    // catches any bad read of a mistyped field).
    std::mt19937 rng(20261218);
    // Returns 0 to n - 1. The generator's fixed seed makes each run send the same requests, so a
    // failure can be repeated.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* const paths[] = {"/", "/a",         "/a/b.txt", "/../x",           "rel",
                                 "",  "/a/../../b", "/00/1234", "trusted.zb.state"};
    PacketClient c(setup.sock);
    for (uint32_t req = 1; req <= 1500; ++req) {
        // One request in four draws from all 256 codes. The others draw from 50 to 116, as
        // pick(67) gives at most 66.
        const uint8_t op = static_cast<uint8_t>(pick(4) == 0 ? pick(256) : 50 + pick(67));
        PacketPtr p = make_packet(req, op, [&](packet_t* q) {
            const int fields = pick(12);
            for (int f = 0; f < fields; ++f) {
                switch (pick(6)) {
                    case 0:
                        packet_add_uint8(q, static_cast<uint8_t>(pick(6)));
                        break;
                    case 1:
                        packet_add_uint64(q, rng());
                        break;
                    case 2:
                        // The generator yields 0 to 4294967295; taking off 2^31 moves that to
                        // -2147483648 to 2147483647, so negative values occur too.
                        packet_add_int64(q, static_cast<int64_t>(rng()) - (1ll << 31));
                        break;
                    case 3:
                        packet_add_uint32(q, rng());
                        break;
                    case 4:
                        packet_add_uint16(q, static_cast<uint16_t>(pick(40)));
                        break;
                    default:
                        // 9 is the number of entries in paths and has to change with it.
                        packet_add_string(q, paths[pick(9)]);
                        break;
                }
            }
        });
        ASSERT_TRUE(c.send(p.get()));
        PacketPtr a(c.receive(20s));
        ASSERT_TRUE(a) << "op " << int(op) << " got no answer";
        // Requests go out one at a time, so a second answer to one of them would be read as the
        // answer to the next and fail here.
        ASSERT_EQ(a->req, req) << "op " << int(op);
    }
    // Nothing more arrives: no request was answered twice.
    EXPECT_FALSE(PacketPtr(c.receive(300ms)));
    EXPECT_TRUE(ask(c, dump_request(KRPC_FS_API_DUMP_QUEUES)));
}
