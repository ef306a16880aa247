// Connection and request events, and the answering path.
//
// The loop is the one writer of every connection: an answer is written at
// once with one nonblocking write when nothing is queued before it, and
// whatever the peer cannot take yet waits on the connection until it can. A
// connection whose answer cannot go out whole, or whose queue passes its
// bound, is ended: a cut packet never stays on an open connection. Answers
// made on other threads reach the loop through its inbox.
#include "agent-event.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_set>

#include "agent-util.h"
#include "agent.h"
#include "metrics.h"
#include "request.h"
#include "zbcommon/asevdb.h"
#include "zbcommon/log.h"
#include "zbcommon/raii.h"
#include "zbcommon/thread_annotations.h"

uint64_t g_answer_queue_limit = 134217728;
uint64_t g_answer_total_limit = 268435456;

namespace {

// ---------------------------------------------------------------------------
// The loop's inbox: work other threads hand to the main thread.

struct loop_inbox {
    zb_mutex lock;
    std::vector<std::function<void()>> tasks ZB_GUARDED_BY(lock);
    struct ev_loop* loop ZB_GUARDED_BY(lock) = nullptr;  // null: no loop runs
    pthread_t loop_thread ZB_GUARDED_BY(lock) = {};
    // Started and stopped by the main thread. Other threads send on it only
    // under `lock` while `loop` is set, so never after the stop.
    ev_async async{};
};

loop_inbox& inbox() {
    static loop_inbox box;
    return box;
}

void run_posted(struct ev_loop*, ev_async*, int) {
    // The two lists trade places and keep their room, so posting allocates
    // nothing in the common case; a burst's room is given back.
    static std::vector<std::function<void()>> running;  // main thread only
    constexpr size_t kKeptRoom = 1024;
    // What is posted while these run is taken too, up to a bound, before the
    // loop turns again: a completion's answers go out ahead of the reads and
    // hang-ups they cause.
    constexpr size_t kMaxPerTurn = 1024;
    size_t ran = 0;
    loop_inbox& box = inbox();
    for (;;) {
        {
            zb_lock_guard held(box.lock);
            running.swap(box.tasks);
        }
        if (running.empty()) break;
        for (auto& task : running) task();
        ran += running.size();
        running.clear();
        if (ran >= kMaxPerTurn) break;
    }
    if (running.capacity() > kKeptRoom) std::vector<std::function<void()>>().swap(running);
}

// ---------------------------------------------------------------------------
// Answers waiting on connections, and the bound on all of them together.

// Main thread only: the bytes queued on every connection, and the
// connections holding some, which stop being read while the total is over
// answer-total-limit.
uint64_t g_waiting_bytes = 0;
std::unordered_set<agent_server_event_t*> g_backlogged;
bool g_over_total = false;
// The total once reached a size worth giving back to the system.
bool g_trim_due = false;
constexpr uint64_t kTrimAfter = 64u << 20;
// Whether reading was stopped for the exit path.
bool g_reading_stopped = false;

// Numbers of the connections held until the registration backlog halves,
// and the list being resumed; both keep their room, as holds come in bursts.
std::vector<int64_t> g_held_for_registrations;
std::vector<int64_t> g_resuming;

void pause_reading(struct ev_loop* loop, agent_server_event_t* asev, uint8_t reason) {
    const bool was = asev->paused != 0;
    asev->paused |= reason;
    if (!was) ev_io_stop(loop, &asev->io);
}

void resume_reading(struct ev_loop* loop, agent_server_event_t* asev, uint8_t reason) {
    if (!(asev->paused & reason)) return;
    asev->paused &= static_cast<uint8_t>(~reason);
    if (asev->paused) return;
    const bool ending = asev->close_errno != 0 || asev->close_when_flushed;
    if (ending || g_reading_stopped) return;
    // The pause was ours: the packet in hand counts its time from now.
    ev_now_update(loop);
    asev->packet_begun = ev_now(loop);
    if (!asev->in.empty() && !asev->held_back && g_peer_io_timeout_ms > 0) {
        ev_timer_set(&asev->packet_timer, g_peer_io_timeout_ms / 1000.0, 0.);
        ev_timer_start(loop, &asev->packet_timer);
    }
    ev_io_start(loop, &asev->io);
    // What it sent before the pause is carried out even if nothing more comes.
    if (asev->held_back) ev_feed_event(loop, &asev->io, EV_READ);
}

// The connection's queue changed by `delta` bytes.
void account_queued(struct ev_loop* loop, agent_server_event_t* asev, int64_t delta) {
    asev->out_bytes += static_cast<uint64_t>(delta);
    g_waiting_bytes += static_cast<uint64_t>(delta);
    if (g_waiting_bytes >= kTrimAfter) g_trim_due = true;
    if (asev->out_bytes > 0) {
        g_backlogged.insert(asev);
        if (g_waiting_bytes > g_answer_total_limit && !g_over_total) {
            g_over_total = true;
            log_error(
                "answers waiting on all connections pass answer-total-limit (%llu bytes): "
                "peers whose answers wait are not read until they take them",
                static_cast<unsigned long long>(g_answer_total_limit));
        }
        if (g_over_total) pause_reading(loop, asev, PAUSED_FOR_ANSWERS);
        return;
    }
    g_backlogged.erase(asev);
    resume_reading(loop, asev, PAUSED_FOR_ANSWERS);
    if (g_over_total && g_waiting_bytes <= g_answer_total_limit / 2) {
        g_over_total = false;
        for (agent_server_event_t* other : g_backlogged)
            resume_reading(loop, other, PAUSED_FOR_ANSWERS);
    }
    if (g_waiting_bytes == 0 && g_trim_due) {
        // Drained queues of large answers leave their pages with the
        // allocator otherwise.
        g_trim_due = false;
        malloc_trim(0);
    }
}

void clear_queue(struct ev_loop* loop, agent_server_event_t* asev) {
    const uint64_t bytes = asev->out_bytes;
    asev->out.clear();
    asev->out_offset = 0;
    if (bytes > 0) account_queued(loop, asev, -static_cast<int64_t>(bytes));
}

// ---------------------------------------------------------------------------
// Writing.

// One nonblocking write on the connection: the bytes written (0 when the
// peer takes nothing now), or -1 with errno for a connection that cannot take
// answers anymore. The only write on a connection's descriptor.
ssize_t write_some(agent_server_event_t* asev, const char* buf, size_t len) {
    for (;;) {
        const ssize_t n = send(asev->fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

void log_answer_close(const agent_server_event_t* asev, int err) {
    if (err == ENOBUFS)
        log_error(
            "fd=%d: asev=%p (asevid=%lld), answers waiting pass answer-queue-limit "
            "(%llu bytes), close connection",
            asev->fd, static_cast<const void*>(asev), static_cast<long long>(asev->asevid),
            static_cast<unsigned long long>(g_answer_queue_limit));
    else if (err == ETIMEDOUT)
        log_error("fd=%d: asev=%p (asevid=%lld), answers not taken within %d ms, close connection",
                  asev->fd, static_cast<const void*>(asev), static_cast<long long>(asev->asevid),
                  g_peer_io_timeout_ms);
    else
        log_error("fd=%d: asev=%p (asevid=%lld), answer not written whole, %s, close connection",
                  asev->fd, static_cast<const void*>(asev), static_cast<long long>(asev->asevid),
                  strerror(err));
}

// The connection must end: its queued answers go, and the writer's next
// turn ends it unless a reader of the connection does first.
void doom(struct ev_loop* loop, agent_server_event_t* asev, int err) {
    if (asev->close_errno == 0) asev->close_errno = err;
    clear_queue(loop, asev);
    ev_feed_event(loop, &asev->wio, EV_WRITE);
}

void close_for_answer(struct ev_loop* loop, agent_server_event_t* asev, int err) {
    log_answer_close(asev, err);
    asev_stop(loop, asev);
}

void arm_writer(struct ev_loop* loop, agent_server_event_t* asev) {
    if (!ev_is_active(&asev->wio)) ev_io_start(loop, &asev->wio);
    if (g_peer_io_timeout_ms > 0 && !ev_is_active(&asev->write_timer)) {
        ev_now_update(loop);  // the limit counts from now, not from the iteration's start
        asev->write_timer.repeat = g_peer_io_timeout_ms / 1000.0;
        ev_timer_again(loop, &asev->write_timer);
    }
}

void disarm_writer(struct ev_loop* loop, agent_server_event_t* asev) {
    ev_io_stop(loop, &asev->wio);
    ev_timer_stop(loop, &asev->write_timer);
}

// Writes queued answers until the peer takes no more: false when the
// connection must end (errno set).
bool flush_queue(struct ev_loop* loop, agent_server_event_t* asev, bool* progressed) {
    while (!asev->out.empty()) {
        const std::string& front = asev->out.front();
        const ssize_t n =
            write_some(asev, front.data() + asev->out_offset, front.size() - asev->out_offset);
        if (n < 0) return false;
        if (n == 0) return true;
        *progressed = true;
        asev->out_offset += static_cast<size_t>(n);
        const bool whole = asev->out_offset == front.size();
        if (whole) {
            asev->out.pop_front();
            asev->out_offset = 0;
        }
        account_queued(loop, asev, -n);
    }
    return true;
}

// Writes what is queued and leaves the rest to the writer watcher; ends the
// connection when a write fails, or once its answers are out when it waits
// only for them.
void write_queued(struct ev_loop* loop, agent_server_event_t* asev) {
    if (asev->close_errno != 0) return close_for_answer(loop, asev, asev->close_errno);
    bool progressed = false;
    if (!flush_queue(loop, asev, &progressed)) {
        const int err = errno;
        doom(loop, asev, err);
        return close_for_answer(loop, asev, err);
    }
    if (asev->out.empty()) {
        disarm_writer(loop, asev);
        if (asev->close_when_flushed) asev_stop(loop, asev);
        return;
    }
    // The time limit counts from the peer's last progress.
    if (progressed && ev_is_active(&asev->write_timer)) {
        ev_now_update(loop);
        ev_timer_again(loop, &asev->write_timer);
    }
    arm_writer(loop, asev);
}

void writable_cb(struct ev_loop* loop, ev_io* watcher, int) {
    write_queued(loop, static_cast<agent_server_event_t*>(watcher->data));
}

void write_stalled_cb(struct ev_loop* loop, ev_timer* timer, int) {
    auto* asev = static_cast<agent_server_event_t*>(timer->data);
    if (asev->out.empty()) {
        ev_timer_stop(loop, timer);
        return;
    }
    doom(loop, asev, ETIMEDOUT);
    close_for_answer(loop, asev, ETIMEDOUT);
}

// Main thread only: the loop the answer path started on.
struct ev_loop* g_main_loop = nullptr;

// The loop a connection's watchers run on.
struct ev_loop* connection_loop() {
    return g_main_loop ? g_main_loop : ev_default_loop(0);
}

// Sends one whole answer on the connection, or queues what the peer cannot
// take now. A failure marks the connection to end (asev_end_if_answer_failed
// or the writer ends it) and is logged by the caller; -1 with errno then.
int deliver_answer(agent_server_event_t* asev, std::span<const char> bytes) {
    zb_log_flush();  // a peer holding its answer can read what led to it
    if (asev->close_errno != 0) return 0;
    struct ev_loop* loop = connection_loop();
    size_t done = 0;
    if (asev->out.empty()) {
        const ssize_t n = write_some(asev, bytes.data(), bytes.size());
        if (n < 0) {
            const int err = errno;
            doom(loop, asev, err);
            errno = err;
            return -1;
        }
        done = static_cast<size_t>(n);
    }
    if (done == bytes.size()) return 0;
    const size_t rest = bytes.size() - done;
    if (asev->out_bytes + rest > g_answer_queue_limit) {
        doom(loop, asev, ENOBUFS);
        return 0;
    }
    try {
        asev->out.emplace_back(bytes.data() + done, rest);
    } catch (const std::bad_alloc&) {
        doom(loop, asev, ENOMEM);
        errno = ENOMEM;
        return -1;
    }
    account_queued(loop, asev, static_cast<int64_t>(rest));
    arm_writer(loop, asev);
    return 0;
}

// Run by the table's lookup under its lock: the row's address is all we need.
int take_address(file_t*, void*, asevdb_data_t*) {
    return 0;
}

// The connection of number `asevid`, or null when it has gone.
agent_server_event_t* find_connection(int64_t asevid) {
    asevdb_data_t record{};
    record.asevid = static_cast<uint64_t>(asevid);
    record.callback = take_address;
    if (asevdb_lookup(g_asevdb, &record) != 1) return nullptr;
    return static_cast<agent_server_event_t*>(record.address);
}

}  // namespace

// ---------------------------------------------------------------------------
// Connections.

agent_server_event_t* asev_create(int fd, asev_read_cb_t read_cb) {
    std::unique_ptr<agent_server_event_t> asev;
    try {
        asev = std::make_unique<agent_server_event_t>();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
    pthread_mutex_lock(&g_asevid_mutex);
    asev->asevid = static_cast<int64_t>(g_asevid++);
    pthread_mutex_unlock(&g_asevid_mutex);
    ev_io_init(&asev->io, read_cb, fd, EV_READ);
    asev->io.data = asev.get();
    ev_io_init(&asev->wio, writable_cb, fd, EV_WRITE);
    asev->wio.data = asev.get();
    ev_init(&asev->packet_timer, packet_timer_cb);
    asev->packet_timer.data = asev.get();
    ev_init(&asev->write_timer, write_stalled_cb);
    asev->write_timer.data = asev.get();
    asev->fd = fd;
    log_debug("fd=%d: create one new asev, asev=%p", fd, static_cast<void*>(asev.get()));
    return asev.release();
}

agent_server_event_t* asev_adopt(struct ev_loop* loop, int fd, int64_t asevid,
                                 asev_read_cb_t read_cb, std::string in,
                                 std::vector<std::string> out, bool close_when_flushed) {
    if (close_when_flushed && out.empty()) {
        close(fd);  // it was ending once its answers were out, and they are
        errno = ESHUTDOWN;
        return nullptr;
    }
    agent_server_event_t* asev = asev_create(fd, read_cb);
    if (!asev) {
        const errno_keeper keep;
        close(fd);
        return nullptr;
    }
    // asev_create took a number the counter is set past afterwards.
    asev->asevid = asevid;
    if (asevdb_insert(g_asevdb, static_cast<uint64_t>(asevid), asev) != 0) {
        const errno_keeper keep;
        asev_destroy(asev);
        return nullptr;
    }
    metrics_connection_opened();
    try {
        asev->in.assign(in.begin(), in.end());
        for (std::string& answer : out) {
            const int64_t bytes = static_cast<int64_t>(answer.size());
            asev->out.push_back(std::move(answer));
            account_queued(loop, asev, bytes);
        }
    } catch (const std::bad_alloc&) {
        asev_stop(loop, asev);
        errno = ENOMEM;
        return nullptr;
    }
    if (!asev->out.empty()) arm_writer(loop, asev);
    if (close_when_flushed) {
        asev->close_when_flushed = true;
        return asev;
    }
    // What it had sent, whole or in part, is handled before anything new
    // (once reading resumes, if answers of all connections are over their
    // bound).
    asev->held_back = !asev->in.empty();
    // The time limit of a packet begun before the restart counts from now.
    ev_now_update(loop);
    asev->packet_begun = ev_now(loop);
    if (asev->paused) return asev;
    ev_io_start(loop, &asev->io);
    if (asev->held_back) ev_feed_event(loop, &asev->io, EV_READ);
    return asev;
}

void asev_destroy(void* p) {
    std::unique_ptr<agent_server_event_t> asev(static_cast<agent_server_event_t*>(p));
    if (asev && asev->fd >= 0) close(asev->fd);
}

namespace {

void end_connection(struct ev_loop* loop, agent_server_event_t* asev, bool logged) {
    ev_io_stop(loop, &asev->io);
    ev_timer_stop(loop, &asev->packet_timer);
    disarm_writer(loop, asev);
    if (asev->close_errno == 0) asev->close_errno = ESHUTDOWN;
    clear_queue(loop, asev);
    g_backlogged.erase(asev);
    metrics_connection_closed();
    if (logged)
        log_info("fd=%d: asev=%p (asevid=%lld), destroy asev", asev->fd, static_cast<void*>(asev),
                 static_cast<long long>(asev->asevid));
    asevdb_delete(g_asevdb, static_cast<uint64_t>(asev->asevid), asev_destroy, asev);
}

std::vector<agent_server_event_t*> open_connections() {
    std::vector<agent_server_event_t*> open;
    asevdb_foreach(
        g_asevdb,
        [](void* address, void* arg) {
            static_cast<std::vector<agent_server_event_t*>*>(arg)->push_back(
                static_cast<agent_server_event_t*>(address));
        },
        &open);
    return open;
}

}  // namespace

void asev_stop(struct ev_loop* loop, agent_server_event_t* asev) {
    end_connection(loop, asev, true);
}

void asev_stop_after_answers(struct ev_loop* loop, agent_server_event_t* asev) {
    ev_io_stop(loop, &asev->io);
    ev_timer_stop(loop, &asev->packet_timer);
    asev->close_when_flushed = true;
    write_queued(loop, asev);
}

bool asev_end_if_answer_failed(struct ev_loop* loop, agent_server_event_t* asev) {
    if (asev->close_errno == 0) return false;
    close_for_answer(loop, asev, asev->close_errno);
    return true;
}

void asev_stop_reading_all(struct ev_loop* loop) {
    g_reading_stopped = true;
    asevdb_foreach(
        g_asevdb,
        [](void* address, void* arg) {
            auto* asev = static_cast<agent_server_event_t*>(address);
            auto* l = static_cast<struct ev_loop*>(arg);
            ev_io_stop(l, &asev->io);
            ev_timer_stop(l, &asev->packet_timer);
        },
        loop);
}

void asev_stop_all(struct ev_loop* loop) {
    for (agent_server_event_t* asev : open_connections()) asev_stop(loop, asev);
}

void asev_let_go_all(struct ev_loop* loop) {
    const std::vector<agent_server_event_t*> open = open_connections();
    for (agent_server_event_t* asev : open) end_connection(loop, asev, false);
    log_info("%zu connections closed here, handed over", open.size());
}

uint64_t answers_waiting_bytes(void) {
    return g_waiting_bytes;
}

bool answers_over_total(void) {
    return g_over_total;
}

void asev_hold_for_registrations(struct ev_loop* loop, agent_server_event_t* asev) {
    if (asev->paused & PAUSED_FOR_REGISTRATIONS) return;
    try {
        g_held_for_registrations.push_back(asev->asevid);
    } catch (const std::bad_alloc&) {
        return;  // not held then: read on as if the backlog had room
    }
    pause_reading(loop, asev, PAUSED_FOR_REGISTRATIONS);
}

void asev_resume_held_for_registrations(void) {
    g_resuming.swap(g_held_for_registrations);
    for (int64_t asevid : g_resuming) {
        // Those that ended meanwhile are gone from the table.
        if (agent_server_event_t* asev = find_connection(asevid))
            resume_reading(connection_loop(), asev, PAUSED_FOR_REGISTRATIONS);
    }
    g_resuming.clear();
}

// ---------------------------------------------------------------------------
// The inbox.

int answer_path_start(struct ev_loop* loop) {
    loop_inbox& box = inbox();
    ev_async_init(&box.async, run_posted);
    // Answers go out before the turn's reads and hang-ups are handled (after
    // the sync exchange alone): a completion's many answers then reach their
    // peers first.
    ev_set_priority(&box.async, EV_MAXPRI - 1);
    ev_async_start(loop, &box.async);
    zb_lock_guard held(box.lock);
    box.loop = loop;
    box.loop_thread = pthread_self();
    g_main_loop = loop;
    g_reading_stopped = false;
    return 0;
}

void answer_path_stop(struct ev_loop* loop) {
    loop_inbox& box = inbox();
    {
        zb_lock_guard held(box.lock);
        box.loop = nullptr;
    }
    ev_async_stop(loop, &box.async);
    // What was posted before the stop still runs: answers the peers may take.
    run_posted(loop, &box.async, 0);
    g_main_loop = nullptr;
}

int loop_post(std::function<void()> task) {
    loop_inbox& box = inbox();
    zb_lock_guard held(box.lock);
    if (!box.loop) {
        errno = ESHUTDOWN;
        return -1;
    }
    try {
        box.tasks.push_back(std::move(task));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    ev_async_send(box.loop, &box.async);
    return 0;
}

bool on_loop_thread(void) {
    loop_inbox& box = inbox();
    zb_lock_guard held(box.lock);
    return !box.loop || pthread_equal(pthread_self(), box.loop_thread);
}

bool loop_inbox_empty(void) {
    loop_inbox& box = inbox();
    zb_lock_guard held(box.lock);
    return box.tasks.empty();
}

// ---------------------------------------------------------------------------
// Request events.

agent_client_event_t* acev_create(int64_t asevid, uint32_t op_from, uint32_t req_from,
                                  packet_t* p_to, int64_t ino) {
    agent_client_event_t* acev = nullptr;
    try {
        acev = std::make_unique<agent_client_event_t>().release();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
    acev->asevid = asevid;
    acev->op_from = op_from;
    acev->req_from = req_from;
    acev->p_to = p_to;
    if (p_to) {
        acev->req_to = p_to->req;
        acev->op_to = p_to->op;
    }
    acev->ino = ino;
    return acev;
}

void acev_hold(agent_client_event_t* acev) {
    acev->holds.fetch_add(1, std::memory_order_relaxed);
}

void acev_release(agent_client_event_t* acev) {
    if (!acev) return;
    if (acev->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const errno_keeper keep;
    std::unique_ptr<agent_client_event_t> owned(acev);
    packet_destroy(owned->p_to);
}

bool claim_answer(agent_client_event_t* acev, answer_kind_t kind) {
    if (acev->asevid < 0) return false;
    uint8_t state = acev->answer.load(std::memory_order_acquire);
    for (;;) {
        uint8_t next;
        if (state == ANSWER_OWED)
            next = kind == ANSWER_OWING_DATA ? ANSWER_DATA_OWED : ANSWER_GIVEN;
        else if (state == ANSWER_DATA_OWED && kind == ANSWER_WITH_DATA)
            next = ANSWER_GIVEN;
        else
            return false;
        if (acev->answer.compare_exchange_weak(state, next, std::memory_order_acq_rel)) return true;
    }
}

// ---------------------------------------------------------------------------
// Answers.

namespace {

int dump_level(uint32_t op) {
    return op == KRPC_FS_API_GETXATTR_FROM_SYNCAGENT ? KLOG_DEBUG : KLOG_INFO;
}

uint8_t answer_op(uint32_t op) {
    return is_from_sync(static_cast<uint8_t>(op)) ? KRPC_SYNC_API_RESPOND
                                                  : KRPC_FUSE_API_FS_RESPOND;
}

void write_answer(agent_server_event_t* asev, std::span<const char> bytes, const char* what,
                  uint32_t op, uint32_t req, const char* func) {
    if (deliver_answer(asev, bytes) < 0)
        ZB_LOG_AS(g_zc, KLOG_ERROR, func, "fd=%d: write_bytes, op=%d,req=%u,%s=%d, %s", asev->fd,
                  static_cast<int>(op), req, what, static_cast<int>(bytes.size()), strerror(errno));
}

packet_ptr build_respond(uint32_t op, uint32_t req, int errno_out, const char* msg_out,
                         const char* fd_text) {
    packet_t* p = create_api_respond(req, answer_op(op), static_cast<uint8_t>(errno_out), msg_out);
    if (!p) {
        log_error("%s: op=%u,req=%u, create_api_respond, %s", fd_text, op, req, strerror(errno));
        return nullptr;
    }
    metrics_count_answer(errno_out);
    packet_print("do_respond_back", p, dump_level(op));
    return packet_ptr(p);
}

packet_ptr build_content(uint32_t op, uint32_t req, int errno_out, const void* content,
                         size_t content_len, const char* fd_text) {
    packet_t* p =
        create_api_reply_buf(req, KRPC_FUSE_API_REPLY_BUF, static_cast<uint8_t>(errno_out), content,
                             static_cast<uint32_t>(content_len));
    if (!p) {
        log_error("%s: op=%u,req=%u, create_api_reply_buf, %s", fd_text, op, req, strerror(errno));
        return nullptr;
    }
    metrics_count_answer(errno_out);
    packet_print("do_respond_content_back", p, KLOG_INFO);
    return packet_ptr(p);
}

std::span<const char> bytes_of(const packet_t* p) {
    return std::span<const char>(p->s->buf, p->s->used);
}

// Hands a built answer to its connection: on the main thread at once,
// otherwise through the loop's inbox.
void send_answer(int64_t asevid, const packet_t* p, const char* what, uint32_t op, uint32_t req) {
    if (on_loop_thread()) {
        agent_server_event_t* asev = find_connection(asevid);
        if (asev) write_answer(asev, bytes_of(p), what, op, req, "respond_back_by_acev");
        return;
    }
    std::string bytes;
    try {
        bytes.assign(p->s->buf, p->s->used);
    } catch (const std::bad_alloc&) {
        log_error("asevid=%lld: op=%u,req=%u, answer dropped, errno=%d",
                  static_cast<long long>(asevid), op, req, ENOMEM);
        return;
    }
    deliver_to_connection(asevid, std::move(bytes));
}

}  // namespace

void deliver_to_connection(int64_t asevid, std::string bytes) {
    auto deliver = [asevid, bytes = std::move(bytes)]() {
        agent_server_event_t* asev = find_connection(asevid);
        if (!asev) return;
        write_answer(asev, std::span<const char>(bytes.data(), bytes.size()), "packet_len", 0, 0,
                     "respond_back_by_acev");
    };
    if (on_loop_thread()) return deliver();
    if (loop_post(std::move(deliver)) != 0)
        log_error("asevid=%lld: answer dropped, no loop runs", static_cast<long long>(asevid));
}

void respond_back(agent_server_event_t* asev, uint32_t op, uint32_t req, int errno_out,
                  const char* msg_out, const char*) {
    log_debug("fd=%d: op=%d,req=%d,errno=%d,msg=%s", asev->fd, static_cast<int>(op),
              static_cast<int>(req), errno_out, msg_out ? msg_out : "(null)");
    char fd_text[32];
    snprintf(fd_text, sizeof fd_text, "fd=%d", asev->fd);
    packet_ptr p = build_respond(op, req, errno_out, msg_out, fd_text);
    if (p) write_answer(asev, bytes_of(p.get()), "packet_len", op, req, "do_respond_back");
}

void respond_back_by_acev(agent_client_event_t* acev, int errno_out, const char* msg_out,
                          const char* func, answer_kind_t kind) {
    ZB_LOG(g_zc, dump_level(acev->op_from),
           "(asevid,acev,op,req,errno)=(%lld,%p,%d,%d,%d): respond back by %s",
           static_cast<long long>(acev->asevid), static_cast<void*>(acev),
           static_cast<int>(acev->op_from), static_cast<int>(acev->req_from), errno_out, func);
    if (!claim_answer(acev, kind)) return;
    char who[48];
    snprintf(who, sizeof who, "asevid=%lld", static_cast<long long>(acev->asevid));
    packet_ptr p = build_respond(acev->op_from, acev->req_from, errno_out, msg_out, who);
    if (p) send_answer(acev->asevid, p.get(), "packet_len", acev->op_from, acev->req_from);
}

void respond_content_back_by_acev(agent_client_event_t* acev, int errno_out, const void* content,
                                  size_t content_len, const char* func) {
    log_debug("(asevid,acev,op,req,errno)=(%lld,%p,%d,%d,%d), respond content back by %s",
              static_cast<long long>(acev->asevid), static_cast<void*>(acev),
              static_cast<int>(acev->op_from), static_cast<int>(acev->req_from), errno_out, func);
    if (!claim_answer(acev, ANSWER_WITH_DATA)) return;
    char who[48];
    snprintf(who, sizeof who, "asevid=%lld", static_cast<long long>(acev->asevid));
    packet_ptr p =
        build_content(acev->op_from, acev->req_from, errno_out, content, content_len, who);
    if (p) send_answer(acev->asevid, p.get(), "len", acev->op_from, acev->req_from);
}
