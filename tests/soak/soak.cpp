// Soak run: mixed traffic from many clients through the real agent, the
// stand-in sync daemon and (when this process may mount FUSE) the stand-in
// filesystem, for a set time. Reports requests served, error answers,
// answers lost or duplicated, and the agent's peak resident memory and
// descriptors. Exit status 0 only when nothing was lost or duplicated and
// the agent is still up.
//   ferry_soak [--seconds N] [--clients N]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "standins/harness.h"
#include "test_support.h"
#include "zbpacket/krpc.h"

using namespace std::chrono_literals;
using ferry_test::PacketPtr;

namespace {

constexpr int kFiles = 64;
constexpr size_t kFileSize = 256 * 1024;
constexpr auto kAnswerBound = 30s;  // an answer later than this counts as lost

// Shared by all client threads without a lock, hence the atomics. Error answers are also counted
// in served, and failed reads also in reads, so the pairs must not be added together.
struct totals {
    std::atomic<long> served{0}, errors{0}, lost{0}, duplicated{0}, reads{0}, read_errors{0};
};

// Written only by the sampler thread, and read by main after that thread is joined.
struct agent_figures {
    std::atomic<long> peak_rss_kb{0}, peak_fds{0};
};

// Finds the line that starts with key and parses the number behind it: atol skips the blanks and
// stops at the unit, so "VmHWM:   5120 kB" gives 5120. Returns -1 when the process is gone or has
// no such line. The key must include the colon, or a longer name with the same beginning could
// match.
long status_kb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
    return -1;
}

// The error_code overloads keep a vanished process from throwing inside the sampler thread, which
// would end the whole run. An error at the start or halfway gives -1, not a partial count.
long count_fds(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

// One request of a random kind that the agent answers without waiting for a
// download: status dumps, attribute reads through the sync daemon, and
// metadata notices.
PacketPtr random_request(std::mt19937& rng, uint32_t req, int client) {
    // Eight names per client, so directory creations and removals keep hitting the same few paths,
    // while the client number keeps clients off each other's names. An error answer to a repeated
    // creation or removal is counted but does not fail the run.
    const std::string name = "/soak-" + std::to_string(client) + "-" + std::to_string(rng() % 8);
    switch (rng() % 7) {
        case 0:
            return ferry_test::make_packet(req, KRPC_FS_API_DUMP_QUEUES);
        case 1:
            return ferry_test::make_packet(req, KRPC_FS_API_DUMP_DOWNLOADDB);
        case 2:
            return ferry_test::make_packet(req, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT,
                                           [&](packet_t* p) {
                                               packet_add_string(p, "/b.txt");
                                               packet_add_string(p, "user.state");
                                           });
        case 3:
            return ferry_test::make_packet(req, KRPC_FS_API_GET_SYNCAGENT_ATTR,
                                           [](packet_t* p) { packet_add_string(p, "version"); });
        case 4:
            return ferry_test::make_packet(req, KRPC_FS_API_MKDIR, [&](packet_t* p) {
                packet_add_string(p, name.c_str());
                packet_add_int64(p, 1700000000);
            });
        case 5:
            return ferry_test::make_packet(req, KRPC_FS_API_RMDIR, [&](packet_t* p) {
                packet_add_string(p, name.c_str());
                packet_add_int64(p, 1700000000);
            });
        default:
            return ferry_test::make_packet(req, KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD,
                                           [](packet_t* p) { packet_add_uint8(p, 1); });
    }
}

void packet_client(const std::string& sock, int id, std::chrono::steady_clock::time_point end,
                   totals& t) {
    // A fixed seed per client repeats the same sequence of requests on each run, and differs
    // between clients: client 3 starts from 3 * 7919 + 1 = 23758.
    std::mt19937 rng(static_cast<unsigned>(id) * 7919u + 1);
    ferry_test::PacketClient c(sock);
    uint32_t req = 1;
    while (std::chrono::steady_clock::now() < end) {
        if (!c.connected()) {
            t.lost++;
            return;
        }
        PacketPtr p = random_request(rng, req, id);
        // A failed send may have left part of a packet on the stream, so the client gives up here.
        // Each way out of this loop by return adds exactly one to lost.
        if (!c.send(p.get())) {
            t.lost++;
            return;
        }
        // Only one request is open at a time, so any other number belongs to an earlier one. While
        // waiting for 5, a second answer to 4 is counted as duplicated and the wait goes on, with
        // a fresh time bound for the next packet.
        for (;;) {
            PacketPtr a(c.receive(kAnswerBound));
            if (!a) {
                t.lost++;
                return;  // the stream is out of step from here on
            }
            if (a->req != req) {
                t.duplicated++;  // an answer to an earlier request, again
                continue;
            }
            t.served++;
            if (ferry_test::answer_of(a.get()).first != 0) t.errors++;
            break;
        }
        ++req;
    }
    // Nothing may follow the last answer.
    while (PacketPtr extra{c.receive(300ms)}) t.duplicated++;
}

// Reads files of the mount whole: downloads through the filesystem, the
// agent and the sync daemon, until each file is cached.
void mount_reader(const std::string& mnt, int id, std::chrono::steady_clock::time_point end,
                  totals& t) {
    // Seeded by id, so each reader repeats its own order of files from run to run.
    std::mt19937 rng(static_cast<unsigned>(id) + 17u);
    std::vector<char> buf(64 * 1024);
    while (std::chrono::steady_clock::now() < end) {
        const std::string path = mnt + "/docs/f" + std::to_string(rng() % kFiles);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        size_t total = 0;
        // Starts at -1 so that a failed open looks like a failed read. After a complete read it is
        // 0, the end of the file.
        ssize_t n = -1;
        if (fd >= 0) {
            while ((n = read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
            close(fd);
        }
        t.reads++;
        // A short file counts as a failure even when no call reported an error: the total must be
        // exactly 256 * 1024 = 262144 bytes. The content itself is not compared.
        if (fd < 0 || n < 0 || total != kFileSize) t.read_errors++;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 120, clients = 32;
    // Options are taken in pairs, so an unknown option is skipped with its value and a last option
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--clients"))
            clients = std::atoi(argv[i + 1]);
    }
    // Writing to a closed pipe or socket then returns an error instead of ending the run.
    // PacketClient already asks for this on each send; this covers the rest of the process.
    signal(SIGPIPE, SIG_IGN);
    ferry_test::TempDir dir;
    const std::string sock = dir / "ferryd.sock", mnt = dir / "mnt", cache = dir / "cache",
                      cloud = dir / "cloud", conf = dir / "conf.json",
                      sync_sock = dir / "sync.sock", sync_pid = dir / "zbsyncagent_soak.pid",
                      agent_log = dir / "ferryd.err";
    // The order matters: mkdir makes one level only, so the cloud folder must come before its docs
    // subfolder.
    for (const std::string& p : {mnt, cache, cloud, cloud + "/docs"}) mkdir(p.c_str(), 0755);
    // The names f0 to f63 and the size must match what mount_reader opens and expects. Each file
    // repeats one letter, so f27 is filled with 'b' (27 % 26 = 1).
    for (int i = 0; i < kFiles; ++i)
        ferry_test::write_file(cloud + "/docs/f" + std::to_string(i),
                               std::string(kFileSize, static_cast<char>('a' + i % 26)));
    ferry_test::write_file(cloud + "/b.txt", "small");
    ferry_test::write_file(conf, "{\"ferryd-sock\": \"" + sock + "\", \"syncagent-sock\": \"" +
                                     sync_sock + "\", \"cache\": \"" + cache +
                                     "\", \"pidfile\": \"" + (dir / "ferryd.pid") +
                                     "\", \"log-level\": 2}");
    const std::string agent = ferry_test::bin_path("ferryd");
    // The shell passes its remaining arguments to the agent, $0 being the agent's path, and exec
    // lets the agent take over the shell's process id. The word "ready" is printed before the
    // agent runs, so it says nothing about the socket; that is why the socket file is awaited
    // separately below.
    const std::string script =
        "echo ready; ZB_RUN_DIR='" + dir.path() + "' exec \"$0\" \"$@\" 2>>'" + agent_log + "'";
    const char* agent_argv[] = {"/bin/sh", "-c",         script.c_str(), agent.c_str(),
                                "-S",      "soak",       "-m",           mnt.c_str(),
                                "-F",      conf.c_str(), "-d",           nullptr};
    standin_t* a = nullptr;
    if (standin_start(agent_argv, 10000, &a) != 0) return 1;
    standin_ptr agent_proc(a);
    if (!ferry_test::wait_until([&] { return ferry_test::file_exists(sock); })) {
        std::fprintf(stderr, "soak: the agent did not start:\n%s\n",
                     ferry_test::read_file(agent_log).c_str());
        return 1;
    }
    const pid_t agent_pid = standin_pid(agent_proc.get());

    // fs stays empty when there is no mount. On an early return sync is destroyed before fs, and
    // both before agent_proc, the same order as the explicit resets at the end.
    standin_ptr fs, sync;
    char why[256];
    const bool mounted = standin_fuse_usable(why, sizeof why);
    if (mounted) {
        zbfs_standin_args_t fa{};
        fa.mountpoint = mnt.c_str();
        fa.cachedir = cache.c_str();
        fa.agent_sock = sock.c_str();
        fa.chunk_power = 16;
        const std::string fs_log = dir / "zbfs.log";
        const char* fs_extra[] = {"--log", fs_log.c_str(), nullptr};
        fa.extra = fs_extra;
        standin_t* f = nullptr;
        if (zbfs_standin_start(&fa, 10000, &f) != 0) return 1;
        fs.reset(f);
    } else {
        std::fprintf(stderr, "soak: no FUSE mount (%s); packet clients only\n", why);
    }
    syncagent_standin_args_t sa{};
    sa.sock = sync_sock.c_str();
    sa.agent_sock = sock.c_str();
    sa.cloud = cloud.c_str();
    sa.pidfile = sync_pid.c_str();
    const std::string sync_log = dir / "sync.log";
    const char* sync_extra[] = {"--log", sync_log.c_str(), nullptr};
    sa.extra = sync_extra;
    standin_t* y = nullptr;
    if (syncagent_standin_start(&sa, 10000, &y) != 0) return 1;
    sync.reset(y);
    // Must come before the readers start, because mount_reader counts a file it cannot open as a
    // read error. Without a mount nobody reads the files, so there is no wait.
    if (mounted && standin_wait_line(sync.get(), "synced", 30000) != 0) {
        std::fprintf(stderr, "soak: the sync stand-in never synced\n");
        return 1;
    }

    totals t;
    agent_figures fig;
    // Computed once, so that all clients stop starting new work at the same moment however late
    // their thread began.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            // VmHWM is the kernel's own high-water mark, so no memory peak is missed between
            // samples. The descriptor count is momentary, so a rise shorter than the 200 ms pause
            // can go unseen. The -1 of a failed sample never replaces a peak, since peaks start at
            // 0.
            const long rss = status_kb(agent_pid, "VmHWM:");
            const long fds = count_fds(agent_pid);
            if (rss > fig.peak_rss_kb) fig.peak_rss_kb = rss;
            if (fds > fig.peak_fds) fig.peak_fds = fds;
            std::this_thread::sleep_for(200ms);
        }
    });
    std::vector<std::thread> threads;
    // A quarter of the clients, rounded down: 32 clients give 8 readers and 24 packet clients, and
    // fewer than 4 give no readers at all.
    const int readers = mounted ? clients / 4 : 0;
    for (int i = 0; i < clients; ++i) {
        if (i < readers)
            threads.emplace_back(mount_reader, mnt, i, end, std::ref(t));
        else
            threads.emplace_back(packet_client, sock, i, end, std::ref(t));
    }
    // Can last beyond the end time, as a client finishes the request it has open, up to the answer
    // bound. The counters are passed by reference, so all threads must be joined before t goes out
    // of scope.
    for (auto& th : threads) th.join();
    std::this_thread::sleep_for(1s);  // let the agent settle before the last sample
    const long fds_at_end = count_fds(agent_pid);
    // The flag must be cleared before the join, or the sampler would loop for ever.
    sampling = false;
    sampler.join();
    const bool alive = kill(agent_pid, 0) == 0;

    std::printf("soak: %d s, %d clients (%d reading the mount%s)\n", seconds, clients, readers,
                mounted ? "" : ", not mounted");
    std::printf("  requests served     %ld (%.0f/s)\n", t.served.load(),
                static_cast<double>(t.served) / seconds);
    std::printf("  error answers       %ld\n", t.errors.load());
    std::printf("  answers lost        %ld\n", t.lost.load());
    std::printf("  answers duplicated  %ld\n", t.duplicated.load());
    std::printf("  mount reads         %ld (%ld failed)\n", t.reads.load(), t.read_errors.load());
    std::printf("  agent peak RSS      %ld kB\n", fig.peak_rss_kb.load());
    std::printf("  agent descriptors   peak %ld, at end %ld\n", fig.peak_fds.load(), fds_at_end);
    std::printf("  agent running       %s\n", alive ? "yes" : "NO");
    sync.reset();
    fs.reset();
    agent_proc.reset();
    // Failed mount reads fail the run as well, while error answers do not: they are only reported.
    const bool ok = alive && t.lost == 0 && t.duplicated == 0 && t.read_errors == 0;
    if (!ok) {
        std::fprintf(stderr, "soak: FAILED; the agent's log ends:\n%s\n",
                     ferry_test::read_file(agent_log).substr(0, 4000).c_str());
    }
    return ok ? 0 : 1;
}
