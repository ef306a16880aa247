// Soak run: mixed traffic from many clients through the real agent, the
// stand-in sync daemon and (when this process may mount FUSE) the stand-in
// filesystem, for a set time. Reports requests served, error answers,
// answers lost or duplicated, and the agent's peak resident memory and
// descriptors. Exit status 0 only when nothing was lost or duplicated and
// the agent is still up.
//
// With --restarts N the agent runs under the service manager stand-in and
// is restarted N times, one every --restart-every seconds, while --parked
// readers (100 by default then) wait on downloads in flight: each reads two
// files of their own, which the sync stand-in's one transfer worker serves
// slowly enough to last through the restarts. It also reports every read of
// theirs, the upstream downloads per file (one each), what the table and
// the store hold at the end, and the agent's descriptors and memory idle
// before the first restart and after the last.
//   ferry_soak [--seconds N] [--clients N] [--restarts N] [--restart-every S] [--parked N]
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

#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "standins/harness.h"
#include "test_support.h"
#include "zbpacket/krpc.h"

using namespace std::chrono_literals;
using ferry_test::PacketPtr;

namespace {

// Shared by main, which writes docs/f0 to docs/f63, and by mount_reader, which picks names with
// rng() % kFiles, so the two stay in step when the count changes. The size is also what a whole
// read is checked against.
constexpr int kFiles = 64;
constexpr size_t kFileSize = 256 * 1024;
constexpr auto kAnswerBound = 30s;  // an answer later than this counts as lost

// One object is shared by the client and reader threads, hence the atomics; main reads it for the
// report after joining them. Error answers are only reported, while lost, duplicated and
// read_errors each fail the run. Failures of parked readers are kept in a counter of their own,
// though their reads are added to reads here.
struct totals {
    std::atomic<long> served{0}, errors{0}, lost{0}, duplicated{0}, reads{0}, read_errors{0};
};

// Written by the sampler thread alone, so its compare-then-store needs no atomic exchange.
struct agent_figures {
    std::atomic<long> peak_rss_kb{0}, peak_fds{0};
};

// The key must include the colon, because the number is parsed straight after it: from "VmRSS:
// 5120 kB" with key "VmRSS:", atol skips the blanks and stops at the unit, giving 5120. A process
// that has gone, or a key that is not there, gives -1.
long status_kb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
    return -1;
}

// The error_code forms keep a process that ends during the walk from throwing here. Such a walk
// gives -1, which the sampler's maximum ignores.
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
    // Eight names per client, so mkdir and rmdir of one client keep meeting the same names, while
    // two clients never touch each other's: client 3 uses "/soak-3-0" to "/soak-3-7".
    const std::string name = "/soak-" + std::to_string(client) + "-" + std::to_string(rng() % 8);
    switch (rng() % 7) {
        case 0:
            return ferry_test::make_packet(req, KRPC_FS_API_DUMP_QUEUES);
        case 1:
            return ferry_test::make_packet(req, KRPC_FS_API_DUMP_DOWNLOADDB);
        case 2:
            // The path is the small file main puts at the root of the cloud folder.
            return ferry_test::make_packet(req, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT,
                                           [&](packet_t* p) {
                                               packet_add_string(p, "/b.txt");
                                               packet_add_string(p, "user.state");
                                           });
        case 3:
            return ferry_test::make_packet(req, KRPC_FS_API_GET_SYNCAGENT_ATTR,
                                           [](packet_t* p) { packet_add_string(p, "version"); });
        case 4:
            // Capturing name by reference is fine because make_packet runs the callback before it
            // returns.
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

// Keeps one request in flight on one connection, so the next answer must carry the number just
// sent. A failed connection, a failed send or a missing answer counts as one lost answer and ends
// this client, since nothing later on the stream could be matched reliably.
void packet_client(const std::string& sock, int id, std::chrono::steady_clock::time_point end,
                   totals& t) {
    // The seed depends on the id alone, so each client sends the same sequence of requests in
    // every run; only the timing differs.
    std::mt19937 rng(static_cast<unsigned>(id) * 7919u + 1);
    ferry_test::PacketClient c(sock);
    uint32_t req = 1;
    while (std::chrono::steady_clock::now() < end) {
        // Counted as a loss so that a client that could not connect makes the run fail instead of
        // silently doing nothing.
        if (!c.connected()) {
            t.lost++;
            return;
        }
        PacketPtr p = random_request(rng, req, id);
        if (!c.send(p.get())) {
            t.lost++;
            return;
        }
        for (;;) {
            PacketPtr a(c.receive(kAnswerBound));
            if (!a) {
                t.lost++;
                return;  // the stream is out of step from here on
            }
            // Waiting for 5 and getting 4 counts one duplicate and reads on for 5. Each further
            // receive gets the full time bound again.
            if (a->req != req) {
                t.duplicated++;  // an answer to an earlier request, again
                continue;
            }
            t.served++;
            // An error answer is still an answer: it counts as served as well, and does not fail
            // the run.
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
    // Fixed per id, so the order of files a reader picks repeats from run to run.
    std::mt19937 rng(static_cast<unsigned>(id) + 17u);
    std::vector<char> buf(64 * 1024);
    // The end time is looked at only between files, so a read under way at the end is finished and
    // counted.
    while (std::chrono::steady_clock::now() < end) {
        const std::string path = mnt + "/docs/f" + std::to_string(rng() % kFiles);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        size_t total = 0;
        ssize_t n = -1;
        if (fd >= 0) {
            while ((n = read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
            close(fd);
        }
        t.reads++;
        // n is 0 after a clean end of file and negative after a failed read. A short file is an
        // error too; the bytes themselves are compared only by the parked readers.
        if (fd < 0 || n < 0 || total != kFileSize) t.read_errors++;
    }
}

// Files the parked readers read, each once: big enough to be downloaded in
// many chunks.
constexpr size_t kParkedFileSize = 16 * 4096;

// Computed from the file number alone, so main can write the cloud's copy and a reader can rebuild
// the expected bytes without sharing memory. The i / 509 term makes chunks differ: i * 7 repeats
// every 256 bytes, so without it every 4096-byte chunk of a file would be the same. In file 0,
// byte 0 is 0 and byte 4096 is 8, so a chunk stored at the wrong offset is noticed.
std::string parked_bytes(int file) {
    std::string s(kParkedFileSize, '\0');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char>((i * 7 + static_cast<size_t>(file) * 13 + i / 509) & 0xff);
    return s;
}

// Two files of its own, read whole once each, checked against the cloud's.
void parked_reader(const std::string& mnt, int id, totals& t, std::atomic<long>& failed) {
    for (int k = 0; k < 2; ++k) {
        // Reader 3 reads p6 and p7. No two readers share a file, so a file requested twice from
        // the sync daemon was downloaded again, not merely wanted by two readers.
        const int file = id * 2 + k;
        const std::string want = parked_bytes(file);
        std::string got(want.size(), '\0');
        const int fd =
            open((mnt + "/parked/p" + std::to_string(file)).c_str(), O_RDONLY | O_CLOEXEC);
        size_t n = 0;
        while (fd >= 0 && n < got.size()) {
            // A read may return less than asked, so the loop goes on from n until the buffer is
            // full. An error or an early end leaves n short, which the check below counts as a
            // failure.
            const ssize_t r = pread(fd, got.data() + n, got.size() - n, static_cast<off_t>(n));
            if (r <= 0) break;
            n += static_cast<size_t>(r);
        }
        if (fd >= 0) close(fd);
        t.reads++;
        // A file that would not open leaves n at 0 and is counted here too.
        if (n != want.size() || got != want) failed++;
    }
}

// Asks the agent over a connection of its own for the download table and takes one number from the
// JSON text of the answer. Each failure on the way gives -1, which is not 0 and so fails the check
// on restarts just as leftover records would.
int64_t waiting_records(const std::string& sock) {
    ferry_test::PacketClient c(sock);
    if (!c.send(ferry_test::make_packet(7, KRPC_FS_API_DUMP_DOWNLOADDB).get())) return -1;
    PacketPtr a(c.receive());
    if (!a) return -1;
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and is
    // caught by the next test.
    const auto json = nlohmann::json::parse(ferry_test::answer_of(a.get()).second, nullptr, false);
    if (!json.is_object() || !json.contains("number of waiting events")) return -1;
    return json["number of waiting events"].get<int64_t>();
}

// Download requests the sync stand-in logged, by the file they name.
std::map<std::string, int> downloads_by_file(const std::string& request_log) {
    std::map<std::string, int> by_file;
    const std::string text = ferry_test::read_file(request_log);
    // Takes the first quoted text starting with a slash after the operation's name. Excluding
    // newlines keeps a match inside one log line, and the bracket straight after the name keeps
    // out operations whose names merely begin the same way.
    const std::regex line("op=KRPC_SYNC_API_DOWNLOAD\\([0-9]+\\)[^\\n]*?\"(/[^\"]+)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it)
        by_file[(*it)[1]]++;
    return by_file;
}

// The agent now running: its process under the service manager, from the
// manager's latest "ready" line.
pid_t current_agent(standin_t* manager, int generation) {
    // The generation and " pid=" are both part of the prefix, so generation 1 does not match
    // "ready 10 pid=". For "ready 2 pid=4711" the number parsed after the prefix is 4711; with no
    // such line the result is -1.
    const std::string prefix = "ready " + std::to_string(generation) + " pid=";
    const std::string line = standin_last_line(manager, prefix.c_str());
    return line.empty() ? -1 : static_cast<pid_t>(std::atol(line.c_str() + prefix.size()));
}

}  // namespace

int main(int argc, char** argv) {
    // A negative parked means the option was not given, which keeps an explicit 0 apart from the
    // default.
    int seconds = 120, clients = 32, restarts = 0, parked = -1;
    double every = 3;
    // Options are taken in pairs of name and value. An unknown name is passed over together with
    // its value, and a last argument without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--clients"))
            clients = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--restarts"))
            restarts = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--restart-every"))
            every = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--parked"))
            parked = std::atoi(argv[i + 1]);
    }
    if (parked < 0) parked = restarts > 0 ? 100 : 0;
    // Replaces any --seconds given: 5 restarts every 3 seconds make 17 seconds, so that the
    // clients' traffic spans the planned restarts and a little more.
    if (restarts > 0) seconds = static_cast<int>(restarts * every) + 2;
    // Writing to a peer that has gone then fails with an error that can be counted, instead of
    // ending the whole run.
    signal(SIGPIPE, SIG_IGN);
    // Declared before the processes, so on an early return it is destroyed after them and the
    // folder is not deleted under their sockets and logs.
    ferry_test::TempDir dir;
    const std::string sock = dir / "ferryd.sock", mnt = dir / "mnt", cache = dir / "cache",
                      cloud = dir / "cloud", conf = dir / "conf.json",
                      sync_sock = dir / "sync.sock", sync_pid = dir / "zbsyncagent_soak.pid",
                      agent_log = dir / "ferryd.err", request_log = dir / "requests.log";
    // Parents stand before children in this list, since mkdir creates one level only.
    for (const std::string& p : {mnt, cache, cloud, cloud + "/docs", cloud + "/parked"})
        mkdir(p.c_str(), 0755);
    // Each file is one letter repeated: f0 is all 'a', and f27 is all 'b'.
    for (int i = 0; i < kFiles; ++i)
        ferry_test::write_file(cloud + "/docs/f" + std::to_string(i),
                               std::string(kFileSize, static_cast<char>('a' + i % 26)));
    for (int i = 0; i < parked * 2; ++i)
        ferry_test::write_file(cloud + "/parked/p" + std::to_string(i), parked_bytes(i));
    ferry_test::write_file(cloud + "/b.txt", "small");
    ferry_test::write_file(conf, "{\"ferryd-sock\": \"" + sock + "\", \"syncagent-sock\": \"" +
                                     sync_sock + "\", \"cache\": \"" + cache +
                                     "\", \"pidfile\": \"" + (dir / "ferryd.pid") +
                                     "\", \"log-level\": 2}");
    const std::string agent = ferry_test::bin_path("ferryd");
    std::vector<std::string> args;
    // In this mode the process started is the service manager and the agent is its child, so the
    // agent's own pid has to come from the manager's log lines.
    if (restarts > 0) {
        // Run as systemd runs the unit, with a descriptor store.
        args = {standin_program("servicemgr-standin"),
                "--notify-socket",
                dir / "notify.sock",
                "--fdstore",
                "65536",
                "--log",
                agent_log,
                "--",
                "/usr/bin/env",
                "ZB_RUN_DIR=" + dir.path(),
                agent,
                "-S",
                "soak",
                "-m",
                mnt,
                "-F",
                conf,
                "-d",
                "-l",
                "3"};
    } else {
        // The shell prints "ready" before the agent runs, so the wait for the socket below is what
        // shows that the agent is up. exec replaces the shell, so the pid of the started process
        // is the agent's. The first argument after the script becomes $0, the agent's path, and
        // the rest become "$@".
        args = {
            "/bin/sh",
            "-c",
            "echo ready; ZB_RUN_DIR='" + dir.path() + "' exec \"$0\" \"$@\" 2>>'" + agent_log + "'",
            agent,
            "-S",
            "soak",
            "-m",
            mnt,
            "-F",
            conf,
            "-d"};
    }
    // These pointers lead into the strings of args, which must stay unchanged until the process
    // has been started.
    std::vector<const char*> agent_argv;
    for (const std::string& arg : args) agent_argv.push_back(arg.c_str());
    agent_argv.push_back(nullptr);
    standin_t* a = nullptr;
    if (standin_start(agent_argv.data(), 10000, &a) != 0) return 1;
    standin_ptr agent_proc(a);
    if (!ferry_test::wait_until([&] { return ferry_test::file_exists(sock); })) {
        std::fprintf(stderr, "soak: the agent did not start:\n%s\n",
                     ferry_test::read_file(agent_log).c_str());
        return 1;
    }
    int generation = 1;
    // Atomic because the sampler thread reads it while main moves it to the new process after a
    // restart.
    std::atomic<pid_t> agent_pid{restarts > 0 ? current_agent(agent_proc.get(), 1)
                                              : standin_pid(agent_proc.get())};

    // Declared after agent_proc, so an early return ends the sync daemon first, then the
    // filesystem, then the agent, the same order as at the end of main.
    standin_ptr fs, sync;
    char why[256];
    const bool mounted = standin_fuse_usable(why, sizeof why);
    if (mounted) {
        zbfs_standin_args_t fa{};
        fa.mountpoint = mnt.c_str();
        fa.cachedir = cache.c_str();
        fa.agent_sock = sock.c_str();
        // A power of two: 12 gives 4096-byte chunks, so a parked file takes 16 of them; 16 gives
        // chunks of 65536 bytes.
        fa.chunk_power = restarts > 0 ? 12 : 16;
        const std::string fs_log = dir / "zbfs.log";
        const char* fs_extra[] = {"--log", fs_log.c_str(), nullptr};
        fa.extra = fs_extra;
        standin_t* f = nullptr;
        if (zbfs_standin_start(&fa, 10000, &f) != 0) return 1;
        fs.reset(f);
    } else {
        std::fprintf(stderr, "soak: no FUSE mount (%s); packet clients only\n", why);
        // Parked readers need the mount. The restarts still take place without them, under the
        // packet clients' load alone.
        parked = 0;
    }
    // The one transfer worker of the sync stand-in serves the parked readers'
    // files one after the other, over the whole run of restarts.
    const int chunks = static_cast<int>(kParkedFileSize / 4096) * parked * 2 +
                       static_cast<int>(kFiles * kFileSize / 4096);
    // Spreads those chunks over the restarts: 5 restarts every 3 seconds give 15000 ms / 7296,
    // rounded down to 2 ms a chunk. The lower bound of 1 keeps a delay when the division gives 0.
    // Without restarts there is no delay.
    const std::string chunk_delay = std::to_string(
        restarts > 0 && chunks > 0 ? std::max(1, static_cast<int>(restarts * every * 1000 / chunks))
                                   : 0);
    syncagent_standin_args_t sa{};
    sa.sock = sync_sock.c_str();
    sa.agent_sock = sock.c_str();
    sa.cloud = cloud.c_str();
    sa.pidfile = sync_pid.c_str();
    sa.request_log = request_log.c_str();
    const std::string sync_log = dir / "sync.log";
    const char* sync_extra[] = {"--log", sync_log.c_str(), "--chunk-delay-ms", chunk_delay.c_str(),
                                nullptr};
    sa.extra = sync_extra;
    standin_t* y = nullptr;
    if (syncagent_standin_start(&sa, 10000, &y) != 0) return 1;
    sync.reset(y);
    if (mounted && standin_wait_line(sync.get(), "synced", 30000) != 0) {
        std::fprintf(stderr, "soak: the sync stand-in never synced\n");
        return 1;
    }
    {
        // The link to the sync daemon open, as it stays once used.
        ferry_test::PacketClient c(sock);
        // One answered request makes the agent open its link before the idle figures are taken.
        // Otherwise that descriptor would appear only later and look like a leak at the end.
        c.send(ferry_test::make_packet(1, KRPC_FS_API_GET_SYNCAGENT_ATTR, [](packet_t* p) {
                   packet_add_string(p, "version");
               }).get());
        PacketPtr answer(c.receive());
    }
    // The client above has just closed; the pause gives the agent time to drop its side before its
    // descriptors are counted.
    std::this_thread::sleep_for(500ms);
    const long idle_fds_before = count_fds(agent_pid);
    const long idle_rss_before = status_kb(agent_pid, "VmRSS:");

    totals t;
    agent_figures fig;
    std::atomic<long> parked_failed{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            // VmHWM is the kernel's own peak for one process, but it starts afresh with each
            // restarted agent, so the maximum is kept across them. Descriptors have no such peak,
            // and a rise that comes and goes between two samples is not seen.
            const long rss = status_kb(agent_pid, "VmHWM:");
            const long fds = count_fds(agent_pid);
            if (rss > fig.peak_rss_kb) fig.peak_rss_kb = rss;
            if (fds > fig.peak_fds) fig.peak_fds = fds;
            std::this_thread::sleep_for(200ms);
        }
    });
    std::vector<std::thread> threads;
    // A quarter of the clients read the mount: of 32, ids 0 to 7 do and the other 24 send packets.
    const int readers = mounted ? clients / 4 : 0;
    for (int i = 0; i < clients; ++i) {
        if (i < readers)
            threads.emplace_back(mount_reader, mnt, i, end, std::ref(t));
        else
            threads.emplace_back(packet_client, sock, i, end, std::ref(t));
    }
    // These get no end time, so joining them below waits for their downloads however long they
    // take.
    for (int i = 0; i < parked; ++i)
        threads.emplace_back(parked_reader, mnt, i, std::ref(t), std::ref(parked_failed));
    int restarted = 0;
    double slowest_restart_ms = 0;
    for (int i = 0; i < restarts; ++i) {
        std::this_thread::sleep_for(std::chrono::duration<double>(every));
        const auto t0 = std::chrono::steady_clock::now();
        // The signal goes to the service manager, not to the agent. The manager's next "ready"
        // line, with the generation one higher, tells that the new agent has taken over.
        kill(standin_pid(agent_proc.get()), SIGHUP);
        const std::string ready = "ready " + std::to_string(generation + 1) + " pid=";
        // Giving up here leaves restarted below restarts, which fails the run after the threads
        // have been joined.
        if (standin_wait_line(agent_proc.get(), ready.c_str(), 60000) != 0) break;
        slowest_restart_ms = std::max(slowest_restart_ms, std::chrono::duration<double, std::milli>(
                                                              std::chrono::steady_clock::now() - t0)
                                                              .count());
        // Until this store the sampler may still ask for the old process; the -1 it then gets
        // changes no peak.
        agent_pid = current_agent(agent_proc.get(), ++generation);
        restarted++;
    }
    for (auto& th : threads) th.join();
    std::this_thread::sleep_for(1s);  // let the agent settle before the last sample
    const long fds_at_end = count_fds(agent_pid);
    const long rss_at_end = status_kb(agent_pid, "VmRSS:");
    sampling = false;
    sampler.join();
    // Signal 0 sends nothing and only tests whether the process exists.
    const bool alive = kill(agent_pid, 0) == 0;
    // Asked once the clients and readers have finished, when no download should be waiting any
    // more.
    const int64_t left_parked = waiting_records(sock);
    long stored = 0;
    if (restarts > 0) {
        // Asks the manager to log how many descriptors its store holds. If no such line arrives,
        // stored becomes -1 and the check on restarts fails.
        kill(standin_pid(agent_proc.get()), SIGUSR2);
        standin_wait_line(agent_proc.get(), "store 1 n=", 10000);
        const std::string line = standin_last_line(agent_proc.get(), "store 1 n=");
        stored = line.empty() ? -1 : std::atol(line.c_str() + strlen("store 1 n="));
    }
    int files = 0, downloaded_again = 0;
    for (const auto& [file, n] : downloads_by_file(request_log)) {
        files++;
        if (n > 1) downloaded_again++;
    }

    std::printf("soak: %d s, %d clients (%d reading the mount%s)\n", seconds, clients, readers,
                mounted ? "" : ", not mounted");
    std::printf("  requests served     %ld (%.0f/s)\n", t.served.load(),
                static_cast<double>(t.served) / seconds);
    std::printf("  error answers       %ld\n", t.errors.load());
    std::printf("  answers lost        %ld\n", t.lost.load());
    std::printf("  answers duplicated  %ld\n", t.duplicated.load());
    std::printf("  mount reads         %ld (%ld failed)\n", t.reads.load(),
                t.read_errors.load() + parked_failed.load());
    std::printf("  agent peak RSS      %ld kB\n", fig.peak_rss_kb.load());
    std::printf("  agent descriptors   peak %ld, at end %ld\n", fig.peak_fds.load(), fds_at_end);
    std::printf("  agent running       %s\n", alive ? "yes" : "NO");
    bool restarts_ok = true;
    if (restarts > 0) {
        // The agent may end with no more descriptors than it had when idle before the first
        // restart, and with at most half as much memory again: 20000 kB before allows 30000 kB
        // after.
        restarts_ok = restarted == restarts && parked_failed == 0 && downloaded_again == 0 &&
                      left_parked == 0 && stored == 0 && fds_at_end <= idle_fds_before &&
                      rss_at_end <= idle_rss_before * 3 / 2;
        std::printf("  restarts            %d of %d (slowest %.0f ms to ready)\n", restarted,
                    restarts, slowest_restart_ms);
        std::printf("  parked readers      %d, %d reads (%ld failed)\n", parked, parked * 2,
                    parked_failed.load());
        std::printf("  files downloaded    %d, %d of them more than once\n", files,
                    downloaded_again);
        std::printf("  left in the table   %lld records\n", static_cast<long long>(left_parked));
        std::printf("  left in the store   %ld descriptors\n", stored);
        std::printf("  agent idle          before %ld descriptors, %ld kB; after %ld, %ld kB\n",
                    idle_fds_before, idle_rss_before, fds_at_end, rss_at_end);
        // What the restarts had to carry: the largest take-over.
        const std::string log = ferry_test::read_file(agent_log);
        const std::regex taken(
            "took over ([0-9]+) connections, ([0-9]+) requests and ([0-9]+) records");
        // The three figures come from one log line, the one with the most records; among equals
        // the later line wins. They are not separate maxima.
        long most[3] = {0, 0, 0};
        for (auto it = std::sregex_iterator(log.begin(), log.end(), taken);
             it != std::sregex_iterator(); ++it)
            if (std::stol((*it)[3]) >= most[2])
                for (int k = 0; k < 3; ++k) most[k] = std::stol((*it)[k + 1]);
        std::printf("  largest take-over   %ld connections, %ld requests, %ld records\n", most[0],
                    most[1], most[2]);
    }
    // All three processes are ended before dir deletes the folder that holds their sockets, logs
    // and mount point.
    sync.reset();
    fs.reset();
    agent_proc.reset();
    const bool ok = alive && t.lost == 0 && t.duplicated == 0 && t.read_errors == 0 && restarts_ok;
    if (!ok) {
        const std::string log = ferry_test::read_file(agent_log);
        // Prints at most the last 4000 bytes: a log of 10000 bytes is shown from byte 6000, a
        // shorter one whole. It has to be printed now, because the log goes with the folder.
        std::fprintf(stderr, "soak: FAILED; the agent's log ends:\n%s\n",
                     log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    }
    return ok ? 0 : 1;
}
