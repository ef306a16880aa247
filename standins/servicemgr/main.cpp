// servicemgr-standin: a service manager for one service, with a descriptor
// store, as systemd runs a Type=notify unit with FileDescriptorStoreMax=:
// it listens on NOTIFY_SOCKET, keeps the descriptors the service sends with
// FDSTORE=1 (under their FDNAME=, one copy of each open file), drops them
// on FDSTOREREMOVE=1, and starts the service again with them from
// descriptor 3 on (LISTEN_FDS, LISTEN_FDNAMES, LISTEN_PID of the new
// process). Only the service's main process is heard (NotifyAccess=main).
// Test and demo equipment.
//
// Standard output: one line per event ("started N pid=P fds=K", "ready N
// pid=P", "exited N pid=P status=S store=K", "store Q n=K names=...",
// "stopped", ...), N counting the starts from 1 and Q the store's printings;
// --verbose adds one per descriptor stored or removed.
//
// Exit status: after a stop, 0 when every end of the service was a success
// (a kill asked for apart), 1 otherwise; when the service ended by itself,
// its status.
//
// Signals: SIGHUP restarts the service (SIGTERM, then a start with the
// store once it ended); SIGUSR1 kills it (SIGKILL; with --restart-on-failure
// it starts again with the store, as after a crash); SIGUSR2 prints the
// store; SIGTERM and SIGINT stop it and close the store, as
// `systemctl stop` does, then end this process.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// One descriptor kept for the service. The store owns it: whoever removes an entry calls
// forget_file first and then closes fd.
struct stored_fd {
    std::string name;
    int fd;
    bool poll;  // dropped once it hangs up or fails (FDPOLL=0 keeps it)
};

// What apply_state_fault does to the stored "state" before a start; none means there is nothing
// left to do.
enum class fault { none, body_version, envelope_version, body_damage, envelope_damage, drop };

struct options {
    std::string notify_socket;
    std::string log;
    // The store refuses descriptors beyond this number; 0 turns storing off and also keeps FDSTORE
    // out of the service's environment.
    unsigned fdstore = 64;
    bool fdstore_env = true;
    bool restart_on_failure = false;
    bool verbose = false;
    int stop_timeout_s = 30;
    int restart_delay_ms = 0;
    // Set back to none once the fault has been applied, so it takes effect a single time.
    fault state_fault = fault::none;
    std::vector<std::string> command;
};

options g_opt;
// The order matters: entry i is handed to the service as descriptor 3 + i, and the names are
// listed in the same order.
std::vector<stored_fd> g_store;
int g_notify = -1;
// Pid of the running service, 0 while there is none. Notifications from another pid are refused.
pid_t g_child = 0;
// Counts the starts, including one whose fork fails; most event lines carry it.
int g_generation = 0;
// Set by SIGHUP and consumed when the service ends, which is when the new start happens.
bool g_restart_pending = false;
// Stays set once a stop was asked for and takes precedence over a pending restart.
bool g_stop_pending = false;
// The service was killed on purpose (SIGUSR1): its end is no failure.
bool g_kill_pending = false;
// Ends of the service with a failure, other than kills asked for.
int g_failures = 0;
// Time at which a service that is still running gets SIGKILL; meaningful only while g_kill_armed
// is set.
std::chrono::steady_clock::time_point g_kill_at;
bool g_kill_armed = false;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
    // Flushed line by line, so that a test reading through a pipe sees an event when it happens.
    fflush(stdout);
}

void usage(FILE* out) {
    fprintf(out,
            "usage: servicemgr-standin --notify-socket PATH [--fdstore N] [--no-fdstore-env]\n"
            "                          [--restart-on-failure] [--state-fault KIND] [--log FILE]\n"
            "                          [--stop-timeout SEC] -- COMMAND [ARG...]\n"
            "  --notify-socket PATH  the socket the service notifies (NOTIFY_SOCKET)\n"
            "  --fdstore N           descriptors kept for the service (default 64; 0: no store)\n"
            "  --no-fdstore-env      keep the store but do not say its size (FDSTORE)\n"
            "  --restart-on-failure  start the service again when it fails, with the store\n"
            "  --state-fault KIND    change the stored \"state\" before the next start once:\n"
            "                        body-version, envelope-version, body-damage,\n"
            "                        envelope-damage or drop\n"
            "  --log FILE            the service's standard output and error (appended)\n"
            "  --stop-timeout SEC    SIGKILL a service still running this long after SIGTERM\n"
            "                        (default 30)\n"
            "  --restart-delay-ms N  wait this long between an end and the next start\n"
            "                        (RestartSec=; default 0)\n"
            "  --verbose             a line for every descriptor stored or removed\n");
}

// Stores the fault named by text; an unknown name returns false and leaves *f as it was.
bool parse_fault(const char* text, fault* f) {
    const struct {
        const char* name;
        fault f;
    } table[] = {{"body-version", fault::body_version},
                 {"envelope-version", fault::envelope_version},
                 {"body-damage", fault::body_damage},
                 {"envelope-damage", fault::envelope_damage},
                 {"drop", fault::drop}};
    for (const auto& t : table)
        if (strcmp(text, t.name) == 0) return *f = t.f, true;
    return false;
}

int parse_args(int argc, char** argv) {
    // Numbered from 1, these values stay clear of the '?' that getopt_long returns for a bad
    // option.
    enum {
        NOTIFY = 1,
        FDSTORE,
        NO_ENV,
        RESTART,
        FAULT,
        LOG,
        STOP_TIMEOUT,
        RESTART_DELAY,
        VERBOSE,
        HELP
    };
    const struct option longs[] = {
        {"notify-socket", required_argument, nullptr, NOTIFY},
        {"fdstore", required_argument, nullptr, FDSTORE},
        {"no-fdstore-env", no_argument, nullptr, NO_ENV},
        {"restart-on-failure", no_argument, nullptr, RESTART},
        {"state-fault", required_argument, nullptr, FAULT},
        {"log", required_argument, nullptr, LOG},
        {"stop-timeout", required_argument, nullptr, STOP_TIMEOUT},
        {"restart-delay-ms", required_argument, nullptr, RESTART_DELAY},
        {"verbose", no_argument, nullptr, VERBOSE},
        {"help", no_argument, nullptr, HELP},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    // The leading "+" stops the parsing at the first argument that is no option, so that the
    // options of COMMAND are left for the service.
    while ((c = getopt_long(argc, argv, "+", longs, nullptr)) != -1) {
        switch (c) {
            case NOTIFY:
                g_opt.notify_socket = optarg;
                break;
            case FDSTORE:
                g_opt.fdstore = static_cast<unsigned>(strtoul(optarg, nullptr, 10));
                break;
            case NO_ENV:
                g_opt.fdstore_env = false;
                break;
            case RESTART:
                g_opt.restart_on_failure = true;
                break;
            case FAULT:
                if (!parse_fault(optarg, &g_opt.state_fault)) {
                    fprintf(stderr, "servicemgr-standin: unknown state fault %s\n", optarg);
                    return 2;
                }
                break;
            case LOG:
                g_opt.log = optarg;
                break;
            case STOP_TIMEOUT:
                g_opt.stop_timeout_s = atoi(optarg);
                break;
            case RESTART_DELAY:
                g_opt.restart_delay_ms = atoi(optarg);
                break;
            case VERBOSE:
                g_opt.verbose = true;
                break;
            case HELP:
                usage(stdout);
                exit(0);
            default:
                usage(stderr);
                return 2;
        }
    }
    // What follows the manager's own options is the command with its arguments; exec_service
    // searches for it in PATH.
    for (int i = optind; i < argc; i++) g_opt.command.push_back(argv[i]);
    if (g_opt.notify_socket.empty() || g_opt.command.empty()) {
        usage(stderr);
        return 2;
    }
    return 0;
}

// ---- the store ----

// The open file a descriptor refers to, by device and inode: a second copy
// of one is not kept (systemd drops duplicates too).
std::set<std::pair<dev_t, ino_t>> g_stored_files;

bool file_key(int fd, std::pair<dev_t, ino_t>* key) {
    struct stat sb;
    if (fstat(fd, &sb) != 0) return false;
    *key = {sb.st_dev, sb.st_ino};
    return true;
}

// Has to run while fd is still open, because the key comes from fstat. Without it the file would
// count as stored for good and be refused when the service sends it again.
void forget_file(int fd) {
    std::pair<dev_t, ino_t> key;
    if (file_key(fd, &key)) g_stored_files.erase(key);
}

// Takes over fd in every case: it ends up in the store or is closed here, so the caller must not
// touch it again.
void store_fd(int fd, const std::string& name, bool poll) {
    std::pair<dev_t, ino_t> key;
    // A descriptor that cannot be examined is dropped just like a duplicate.
    if (!file_key(fd, &key) || g_stored_files.count(key)) {
        close(fd);
        return;
    }
    // Checked after the duplicates, so a second copy sent to a full store prints no "full" line.
    // With a limit of 2, the third distinct file is the first one turned away.
    if (g_store.size() >= g_opt.fdstore) {
        say("full %d name=%s", g_generation, name.c_str());
        close(fd);
        return;
    }
    g_stored_files.insert(key);
    g_store.push_back({name, fd, poll});
    if (g_opt.verbose) say("stored %d name=%s n=%zu", g_generation, name.c_str(), g_store.size());
}

// Removes every entry with this name, since several descriptors may share one. The count is
// printed in verbose mode even when it is 0.
void remove_named(const std::string& name) {
    size_t n = 0;
    for (auto it = g_store.begin(); it != g_store.end();) {
        if (it->name != name) {
            ++it;
            continue;
        }
        forget_file(it->fd);
        close(it->fd);
        // erase returns the entry that follows, so the loop goes on without skipping one.
        it = g_store.erase(it);
        n++;
    }
    if (g_opt.verbose)
        say("removed %d name=%s count=%zu n=%zu", g_generation, name.c_str(), n, g_store.size());
}

void close_store() {
    for (const stored_fd& s : g_store) close(s.fd);
    g_store.clear();
    g_stored_files.clear();
}

// Numbers the printings, so that a reader can tell the answer to its own SIGUSR2 from an earlier
// one.
int g_queries = 0;

void print_store() {
    std::string names;
    for (const stored_fd& s : g_store) names += (names.empty() ? "" : ",") + s.name;
    say("store %d n=%zu names=%s", ++g_queries, g_store.size(), names.c_str());
}

// ---- the state fault: the stored "state" memfd replaced by a changed copy
// (its layout: docs/agent.md, "Restarts") ----

uint64_t u64_at(const std::string& b, size_t at) {
    // Reads in host byte order through memcpy, as the position may be unaligned. A position
    // without 8 bytes behind it gives 0.
    uint64_t v = 0;
    if (at + 8 <= b.size()) memcpy(&v, b.data() + at, 8);
    return v;
}

// Returns a new memfd holding bytes, or -1. The caller owns it.
int sealed_copy(const std::string& bytes) {
    // Without MFD_ALLOW_SEALING the seals below would be refused.
    const int fd = memfd_create("state-copy", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    // The seals come after the write, because F_SEAL_WRITE forbids further writing; F_SEAL_SEAL
    // then fixes the set of seals itself. A short write counts as a failure.
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Works on the first entry named "state". When there is none, or a step fails, the fault stays set
// and is tried again before the next start; on the very first start the store is still empty, so
// it waits for a later one.
void apply_state_fault() {
    if (g_opt.state_fault == fault::none) return;
    for (auto it = g_store.begin(); it != g_store.end(); ++it) {
        if (it->name != "state") continue;
        if (g_opt.state_fault == fault::drop) {
            forget_file(it->fd);
            close(it->fd);
            // Erasing invalidates the iterator, so the function must leave the loop right after
            // this branch.
            g_store.erase(it);
            say("fault %d state dropped", g_generation);
            g_opt.state_fault = fault::none;
            return;
        }
        struct stat sb;
        if (fstat(it->fd, &sb) != 0) return;
        std::string bytes(static_cast<size_t>(sb.st_size), '\0');
        if (pread(it->fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            return;
        // Adds 1 to the 32-bit number at the given offset. It has no bounds check of its own and
        // relies on the size test below, which covers offsets 8 and 12.
        auto bump = [&](size_t at) {
            uint32_t v = 0;
            memcpy(&v, bytes.data() + at, 4);
            v++;
            memcpy(bytes.data() + at, &v, 4);
        };
        // Changes one byte; XOR with a nonzero value cannot leave it as it was. An offset past the
        // end changes nothing.
        auto flip = [&](size_t at) {
            if (at < bytes.size()) bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
        };
        if (bytes.size() < 64) return;
        switch (g_opt.state_fault) {
            case fault::body_version:
                bump(12);
                break;
            case fault::envelope_version:
                bump(8);
                break;
            case fault::body_damage:
                // Hits the middle of a range whose start is stored at offset 32 and whose length
                // at 40: with start 100 and length 50, byte 125 changes.
                flip(u64_at(bytes, 32) + u64_at(bytes, 40) / 2);
                break;
            case fault::envelope_damage:
                // Here the start is read from offset 16, and the third byte from there is changed.
                flip(u64_at(bytes, 16) + 2);
                break;
            default:
                break;
        }
        // The copy is made before the old descriptor is given up, so a failure leaves the stored
        // state untouched.
        const int copy = sealed_copy(bytes);
        if (copy < 0) return;
        forget_file(it->fd);
        close(it->fd);
        it->fd = copy;
        // The copy is a file of its own, so its key must be recorded in place of the old one for
        // duplicates to be recognised.
        std::pair<dev_t, ino_t> key;
        if (file_key(copy, &key)) g_stored_files.insert(key);
        say("fault %d state changed", g_generation);
        g_opt.state_fault = fault::none;
        return;
    }
}

// ---- notifications ----

void handle_message(const std::string& text, pid_t sender, std::vector<int>& fds) {
    // Nothing is taken from a refused message; its descriptors stay in fds and read_notifications
    // closes them. A message without credentials arrives with sender 0 and is refused too.
    if (sender != g_child || g_child == 0) {
        say("refused %d from pid=%d", g_generation, static_cast<int>(sender));
        return;
    }
    // The name used when the message has no FDNAME= line, as in systemd.
    std::string name = "stored";
    bool fdstore = false, remove = false, poll = true;
    size_t at = 0;
    // Goes through the newline-separated assignments and gathers the flags before acting on them,
    // so the order of the lines does not matter: "FDSTORE=1\nFDNAME=conn" and the reverse both
    // store under "conn". If FDNAME= is repeated, the last one counts.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line == "READY=1") say("ready %d pid=%d", g_generation, static_cast<int>(sender));
        if (line == "STOPPING=1") say("stopping %d", g_generation);
        if (line.rfind("STATUS=", 0) == 0) say("status %d %s", g_generation, line.c_str() + 7);
        if (line == "FDSTORE=1") fdstore = true;
        if (line == "FDSTOREREMOVE=1") remove = true;
        if (line == "FDPOLL=0") poll = false;
        if (line.rfind("FDNAME=", 0) == 0) name = line.substr(7);
    }
    // Removing comes before storing, so a message asking for both replaces what was kept under the
    // name.
    if (remove) remove_named(name);
    if (fdstore && g_opt.fdstore > 0) {
        for (int fd : fds) store_fd(fd, name, poll);
        // store_fd has taken over each descriptor; emptying the list keeps the caller from closing
        // them a second time.
        fds.clear();
    }
}

// Reads every notification waiting; false when none was.
bool read_notifications() {
    bool any = false;
    for (;;) {
        char buf[4096];
        // Room for the 253 descriptors that Linux allows in one message, plus the sender's
        // credentials. The buffer is aligned because cmsghdr structures are read in place.
        alignas(struct cmsghdr) char
            control[CMSG_SPACE(sizeof(int) * 253) + CMSG_SPACE(sizeof(struct ucred))];
        struct iovec iov = {buf, sizeof buf - 1};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Received descriptors are close-on-exec from the start. MSG_DONTWAIT makes the call fail
        // once the queue is empty, which ends the loop.
        const ssize_t n = recvmsg(g_notify, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            return any;
        }
        any = true;
        pid_t sender = 0;
        std::vector<int> fds;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET) continue;
            if (c->cmsg_type == SCM_RIGHTS) {
                // The payload length divided by the size of an int: where the header takes 16
                // bytes, a cmsg_len of 28 means three descriptors.
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                const int* p = reinterpret_cast<const int*>(CMSG_DATA(c));
                for (size_t i = 0; i < count; i++) fds.push_back(p[i]);
            } else if (c->cmsg_type == SCM_CREDENTIALS) {
                struct ucred cred;
                memcpy(&cred, CMSG_DATA(c), sizeof cred);
                sender = cred.pid;
            }
        }
        handle_message(std::string(buf, static_cast<size_t>(n)), sender, fds);
        for (int fd : fds) close(fd);  // not taken
    }
}

// ---- the service ----

int open_log() {
    // With -1 the service keeps this process's standard output and error.
    if (g_opt.log.empty()) return -1;
    return open(g_opt.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Runs in the forked child and ends in the exec or in _exit. It places the descriptors first and
// sets the environment after that; its changes do not reach the parent's store.
[[noreturn]] void exec_service(int log_fd) {
    const int n = static_cast<int>(g_store.size());
    // Out of the way of descriptors 3 .. 3 + n first, then into place.
    std::vector<int> moved;
    // Copying straight into place could overwrite a descriptor that is still needed: with 4 and 3
    // stored in that order, putting 4 on 3 would destroy the second. For n = 2 the copies land at
    // 5 or above and the targets are 3 and 4, so they cannot collide.
    for (const stored_fd& s : g_store) moved.push_back(fcntl(s.fd, F_DUPFD_CLOEXEC, 3 + n));
    for (int i = 0; i < n; i++)
        if (moved[i] < 0 || dup2(moved[i], 3 + i) < 0) _exit(126);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    if (log_fd >= 0) {
        dup2(log_fd, 1);
        dup2(log_fd, 2);
    }
    // Closes the temporary copies and whatever else was inherited, leaving the service its
    // standard streams and the n stored descriptors.
    closefrom(3 + n);
    setenv("NOTIFY_SOCKET", g_opt.notify_socket.c_str(), 1);
    // The variable is removed otherwise, since this process may itself have been started with one.
    if (g_opt.fdstore > 0 && g_opt.fdstore_env)
        setenv("FDSTORE", std::to_string(g_opt.fdstore).c_str(), 1);
    else
        unsetenv("FDSTORE");
    // With an empty store the three variables are unset, so that values inherited from an outer
    // manager are not mistaken for ours.
    if (n > 0) {
        std::string names;
        // Joined with ":" in store order, so the name at position i belongs to descriptor 3 + i.
        for (const stored_fd& s : g_store) names += (names.empty() ? "" : ":") + s.name;
        setenv("LISTEN_FDS", std::to_string(n).c_str(), 1);
        setenv("LISTEN_FDNAMES", names.c_str(), 1);
        // The pid survives the exec, so the number taken here in the child is the one the service
        // compares with its own.
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    } else {
        unsetenv("LISTEN_FDS");
        unsetenv("LISTEN_FDNAMES");
        unsetenv("LISTEN_PID");
    }
    std::vector<char*> argv;
    for (std::string& a : g_opt.command) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A signal mask is kept across exec. main blocks SIGTERM and others, and a service started
    // with that mask would not react to being asked to stop.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Starts the service with what the store holds at this moment. The parent keeps its own
// descriptors, so the same store can be handed over again at the next start. False means that fork
// failed.
bool start_service() {
    // Runs before the counter goes up, so a "fault" line carries the number of the run that has
    // ended.
    apply_state_fault();
    g_generation++;
    const int log_fd = open_log();
    const pid_t pid = fork();
    if (pid < 0) {
        say("failed %d fork: %s", g_generation, strerror(errno));
        if (log_fd >= 0) close(log_fd);
        return false;
    }
    if (pid == 0) exec_service(log_fd);
    if (log_fd >= 0) close(log_fd);
    g_child = pid;
    say("started %d pid=%d fds=%zu", g_generation, static_cast<int>(pid), g_store.size());
    return true;
}

void signal_service(int signum) {
    if (g_child <= 0) return;
    kill(g_child, signum);
    // SIGTERM starts the countdown that main checks in each round, and each further SIGTERM sets
    // it anew. SIGKILL needs none.
    if (signum == SIGTERM) {
        g_kill_at = std::chrono::steady_clock::now() + std::chrono::seconds(g_opt.stop_timeout_s);
        g_kill_armed = true;
    }
}

// Drops stored descriptors that hung up, unless they were stored with FDPOLL=0.
void drop_hung_up() {
    // No events are requested, because poll reports a hang-up or an error regardless; waiting data
    // alone does not make an entry count.
    std::vector<struct pollfd> p;
    for (const stored_fd& s : g_store)
        if (s.poll) p.push_back({s.fd, 0, 0});
    if (p.empty() || poll(p.data(), p.size(), 0) <= 0) return;
    for (const struct pollfd& q : p) {
        if (!(q.revents & (POLLHUP | POLLERR))) continue;
        // The entry is searched for by its descriptor each time, since erasing moves the entries
        // behind it.
        for (auto it = g_store.begin(); it != g_store.end(); ++it) {
            if (it->fd != q.fd) continue;
            say("dropped %d name=%s", g_generation, it->name.c_str());
            forget_file(it->fd);
            close(it->fd);
            g_store.erase(it);
            break;
        }
    }
}

// The service ended with `status`: false when this process ends now.
bool service_ended(int status) {
    // g_child must still hold the old pid at this point, or handle_message would refuse these last
    // messages and their descriptors would be lost to the next start.
    read_notifications();  // what it sent before it ended comes first
    // Death by a signal counts as a failure, even when the signal was the SIGTERM of a stop or
    // restart.
    const bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    if (failed && !g_kill_pending) g_failures++;
    g_kill_pending = false;
    // A signal is shown as 128 plus its number, as shells do: SIGKILL, number 9, gives 137.
    say("exited %d pid=%d status=%d store=%zu", g_generation, static_cast<int>(g_child),
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), g_store.size());
    g_child = 0;
    g_kill_armed = false;
    if (g_stop_pending) return false;
    // A requested restart happens whatever the exit status was; without a request, a failure and
    // --restart-on-failure are both needed.
    if (g_restart_pending || (failed && g_opt.restart_on_failure)) {
        g_restart_pending = false;
        if (g_opt.restart_delay_ms > 0) {
            // Notifications of nobody and hang-ups meanwhile still count.
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(g_opt.restart_delay_ms);
            // Sleeps in slices of at most 10 ms. Signals to this process are blocked and wait in
            // the signalfd, so a stop sent during the delay is handled after the new start.
            while (std::chrono::steady_clock::now() < until) {
                struct pollfd p = {g_notify, POLLIN, 0};
                poll(&p, 1, 10);
                read_notifications();
                drop_hung_up();
            }
        }
        return start_service();
    }
    return false;
}

int bind_notify_socket() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero in sun_path; a longer one is refused, not
    // cut.
    if (fd < 0 || g_opt.notify_socket.size() >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, g_opt.notify_socket.c_str(), g_opt.notify_socket.size() + 1);
    // A socket file left by an earlier run would make bind fail.
    unlink(addr.sun_path);
    const int on = 1;
    // Room for many descriptors in flight while the service stores them.
    const int buf = 8 << 20;
    // SO_PASSCRED makes the kernel attach the sender's pid to each message. Without it sender
    // would stay 0 and every notification would be refused.
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        close(fd);
        return -1;
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = parse_args(argc, argv); rc != 0) return rc;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    sigset_t mask;
    sigemptyset(&mask);
    // Blocked before the service starts, so that these signals queue for the signalfd and do not
    // take their default action. SIGCHLD is included to wake the loop when a child ends.
    for (int s : {SIGCHLD, SIGHUP, SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int sig_fd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    g_notify = bind_notify_socket();
    if (sig_fd < 0 || g_notify < 0) {
        fprintf(stderr, "servicemgr-standin: %s: %s\n", g_opt.notify_socket.c_str(),
                strerror(errno));
        return 1;
    }
    if (!start_service()) return 1;
    int exit_status = 0;
    for (bool running = true; running;) {
        // Stored descriptors are not part of the poll below, so a wait of at most 100 ms bounds
        // how late a hang-up is noticed.
        int timeout = 100;
        if (g_kill_armed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                g_kill_at - std::chrono::steady_clock::now());
            // Shortened to what is left of the stop timeout: 40 ms left gives 40. A deadline
            // already passed gives 0, as a negative value would make poll wait without limit.
            timeout = static_cast<int>(std::max<long>(0, std::min<long>(timeout, left.count())));
        }
        struct pollfd p[2] = {{g_notify, POLLIN, 0}, {sig_fd, POLLIN, 0}};
        poll(p, 2, timeout);
        read_notifications();
        drop_hung_up();
        // g_kill_pending stays unset here, so an end forced by the timeout counts among the
        // failures and turns the exit status of a stop into 1.
        if (g_kill_armed && std::chrono::steady_clock::now() >= g_kill_at) {
            say("timeout %d: SIGKILL", g_generation);
            signal_service(SIGKILL);
            g_kill_armed = false;
        }
        struct signalfd_siginfo si;
        // Reads until the signalfd is empty. SIGCHLD falls to the default case, because its work
        // is done by the waitpid loop below.
        while (read(sig_fd, &si, sizeof si) == sizeof si) {
            switch (si.ssi_signo) {
                case SIGHUP:
                    if (g_child > 0) {
                        g_restart_pending = true;
                        signal_service(SIGTERM);
                    }
                    break;
                case SIGUSR1:
                    // Set only while a service runs; otherwise the flag would linger and excuse a
                    // later failure.
                    g_kill_pending = g_child > 0;
                    signal_service(SIGKILL);
                    break;
                case SIGUSR2:
                    print_store();
                    break;
                case SIGTERM:
                case SIGINT:
                    // With a service running, the loop goes on until its end has been collected,
                    // so that its last messages and its status still count.
                    g_stop_pending = true;
                    if (g_child > 0)
                        signal_service(SIGTERM);
                    else
                        running = false;
                    break;
                default:
                    break;
            }
        }
        int status = 0;
        pid_t done;
        // Several ends may be merged into one SIGCHLD, so children are collected until none is
        // waiting. service_ended may already have started the next service, whose pid g_child then
        // holds.
        while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
            // A child other than the service is collected but has no effect.
            if (done != g_child) continue;
            if (!service_ended(status)) {
                // A stop ends well only when every end of the service did.
                exit_status = g_stop_pending ? (g_failures > 0 ? 1 : 0)
                                             : (WIFEXITED(status) ? WEXITSTATUS(status) : 1);
                running = false;
            }
        }
    }
    // The stored descriptors are released only here, after the last service has ended; up to this
    // point a restart could still have needed them.
    close_store();
    say("stopped");
    unlink(g_opt.notify_socket.c_str());
    return exit_status;
}
