// The listening server and its signal watchers; main thread only, except the
// fault handler, which runs in signal context.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "agent-event.h"
#include "agent.h"
#include "handover.h"
#include "metrics.h"
#include "notify.h"
#include "request.h"
#include "server.h"
#include "zbcommon/asevdb.h"
#include "zbcommon/log.h"
#include "zbcommon/process.h"
#include "zbcommon/raii.h"

namespace {

constexpr int kListenBacklog = 1024;
constexpr size_t kMaxSocketPath = 107;

typedef struct sock_ev_serv {
    ev_io io;  // io.data points back at the server
    struct sockaddr_un socket;
    int socket_len;
    int fd;
    ev_timer resume;  // restarts accepting after a pause for descriptors
    int pauses;       // pauses in the current streak
} sock_ev_serv_t;

int set_nonblock(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int unix_socket_init(struct sockaddr_un* addr, const char* sock_path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error("socket: %s", strerror(errno));
        return -1;
    }
    if (set_nonblock(fd) < 0) {
        log_error("set_nonblock: %s", strerror(errno));
        close(fd);
        return -1;
    }
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, sock_path, strlen(sock_path) + 1);
    return fd;
}

int fail_server(sock_ev_serv_t* server, const char* step) {
    log_error("%s: %s", step, strerror(errno));
    const errno_keeper keep;
    close(server->fd);
    server->fd = -1;
    return -1;
}

// The socket group's id once server_init has shared the socket with it; the
// configuration is read once, so the name is looked up once.
bool g_has_socket_group = false;
gid_t g_socket_gid = 0;

// Calls `lookup(buf, size)` (a getgrnam_r) with a buffer that
// grows while the entry does not fit; 0 or the lookup's error.
template <typename Lookup>
int lookup_with_buffer(Lookup lookup) {
    for (size_t size = 4096; size <= (size_t{1} << 24); size *= 2) {
        std::vector<char> buf(size);
        const int rc = lookup(buf.data(), buf.size());
        if (rc != ERANGE) return rc;
    }
    return ERANGE;
}

// The group named by socket-group: 0 when none is configured, 1 with `gid`
// set, -1 with errno when the name is no group (never an open socket then).
int socket_group(gid_t* gid) {
    const char* name = g_confs ? confs_string(g_confs, OPT_SOCKET_GROUP) : nullptr;
    if (!name) return 0;
    bool found = false;
    const int rc = lookup_with_buffer([&](char* buf, size_t size) {
        struct group grp;
        struct group* result = nullptr;
        const int r = getgrnam_r(name, &grp, buf, size, &result);
        if (r == 0 && result) {
            *gid = grp.gr_gid;
            found = true;
        }
        return r;
    });
    if (rc != 0 || !found) {
        errno = rc != 0 ? rc : ENOENT;
        log_error("socket-group %s: no such group", name);
        return -1;
    }
    return 1;
}

// With a socket group the socket becomes 0660 and that group's; otherwise it
// stays owner-only as bound.
int share_socket_with_group(const char* sock_path) {
    gid_t gid = 0;
    const int configured = socket_group(&gid);
    if (configured <= 0) return configured;
    if (chown(sock_path, static_cast<uid_t>(-1), gid) != 0) {
        log_error("chown %s: %s", sock_path, strerror(errno));
        return -1;
    }
    if (chmod(sock_path, 0660) != 0) {
        log_error("chmod %s: %s", sock_path, strerror(errno));
        return -1;
    }
    g_socket_gid = gid;
    g_has_socket_group = true;
    return 0;
}

// Whether the peer on `fd` runs with group `gid`, as its primary group or a
// supplementary one: the credentials the kernel recorded when it connected,
// the same the kernel checked against the socket's mode.
bool peer_has_group(int fd, gid_t primary, gid_t gid) {
    if (primary == gid) return true;
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return std::find(groups.begin(), groups.end(), gid) != groups.end();
        }
        if (errno != ERANGE) break;
        groups.resize(len / sizeof(gid_t));  // the size the kernel asks for
    }
    log_error("fd=%d: getsockopt SO_PEERGROUPS, %s", fd, strerror(errno));
    return false;
}

// The socket is bound under a scratch name and renamed into place once it
// listens with its final mode and group, so a peer that finds the file can
// connect. A path with no room for the scratch name is bound in place.
std::string scratch_socket_path(const char* sock_path) {
    std::string scratch = std::string(sock_path) + ".new";
    return scratch.size() <= kMaxSocketPath ? scratch : std::string(sock_path);
}

int server_init(sock_ev_serv_t* server, const char* sock_path, int max_queue) {
    if (strlen(sock_path) > kMaxSocketPath) {
        errno = ENAMETOOLONG;
        log_error("Socket name too long");
        server->fd = -1;
        return -1;
    }
    unlink(sock_path);
    const std::string bound = scratch_socket_path(sock_path);
    unlink(bound.c_str());
    server->fd = unix_socket_init(&server->socket, bound.c_str());
    if (server->fd < 0) {
        log_error("unix_socket_init: %s", strerror(errno));
        return -1;
    }
    server->socket_len = static_cast<int>(bound.size() + 2);
    // Only the owner may connect; peers are checked once more at accept.
    const mode_t old_mask = umask(0177);
    const int rc = bind(server->fd, reinterpret_cast<struct sockaddr*>(&server->socket),
                        static_cast<socklen_t>(server->socket_len));
    umask(old_mask);
    if (rc != 0) return fail_server(server, "bind");
    auto fail_bound = [&](const char* step) {
        fail_server(server, step);
        const errno_keeper keep;
        unlink(bound.c_str());
        return -1;
    };
    if (share_socket_with_group(bound.c_str()) != 0) return fail_bound("socket-group");
    if (listen(server->fd, max_queue) != 0) return fail_bound("listen");
    if (bound != sock_path && rename(bound.c_str(), sock_path) != 0) return fail_bound("rename");
    return 0;
}

// Whether `fd` listens on `sock_path`, as server_init left it (bound under
// its scratch name, or the path itself) and the file is still there.
bool listens_on(int fd, const char* sock_path) {
    int listening = 0;
    socklen_t opt_len = sizeof listening;
    struct sockaddr_un addr;
    socklen_t len = sizeof addr;
    memset(&addr, 0, sizeof addr);
    struct stat file;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &opt_len) == 0 && listening &&
           getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0 &&
           addr.sun_family == AF_UNIX &&
           strncmp(addr.sun_path, scratch_socket_path(sock_path).c_str(), sizeof addr.sun_path) ==
               0 &&
           stat(sock_path, &file) == 0 && S_ISSOCK(file.st_mode);
}

// The listening socket the agent before handed over, still listening on
// `sock_path`: clients that connected meanwhile wait in its backlog. 0, or
// -1 when there is none (the socket is then bound anew; one bound
// elsewhere, after a change of the configuration, is closed).
int adopt_listening_socket(sock_ev_serv_t* server, const char* sock_path) {
    const int fd = handover_listening_socket();
    if (fd < 0) return -1;
    if (strlen(sock_path) > kMaxSocketPath || !listens_on(fd, sock_path)) {
        log_notice("handover: the listening socket passed does not listen on %s: closed",
                   sock_path);
        close(fd);
        return -1;
    }
    server->fd = fd;
    if (set_nonblock(fd) < 0 || share_socket_with_group(sock_path) != 0) {
        fail_server(server, "adopt listening socket");
        return -1;
    }
    server->socket.sun_family = AF_UNIX;
    memcpy(server->socket.sun_path, sock_path, strlen(sock_path) + 1);
    server->socket_len = static_cast<int>(strlen(sock_path) + 2);
    log_notice("handover: listening on the socket the agent before listened on");
    return 0;
}

// Root, the agent's own user and members of the socket group are served;
// anyone else is refused.
bool peer_allowed(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        log_error("fd=%d: getsockopt SO_PEERCRED, %s", fd, strerror(errno));
        return false;
    }
    if (cred.uid == 0 || cred.uid == geteuid()) return true;
    if (g_has_socket_group && peer_has_group(fd, cred.gid, g_socket_gid)) return true;
    log_error("fd=%d: peer pid=%d uid=%u gid=%u is not allowed, close connection", fd,
              static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid),
              static_cast<unsigned>(cred.gid));
    return false;
}

constexpr double kAcceptPause = 0.1;  // seconds without accepting when out of descriptors

bool out_of_descriptors(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Out of descriptors the listening socket stays readable: stop watching it
// for a moment instead of spinning, and say so once per streak.
void pause_accepting(struct ev_loop* loop, sock_ev_serv_t* server, int err) {
    if (server->pauses++ == 0) log_error("accept: %s", strerror(err));
    ev_io_stop(loop, &server->io);
    ev_timer_stop(loop, &server->resume);
    ev_timer_set(&server->resume, kAcceptPause, 0.);
    ev_timer_start(loop, &server->resume);
}

void flush_log_cb(struct ev_loop*, ev_prepare*, int) {
    zb_log_flush();
}

void resume_accepting_cb(struct ev_loop* loop, ev_timer* timer, int) {
    auto* server = static_cast<sock_ev_serv_t*>(timer->data);
    ev_io_start(loop, &server->io);
}

void note_accepting_again(sock_ev_serv_t* server) {
    if (server->pauses == 0) return;
    log_notice("accept: accepting again after %d pauses of %d ms", server->pauses,
               static_cast<int>(kAcceptPause * 1000));
    server->pauses = 0;
}

void accept_conn_cb(struct ev_loop* loop, ev_io* watcher, int) {
    auto* server = static_cast<sock_ev_serv_t*>(watcher->data);
    for (;;) {
        const int fd = accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (out_of_descriptors(errno)) return pause_accepting(loop, server, errno);
            log_error("accept: %s", strerror(errno));
            return;
        }
        note_accepting_again(server);
        if (!peer_allowed(fd)) {
            metrics_count_refused_peer();
            close(fd);
            continue;
        }
        agent_server_event_t* asev = asev_create(fd, agent_server_read_cb);
        if (!asev) {
            log_error("fd=%d: asev_create, close connection, errno=%d", fd, errno);
            close(fd);
            return;
        }
        log_info("fd=%d: asev=%p (asevid=%lld), got a new connection", fd, static_cast<void*>(asev),
                 static_cast<long long>(asev->asevid));
        if (asevdb_insert(g_asevdb, static_cast<uint64_t>(asev->asevid), asev) != 0) {
            log_error("fd=%d: asevdb.insert, asevid=%lld, asev=%p, errno=%d", fd,
                      static_cast<long long>(asev->asevid), static_cast<void*>(asev), errno);
            asev_destroy(asev);
            return;
        }
        log_info("fd=%d: ev_io_start", fd);
        ev_io_start(loop, &asev->io);
        metrics_connection_opened();
    }
}

// Many peers at once need many descriptors: take all the hard limit allows.
void raise_open_files_limit(void) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        log_error("getrlimit: %s", strerror(errno));
        return;
    }
    if (lim.rlim_cur < lim.rlim_max) {
        const rlim_t old = lim.rlim_cur;
        lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
            log_error("setrlimit: %s", strerror(errno));
            lim.rlim_cur = old;
        }
    }
    log_notice("open files limit: %llu", static_cast<unsigned long long>(lim.rlim_cur));
}

void server_reload_cb(struct ev_loop*, ev_signal*, int) {
    log_notice("SIGHUP caught: do nothing");
}

// Whether run_server's loop ran and drain_loop has yet to end it.
bool g_loop_running = false;
// The listening socket once run_server's loop ended: drain_loop hands it
// over or closes it.
int g_listen_fd = -1;
// The loop ended on SIGTERM (a stop or a restart by the service manager):
// the only end that hands over.
bool g_exit_on_term = false;

// The exit path's part on the loop (drain_loop): nothing new is accepted or
// read, what was read is carried out (the exchanges with the sync daemon and
// the filesystem worker's jobs), and the loop ends once both are idle and
// their answers were handed to the connections. A peer that never answers is
// the shutdown watchdog's (main): past shutdown-timeout the process ends
// anyway.
constexpr double kDrainCheck = 0.005;  // seconds between looks at the queues

bool drained() {
    return sync_link_idle() && fs_queue_idle() && loop_inbox_empty();
}

void drain_check_cb(struct ev_loop* loop, ev_timer* timer, int) {
    if (!drained()) return;
    ev_timer_stop(loop, timer);
    ev_break(loop, EVBREAK_ALL);
}

void server_exit_cb(struct ev_loop* loop, ev_signal*, int) {
    log_notice("SIGTERM caught: exit");
    g_exit_on_term = true;
    ev_break(loop, EVBREAK_ALL);
}

void server_sigsegv_cb(struct ev_loop* loop, ev_signal*, int) {
    log_fatal("SIGSEGV caught: dump backtrace");
    dump_backtrace();
    ev_break(loop, EVBREAK_ALL);
}

void server_sigabrt_cb(struct ev_loop* loop, ev_signal*, int) {
    log_fatal("SIGABRT caught: dump backtrace");
    dump_backtrace();
    ev_break(loop, EVBREAK_ALL);
}

void server_sigusr1_cb(struct ev_loop*, ev_signal*, int) {
    log_notice("SIGUSR1 caught: nothing to do");
}

void server_sigusr2_cb(struct ev_loop*, ev_signal*, int) {
    log_notice("SIGUSR2 caught: change log level");
    g_zlog_level = toggled_log_level(g_zlog_level);
    log_notice("change log level to %d", g_zlog_level.load());
}

struct signal_watcher {
    int signum;
    void (*cb)(struct ev_loop*, ev_signal*, int);
};

constexpr signal_watcher kSignals[] = {
    {SIGHUP, server_reload_cb},   {SIGTERM, server_exit_cb},    {SIGSEGV, server_sigsegv_cb},
    {SIGABRT, server_sigabrt_cb}, {SIGUSR1, server_sigusr1_cb}, {SIGUSR2, server_sigusr2_cb},
};
constexpr size_t kNumSignals = sizeof kSignals / sizeof kSignals[0];

// A fault of our own code cannot resume: dump the backtrace and die of the
// signal. A SIGSEGV sent by another process goes to the loop's watcher.
void fault_handler(int signum, siginfo_t* info, void*) {
    if (info->si_code <= 0) {
        ev_feed_signal(signum);
        return;
    }
    static const char msg[] = "SIGSEGV caught: fault in the agent, dump backtrace\n";
    ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    dump_backtrace();
    signal(signum, SIG_DFL);
    raise(signum);
}

}  // namespace

void drain_loop(void) {
    if (!g_loop_running) return;
    struct ev_loop* loop = ev_default_loop(0);
    ev_timer check;
    ev_timer_init(&check, drain_check_cb, 0., kDrainCheck);
    ev_timer_start(loop, &check);
    zb_log_hold(true);
    ev_run(loop, 0);
    zb_log_hold(false);
    ev_timer_stop(loop, &check);
    sync_link_stop(loop);
    answer_path_stop(loop);
    // Under a service manager that keeps descriptors the connections and what
    // they wait for go on in the next agent; the copies here end either way.
    if (g_exit_on_term && notify_store_size() > 0 && handover_store(loop, g_listen_fd) == 0)
        asev_let_go_all(loop);
    else
        asev_stop_all(loop);
    if (g_listen_fd >= 0) close(g_listen_fd);
    g_listen_fd = -1;
    g_loop_running = false;
}

int toggled_log_level(int level) {
    if (level < 0) level = KLOG_INFO;
    if (level == KLOG_INFO) return KLOG_DEBUG;
    if (level == KLOG_DEBUG) return KLOG_INFO;
    return level;
}

void install_fault_handler(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = fault_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
}

int run_server(const char* sock_path) {
    log_info("zbferryd sock_path: %s", sock_path ? sock_path : "(null)");
    signal(SIGPIPE, SIG_IGN);
    raise_open_files_limit();

    struct ev_loop* loop = ev_default_loop(0);
    ev_signal watchers[kNumSignals];
    if (loop) {
        for (size_t i = 0; i < kNumSignals; ++i) {
            ev_signal_init(&watchers[i], kSignals[i].cb, kSignals[i].signum);
            ev_signal_start(loop, &watchers[i]);
        }
        install_fault_handler();
    } else {
        log_error("ev_default_loop: %s", strerror(errno));
        return -1;
    }
    if (!sock_path) {
        errno = EINVAL;
        log_error("%s: server_init, %s", "(null)", strerror(errno));
        return -1;
    }
    sock_ev_serv_t server;
    memset(&server, 0, sizeof server);
    if (adopt_listening_socket(&server, sock_path) != 0 &&
        server_init(&server, sock_path, kListenBacklog) != 0) {
        log_error("%s: server_init, %s", sock_path, strerror(errno));
        return -1;
    }
    ev_io_init(&server.io, accept_conn_cb, server.fd, EV_READ);
    server.io.data = &server;
    ev_init(&server.resume, resume_accepting_cb);
    server.resume.data = &server;
    answer_path_start(loop);
    sync_link_start(loop);
    g_loop_running = true;
    handover_take_over(loop);
    ev_io_start(loop, &server.io);
    log_notice("Listening...");
    notify_ready(loop);
    // The loop holds its log records until it is about to wait for events,
    // hands work on or answers (see zb_log_hold).
    ev_prepare flush_log;
    ev_prepare_init(&flush_log, flush_log_cb);
    ev_prepare_start(loop, &flush_log);
    zb_log_hold(true);
    ev_run(loop, 0);
    zb_log_hold(false);
    ev_prepare_stop(loop, &flush_log);
    log_notice("Exiting...");
    ev_io_stop(loop, &server.io);
    ev_timer_stop(loop, &server.resume);
    // Nothing new is read; what was read is carried out by drain_loop, which
    // hands the listening socket over or closes it.
    asev_stop_reading_all(loop);
    g_listen_fd = server.fd;
    for (size_t i = 0; i < kNumSignals; ++i) ev_signal_stop(loop, &watchers[i]);
    return 0;
}
