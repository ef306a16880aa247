// The packet router: classification of a packet by its operation code.
// Pure functions; any thread may call them.
#include "agent.h"

namespace {

// Field 0 of notices 55 and 63 is the event; -1 when absent or not a u8, so a
// malformed notice falls through to TO_UNKNOWN.
int event_of(const packet_t* p) {
    uint8_t event = 0;
    return packet_get_uint8(p, 0, &event) == 0 ? event : -1;
}

}  // namespace

bool is_to_sync(const packet_t* p) {
    const uint8_t op = p->op;
    return (op >= KRPC_FS_API_CREATE && op <= KRPC_FS_API_RMDIR) ||
           (op >= KRPC_FS_API_CACHE_DOWNLOAD && op <= KRPC_FS_API_RESYNC);
}

bool is_to_fuse(const packet_t* p) {
    switch (p->op) {
        case KRPC_FS_API_META_CREATE_OR_UPDATE:
        case KRPC_FS_API_META_RENAME:
        case KRPC_FS_API_META_DELETE:
        case KRPC_FS_API_PARTIAL_DOWNLOAD_READY:
        case KRPC_FS_API_GET_CACHE_PATH:
        case KRPC_FS_API_CHANGE_STATE:
        case KRPC_FS_API_SETXATTR:
        case KRPC_FS_API_REMOVEXATTR:
        case KRPC_FS_API_REFRESH_FOLDER_COMPLETE:
        case KRPC_FS_API_SYNCAGENT_READY:
        case KRPC_FS_API_GETXATTR_FROM_FUSE:
        case KRPC_FS_API_NOTIFY_DOWNLOAD_SPEED:
            return true;
        case KRPC_FS_API_NOTIFY: {
            const int event = event_of(p);
            return event >= 0 && event != START_DOWNLOAD;
        }
        case KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD:
            return event_of(p) == COMPLETE_STREAMING_DOWNLOAD;
        default:
            return false;
    }
}

bool is_to_direct_back(const packet_t* p) {
    switch (p->op) {
        case KRPC_FS_API_DUMP_DOWNLOADDB:
        case KRPC_FS_API_DUMP_QUEUES:
            return true;
        case KRPC_FS_API_NOTIFY:
            return event_of(p) == START_DOWNLOAD;
        case KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD:
            return event_of(p) == START_STREAMING_DOWNLOAD;
        default:
            return false;
    }
}

pktdirection_t where_to_go(const packet_t* p) {
    if (is_to_sync(p)) return TO_SYNC;
    if (is_to_fuse(p)) return TO_FUSE;
    if (is_to_direct_back(p)) return TO_DIRECT_BACK;
    return TO_UNKNOWN;
}

bool is_from_sync(uint8_t op) {
    return op > KRPC_FROM_SYNC_MIN && op < KRPC_FROM_SYNC_MAX;
}

// ---------------------------------------------------------------------------
// The packet reader and router, on the main thread.

#include <arpa/inet.h>
#include <ev.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent-event.h"
#include "request.h"
#include "zbcommon/downloaddb.h"
#include "zbcommon/json.h"
#include "zbcommon/log.h"
#include "zbcommon/paths.h"
#include "zbcommon/sock.h"

namespace {

constexpr uint32_t kFixedBufferSize = 8192;

int packet_dump_level(uint8_t op) {
    return op == KRPC_FS_API_GETXATTR_FROM_SYNCAGENT ? KLOG_DEBUG : KLOG_INFO;
}

char* serialize_and_free(parson_value_t* value) {
    char* text = parson_serialize_to_string_pretty(value);
    parson_value_free(value);
    return text;
}

struct free_deleter {
    void operator()(void* p) const { free(p); }
};

}  // namespace

char* get_downloaddb_status(void) {
    parson_value_t* value = parson_value_init_object();
    if (!value) return nullptr;
    parson_object_set_number(parson_value_get_object(value), "number of waiting events",
                             static_cast<double>(downloaddb_count(g_downloaddb)));
    return serialize_and_free(value);
}

char* get_queues_status(void) {
    parson_value_t* value = parson_value_init_object();
    if (!value) return nullptr;
    parson_object_t* object = parson_value_get_object(value);
    for (const request_ctx_t* ctx : {&g_fuse_ctx, &g_syncagent_ctx}) {
        if (!ctx->thpool) continue;
        char key[256];
        snprintf(key, sizeof key, "%s.num_waiting_jobs", queue2str[ctx->qid]);
        parson_object_dotset_number(object, key, thpool_num_waiting_jobs(ctx->thpool));
    }
    return serialize_and_free(value);
}

void handle_start_download(const packet_t* p) {
    const char* path = nullptr;
    int64_t offset = 0, length = 0, mtime64 = 0;
    if (packet_get_string(p, 1, &path, nullptr) != 0 || packet_get_int64(p, 2, &offset) != 0 ||
        packet_get_int64(p, 3, &length) != 0 || packet_get_int64(p, 4, &mtime64) != 0) {
        log_error("start download notice with malformed fields, op=%d", p->op);
        return;
    }
    const uint64_t ino = strtoul(file_basename(path), nullptr, 10);
    // Times keep their 64 bits end to end, as the table stores and matches them.
    const time_t mtime = static_cast<time_t>(mtime64);
    const int64_t end = offset + length > 0 ? offset + length - 1 : 0;
    log_debug("ino=%llu: set start_time mtime=%d, (offset,len)=(%lld,%lld)",
              static_cast<unsigned long long>(ino), static_cast<int>(mtime),
              static_cast<long long>(offset), static_cast<long long>(length));
    downloaddb_setstarttime(g_downloaddb, ino, mtime, offset, end);
}

char* handle_direct_respond_back_request(const packet_t* p, int* result) {
    *result = 0;
    uint8_t event = 0;
    switch (p->op) {
        case KRPC_FS_API_DUMP_DOWNLOADDB:
            return get_downloaddb_status();
        case KRPC_FS_API_DUMP_QUEUES:
            return get_queues_status();
        case KRPC_FS_API_NOTIFY:
            if (packet_get_uint8(p, 0, &event) == 0 && event == START_DOWNLOAD)
                handle_start_download(p);
            return nullptr;
        default:
            return nullptr;
    }
}

namespace {

constexpr const char* kReadCb = "agent_server_read_cb";

void log_closed(const agent_server_event_t* asev) {
    ZB_LOG_AS(g_zc, KLOG_INFO, kReadCb, "fd=%d: asev=%p (asevid=%lld), connection closed", asev->fd,
              static_cast<const void*>(asev), static_cast<long long>(asev->asevid));
}

void log_network_error(const agent_server_event_t* asev) {
    ZB_LOG_AS(g_zc, KLOG_INFO, kReadCb, "fd=%d: asev=%p (asevid=%lld), network error, errno=%d",
              asev->fd, static_cast<const void*>(asev), static_cast<long long>(asev->asevid),
              errno);
}

// Ends the connection after a failed read: n is read_bytes' result.
void stop_after_read(struct ev_loop* loop, agent_server_event_t* asev, ssize_t n) {
    if (n == 0)
        log_closed(asev);
    else
        log_network_error(asev);
    asev_stop(loop, asev);
}

// Refuses a packet that cannot be handled and ends the connection; the
// answer has op 201 and request 0 since nothing of the packet is trusted.
void refuse_packet(struct ev_loop* loop, agent_server_event_t* asev, int err) {
    respond_back(asev, 0, 0, err, nullptr, "agent_server_read_cb");
    asev_stop(loop, asev);
}

void answer_routed(agent_server_event_t* asev, const packet_t* p, pktdirection_t dir, int r) {
    if (r == 1) {
        ZB_LOG_AS(g_zc, KLOG_DEBUG, kReadCb, "fd=%d: (op,errno,msg)=(%d,%d,%s), respond back",
                  asev->fd, p->op, 0, "(null)");
        respond_back(asev, p->op, p->req, 0, nullptr, "agent_server_read_cb");
    } else if (r == -1) {
        const int e = errno;
        ZB_LOG_AS(g_zc, KLOG_DEBUG, kReadCb, "fd=%d: (op,errno,msg)=(%d,%d,%s), respond back",
                  asev->fd, p->op, e, "(null)");
        if (e != 0)
            ZB_LOG_AS(g_zc, KLOG_ERROR, kReadCb,
                      "fd=%d: respond_back caused by \"%s\", asevid=%lld, errno=%d", asev->fd,
                      pktdirection2str[dir], static_cast<long long>(asev->asevid), e);
        respond_back(asev, p->op, p->req, e, nullptr, "agent_server_read_cb");
    }
}

void route_packet(agent_server_event_t* asev, const packet_t* p) {
    const pktdirection_t dir = where_to_go(p);
    ZB_LOG_AS(g_zc, KLOG_DEBUG, kReadCb, "fd=%d: packet direction is \"%s\"", asev->fd,
              pktdirection2str[dir]);
    if (zb_log_enabled(g_zc, packet_dump_level(p->op))) {
        char tag[128];
        snprintf(tag, sizeof tag, "incoming packet(asev=%p,asevid=%ld,fd=%d)",
                 static_cast<void*>(asev), static_cast<long>(asev->asevid), asev->fd);
        packet_print(tag, p, packet_dump_level(p->op));
    }
    int r = -1;
    switch (dir) {
        case TO_FUSE:
            r = request_fuse(asev->asevid, p);
            break;
        case TO_SYNC:
            r = request_sync(asev->asevid, p);
            break;
        case TO_DIRECT_BACK: {
            int result = 0;
            std::unique_ptr<char, free_deleter> msg(handle_direct_respond_back_request(p, &result));
            ZB_LOG_AS(g_zc, KLOG_DEBUG, kReadCb, "fd=%d: (op,errno,msg)=(%d,%d,%s), respond back",
                      asev->fd, p->op, 0, msg ? msg.get() : "(null)");
            respond_back(asev, p->op, p->req, 0, msg.get(), "agent_server_read_cb");
            return;
        }
        default:
            errno = EINVAL;
            ZB_LOG_AS(g_zc, KLOG_ERROR, kReadCb, "fd=%d: direction of packet is not defined, op=%d",
                      asev->fd, p->op);
            break;
    }
    answer_routed(asev, p, dir, r);
}

}  // namespace

void agent_server_read_cb(struct ev_loop* loop, ev_io* watcher, int) {
    auto* asev = reinterpret_cast<agent_server_event_t*>(watcher);
    log_debug("\n\n\n>>>>>>>>fd=%d: handle incomming data, asev=%p", asev->fd,
              static_cast<void*>(asev));

    char fixed[kFixedBufferSize];
    ssize_t n = read_bytes(asev->fd, fixed, 4);
    if (n <= 0) return stop_after_read(loop, asev, n);
    uint32_t be_len;
    memcpy(&be_len, fixed, 4);
    const uint32_t len = ntohl(be_len);
    log_debug("fd=%d: packet_size = %d bytes", asev->fd, static_cast<int>(len));

    // Lengths that cannot be a packet end the connection before anything is
    // allocated or read.
    if (len < PACKET_HEADER_SIZE || len > KRPC_MAX_PACKET_SIZE) {
        log_error("fd=%d: asev=%p (asevid=%lld), packet_parse, packet_size=%d, errno=%d", asev->fd,
                  static_cast<void*>(asev), static_cast<long long>(asev->asevid),
                  static_cast<int>(len), len < PACKET_HEADER_SIZE ? EINVAL : EMSGSIZE);
        return refuse_packet(loop, asev, len < PACKET_HEADER_SIZE ? EINVAL : EMSGSIZE);
    }
    std::unique_ptr<char, free_deleter> heap;
    char* buffer = fixed;
    if (len > kFixedBufferSize) {
        heap.reset(static_cast<char*>(malloc(len)));
        if (!heap) {
            log_error("fd=%d: malloc, %s", asev->fd, strerror(errno));
            return asev_stop(loop, asev);
        }
        buffer = heap.get();
        memcpy(buffer, fixed, 4);
    }
    n = read_bytes(asev->fd, buffer + 4, len - 4);
    if (n <= 0) return stop_after_read(loop, asev, n);
    log_debug("fd=%d: read %d bytes", asev->fd, static_cast<int>(len));

    packet_t* p = packet_parse(buffer, len);
    if (!p) {
        const int err = errno;
        log_error("fd=%d: asev=%p (asevid=%lld), packet_parse, packet_size=%d, errno=%d", asev->fd,
                  static_cast<void*>(asev), static_cast<long long>(asev->asevid),
                  static_cast<int>(len), err);
        return refuse_packet(loop, asev, err);
    }
    route_packet(asev, p);
    packet_destroy(p);
}
