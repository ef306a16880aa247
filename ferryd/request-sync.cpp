// The sync daemon's side: translating routed filesystem requests into sync
// daemon requests and queueing them (main thread), and handling the sync
// daemon's answer when its exchange ends (main thread).
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "agent-util.h"
#include "fs-channel.h"
#include "metrics.h"
#include "mount-path.h"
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

// A path of the mount the sync daemon is told about passes the text check
// the filesystem's commands pass (mount-path.h): what one side refuses the
// other never forwards. Its folders are not looked up: the filesystem sends
// these from inside the operation they tell of, holding the kernel's locks
// on the folders until it is answered, so a lookup there would wait for
// its own answer.
bool mount_path_refused(const packet_t* p, const char* path) {
    const int err = mount_path_check(path);
    if (err == 0) return false;
    log_error("op=%d: path refused: %.256s, errno=%d", p->op, path, err);
    errno = err;
    return true;
}

// Offsets and lengths of a priority change are signed on the sync daemon's
// side of a download: a range whose end passes 2^63 - 1 names no bytes.
bool range_refused(const packet_t* p, uint64_t offset, uint64_t length) {
    if (offset <= INT64_MAX && length <= INT64_MAX - offset) return false;
    log_error("op=%d: range refused: offset=%llu, length=%llu", p->op,
              static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
    errno = EINVAL;
    return true;
}

packet_t* prepare_rename(const packet_t* p, field_reader& f, uint32_t req) {
    const char* src = f.str(fields102::kSrc);
    const char* dst = f.str(fields102::kDst);
    const uint8_t type = f.u8(fields102::kType);
    const int64_t mtime = f.i64(fields102::kMtime);
    const uint32_t priority = f.u32(fields102::kPriority);
    if (!f.ok || mount_path_refused(p, src) || mount_path_refused(p, dst)) return nullptr;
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
            // The second path is carried as it is: it is no path the agent
            // names to anyone as one of the mount.
            if (f.ok && !mount_path_refused(p, src))
                out = create_sync_api_notify(req, FILE_CREATE, src, dst, mtime, 0);
            break;
        }
        case KRPC_FS_API_RENAME:
            out = prepare_rename(p, f, req);
            break;
        case KRPC_FS_API_UNLINK: {
            const char* src = f.str(fields103::kPath);
            const int64_t mtime = f.i64(fields103::kMtime);
            if (f.ok && !mount_path_refused(p, src))
                out = create_sync_api_notify(req, FILE_DELETE, src, "", mtime, 0);
            break;
        }
        case KRPC_FS_API_MKDIR:
        case KRPC_FS_API_RMDIR: {
            const char* src = f.str(fields104::kPath);
            const int64_t mtime = f.i64(fields104::kMtime);
            const uint8_t change = p->op == KRPC_FS_API_MKDIR ? FOLDER_CREATE : FOLDER_DELETE;
            if (f.ok && !mount_path_refused(p, src))
                out = create_sync_api_notify(req, change, src, "", mtime, 0);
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
            if (f.ok && !mount_path_refused(p, src) && !cache_path_refused(p, dst))
                out = create_sync_api_notify(req, FILE_CONTENT_MODIFY, src, dst, mtime, priority);
            break;
        }
        case KRPC_FS_API_GETXATTR_FROM_SYNCAGENT: {
            const char* path = f.str(fields109::kPath);
            const char* name = f.str(fields109::kName);
            if (f.ok && !mount_path_refused(p, path))
                out = create_sync_api_getxattr(req, path, name);
            break;
        }
        case KRPC_FS_API_OPENDIR:
            if (!dl) return refuse_malformed(p);
            if (mount_path_refused(p, dl->file_path)) return nullptr;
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
            if (f.ok && !mount_path_refused(p, path) && !range_refused(p, offset, length) &&
                (cache_path[0] == '\0' || !cache_path_refused(p, cache_path)))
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

// The file version a request names: what a filtered upload's completion
// carries (the packet built for the sync daemon is never read back).
int64_t mtime_of(const packet_t* p, const download_req_t* dl) {
    if (dl) return dl->mtime;
    int64_t mtime = 0;
    switch (p->op) {
        case KRPC_FS_API_CREATE:
            packet_get_int64(p, fields101::kMtime, &mtime);
            break;
        case KRPC_FS_API_CACHE_UPLOAD:
            packet_get_int64(p, fields108::kMtime, &mtime);
            break;
        default:
            break;
    }
    return mtime;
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
    acev->mtime = mtime_of(p_req, built_from);
    if (download) {
        // Judged, registered and answered or queued by the filesystem worker,
        // which alone reads the cache states.
        if (check_download_req(p_req, &dl, decoded) != 0 ||
            queue_download_registration(acev, &dl) != 0) {
            const int err = errno;
            acev_release(acev);
            errno = err;
            return -1;
        }
        return 0;
    }
    const bool answer_now = !is_synchronous_api_from_fuse(p_req->op) && g_zb_mode == ZB_CACHEMODE;
    log_debug("op=%d: async_request to sync-agent, asevid=%lld, acev=%p, ino=%lld", p_req->op,
              static_cast<long long>(asevid), static_cast<void*>(acev),
              static_cast<long long>(acev->ino));
    if (answer_now) {
        log_debug("op=%d: respond to client directly", p_req->op);
        // The router answers now; the exchange's outcome is not answered.
        claim_answer(acev, ANSWER_PLAIN);
    }
    if (async_request(&g_syncagent_ctx, acev) == 0) return answer_now ? 1 : 0;
    const int err = errno;
    log_error("op=%d: async_request to sync-agent, asevid=%lld, acev=%p, ino=%lld, errno=%d",
              p_req->op, static_cast<long long>(asevid), static_cast<void*>(acev),
              static_cast<long long>(acev->ino), err);
    acev_release(acev);
    errno = err;
    return -1;
}

// ---------------------------------------------------------------------------
// The end of an exchange with the sync daemon (main thread).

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
    bool filtered_upload = false;  // answered once the filesystem heard of it
};

const char* priority_change_text(const agent_client_event_t* acev) {
    return acev->priority_change ? "1" : "0";
}

int traffic_level(uint8_t op) {
    return op == KRPC_SYNC_API_GETXATTR ? KLOG_DEBUG : KLOG_INFO;
}

// Keeps a download or refresh waiting in the table once the sync daemon took
// it. A blocking request is activated now (and may be answered and released
// at once by a completion that came first); a nonblocking one once it is
// answered, by keep_answered_download.
outcome activate(agent_client_event_t* acev, const char* what, const char* msg) {
    outcome o;
    o.msg = msg;
    if (acev->nonblocking) {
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
                o.filtered_upload = true;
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

// What the sender is told of the exchange that just ended.
outcome judge_exchange(agent_client_event_t* acev, const request_client_t* client) {
    const packet_t* p = acev->p_to;
    outcome o;
    const packet_t* answer = client->p_recv;
    if (!answer) {
        // Failed or not answered with 203: the sender hears of it, unless the
        // router already answered (the one-answer guard drops it).
        o.errno_out = client->conn_error != 0 ? client->conn_error : EINVAL;
        log_error("op=%d: sock_sendrecev, errno=%d", p->op, o.errno_out);
        return o;
    }
    log_debug("op=%d: got response from sync-agent", p->op);
    uint8_t answer_err = 0;
    const char* msg = nullptr;
    if (answer->op != KRPC_FS_API_RESPOND ||
        packet_get_uint8(answer, fields203::kErrno, &answer_err) != 0 ||
        packet_get_string(answer, fields203::kMsg, &msg, nullptr) != 0) {
        o.errno_out = EINVAL;
        log_error("op=%d: unexpected API from sync-agent", p->op);
        return o;
    }
    packet_print("from sync-agent", answer, traffic_level(p->op));
    log_debug("(ino,op)=(%lld,%s): handle response from sync-agent",
              static_cast<long long>(acev->ino), fmt[p->op].name);
    return handle_answer(acev, p, answer_err, msg);
}

// The sync daemon refused a filtered file's upload: the filesystem marks it
// done (the daemon will never upload it), then the sender is answered.
void complete_filtered_upload(agent_client_event_t* acev) {
    acev_hold(acev);
    const uint64_t ino = static_cast<uint64_t>(acev->ino);
    const int64_t mtime = acev->mtime;
    auto run = [acev, ino, mtime] {
        complete_upload(ino, static_cast<time_t>(mtime), ZB_STATUSIDX_EFILTEREDFILE);
        respond_back_by_acev(acev, 0, nullptr, "handle_syncagent_req");
        acev_release(acev);
    };
    if (fs_queue_post(
            run, [acev] { acev_release(acev); }, -1) != 0) {
        respond_back_by_acev(acev, 0, nullptr, "handle_syncagent_req");
        acev_release(acev);
    }
}

}  // namespace

void handle_syncagent_req(agent_client_event_t* acev, request_client_t* client) {
    log_debug("%s: acev=%p", __func__, static_cast<void*>(acev));
    const bool download = is_download_req(acev->p_to->op);
    const outcome o = judge_exchange(acev, client);
    switch (o.action) {
        case RESPOND_TO_FUSE_BUT_KEEP_ACEV: {
            // A nonblocking streaming download still owes its data.
            const bool data_due = acev->p_to->op == KRPC_SYNC_API_STREAMING_DOWNLOAD;
            respond_back_by_acev(acev, o.errno_out, o.msg, "handle_syncagent_req",
                                 data_due ? ANSWER_OWING_DATA : ANSWER_PLAIN);
            keep_answered_download(acev);
            break;
        }
        case RESPOND_TO_FUSE:
            if (o.filtered_upload)
                complete_filtered_upload(acev);
            else if (download)
                // No table record may outlive the event it refers to; readers
                // that joined a refused download get the refusal's error too.
                withdraw_and_answer(acev, o.errno_out, o.msg, "handle_syncagent_req");
            else
                respond_back_by_acev(acev, o.errno_out, o.msg, "handle_syncagent_req");
            break;
        case DONT_RESPOND_TO_FUSE:
            break;
    }
    // The queue's hold; a registered request stays held by the table.
    acev_release(acev);
}
