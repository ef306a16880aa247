// The sync daemon's side: translating routed filesystem requests into sync
// daemon requests and queueing them (main thread), and handling the sync
// daemon's answer (the sync queue's worker).
#include <cerrno>
#include <cstring>

#include "agent-util.h"
#include "fs-channel.h"
#include "metrics.h"
#include "op-fields.h"
#include "request.h"
#include "wait-download.h"
#include "zbcommon/downloaddb.h"
#include "zbcommon/log.h"
#include "zbcommon/paths.h"
#include "zbcommon/status.h"

namespace {

packet_t* refuse_malformed(const packet_t* p) {
    log_error("op=%d: malformed fields", p->op);
    errno = EINVAL;
    return nullptr;
}

// The sync daemon writes downloads into, and uploads from, the cache path a
// request names: it must be a file of our cache directory, never one
// elsewhere on the disk.
bool cache_path_refused(const packet_t* p, const char* cache_path) {
    if (cache_path_is_safe(g_cachedir, cache_path)) return false;
    log_error("op=%d: cache path outside the cache directory refused: %s", p->op, cache_path);
    errno = EINVAL;
    return true;
}

packet_t* prepare_rename(field_reader& f, uint32_t req) {
    const char* src = f.str(fields102::kSrc);
    const char* dst = f.str(fields102::kDst);
    const uint8_t type = f.u8(fields102::kType);
    const int64_t mtime = f.i64(fields102::kMtime);
    const uint32_t priority = f.u32(fields102::kPriority);
    if (!f.ok) return nullptr;
    switch (type) {
        case FILE_TYPE_DIR:
            return create_sync_api_notify(req, FOLDER_MOVE, src, dst, mtime, 0);
        case FILE_TYPE_REG:
        case FILE_TYPE_LNK:
            return create_sync_api_notify(req, FILE_MOVE, src, dst, mtime, priority);
        default:
            log_error("unexpected file type: %d", type);
            errno = EINVAL;
            return nullptr;
    }
}

packet_t* prepare_download(const download_req_t& d, const packet_t* p, uint32_t req) {
    if (d.chunksize_power > kMaxChunksizePower) {
        log_error("unexpected chunksize_power: %u", d.chunksize_power);
        errno = EINVAL;
        return nullptr;
    }
    const uint64_t offset = static_cast<uint64_t>(d.offset);
    const uint64_t len = static_cast<uint64_t>(d.len);
    if (d.cache_path[0] == '\0')
        return create_sync_api_streaming_download(req, d.file_path, d.ino, offset, len, d.priority);
    if (cache_path_refused(p, d.cache_path)) return nullptr;
    return create_sync_api_download(req, d.file_path, d.cache_path, offset, len,
                                    uint64_t{1} << d.chunksize_power, d.priority, d.mtime);
}

// `dl`: the decoded download or refresh, null when the fields its request
// is built from were missing or mistyped.
packet_t* build_sync_packet(const packet_t* p, const download_req_t* dl) {
    field_reader f{p};
    packet_t* out = nullptr;
    const uint32_t req = p->req;
    switch (p->op) {
        case KRPC_FS_API_CREATE: {
            const char* src = f.str(fields101::kPath);
            const char* dst = f.str(fields101::kSecondPath);
            const int64_t mtime = f.i64(fields101::kMtime);
            if (f.ok) out = create_sync_api_notify(req, FILE_CREATE, src, dst, mtime, 0);
            break;
        }
        case KRPC_FS_API_RENAME:
            out = prepare_rename(f, req);
            break;
        case KRPC_FS_API_UNLINK: {
            const char* src = f.str(fields103::kPath);
            const int64_t mtime = f.i64(fields103::kMtime);
            if (f.ok) out = create_sync_api_notify(req, FILE_DELETE, src, "", mtime, 0);
            break;
        }
        case KRPC_FS_API_MKDIR:
        case KRPC_FS_API_RMDIR: {
            const char* src = f.str(fields104::kPath);
            const int64_t mtime = f.i64(fields104::kMtime);
            const uint8_t change = p->op == KRPC_FS_API_MKDIR ? FOLDER_CREATE : FOLDER_DELETE;
            if (f.ok) out = create_sync_api_notify(req, change, src, "", mtime, 0);
            break;
        }
        case KRPC_FS_API_CACHE_DOWNLOAD:
            if (!dl) return refuse_malformed(p);
            out = prepare_download(*dl, p, req);
            break;
        case KRPC_FS_API_CACHE_UPLOAD: {
            const char* src = f.str(fields108::kPath);
            const char* dst = f.str(fields108::kCachePath);
            const int64_t mtime = f.i64(fields108::kMtime);
            const uint32_t priority = f.u32(fields108::kPriority);
            if (f.ok && !cache_path_refused(p, dst))
                out = create_sync_api_notify(req, FILE_CONTENT_MODIFY, src, dst, mtime, priority);
            break;
        }
        case KRPC_FS_API_GETXATTR_FROM_SYNCAGENT: {
            const char* path = f.str(fields109::kPath);
            const char* name = f.str(fields109::kName);
            if (f.ok) out = create_sync_api_getxattr(req, path, name);
            break;
        }
        case KRPC_FS_API_OPENDIR:
            if (!dl) return refuse_malformed(p);
            out = create_sync_api_refreshfolder(req, dl->ino, dl->file_path);
            break;
        case KRPC_FS_API_GET_SYNCAGENT_ATTR: {
            const char* key = f.str(fields111::kKey);
            if (f.ok) out = create_sync_api_get_syncagent_attr(req, key);
            break;
        }
        case KRPC_FS_API_SET_DOWNLOAD_PRIORITY: {
            const char* path = f.str(fields112::kPath);
            const char* cache_path = f.str(fields112::kCachePath);
            const uint64_t offset = f.u64(fields112::kOffset);
            const uint64_t length = f.u64(fields112::kLen);
            const uint32_t priority = f.u32(fields112::kPriority);
            // An empty cache path stands for a streaming download.
            if (f.ok && (cache_path[0] == '\0' || !cache_path_refused(p, cache_path)))
                out = create_sync_api_set_download_priority(req, path, cache_path, offset, length,
                                                            priority);
            break;
        }
        case KRPC_FS_API_RESYNC:
            out = create_sync_api_resync(req);
            break;
        default:
            log_error("unexpected API to sync-agent: %d", p->op);
            errno = EINVAL;
            return nullptr;
    }
    if (!f.ok) return refuse_malformed(p);
    return out;
}

bool is_download_or_refresh(uint8_t op) {
    return op == KRPC_FS_API_CACHE_DOWNLOAD || op == KRPC_FS_API_OPENDIR;
}

}  // namespace

packet_t* prepare_request_sync_packet(const packet_t* p) {
    download_req_t dl;
    bool request_fields_ok = false;
    if (is_download_or_refresh(p->op)) decode_download_req(p, &dl, &request_fields_ok);
    return build_sync_packet(p, request_fields_ok ? &dl : nullptr);
}

namespace {

// Position of the inode in requests that carry one; -1 for the rest.
int ino_field_of(uint8_t op) {
    switch (op) {
        case KRPC_FS_API_CREATE:
            return fields101::kIno;
        case KRPC_FS_API_UNLINK:
            return fields103::kIno;
        case KRPC_FS_API_CACHE_UPLOAD:
            return fields108::kIno;
        default:
            return -1;
    }
}

// A download or refresh brings its decoded inode.
int64_t ino_of(const packet_t* p, const download_req_t* dl) {
    if (dl) return static_cast<int64_t>(dl->ino);
    const int field = ino_field_of(p->op);
    uint64_t ino = 0;
    if (field < 0 || packet_get_uint64(p, static_cast<unsigned>(field), &ino) != 0) return -1;
    return static_cast<int64_t>(ino);
}

// What the download coordination decided for a request.
enum class download_decision {
    queue,       // registered: goes to the sync daemon
    parked,      // waits behind a running download: the router answers later
    answer_now,  // nothing to fetch: the router answers success
    refused,     // the router answers errno
};

download_decision decide_download(const packet_t* p_req, download_req_t* dl, bool decoded,
                                  agent_client_event_t* acev) {
    // A request left waiting may be completed and released at once.
    const long long ino = acev->ino;
    const int how = check_download_req(p_req, dl, decoded) == 0
                        ? preprocess_checked_download_req(dl, acev)
                        : -1;
    log_debug("op=%d: preprocess_download_req, acev=%p, ino=%lld, how=%d (%s)", p_req->op,
              static_cast<void*>(acev), ino, how,
              how >= 0 && how < REQ_WAIT_MAX ? reqwait2str[how] : "error");
    metrics_count_decision(p_req->op, how);
    switch (how) {
        case REQ_AND_WAIT:
            return download_decision::queue;
        case REQ_AND_NOWAIT:
            acev->nonblocking = true;
            return download_decision::queue;
        case NOREQ_AND_WAIT:
            // Parked: the table's hold keeps it.
            acev_release(acev);
            return download_decision::parked;
        case NOREQ_AND_NOWAIT:
            acev_release(acev);
            log_debug("op=%d: respond to client directly", p_req->op);
            return download_decision::answer_now;
        default:
            acev_release(acev);
            return download_decision::refused;
    }
}

// The router's 0/1/-1 for a decision that does not queue.
int router_result(download_decision d) {
    switch (d) {
        case download_decision::parked:
            return 0;
        case download_decision::answer_now:
            return 1;
        default:
            return -1;
    }
}

}  // namespace

int request_sync(int64_t asevid, const packet_t* p_req) {
    log_debug("op=%d: handle to-sync-agent packet", p_req->op);
    // A download or refresh is decoded here once, for the sync daemon's
    // request and the download coordination alike.
    const bool download = is_download_or_refresh(p_req->op);
    download_req_t dl;
    bool request_fields_ok = false;
    const bool decoded = download && decode_download_req(p_req, &dl, &request_fields_ok) == 0;
    const download_req_t* built_from = request_fields_ok ? &dl : nullptr;
    packet_t* packet = build_sync_packet(p_req, built_from);
    if (!packet) {
        log_error("op=%d: prepare_request_sync_packet, errno=%d", p_req->op, errno);
        return -1;
    }
    agent_client_event_t* acev =
        acev_create(asevid, p_req->op, p_req->req, packet, ino_of(p_req, built_from));
    if (!acev) {
        log_error("op=%d: acev_create, errno=%d", p_req->op, errno);
        packet_destroy(packet);
        return -1;
    }
    // A full queue refuses before anything is registered or marked.
    if (!queue_has_room(&g_syncagent_ctx, packet)) {
        log_error("op=%d: sync-agent queue full, errno=%d", p_req->op, EAGAIN);
        metrics_count_queue_full(SYNC_QUEUE);
        acev_release(acev);
        errno = EAGAIN;
        return -1;
    }
    int result = 0;
    if (download) {
        const download_decision decided = decide_download(p_req, &dl, decoded, acev);
        // Parked or queued downloads are watched until the table drains.
        if (decided == download_decision::queue || decided == download_decision::parked)
            watch_downloads();
        if (decided != download_decision::queue) return router_result(decided);
    } else if (!is_synchronous_api_from_fuse(p_req->op) && g_zb_mode == ZB_CACHEMODE) {
        log_debug("op=%d: respond to client directly", p_req->op);
        result = 1;
        // The router answers now; the worker must not answer a second time.
        acev->answered = true;
    }
    log_debug("op=%d: async_request to sync-agent, asevid=%lld, acev=%p, ino=%lld", p_req->op,
              static_cast<long long>(asevid), static_cast<void*>(acev),
              static_cast<long long>(acev->ino));
    if (async_request(&g_syncagent_ctx, acev) == 0) return result;
    const int err = errno;
    log_error("op=%d: async_request to sync-agent, asevid=%lld, acev=%p, ino=%lld, errno=%d",
              p_req->op, static_cast<long long>(asevid), static_cast<void*>(acev),
              static_cast<long long>(acev->ino), err);
    withdraw_download_records(acev);
    acev_release(acev);
    errno = err;
    return -1;
}

// ---------------------------------------------------------------------------
// The sync queue's worker: one exchange per request event.

namespace {

typedef enum req_action {
    DONT_RESPOND_TO_FUSE = 0,
    RESPOND_TO_FUSE_BUT_KEEP_ACEV = 1,
    RESPOND_TO_FUSE = 2,
} req_action_t;

struct outcome {
    req_action_t action = RESPOND_TO_FUSE;
    int errno_out = 0;
    const char* msg = nullptr;
};

const char* priority_change_text(const agent_client_event_t* acev) {
    return acev->priority_change ? "1" : "0";
}

int traffic_level(uint8_t op) {
    return op == KRPC_SYNC_API_GETXATTR ? KLOG_DEBUG : KLOG_INFO;
}

// An exchange that failed or was not answered with 203: the sender hears of
// it, unless the router already answered (the one-answer guard drops it).
req_action_t failed_exchange_action(uint8_t) {
    return RESPOND_TO_FUSE;
}

void log_latency(const packet_t* p, double seconds) {
    if (seconds > g_logging_latency)
        zb_log_msg(g_latency_zc, KLOG_WARN, __FILE__, __LINE__, "logging_latency",
                   "op=%u: (req=%u) sock_sendrecev spent %lf seconds", p->op, p->req, seconds);
}

// Keeps a download or refresh waiting in the table once the sync daemon took
// it. A blocking request is activated now (and may be answered and released
// at once by a completion that came first); a nonblocking one once it is
// answered, by keep_answered_download.
outcome activate(agent_client_event_t* acev, const char* what, const char* msg) {
    outcome o;
    o.msg = msg;
    if (acev->nonblocking) {
        if (acev->p_to->op == KRPC_SYNC_API_STREAMING_DOWNLOAD) acev->content_answer_due = true;
        o.action = RESPOND_TO_FUSE_BUT_KEEP_ACEV;
        return o;
    }
    if (activate_download_records(acev) != 0) {
        o.errno_out = errno;
        log_error("ino=%lld: activate %s, acev=%p, errno=%d", static_cast<long long>(acev->ino),
                  what, static_cast<void*>(acev), errno);
        o.action = RESPOND_TO_FUSE;
        return o;
    }
    o.action = DONT_RESPOND_TO_FUSE;
    return o;
}

outcome handle_answer(agent_client_event_t* acev, const packet_t* p, uint8_t err, const char* msg) {
    outcome o;
    o.errno_out = err;
    o.msg = msg;
    switch (p->op) {
        case KRPC_SYNC_API_DOWNLOAD:
        case KRPC_SYNC_API_STREAMING_DOWNLOAD:
            log_debug("ino=%lld: activate download, acev=%p", static_cast<long long>(acev->ino),
                      static_cast<void*>(acev));
            if (err != 0) {
                o.msg = priority_change_text(acev);
                return o;
            }
            return activate(acev, "download", priority_change_text(acev));
        case KRPC_SYNC_API_NOTIFY:
            // A filtered file is one with an inode; the rest keep the refusal.
            if (err == EINVAL && acev->ino >= 0) {
                int64_t mtime = 0;
                packet_get_int64(p, fields2::kMtime, &mtime);
                complete_upload(static_cast<uint64_t>(acev->ino), mtime,
                                ZB_STATUSIDX_EFILTEREDFILE);
                o.errno_out = 0;
            }
            log_debug("ino=%llu: respond back to FUSE", static_cast<unsigned long long>(acev->ino));
            return o;
        case KRPC_SYNC_API_GETXATTR:
        case KRPC_SYNC_API_GET_SYNCAGENT_ATTR:
            log_debug("ino=%ld: respond back to FUSE", static_cast<long>(acev->ino));
            return o;
        case KRPC_SYNC_API_REFRESH_FOLDER:
            if (err != 0 || g_wait_refresh_folder_complete == 0) return o;
            log_debug("ino=%lld: activate refresh_folder, acev=%p",
                      static_cast<long long>(acev->ino), static_cast<void*>(acev));
            return activate(acev, "refresh_folder", msg);
        default:
            if (g_zb_mode == ZB_NONCACHEMODE) {
                log_debug("ino=%llu: respond back to FUSE",
                          static_cast<unsigned long long>(acev->ino));
                return o;
            }
            o.action = DONT_RESPOND_TO_FUSE;
            return o;
    }
}

// Sends the request and decides what the sender is told. Never under the
// table lock: other requests are evaluated meanwhile.
outcome exchange(agent_client_event_t* acev, request_client_t* client) {
    const packet_t* p = acev->p_to;
    log_debug("op=%d: send request to sync-agent", p->op);
    packet_print("to sync-agent", p, traffic_level(p->op));  // read from its bytes

    perf_t perf;
    perf_stamp(&perf.start);
    const int rc = sock_sendrecev(client, p);
    const int err = errno;
    perf_stamp(&perf.stop);
    log_latency(p, get_perf_time(&perf));
    metrics_observe_sync_exchange(get_perf_time(&perf));

    outcome o;
    if (rc != 0) {
        o.action = failed_exchange_action(p->op);
        o.errno_out = err != 0 ? err : EIO;
        log_error("op=%d: sock_sendrecev, errno=%d", p->op, o.errno_out);
        return o;
    }
    log_debug("op=%d: got response from sync-agent", p->op);
    const packet_t* answer = client->p_recv;
    uint8_t answer_err = 0;
    const char* msg = nullptr;
    if (answer->op != KRPC_FS_API_RESPOND ||
        packet_get_uint8(answer, fields203::kErrno, &answer_err) != 0 ||
        packet_get_string(answer, fields203::kMsg, &msg, nullptr) != 0) {
        o.action = failed_exchange_action(p->op);
        o.errno_out = EINVAL;
        log_error("op=%d: unexpected API from sync-agent", p->op);
        return o;
    }
    packet_print("from sync-agent", answer, traffic_level(p->op));
    log_debug("(ino,op)=(%lld,%s): handle response from sync-agent",
              static_cast<long long>(acev->ino), fmt[p->op].name);
    return handle_answer(acev, p, answer_err, msg);
}

}  // namespace

void handle_syncagent_req(agent_client_event_t* acev, request_client_t* client) {
    log_debug("%s: acev=%p", __func__, static_cast<void*>(acev));
    const bool download = is_download_req(acev->p_to->op);
    const outcome o = exchange(acev, client);
    // The sync daemon is gone: what it had accepted will never complete.
    if (client->conn_error != 0) end_accepted_downloads("connection lost");
    // No table record may outlive the event it refers to.
    if (download && o.action == RESPOND_TO_FUSE) withdraw_download_records(acev);

    switch (o.action) {
        case RESPOND_TO_FUSE_BUT_KEEP_ACEV:
            respond_back_by_acev(acev, o.errno_out, o.msg, "handle_syncagent_req");
            keep_answered_download(acev);
            break;
        case RESPOND_TO_FUSE:
            respond_back_by_acev(acev, o.errno_out, o.msg, "handle_syncagent_req");
            break;
        case DONT_RESPOND_TO_FUSE:
            break;
    }
    // The job's hold; a registered request stays held by the table.
    acev_release(acev);
    // The answer's text may be o.msg: release the answer only now.
    packet_destroy(client->p_recv);
    client->p_recv = nullptr;
}
