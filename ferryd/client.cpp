// The sync queue and its outbound connection, driven by the event loop on
// the main thread: requests wait in order and go to the sync daemon one at a
// time; each exchange writes the request, then reads the answer as it comes,
// within the exchange's time limit, without the loop ever waiting on it.
//
// The connection stays watched between exchanges: the sync daemon closing it
// means the daemon is gone, and what it had accepted is ended at once. So is
// a reconnection that finds another process holding the daemon's pidfile
// lock. A slow answer ends its own request only: the connection is dropped
// (its stream is out of step) and the next request reconnects.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "metrics.h"
#include "request.h"
#include "wait-download.h"
#include "zbcommon/log.h"
#include "zbcommon/process.h"
#include "zbcommon/status.h"
#include "zbcommon/thread_annotations.h"

namespace {

// The largest packet of the wire format; anything announcing more is no
// answer at all.
constexpr uint32_t kMaxPacketLength = 64u << 20;
// Bytes the sync daemon may send unasked before its connection is dropped.
constexpr size_t kMaxUnaskedBytes = 65536;

struct queued_request {
    agent_client_event_t* acev;
    int64_t bytes;  // its place in the queue's bound
};

struct sync_link {
    struct ev_loop* loop = nullptr;
    std::deque<queued_request> queue;
    agent_client_event_t* current = nullptr;  // the exchange in flight
    perf_t perf{};                            // its send and answer stamps
    ev_io rio{};                              // answers, and the daemon closing the connection
    ev_io wio{};                              // the rest of a request the socket could not take
    ev_timer deadline{};                      // the exchange's time limit
    std::string out;                          // the request being written
    size_t out_at = 0;
    std::vector<char> in;  // read from the sync daemon and not yet taken
    ev_idle resume{};      // a taken-over link connects once the loop is idle
};

sync_link g_link;

request_client_t& client() {
    return g_syncagent_ctx.client;
}

int traffic_level(uint8_t op) {
    return op == KRPC_SYNC_API_GETXATTR ? KLOG_DEBUG : KLOG_INFO;
}

void kick();
void readable_cb(struct ev_loop* loop, ev_io* w, int revents);
void writable_cb(struct ev_loop* loop, ev_io* w, int revents);

// ---------------------------------------------------------------------------
// The connection.

// A nonblocking connection to the sync daemon's socket: the descriptor, or
// -1 with errno. A Unix socket connects at once or not at all (EAGAIN when
// its backlog is full: the request fails and may be asked again).
int connect_now(const char* path) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const size_t len = strlen(path);
    if (len == 0 || len >= sizeof addr.sun_path) {
        errno = len == 0 ? EINVAL : ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path, len);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    for (;;) {
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (errno != EINTR) break;
    }
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
}

// The sync daemon is gone: what it had accepted will never complete.
void daemon_gone(const char* why) {
    end_accepted_downloads(why);
}

// Connects, checking first (after the first attempt) that the daemon is
// there; a daemon other than the one connected last ends what that one had
// accepted. 0, or -1 with errno after logging.
int sock_connect(const char* sock_path, request_client_t* c) {
    if (c->init <= 0) {
        // The first attempt goes ahead unchecked: the peer may be starting.
        c->init = 1;
    } else {
        if (access(sock_path, F_OK) != 0) {
            log_error("%s: %s", sock_path, strerror(errno));
            return -1;
        }
        if (!sync_daemon_alive(c->pidfile)) {
            log_error("%s: unlocked", c->pidfile ? c->pidfile : "(null)");
            errno = ECONNREFUSED;
            return -1;
        }
    }
    const int fd = connect_now(sock_path);
    if (fd < 0) {
        log_error("%s: client_reconnect: %s", sock_path, strerror(errno));
        return -1;
    }
    const int holder = pidfile_lock_holder(c->pidfile);
    if (holder > 0 && c->holder > 0 && holder != c->holder) daemon_gone("restarted");
    if (holder > 0) c->holder = holder;
    c->connfd = fd;
    c->connected = 1;
    metrics_count_sync_connect();
    g_link.in.clear();
    ev_io_init(&g_link.rio, readable_cb, fd, EV_READ);
    ev_io_init(&g_link.wio, writable_cb, fd, EV_WRITE);
    // The exchanges run one at a time: an answer in is handled, and the next
    // request sent, before anything else of the loop's turn.
    ev_set_priority(&g_link.rio, EV_MAXPRI);
    ev_set_priority(&g_link.wio, EV_MAXPRI);
    ev_io_start(g_link.loop, &g_link.rio);
    return 0;
}

// ---------------------------------------------------------------------------
// One exchange.

void log_latency(const packet_t* p, double seconds) {
    if (seconds > g_logging_latency)
        zb_log_msg(g_latency_zc, KLOG_WARN, __FILE__, __LINE__, "logging_latency",
                   "op=%u: (req=%u) sock_sendrecev spent %lf seconds", p->op, p->req, seconds);
}

// Whether a failure shows the daemon gone (it closed or broke the
// connection), rather than one slow or malformed answer.
bool shows_daemon_gone(int err) {
    return err == ECONNRESET || err == EPIPE || err == ENOTCONN;
}

// The exchange of the request in flight has ended: `answer` is the sync
// daemon's answer, or null after a failure `err` (0: an answer that is not a
// packet).
void finish_exchange(packet_t* answer, int err) {
    agent_client_event_t* acev = g_link.current;
    g_link.current = nullptr;
    ev_timer_stop(g_link.loop, &g_link.deadline);
    ev_io_stop(g_link.loop, &g_link.wio);
    request_client_t& c = client();
    perf_stamp(&g_link.perf.stop);
    log_latency(acev->p_to, get_perf_time(&g_link.perf));
    metrics_observe_sync_exchange(get_perf_time(&g_link.perf));
    if (!answer && err != 0) log_error("client_sendrecv_v2: %s", strerror(err));
    // With its answer in, the exchange is over: the next request goes out
    // before this answer is handled, so the daemon works on it while the
    // loop answers this one's peer. Only on a clean stream: bytes already
    // read past the answer would be taken as the next one's answer first.
    if (answer && g_link.in.empty()) kick();
    c.p_recv = answer;
    c.conn_error = answer ? 0 : err;
    handle_syncagent_req(acev, &c);
    packet_destroy(c.p_recv);
    c.p_recv = nullptr;
    if (c.conn_error != 0) {
        const bool gone = shows_daemon_gone(c.conn_error);
        sock_disconnect(&c);
        if (gone) daemon_gone("connection lost");
    }
    c.conn_error = 0;
}

// The length the next packet in `in` announces, once four bytes are there.
bool announced(const std::vector<char>& in, uint32_t* len) {
    if (in.size() < 4) return false;
    uint32_t be;
    memcpy(&be, in.data(), 4);
    *len = ntohl(be);
    return true;
}

// Takes the answer at the front of `in` when it is whole: 1 taken (or failed
// with *err set), 0 not whole yet.
int take_answer(packet_t** answer, int* err) {
    uint32_t len = 0;
    if (!announced(g_link.in, &len)) return 0;
    if (len < 4 || len > kMaxPacketLength) {
        *err = len < 4 ? EPROTO : EMSGSIZE;
        return 1;
    }
    if (len > kSyncAnswerBufferSize) {
        *err = EMSGSIZE;  // the stream stays usable no longer: the link drops it
        return 1;
    }
    if (g_link.in.size() < len) return 0;
    *answer = packet_parse(g_link.in.data(), len);
    if (!*answer) {
        log_error("packet_parse (response_len=%d): errno=%d", static_cast<int>(len), errno);
        *err = 0;
    }
    g_link.in.erase(g_link.in.begin(), g_link.in.begin() + len);
    return 1;
}

// Ends the exchange in flight when its answer has arrived whole.
void try_answer() {
    if (!g_link.current) return;
    packet_t* answer = nullptr;
    int err = 0;
    if (take_answer(&answer, &err) == 1) finish_exchange(answer, err);
}

// Reads what the sync daemon sent: false when the connection ended (err set).
bool read_available(int* err) {
    char buf[16384];
    for (;;) {
        const ssize_t n = recv(client().connfd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            g_link.in.insert(g_link.in.end(), buf, buf + n);
            if (static_cast<size_t>(n) < sizeof buf) return true;
            continue;
        }
        if (n == 0) {
            *err = ECONNRESET;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        *err = errno;
        return false;
    }
}

void readable_cb(struct ev_loop*, ev_io*, int) {
    int err = 0;
    const bool open = read_available(&err);
    try_answer();
    if (!open) {
        if (g_link.current) {
            finish_exchange(nullptr, err);  // drops the connection: the daemon is gone
        } else if (client().connected) {
            log_error("sync-agent closed its connection: %s", strerror(err));
            sock_disconnect(&client());
            daemon_gone("connection closed");
        }
    } else if (!g_link.current && g_link.in.size() > kMaxUnaskedBytes) {
        log_error("sync-agent sent %zu bytes unasked, close connection", g_link.in.size());
        sock_disconnect(&client());
    }
    kick();
}

// Writes what the socket takes: false when the connection broke (err set).
bool write_request(int* err) {
    while (g_link.out_at < g_link.out.size()) {
        const ssize_t n = send(client().connfd, g_link.out.data() + g_link.out_at,
                               g_link.out.size() - g_link.out_at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            g_link.out_at += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        *err = n < 0 ? errno : EIO;
        return false;
    }
    return true;
}

void writable_cb(struct ev_loop* loop, ev_io* w, int) {
    int err = 0;
    if (!write_request(&err)) {
        finish_exchange(nullptr, err);
        return kick();
    }
    if (g_link.out_at == g_link.out.size()) ev_io_stop(loop, w);
}

void deadline_cb(struct ev_loop*, ev_timer*, int) {
    if (!g_link.current) return;
    finish_exchange(nullptr, ETIMEDOUT);
    kick();
}

// Refuses a request whose queue cannot reach its peer.
void refuse_unconnected(agent_client_event_t* acev, int err) {
    if (err == 0) err = ECONNREFUSED;
    withdraw_and_answer(acev, err, nullptr, "handle_request");
    acev_release(acev);
}

// Starts the exchange of `acev`: false when it ended at once.
bool begin_exchange(agent_client_event_t* acev) {
    request_client_t& c = client();
    log_debug("%s: handle request (socket connected=%d)", queue2str[SYNC_QUEUE], c.connected);
    if (!c.connected) {
        pthread_rwlock_rdlock(&g_confs_rwlock);
        c.timeout_sec = g_socket_timeout;
        pthread_rwlock_unlock(&g_confs_rwlock);
        if (sock_connect(g_syncagent_ctx.socket, &c) != 0) {
            refuse_unconnected(acev, errno);
            return false;
        }
    }
    const packet_t* p = acev->p_to;
    log_debug("op=%d: send request to sync-agent", p->op);
    packet_print("to sync-agent", p, traffic_level(p->op));  // read from its bytes
    zb_log_flush();  // the daemon may act on it before the loop logs again
    g_link.current = acev;
    g_link.out.assign(p->s->buf, p->s->used);
    g_link.out_at = 0;
    perf_stamp(&g_link.perf.start);
    int err = 0;
    if (!write_request(&err)) {
        finish_exchange(nullptr, err);
        return false;
    }
    if (g_link.out_at < g_link.out.size()) ev_io_start(g_link.loop, &g_link.wio);
    ev_timer_set(&g_link.deadline, sock_answer_timeout(&c), 0.);
    ev_timer_start(g_link.loop, &g_link.deadline);
    // Bytes the daemon sent before this request came (unasked) are taken as
    // its answer, as a blocking reader of the stream would.
    try_answer();
    return g_link.current != nullptr;
}

// Starts the next request unless one is in flight.
void kick() {
    while (!g_link.current && !g_link.queue.empty() && g_link.loop) {
        const queued_request next = g_link.queue.front();
        g_link.queue.pop_front();
        sync_queue_unreserve(next.bytes);
        if (begin_exchange(next.acev)) return;
    }
}

// A request that never ran: released as at any other end of the process,
// its records withdrawn so that no parked record outlives it.
void drop(agent_client_event_t* acev) {
    withdraw_download_records(acev, ESHUTDOWN);
    claim_answer(acev, ANSWER_PLAIN);
    acev_release(acev);
}

}  // namespace

bool sync_daemon_alive(const char* pidfile) {
    return pidfile && (pidfile_flock_locked(pidfile) || pidfile_fctnl_locked(pidfile));
}

int sock_answer_timeout(const request_client_t* c) {
    return c->timeout_sec != 0 ? c->timeout_sec : kDefaultAnswerTimeout;
}

void sock_disconnect(request_client_t* c) {
    if (g_link.loop) {
        ev_io_stop(g_link.loop, &g_link.rio);
        ev_io_stop(g_link.loop, &g_link.wio);
    }
    if (c->connfd >= 0) close(c->connfd);
    c->connfd = -1;
    c->connected = 0;
    g_link.in.clear();
    packet_destroy(c->p_recv);
    c->p_recv = nullptr;
}

void sync_link_start(struct ev_loop* loop) {
    g_link.loop = loop;
    ev_init(&g_link.deadline, deadline_cb);
    kick();
}

void sync_link_stop(struct ev_loop* loop) {
    ev_idle_stop(loop, &g_link.resume);
    if (g_link.current) {
        agent_client_event_t* acev = g_link.current;
        g_link.current = nullptr;
        ev_timer_stop(loop, &g_link.deadline);
        drop(acev);
    }
    while (!g_link.queue.empty()) {
        const queued_request next = g_link.queue.front();
        g_link.queue.pop_front();
        sync_queue_unreserve(next.bytes);
        drop(next.acev);
    }
    sock_disconnect(&client());
    g_link.loop = nullptr;
}

namespace {

// The connection of a link taken over, made once the loop has served what
// was waiting for it: the daemon's pidfile lock is looked up on the way,
// which the kernel can take milliseconds over the first time.
void resume_cb(struct ev_loop* loop, ev_idle* w, int) {
    ev_idle_stop(loop, w);
    request_client_t& c = client();
    if (c.connected || g_link.current) return;
    pthread_rwlock_rdlock(&g_confs_rwlock);
    c.timeout_sec = g_socket_timeout;
    pthread_rwlock_unlock(&g_confs_rwlock);
    sock_connect(g_syncagent_ctx.socket, &c);
}

}  // namespace

void sync_link_resume(pid_t holder, bool connect) {
    request_client_t& c = client();
    c.init = 1;  // the daemon was seen: every connection now checks it is there
    c.holder = holder;
    if (!connect || c.connected || !g_link.loop) return;
    ev_idle_init(&g_link.resume, resume_cb);
    ev_idle_start(g_link.loop, &g_link.resume);
}

void sync_queue_push_reserved(agent_client_event_t* acev, int64_t bytes) {
    try {
        g_link.queue.push_back({acev, bytes});
    } catch (const std::bad_alloc&) {
        sync_queue_unreserve(bytes);
        log_error("%s: push, errno=%d", queue2str[SYNC_QUEUE], ENOMEM);
        refuse_unconnected(acev, ENOMEM);
        return;
    }
    kick();
}

int sync_queue_waiting(void) {
    return static_cast<int>(g_link.queue.size());
}

bool sync_link_idle(void) {
    return !g_link.current && g_link.queue.empty();
}
