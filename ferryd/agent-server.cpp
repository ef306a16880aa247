// The packet router (classification of a packet by its operation code: pure
// functions, any thread may call them), and the packet reader that feeds it
// and answers status requests, on the main thread.
#include "agent.h"

#include <arpa/inet.h>
#include <ev.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent-event.h"
#include "agent-util.h"
#include "handover.h"
#include "metrics.h"
#include "op-fields.h"
#include "request.h"
#include "wait-download.h"
#include "zbcommon/downloaddb.h"
#include "zbcommon/log.h"
#include "zbcommon/paths.h"
#include "zbcommon/raii.h"

namespace {

// The event of notices 55 and 63 (the same position in both); -1 when absent
// or not a u8, so a malformed notice falls through to TO_UNKNOWN.
int event_of(const packet_t* p) {
    static_assert(fields55::kEvent == fields63::kEvent);
    uint8_t event = 0;
    return packet_get_uint8(p, fields55::kEvent, &event) == 0 ? event : -1;
}

// The event a packet's route depends on: a notice's, read once per packet;
// -1 for every other op, whose route is its op alone.
int routing_event(const packet_t* p) {
    switch (p->op) {
        case KRPC_FS_API_NOTIFY:
        case KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD:
            return event_of(p);
        default:
            return -1;
    }
}

bool routes_to_fuse(uint8_t op, int event) {
    switch (op) {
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
        case KRPC_FS_API_NOTIFY:
            return event >= 0 && event != START_DOWNLOAD;
        case KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD:
            return event == COMPLETE_STREAMING_DOWNLOAD;
        default:
            return false;
    }
}

bool routes_direct_back(uint8_t op, int event) {
    switch (op) {
        case KRPC_FS_API_DUMP_DOWNLOADDB:
        case KRPC_FS_API_DUMP_QUEUES:
        case KRPC_FERRY_API_METRICS:
        case KRPC_FERRY_API_DUMP_INFLIGHT:
            return true;
        case KRPC_FS_API_NOTIFY:
            return event == START_DOWNLOAD;
        case KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD:
            return event == START_STREAMING_DOWNLOAD;
        default:
            return false;
    }
}

}  // namespace

bool is_to_sync(const packet_t* p) {
    const uint8_t op = p->op;
    return (op >= KRPC_FS_API_CREATE && op <= KRPC_FS_API_RMDIR) ||
           (op >= KRPC_FS_API_CACHE_DOWNLOAD && op <= KRPC_FS_API_RESYNC);
}

bool is_to_fuse(const packet_t* p) {
    return routes_to_fuse(p->op, routing_event(p));
}

bool is_to_direct_back(const packet_t* p) {
    return routes_direct_back(p->op, routing_event(p));
}

pktdirection_t where_to_go(const packet_t* p) {
    if (is_to_sync(p)) return TO_SYNC;
    const int event = routing_event(p);
    if (routes_to_fuse(p->op, event)) return TO_FUSE;
    if (routes_direct_back(p->op, event)) return TO_DIRECT_BACK;
    return TO_UNKNOWN;
}

bool is_from_sync(uint8_t op) {
    return op > KRPC_FROM_SYNC_MIN && op < KRPC_FROM_SYNC_MAX;
}

// ---------------------------------------------------------------------------
// The packet reader and router, on the main thread.

namespace {

constexpr size_t kReadChunk = 65536;

int packet_dump_level(uint8_t op) {
    return op == KRPC_FS_API_GETXATTR_FROM_SYNCAGENT ? KLOG_DEBUG : KLOG_INFO;
}

// An allocated copy of `len` bytes of `text`, as the JSON serialiser returns.
char* dup_text(const char* text, int len) {
    if (len < 0) return nullptr;
    auto* out = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (out) memcpy(out, text, static_cast<size_t>(len) + 1);
    return out;
}

}  // namespace

// The status documents are the library's pretty JSON (four-space indent,
// members in the order set, whole numbers without a fraction), written
// directly: these are asked for often and must stay cheap.
char* format_downloaddb_status(int64_t waiting) {
    char text[96];
    const int len = snprintf(text, sizeof text, "{\n    \"number of waiting events\": %lld\n}",
                             static_cast<long long>(waiting));
    return dup_text(text, len);
}

char* format_queues_status(std::span<const queue_jobs_t> queues) {
    if (queues.empty()) return dup_text("{}", 2);
    std::string text;
    text.reserve(16 + queues.size() * 80);
    text += '{';
    for (size_t i = 0; i < queues.size(); ++i) {
        if (i > 0) text += ',';
        text += "\n    \"";
        text += queues[i].name;
        text += "\": {\n        \"num_waiting_jobs\": ";
        char num[16];
        const auto conv = std::to_chars(num, num + sizeof num, queues[i].waiting);
        text.append(num, conv.ptr);
        text += "\n    }";
    }
    text += "\n}";
    return dup_text(text.c_str(), static_cast<int>(text.size()));
}

char* get_downloaddb_status(void) {
    // Records a restart handed over count from the first moment on: until
    // the worker has stored them (its first job), the table holds no other.
    return format_downloaddb_status(
        std::max(downloaddb_count(g_downloaddb), handover_records_pending()));
}

char* get_queues_status(void) {
    queue_jobs_t queues[2];
    size_t n = 0;
    if (g_fuse_ctx.thpool)
        queues[n++] = {queue2str[FUSE_QUEUE], thpool_num_waiting_jobs(g_fuse_ctx.thpool)};
    if (g_syncagent_ctx.init_success) queues[n++] = {queue2str[SYNC_QUEUE], sync_queue_waiting()};
    return format_queues_status(std::span<const queue_jobs_t>(queues, n));
}

void handle_start_download(const packet_t* p) {
    const char* path = nullptr;
    int64_t offset = 0, length = 0, mtime64 = 0;
    uint64_t ino = 0;
    if (packet_get_string(p, fields55::kCachePath, &path, nullptr) != 0 ||
        packet_get_int64(p, fields55::kOffset, &offset) != 0 ||
        packet_get_int64(p, fields55::kLen, &length) != 0 ||
        packet_get_int64(p, fields55::kMtime, &mtime64) != 0 || !ino_of_cache_path(path, &ino)) {
        log_error("start download notice with malformed fields, op=%d", p->op);
        return;
    }
    // Times keep their 64 bits end to end, as the table stores and matches them.
    const time_t mtime = static_cast<time_t>(mtime64);
    const int64_t end = range_end(offset, length);
    log_debug("ino=%llu: set start_time mtime=%d, (offset,len)=(%lld,%lld)",
              static_cast<unsigned long long>(ino), static_cast<int>(mtime),
              static_cast<long long>(offset), static_cast<long long>(length));
    downloaddb_setstarttime(g_downloaddb, ino, mtime, offset, end);
}

char* handle_direct_respond_back_request(const packet_t* p, int* result) {
    *result = 0;
    switch (p->op) {
        case KRPC_FS_API_DUMP_DOWNLOADDB:
            return get_downloaddb_status();
        case KRPC_FS_API_DUMP_QUEUES:
            return get_queues_status();
        case KRPC_FERRY_API_METRICS:
            return get_metrics_status();
        case KRPC_FERRY_API_DUMP_INFLIGHT:
            return get_inflight_status();
        case KRPC_FS_API_NOTIFY:
            // Routed here only as a start notice: its event was read then.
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

// Ends the connection after a failed read: n is the read's result.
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
    asev_stop_after_answers(loop, asev);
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
    metrics_count_request(p->op);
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
            cstring_ptr msg(handle_direct_respond_back_request(p, &result));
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

// The length a packet announces in its first four bytes.
uint32_t announced_length(const char* bytes) {
    uint32_t be_len;
    memcpy(&be_len, bytes, 4);
    return ntohl(be_len);
}

// Handles every whole packet at the front of `data`: the bytes used, or -1
// when the connection was ended (the record is gone then). Answers to a
// connection whose earlier answer failed are dropped, not written.
ssize_t handle_packets(struct ev_loop* loop, agent_server_event_t* asev,
                       std::span<const char> data) {
    size_t off = 0;
    while (data.size() - off >= 4) {
        const uint32_t len = announced_length(data.data() + off);
        // Lengths that cannot be a packet end the connection before anything
        // is allocated or read.
        if (len < PACKET_HEADER_SIZE || len > KRPC_MAX_PACKET_SIZE) {
            const int err = len < PACKET_HEADER_SIZE ? EINVAL : EMSGSIZE;
            log_error("fd=%d: asev=%p (asevid=%lld), packet_parse, packet_size=%d, errno=%d",
                      asev->fd, static_cast<void*>(asev), static_cast<long long>(asev->asevid),
                      static_cast<int>(len), err);
            refuse_packet(loop, asev, err);
            return -1;
        }
        if (data.size() - off < len) break;
        log_debug("fd=%d: packet_size = %d bytes", asev->fd, static_cast<int>(len));
        packet_t* p = packet_parse(data.data() + off, len);
        if (!p) {
            const int err = errno;
            log_error("fd=%d: asev=%p (asevid=%lld), packet_parse, packet_size=%d, errno=%d",
                      asev->fd, static_cast<void*>(asev), static_cast<long long>(asev->asevid),
                      static_cast<int>(len), err);
            refuse_packet(loop, asev, err);
            return -1;
        }
        route_packet(asev, p);
        packet_destroy(p);
        off += len;
        // Past the bound of all answers a peer whose own wait is not read on,
        // and one whose download request filled the registration backlog:
        // the rest of what it sent waits with it.
        const bool answers_wait = answers_over_total() && asev->out_bytes > 0;
        const bool registrations_wait = registration_backlog_reached();
        if (answers_wait || registrations_wait) {
            if (registrations_wait) asev_hold_for_registrations(loop, asev);
            asev->held_back = data.size() - off >= 4;
            break;
        }
    }
    // An answer that could not go out whole ends the connection, but only
    // once every packet already received is carried out: a peer may send
    // its notices and go without reading the answers.
    if (asev_end_if_answer_failed(loop, asev)) return -1;
    return static_cast<ssize_t>(off);
}

// A packet in hand must keep coming: the connection ends when nothing of it
// arrives for peer-io-timeout-ms, or when it is not whole within that time
// plus what its announced size takes at kMinPacketRate, so a peer that
// sends a large packet steadily is never cut, and one that drips a byte at
// a time still ends in bounded time.
constexpr double kMinPacketRate = 1 << 20;  // bytes per second

double packet_limit(const agent_server_event_t* asev) {
    const double base = g_peer_io_timeout_ms / 1000.0;
    if (asev->in.size() < 4) return base;
    return base + static_cast<double>(announced_length(asev->in.data())) / kMinPacketRate;
}

// (Re)arms the timer of the packet in hand after bytes of it arrived.
void arm_packet_timer(struct ev_loop* loop, agent_server_event_t* asev, bool new_packet) {
    // Handling a long read can leave the loop's clock behind: the limits count
    // from now, not from when this iteration began.
    ev_now_update(loop);
    const ev_tstamp now = ev_now(loop);
    if (new_packet) asev->packet_begun = now;
    const double quiet = g_peer_io_timeout_ms / 1000.0;
    const double whole_left = asev->packet_begun + packet_limit(asev) - now;
    ev_timer_stop(loop, &asev->packet_timer);
    ev_timer_set(&asev->packet_timer, std::max(0.0, std::min(quiet, whole_left)), 0.);
    ev_timer_start(loop, &asev->packet_timer);
}

// Keeps the bytes after `used` as the start of the next packet.
void keep_rest(struct ev_loop* loop, agent_server_event_t* asev, std::span<const char> data,
               size_t used, bool from_in) {
    if (from_in)
        asev->in.erase(asev->in.begin(), asev->in.begin() + static_cast<ptrdiff_t>(used));
    else
        asev->in.assign(data.begin() + static_cast<ptrdiff_t>(used), data.end());
    if (asev->in.empty()) {
        ev_timer_stop(loop, &asev->packet_timer);
        // Nothing in hand keeps no buffer: ten thousand idle peers would
        // otherwise each keep what their last partial packet needed.
        std::vector<char>().swap(asev->in);
        return;
    }
    // Room for the packet in hand, but no more than a little ahead of what
    // has arrived: an announced length alone does not make us allocate.
    if (asev->in.size() >= 4) {
        const size_t len = announced_length(asev->in.data());
        const size_t ahead = std::min(len, asev->in.size() + kReadChunk * 16);
        if (asev->in.capacity() < ahead)
            asev->in.reserve(std::min(len, std::max(ahead, asev->in.capacity() * 2)));
    }
    // Whole packets held back, and a packet we stopped reading, are no
    // peer's delay.
    if (g_peer_io_timeout_ms <= 0 || asev->held_back || asev->paused) {
        ev_timer_stop(loop, &asev->packet_timer);
        return;
    }
    // A new packet began in this read unless the one in hand goes on.
    arm_packet_timer(loop, asev, used > 0 || !from_in);
}

}  // namespace

void packet_timer_cb(struct ev_loop* loop, ev_timer* timer, int) {
    auto* asev = static_cast<agent_server_event_t*>(timer->data);
    const double limit = packet_limit(asev);
    if (ev_now(loop) - asev->packet_begun >= limit - 0.001)
        log_error("fd=%d: asev=%p (asevid=%lld), packet not whole within %d ms, close connection",
                  asev->fd, static_cast<void*>(asev), static_cast<long long>(asev->asevid),
                  static_cast<int>(limit * 1000));
    else
        log_error("fd=%d: asev=%p (asevid=%lld), nothing of the packet for %d ms, close connection",
                  asev->fd, static_cast<void*>(asev), static_cast<long long>(asev->asevid),
                  g_peer_io_timeout_ms);
    asev_stop(loop, asev);
}

// Reads what the peer has sent (one read), handles every packet that is
// whole, and keeps the rest on the connection; the loop never waits here.
void agent_server_read_cb(struct ev_loop* loop, ev_io* watcher, int) {
    auto* asev = static_cast<agent_server_event_t*>(watcher->data);
    log_debug("\n\n\n>>>>>>>>fd=%d: handle incomming data, asev=%p", asev->fd,
              static_cast<void*>(asev));

    static char chunk[kReadChunk];  // main thread only
    // Packets held back while reading was paused go first, on their own:
    // what waits in the socket is read on the next round, not piled on them.
    ssize_t n = asev->held_back ? 0 : recv(asev->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    const bool again =
        asev->held_back || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    if (again && !asev->held_back) return;
    if (again) n = 0;
    if (!again && n <= 0) return stop_after_read(loop, asev, n);
    asev->held_back = false;

    const bool from_in = !asev->in.empty();
    std::span<const char> data(chunk, static_cast<size_t>(n));
    if (from_in) {
        try {
            asev->in.insert(asev->in.end(), chunk, chunk + n);
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            log_error("fd=%d: malloc, %s", asev->fd, strerror(errno));
            return asev_stop(loop, asev);
        }
        data = std::span<const char>(asev->in.data(), asev->in.size());
    }
    const ssize_t used = handle_packets(loop, asev, data);
    if (used < 0) return;
    try {
        keep_rest(loop, asev, data, static_cast<size_t>(used), from_in);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        log_error("fd=%d: malloc, %s", asev->fd, strerror(errno));
        asev_stop(loop, asev);
    }
}
