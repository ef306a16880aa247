// Process-wide state of the agent: settings, the in-memory tables, the locks
// and the two request queues (the filesystem queue's worker thread, the sync
// queue on the main thread). global_init and global_destroy run on the main
// thread while no worker runs (before the loop, after it), so nothing here
// needs a lock of its own.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent.h"
#include "request.h"
#include "wait-download.h"
#include "zbcommon/log.h"

const char* g_sid = nullptr;
const char* g_mountpoint = nullptr;
const char* g_conffile = nullptr;
int g_wait_refresh_folder_complete = 0;
int g_socket_timeout = 0;
double g_logging_latency = 30.0;
int g_peer_io_timeout_ms = 10000;
uint64_t g_asevid = 0;
pthread_mutex_t g_asevid_mutex;
confs_t* g_confs = nullptr;
pthread_rwlock_t g_confs_rwlock;
file_t* g_downloaddb = nullptr;
file_t* g_asevdb = nullptr;
request_ctx_t g_syncagent_ctx;
request_ctx_t g_fuse_ctx;
char* g_syncagent_pidfile = nullptr;

const char* const pktdirection2str[TO_MAX] = {"request SYNC", "request FUSE", "direct back",
                                              "UNKNOWN"};
const char* const queue2str[QUEUE_MAX + 1] = {"syncagent_queue", "fuse_queue", "UNKNOWN"};
const char* const reqwait2str[REQ_WAIT_MAX] = {"req-and-wait", "req-and-nowait", "noreq-and-wait",
                                               "noreq-and-nowait"};

namespace {

bool g_rwlock_ready = false;

// Longest path a Unix socket address holds with its terminating zero.
constexpr size_t kMaxSocketPath = 107;

int start_pool(request_ctx_t* ctx) {
    ctx->thpool = thpool_init(1);
    if (!ctx->thpool) {
        log_error("thpool_init: errno=%d", errno);
        return -1;
    }
    thpool_set_drop(ctx->thpool, drop_request);
    ctx->client.connfd = -1;
    ctx->init_success = 1;
    return 0;
}

int ctx_init(request_ctx_t* ctx, queue_t qid) {
    *ctx = request_ctx_t{};
    ctx->qid = static_cast<int16_t>(qid);
    if (qid == FUSE_QUEUE) {
        ctx->socket = nullptr;
        ctx->client.pidfile = nullptr;
        ctx->handle = handle_fuse_req;
        return start_pool(ctx);
    }
    ctx->socket = confs_string(g_confs, OPT_SYNCAGENT_SOCKET);
    if (!ctx->socket) {
        errno = EINVAL;
        log_error("syncagent-sock is not given");
        return -1;
    }
    if (strlen(ctx->socket) > kMaxSocketPath) {
        errno = ENAMETOOLONG;
        log_error("Socket name too long");
        return -1;
    }
    ctx->handle = handle_syncagent_req;
    ctx->client.pidfile = g_syncagent_pidfile;
    ctx->client.connfd = -1;
    ctx->init_success = 1;
    return 0;
}

void ctx_destroy(request_ctx_t* ctx) {
    if (!ctx->init_success) return;
    ctx->exit = 1;
    thpool_destroy(ctx->thpool);  // null for the sync queue
    ctx->thpool = nullptr;
    if (ctx->socket) sock_disconnect(&ctx->client);
    ctx->init_success = 0;
}

}  // namespace

int global_init(void) {
    g_asevid = 0;
    g_socket_timeout = static_cast<int>(confs_unsigned(g_confs, OPT_FERRYD_SOCKET_TIMEOUT));
    g_download_progress_timeout =
        static_cast<int>(confs_unsigned(g_confs, OPT_DOWNLOAD_PROGRESS_TIMEOUT));
    g_max_download_chunks = static_cast<int64_t>(confs_unsigned(g_confs, OPT_MAX_DOWNLOAD_CHUNKS));
    g_queue_max_jobs = static_cast<int64_t>(confs_unsigned(g_confs, OPT_QUEUE_MAX_JOBS));
    g_queue_max_bytes = static_cast<int64_t>(confs_unsigned(g_confs, OPT_QUEUE_MAX_BYTES));
    g_peer_io_timeout_ms = static_cast<int>(confs_unsigned(g_confs, OPT_PEER_IO_TIMEOUT_MS));
    g_answer_queue_limit = confs_unsigned(g_confs, OPT_ANSWER_QUEUE_LIMIT);
    g_answer_total_limit = confs_unsigned(g_confs, OPT_ANSWER_TOTAL_LIMIT);

    g_downloaddb = file_open(nullptr, &downloaddb_operations, "rw", 0, nullptr);
    if (!g_downloaddb) {
        log_error("create in-memory downloaddb: %s", strerror(errno));
        return -1;
    }
    downloaddb_set_release(g_downloaddb, release_download_event);
    g_asevdb = file_open(nullptr, &asevdb_operations, "rw", 0, nullptr);
    if (!g_asevdb) {
        log_error("create in-memory asevdb: %s", strerror(errno));
        return -1;
    }
    int rc = pthread_mutex_init(&g_asevid_mutex, nullptr);
    if (rc == 0) {
        rc = pthread_rwlock_init(&g_confs_rwlock, nullptr);
        g_rwlock_ready = rc == 0;
    }
    if (rc != 0) {
        errno = rc;
        log_error("initialize mutex or rwlock: %s", strerror(errno));
        return -1;
    }
    if (ctx_init(&g_fuse_ctx, FUSE_QUEUE) != 0 || ctx_init(&g_syncagent_ctx, SYNC_QUEUE) != 0) {
        log_error("ctx_init: %s", strerror(errno));
        return -1;
    }
    return 0;
}

void global_destroy(void) {
    // The work already read is carried out first, then the queues go: no
    // worker may use the tables or the configuration after.
    drain_loop();
    ctx_destroy(&g_fuse_ctx);
    ctx_destroy(&g_syncagent_ctx);
    if (g_rwlock_ready) {
        pthread_rwlock_destroy(&g_confs_rwlock);
        g_rwlock_ready = false;
    }
    confs_destroy(g_confs);
    g_confs = nullptr;
    g_cachedir = nullptr;
    file_close(g_downloaddb);
    g_downloaddb = nullptr;
    file_close(g_asevdb);
    g_asevdb = nullptr;
}
