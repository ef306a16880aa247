// The agent's connection I/O against misbehaving and numerous peers, through
// the real binary and real sockets: no peer can make the loop wait, answers
// stay whole and in order, and the descriptor limit does not make it spin.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "agent_fixture.h"
#include "prometheus_text.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

PacketPtr queue_dump(uint32_t req) {
    return make_packet(req, KRPC_FS_API_DUMP_QUEUES);
}

// A request the filesystem queue's worker carries out.
PacketPtr fs_request(uint32_t req) {
    return make_packet(req, KRPC_FS_API_GETXATTR_FROM_FUSE, [](packet_t* p) {
        packet_add_string(p, "/");
        packet_add_string(p, "trusted.zb.state");
    });
}

// `count` packets made by `make` with requests 1..count, back to back.
std::string batch(PacketPtr (*make)(uint32_t), int count) {
    std::string bytes;
    for (int i = 1; i <= count; ++i) {
        PacketPtr p = make(static_cast<uint32_t>(i));
        bytes.append(p->s->buf, p->s->used);
    }
    return bytes;
}

// Everything the peer sends until it closes; false when it did not close
// within `timeout`.
bool drain_until_closed(int fd, std::string* bytes, std::chrono::milliseconds timeout) {
    const auto deadline = steady::now() + timeout;
    char buf[65536];
    while (steady::now() < deadline) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
        bytes->append(buf, static_cast<size_t>(n));
    }
    return false;
}

// The request numbers of the whole packets at the front of `bytes`.
std::vector<uint32_t> whole_packet_reqs(const std::string& bytes) {
    std::vector<uint32_t> reqs;
    size_t off = 0;
    while (bytes.size() - off >= 4) {
        uint32_t be;
        memcpy(&be, bytes.data() + off, 4);
        const uint32_t len = ntohl(be);
        if (len < 14 || bytes.size() - off < len) break;
        PacketPtr p(packet_parse(bytes.data() + off, len));
        if (!p) break;
        reqs.push_back(p->req);
        off += len;
    }
    return reqs;
}

// The end of an agent's log, for a failure message.
std::string log_tail(const std::string& log) {
    return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
}

// Asks once on a fresh connection: the answer, null when none came within
// `timeout`.
PacketPtr ask_fresh(const std::string& sock, const PacketPtr& p,
                    std::chrono::milliseconds timeout = 5s) {
    PacketClient c(sock);
    if (!c.connected() || !c.send(p.get())) return nullptr;
    return PacketPtr(c.receive(timeout));
}

class Agent : public testing::Test {
  protected:
    void start(const std::string& conf_extra) {
        setup.write_conf(conf_extra);
        agent = setup.start();
        ASSERT_TRUE(file_exists(setup.sock)) << agent->err();
        fds_at_start = agent_fds();
    }
    void TearDown() override {
        if (agent && agent->running()) {
            // Whatever the peers did, nothing is left behind once they are gone.
            if (fds_at_start > 0) {
                EXPECT_TRUE(wait_until([&] { return agent_fds() == fds_at_start; }))
                    << agent_fds() << " descriptors, " << fds_at_start << " at start";
                PacketPtr table =
                    ask_fresh(setup.sock, make_packet(1, KRPC_FS_API_DUMP_DOWNLOADDB));
                ASSERT_TRUE(table);
                EXPECT_NE(answer_of(table.get()).second.find("\"number of waiting events\": 0"),
                          std::string::npos);
            }
            EXPECT_EQ(setup.stop(*agent), 0);
        }
    }
    int agent_fds() const {
        const std::filesystem::path dir = "/proc/" + std::to_string(agent->pid()) + "/fd";
        std::error_code ec;
        int n = 0;
        for (auto it = std::filesystem::directory_iterator(dir, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }
    int fds_at_start = -1;
    // Other clients are served promptly: the status client and a request
    // through the filesystem queue.
    void expect_others_served() {
        const auto t0 = steady::now();
        RunResult r = run_program({bin_path("ferryctl"), "-S", setup.sock, "-q"}, {}, 10s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("num_waiting_jobs"), std::string::npos);
        EXPECT_LT(steady::now() - t0, 5s);
        EXPECT_TRUE(ask_fresh(setup.sock, fs_request(77), 5s));
    }
    AgentSetup setup;
    std::unique_ptr<Process> agent;
};

}  // namespace

TEST_F(Agent, PeerThatNeverReadsIsClosedPastTheAnswerBound) {
    start(",\n  \"peer-io-timeout-ms\": 60000,\n  \"answer-queue-limit\": 65536");
    PacketClient silent(setup.sock);
    // Answers from the loop and from the filesystem queue's worker, ~2.8 MB,
    // well past the socket's own buffer.
    std::string requests;
    for (uint32_t i = 1; i <= 20000; ++i) {
        PacketPtr p = i % 2 ? queue_dump(i) : fs_request(i);
        requests.append(p->s->buf, p->s->used);
    }
    // The agent may end the connection before it has read them all.
    silent.send_bytes(requests.data(), requests.size());
    expect_others_served();
    EXPECT_TRUE(wait_until([&] {
        return agent->err().find("answer-queue-limit") != std::string::npos;
    })) << log_tail(agent->err());
    std::string got;
    EXPECT_TRUE(drain_until_closed(silent.fd(), &got, 10s));
    // What did arrive is whole answers, each once, up to the cut.
    const std::vector<uint32_t> reqs = whole_packet_reqs(got);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(std::set<uint32_t>(reqs.begin(), reqs.end()).size(), reqs.size());
    for (uint32_t req : reqs) EXPECT_TRUE(req >= 1 && req <= 20000) << req;
    EXPECT_LT(reqs.size(), 20000u);
    expect_others_served();
}

// Peers that send and never read: past answer-total-limit the agent stops
// reading the ones whose answers wait, so what waits on all of them stays
// near the bound, everyone else is served, and once they read they get every
// answer, each once.
TEST_F(Agent, AnswersWaitingOnAllConnectionsStayNearTheirBound) {
    constexpr uint64_t kTotal = 1 << 20;
    start(",\n  \"peer-io-timeout-ms\": 60000,\n  \"answer-total-limit\": " +
          std::to_string(kTotal));
    constexpr int kPeers = 8, kRequests = 20000;  // about 60 MB of answers each
    const std::string requests =
        batch([](uint32_t req) { return make_packet(req, KRPC_FERRY_API_METRICS); }, kRequests);
    std::vector<std::unique_ptr<PacketClient>> peers;
    std::vector<size_t> sent(kPeers, 0);
    for (int i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<PacketClient>(setup.sock));
    // Each writes what the agent takes until it takes nothing for a while.
    for (int i = 0; i < kPeers; ++i) {
        auto quiet_since = steady::now();
        while (sent[i] < requests.size() && steady::now() - quiet_since < 300ms) {
            const ssize_t n = ::send(peers[i]->fd(), requests.data() + sent[i],
                                     requests.size() - sent[i], MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent[i] += static_cast<size_t>(n);
                quiet_since = steady::now();
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
    }
    PacketPtr m = ask_fresh(setup.sock, make_packet(1, KRPC_FERRY_API_METRICS));
    ASSERT_TRUE(m);
    const double waiting =
        parse_prometheus_text(answer_of(m.get()).second, "sid=\"" + setup.sid + "\",mode=\"0\"")
            .at("ferry_answer_bytes_waiting");
    // Past the bound each such peer adds at most the answer that crossed it.
    EXPECT_GT(waiting, 0);
    EXPECT_LT(waiting, 2.0 * kTotal) << "answers waiting past their bound";
    expect_others_served();

    // Reading, each gets an answer for every whole request it sent, in order.
    for (int i = 0; i < kPeers; ++i) {
        const size_t whole =
            sent[i] / requests.size() * kRequests +
            whole_packet_reqs(requests.substr(0, sent[i] % requests.size())).size();
        size_t got = 0;
        for (uint32_t expect = 1; got < whole; ++expect, ++got) {
            PacketPtr a(peers[i]->receive(10s));
            ASSERT_TRUE(a) << "peer " << i << ": " << got << " of " << whole;
            ASSERT_EQ(a->req, expect);
        }
    }
}

// A peer still sending is never cut, however long its packet takes at a
// steady pace; the time limit counts from its last byte.
TEST_F(Agent, APeerSendingALargePacketSteadilyIsNotCut) {
    start(",\n  \"peer-io-timeout-ms\": 1000");
    const std::string filler(3 << 20, 'x');  // 3 MiB: 24 pieces over about 2.4 s
    PacketPtr p = make_packet(5, KRPC_FS_API_DUMP_QUEUES, [&](packet_t* q) {
        packet_add_void(q, filler.data(), static_cast<uint32_t>(filler.size()));
    });
    PacketClient sender(setup.sock);
    constexpr size_t kPiece = 128 << 10;
    for (size_t at = 0; at < p->s->used; at += kPiece) {
        ASSERT_TRUE(sender.send_bytes(p->s->buf + at, std::min(kPiece, p->s->used - at)))
            << "cut after " << at << " bytes";
        std::this_thread::sleep_for(100ms);
    }
    PacketPtr a(sender.receive(5s));
    ASSERT_TRUE(a) << log_tail(agent->err());
    EXPECT_EQ(a->req, 5u);
}

TEST_F(Agent, AnswerCutByAStalledReaderEndsTheConnection) {
    start(",\n  \"peer-io-timeout-ms\": 1000");
    PacketClient slow(setup.sock);
    const std::string requests = batch(queue_dump, 20000);
    slow.send_bytes(requests.data(), requests.size());  // may be cut short by the end
    // The peer takes nothing for longer than the limit: the connection ends
    // rather than staying open behind a partly written answer.
    EXPECT_TRUE(wait_until([&] {
        return agent->err().find("answers not taken") != std::string::npos;
    })) << log_tail(agent->err());
    std::string got;
    EXPECT_TRUE(drain_until_closed(slow.fd(), &got, 10s));
    const std::vector<uint32_t> reqs = whole_packet_reqs(got);
    for (size_t i = 0; i < reqs.size(); ++i) ASSERT_EQ(reqs[i], i + 1);
    EXPECT_LT(reqs.size(), 20000u);
    expect_others_served();
}

TEST_F(Agent, TricklingPeerIsClosedAfterTheLimitFromItsFirstByte) {
    start(",\n  \"peer-io-timeout-ms\": 1000");
    PacketClient trickler(setup.sock);
    PacketPtr p = make_packet(9, KRPC_FS_API_DUMP_QUEUES, [](packet_t* q) {
        const std::string filler(80, 'x');
        packet_add_void(q, filler.data(), static_cast<uint32_t>(filler.size()));
    });
    const std::string bytes(p->s->buf, p->s->used);
    const auto first_byte = steady::now();
    std::atomic<int64_t> closed_after_ms{-1};
    std::thread t([&] {
        for (size_t i = 0; i < bytes.size() && steady::now() - first_byte < 10s; ++i) {
            if (::send(trickler.fd(), &bytes[i], 1, MSG_NOSIGNAL) != 1) break;
            struct pollfd pfd = {trickler.fd(), POLLIN, 0};
            if (poll(&pfd, 1, 300) > 0) break;  // the agent ended it
        }
        if (trickler.closed_by_peer(10s))
            closed_after_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - first_byte)
                    .count();
    });
    // Meanwhile the others are never held up.
    PacketClient other(setup.sock);
    for (uint32_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(other.send(queue_dump(100 + i).get()));
        PacketPtr r(other.receive(3s));
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->req, 100 + i);
        std::this_thread::sleep_for(200ms);
    }
    t.join();
    EXPECT_GE(closed_after_ms, 900);
    EXPECT_LT(closed_after_ms, 4000);
    EXPECT_NE(agent->err().find("packet not whole within 1000 ms"), std::string::npos);
}

TEST_F(Agent, StallingPeersAtOnceDoNotAddUp) {
    start(",\n  \"peer-io-timeout-ms\": 1000");
    std::vector<std::unique_ptr<PacketClient>> stallers;
    const uint32_t be = htonl(100);
    for (int i = 0; i < 5; ++i) {
        stallers.push_back(std::make_unique<PacketClient>(setup.sock));
        ASSERT_TRUE(stallers.back()->send_bytes(&be, 4));
        ASSERT_TRUE(stallers.back()->send_bytes("ab", 2));
    }
    const auto t0 = steady::now();
    PacketPtr r = ask_fresh(setup.sock, queue_dump(5), 3s);
    EXPECT_TRUE(r);
    for (auto& s : stallers) EXPECT_TRUE(s->closed_by_peer(10s));
    // All end about one limit after they stalled, not one limit each.
    EXPECT_LT(steady::now() - t0, 3500ms);
}

TEST_F(Agent, PacketsInOneWriteAreAnsweredInOrder) {
    start("");
    // Direct answers, refusals and start notices, all answered by the loop.
    std::string bytes;
    std::vector<int> expected_err;
    for (uint32_t i = 1; i <= 300; ++i) {
        PacketPtr p;
        switch (i % 3) {
            case 0:
                p = make_packet(i, KRPC_FS_API_DUMP_QUEUES);
                expected_err.push_back(0);
                break;
            case 1:
                p = make_packet(i, KRPC_FS_API_DUMP_DOWNLOADDB);
                expected_err.push_back(0);
                break;
            default:
                p = make_packet(i, 106);
                expected_err.push_back(EINVAL);
                break;
        }
        bytes.append(p->s->buf, p->s->used);
    }
    PacketClient c(setup.sock);
    ASSERT_TRUE(c.send_bytes(bytes.data(), bytes.size()));
    for (uint32_t i = 1; i <= 300; ++i) {
        PacketPtr r(c.receive(5s));
        ASSERT_TRUE(r) << i;
        ASSERT_EQ(r->req, i);
        EXPECT_EQ(answer_of(r.get()).first, expected_err[i - 1]) << i;
    }
}

// A packet refused while earlier answers still wait for the peer: the
// connection ends only after those answers and the refusal went out.
TEST_F(Agent, ARefusalAfterQueuedAnswersEndsTheConnectionOnlyOnceTheyAreOut) {
    start("");
    constexpr uint32_t kRequests = 6000;  // more answers than the socket buffers hold
    std::string bytes;
    for (uint32_t i = 1; i <= kRequests; ++i) {
        PacketPtr p = make_packet(i, KRPC_FS_API_DUMP_QUEUES);
        bytes.append(p->s->buf, p->s->used);
    }
    const char bad_length[4] = {0, 0, 0, 3};
    bytes.append(bad_length, sizeof bad_length);
    PacketClient c(setup.sock);
    ASSERT_TRUE(c.send_bytes(bytes.data(), bytes.size()));
    for (uint32_t i = 1; i <= kRequests; ++i) {
        PacketPtr r(c.receive(5s));
        ASSERT_TRUE(r) << i;
        ASSERT_EQ(r->req, i);
    }
    PacketPtr refusal(c.receive(5s));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->req, 0u);
    EXPECT_EQ(answer_of(refusal.get()).first, EINVAL);
    EXPECT_TRUE(c.closed_by_peer(5s));
}

TEST_F(Agent, PacketsSplitAcrossWritesAreAnsweredOnceWhole) {
    start(",\n  \"peer-io-timeout-ms\": 5000");
    PacketPtr big = make_packet(2, KRPC_FS_API_DUMP_QUEUES, [](packet_t* p) {
        const std::string filler(70000, 'x');
        packet_add_void(p, filler.data(), static_cast<uint32_t>(filler.size()));
    });
    std::string stream = batch(queue_dump, 1);
    stream.append(big->s->buf, big->s->used);
    PacketPtr last = queue_dump(3);
    stream.append(last->s->buf, last->s->used);
    for (size_t piece : {1u, 3u, 5u, 13u, 4099u, 65536u}) {
        SCOPED_TRACE(piece);
        PacketClient c(setup.sock);
        for (size_t off = 0; off < stream.size(); off += piece) {
            ASSERT_TRUE(c.send_bytes(stream.data() + off, std::min(piece, stream.size() - off)));
            if (piece < 100 && off < 200) std::this_thread::sleep_for(1ms);
        }
        for (uint32_t req = 1; req <= 3; ++req) {
            PacketPtr r(c.receive(5s));
            ASSERT_TRUE(r) << req << log_tail(agent->err());
            EXPECT_EQ(r->req, req);
        }
        // Exactly one answer each.
        struct pollfd pfd = {c.fd(), POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 100), 0);
    }
}

TEST_F(Agent, FiveThousandConnectionsAtOnceAreAllAnswered) {
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max < 5200) GTEST_SKIP() << "hard descriptor limit " << lim.rlim_max;
    const rlim_t old = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    start("");
    EXPECT_NE(agent->err().find("open files limit: "), std::string::npos);
    {
        std::vector<std::unique_ptr<PacketClient>> clients;
        for (int i = 0; i < 5000; ++i) {
            clients.push_back(std::make_unique<PacketClient>(setup.sock));
            ASSERT_TRUE(clients.back()->connected()) << i;
        }
        for (int i = 0; i < 5000; ++i)
            ASSERT_TRUE(clients[i]->send(queue_dump(static_cast<uint32_t>(i)).get())) << i;
        for (int i = 0; i < 5000; ++i) {
            PacketPtr r(clients[i]->receive(30s));
            ASSERT_TRUE(r) << i;
            EXPECT_EQ(r->req, static_cast<uint32_t>(i));
        }
    }
    lim.rlim_cur = old;
    setrlimit(RLIMIT_NOFILE, &lim);
}

namespace {

// User and system CPU time of a process, ms.
int64_t cpu_ms(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream rest(text.substr(close_paren + 2));
    std::string field;
    int64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

}  // namespace

TEST_F(Agent, OutOfDescriptorsTheAgentPausesAndServesAgainOnceFreed) {
    setup.write_conf("");
    // The agent runs under a low descriptor limit it cannot raise.
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -n 48 && exec \"$@\"", "sh"};
    for (const std::string& a : setup.argv({"-d"})) argv.push_back(a);
    agent = std::make_unique<Process>(argv, setup.env(), setup.dir.path());
    ASSERT_TRUE(wait_until([&] { return file_exists(setup.sock) || !agent->running(); }));
    ASSERT_TRUE(agent->running()) << agent->err();
    EXPECT_TRUE(
        wait_until([&] { return agent->err().find("open files limit: 48") != std::string::npos; }));

    std::vector<std::unique_ptr<PacketClient>> clients;
    for (uint32_t i = 0; i < 80; ++i) {
        clients.push_back(std::make_unique<PacketClient>(setup.sock));
        ASSERT_TRUE(clients.back()->connected()) << i;
        ASSERT_TRUE(clients.back()->send(queue_dump(i).get()));
    }
    // Some are served; the rest wait in the backlog while the agent idles.
    std::vector<bool> answered(clients.size(), false);
    for (size_t i = 0; i < clients.size(); ++i)
        answered[i] = PacketPtr(clients[i]->receive(50ms)) != nullptr;
    const size_t served = static_cast<size_t>(std::count(answered.begin(), answered.end(), true));
    EXPECT_GT(served, 0u);
    EXPECT_LT(served, clients.size());
    const int64_t cpu0 = cpu_ms(agent->pid());
    std::this_thread::sleep_for(2s);
    EXPECT_LT(cpu_ms(agent->pid()) - cpu0, 500);
    EXPECT_LT(agent->err().size(), 200000u);

    // Freed descriptors let the rest in.
    for (size_t i = 0; i < clients.size(); ++i)
        if (answered[i]) clients[i]->close();
    for (size_t i = 0; i < clients.size(); ++i) {
        if (answered[i]) continue;
        PacketPtr r(clients[i]->receive(10s));
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->req, i);
        clients[i]->close();  // make room for the next
    }
    EXPECT_NE(agent->err().find("accepting again"), std::string::npos);
}
