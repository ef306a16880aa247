// Fuzz target: traffic against the running agent, through its socket, with
// the stand-in sync daemon behind it and the stand-in filesystem mounted
// when this process may mount FUSE. Each input is a stretch of traffic on a
// fresh connection (layout in samples.h; the answer bytes are not used,
// the stand-ins answer for themselves). Every request must be answered
// once: a request that is not answered within the liveness bound, an answer
// to nothing, a second answer, or the agent ending, is reported as a crash.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "ledger.h"
#include "standins/harness.h"
#include "test_support.h"
#include "traffic.h"
#include "zbpacket/krpc.h"

using namespace std::chrono_literals;
using ferry_fuzz::traffic_reader;

namespace {

// Generous: a sanitizer build on a loaded machine is slow, and a hung or
// dead agent is what this bound is for.
constexpr auto kLiveness = 20s;

struct system_state {
    std::unique_ptr<ferry_test::TempDir> dir;
    std::string sock, mnt, cache, cloud, agent_log;
    standin_ptr agent, fs, sync;
};

std::string tail_of(const std::string& path) {
    const std::string text = ferry_test::read_file(path);
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// Started once per process; the children go when this process does.
system_state& sys() {
    static system_state* s = [] {
        signal(SIGPIPE, SIG_IGN);
        static system_state built;  // the children stop when it goes at exit
        system_state* st = &built;
        st->dir = std::make_unique<ferry_test::TempDir>();
        const ferry_test::TempDir& d = *st->dir;
        st->sock = d / "ferryd.sock";
        st->mnt = d / "mnt";
        st->cache = d / "cache";
        st->cloud = d / "cloud";
        st->agent_log = d / "ferryd.err";
        for (const std::string& p : {st->mnt, st->cache, st->cloud, st->cloud + "/docs"})
            FUZZ_CHECK(mkdir(p.c_str(), 0755) == 0);
        ferry_test::write_file(st->cloud + "/docs/a.txt", std::string(3 << 20, 'a'));
        ferry_test::write_file(st->cloud + "/b.txt", "small");
        const std::string conf = d / "conf.json";
        const std::string sync_sock = d / "sync.sock", sync_pid = d / "zbsyncagent_fz.pid";
        ferry_test::write_file(
            conf, "{\"ferryd-sock\": \"" + st->sock + "\", \"syncagent-sock\": \"" + sync_sock +
                      "\", \"cache\": \"" + st->cache + "\", \"pidfile\": \"" + (d / "ferryd.pid") +
                      "\", \"log-level\": 2, \"peer-io-timeout-ms\": 5000}");
        // The agent under the harness, which stops it with this process; the
        // shell prints the line the harness waits for and hands over.
        const std::string agent = ferry_test::bin_path("ferryd");
        const std::string script = "echo ready; ZB_RUN_DIR='" + d.path() +
                                   "' exec \"$0\" \"$@\" 2>>'" + st->agent_log + "'";
        const char* argv[] = {"/bin/sh", "-c",         script.c_str(), agent.c_str(),
                              "-S",      "fz",         "-m",           st->mnt.c_str(),
                              "-F",      conf.c_str(), "-d",           nullptr};
        standin_t* a = nullptr;
        FUZZ_CHECK(standin_start(argv, 10000, &a) == 0);
        st->agent.reset(a);
        FUZZ_CHECK(ferry_test::wait_until([&] { return ferry_test::file_exists(st->sock); }));

        char why[256];
        if (standin_fuse_usable(why, sizeof why)) {
            zbfs_standin_args_t fa{};
            fa.mountpoint = st->mnt.c_str();
            fa.cachedir = st->cache.c_str();
            fa.agent_sock = st->sock.c_str();
            fa.chunk_power = 16;
            const std::string fs_log = d / "zbfs.log";
            const char* fs_extra[] = {"--log", fs_log.c_str(), nullptr};
            fa.extra = fs_extra;
            standin_t* f = nullptr;
            FUZZ_CHECK(zbfs_standin_start(&fa, 10000, &f) == 0);
            st->fs.reset(f);
        } else {
            std::fprintf(stderr, "agent_socket: no FUSE mount (%s); filesystem commands fail\n",
                         why);
        }
        syncagent_standin_args_t sa{};
        sa.sock = sync_sock.c_str();
        sa.agent_sock = st->sock.c_str();
        sa.cloud = st->cloud.c_str();
        sa.pidfile = sync_pid.c_str();
        const std::string sync_log = d / "sync.log";
        const char* sync_extra[] = {"--log", sync_log.c_str(), nullptr};
        sa.extra = sync_extra;
        standin_t* y = nullptr;
        FUZZ_CHECK(syncagent_standin_start(&sa, 10000, &y) == 0);
        st->sync.reset(y);
        if (st->fs) standin_wait_line(st->sync.get(), "synced", 20000);
        return st;
    }();
    return *s;
}

// True while the agent runs (an ended child stays a zombie until reaped).
bool agent_running(pid_t pid) {
    const std::string stat = ferry_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
           stat[paren + 2] != 'X';
}

void agent_must_be_up(system_state& st, const char* what) {
    if (agent_running(standin_pid(st.agent.get()))) return;
    std::fprintf(stderr, "agent_socket: the agent is gone (%s); its log ends:\n%s\n", what,
                 tail_of(st.agent_log).c_str());
    FUZZ_CHECK(!"the agent ended");
}

// The packet with every string that begins with "/cache/" moved into this
// run's cache folder, so that the seeds' cache paths are ones the agent
// takes; other fields are copied as they are.
std::string in_cache_folder(const packet_t* p, const std::string& cache) {
    ferry_test::PacketPtr out(packet_create(p->req, p->op));
    for (unsigned i = 0; i < p->num_fields; ++i) {
        const field_t& f = p->fields[i];
        switch (f.type) {
            case FIELD_U8:
                packet_add_uint8(out.get(), f.u8);
                break;
            case FIELD_I8:
                packet_add_int8(out.get(), f.i8);
                break;
            case FIELD_U16:
                packet_add_uint16(out.get(), f.u16);
                break;
            case FIELD_I16:
                packet_add_int16(out.get(), f.i16);
                break;
            case FIELD_U32:
                packet_add_uint32(out.get(), f.u32);
                break;
            case FIELD_I32:
                packet_add_int32(out.get(), f.i32);
                break;
            case FIELD_U64:
                packet_add_uint64(out.get(), f.u64);
                break;
            case FIELD_I64:
                packet_add_int64(out.get(), f.i64);
                break;
            case FIELD_BOOL:
                packet_add_bool(out.get(), f.b);
                break;
            case FIELD_BYTES:
                packet_add_void(out.get(), f.v, f.size);
                break;
            default: {
                std::string text(static_cast<const char*>(f.v), f.size);
                if (text.rfind("/cache/", 0) == 0) text = cache + text.substr(6);
                packet_add_string(out.get(), text.c_str());
                break;
            }
        }
    }
    return std::string(out->s->buf, out->s->used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    system_state& st = sys();
    traffic_reader in(data, size);
    ferry_test::PacketClient c(st.sock);
    if (!c.connected()) agent_must_be_up(st, "connect");
    FUZZ_CHECK(c.connected());

    ferry_fuzz::answer_ledger ledger;
    std::string packet;
    bool refused = false;
    for (uint32_t req = 1;; ++req) {
        const auto kind = in.next(packet, PACKET_HEADER_SIZE, KRPC_MAX_PACKET_SIZE);
        if (kind == traffic_reader::END) break;
        uint32_t expect = 0;  // the answer to wait for, 0 for none
        bool last = kind != traffic_reader::WHOLE;
        if (kind == traffic_reader::WHOLE) {
            ferry_fuzz::set_req(packet, req);
            ferry_test::PacketPtr p(packet_parse(packet.data(), packet.size()));
            if (p) {
                if (packet.size() < ferry_fuzz::kMaxSentPacket / 2)
                    packet = in_cache_folder(p.get(), st.cache);
                const bool may_wait = ferry_fuzz::answer_ledger::may_wait(p->op);
                ledger.sent(req, p->op, may_wait, ferry_fuzz::answer_ledger::data_follows(p.get()));
                if (!may_wait) expect = req;
            } else {
                ledger.sent(0, 0, false);  // refused with request number 0, then closed
                refused = last = true;
            }
        } else if (kind == traffic_reader::BAD_LENGTH) {
            ledger.sent(0, 0, false);
            refused = true;
        }
        if (!c.send_bytes(packet.data(), packet.size())) agent_must_be_up(st, "send");
        if (last) break;
        // Answers arrive in any order; read until the one due is in.
        bool got = expect == 0;
        while (!got) {
            ferry_test::PacketPtr a(c.receive(kLiveness));
            if (!a) {
                agent_must_be_up(st, "waiting for an answer");
                std::fprintf(stderr, "agent_socket: req %u got no answer within %lld s\n", expect,
                             static_cast<long long>(kLiveness.count()));
                FUZZ_CHECK(!"a request was not answered in time");
            }
            ledger.answered(a.get());
            got = a->req == expect;
        }
    }
    // A refused packet is answered with request number 0 before the agent
    // closes the connection.
    while (refused) {
        ferry_test::PacketPtr a(c.receive(kLiveness));
        if (!a) {
            agent_must_be_up(st, "waiting for a refusal");
            FUZZ_CHECK(!"a refused packet got no answer");
        }
        ledger.answered(a.get());
        refused = a->req != 0;
    }
    c.close();
    ledger.finish();
    agent_must_be_up(st, "after the input");
    return 0;
}
