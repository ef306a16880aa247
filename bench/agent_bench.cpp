// Round trips through the real agent process: a direct answer (queue dump),
// an attribute query forwarded to a recording sync-daemon peer, and, as the
// baseline, the same query answered by the peer without the agent between.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>

#include "test_support.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;

namespace {

// Members are destroyed in reverse order, after the destructor body has stopped the agent: the
// peer goes next and the folder, which both socket paths are built from, goes last.
struct Agent {
    TempDir dir;
    std::string sock = dir / "ferryd.sock", sync_sock = dir / "sync.sock";
    std::unique_ptr<SyncPeer> peer;
    std::unique_ptr<Process> process;

    explicit Agent(const char* level = "4") {
        mkdir((dir / "mnt").c_str(), 0755);
        write_file(dir / "c.json", "{\"ferryd-sock\": \"" + sock + "\", \"syncagent-sock\": \"" +
                                       sync_sock + "\", \"cache\": \"" + dir.path() +
                                       "\", \"pidfile\": \"" + (dir / "p.pid") + "\"}");
        // The peer and its canned answer exist before the agent is launched, so the first
        // forwarded query already has someone to answer it.
        peer = std::make_unique<SyncPeer>(sync_sock, dir / "zbsyncagent_b.pid");
        peer->set_answer(KRPC_SYNC_API_GETXATTR, {0, "42"});
        process = std::make_unique<Process>(
            std::vector<std::string>{bin_path("ferryd"), "-d", "-S", "b", "-m", dir / "mnt", "-F",
                                     dir / "c.json", "-l", level},
            std::map<std::string, std::string>{{"ZB_RUN_DIR", dir.path()}}, dir.path());
        // The agent's socket file is the sign that it is up; a benchmark connects as soon as this
        // constructor returns.
        wait_until([&] { return file_exists(sock); });
    }
    ~Agent() {
        process->signal(SIGTERM);
        process->wait();
    }
};

// One request is outstanding at a time and the same packet is sent again each iteration, so the
// time is that of a full round trip, including freeing the answer.
void round_trips(benchmark::State& state, PacketClient& c, const PacketPtr& p) {
    for (auto _ : state) {
        c.send(p.get());
        PacketPtr a(c.receive());
        if (!a) state.SkipWithError("no answer");
    }
}

// Only the op differs between the forwarded query and the baseline; path and attribute name are
// the same, so the two benchmarks carry the same payload.
PacketPtr attribute_query(uint8_t op) {
    return make_packet(1, op, [](packet_t* p) {
        packet_add_string(p, "/");
        packet_add_string(p, "trusted.zb.processing_files_count");
    });
}

void BM_DirectAnswer(benchmark::State& state) {
    Agent agent;
    PacketClient c(agent.sock);
    round_trips(state, c, make_packet(1, KRPC_FS_API_DUMP_QUEUES));
}
BENCHMARK(BM_DirectAnswer);

// The same with the log at NOTICE: what the per-packet INFO dumps cost.
void BM_DirectAnswerQuietLog(benchmark::State& state) {
    Agent agent("3");
    PacketClient c(agent.sock);
    round_trips(state, c, make_packet(1, KRPC_FS_API_DUMP_QUEUES));
}
BENCHMARK(BM_DirectAnswerQuietLog);

void BM_ForwardedAttributeQuery(benchmark::State& state) {
    Agent agent;
    PacketClient c(agent.sock);
    round_trips(state, c, attribute_query(KRPC_FS_API_GETXATTR_FROM_SYNCAGENT));
}
BENCHMARK(BM_ForwardedAttributeQuery);

void BM_BaselinePeerAlone(benchmark::State& state) {
    Agent agent;
    // Connects straight to the peer's socket. The agent is still started, as in the other
    // benchmarks, but takes no part in the exchange.
    PacketClient c(agent.sync_sock);
    round_trips(state, c, attribute_query(KRPC_SYNC_API_GETXATTR));
}
BENCHMARK(BM_BaselinePeerAlone);

}  // namespace

BENCHMARK_MAIN();
