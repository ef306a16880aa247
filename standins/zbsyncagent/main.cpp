// zbsyncagent-standin: a sync daemon that serves a local folder as the cloud.
// It holds its pidfile lock, answers the agent's requests on its socket, and
// reports downloads, refreshes and uploads back to the agent's socket. Test
// and demo equipment; its knobs shape answers and completions for tests.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_conn.h"
#include "service.h"
#include "standins/wire.h"
#include "zbcommon/log.h"
#include "zbcommon/process.h"

namespace {

using namespace zbsync;

// Settings taken from the command line. An empty string means that the option was not given, which
// is how parse_options finds missing ones and how run skips the ready file.
struct options {
    std::string sock;
    std::string agent_sock;
    std::string cloud;
    std::string pidfile;
    std::string sid;
    std::string request_log;
    std::string ready_file;
    std::string log;
    int connect_timeout = 30;
    int agent_timeout = 30;
    bool initial_sync = true;
    bool debug = false;
    knobs k;
};

options g_opt;
// The stop pipe. Its read end is handed to the accept loop, the service and the agent connection,
// and one byte written by run makes it readable for all of them at once. A waiter must only poll
// it: reading the byte would hide the stop from the others.
int g_stop[2] = {-1, -1};
std::mutex g_out_mu;

// Called from the main thread and from the starter thread, hence the lock. The flush matters when
// stdout is a pipe, where the line would otherwise sit in the buffer while a parent process waits
// for it.
void say(const std::string& line) {
    std::lock_guard lock(g_out_mu);
    printf("%s\n", line.c_str());
    fflush(stdout);
}

void usage(FILE* out) {
    fprintf(out,
            "usage: zbsyncagent-standin --sock PATH --agent-sock PATH --cloud DIR (--pidfile PATH "
            "| --sid SID)\n"
            "  --request-log PATH    append every request received, one line each\n"
            "  --ready-file PATH     create PATH once listening (removed on exit)\n"
            "  --connect-timeout S   keep trying to reach the agent this long (default 30)\n"
            "  --agent-timeout S     wait this long for each answer of the agent (default 30, 0: "
            "no limit)\n"
            "  --no-initial-sync     do not announce the cloud folder at start\n"
            "  --delay-ms N          wait N ms before each answer\n"
            "  --chunk-delay-ms N    wait N ms before reporting each chunk of a download\n"
            "  --status CODE         report this status code in every completion, copying nothing\n"
            "  --errno N             answer requests with error number N, starting nothing\n"
            "  --errno-op OP         ... only requests of this operation code\n"
            "  --drop-after N        send half of the N-th answer, then close that connection\n"
            "  --no-transfer         report completions at once without copying data\n"
            "  --attr NAME=VALUE     answer attribute queries for NAME with VALUE (repeatable)\n"
            "  --log PATH            log file (default: standard error)\n"
            "  --debug               log at debug level\n");
}

// Accepts a whole decimal number within [min, max] and leaves out untouched otherwise. errno is
// cleared first because strtol reports overflow through it. An empty string fails on *s, and "12x"
// fails on *end.
bool parse_int(const char* s, long min, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || !*s || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

// Fills g_opt and returns 0, or -1 for an unknown option, a bad value, a leftover word or a
// missing required option; main then prints the usage text.
int parse_options(int argc, char** argv) {
    // The codes run from 1 to 21, clear of '?' (63), which getopt_long returns for an unknown
    // option and which lands in the default case.
    enum {
        SOCK = 1,
        AGENT,
        CLOUD,
        PIDFILE,
        SID,
        RLOG,
        READY,
        CTIMEOUT,
        ATIMEOUT,
        NOSYNC,
        DELAY,
        CDELAY,
        STATUS,
        ERRNO,
        ERRNO_OP,
        DROP,
        NOTRANSFER,
        ATTR,
        LOG,
        DEBUG,
        HELP
    };
    static const struct option longopts[] = {
        {"sock", required_argument, nullptr, SOCK},
        {"agent-sock", required_argument, nullptr, AGENT},
        {"cloud", required_argument, nullptr, CLOUD},
        {"pidfile", required_argument, nullptr, PIDFILE},
        {"sid", required_argument, nullptr, SID},
        {"request-log", required_argument, nullptr, RLOG},
        {"ready-file", required_argument, nullptr, READY},
        {"connect-timeout", required_argument, nullptr, CTIMEOUT},
        {"agent-timeout", required_argument, nullptr, ATIMEOUT},
        {"no-initial-sync", no_argument, nullptr, NOSYNC},
        {"delay-ms", required_argument, nullptr, DELAY},
        {"chunk-delay-ms", required_argument, nullptr, CDELAY},
        {"status", required_argument, nullptr, STATUS},
        {"errno", required_argument, nullptr, ERRNO},
        {"errno-op", required_argument, nullptr, ERRNO_OP},
        {"drop-after", required_argument, nullptr, DROP},
        {"no-transfer", no_argument, nullptr, NOTRANSFER},
        {"attr", required_argument, nullptr, ATTR},
        {"log", required_argument, nullptr, LOG},
        {"debug", no_argument, nullptr, DEBUG},
        {"help", no_argument, nullptr, HELP},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    long v = 0;
    knobs& k = g_opt.k;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
            case SOCK:
                g_opt.sock = optarg;
                break;
            case AGENT:
                g_opt.agent_sock = optarg;
                break;
            case CLOUD:
                g_opt.cloud = optarg;
                break;
            case PIDFILE:
                g_opt.pidfile = optarg;
                break;
            case SID:
                g_opt.sid = optarg;
                break;
            case RLOG:
                g_opt.request_log = optarg;
                break;
            case READY:
                g_opt.ready_file = optarg;
                break;
            case CTIMEOUT:
                if (!parse_int(optarg, 0, 86400, &v)) return -1;
                g_opt.connect_timeout = static_cast<int>(v);
                break;
            case ATIMEOUT:
                if (!parse_int(optarg, 0, 86400, &v)) return -1;
                g_opt.agent_timeout = static_cast<int>(v);
                break;
            case NOSYNC:
                g_opt.initial_sync = false;
                break;
            case DELAY:
                if (!parse_int(optarg, 0, 3600000, &v)) return -1;
                k.delay_ms = static_cast<int>(v);
                break;
            case CDELAY:
                if (!parse_int(optarg, 0, 3600000, &v)) return -1;
                k.chunk_delay_ms = static_cast<int>(v);
                break;
            case STATUS:
                if (!parse_int(optarg, 0, 65535, &v)) return -1;
                k.status = static_cast<int>(v);
                break;
            case ERRNO:
                if (!parse_int(optarg, 0, 255, &v)) return -1;
                k.answer_errno = static_cast<int>(v);
                break;
            case ERRNO_OP:
                if (!parse_int(optarg, 0, 255, &v)) return -1;
                k.errno_op = static_cast<int>(v);
                break;
            case DROP:
                if (!parse_int(optarg, 1, 1L << 30, &v)) return -1;
                k.drop_after = v;
                break;
            case NOTRANSFER:
                k.no_transfer = true;
                break;
            case ATTR: {
                // Only the first '=' splits, so "a=b=c" stores "b=c" under "a". "a=" stores an
                // empty value, "=b" is refused, and a repeated name replaces the earlier value.
                const char* eq = strchr(optarg, '=');
                if (!eq || eq == optarg) return -1;
                k.attrs[std::string(optarg, static_cast<size_t>(eq - optarg))] = eq + 1;
                break;
            }
            case LOG:
                g_opt.log = optarg;
                break;
            case DEBUG:
                g_opt.debug = true;
                break;
            case HELP:
                usage(stdout);
                // Leaving here needs no cleanup, as parsing runs before the pipe, the log, the
                // pidfile and the threads exist.
                exit(0);
            default:
                return -1;
        }
    }
    // getopt_long leaves optind at the first argument that is not an option, so a stray word makes
    // it differ from argc.
    if (optind != argc || g_opt.sock.empty() || g_opt.agent_sock.empty() || g_opt.cloud.empty())
        return -1;
    // Either of the two is enough; when both are given, pidfile_path takes the explicit path and
    // the sid goes unused.
    return g_opt.pidfile.empty() && g_opt.sid.empty() ? -1 : 0;
}

// The path built from the sid is released with free once it has been copied. A null result becomes
// an empty string, which run reports as a bad sid.
std::string pidfile_path() {
    if (!g_opt.pidfile.empty()) return g_opt.pidfile;
    std::unique_ptr<char, decltype(&free)> path(get_syncagent_pidfile(ZB_MOUNT, g_opt.sid.c_str()),
                                                &free);
    return path ? std::string(path.get()) : std::string();
}

// Gives each accepted connection a thread of its own and hands it the descriptor. The threads are
// kept in conns so that run can join them at shutdown. The loop has no timeout and ends on the
// stop pipe or on a poll error other than EINTR.
void accept_loop(int listen_fd, std::vector<std::thread>* conns, std::mutex* mu) {
    for (;;) {
        struct pollfd fds[2] = {{listen_fd, POLLIN, 0}, {g_stop[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log_error("poll: errno=%d", errno);
            return;
        }
        // Looked at before accepting, so a connection that arrives together with the stop is not
        // taken on.
        if (fds[1].revents) return;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(*mu);
        conns->emplace_back(serve_connection, fd);
    }
}

// Has a thread of its own so that the main thread can already wait for signals while the agent is
// being contacted. With --no-initial-sync the condition short-circuits and "synced" is printed
// without calling initial_sync; after a failed sync the line is not printed.
void sync_at_start() {
    if (g_opt.initial_sync && !initial_sync()) {
        log_error("initial sync: the agent at %s did not answer", g_opt.agent_sock.c_str());
        return;
    }
    say("synced");
}

// Relies on main having blocked these signals before any thread was started. In a thread that left
// them unblocked, the default action would end the process and skip the cleanup in run.
int wait_for_stop_signal() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    int sig = 0;
    sigwait(&set, &sig);
    log_info("signal %d: stopping", sig);
    return sig;
}

// Takes the pidfile lock first and releases it last, so a second instance using the same pidfile
// cannot start while this one is still removing its socket and ready file. Returns 2 for a bad
// sid, 1 when the pidfile, the service or the socket fails, and 0 after a stop signal.
int run() {
    std::string pidfile = pidfile_path();
    if (pidfile.empty()) {
        fprintf(stderr, "zbsyncagent-standin: bad sid '%s'\n", g_opt.sid.c_str());
        return 2;
    }
    int pid_fd = pidfile_create(pidfile.c_str());
    if (pid_fd < 0) {
        fprintf(stderr, "zbsyncagent-standin: pidfile %s: %s\n", pidfile.c_str(),
                errno == EWOULDBLOCK ? "locked by a running instance" : strerror(errno));
        return 1;
    }
    int rc = service_setup(g_opt.k, g_opt.cloud, g_opt.request_log.c_str(), g_stop[0]);
    // A failed setup skips listening, and -1 leads both failures into the same branch. The message
    // then picks its source: rc carries the error of service_setup, while wire_listen leaves it in
    // errno.
    int listen_fd = rc ? -1 : standins::wire_listen(g_opt.sock.c_str());
    if (listen_fd < 0) {
        fprintf(stderr, "zbsyncagent-standin: cannot serve %s: %s\n", g_opt.sock.c_str(),
                strerror(rc ? -rc : errno));
        pidfile_delete(pidfile.c_str(), pid_fd);
        return 1;
    }
    agent_conn_setup(g_opt.agent_sock.c_str(), g_opt.connect_timeout, g_opt.agent_timeout,
                     g_stop[0]);

    std::vector<std::thread> conns;
    std::mutex conns_mu;
    // The thread gets pointers to two locals of run, so it has to be joined before run returns.
    std::thread acceptor(accept_loop, listen_fd, &conns, &conns_mu);
    std::thread worker(run_jobs);
    // The socket is already listening here, so a client that waits for this file can connect as
    // soon as it appears.
    if (!g_opt.ready_file.empty()) {
        if (FILE* f = fopen(g_opt.ready_file.c_str(), "w")) {
            fprintf(f, "%d\n", getpid());
            fclose(f);
        }
    }
    say("ready " + g_opt.sock);
    // Started after the line above, so "ready" is printed before "synced".
    std::thread starter(sync_at_start);

    wait_for_stop_signal();
    char c = 1;
    // Has to come before the joins: the acceptor polls without a timeout and would never end, and
    // the starter may still be retrying its connection to the agent.
    if (write(g_stop[1], &c, 1) < 0) log_error("stop: errno=%d", errno);
    service_stop();
    starter.join();
    // The acceptor is the only thread that adds to conns, so once it has ended the loop below sees
    // every connection thread.
    acceptor.join();
    worker.join();
    {
        std::lock_guard lock(conns_mu);
        for (std::thread& t : conns) t.join();
    }
    // Closed only after the acceptor has ended; sooner, the descriptor number could be reused
    // while it is still being polled.
    close(listen_fd);
    // Comes after the joins because a later agent_send would simply open a new connection.
    agent_conn_close();
    unlink(g_opt.sock.c_str());
    if (!g_opt.ready_file.empty()) unlink(g_opt.ready_file.c_str());
    pidfile_delete(pidfile.c_str(), pid_fd);
    return 0;
}

}  // namespace

// Returns 2 for a bad command line, 1 when the pipe or the log cannot be set up, and otherwise the
// result of run.
int main(int argc, char** argv) {
    if (parse_options(argc, argv) != 0) {
        usage(stderr);
        return 2;
    }
    // Every thread inherits the blocked stop signals; main takes them with sigwait.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a socket whose peer has gone would otherwise kill the process; with the signal
    // ignored the write fails with EPIPE and the caller gets an error to handle.
    signal(SIGPIPE, SIG_IGN);
    // Created before run, which passes the read end to the service and to the agent connection
    // during setup.
    if (pipe2(g_stop, O_CLOEXEC) != 0) {
        perror("zbsyncagent-standin: pipe");
        return 1;
    }
    g_zlog_level = g_opt.debug ? KLOG_DEBUG : KLOG_INFO;
    // Without --log no log file is created, and only the level set above applies.
    if (!g_opt.log.empty() &&
        zb_log_create(g_opt.log.c_str(), g_zlog_level, 10 << 20, 2, KLOG_TYPE_GENERAL) != 0) {
        fprintf(stderr, "zbsyncagent-standin: cannot open log %s: %s\n", g_opt.log.c_str(),
                strerror(errno));
        return 1;
    }
    int rc = run();
    // By now run has joined the threads it started, so none of them can still be writing to the
    // log.
    zb_log_destroy();
    return rc;
}
