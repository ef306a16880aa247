// Connection and request events, and the answering path.
//
// An answer goes out whole and in order on its connection without anyone
// waiting on the peer: under the connection's mutex it is written at once
// with one nonblocking write when nothing is queued before it, and whatever
// did not fit is queued for the main thread, which writes it as the peer
// takes it. Workers reach a connection only through the connection table,
// whose callback just takes a reference, so the connection table's lock is
// never held across a write. A connection whose answer cannot go out
// whole, or whose queue passes the bound, is ended: a cut packet never stays
// on an open connection.
#include "agent-event.h"
#include "zbcommon/raii.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "agent-util.h"
#include "agent.h"
#include "metrics.h"
#include "zbcommon/asevdb.h"
#include "zbcommon/log.h"
#include "zbcommon/thread_annotations.h"

uint64_t g_answer_queue_limit = 134217728;

namespace {

// The loop's wake-up list: connections whose queue or end the main thread
// must see to (each entry holds a reference), and records a worker released
// last, whose descriptor only the main thread may close.
struct wakeup_list {
    zb_mutex lock;
    std::vector<agent_server_event_t*> conns ZB_GUARDED_BY(lock);
    std::vector<agent_server_event_t*> closing ZB_GUARDED_BY(lock);
    struct ev_loop* loop ZB_GUARDED_BY(lock) = nullptr;  // null: no loop to wake
    pthread_t loop_thread ZB_GUARDED_BY(lock) = {};
    // Started and stopped by the main thread. Any thread may send on it, but
    // only under `lock` while `loop` is set, so never after the stop.
    ev_async async{};
};

// The pool of the worker running on this thread; null on the main thread.
thread_local threadpool t_worker_pool = nullptr;

// Set on a worker whose wake-ups of the loop wait for its next exchange to
// be under way (answer_path_defer_wakeups); whether one is due.
thread_local bool t_defer_wakeups = false;
thread_local bool t_wakeup_due = false;

// Whether this thread should leave its answer to the main thread.
bool worker_has_more_work() {
    return t_worker_pool && thpool_num_waiting_jobs(t_worker_pool) > 0;
}

wakeup_list& wakeups() {
    static wakeup_list list;
    return list;
}

// Whether a main loop runs that would write what is queued.
bool loop_running() {
    wakeup_list& w = wakeups();
    zb_lock_guard held(w.lock);
    return w.loop != nullptr;
}

// Hands the connection to the main thread.
void schedule_locked(agent_server_event_t* asev) ZB_REQUIRES(asev->mutex) {
    if (asev->scheduled) return;
    wakeup_list& w = wakeups();
    zb_lock_guard held(w.lock);
    if (!w.loop) return;  // no loop runs: nothing could act on it
    asev->scheduled = true;
    asev_ref(asev);
    w.conns.push_back(asev);
    if (t_defer_wakeups)
        t_wakeup_due = true;
    else
        ev_async_send(w.loop, &w.async);
}

// The connection ends; queued answers go.
void doom_locked(agent_server_event_t* asev, int err) ZB_REQUIRES(asev->mutex) {
    if (asev->close_errno == 0) asev->close_errno = err;
    asev->out.clear();
    asev->out_offset = 0;
    asev->out_bytes = 0;
    schedule_locked(asev);
}

// One nonblocking write on the connection: the bytes written (0 when the
// peer takes nothing now), or -1 with errno for a connection that cannot take
// answers anymore. The only write on a connection's descriptor.
ssize_t write_some_locked(agent_server_event_t* asev, const char* buf, size_t len)
    ZB_REQUIRES(asev->mutex) {
    for (;;) {
        const ssize_t n = send(asev->fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// Main thread: writes queued answers until the peer takes no more. False
// when the connection must end (errno set).
bool flush_locked(agent_server_event_t* asev, bool* progressed) ZB_REQUIRES(asev->mutex) {
    while (!asev->out.empty()) {
        const std::string& front = asev->out.front();
        const ssize_t n = write_some_locked(asev, front.data() + asev->out_offset,
                                            front.size() - asev->out_offset);
        if (n < 0) return false;
        if (n == 0) return true;
        *progressed = true;
        asev->out_offset += static_cast<size_t>(n);
        asev->out_bytes -= static_cast<uint64_t>(n);
        if (asev->out_offset == front.size()) {
            asev->out.pop_front();
            asev->out_offset = 0;
        }
    }
    return true;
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

// Main thread: ends a connection an answer could not be delivered on.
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

// Main thread: writes queued answers until the peer takes no more, and
// leaves the rest to the writer watcher; ends the connection when a write
// fails, or once its answers are out when it waits only for them.
void write_queued(struct ev_loop* loop, agent_server_event_t* asev) {
    bool progressed = false, ok = true, empty = false;
    int err = 0;
    {
        zb_lock_guard held(asev->mutex);
        ok = flush_locked(asev, &progressed);
        if (!ok) {
            err = errno;
            doom_locked(asev, err);
        }
        empty = asev->out.empty();
    }
    if (!ok) return close_for_answer(loop, asev, err);
    if (empty) {
        disarm_writer(loop, asev);
        if (asev->close_when_flushed && !asev->stopped) asev_stop(loop, asev);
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
    {
        zb_lock_guard held(asev->mutex);
        if (asev->out.empty()) {
            ev_timer_stop(loop, timer);
            return;
        }
        doom_locked(asev, ETIMEDOUT);
    }
    close_for_answer(loop, asev, ETIMEDOUT);
}

void packet_timeout_cb(struct ev_loop* loop, ev_timer* timer, int) {
    auto* asev = static_cast<agent_server_event_t*>(timer->data);
    log_error("fd=%d: asev=%p (asevid=%lld), packet not whole within %d ms, close connection",
              asev->fd, static_cast<void*>(asev), static_cast<long long>(asev->asevid),
              g_peer_io_timeout_ms);
    asev_stop(loop, asev);
}

// The record's last reference has gone: closes its descriptor and frees it.
void free_record(agent_server_event_t* asev) {
    std::unique_ptr<agent_server_event_t> owned(asev);
    if (owned->fd >= 0) close(owned->fd);
}

// Off the main thread while a loop runs: queues the released record for the
// loop to close; false when the caller may close it itself.
bool hand_close_to_loop(agent_server_event_t* asev) {
    wakeup_list& w = wakeups();
    zb_lock_guard held(w.lock);
    if (!w.loop || pthread_equal(pthread_self(), w.loop_thread)) return false;
    w.closing.push_back(asev);
    ev_async_send(w.loop, &w.async);
    return true;
}

void free_records(std::vector<agent_server_event_t*>& records) {
    for (agent_server_event_t* asev : records) free_record(asev);
    records.clear();
}

}  // namespace

void answer_path_write_handed_over(struct ev_loop* loop) {
    std::vector<agent_server_event_t*> conns;
    std::vector<agent_server_event_t*> closing;
    {
        wakeup_list& w = wakeups();
        zb_lock_guard held(w.lock);
        conns.swap(w.conns);
        closing.swap(w.closing);
    }
    free_records(closing);
    for (agent_server_event_t* asev : conns) {
        int err = 0;
        bool queued = false;
        {
            zb_lock_guard held(asev->mutex);
            asev->scheduled = false;
            err = asev->close_errno;
            queued = !asev->out.empty();
        }
        if (!asev->stopped) {
            if (err != 0)
                close_for_answer(loop, asev, err);
            else if (queued)
                write_queued(loop, asev);
        }
        asev_destroy(asev);  // the list's reference
    }
}

namespace {

void wakeup_cb(struct ev_loop* loop, ev_async*, int) {
    answer_path_write_handed_over(loop);
}

// Any thread: sends one whole answer on the connection, or queues what the
// peer cannot take now. -1 with errno when the connection broke on it (it is
// then ended by the main thread); 0 otherwise, also when it was dropped
// because the connection is ending.
int deliver_answer(agent_server_event_t* asev, std::span<const char> bytes) {
    zb_log_flush();  // a peer holding its answer can read what led to it
    zb_lock_guard held(asev->mutex);
    if (asev->close_errno != 0) return 0;
    size_t done = 0;
    if (asev->out.empty() && !(worker_has_more_work() && loop_running())) {
        const ssize_t n = write_some_locked(asev, bytes.data(), bytes.size());
        if (n < 0) {
            const int err = errno;
            doom_locked(asev, err);
            errno = err;
            return -1;
        }
        done = static_cast<size_t>(n);
    }
    if (done == bytes.size()) return 0;
    const size_t rest = bytes.size() - done;
    if (asev->out_bytes + rest > g_answer_queue_limit) {
        doom_locked(asev, ENOBUFS);
        return 0;
    }
    try {
        asev->out.emplace_back(bytes.data() + done, rest);
    } catch (const std::bad_alloc&) {
        doom_locked(asev, ENOMEM);
        errno = ENOMEM;
        return -1;
    }
    asev->out_bytes += rest;
    schedule_locked(asev);
    return 0;
}

}  // namespace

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
    ev_init(&asev->packet_timer, packet_timeout_cb);
    asev->packet_timer.data = asev.get();
    ev_init(&asev->write_timer, write_stalled_cb);
    asev->write_timer.data = asev.get();
    asev->fd = fd;
    asev->refs = 1;
    log_debug("fd=%d: create one new asev, asev=%p", fd, static_cast<void*>(asev.get()));
    return asev.release();
}

void asev_ref(agent_server_event_t* asev) {
    asev->refs.fetch_add(1, std::memory_order_relaxed);
}

void asev_destroy(void* p) {
    auto* asev = static_cast<agent_server_event_t*>(p);
    if (!asev || asev->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (hand_close_to_loop(asev)) return;
    free_record(asev);
}

void asev_stop(struct ev_loop* loop, agent_server_event_t* asev) {
    ev_io_stop(loop, &asev->io);
    ev_timer_stop(loop, &asev->packet_timer);
    disarm_writer(loop, asev);
    if (!asev->stopped) metrics_connection_closed();
    asev->stopped = true;
    {
        zb_lock_guard held(asev->mutex);
        if (asev->close_errno == 0) asev->close_errno = ESHUTDOWN;
        asev->out.clear();
        asev->out_bytes = 0;
    }
    // The peer sees the end now even while a worker still holds the record;
    // the descriptor number stays ours until the last holder closes it. When
    // the table holds the only reference, the close below does it at once.
    if (asev->refs.load(std::memory_order_acquire) > 1) shutdown(asev->fd, SHUT_RDWR);
    log_info("fd=%d: asev=%p (asevid=%lld), destroy asev", asev->fd, static_cast<void*>(asev),
             static_cast<long long>(asev->asevid));
    asevdb_delete(g_asevdb, static_cast<uint64_t>(asev->asevid), asev_destroy, asev);
}

void asev_stop_after_answers(struct ev_loop* loop, agent_server_event_t* asev) {
    ev_io_stop(loop, &asev->io);
    ev_timer_stop(loop, &asev->packet_timer);
    asev->close_when_flushed = true;
    write_queued(loop, asev);
}

bool asev_end_if_answer_failed(struct ev_loop* loop, agent_server_event_t* asev) {
    int err = 0;
    {
        zb_lock_guard held(asev->mutex);
        err = asev->close_errno;
    }
    if (err == 0) return false;
    close_for_answer(loop, asev, err);
    return true;
}

void answer_path_bind_worker(threadpool pool) {
    t_worker_pool = pool;
}

void answer_path_defer_wakeups(bool on) {
    if (!on) answer_path_send_wakeups();
    t_defer_wakeups = on;
}

void answer_path_send_wakeups(void) {
    if (!t_wakeup_due) return;
    t_wakeup_due = false;
    wakeup_list& w = wakeups();
    zb_lock_guard held(w.lock);
    if (w.loop) ev_async_send(w.loop, &w.async);
}

void answer_path_before_waiting(void) {
    zb_log_flush();
    answer_path_send_wakeups();
}

int answer_path_start(struct ev_loop* loop) {
    wakeup_list& w = wakeups();
    ev_async_init(&w.async, wakeup_cb);
    ev_async_start(loop, &w.async);
    zb_lock_guard held(w.lock);
    w.loop = loop;
    w.loop_thread = pthread_self();
    return 0;
}

void answer_path_stop(struct ev_loop* loop) {
    wakeup_list& w = wakeups();
    std::vector<agent_server_event_t*> conns;
    std::vector<agent_server_event_t*> closing;
    {
        zb_lock_guard held(w.lock);
        w.loop = nullptr;
        conns.swap(w.conns);
        closing.swap(w.closing);
    }
    ev_async_stop(loop, &w.async);
    free_records(closing);
    for (agent_server_event_t* asev : conns) {
        {
            zb_lock_guard held(asev->mutex);
            asev->scheduled = false;
        }
        asev_destroy(asev);
    }
}

agent_client_event_t* acev_create(int64_t asevid, uint32_t op_from, uint32_t req_from,
                                  packet_t* p_to, int64_t ino) {
    auto* acev = static_cast<agent_client_event_t*>(calloc(1, sizeof(agent_client_event_t)));
    if (!acev) return nullptr;
    acev->asevid = asevid;
    acev->op_from = op_from;
    acev->req_from = req_from;
    acev->p_to = p_to;
    acev->ino = ino;
    acev->holds = 1;
    return acev;
}

void acev_hold(agent_client_event_t* acev) {
    std::atomic_ref<int>(acev->holds).fetch_add(1, std::memory_order_relaxed);
}

void acev_release(agent_client_event_t* acev) {
    if (!acev) return;
    if (std::atomic_ref<int>(acev->holds).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const errno_keeper keep;
    packet_destroy(acev->p_to);
    free(acev->claim.moved);
    free(acev);
}

namespace {

int dump_level(uint32_t op) {
    return op == KRPC_FS_API_GETXATTR_FROM_SYNCAGENT ? KLOG_DEBUG : KLOG_INFO;
}

uint8_t answer_op(uint32_t op) {
    return is_from_sync(static_cast<uint8_t>(op)) ? KRPC_SYNC_API_RESPOND
                                                  : KRPC_FUSE_API_FS_RESPOND;
}

void write_answer(agent_server_event_t* asev, const packet_t* p, const char* what, uint32_t op,
                  uint32_t req, const char* func) {
    if (deliver_answer(asev, std::span<const char>(p->s->buf, p->s->used)) < 0)
        ZB_LOG_AS(g_zc, KLOG_ERROR, func, "fd=%d: write_bytes, op=%d,req=%u,%s=%d, %s", asev->fd,
                  static_cast<int>(op), req, what, static_cast<int>(p->s->used), strerror(errno));
}

void do_respond_back(agent_server_event_t* asev, uint32_t op, uint32_t req, int errno_out,
                     const char* msg_out) {
    log_debug("fd=%d: op=%d,req=%d,errno=%d,msg=%s", asev->fd, static_cast<int>(op),
              static_cast<int>(req), errno_out, msg_out ? msg_out : "(null)");
    packet_t* p = create_api_respond(req, answer_op(op), static_cast<uint8_t>(errno_out), msg_out);
    if (!p) {
        log_error("fd=%d: op=%u,req=%u, create_api_respond, %s", asev->fd, op, req,
                  strerror(errno));
        return;
    }
    metrics_count_answer(errno_out);
    packet_print("do_respond_back", p, dump_level(op));
    write_answer(asev, p, "packet_len", op, req, __func__);
    packet_destroy(p);
}

void do_respond_content_back(agent_server_event_t* asev, uint32_t op, uint32_t req, int errno_out,
                             const void* content, size_t content_len) {
    log_debug("fd=%d: op=%d,req=%d,errno=%d", asev->fd, static_cast<int>(op), static_cast<int>(req),
              errno_out);
    packet_t* p =
        create_api_reply_buf(req, KRPC_FUSE_API_REPLY_BUF, static_cast<uint8_t>(errno_out), content,
                             static_cast<uint32_t>(content_len));
    if (!p) {
        log_error("fd=%d: op=%u,req=%u, create_api_reply_buf, %s", asev->fd, op, req,
                  strerror(errno));
        return;
    }
    metrics_count_answer(errno_out);
    packet_print("do_respond_content_back", p, KLOG_INFO);
    write_answer(asev, p, "len", op, req, __func__);
    packet_destroy(p);
}

// Run by the lookup under the table's lock: only takes a reference, so the
// answer is written after the lock is released.
int callback_respond(file_t*, void* address, asevdb_data_t* record) {
    auto* asev = static_cast<agent_server_event_t*>(address);
    if (!asev) return 0;
    log_debug("%s: asevid=%lld, asev=%p, fd=%d, respond to op=%u and req=%u", "callback_respond",
              static_cast<long long>(record->asevid), static_cast<void*>(asev), asev->fd,
              record->op_from, record->req);
    asev_ref(asev);
    return 0;
}

// The connection-table record that finds the connection to answer `acev`.
asevdb_data_t answer_record(const agent_client_event_t* acev, int errno_out) {
    asevdb_data_t record{};
    record.asevid = static_cast<uint64_t>(acev->asevid);
    record.req = acev->req_from;
    record.op_from = static_cast<uint8_t>(acev->op_from);
    record.acev = const_cast<agent_client_event_t*>(acev);
    record.errno_out = errno_out;
    record.callback = callback_respond;
    return record;
}

// The connection of `record`, held, or null when it has gone.
agent_server_event_t* find_connection(asevdb_data_t* record) {
    if (asevdb_lookup(g_asevdb, record) != 1) return nullptr;
    return static_cast<agent_server_event_t*>(record->address);
}

// One answer per request: a second attempt (say after the router already
// answered at once) is dropped, and so is an answer with nobody to receive it.
// The data of an accepted nonblocking streaming download is the exception.
bool claim_answer(agent_client_event_t* acev, bool content) {
    if (acev->asevid < 0) return false;
    if (acev->answered) {
        if (!content || !acev->content_answer_due) return false;
        acev->content_answer_due = false;
        return true;
    }
    acev->answered = true;
    return true;
}

}  // namespace

void respond_back(agent_server_event_t* asev, uint32_t op, uint32_t req, int errno_out,
                  const char* msg_out, const char*) {
    do_respond_back(asev, op, req, errno_out, msg_out);
}

void respond_back_by_acev(agent_client_event_t* acev, int errno_out, const char* msg_out,
                          const char* func) {
    asevdb_data_t record = answer_record(acev, errno_out);
    record.is_content = 0;
    record.msg_out = msg_out;
    ZB_LOG(g_zc, dump_level(acev->op_from),
           "(asevid,acev,op,req,errno)=(%lld,%p,%d,%d,%d): respond back by %s",
           static_cast<long long>(acev->asevid), static_cast<void*>(acev),
           static_cast<int>(acev->op_from), static_cast<int>(acev->req_from), errno_out, func);
    if (!claim_answer(acev, false)) return;
    agent_server_event_t* asev = find_connection(&record);
    if (!asev) return;
    do_respond_back(asev, record.op_from, record.req, record.errno_out, record.msg_out);
    asev_destroy(asev);
}

void respond_content_back_by_acev(agent_client_event_t* acev, int errno_out, const void* content,
                                  size_t content_len, const char* func) {
    asevdb_data_t record = answer_record(acev, errno_out);
    record.is_content = 1;
    record.content = content;
    record.content_len = content_len;
    log_debug("(asevid,acev,op,req,errno)=(%lld,%p,%d,%d,%d), respond content back by %s",
              static_cast<long long>(acev->asevid), static_cast<void*>(acev),
              static_cast<int>(acev->op_from), static_cast<int>(acev->req_from), errno_out, func);
    if (!claim_answer(acev, true)) return;
    agent_server_event_t* asev = find_connection(&record);
    if (!asev) return;
    do_respond_content_back(asev, record.op_from, record.req, record.errno_out, record.content,
                            record.content_len);
    asev_destroy(asev);
}
