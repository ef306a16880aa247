// Restarts under a service manager with a descriptor store: the real agent
// run by the service manager stand-in, a recording sync-daemon peer, and
// clients on real sockets. A restart that hands over is invisible to the
// peers: their connections, the bytes they sent, the answers queued for
// them and the downloads they wait on go on in the next agent. A state the
// next agent cannot read ends the waiters with an error at once; without a
// store, with one too small, after a kill or a stop, every connection ends
// as it always did.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>

#include "agent_fixture.h"
#include "zbcommon/status.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using namespace std::chrono_literals;

namespace {

PacketPtr streaming_request(uint32_t req, uint64_t ino, int64_t len, bool nonblocking = false) {
    download_args d = streaming_fields(ino, "/docs/" + std::to_string(ino), len);
    d.nonblocking = nonblocking ? 1 : 0;
    return download_request(d, req);
}

PacketPtr streaming_complete(uint64_t ino, const std::string& data) {
    return make_packet(900, KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD, [&](packet_t* p) {
        packet_add_uint8(p, COMPLETE_STREAMING_DOWNLOAD);
        packet_add_uint64(p, ino);
        packet_add_int64(p, 0);
        packet_add_int64(p, static_cast<int64_t>(data.size()));
        packet_add_uint16(p, 0);
        packet_add_void(p, data.data(), static_cast<uint32_t>(data.size()));
    });
}

// The error number and data of a streaming download's answer (op 205).
struct data_answer {
    uint32_t req = 0;
    int err = -1;
    std::string data;
};

std::optional<data_answer> data_answer_of(PacketClient& c, std::chrono::milliseconds wait = 20s) {
    PacketPtr a(c.receive(wait));
    if (!a || a->op != KRPC_FUSE_API_REPLY_BUF) return std::nullopt;
    data_answer d;
    d.req = a->req;
    uint8_t err = 0;
    const void* bytes = nullptr;
    uint32_t n = 0;
    if (packet_get_uint8(a.get(), 0, &err) != 0 || packet_get_bytes(a.get(), 1, &bytes, &n) != 0)
        return std::nullopt;
    d.err = err;
    d.data.assign(static_cast<const char*>(bytes), n);
    return d;
}

// Records in the agent's download table (op 114), -1 without an answer.
int64_t waiting(const AgentSetup& s) {
    PacketClient c(s.sock);
    if (!c.send(make_packet(7, KRPC_FS_API_DUMP_DOWNLOADDB).get())) return -1;
    PacketPtr answer(c.receive());
    if (!answer) return -1;
    const auto json = nlohmann::json::parse(answer_of(answer.get()).second, nullptr, false);
    if (!json.is_object() || !json.contains("number of waiting events")) return -1;
    return json["number of waiting events"].get<int64_t>();
}

// The agent's metrics document.
std::string metrics(const AgentSetup& s) {
    PacketClient c(s.sock);
    if (!c.send(make_packet(8, KRPC_FERRY_API_METRICS).get())) return "";
    PacketPtr answer(c.receive());
    return answer ? answer_of(answer.get()).second : "";
}

// Answered on `c`, with its request number.
bool served(PacketClient& c, uint32_t req) {
    if (!c.send(make_packet(req, KRPC_FS_API_DUMP_QUEUES).get())) return false;
    PacketPtr a(c.receive());
    return a && a->req == req && answer_of(a.get()).first == 0;
}

size_t requests_of(SyncPeer& sync, uint8_t op) {
    size_t n = 0;
    for (const PacketPtr& p : sync.received())
        if (p->op == op) n++;
    return n;
}

// Connection numbers in the agents' log, in the order accepted.
std::vector<long> accepted_numbers(const std::string& log) {
    std::vector<long> out;
    const std::regex line("asevid=([0-9]+)\\), got a new connection");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
        out.push_back(std::stol((*it)[1]));
    return out;
}

class Handover : public ::testing::Test {
  protected:
    AgentSetup s;
    SyncPeer sync{s.sync_sock, s.sync_pidfile};

    // A blocking streaming download of `ino` on `c`, parked once the sync
    // daemon accepted it.
    void park(PacketClient& c, uint32_t req, uint64_t ino, int64_t expect_waiting) {
        ASSERT_TRUE(c.send(streaming_request(req, ino, 8).get()));
        ASSERT_TRUE(wait_until([&] { return waiting(s) == expect_waiting; })) << "never parked";
    }
};

}  // namespace

TEST_F(Handover, ARestartKeepsConnectionsTheirBytesAndTheDownloadsTheyWaitOn) {
    ManagedAgent agent(s, {"--restart-delay-ms", "300"});
    ASSERT_TRUE(agent.started()) << agent.log();
    PacketClient blocking(s.sock), nonblocking(s.sock), half(s.sock), notices(s.sock);
    park(blocking, 11, 5, 1);
    // Answered on acceptance; its data is still owed.
    ASSERT_TRUE(nonblocking.send(streaming_request(12, 6, 4, true).get()));
    PacketPtr accepted(nonblocking.receive());
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->op, KRPC_FUSE_API_FS_RESPOND);
    ASSERT_TRUE(wait_until([&] { return waiting(s) == 2; }));
    // A packet cut in two by the restart.
    PacketPtr dump = make_packet(13, KRPC_FS_API_DUMP_QUEUES);
    ASSERT_TRUE(half.send_bytes(dump->s->buf, 6));
    ASSERT_TRUE(served(notices, 14));
    const std::string before = metrics(s);

    kill(agent.manager_pid(), SIGHUP);
    ASSERT_TRUE(agent.saw("exited 1 ")) << agent.log();
    // While no agent runs: the completion of one download, the rest of the
    // packet, and a new client; they wait in the kernel for the next agent.
    ASSERT_TRUE(notices.send(streaming_complete(5, "abcdefgh").get()));
    ASSERT_TRUE(half.send_bytes(dump->s->buf + 6, dump->s->used - 6));
    PacketClient newcomer(s.sock);
    ASSERT_TRUE(newcomer.connected());
    ASSERT_TRUE(newcomer.send(make_packet(15, KRPC_FS_API_DUMP_QUEUES).get()));
    ASSERT_TRUE(agent.saw("ready 2 pid=")) << agent.log();

    const auto woken = data_answer_of(blocking);
    ASSERT_TRUE(woken);
    EXPECT_EQ(woken->req, 11u);
    EXPECT_EQ(woken->err, 0);
    EXPECT_EQ(woken->data, "abcdefgh");
    PacketPtr rest(half.receive());
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->req, 13u);
    PacketPtr first(newcomer.receive());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->req, 15u);
    // The sync daemon's notice connection is the same one, answered in turn.
    PacketPtr notice_answer(notices.receive());
    ASSERT_TRUE(notice_answer);
    EXPECT_EQ(notice_answer->req, 900u);

    // A download accepted before the restart completes after it, without a
    // new exchange with the sync daemon.
    ASSERT_TRUE(notices.send(streaming_complete(6, "wxyz").get()));
    const auto data = data_answer_of(nonblocking);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->req, 12u);
    EXPECT_EQ(data->data, "wxyz");
    EXPECT_EQ(requests_of(sync, KRPC_SYNC_API_STREAMING_DOWNLOAD), 2u);
    EXPECT_EQ(waiting(s), 0);
    for (PacketClient* c : {&blocking, &nonblocking, &half})
        EXPECT_FALSE(PacketPtr(c->receive(200ms))) << "a second answer";

    // Counters go on from where they were; connection numbers are never reused.
    const std::regex downloads("ferry_requests_total\\{[^}]*op=\"107\"[^}]*\\} ([0-9]+)");
    std::smatch was, now;
    const std::string after = metrics(s);
    ASSERT_TRUE(std::regex_search(before, was, downloads)) << before;
    ASSERT_TRUE(std::regex_search(after, now, downloads)) << after;
    EXPECT_EQ(was[1], "2");
    EXPECT_EQ(now[1], "2");
    const std::vector<long> numbers = accepted_numbers(agent.log());
    EXPECT_EQ(std::set<long>(numbers.begin(), numbers.end()).size(), numbers.size());
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    // The store keeps nothing once the next agent took over.
    EXPECT_EQ(agent.stored(), 0u);
    EXPECT_EQ(agent.stop(), 0);
}

// Answers a peer had not taken when the agent restarted come to it whole,
// in order, once each, from the next agent, followed by those of what it
// asks after.
TEST_F(Handover, AnswersThePeerHadNotTakenComeWholeAndInOrder) {
    ManagedAgent agent(s);
    ASSERT_TRUE(agent.started()) << agent.log();
    PacketClient slow(s.sock);
    constexpr uint32_t kAsked = 4000;
    std::string all;
    for (uint32_t req = 1; req <= kAsked; req++) {
        PacketPtr p = make_packet(req, KRPC_FS_API_DUMP_QUEUES);
        all.append(p->s->buf, p->s->used);
    }
    ASSERT_TRUE(slow.send_bytes(all.data(), all.size()));
    // More than the socket holds waits on the connection in the agent.
    const std::regex queued("ferry_answer_bytes_waiting(\\{[^}]*\\})? ([1-9][0-9]*)");
    ASSERT_TRUE(wait_until([&] {
        const std::string m = metrics(s);
        return std::regex_search(m, queued);
    })) << metrics(s);
    ASSERT_TRUE(agent.restart()) << agent.log();
    ASSERT_TRUE(slow.send(make_packet(kAsked + 1, KRPC_FS_API_DUMP_QUEUES).get()));
    for (uint32_t req = 1; req <= kAsked + 1; req++) {
        PacketPtr a(slow.receive());
        ASSERT_TRUE(a) << "answer " << req << " lost";
        ASSERT_EQ(a->req, req);
        ASSERT_EQ(answer_of(a.get()).first, 0);
    }
    EXPECT_FALSE(PacketPtr(slow.receive(200ms))) << "a second answer";
    EXPECT_EQ(agent.stop(), 0);
}

namespace {

struct refusal {
    const char* fault;
    bool envelope_read;  // the connections go on, the waiters are answered with EIO
};

void PrintTo(const refusal& r, std::ostream* os) {
    *os << r.fault;
}

class HandoverRefused : public Handover, public ::testing::WithParamInterface<refusal> {};

}  // namespace

// A state the next agent cannot read whole (a later format, damage) ends
// every waiter at once with an error and parks nothing; one it cannot read
// at all ends the connections, so that the waiters fail at once too.
TEST_P(HandoverRefused, EveryWaiterEndsAtOnceAndNothingStaysParked) {
    const refusal r = GetParam();
    ManagedAgent agent(s, {"--state-fault", r.fault});
    ASSERT_TRUE(agent.started()) << agent.log();
    PacketClient blocking(s.sock), nonblocking(s.sock);
    park(blocking, 21, 5, 1);
    ASSERT_TRUE(nonblocking.send(streaming_request(22, 6, 4, true).get()));
    ASSERT_TRUE(PacketPtr(nonblocking.receive()));
    ASSERT_TRUE(wait_until([&] { return waiting(s) == 2; }));

    ASSERT_TRUE(agent.restart()) << agent.log();
    if (r.envelope_read) {
        for (auto [c, req] : {std::pair{&blocking, 21u}, std::pair{&nonblocking, 22u}}) {
            const auto ended = data_answer_of(*c);
            ASSERT_TRUE(ended) << req;
            EXPECT_EQ(ended->req, req);
            EXPECT_EQ(ended->err, EIO);
            EXPECT_TRUE(ended->data.empty());
            EXPECT_TRUE(served(*c, req + 100)) << "the connection goes on";
        }
        EXPECT_NE(agent.log().find("cannot be read whole"), std::string::npos) << agent.log();
    } else {
        EXPECT_TRUE(blocking.closed_by_peer());
        EXPECT_TRUE(nonblocking.closed_by_peer());
        EXPECT_NE(agent.log().find("the state passed cannot be read"), std::string::npos)
            << agent.log();
    }
    EXPECT_EQ(waiting(s), 0);
    EXPECT_EQ(agent.stored(), 0u);
    EXPECT_EQ(agent.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, HandoverRefused,
                         ::testing::Values(refusal{"body-version", true},
                                           refusal{"body-damage", true},
                                           refusal{"envelope-version", false},
                                           refusal{"envelope-damage", false},
                                           refusal{"drop", false}),
                         [](const auto& info) {
                             std::string name = info.param.fault;
                             std::erase(name, '-');
                             return name;
                         });

// Without a store (no FDSTORE, or none at all) or with one too small for
// every connection, the exit path is the one before: every connection ends,
// and the next agent starts afresh.
TEST_F(Handover, WithoutARoomyStoreARestartEndsEveryConnectionAsBefore) {
    const std::vector<std::vector<std::string>> managers = {
        {"--fdstore", "0"}, {"--no-fdstore-env"}, {"--fdstore", "3"}};
    for (const auto& args : managers) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        ManagedAgent agent(s, args);
        ASSERT_TRUE(agent.started()) << agent.log();
        PacketClient parked(s.sock), idle(s.sock);
        park(parked, 31, 5, 1);
        ASSERT_TRUE(served(idle, 32));
        ASSERT_TRUE(agent.restart()) << agent.log();
        EXPECT_TRUE(parked.closed_by_peer());
        EXPECT_TRUE(idle.closed_by_peer());
        EXPECT_EQ(waiting(s), 0);
        PacketClient fresh(s.sock);
        EXPECT_TRUE(served(fresh, 33));
        EXPECT_EQ(agent.stop(), 0);
    }
    EXPECT_NE(read_file(s.dir / "agents.log").find("need 4 places in the descriptor store"),
              std::string::npos);
}

// kill -9 hands nothing over, and the next agent holds no copy of the
// connections the one before took over: each ends for its peer at once. A
// stop hands over to a store the manager then closes: the same.
TEST_F(Handover, AKilledAgentAndAStopEndEveryWaiterAtOnce) {
    ManagedAgent agent(s, {"--restart-on-failure"});
    ASSERT_TRUE(agent.started()) << agent.log();
    PacketClient taken_over(s.sock);
    park(taken_over, 41, 5, 1);
    ASSERT_TRUE(agent.restart()) << agent.log();
    ASSERT_EQ(waiting(s), 1);

    ASSERT_TRUE(agent.kill_agent()) << agent.log();
    EXPECT_TRUE(taken_over.closed_by_peer(5s));
    EXPECT_EQ(waiting(s), 0);

    PacketClient parked(s.sock);
    park(parked, 42, 7, 1);
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_TRUE(parked.closed_by_peer(5s));
}
