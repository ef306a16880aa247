// Pushing request events onto a queue (main thread) and the job that runs
// them on the queue's single worker thread.
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "agent-event.h"
#include "metrics.h"
#include "request.h"
#include "wait-download.h"
#include "zbcommon/log.h"
#include "zbcommon/raii.h"
#include "zbcommon/sock.h"

namespace {

typedef struct async_request {
    agent_client_event_t* acev;  // the job's reference; the worker passes it on
    request_ctx_t* ctx;
    int64_t bytes;  // counted against the queue's bound
} async_request_t;

// Set when the sync daemon was found gone: its worker's connection is stale.
std::atomic<bool> g_sync_peer_lost{false};

// Guards every ctx's queued_jobs and queued_bytes; a leaf lock.
pthread_mutex_t g_bounds_mutex = PTHREAD_MUTEX_INITIALIZER;

int64_t packet_bytes(const agent_client_event_t* acev) {
    return acev->p_to && acev->p_to->s ? static_cast<int64_t>(acev->p_to->s->used) : 0;
}

// Counts a job in unless the queue is full.
bool reserve_place(request_ctx_t* ctx, int64_t bytes) {
    pthread_mutex_lock(&g_bounds_mutex);
    const bool fits = ctx->queued_jobs < g_queue_max_jobs &&
                      (ctx->queued_bytes == 0 || ctx->queued_bytes + bytes <= g_queue_max_bytes);
    if (fits) {
        ctx->queued_jobs++;
        ctx->queued_bytes += bytes;
    }
    pthread_mutex_unlock(&g_bounds_mutex);
    return fits;
}

void release_place(request_ctx_t* ctx, int64_t bytes) {
    pthread_mutex_lock(&g_bounds_mutex);
    ctx->queued_jobs--;
    ctx->queued_bytes -= bytes;
    pthread_mutex_unlock(&g_bounds_mutex);
}

// Refuses a request whose queue cannot reach its peer.
void refuse_unconnected(request_ctx_t* ctx, agent_client_event_t* acev, int err) {
    if (err == 0) err = ECONNREFUSED;
    // Unreachable now: nothing it had accepted will complete.
    if (ctx->qid == SYNC_QUEUE) end_accepted_downloads("unreachable");
    if (ctx->qid == SYNC_QUEUE) withdraw_download_records(acev);
    respond_back_by_acev(acev, err, nullptr, "handle_request");
    acev_release(acev);
}

}  // namespace

// A job dropped at shutdown: release its request as a refused one would be,
// without an answer (the loop has ended).
void drop_request(void* arg) {
    auto* job = static_cast<async_request_t*>(arg);
    release_place(job->ctx, job->bytes);
    if (job->ctx->qid == SYNC_QUEUE) withdraw_download_records(job->acev);
    job->acev->answered = true;
    acev_release(job->acev);
    free(job);
}

namespace {

// One request on the sync worker. Its log records are held and the loop's
// wake-ups for the answers it hands on wait, so that both go out while the
// worker waits for the sync daemon instead of on the path every forwarded
// request takes. However the request ends, what is held is written, and the
// loop is woken unless another request follows at once (its exchange will).
class sync_step {
  public:
    explicit sync_step(const request_ctx_t* ctx) : ctx_(ctx->qid == SYNC_QUEUE ? ctx : nullptr) {
        if (!ctx_) return;
        zb_log_hold(true);
        answer_path_defer_wakeups(true);
        sock_set_wait_hook(answer_path_before_waiting);
        sock_set_wait_spin(g_sync_spin_us);
    }
    ~sync_step() {
        if (!ctx_) return;
        if (thpool_num_waiting_jobs(ctx_->thpool) == 0) answer_path_send_wakeups();
        zb_log_hold(false);
    }
    sync_step(const sync_step&) = delete;
    sync_step& operator=(const sync_step&) = delete;

  private:
    const request_ctx_t* ctx_;
};

void handle_request(void* arg) {
    auto* job = static_cast<async_request_t*>(arg);
    request_ctx_t* ctx = job->ctx;
    const sync_step step(ctx);
    agent_client_event_t* acev = job->acev;
    release_place(ctx, job->bytes);
    free(job);
    answer_path_bind_worker(ctx->thpool);
    log_debug("%s: handle request (socket connected=%d)", queue2str[ctx->qid],
              ctx->client.connected);
    if (ctx->qid == SYNC_QUEUE && g_sync_peer_lost.exchange(false)) sock_disconnect(&ctx->client);
    if (ctx->socket && !ctx->client.connected) {
        pthread_rwlock_rdlock(&g_confs_rwlock);
        ctx->client.timeout_sec = g_socket_timeout;
        pthread_rwlock_unlock(&g_confs_rwlock);
        if (sock_connect(ctx->socket, &ctx->client) != 0) {
            refuse_unconnected(ctx, acev, errno);
            return;
        }
    }
    ctx->handle(acev, &ctx->client);
    if (ctx->client.conn_error != 0) sock_disconnect(&ctx->client);
    ctx->client.conn_error = 0;
}

}  // namespace

void sync_peer_lost(void) {
    g_sync_peer_lost.store(true);
}

bool queue_has_room(request_ctx_t* ctx, const packet_t* p) {
    const int64_t bytes = p && p->s ? static_cast<int64_t>(p->s->used) : 0;
    pthread_mutex_lock(&g_bounds_mutex);
    const bool room = ctx->queued_jobs < g_queue_max_jobs &&
                      (ctx->queued_bytes == 0 || ctx->queued_bytes + bytes <= g_queue_max_bytes);
    pthread_mutex_unlock(&g_bounds_mutex);
    return room;
}

int async_request(request_ctx_t* ctx, agent_client_event_t* acev) {
    log_debug("%s: push into request queue", queue2str[ctx->qid]);
    auto* job = static_cast<async_request_t*>(calloc(1, sizeof(async_request_t)));
    if (!job) {
        log_error("calloc: errno=%d", errno);
        return -1;
    }
    job->acev = acev;
    job->ctx = ctx;
    job->bytes = packet_bytes(acev);
    if (!reserve_place(ctx, job->bytes)) {
        free(job);
        log_error("%s: queue full (jobs or bytes), request refused", queue2str[ctx->qid]);
        metrics_count_queue_full(ctx->qid);
        errno = EAGAIN;
        return -1;
    }
    zb_log_flush();  // records of a request go out before its worker's
    if (thpool_add_work(ctx->thpool, handle_request, job) != 0) {
        // Not queued: the caller answers and releases the request.
        {
            const errno_keeper keep;
            release_place(ctx, job->bytes);
            free(job);
        }
        log_error("%s: thpool_add_work, errno=%d", queue2str[ctx->qid], errno);
        return -1;
    }
    return 0;
}
