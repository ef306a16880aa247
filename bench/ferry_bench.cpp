// The benchmark driver behind `make bench`: runs the real agent and, in the
// same run, the baseline each figure is compared with, alternating the two
// round by round on a shared (noisy) machine, and prints one Markdown table
// of medians with their min and max. Figures are ratios against their
// baselines, never absolute goals. Main thread only, except the reader and
// client threads it starts itself.
//
//   ferry_bench [--quick] [--rounds N] [--seconds S] [--only NAME]
//
// --quick (or BENCH_QUICK=1): one round, short runs, 200 readers, a tenth of
// the connections and records: a smoke check of the whole suite.
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standins/harness.h"
#include "test_support.h"
#include "zbcommon/paths.h"
#include "zbcommon/status.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using clk = std::chrono::steady_clock;

namespace {

// Settings of one run, filled by parse_args before anything is measured and only read after that.
// Each selected group of figures starts the processes it needs, runs its rounds, collects one
// figure per round for the agent and one for its baseline in a row, and appends its rows to
// g_rows. When the last group is done, main has print_table turn them into medians and ratios. The
// defaults here are the full run; the quick run replaces them with smaller ones.
struct options {
    bool quick = false;
    int rounds = 5;
    double seconds = 1.0;  // length of one timed run
    int readers = 1000;
    int idle_connections = 10000;
    int parked_records = 100000;
    std::string only;
};
options g_opt;

double seconds_since(clk::time_point t) {
    return std::chrono::duration<double>(clk::now() - t).count();
}

// ---- one table row ----

struct row {
    row(std::string b, std::string f, std::string u)
        : bench(std::move(b)), figure(std::move(f)), unit(std::move(u)) {}
    // Figures are kept in the row's own unit, so whoever pushes one converts it first: a
    // throughput of 25,000 round trips a second goes into a "k/s" row as 25.
    std::string bench, figure, unit;
    std::vector<double> agent, base;
    // The difference suits figures that start from a level of their own, such as memory: an idle
    // 20 MiB and a peak of 70 MiB print as "+50.0 MiB" rather than as 3.50x.
    bool difference = false;  // agent - baseline instead of agent / baseline
    bool absolute = false;    // the goal is on the agent's figure, the baseline only shown
    std::string goal;
    // Receives the difference or ratio of the two medians, or the agent's median when the row is
    // absolute or has no baseline figures. A goal that needs more than that one number is decided
    // beforehand and captured in a lambda that ignores its argument.
    std::function<bool(double)> met;  // null: reported only
    std::string note;                 // replaces the figures (skipped, failed)
};
// Rows print in the order they were added. Groups push copies, so a row has to be complete, its
// note and its met function included, before it goes in.
std::vector<row> g_rows;

// A row without figures: what kept it from being measured.
void note_row(const std::string& bench, const std::string& figure, const std::string& why) {
    row r(bench, figure, "");
    r.note = why;
    g_rows.push_back(r);
}

// Takes a copy, because the sort must not disturb the caller's order of rounds. Needs at least one
// value: with none, the even branch would index before the start. For 3, 1, 2 it gives 2, and for
// 4, 1, 3, 2 it gives the mean of the middle pair, 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string num(double v) {
    char b[64];
    double a = std::fabs(v);
    if (a >= 100000)
        snprintf(b, sizeof b, "%.0f", v);
    else if (a >= 100)
        snprintf(b, sizeof b, "%.0f", v);
    else if (a >= 10)
        snprintf(b, sizeof b, "%.1f", v);
    else
        snprintf(b, sizeof b, "%.2f", v);
    return b;
}

// One side of a row, for instance "45.7 µs [41.0..52.3]". The spread comes from the same rounds as
// the median, so a single round shows three equal numbers. A side without figures becomes a dash,
// which also keeps median from being called on nothing.
std::string cell(const std::vector<double>& v, const std::string& unit) {
    if (v.empty()) return "—";
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::string u = unit.empty() ? "" : " " + unit;
    return num(median(v)) + u + " [" + num(*lo) + ".." + num(*hi) + "]";
}

void print_table() {
    printf(
        "\n| benchmark | figure | agent (median [min..max]) | baseline (median [min..max]) | "
        "ratio | goal | met |\n|---|---|---|---|---|---|---|\n");
    for (const row& r : g_rows) {
        // A note wins over any figures already collected. The line still fills all seven columns,
        // with the note in the agent's place and the baseline and ratio left blank, and it counts
        // as a goal not met.
        if (!r.note.empty()) {
            printf("| %s | %s | %s | | | %s | no |\n", r.bench.c_str(), r.figure.c_str(),
                   r.note.c_str(), r.goal.c_str());
            continue;
        }
        std::string ratio = "—", met = "—";
        if (!r.agent.empty() && !r.base.empty()) {
            double a = median(r.agent), b = median(r.base);
            // A baseline of zero gives a ratio of 0 instead of a division by zero. With medians of
            // 30 and 20 the row shows 1.50x, or +10.0 and the unit when it is a difference row.
            double q = r.difference ? a - b : (b != 0 ? a / b : 0);
            ratio = r.difference ? (q >= 0 ? "+" : "") + num(q) + " " + r.unit : num(q) + "x";
            // The displayed ratio and the number judged can differ: an absolute row still prints
            // agent over baseline, but its goal sees only the agent's median.
            if (r.met) met = r.met(r.absolute ? a : q) ? "yes" : "no";
        } else if (!r.agent.empty() && r.met) {
            met = r.met(median(r.agent)) ? "yes" : "no";
        }
        printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.bench.c_str(), r.figure.c_str(),
               cell(r.agent, r.unit).c_str(), cell(r.base, r.unit).c_str(), ratio.c_str(),
               r.goal.c_str(), met.c_str());
    }
    fflush(stdout);
}

// CPU time the hypervisor gave to other guests ("steal"), against all CPU
// time, from /proc/stat: a busy host shows here, and makes figures noisy.
struct cpu_ticks {
    double steal = 0, total = 0;
};

// Reads the summary line at the top of /proc/stat. All values stay zero when the file cannot be
// opened or does not give eight numbers, and run_group then reports a steal of 0.
cpu_ticks read_cpu_ticks() {
    cpu_ticks t;
    FILE* f = fopen("/proc/stat", "r");
    if (!f) return t;
    unsigned long long v[8] = {};
    if (fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
               &v[5], &v[6], &v[7]) == 8) {
        // The eight fields are user, nice, system, idle, iowait, irq, softirq and steal, so the
        // sum covers idle time as well and the percentage is of all the CPU time there was.
        for (unsigned long long x : v) t.total += static_cast<double>(x);
        t.steal = static_cast<double>(v[7]);
    }
    fclose(f);
    return t;
}

std::vector<std::pair<std::string, double>> g_steal;  // group, percent

// Runs one group of figures and notes the host's steal meanwhile.
template <typename F>
void run_group(const std::string& name, F group) {
    const cpu_ticks before = read_cpu_ticks();
    group();
    const cpu_ticks after = read_cpu_ticks();
    const double total = after.total - before.total;
    // The counters only grow from boot, so the share for one group is a difference of two
    // readings. If the total went from 1000 to 3000 ticks and steal from 10 to 60, that is 100 *
    // 50 / 2000 = 2.5 percent. A group too short for the counters to move gives 0.
    g_steal.emplace_back(name, total > 0 ? 100 * (after.steal - before.steal) / total : 0);
}

void print_steal() {
    if (g_steal.empty()) return;
    printf(
        "\nHost steal while each group ran (CPU time given to other guests; figures are noisy "
        "when it is high):");
    for (size_t i = 0; i < g_steal.size(); ++i)
        printf("%s %s %.1f%%", i ? "," : "", g_steal[i].first.c_str(), g_steal[i].second);
    printf("\n");
    fflush(stdout);
}

// Progress goes to stderr so that stdout carries nothing but the report. The format must contain
// exactly one %s, since it is handed to fprintf with that one argument.
void progress(const char* fmt, const std::string& what) {
    fprintf(stderr, fmt, what.c_str());
    fflush(stderr);
}

// ---- framed exchanges on Unix sockets ----

int connect_unix(const std::string& path) {
    // The descriptor is close-on-exec, so that the processes the driver starts later do not
    // inherit its client connections and keep them open after the driver has closed them.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd < 0) return -1;
    // A generous liveness bound: a stalled peer ends the run, not the driver.
    struct timeval tv = {30, 0};
    // When the bound runs out, read fails with EAGAIN. recv_all treats that like a closed
    // connection, so every caller sees a stalled peer as an ordinary failed exchange.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Owns one descriptor and closes it on every way out of a scope; -1 stands for none, so the result
// of a failed connect can be wrapped and tested afterwards. Copying is forbidden because two
// owners would close the same number twice, and the second close could hit a descriptor opened in
// between.
struct fd_guard {
    int fd = -1;
    explicit fd_guard(int f) : fd(f) {}
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
};

bool send_all(int fd, const void* p, size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n) {
        // send may take only part of the buffer, so the loop moves on by what was accepted.
        // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE.
        ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        c += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Reads exactly n bytes or fails. End of stream, any error but EINTR and the receive timeout give
// false, and the bytes read until then stay in the buffer with no count of them, so a connection
// is of no use for framed exchanges after a failure.
bool recv_all(int fd, char* p, size_t n) {
    while (n) {
        ssize_t k = read(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Reads one whole packet, whose first four bytes are its total length in big-endian order, those
// four included. Bytes 00 00 01 2c mean 300: the buffer grows to 300 and 296 more are read behind
// the four already there. The buffer is the caller's and is reused, so repeated exchanges settle
// on memory already allocated.
bool recv_frame(int fd, std::vector<char>* buf) {
    buf->resize(14);
    if (!recv_all(fd, buf->data(), 4)) return false;
    auto* u = reinterpret_cast<unsigned char*>(buf->data());
    uint32_t size = uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | u[3];
    // A packet is at least its 14-byte header. The check also keeps size - 4 from wrapping around,
    // and the upper bound of 64 MiB stops a stream that is out of step from demanding a huge
    // buffer.
    if (size < 14 || size > (64u << 20)) return false;
    buf->resize(size);
    return recv_all(fd, buf->data() + 4, size - 4);
}

// Copies the encoded packet, so the result outlives the packet. That lets a caller pass a
// temporary, and lets a timed loop send the same bytes again and again without paying for
// encoding.
std::string bytes_of(const PacketPtr& p) {
    return std::string(p->s->buf, p->s->used);
}

// May give a null pointer for bytes that are no valid packet, which callers check before they look
// at a field.
PacketPtr parse(const std::vector<char>& b) {
    return PacketPtr(packet_parse(b.data(), b.size()));
}

// ---- load generators ----

// p50 of closed-loop round trips on one connection, in µs.
std::optional<double> p50_round_trip(const std::string& sock, const std::string& request,
                                     double seconds) {
    fd_guard c(connect_unix(sock));
    if (c.fd < 0) return std::nullopt;
    std::vector<double> us;
    std::vector<char> buf;
    auto start = clk::now();
    while (seconds_since(start) < seconds) {
        auto t = clk::now();
        // One failed exchange discards the whole run rather than just its sample, since a median
        // over the requests that happened to succeed would hide the failure.
        if (!send_all(c.fd, request.data(), request.size()) || !recv_frame(c.fd, &buf))
            return std::nullopt;
        // The time covers the send and the complete answer. The next request starts only after
        // that, so there is never more than one request under way on this connection.
        us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t).count());
    }
    return median(us);
}

// Round trips per second over `conns` connections, each closed-loop.
std::optional<double> throughput(const std::string& sock, const std::string& request, int conns,
                                 double seconds) {
    std::vector<int> fds;
    for (int i = 0; i < conns; ++i) {
        int fd = connect_unix(sock);
        // Stops at the first refused connection; the count is compared below, and a run with fewer
        // connections than asked for ends as failed. The threads still run then, which leaves one
        // path for joining and closing.
        if (fd < 0) break;
        fds.push_back(fd);
    }
    std::atomic<bool> stop{false}, failed{fds.size() != static_cast<size_t>(conns)};
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    auto start = clk::now();
    for (int fd : fds)
        threads.emplace_back([&, fd] {
            std::vector<char> buf;
            long n = 0;
            // The flag is looked at only between exchanges, so each thread finishes the round trip
            // it has begun and no answer is left unread on the connection.
            while (!stop) {
                if (!send_all(fd, request.data(), request.size()) || !recv_frame(fd, &buf)) {
                    failed = true;
                    break;
                }
                ++n;
            }
            // Each thread counts for itself and adds its sum once at the end, so the shared
            // counter causes no traffic between CPUs while the clock runs.
            done += n;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& t : threads) t.join();
    // Taken after the joins, because the last round trips of the threads end after the flag was
    // set. Counted trips and measured time therefore cover the same span: 50,000 trips that took
    // 1.02 s in all count as 49,020 a second, not 50,000.
    double elapsed = seconds_since(start);
    for (int fd : fds) close(fd);
    if (failed) return std::nullopt;
    return static_cast<double>(done) / elapsed;
}

// Calls `each` with the id and /proc folder of every thread of a process.
template <typename F>
void for_each_thread(pid_t pid, F each) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    // The names in this folder are thread ids, apart from the two dot entries. The listing is a
    // snapshot: a thread that starts or ends during the walk may or may not be visited. For a
    // process that is gone the folder does not open, and the callback is never called.
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') each(std::atoi(e->d_name), dir + "/" + e->d_name);
    closedir(d);
}

// CPU time of every thread of a process, in ns (scheduler statistics).
double cpu_ns(pid_t pid) {
    double total = 0;
    for_each_thread(pid, [&](pid_t, const std::string& task) {
        FILE* f = fopen((task + "/schedstat").c_str(), "r");
        if (!f) return;
        unsigned long long ns = 0;
        // The first number in schedstat is the time spent running, in nanoseconds. A thread that
        // has exited is no longer listed and takes its time out of the sum, so the difference of
        // two readings is meaningful while the threads that do the work stay alive.
        if (fscanf(f, "%llu", &ns) == 1) total += static_cast<double>(ns);
        fclose(f);
    });
    return total;
}

// "VmRSS" or "VmHWM" of a process, in MiB.
double memory_mib(pid_t pid, const char* key) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = text.find(key);
    if (at == std::string::npos) return 0;
    // Skips the key and one more character, then lets strtod pass over the blanks. The kernel
    // reports these values in kB, so "VmRSS:" followed by 20480 comes out as 20.0. A missing key
    // gives 0.
    return std::strtod(text.c_str() + at + strlen(key) + 1, nullptr) / 1024.0;
}

// ---- CPU placement: one report row keeps the load generator, the agent and
// the sync daemon on CPUs of their own ----

struct cpu_split {
    // The set called all is the affinity the driver had at the start. It is what placed puts back
    // afterwards, for the driver and for the other processes alike.
    cpu_set_t all, agent, daemon, load;
};

// The range is half open and counts positions in the list, not CPU numbers. On a machine where the
// driver may use CPUs 4 to 11, positions 0 to 2 select CPUs 4 and 5.
cpu_set_t cpu_set_of(const std::vector<int>& cpus, size_t from, size_t to) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = from; i < to; ++i) CPU_SET(cpus[i], &set);
    return set;
}

// A quarter of the CPUs for the agent, an eighth for the sync daemon, the
// rest for the clients; none with fewer than eight CPUs.
std::optional<cpu_split> split_cpus() {
    cpu_set_t mine;
    // Starts from the CPUs this process may use rather than from those of the machine, so a run
    // inside a restricted set divides only what it was given.
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return std::nullopt;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine)) cpus.push_back(c);
    const size_t n = cpus.size();
    if (n < 8) return std::nullopt;
    // With 8 CPUs the agent gets 2, the sync daemon 1 and the clients 5; with 32 it is 8, 4 and
    // 20. The three ranges follow one another without overlap, which is what keeps the load off
    // the CPUs of the processes being measured.
    const size_t a = std::max<size_t>(2, n / 4), d = std::max<size_t>(1, n / 8);
    return cpu_split{mine, cpu_set_of(cpus, 0, a), cpu_set_of(cpus, a, a + d),
                     cpu_set_of(cpus, a + d, n)};
}

// Binds every thread of `pid` to `set`.
void bind_process(pid_t pid, const cpu_set_t& set) {
    // Affinity belongs to a thread, not to a process, so each existing thread is set in turn. A
    // thread created later inherits the set of the thread that creates it.
    for_each_thread(
        pid, [&](pid_t tid, const std::string&) { sched_setaffinity(tid, sizeof set, &set); });
}

// Runs `load` on the calling thread (and the threads it starts) bound to the
// load CPUs, the given processes to theirs; everything is unbound after.
template <typename F>
auto placed(const cpu_split& cpus, pid_t agent, pid_t daemon, F load) {
    // An agent id of 0 means that no agent takes part, as in the baseline that goes straight to
    // the sync daemon. It has to be skipped, because 0 is not the id of a process to look up under
    // /proc.
    if (agent > 0) bind_process(agent, cpus.agent);
    bind_process(daemon, cpus.daemon);
    // Must come before the load runs: the client threads it creates inherit this thread's affinity
    // and are bound without any further call.
    sched_setaffinity(0, sizeof cpus.load, &cpus.load);
    auto result = load();
    sched_setaffinity(0, sizeof cpus.all, &cpus.all);
    bind_process(daemon, cpus.all);
    if (agent > 0) bind_process(agent, cpus.all);
    return result;
}

// ---- processes under test ----

std::map<std::string, std::string> g_env;

// A running frame_server. The arguments are its mode, the socket it listens on and, when it plays
// the sync daemon, the pidfile. The constructor returns once the socket file is there, so a peer
// has to be declared before whatever connects to it. The destructor ends the process and collects
// it.
struct frame_peer {
    std::unique_ptr<Process> proc;
    frame_peer(const std::vector<std::string>& args, const std::string& sock,
               const std::string& log_dir) {
        std::vector<std::string> argv = {FERRY_BENCH_DIR "/frame_server"};
        argv.insert(argv.end(), args.begin(), args.end());
        proc = std::make_unique<Process>(argv, std::map<std::string, std::string>{}, log_dir);
        wait_until([&] { return file_exists(sock); });
    }
    ~frame_peer() {
        proc->signal(SIGTERM);
        proc->wait();
    }
};

// The agent on its own run folder. `mount`: its filesystem's mount point;
// `extra`: more configuration keys (`, "key": value`).
struct agent_proc {
    // The constructor only settles the paths and writes the configuration; start launches the
    // process. That split lets a sync daemon be started on sync_sock and sync_pidfile before the
    // agent looks for it, and lets restart_rig use the paths and configuration for an agent that
    // the service manager launches.
    std::string dir, sock, sync_sock, sid;
    std::unique_ptr<Process> proc;
    agent_proc(const std::string& run_dir, const std::string& name, const std::string& cache,
               const std::string& extra = "") {
        dir = run_dir;
        sid = name;
        sock = dir + "/" + name + ".sock";
        sync_sock = dir + "/" + name + "-sync.sock";
        write_file(dir + "/" + name + ".json",
                   "{\"ferryd-sock\": \"" + sock + "\", \"syncagent-sock\": \"" + sync_sock +
                       "\", \"cache\": \"" + cache + "\", \"pidfile\": \"" + dir + "/" + name +
                       ".pid\"" + extra + "}");
    }
    // The name is derived from the same id that the agent receives with -S, in the folder it
    // receives as ZB_RUN_DIR, so the id and the folder must be the same on both sides.
    std::string sync_pidfile() const { return dir + "/zbsyncagent_" + sid + ".pid"; }
    bool start(const std::string& mount, const char* level) {
        proc = std::make_unique<Process>(
            std::vector<std::string>{bin_path("ferryd"), "-d", "-S", sid, "-m", mount, "-F",
                                     dir + "/" + sid + ".json", "-l", level},
            std::map<std::string, std::string>{{"ZB_RUN_DIR", dir}}, dir);
        // A socket file alone does not prove a live agent, since a process can create it and then
        // exit, so the process is looked at as well.
        return wait_until([&] { return file_exists(sock); }) && proc->running();
    }
    pid_t pid() const { return proc->pid(); }
    ~agent_proc() {
        // Without a call to start there is no process to end. Otherwise the agent gets 20 seconds
        // to leave on SIGTERM and is killed after that, so that a hanging agent cannot hold up the
        // rest of the run.
        if (!proc) return;
        proc->signal(SIGTERM);
        if (proc->wait(std::chrono::seconds(20)) < 0) proc->signal(SIGKILL), proc->wait();
    }
};

// A program on PATH (the process helper runs an exact path), or "".
std::string on_path(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // For "/usr/bin:/bin" the first piece is characters 0 to 7, the second begins at 9 and ends at
    // the string's length 13, and the step to 14 ends the loop. The first executable match wins,
    // as in a shell.
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "";
}

// socat relaying one connection from `listen` to `target`.
struct socat_relay {
    std::unique_ptr<Process> proc;
    socat_relay(const std::string& listen, const std::string& target, const std::string& dir) {
        // A socket file left by the relay before it would satisfy the wait below at once, before
        // the new socat is listening.
        unlink(listen.c_str());
        proc = std::make_unique<Process>(
            std::vector<std::string>{on_path("socat"), "UNIX-LISTEN:" + listen,
                                     "UNIX-CONNECT:" + target},
            std::map<std::string, std::string>{}, dir);
        wait_until([&] { return file_exists(listen); });
    }
    ~socat_relay() {
        proc->signal(SIGTERM);
        proc->wait();
    }
};

// An empty name selects everything. Otherwise only an exact match runs, and a name no group knows
// leaves the table without rows.
bool selected(const std::string& name) {
    return g_opt.only.empty() || g_opt.only == name;
}

// Alternates agent and baseline: even rounds start with the agent.
void alternate(int round, const std::function<void()>& agent, const std::function<void()>& base) {
    // Running the two sides back to back and swapping their order keeps a slow drift of the
    // machine, or an effect of going first, from always falling on the same side. Round 0 is agent
    // then baseline, round 1 baseline then agent.
    if (round % 2 == 0) {
        agent();
        base();
    } else {
        base();
        agent();
    }
}

// ---- direct: answered by the agent itself ----

void bench_direct() {
    TempDir dir;
    mkdir((dir / "mnt").c_str(), 0755);
    agent_proc agent(dir.path(), "d", dir.path());
    frame_peer sync({"answer", agent.sync_sock, agent.sync_pidfile()}, agent.sync_sock, dir.path());
    // The baseline is a server that returns the frame it gets, so it shows what the sockets and
    // the client code cost by themselves. The agent receives the very same request bytes.
    frame_peer echo({"echo", dir / "echo.sock"}, dir / "echo.sock", dir.path());
    row lat("direct", "op 115 round trip, 1 connection, p50", "µs");
    row thr("direct", "op 115 throughput, 64 connections", "k/s");
    lat.goal = "time ≤ 1.3x";
    lat.met = [](double q) { return q <= 1.3; };
    thr.goal = "≥ 0.75x";
    thr.met = [](double q) { return q >= 0.75; };
    if (!agent.start(dir / "mnt", "3")) {
        lat.note = thr.note = "agent did not start";
    } else {
        const std::string q = bytes_of(make_packet(1, KRPC_FS_API_DUMP_QUEUES));
        for (int r = 0; r < g_opt.rounds; ++r) {
            alternate(
                r,
                [&] {
                    // A failed run leaves no figure for its round, so the two sides can end up
                    // with different numbers of values. That is harmless, because medians are
                    // compared and not pairs of rounds.
                    if (auto v = p50_round_trip(agent.sock, q, g_opt.seconds))
                        lat.agent.push_back(*v);
                    if (auto v = throughput(agent.sock, q, 64, g_opt.seconds))
                        thr.agent.push_back(*v / 1000);
                },
                [&] {
                    if (auto v = p50_round_trip(dir / "echo.sock", q, g_opt.seconds))
                        lat.base.push_back(*v);
                    if (auto v = throughput(dir / "echo.sock", q, 64, g_opt.seconds))
                        thr.base.push_back(*v / 1000);
                });
        }
        if (lat.agent.empty()) lat.note = "no answers from the agent";
        if (thr.agent.empty()) thr.note = "no answers from the agent";
    }
    g_rows.push_back(lat);
    g_rows.push_back(thr);
}

// ---- relay: forwarded to the sync daemon ----

struct relay_result {
    // The rate covers the whole exchange as the client sees it, waiting included, while the CPU
    // time is only what the relay process itself used, summed over its threads.
    double per_s = 0, cpu_ns_per_trip = 0;
};

// One client's round trips through a relay process whose CPU time is counted.
std::optional<relay_result> relayed(const std::string& sock, const std::string& request,
                                    pid_t relay, double seconds) {
    fd_guard c(connect_unix(sock));
    if (c.fd < 0) {
        fprintf(stderr, "cannot connect to %s: %s\n", sock.c_str(), strerror(errno));
        return std::nullopt;
    }
    std::vector<char> buf;
    // One exchange first, so that socat has forked its connection and the
    // agent has reached its sync daemon before the clock starts.
    if (!send_all(c.fd, request.data(), request.size()) || !recv_frame(c.fd, &buf)) {
        fprintf(stderr, "no answer through %s: %s\n", sock.c_str(), strerror(errno));
        return std::nullopt;
    }
    // The CPU counter is read just outside the timed stretch on both ends, so the files read under
    // /proc do not count as round trip time. With 20,000 trips and 0.4 s of CPU time used, the
    // result is 20,000 ns per trip.
    double cpu0 = cpu_ns(relay);
    auto start = clk::now();
    long n = 0;
    while (seconds_since(start) < seconds) {
        if (!send_all(c.fd, request.data(), request.size()) || !recv_frame(c.fd, &buf))
            return std::nullopt;
        ++n;
    }
    double elapsed = seconds_since(start);
    if (n == 0) return std::nullopt;
    relay_result r;
    r.per_s = static_cast<double>(n) / elapsed;
    r.cpu_ns_per_trip = (cpu_ns(relay) - cpu0) / static_cast<double>(n);
    return r;
}

void bench_relay() {
    TempDir dir;
    mkdir((dir / "mnt").c_str(), 0755);
    // Two agents that differ in their log level, each with a sync daemon of its own, so that the
    // cost of logging at INFO can be told from the cost of relaying, and neither agent shares a
    // peer with the other.
    agent_proc notice(dir.path(), "n", dir.path());
    agent_proc info(dir.path(), "i", dir.path());
    frame_peer sync_n({"answer", notice.sync_sock, notice.sync_pidfile()}, notice.sync_sock,
                      dir.path());
    frame_peer sync_i({"answer", info.sync_sock, info.sync_pidfile()}, info.sync_sock, dir.path());
    row one("relay, 1 client", "op 111 throughput at NOTICE (baseline socat)", "k/s");
    one.goal = "≥ 1.0x";
    one.met = [](double q) { return q >= 1.0; };
    row cpu("relay, 1 client", "CPU per round trip, agent vs socat", "µs");
    cpu.goal = "≤ 1.0x";
    cpu.met = [](double q) { return q <= 1.0; };
    row at_info("relay, 1 client", "op 111 time per round trip at INFO (baseline socat)", "µs");
    at_info.goal = "≤ 1.5x";
    at_info.met = [](double q) { return q <= 1.5; };
    row many("relay, 32 clients",
             "op 111 throughput (baseline 1 client straight to the sync daemon)", "k/s");
    many.goal = "≥ 0.6x";
    many.met = [](double q) { return q >= 0.6; };
    // The same with the 32 clients, the agent and the sync daemon each on CPUs
    // of their own: what the one-at-a-time exchange allows when the load
    // generator takes no CPU from the relay.
    row apart("relay, 32 clients, load on CPUs of its own",
              "op 111 throughput (baseline 1 client straight to the sync daemon, placed alike)",
              "k/s");
    apart.goal = "report (the serial exchange's ceiling here)";
    const std::optional<cpu_split> cpus = split_cpus();
    if (!cpus) apart.note = "needs 8 CPUs";
    // The baselines are measured through these agents' sync daemons, so without both agents the
    // whole group is given up and each row carries the reason.
    if (!notice.start(dir / "mnt", "3") || !info.start(dir / "mnt", "4")) {
        one.note = cpu.note = at_info.note = many.note = apart.note = "agent did not start";
    } else if (on_path("socat").empty()) {
        one.note = cpu.note = at_info.note = many.note = apart.note = "socat is not installed";
    } else {
        // The client's question to the agent. The one after it is the same question in the form
        // the sync daemon takes, for the baselines that leave the agent out; both ask for the same
        // attribute, so the work behind the relay is comparable.
        const std::string ask =
            bytes_of(make_packet(1, KRPC_FS_API_GET_SYNCAGENT_ATTR, [](packet_t* p) {
                packet_add_string(p, "trusted.zb.processing_files_count");
            }));
        const std::string direct =
            bytes_of(make_packet(1, KRPC_SYNC_API_GET_SYNCAGENT_ATTR, [](packet_t* p) {
                packet_add_string(p, "trusted.zb.processing_files_count");
            }));
        const std::string relay_sock = dir / "relay.sock";
        for (int r = 0; r < g_opt.rounds; ++r) {
            alternate(
                r,
                [&] {
                    if (auto v = relayed(notice.sock, ask, notice.pid(), g_opt.seconds)) {
                        one.agent.push_back(v->per_s / 1000);
                        cpu.agent.push_back(v->cpu_ns_per_trip / 1000);
                    }
                    // A rate is turned into time per trip for this row: 20,000 trips a second are
                    // 1e6 / 20,000 = 50 µs.
                    if (auto v = relayed(info.sock, ask, info.pid(), g_opt.seconds))
                        at_info.agent.push_back(1e6 / v->per_s);
                    if (auto v = throughput(notice.sock, ask, 32, g_opt.seconds))
                        many.agent.push_back(*v / 1000);
                    if (cpus)
                        if (auto v = placed(*cpus, notice.pid(), sync_n.proc->pid(), [&] {
                                return throughput(notice.sock, ask, 32, g_opt.seconds);
                            }))
                            apart.agent.push_back(*v / 1000);
                },
                [&] {
                    // The first pass supplies the baseline for the rate and the CPU time at
                    // NOTICE, the second the one for the INFO row. Each figure of the agent thus
                    // has its own baseline run in every round, although both go through the same
                    // kind of relay.
                    for (int k = 0; k < 2; ++k) {  // one socat per connection
                        socat_relay socat(relay_sock, notice.sync_sock, dir.path());
                        auto v = relayed(relay_sock, direct, socat.proc->pid(), g_opt.seconds);
                        if (!v) continue;
                        if (k == 0) {
                            one.base.push_back(v->per_s / 1000);
                            cpu.base.push_back(v->cpu_ns_per_trip / 1000);
                        } else {
                            at_info.base.push_back(1e6 / v->per_s);
                        }
                    }
                    if (auto v = throughput(notice.sync_sock, direct, 1, g_opt.seconds))
                        many.base.push_back(*v / 1000);
                    // Bound and unbound again for each measurement, so the rows without placement
                    // in the next round run on all CPUs as before.
                    if (cpus)
                        if (auto v = placed(*cpus, 0, sync_n.proc->pid(), [&] {
                                return throughput(notice.sync_sock, direct, 1, g_opt.seconds);
                            }))
                            apart.base.push_back(*v / 1000);
                });
        }
    }
    // A row needs both sides to say anything here, so one with either side empty gets a note. A
    // note that is already set, such as the one about the number of CPUs, is left alone.
    for (row* r : {&one, &cpu, &at_info, &many, &apart}) {
        if (r->note.empty() && (r->agent.empty() || r->base.empty())) r->note = "no answers";
        g_rows.push_back(*r);
    }
}

// ---- the filesystem rig: stand-in FUSE filesystem, agent, and this
// process as the sync daemon ----

// The sync daemon's end: answers every request at once and records the
// downloads asked for; the driver decides when they complete.
class sync_role {
  public:
    // One download as the agent asked for it. The driver keeps a copy and quotes these fields back
    // in its notices, which is how a notice names the range and the file version it is about.
    struct download {
        std::string cache_path;
        uint64_t offset = 0, len = 0;
        int64_t mtime = 0;
    };

    bool start(const std::string& sock, const std::string& pidfile) {
        pid_fd_ = open(pidfile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // The lock belongs to the open file, so the descriptor stays open for as long as the
        // object lives; closing it would give the lock up. LOCK_NB makes a second holder fail at
        // once instead of waiting.
        if (pid_fd_ < 0 || flock(pid_fd_, LOCK_EX | LOCK_NB) != 0) return false;
        // Named too, as a sync daemon's pidfile is.
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(pid_fd_, 0) != 0 || write(pid_fd_, pid.data(), pid.size()) < 0) return false;
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
        // bind refuses a path that exists, so a leftover socket file has to go first.
        unlink(sock.c_str());
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_fd_, 512) != 0)
            return false;
        acceptor_ = std::thread([this] { accept_loop(); });
        return true;
    }
    ~sync_role() {
        // The order matters. The flag and the shutdown end the accept loop, and joining that
        // thread first means that no connection or reader can be added any more. Only then are the
        // connections shut down, which wakes the readers, and the readers joined. The joins happen
        // without the mutex, because a reader may need it to finish the request in its hands.
        stop_ = true;
        if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        {
            std::lock_guard lock(mu_);
            for (int fd : conns_) shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : readers_) t.join();
        if (listen_fd_ >= 0) close(listen_fd_);
        if (pid_fd_ >= 0) close(pid_fd_);
    }
    // A caller notes this count before it triggers a download and then waits for a larger one,
    // which is how the groups detect that the agent has passed a request on.
    size_t downloads() {
        std::lock_guard lock(mu_);
        return downloads_.size();
    }
    download last() {
        std::lock_guard lock(mu_);
        // Needs at least one recorded download, so callers first see downloads() grow. It returns
        // a copy, as the vector may move its elements when the next request arrives.
        return downloads_.back();
    }

  private:
    void accept_loop() {
        for (;;) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stop_ || errno != EINTR) return;
                continue;
            }
            // Descriptor and thread are added under one lock, so the destructor finds every
            // connection that has a reader.
            std::lock_guard lock(mu_);
            conns_.push_back(fd);
            readers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        std::vector<char> buf;
        while (recv_frame(fd, &buf)) {
            PacketPtr p = parse(buf);
            if (!p) break;
            if (p->op == KRPC_SYNC_API_DOWNLOAD) {
                const char *path = nullptr, *cache = nullptr;
                download d;
                // Only a request with all five fields readable is recorded, but it is answered
                // either way. The two strings point into the packet, so the cache path is copied
                // before the packet goes.
                if (packet_get_string(p.get(), 0, &path, nullptr) == 0 &&
                    packet_get_string(p.get(), 1, &cache, nullptr) == 0 &&
                    packet_get_uint64(p.get(), 2, &d.offset) == 0 &&
                    packet_get_uint64(p.get(), 3, &d.len) == 0 &&
                    packet_get_int64(p.get(), 6, &d.mtime) == 0) {
                    d.cache_path = cache;
                    std::lock_guard lock(mu_);
                    downloads_.push_back(d);
                }
            }
            // The answer goes out after the download was recorded, so once the agent has its reply
            // the driver can already find the request. It carries the request's own number, by
            // which the asking side can match the two.
            PacketPtr a(packet_create(p->req, KRPC_FS_API_RESPOND));
            packet_add_uint8(a.get(), 0);
            packet_add_string(a.get(), "42");
            if (!send_all(fd, a->s->buf, a->s->used)) break;
        }
        // Shut down but not closed: the number is still listed in conns_, and a closed one could
        // be given to another file or socket, which the destructor would then shut down.
        shutdown(fd, SHUT_RDWR);
    }

    int pid_fd_ = -1, listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<download> downloads_;   // guarded by mu_
    std::vector<int> conns_;            // guarded by mu_
    std::vector<std::thread> readers_;  // guarded by mu_
    std::thread acceptor_;
};

struct fs_rig {
    // The order of the members counts. The folder comes first because the paths are built from it,
    // and since members are destroyed in reverse, the filesystem goes first, then the sync
    // daemon's role, then the agent, and the folder last, when nothing uses it any more.
    TempDir dir;
    std::string mnt = dir / "mnt", cache = dir / "cache";
    std::unique_ptr<agent_proc> agent;
    sync_role sync;
    standin_ptr fs;
    // Empty when the rig is usable. The constructor stops at the first step that fails and leaves
    // the reason here, so a caller has to look before it uses any other member.
    std::string failure;
    uint32_t next_req = 1000;
    int64_t next_mtime = 1700000000;

    explicit fs_rig(int chunk_power = 20) {
        mkdir(mnt.c_str(), 0755);
        agent = std::make_unique<agent_proc>(dir.path(), "f", cache);
        // Started before the filesystem and the agent, so the agent finds its sync daemon from the
        // beginning. The agent comes last, as it is given a mount point that has to be mounted by
        // then.
        if (!sync.start(agent->sync_sock, agent->sync_pidfile())) {
            failure = "cannot play the sync daemon";
            return;
        }
        zbfs_standin_args_t fa{};
        const std::string log = dir / "zbfs.log";
        fa.mountpoint = mnt.c_str();
        fa.cachedir = cache.c_str();
        fa.agent_sock = agent->sock.c_str();
        fa.chunk_power = chunk_power;
        // The list ends with a null pointer in place of a count. It and the strings it points to
        // only need to live through the start call made here.
        const char* const extra[] = {
            "--log", log.c_str(), "--agent-timeout", "120", "--no-opendir-refresh", nullptr};
        fa.extra = extra;
        standin_t* s = nullptr;
        if (zbfs_standin_start(&fa, 20000, &s) != 0) {
            failure = "the stand-in filesystem did not mount";
            return;
        }
        fs.reset(s);
        if (!agent->start(mnt, "3")) failure = "agent did not start";
    }

    // Where the filesystem keeps the content of inode `ino`.
    std::string cache_file(uint64_t ino) const {
        // The path comes from the C library's allocator and is released with free, not delete. A
        // null result becomes an empty string.
        std::unique_ptr<char, decltype(&free)> p(path_from_cachedir_and_ino(cache.c_str(), ino),
                                                 &free);
        return p ? p.get() : "";
    }

    // A new regular file of `size` bytes announced to the filesystem.
    std::string announce(const std::string& name, uint64_t size, int64_t* mtime) {
        *mtime = next_mtime++;
        // The fields are joined with slashes. For a file a.bin of 4096 bytes the value is
        // "1/a.bin/1/4096/100/1700000000/7/0". Each call takes the next modification time, so no
        // two files of a rig share one.
        std::string value =
            "1/" + name + "/1/" + std::to_string(size) + "/100/" + std::to_string(*mtime) + "/7/0";
        if (setxattr(mnt.c_str(), "trusted.zb.meta_create_or_update", value.data(), value.size(),
                     0) != 0)
            return "";
        return mnt + "/" + name;
    }

    // When the filesystem last received an answer of the agent (steady clock,
    // nanoseconds), 0 when it cannot tell.
    int64_t last_agent_answer_ns() const {
        // One byte less than the buffer is offered, so the text always ends in a zero for strtoll.
        // The value can be compared with clk time points, because the steady clock on Linux is one
        // clock for all processes.
        char value[32] = {};
        const ssize_t n =
            getxattr(mnt.c_str(), "trusted.zb.test.last_agent_answer", value, sizeof value - 1);
        return n > 0 ? strtoll(value, nullptr, 10) : 0;
    }

    // Records in the agent's download table, -1 without an answer.
    int64_t waiting() {
        PacketClient c(agent->sock);
        PacketPtr ask = make_packet(7, KRPC_FS_API_DUMP_DOWNLOADDB);
        if (!c.send(ask.get())) return -1;
        PacketPtr answer(c.receive(std::chrono::seconds(30)));
        if (!answer) return -1;
        // Parsing is told not to throw: a broken text gives a discarded value, which is no object
        // and ends as -1. Callers poll this in wait_until, where -1 just counts as not yet there.
        auto json = nlohmann::json::parse(answer_of(answer.get()).second, nullptr, false);
        if (!json.is_object() || !json.contains("number of waiting events")) return -1;
        return json["number of waiting events"].get<int64_t>();
    }

    // A notice of the sync daemon, answered by the agent (op 202).
    bool notice(const PacketPtr& p) {
        // Each notice has a connection of its own and returns only when the agent has answered, so
        // two notices sent one after the other are handled in that order. Any complete answer
        // counts as success; the error code in it is not looked at.
        fd_guard c(connect_unix(agent->sock));
        std::vector<char> buf;
        return c.fd >= 0 && send_all(c.fd, p->s->buf, p->s->used) && recv_frame(c.fd, &buf);
    }
    // The fields must be added in just this order, since a packet is read by position. Path,
    // offset, length and mtime are those the agent sent, and a status other than 0 reports a
    // failure.
    bool event(uint8_t what, const sync_role::download& d, uint16_t status) {
        PacketPtr p(packet_create(next_req++, KRPC_FS_API_NOTIFY));
        packet_add_uint8(p.get(), what);
        packet_add_string(p.get(), d.cache_path.c_str());
        packet_add_int64(p.get(), static_cast<int64_t>(d.offset));
        packet_add_int64(p.get(), static_cast<int64_t>(d.len));
        packet_add_int64(p.get(), d.mtime);
        packet_add_uint16(p.get(), status);
        return notice(p);
    }
    bool partial(const sync_role::download& d, uint16_t status) {
        PacketPtr p(packet_create(next_req++, KRPC_FS_API_PARTIAL_DOWNLOAD_READY));
        packet_add_string(p.get(), d.cache_path.c_str());
        packet_add_int64(p.get(), static_cast<int64_t>(d.offset));
        packet_add_int64(p.get(), static_cast<int64_t>(d.len));
        packet_add_int64(p.get(), d.mtime);
        packet_add_uint16(p.get(), status);
        return notice(p);
    }
    // Puts the cloud's bytes in the cache file, as the download would.
    static bool land(const sync_role::download& d, const std::string& bytes) {
        // Opened without O_CREAT, so the cache file must exist already. The bytes are written from
        // the start of the file whatever the download's offset is, which suits downloads that
        // begin at 0.
        int fd = open(d.cache_path.c_str(), O_WRONLY);
        bool ok = fd >= 0 &&
                  pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
        if (fd >= 0) close(fd);
        return ok;
    }
    // Reports the download's range ready and the download done (or failed).
    bool complete(const sync_role::download& d, uint16_t status) {
        // The range is reported before the end of the download, and the end is not sent when the
        // first notice went unanswered.
        return partial(d, status) && event(COMPLETE_DOWNLOAD, d, status);
    }
};

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    // Multiplying by 131 alone would repeat every 256 bytes and make all pages alike. The term i /
    // 509 shifts the sequence as it goes on, so data from a wrong offset does not compare equal.
    // With seed 0 the bytes at 0, 1, 2 and 509 are 0, 131, 6 and 120.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 509) & 0xff);
    return s;
}

bool fuse_usable() {
    return geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0;
}

// ---- coalesce: N blocking readers of one range ----

struct coalesce_run {
    // Good counts the readers that got the full length and the right bytes. The two times stay at
    // -1 when they could not be measured, and callers leave such values out of the table.
    int downloads = 0, good = 0;
    double ms = -1;           // completion notice to the last reader's return
    double answered_ms = -1;  // completion notice to the filesystem's last answer
    std::string failure;
};

// `readers` blocking reads of the first `size` bytes of a new file (one
// chunk), all parked on one download, which then completes.
coalesce_run coalesce_once(fs_rig& rig, const std::string& name, int round, int readers,
                           size_t size) {
    coalesce_run out;
    const std::string bytes = pattern(size, static_cast<unsigned>(round));
    int64_t mtime = 0;
    std::string path = rig.announce(name, size, &mtime);
    if (path.empty()) return {0, 0, -1, -1, "announce failed"};
    size_t before = rig.sync.downloads();
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. The values are read after the joins.
    std::vector<clk::time_point> ends(static_cast<size_t>(readers));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i)
        threads.emplace_back([&, i] {
            std::string got(size, '\0');
            int fd = open(path.c_str(), O_RDONLY);
            ssize_t n = fd >= 0 ? pread(fd, got.data(), size, 0) : -1;
            ends[static_cast<size_t>(i)] = clk::now();
            if (fd >= 0) close(fd);
            if (n == static_cast<ssize_t>(size) && got == bytes) ++good;
        });
    // Every reader parked on the one download before it completes.
    bool asked =
        wait_until([&] { return rig.sync.downloads() > before; }, std::chrono::seconds(60));
    sync_role::download d;
    if (asked) {
        // The first request recorded after the readers started is taken as the one they all wait
        // for. Whether there were more of them is decided from the count at the end.
        d = rig.sync.last();
        rig.event(START_DOWNLOAD, d, 0);
    }
    // Without this wait some readers could arrive after the completion and be served from the
    // cache, and the run would then measure fewer wake-ups than it claims.
    bool parked =
        asked && wait_until([&] { return rig.waiting() >= readers; }, std::chrono::seconds(120));
    if (!asked)
        out.failure = "no download reached the sync daemon";
    else if (!parked)
        out.failure = "only " + std::to_string(rig.waiting()) + " readers parked";
    if (asked && !fs_rig::land(d, bytes)) out.failure = "cannot write the cache file";
    // The clock starts after the bytes are in the cache file, so writing them is not part of the
    // figure. The completion is sent even when too few readers parked, because the joins below
    // need them to return.
    auto t0 = clk::now();
    if (asked) rig.complete(d, 0);
    for (std::thread& t : threads) t.join();
    out.downloads = static_cast<int>(rig.sync.downloads() - before);
    out.good = good;
    if (parked) {
        out.ms = std::chrono::duration<double, std::milli>(
                     *std::max_element(ends.begin(), ends.end()) - t0)
                     .count();
        const int64_t answered = rig.last_agent_answer_ns();
        const int64_t start =
            std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
        // The filesystem only knows its latest answer, which may be older than this run's
        // completion. Such a stamp, or the 0 for none, is not later than the start and leaves the
        // figure unset.
        if (answered > start) out.answered_ms = static_cast<double>(answered - start) / 1e6;
    }
    // The next run counts records in the same table, so this one lets it empty first.
    wait_until([&] { return rig.waiting() == 0; }, std::chrono::seconds(30));
    return out;
}

// The least a waking loop can do: one answer written on each of N sockets
// to N blocked readers; time from the first write to the last reader's return.
double plain_wakeups_ms(int n) {
    std::vector<std::array<int, 2>> pairs(static_cast<size_t>(n));
    for (auto& p : pairs)
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p.data()) != 0) return -1;
    const std::string answer = bytes_of(make_packet(1, KRPC_FUSE_API_FS_RESPOND, [](packet_t* p) {
        packet_add_uint8(p, 0);
        packet_add_string(p, "");
    }));
    std::vector<clk::time_point> ends(static_cast<size_t>(n));
    std::atomic<int> blocked{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            std::vector<char> buf;
            ++blocked;
            recv_frame(pairs[static_cast<size_t>(i)][1], &buf);
            ends[static_cast<size_t>(i)] = clk::now();
        });
    // The counter only says that each thread is about to read, which is why a short sleep follows
    // before the clock starts.
    wait_until([&] { return blocked == n; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all inside read()
    auto t0 = clk::now();
    // One thread writes to all sockets in turn, so the figure includes the time the last reader
    // waits for the writes before its own.
    for (auto& p : pairs) send_all(p[0], answer.data(), answer.size());
    for (std::thread& t : threads) t.join();
    for (auto& p : pairs) close(p[0]), close(p[1]);
    return std::chrono::duration<double, std::milli>(*std::max_element(ends.begin(), ends.end()) -
                                                     t0)
        .count();
}

// One page per reader measures the agent's fan-out, which is what the plain
// loop does; at 256 KiB the readers' own copying (through the filesystem and
// the kernel, three copies each) loads the machine while the agent is still
// answering, and the answers take longer for it.
constexpr size_t kCoalescePage = 4096;
// 256 KiB is 64 times the page size above. Both are below the chunk size of 1 MiB that the default
// rig uses, so all readers of a run stay within one chunk.
constexpr size_t kCoalesceLarge = 256 << 10;

void bench_coalesce(fs_rig& rig) {
    const std::string n = std::to_string(g_opt.readers);
    row count("coalesce", "upstream downloads for " + n + " blocking readers of one range", "");
    count.goal = "exactly 1, every reader gets the cloud's bytes";
    // The agent's answers as the filesystem receives them, like the plain
    // loop's as its readers do; then the readers' return, which adds the
    // filesystem's own reply through FUSE.
    row time("coalesce",
             "completion notice to the filesystem's receipt of the last of " + n +
                 " answers, 4 KiB reads",
             "ms");
    time.goal = "≤ 2.0x (baseline: a plain loop writing " + n + " answers)";
    time.met = [](double q) { return q <= 2.0; };
    row large("coalesce",
              "completion notice to the filesystem's receipt of the last of " + n +
                  " answers, 256 KiB reads",
              "ms");
    large.goal = "report (baseline: the same plain loop)";
    row readers("coalesce",
                "completion notice to the last of " + n + " readers' return, 256 KiB reads", "ms");
    readers.goal = "report (baseline: the same plain loop; adds the filesystem's reply)";
    bool all_good = true;
    std::string failure;
    int files = 0;
    // Every run gets a file of its own through the counter, so no run finds the data of an earlier
    // one cached. The warm-up runs go through here too: their times are dropped, but their
    // download counts and any reader without its bytes still count against the goal.
    auto once = [&](int round, size_t size) {
        coalesce_run c =
            coalesce_once(rig, "c" + std::to_string(files++) + ".bin", round, g_opt.readers, size);
        count.agent.push_back(c.downloads);
        if (c.downloads != 1 || c.good != g_opt.readers) all_good = false;
        if (!c.failure.empty()) failure = c.failure;
        if (c.good != g_opt.readers)
            fprintf(stderr, "coalesce: %d of %d readers got the bytes\n", c.good, g_opt.readers);
        return c;
    };
    // Unmeasured: the filesystem starts a thread for each reader, and finds
    // room for each size of read, the first time.
    once(-1, kCoalescePage);
    once(-1, kCoalesceLarge);
    for (int r = 0; r < g_opt.rounds && failure.empty(); ++r) {
        alternate(
            r,
            [&] {
                coalesce_run page = once(r, kCoalescePage);
                if (page.answered_ms >= 0) time.agent.push_back(page.answered_ms);
                coalesce_run big = once(r, kCoalesceLarge);
                if (big.answered_ms >= 0) large.agent.push_back(big.answered_ms);
                if (big.ms >= 0) readers.agent.push_back(big.ms);
            },
            [&] {
                double ms = plain_wakeups_ms(g_opt.readers);
                if (ms < 0) return;
                // One baseline measurement serves three rows, since the plain loop has no
                // counterpart to the different read sizes.
                time.base.push_back(ms);
                large.base.push_back(ms);
                readers.base.push_back(ms);
            });
    }
    // Set only now, because the lambda copies the flag and the flag has to be final. The median
    // handed to it is ignored: one bad run among many would not move a median, yet it breaks the
    // goal.
    count.met = [all_good](double) { return all_good; };
    if (!failure.empty()) count.note = time.note = large.note = readers.note = failure;
    g_rows.push_back(count);
    g_rows.push_back(time);
    g_rows.push_back(large);
    g_rows.push_back(readers);
}

// ---- cached chunk read: a blocking chunk request that finds it cached ----

void bench_cached_chunk(fs_rig& rig) {
    row lat("cached chunk read", "blocking chunk request for a cached chunk, p50", "µs");
    lat.goal = "report (baseline: the filesystem's own getxattr round trip)";
    const uint64_t size = 64 << 10;
    int64_t mtime = 0;
    std::string path = rig.announce("cached.bin", size, &mtime);
    struct stat st = {};
    // The two test attributes put the file and its chunk 0 into the cached state directly, so no
    // download has to run before the measurement.
    const char* state = "2";
    if (path.empty() || stat(path.c_str(), &st) != 0 ||
        setxattr(path.c_str(), "trusted.zb.test.chunk_state", "0=2", 3, 0) != 0 ||
        setxattr(path.c_str(), "trusted.zb.test.file_state", state, 1, 0) != 0) {
        lat.note = "cannot prepare a cached file";
        g_rows.push_back(lat);
        return;
    }
    const std::string ino = std::to_string(st.st_ino);
    const std::string cache_path = rig.cache_file(st.st_ino);
    // The fields match a reader's request by position. The 20 is the chunk size as a power of two,
    // 1 MiB, so the file of 64 KiB lies entirely in chunk 0 and the request covers it whole.
    const std::string ask = bytes_of(make_packet(1, KRPC_FS_API_CACHE_DOWNLOAD, [&](packet_t* p) {
        packet_add_uint64(p, st.st_ino);
        packet_add_string(p, "/cached.bin");
        packet_add_string(p, cache_path.c_str());
        packet_add_int64(p, 0);
        packet_add_int64(p, static_cast<int64_t>(size));
        packet_add_uint8(p, 20);
        packet_add_uint8(p, 0);
        packet_add_int64(p, mtime);
        packet_add_uint8(p, 0);
        packet_add_uint32(p, 0);
        packet_add_uint8(p, 0);
    }));
    const std::string name = "trusted.zb.get_chunk_state." + ino + ".0." + std::to_string(mtime);
    for (int r = 0; r < g_opt.rounds; ++r) {
        alternate(
            r,
            [&] {
                // As the filesystem asks: one connection per request.
                std::vector<double> us;
                std::vector<char> buf;
                auto start = clk::now();
                while (seconds_since(start) < g_opt.seconds) {
                    auto t = clk::now();
                    fd_guard c(connect_unix(rig.agent->sock));
                    if (c.fd < 0 || !send_all(c.fd, ask.data(), ask.size()) ||
                        !recv_frame(c.fd, &buf))
                        return;
                    PacketPtr a = parse(buf);
                    // Only answers with error 0 are timed. One refusal ends the round without a
                    // figure, as quick refusals would otherwise make the agent look fast.
                    if (!a || answer_of(a.get()).first != 0) return;
                    us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t).count());
                }
                lat.agent.push_back(median(us));
            },
            [&] {
                std::vector<double> us;
                char value[64];
                auto start = clk::now();
                while (seconds_since(start) < g_opt.seconds) {
                    auto t = clk::now();
                    // The baseline asks the filesystem for the state of that same chunk, addressed
                    // by inode, chunk index 0 and mtime. It is one trip through FUSE without the
                    // agent.
                    if (getxattr(rig.mnt.c_str(), name.c_str(), value, sizeof value) < 0) return;
                    us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t).count());
                }
                lat.base.push_back(median(us));
            });
    }
    if (lat.agent.empty()) lat.note = "no answer for the cached chunk";
    g_rows.push_back(lat);
}

// ---- memory: idle connections and parked records ----

void bench_memory(fs_rig& rig) {
    const int conns = g_opt.idle_connections, records = g_opt.parked_records;
    row mem("memory",
            "peak RSS, " + std::to_string(conns) + " idle connections and " +
                std::to_string(records) + " parked records (baseline: idle after start)",
            "MiB");
    mem.difference = true;
    mem.goal = "≤ +64 MiB";
    mem.met = [](double d) { return d <= 64; };
    // Has to be read before anything else is asked of the agent, since it stands for the agent at
    // rest.
    const double idle = memory_mib(rig.agent->pid(), "VmRSS:");
    int64_t mtime = 0;
    const uint64_t size = 64 << 10;
    std::string path = rig.announce("parked.bin", size, &mtime);
    struct stat st = {};
    std::vector<int> fds;
    std::string failure;
    // Opening it gives it its cache entry, as a reader's open does.
    int probe = path.empty() ? -1 : open(path.c_str(), O_RDONLY);
    if (probe < 0 || fstat(probe, &st) != 0) failure = "cannot announce a file";
    if (probe >= 0) close(probe);
    // Noted before the first request, so that the one download started here can be told from none,
    // both in the wait below and in the cleanup.
    size_t before = rig.sync.downloads();
    // One builder for both kinds of request, so that they name exactly the same file, version and
    // range. The flag sets two fields: with it the request starts the download and is answered
    // while that is still going on, without it the request waits for its chunk.
    auto request = [&](uint32_t req, bool whole) {
        return bytes_of(make_packet(req, KRPC_FS_API_CACHE_DOWNLOAD, [&](packet_t* p) {
            packet_add_uint64(p, st.st_ino);
            packet_add_string(p, "/parked.bin");
            std::string cache_path = rig.cache_file(st.st_ino);
            packet_add_string(p, cache_path.c_str());
            packet_add_int64(p, 0);
            packet_add_int64(p, static_cast<int64_t>(size));
            packet_add_uint8(p, 20);
            packet_add_uint8(p, whole ? 1 : 0);
            packet_add_int64(p, mtime);
            packet_add_uint8(p, whole ? 1 : 0);
            packet_add_uint32(p, 0);
            packet_add_uint8(p, 0);
        }));
    };
    // The whole-range request starts a download that is held until the end.
    if (failure.empty()) {
        fd_guard c(connect_unix(rig.agent->sock));
        std::vector<char> buf;
        std::string whole = request(1, true);
        PacketPtr a;
        if (c.fd >= 0 && send_all(c.fd, whole.data(), whole.size()) && recv_frame(c.fd, &buf))
            a = parse(buf);
        if (!a || answer_of(a.get()).first != 0 ||
            !wait_until([&] { return rig.sync.downloads() > before; }))
            failure = "the download did not start (answer " +
                      (a ? std::to_string(answer_of(a.get()).first) : std::string("none")) + ")";
    }
    for (int i = 0; failure.empty() && i < conns; ++i) {
        int fd = connect_unix(rig.agent->sock);
        if (fd < 0) {
            failure = "connection " + std::to_string(i) + " refused: " + strerror(errno);
            break;
        }
        fds.push_back(fd);
    }
    // Blocking chunk requests spread over the connections.
    for (int i = 0; failure.empty() && i < records; ++i) {
        // Each request has a number of its own, beginning at 10 to stay clear of the first one.
        // With 100,000 records on 10,000 connections the remainder puts ten on each connection. No
        // answer is read here, as none is due before the download ends.
        std::string r = request(static_cast<uint32_t>(10 + i), false);
        if (!send_all(fds[static_cast<size_t>(i) % fds.size()], r.data(), r.size()))
            failure = "request " + std::to_string(i) + " not sent";
    }
    int64_t reached = 0;
    if (failure.empty() && !wait_until([&] { return (reached = rig.waiting()) >= records; },
                                       std::chrono::seconds(120)))
        failure = "only " + std::to_string(reached) + " records parked";
    // VmHWM is the highest resident size since the process started, so it must come from an agent
    // that has done nothing larger before. It is read before the waiters are answered, which keeps
    // the cost of that out of the figure.
    const double peak = memory_mib(rig.agent->pid(), "VmHWM:");
    // Every waiter is answered (with the failure) before the connections go.
    if (rig.sync.downloads() > before) rig.complete(rig.sync.last(), 19);
    wait_until([&] { return rig.waiting() == 0; }, std::chrono::seconds(60));
    for (int fd : fds) close(fd);
    if (!failure.empty()) {
        mem.note = failure + " (peak " + num(peak) + " MiB, idle " + num(idle) + " MiB)";
    } else {
        mem.agent.push_back(peak);
        mem.base.push_back(idle);
    }
    g_rows.push_back(mem);
}

void bench_fs() {
    // Both rigs below are costly to start, so the group leaves at once when none of its three
    // names is selected.
    if (!selected("coalesce") && !selected("cached") && !selected("memory")) return;
    if (!fuse_usable()) {
        for (const char* b : {"memory", "coalesce", "cached chunk read"})
            note_row(b, "needs root and /dev/fuse", "skipped");
        return;
    }
    // Memory first, on a fresh agent: its idle figure is the one after start.
    if (selected("memory")) {
        progress("%s\n", "memory");
        // Lives in this inner scope only, so its mount and its agent are gone before the second
        // rig for the other two groups starts.
        fs_rig rig;
        if (rig.failure.empty())
            bench_memory(rig);
        else
            note_row("memory", "peak RSS", rig.failure);
    }
    if (!selected("coalesce") && !selected("cached")) return;
    fs_rig rig;
    if (!rig.failure.empty()) {
        note_row("coalesce", "readers of one range", rig.failure);
        return;
    }
    if (selected("coalesce")) {
        progress("%s\n", "coalesce");
        bench_coalesce(rig);
    }
    if (selected("cached")) {
        progress("%s\n", "cached chunk read");
        bench_cached_chunk(rig);
    }
}

// ---- registration: a whole-range download of many chunks, and a frozen
// filesystem, while another client asks for status ----

// Round trips of `op` on one connection until `done` turns true (at least
// one): the worst, in milliseconds, or -1 when one went unanswered.
double worst_round_trip_ms(const std::string& sock, uint8_t op, const std::atomic<bool>& done) {
    fd_guard c(connect_unix(sock));
    if (c.fd < 0) return -1;
    const std::string ask = bytes_of(make_packet(1, op));
    std::vector<char> buf;
    double worst = 0;
    // The body runs before the flag is tested, so a flag that is already true gives exactly one
    // round trip. bench_registration uses that to take single samples.
    do {
        const auto t = clk::now();
        if (!send_all(c.fd, ask.data(), ask.size()) || !recv_frame(c.fd, &buf)) return -1;
        const double ms = std::chrono::duration<double, std::milli>(clk::now() - t).count();
        // With BENCH_DEBUG set, slow trips are printed with the time of day in seconds, so that
        // they can be matched with the logs of other processes.
        if (ms > 50 && getenv("BENCH_DEBUG")) {
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            fprintf(stderr, "slow %.1f ms ending at %ld.%06ld\n", ms, ts.tv_sec % 86400,
                    ts.tv_nsec / 1000);
        }
        worst = std::max(worst, ms);
    } while (!done);
    return worst;
}

void bench_registration() {
    // At 4 KiB a chunk, 262,144 chunks make a file of 1 GiB, and the quick run's 26,214 about 102
    // MiB.
    const int64_t chunks = g_opt.quick ? 26214 : 262144;
    const std::string tag = std::to_string(chunks) + " chunks";
    row reg("registration", "whole-range download of " + tag + ", request to the sync daemon's",
            "s");
    reg.goal = "report (4 KiB chunks: every chunk's state is one command)";
    row per("registration", "memory per parked record, " + tag + " (first round)", "B");
    per.goal = "report";
    row op115("registration",
              "worst op 115 round trip while " + tag + " register (baseline: while idle)", "ms");
    op115.goal = "≤ 10 ms";
    row frozen("frozen filesystem",
               "worst op 114/115/150/151 round trip, worker inside a command (baseline: thawed)",
               "ms");
    frozen.goal = "≤ 10 ms";
    if (!fuse_usable()) {
        for (row* r : {&reg, &per, &op115, &frozen}) {
            r->note = "needs root and /dev/fuse";
            g_rows.push_back(*r);
        }
        return;
    }
    // The 12 is the chunk size as a power of two, 4 KiB in place of the default 1 MiB, which is
    // what yields so many chunks from one file.
    fs_rig rig(12);
    if (!rig.failure.empty()) {
        for (row* r : {&reg, &per, &op115, &frozen}) {
            r->note = rig.failure;
            g_rows.push_back(*r);
        }
        return;
    }
    // Shifting by 12 has to agree with the chunk power given to the rig and with the one in the
    // request below; otherwise the number of chunks in the row's name would be wrong.
    const int64_t size = chunks << 12;
    for (int r = 0; r < std::min(g_opt.rounds, 3); ++r) {
        int64_t mtime = 0;
        const std::string name = "big" + std::to_string(r) + ".bin";
        const std::string path = rig.announce(name, static_cast<uint64_t>(size), &mtime);
        struct stat st = {};
        int probe = path.empty() ? -1 : open(path.c_str(), O_RDONLY);
        if (probe < 0 || fstat(probe, &st) != 0) {
            reg.note = "cannot announce a file";
            if (probe >= 0) close(probe);
            break;
        }
        close(probe);
        const std::string ask =
            bytes_of(make_packet(1, KRPC_FS_API_CACHE_DOWNLOAD, [&](packet_t* p) {
                packet_add_uint64(p, st.st_ino);
                packet_add_string(p, ("/" + name).c_str());
                packet_add_string(p, rig.cache_file(st.st_ino).c_str());
                packet_add_int64(p, 0);
                packet_add_int64(p, size);
                packet_add_uint8(p, 12);
                packet_add_uint8(p, 1);
                packet_add_int64(p, mtime);
                packet_add_uint8(p, 0);
                packet_add_uint32(p, 0);
                packet_add_uint8(p, 0);
            }));
        alternate(
            r,
            [&] {
                const double rss0 = memory_mib(rig.agent->pid(), "VmRSS:");
                const size_t before = rig.sync.downloads();
                std::atomic<bool> done{false};
                double worst = -1;
                // Keeps asking on its own connection while the registration runs, so it feels
                // every moment in which the agent is too busy to answer. The variable it writes
                // belongs to that thread until the join.
                std::thread prober([&] {
                    worst = worst_round_trip_ms(rig.agent->sock, KRPC_FS_API_DUMP_QUEUES, done);
                });
                fd_guard reader(connect_unix(rig.agent->sock));
                const auto t0 = clk::now();
                const bool sent = reader.fd >= 0 && send_all(reader.fd, ask.data(), ask.size());
                // The request reaching the sync daemon marks the end of the registration, so this
                // wait is what the figure consists of. Its limit is far longer than elsewhere
                // because of the number of chunks.
                const bool asked = sent && wait_until([&] { return rig.sync.downloads() > before; },
                                                      std::chrono::seconds(300));
                const double took = seconds_since(t0);
                done = true;
                prober.join();
                // Read while the records are still parked; after the completion below they would
                // be gone. A growth of 100 MiB over 262,144 chunk records and the main one comes
                // to 104,857,600 / 262,145, about 400 bytes a record.
                const double rss1 = memory_mib(rig.agent->pid(), "VmRSS:");
                if (!asked) return;
                reg.agent.push_back(took);
                // Later rounds reuse the pages the first one gave back.
                if (r == 0)
                    per.agent.push_back((rss1 - rss0) * 1048576.0 /
                                        static_cast<double>(chunks + 1));
                if (worst >= 0) op115.agent.push_back(worst);
                // The download fails: its records leave, its chunks go back.
                rig.complete(rig.sync.last(), 19);
                std::vector<char> buf;
                // The request is answered only when its download ends, here with the failure.
                // Reading that answer and waiting for the empty table leaves the agent at rest for
                // the next round.
                recv_frame(reader.fd, &buf);
                wait_until([&] { return rig.waiting() == 0; }, std::chrono::seconds(120));
            },
            [&] {
                std::atomic<bool> done{false};
                double worst = -1;
                std::thread prober([&] {
                    worst = worst_round_trip_ms(rig.agent->sock, KRPC_FS_API_DUMP_QUEUES, done);
                });
                // Probes for as long as the last registration took, since a worst case grows with
                // the number of samples and the two are comparable only over equal times. A
                // registration of 1.25 s gives 1250 ms, and without any figure so far it is one
                // second.
                std::this_thread::sleep_for(std::chrono::milliseconds(
                    static_cast<int>(1000 * (reg.agent.empty() ? 1.0 : reg.agent.back()))));
                done = true;
                prober.join();
                if (worst >= 0) op115.base.push_back(worst);
            });
    }
    // The goal is a limit in milliseconds on the agent's median, but the row has a baseline and
    // would pass a ratio to its function. So the verdict is reached here and the lambda just
    // returns it.
    const bool op115_ok = !op115.agent.empty() && median(op115.agent) <= 10;
    op115.met = [op115_ok](double) { return op115_ok; };

    // The filesystem stops while the worker is inside one of its commands.
    const uint8_t ops[] = {KRPC_FS_API_DUMP_DOWNLOADDB, KRPC_FS_API_DUMP_QUEUES,
                           KRPC_FERRY_API_METRICS, KRPC_FERRY_API_DUMP_INFLIGHT};
    auto worst_of_ops = [&]() {
        double worst = 0;
        for (uint8_t op : ops)
            for (int k = 0; k < 50; ++k) {
                // Already true, so each call makes one connection and one round trip. That is 50
                // for each of the four requests, and a single one without an answer makes the
                // whole sample -1.
                std::atomic<bool> done{true};
                const double ms = worst_round_trip_ms(rig.agent->sock, op, done);
                if (ms < 0) return -1.0;
                worst = std::max(worst, ms);
            }
        return worst;
    };
    const pid_t fs_pid = standin_pid(rig.fs.get());
    for (int r = 0; r < g_opt.rounds; ++r) {
        alternate(
            r,
            [&] {
                // A stopped process keeps its mount but answers nothing, so a command sent into it
                // blocks until SIGCONT. The steps up to that signal have no early return, which
                // would leave the filesystem stopped for all that follows.
                if (kill(fs_pid, SIGSTOP) != 0) return;
                fd_guard stuck(connect_unix(rig.agent->sock));
                const std::string create =
                    bytes_of(make_packet(1, KRPC_FS_API_META_CREATE_OR_UPDATE, [&](packet_t* p) {
                        packet_add_string(p, ("/frozen" + std::to_string(r)).c_str());
                        packet_add_uint8(p, 1);
                        packet_add_uint64(p, 0);
                        packet_add_int64(p, 5);
                        packet_add_int64(p, 6);
                        packet_add_uint8(p, 7);
                        packet_add_uint8(p, 0);
                    }));
                // This request makes the worker issue a command to the filesystem, where it gets
                // stuck. The short sleep gives it time to get there before the other requests are
                // timed.
                send_all(stuck.fd, create.data(), create.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const double w = worst_of_ops();
                kill(fs_pid, SIGCONT);
                std::vector<char> buf;
                // The answer to the stuck request shows that the worker is free again, so the next
                // sample starts from a clean state.
                recv_frame(stuck.fd, &buf);
                if (w >= 0) frozen.agent.push_back(w);
            },
            [&] {
                const double w = worst_of_ops();
                if (w >= 0) frozen.base.push_back(w);
            });
    }
    const bool frozen_ok = !frozen.agent.empty() && median(frozen.agent) <= 10;
    frozen.met = [frozen_ok](double) { return frozen_ok; };
    for (row* r : {&reg, &per, &op115, &frozen}) {
        if (r->note.empty() && r->agent.empty()) r->note = "no figures";
        g_rows.push_back(*r);
    }
}

// ---- Google Benchmark programs: ours against their plain baselines ----

struct gb_result {
    // Keyed by the benchmark's full run name, arguments included, with one value for each
    // repetition. Further runs into the same object add to it, which bench_cache_and_repair uses
    // to join two runs of one program.
    std::map<std::string, std::vector<double>> times;  // per repetition, ns (or the unit's)
    std::map<std::string, std::string> units;
};

bool run_google_bench(const std::string& program, const std::string& filter, gb_result* out,
                      const std::map<std::string, std::string>& env = {}, int repetitions = 0) {
    TempDir dir;
    const std::string json = dir / "out.json";
    std::vector<std::string> argv = {
        FERRY_BENCH_DIR "/" + program,
        "--benchmark_repetitions=" + std::to_string(repetitions ? repetitions : g_opt.rounds),
        "--benchmark_out=" + json, "--benchmark_out_format=json"};
    if (!filter.empty()) argv.push_back("--benchmark_filter=" + filter);
    if (g_opt.quick) argv.push_back("--benchmark_min_time=0.01");
    // The figures come from the file and not from the output, so whatever the program prints
    // cannot disturb the parsing. The file lies in a temporary folder and is read before that goes
    // at the end of the function.
    RunResult r = run_program(argv, env, std::chrono::seconds(600));
    if (r.status != 0) {
        fprintf(stderr, "%s failed (%d): %s\n", program.c_str(), r.status, r.err.c_str());
        return false;
    }
    auto doc = nlohmann::json::parse(read_file(json), nullptr, false);
    if (!doc.is_object() || !doc.contains("benchmarks")) return false;
    for (const auto& b : doc["benchmarks"]) {
        // With repetitions the file also lists aggregates such as mean and median. They are
        // skipped, since the table makes its own median and would otherwise count them as rounds.
        if (b.value("run_type", "") != "iteration") continue;
        std::string name = b.value("run_name", b.value("name", ""));
        double t = b.value("real_time", 0.0);
        std::string unit = b.value("time_unit", "ns");
        // 2500 ns become 2.5 us. Other units pass unchanged, and the unit is stored with the name
        // so that the row can show it.
        if (unit == "ns") t /= 1000, unit = "us";  // µs reads better beside the others
        out->times[name].push_back(t);
        out->units[name] = unit;
    }
    return true;
}

// A benchmark's name without the run settings Google Benchmark appends.
std::string short_name(std::string name) {
    // Everything from the marker to the end is cut, so
    // "rebuild/new_entries/1000/iterations:1/manual_time" becomes "rebuild/new_entries/1000". The
    // full name remains the key in the maps; only the text shown is shortened.
    for (const char* tail : {"/manual_time", "/iterations:"}) {
        size_t at = name.find(tail);
        if (at != std::string::npos) name.erase(at);
    }
    return name;
}

std::string unit_text(const std::string& u) {
    return u == "us" ? "µs" : u;
}

void bench_download_table() {
    gb_result g;
    const char* ops[][2] = {
        {"BM_RegisterActivateWithdraw", "insert (register, activate, withdraw)"},
        {"BM_LookupHit", "lookup"},
        {"BM_WakeOneChunk", "wake-up"}};
    // The slash after the group in the filter leaves out the layout with a single file, whose
    // first argument is 1: the rows here are about growth with files of equal size.
    bool ok =
        run_google_bench("downloaddb_bench",
                         "BM_(RegisterActivateWithdraw|LookupHit|WakeOneChunk)/(10|100|1000)/", &g);
    for (auto& op : ops) {
        // The names read operation, files, records. The baseline is the same program's smallest
        // table, so these rows compare the agent's own code with itself at two sizes and show how
        // it scales.
        std::string base = std::string(op[0]) + "/10/1000";
        for (const char* at : {"100/10000", "1000/100000"}) {
            std::string name = std::string(op[0]) + "/" + at;
            // Takes what follows the slash, so "1000/100000" gives "100000". The goal holds only
            // at that size; the middle one is there to be read.
            std::string records = strchr(at, '/') + 1;
            row r("download table",
                  std::string(op[1]) + " at " + records + " parked records (baseline: at 1000)",
                  unit_text(g.units[name]));
            r.goal = "≤ 2.0x at 100000";
            if (records == "100000") r.met = [](double q) { return q <= 2.0; };
            // Looking up a missing name creates an empty entry, so a benchmark that did not run
            // ends up in the note below instead of failing here.
            r.agent = g.times[name];
            r.base = g.times[base];
            if (!ok || r.agent.empty()) r.note = "downloaddb_bench gave no figures";
            g_rows.push_back(r);
        }
    }
}

void bench_cache_and_repair() {
    gb_result c;
    // The tables of a million rows would take longer than the whole suite
    // may; the expiry run (seconds per iteration) runs once, and not at all
    // in a smoke run.
    bool ok = run_google_bench("cache_bench", "_(allocate|fupdirty)$|startup_sums/100000/", &c);
    if (ok && !g_opt.quick)
        ok = run_google_bench("cache_bench", "delete_expired/100000/", &c, {}, 1);
    for (const char* op : {"allocate", "fupdirty", "delete_expired", "startup_sums"}) {
        for (const auto& [name, times] : c.times) {
            // The names follow two patterns: BM_cache_allocate pairs with BM_plain_allocate, while
            // BM_startup_sums, without the middle word, pairs with BM_plain_startup_sums. Whatever
            // comes after, the arguments and run settings, is carried over so that equal sizes are
            // compared.
            std::string ours = std::string("BM_cache_") + op;
            if (std::string(op) == "delete_expired" || std::string(op) == "startup_sums")
                ours = std::string("BM_") + op;
            if (name.rfind(ours, 0) != 0) continue;
            std::string suffix = name.substr(ours.size());
            std::string plain = std::string("BM_plain_") + op + suffix;
            row r("cache and repair", "cache_bench " + short_name(name.substr(3)),
                  unit_text(c.units[name]));
            r.goal = "in the table";
            r.agent = times;
            // Asked with count first, because the index operator would insert a missing name into
            // the very map this loop is walking and give it a row of its own. Without a partner
            // the row simply has no baseline.
            if (c.times.count(plain)) r.base = c.times[plain];
            g_rows.push_back(r);
        }
    }
    if (!ok) note_row("cache and repair", "cache_bench", "failed");
    gb_result s;
    // Its default million files take longer than the whole suite may. The
    // runs are in /tmp: the goal for new entries is the one of its kind of
    // file system (a tmpfs shows what file creation hides on a disk).
    ok = run_google_bench("storemend_bench", "", &s,
                          {{"STOREMEND_BENCH_FILES", g_opt.quick ? "2000" : "100000"}});
    struct statfs tmp_fs = {};
    // The report of the file system type decides which limit applies. If the call fails, the
    // stricter limit for a disk is taken.
    const bool tmpfs = statfs("/tmp", &tmp_fs) == 0 && tmp_fs.f_type == TMPFS_MAGIC;
    for (const char* kind : {"new_entries", "existing_rows"}) {
        // Each rebuild is paired with the floor benchmark of the same kind and arguments:
        // "rebuild/new_entries/1000" with "floor/new_entries/1000".
        const std::string ours = std::string("rebuild/") + kind;
        for (const auto& [name, times] : s.times) {
            if (name.rfind(ours, 0) != 0) continue;
            std::string suffix = name.substr(ours.size());
            row r("cache and repair", "storemend_bench " + short_name(name),
                  unit_text(s.units[name]));
            r.goal = "in the table (baseline: storemend_floor)";
            if (std::string(kind) == "new_entries") {
                const double limit = tmpfs ? 1.5 : 1.15;
                r.goal = std::string(tmpfs ? "≤ 1.5x on tmpfs" : "≤ 1.15x on a disk") +
                         " (baseline: storemend_floor)";
                r.met = [limit](double q) { return q <= limit; };
            }
            r.agent = times;
            std::string plain = std::string("floor/") + kind + suffix;
            if (s.times.count(plain)) r.base = s.times[plain];
            g_rows.push_back(r);
        }
    }
    // Added after the rows and not in place of them, so figures gathered before a failure remain
    // in the table beside the note.
    if (!ok) note_row("cache and repair", "storemend_bench", "failed");
}

// ---- restart: the hand-over through the service manager's descriptor store ----

// An agent of its own run folder under the service manager stand-in, with a
// sync daemon that accepts every request at once, `conns` client connections
// and on them `records` blocking streaming downloads parked in its table.
struct restart_rig {
    TempDir dir;
    std::unique_ptr<agent_proc> cfg;
    std::unique_ptr<frame_peer> sync;
    standin_ptr manager;
    // Counts the agents started so far. The manager's ready line carries this number, so a wait
    // for "ready 2" cannot be satisfied by the line of the first agent.
    int generation = 1;
    std::vector<int> clients;
    // Inode numbers are handed out once and never reused in a rig, so each record belongs to a
    // file of its own. The numbers from first_parked up to but not including next_ino are the
    // latest batch.
    uint64_t next_ino = 1, first_parked = 1;
    std::string failure;

    explicit restart_rig(const std::vector<std::string>& manager_args) {
        mkdir((dir / "mnt").c_str(), 0755);
        cfg = std::make_unique<agent_proc>(dir.path(), "r", dir.path(),
                                           ", \"queue-max-jobs\": 1000000");
        sync = std::make_unique<frame_peer>(
            std::vector<std::string>{"answer", cfg->sync_sock, cfg->sync_pidfile()}, cfg->sync_sock,
            dir.path());
        std::vector<std::string> args{standin_program("servicemgr-standin"),
                                      "--notify-socket",
                                      dir / "notify.sock",
                                      "--fdstore",
                                      "1000000",
                                      "--log",
                                      dir / "agents.log"};
        // The caller's arguments come after the defaults, so one that is given again, such as
        // --fdstore, follows the first. They must precede the double dash, behind which everything
        // is the agent's command line.
        args.insert(args.end(), manager_args.begin(), manager_args.end());
        for (const std::string& a :
             {std::string("--"), std::string("/usr/bin/env"), "ZB_RUN_DIR=" + dir.path(),
              bin_path("ferryd"), std::string("-d"), std::string("-S"), cfg->sid, std::string("-m"),
              dir / "mnt", std::string("-F"), dir / "r.json", std::string("-l"), std::string("4")})
            args.push_back(a);
        // These pointers lead into the strings of args, which must not grow from here on: a
        // reallocation would leave them dangling. The list ends with a null pointer.
        std::vector<const char*> argv;
        for (const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        standin_t* m = nullptr;
        if (standin_start(argv.data(), 20000, &m) != 0)
            failure = "the agent did not start under the service manager";
        manager.reset(m);
    }
    ~restart_rig() {
        for (int fd : clients) close(fd);
        manager.reset();
    }

    int64_t waiting() const {
        fd_guard c(connect_unix(cfg->sock));
        const std::string ask = bytes_of(make_packet(7, KRPC_FS_API_DUMP_DOWNLOADDB));
        std::vector<char> buf;
        if (c.fd < 0 || !send_all(c.fd, ask.data(), ask.size()) || !recv_frame(c.fd, &buf))
            return -1;
        PacketPtr a = parse(buf);
        if (!a) return -1;
        const auto json = nlohmann::json::parse(answer_of(a.get()).second, nullptr, false);
        if (!json.is_object() || !json.contains("number of waiting events")) return -1;
        return json["number of waiting events"].get<int64_t>();
    }

    // `records` streaming downloads over `conns` new connections, parked.
    bool park(int conns, int records) {
        for (int i = 0; i < conns; ++i) {
            const int fd = connect_unix(cfg->sock);
            // The comma stores the reason and then yields false, which keeps the failure text and
            // the result in one statement.
            if (fd < 0) return failure = "connect", false;
            clients.push_back(fd);
        }
        const int64_t before = waiting();
        first_parked = next_ino;
        for (int r = 0; r < records; ++r) {
            download_args d = streaming_fields(next_ino, "/r/" + std::to_string(next_ino));
            d.priority = 0;
            const std::string ask = bytes_of(download_request(d, static_cast<uint32_t>(r + 1)));
            next_ino++;
            // Picks among the connections made by this call, which are the last ones in the list.
            // With 100 new connections in a list of 100, request 105 goes to index 5.
            const int fd = clients[clients.size() - static_cast<size_t>(conns) +
                                   static_cast<size_t>(r % conns)];
            if (!send_all(fd, ask.data(), ask.size())) return failure = "send", false;
        }
        // Compared for equality with the count from before, so records lost and records too many
        // both show as a failure.
        if (!wait_until([&] { return waiting() == before + records; }, std::chrono::seconds(120)))
            return failure = "only " + std::to_string(waiting()) + " records parked", false;
        // Accepted by the sync daemon, not only registered: no exchange is
        // left for the drain of the exit path.
        if (!wait_until([&] { return queues_empty(); }, std::chrono::seconds(120)))
            return failure = "the queues never emptied", false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
    }

    bool queues_empty() const {
        fd_guard c(connect_unix(cfg->sock));
        const std::string ask = bytes_of(make_packet(8, KRPC_FS_API_DUMP_QUEUES));
        std::vector<char> buf;
        if (c.fd < 0 || !send_all(c.fd, ask.data(), ask.size()) || !recv_frame(c.fd, &buf))
            return false;
        PacketPtr a = parse(buf);
        if (!a) return false;
        const auto json = nlohmann::json::parse(answer_of(a.get()).second, nullptr, false);
        if (!json.is_object()) return false;
        // Each queue in the answer must report zero waiting jobs. One without that number is read
        // as -1 and counts as not empty, so an unexpected answer prolongs the wait rather than
        // ending it early.
        for (const auto& [name, queue] : json.items())
            if (!queue.is_object() || queue.value("num_waiting_jobs", -1) != 0) return false;
        return true;
    }

    bool restart() {
        // The signal goes to the manager, which replaces its agent. The count goes up first, so
        // that the line awaited is the new agent's.
        kill(standin_pid(manager.get()), SIGHUP);
        ++generation;
        const std::string ready = "ready " + std::to_string(generation) + " pid=";
        if (standin_wait_line(manager.get(), ready.c_str(), 60000) == 0) return true;
        failure = "the next agent did not start";
        return false;
    }

    // Reads one answer on each connection, `per` times: the number of those
    // with error `err`.
    int answers_with(int per, int err) {
        int n = 0;
        // Goes through the connections one after the other, so it returns only after the slowest
        // has delivered its share, and its duration is the time to the last answer. It stops at
        // the first connection that ends or stalls and returns the number so far, which a caller
        // compares with the full one.
        std::vector<char> buf;
        for (int fd : clients)
            for (int i = 0; i < per; ++i) {
                if (!recv_frame(fd, &buf)) return n;
                PacketPtr a = parse(buf);
                // 255 stands in when the packet or its field cannot be read, so such an answer
                // does not pass for the error 0 that a success carries.
                uint8_t e = 255;
                if (a && packet_get_uint8(a.get(), 0, &e) == 0 && e == err) n++;
            }
        return n;
    }

    // Completes every parked download, as the sync daemon would.
    bool release(int per) {
        fd_guard notices(connect_unix(cfg->sock));
        std::string all;
        for (uint64_t ino = first_parked; ino < next_ino; ++ino)
            all +=
                bytes_of(make_packet(900, KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD, [&](packet_t* p) {
                    packet_add_uint8(p, COMPLETE_STREAMING_DOWNLOAD);
                    packet_add_uint64(p, ino);
                    packet_add_int64(p, 0);
                    packet_add_int64(p, 8);
                    packet_add_uint16(p, 0);
                    packet_add_void(p, "12345678", 8);
                }));
        // Reads the agent's answers to the notices while they are still being sent. With thousands
        // of them in one buffer, the answers could otherwise fill the socket, the agent would stop
        // reading, and the send here would never finish.
        std::thread reader([&] {
            std::vector<char> buf;
            for (size_t i = 0; i < clients.size() * static_cast<size_t>(per); ++i)
                if (!recv_frame(notices.fd, &buf)) break;
        });
        const bool sent = send_all(notices.fd, all.data(), all.size());
        const int got = answers_with(per, 0);
        reader.join();
        // The downloads are done and the connections with them. Clearing the list keeps the
        // destructor from closing the same numbers again.
        for (int fd : clients) close(fd);
        clients.clear();
        return sent && got == static_cast<int>(next_ino - first_parked);
    }

    // The bytes of the last state handed over, from the agent's log.
    double last_state_bytes() const {
        const std::string log = read_file(dir / "agents.log");
        // Searches from the end, because each restart adds a line to the log and only the latest
        // counts. The number read is the one right after the phrase; -1 means that no such line
        // was found.
        const size_t at = log.rfind(" connections and ");
        if (at == std::string::npos) return -1;
        return std::strtod(log.c_str() + at + strlen(" connections and "), nullptr);
    }
};

// Answers of `ask` on one connection in a closed loop, stamped; with
// `reconnect` a connection that ends is made again (a restart without a
// store ends it).
struct pinger {
    std::atomic<bool> stop{false};
    // Raised after the time stamp is stored. It is the only progress the other thread may look at
    // while the pinger runs, since the vector itself is not guarded.
    std::atomic<size_t> count{0};
    std::vector<clk::time_point> answers;  // the pinging thread's until stopped
    std::thread thread;
    pinger(const std::string& sock, const std::string& ask, bool reconnect) {
        thread = std::thread([this, sock, ask, reconnect] {
            std::vector<char> buf;
            int fd = connect_unix(sock);
            while (!stop) {
                if (fd >= 0 && send_all(fd, ask.data(), ask.size()) && recv_frame(fd, &buf)) {
                    answers.push_back(clk::now());
                    count++;
                    continue;
                }
                // Reached when an exchange failed or when there was no connection. The old one is
                // dropped, and the loop either ends or tries again at once, so a client without a
                // store is back as soon as the new agent accepts.
                if (fd >= 0) close(fd);
                fd = -1;
                if (!reconnect) break;
                fd = connect_unix(sock);
            }
            if (fd >= 0) close(fd);
        });
    }
    // Waits for `more` answers past those seen so far.
    void await(size_t more) {
        // Counts from now, not from the start. Called after a restart, it proves that answers are
        // coming again and that the gap lies between two recorded stamps.
        const size_t seen = count;
        wait_until([&] { return count >= seen + more; });
    }
    // The longest time between two answers, in ms.
    double longest_gap_ms() {
        // Ends the thread, so it can be called once, and only the join makes the vector this
        // thread's to read. Answers at 0, 1, 41 and 42 ms give a gap of 40; fewer than two answers
        // give 0.
        stop = true;
        thread.join();
        double gap = 0;
        for (size_t i = 1; i < answers.size(); ++i)
            gap = std::max(
                gap,
                std::chrono::duration<double, std::milli>(answers[i] - answers[i - 1]).count());
        return gap;
    }
};

// A status request the loop answers itself, and a completion notice of a
// download nobody waits for, which the filesystem worker answers after
// whatever it was given before (the table of a restart, first).
std::string loop_ask() {
    return bytes_of(make_packet(1, KRPC_FS_API_DUMP_QUEUES));
}

std::string worker_ask() {
    return bytes_of(make_packet(2, KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD, [](packet_t* p) {
        packet_add_uint8(p, COMPLETE_STREAMING_DOWNLOAD);
        // Parked downloads use inode numbers counted up from 1, so this one is far outside them
        // and the notice never wakes a record.
        packet_add_uint64(p, UINT64_C(1) << 60);
        packet_add_int64(p, 0);
        packet_add_int64(p, 1);
        packet_add_uint16(p, 0);
        packet_add_void(p, "x", 1);
    }));
}

void bench_restart() {
    const int conns = g_opt.quick ? 100 : 1000, records = g_opt.quick ? 1000 : 10000;
    // Ten in both sizes of the run. The records must divide evenly over the connections, since
    // each connection is later read exactly this many times.
    const int per = records / conns;
    const std::string load =
        std::to_string(records) + " parked records on " + std::to_string(conns) + " connections";
    row gap("restart",
            "longest wait of a client between two answers across a restart, " + load +
                ", status requests (baseline: a restart without a store, the client connecting "
                "again)",
            "ms");
    gap.goal = "≤ 100 ms (the agent's figure)";
    // The goal is a wait a client would accept, whatever the baseline does. The ratio to a restart
    // without a store is still shown beside it.
    gap.absolute = true;
    gap.met = [](double ms) { return ms <= 100; };
    row worker_gap("restart",
                   "the same, completion notices (answered by the filesystem worker, after the "
                   "table is stored again)",
                   "ms");
    worker_gap.goal = "report";
    row size("restart", "state handed over, " + load, "KiB");
    size.goal = "report";
    row refused("restart",
                "restart signal to the last of " + std::to_string(records) +
                    " waiters answered with EIO, a state the next agent cannot read",
                "ms");
    refused.goal = "≤ 1000 ms";
    refused.met = [](double ms) { return ms <= 1000; };
    // One restart of a rig with `records` parked; the waits of both kinds.
    auto restart_once = [&](restart_rig& rig, bool reconnect, std::vector<double>* loop_wait,
                            std::vector<double>* worker_wait) {
        if (!rig.failure.empty() || !rig.park(conns, records)) return false;
        pinger loop(rig.cfg->sock, loop_ask(), reconnect);
        pinger worker(rig.cfg->sock, worker_ask(), reconnect);
        // A hundred answers on either side of the restart put the interruption between two stamps,
        // and show that both kinds of requests were being answered steadily before it and are
        // again after it.
        loop.await(100);
        worker.await(100);
        if (!rig.restart()) return false;
        loop.await(100);
        worker.await(100);
        loop_wait->push_back(loop.longest_gap_ms());
        worker_wait->push_back(worker.longest_gap_ms());
        return true;
    };
    for (int r = 0; r < g_opt.rounds; ++r) {
        progress("  restart round %s\n", std::to_string(r + 1));
        alternate(
            r,
            [&] {
                // Every round builds a new rig, so a restart never inherits records, connections
                // or a generation number from the one before.
                restart_rig rig({});
                if (!restart_once(rig, false, &gap.agent, &worker_gap.agent)) {
                    gap.note = rig.failure;
                    return;
                }
                size.agent.push_back(rig.last_state_bytes() / 1024);
                // Checked after the figures are taken: the table must still hold all records, and
                // each must deliver its download's answer on the connection that asked for it
                // before the restart. A failure replaces the fast figure with a note.
                if (rig.waiting() != records || !rig.release(per))
                    gap.note = "records lost across the restart";
            },
            [&] {
                restart_rig rig({"--fdstore", "0"});
                restart_once(rig, true, &gap.base, &worker_gap.base);
            });
        restart_rig rig({"--state-fault", "body-version"});
        if (!rig.failure.empty() || !rig.park(conns, records)) {
            refused.note = rig.failure;
            continue;
        }
        const auto t0 = clk::now();
        // Sent directly and not through restart, which would wait for the new agent's ready line;
        // here the clock has to stop at the last waiter's answer.
        kill(standin_pid(rig.manager.get()), SIGHUP);
        const int ended = rig.answers_with(per, EIO);
        refused.agent.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
        // Each waiter must have had its EIO and the new agent's table must be empty, so no record
        // is both refused and kept.
        if (ended != records || rig.waiting() != 0)
            refused.note = std::to_string(ended) + " of " + std::to_string(records) + " ended";
    }
    for (row* r : {&gap, &worker_gap, &size, &refused}) g_rows.push_back(*r);
}

int parse_args(int argc, char** argv) {
    if (const char* q = getenv("BENCH_QUICK"); q && strcmp(q, "1") == 0) g_opt.quick = true;
    // Held apart from the options until the end, so that an explicit length wins over the quick
    // run's 0.2 s in whichever order the two arguments come.
    double seconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            g_opt.quick = true;
        } else if (a == "--rounds" && i + 1 < argc) {
            g_opt.rounds = atoi(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (a == "--only" && i + 1 < argc) {
            g_opt.only = argv[++i];
        } else {
            // Also reached by an option that lacks its value as the last argument, since the
            // conditions above ask for one more argument.
            fprintf(stderr,
                    "usage: ferry_bench [--quick] [--rounds N] [--seconds S] [--only "
                    "direct|relay|coalesce|"
                    "cached|memory|table|cache|restart]\n");
            return -1;
        }
    }
    if (g_opt.quick) {
        g_opt.rounds = std::min(g_opt.rounds, 1);
        g_opt.seconds = 0.2;
        g_opt.readers = 200;
        g_opt.idle_connections = 1000;
        g_opt.parked_records = 10000;
    }
    // Covers zero, negative numbers and text that atoi turns into 0. At least one round is needed
    // for a row to have a figure.
    if (g_opt.rounds < 1) g_opt.rounds = 1;
    if (seconds > 0) g_opt.seconds = seconds;
    return 0;
}

// Enough descriptors for every connection and reader; children inherit it.
void raise_fd_limit() {
    struct rlimit rl = {};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    rlim_t want = 1 << 18;
    // The wish is 262,144 descriptors. An ordinary user gets at most the hard limit, so a hard
    // limit of 4096 gives 4096, while root raises both limits. If this falls short, the groups
    // that open many connections report that themselves.
    rl.rlim_cur = std::min(want, rl.rlim_max);
    if (geteuid() == 0 && rl.rlim_max < want) rl.rlim_cur = rl.rlim_max = want;
    setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

int main(int argc, char** argv) {
    if (parse_args(argc, argv) != 0) return 2;
    // A peer that ends in the middle of a write must show as a failed call on that connection, not
    // end the driver and lose the figures gathered so far.
    signal(SIGPIPE, SIG_IGN);
    raise_fd_limit();
    auto start = clk::now();
    fprintf(stderr, "ferry_bench: %d round(s) of %.1f s per figure%s\n", g_opt.rounds,
            g_opt.seconds, g_opt.quick ? " (quick)" : "");
    if (selected("direct")) progress("%s\n", "direct"), run_group("direct", bench_direct);
    if (selected("relay")) progress("%s\n", "relay"), run_group("relay", bench_relay);
    if (selected("coalesce") || selected("cached") || selected("memory"))
        run_group("filesystem", bench_fs);
    // Both names lead to the same function, because the two parts share one filesystem rig, so
    // choosing either one runs both.
    if (selected("registration") || selected("frozen"))
        progress("%s\n", "registration"), run_group("registration", bench_registration);
    if (selected("table"))
        progress("%s\n", "download table"), run_group("download table", bench_download_table);
    if (selected("cache"))
        progress("%s\n", "cache and repair"), run_group("cache and repair", bench_cache_and_repair);
    if (selected("restart")) progress("%s\n", "restart"), run_group("restart", bench_restart);
    // Printed once at the end, so an interrupted run leaves no table. The exit status is 0 even
    // when goals are missed: the table reports them and does not act as a test.
    print_table();
    print_steal();
    fprintf(stderr, "ferry_bench: %.0f s\n", seconds_since(start));
    return 0;
}
