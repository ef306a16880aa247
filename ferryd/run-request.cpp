// The request queues: their bounds, and the filesystem worker's jobs. The
// filesystem queue's single worker runs jobs in the order they were posted;
// the sync queue's requests wait on the main thread (client.cpp).
#include <atomic>
#include <cerrno>
#include <memory>

#include "agent-event.h"
#include "metrics.h"
#include "op-fields.h"
#include "request.h"
#include "wait-download.h"
#include "zbcommon/log.h"
#include "zbcommon/raii.h"

namespace {

// One job of the filesystem worker.
struct fs_job {
    std::function<void()> run;
    std::function<void()> drop;
    int64_t bytes;  // counted against the queue's bound; -1: not counted
};

// Guards every ctx's queued_jobs and queued_bytes; a leaf lock.
pthread_mutex_t g_bounds_mutex = PTHREAD_MUTEX_INITIALIZER;

// Jobs of the filesystem worker queued or running.
std::atomic<int64_t> g_fs_jobs{0};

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

void run_fs_job(void* arg) {
    std::unique_ptr<fs_job> job(static_cast<fs_job*>(arg));
    if (job->bytes >= 0) release_place(&g_fuse_ctx, job->bytes);
    job->run();
    g_fs_jobs.fetch_sub(1, std::memory_order_acq_rel);
}

int64_t packet_bytes(const packet_t* p) {
    return p && p->s ? static_cast<int64_t>(p->s->used) : 0;
}

// Notices that wake waiting readers: never refused for room, since nobody
// would ask for them again.
bool wakes_waiters(const packet_t* p) {
    uint8_t event = 0;
    switch (p->op) {
        case KRPC_FS_API_PARTIAL_DOWNLOAD_READY:
        case KRPC_FS_API_REFRESH_FOLDER_COMPLETE:
            return true;
        case KRPC_FS_API_NOTIFY:
            return packet_get_uint8(p, fields55::kEvent, &event) == 0 && event == COMPLETE_DOWNLOAD;
        case KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD:
            return packet_get_uint8(p, fields63::kEvent, &event) == 0 &&
                   event == COMPLETE_STREAMING_DOWNLOAD;
        default:
            return false;
    }
}

}  // namespace

// A job dropped at shutdown: its drop runs instead.
void drop_request(void* arg) {
    std::unique_ptr<fs_job> job(static_cast<fs_job*>(arg));
    if (job->bytes >= 0) release_place(&g_fuse_ctx, job->bytes);
    if (job->drop) job->drop();
    g_fs_jobs.fetch_sub(1, std::memory_order_acq_rel);
}

int fs_queue_post(std::function<void()> run, std::function<void()> drop, int64_t bounded_bytes) {
    // No worker (before the queues are built, after they are gone): the
    // caller is the only thread left to do it.
    if (!g_fuse_ctx.thpool) {
        run();
        return 0;
    }
    std::unique_ptr<fs_job> job;
    try {
        job = std::make_unique<fs_job>(fs_job{std::move(run), std::move(drop), bounded_bytes});
    } catch (const std::bad_alloc&) {
        log_error("calloc: errno=%d", ENOMEM);
        errno = ENOMEM;
        return -1;
    }
    if (bounded_bytes >= 0 && !reserve_place(&g_fuse_ctx, bounded_bytes)) {
        log_error("%s: queue full (jobs or bytes), request refused", queue2str[FUSE_QUEUE]);
        metrics_count_queue_full(FUSE_QUEUE);
        errno = EAGAIN;
        return -1;
    }
    zb_log_flush();  // records of a request go out before its worker's
    g_fs_jobs.fetch_add(1, std::memory_order_acq_rel);
    if (thpool_add_work(g_fuse_ctx.thpool, run_fs_job, job.get()) != 0) {
        const errno_keeper keep;
        g_fs_jobs.fetch_sub(1, std::memory_order_acq_rel);
        if (bounded_bytes >= 0) release_place(&g_fuse_ctx, bounded_bytes);
        log_error("%s: thpool_add_work, errno=%d", queue2str[FUSE_QUEUE], errno);
        return -1;
    }
    job.release();  // the worker's now
    return 0;
}

bool fs_queue_idle(void) {
    return g_fs_jobs.load(std::memory_order_acquire) == 0;
}

bool sync_queue_reserve(int64_t bytes) {
    if (reserve_place(&g_syncagent_ctx, bytes)) return true;
    metrics_count_queue_full(SYNC_QUEUE);
    errno = EAGAIN;
    return false;
}

void sync_queue_unreserve(int64_t bytes) {
    release_place(&g_syncagent_ctx, bytes);
}

int async_request(request_ctx_t* ctx, agent_client_event_t* acev) {
    log_debug("%s: push into request queue", queue2str[ctx->qid]);
    const int64_t bytes = packet_bytes(acev->p_to);
    if (ctx->qid == SYNC_QUEUE) {
        if (!sync_queue_reserve(bytes)) {
            log_error("%s: queue full (jobs or bytes), request refused", queue2str[ctx->qid]);
            return -1;
        }
        sync_queue_push_reserved(acev, bytes);
        return 0;
    }
    const request_handle_t handle = ctx->handle;
    return fs_queue_post([acev, handle] { handle(acev, nullptr); },
                         [acev] {
                             // Never carried out: released unanswered, as at any
                             // other end of the process.
                             claim_answer(acev, ANSWER_PLAIN);
                             acev_release(acev);
                         },
                         wakes_waiters(acev->p_to) ? -1 : bytes);
}
