// Connection and request events, and the answering path.
//
// Worker answers reach a connection only through the connection table, whose
// lookup runs our callback under the table lock; the main thread deletes the
// row under the same lock before it closes the descriptor. Each connection's
// mutex keeps whole answers from interleaving when the main thread answers
// directly while a worker answers through the table.
#include "agent-event.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent-util.h"
#include "agent.h"
#include "zbcommon/asevdb.h"
#include "zbcommon/log.h"
#include "zbcommon/sock.h"

agent_server_event_t* asev_create(int fd, asev_read_cb_t read_cb) {
    auto* asev = static_cast<agent_server_event_t*>(calloc(1, sizeof(agent_server_event_t)));
    if (!asev) return nullptr;
    pthread_mutex_init(&asev->mutex, nullptr);
    pthread_mutex_lock(&g_asevid_mutex);
    asev->asevid = static_cast<int64_t>(g_asevid++);
    pthread_mutex_unlock(&g_asevid_mutex);
    ev_io_init(&asev->io, read_cb, fd, EV_READ);
    asev->fd = fd;
    log_debug("fd=%d: create one new asev, asev=%p", fd, static_cast<void*>(asev));
    return asev;
}

void asev_destroy(void* p) {
    auto* asev = static_cast<agent_server_event_t*>(p);
    if (!asev) return;
    if (asev->fd >= 0) close(asev->fd);
    pthread_mutex_destroy(&asev->mutex);
    free(asev);
}

void asev_stop(struct ev_loop* loop, agent_server_event_t* asev) {
    ev_io_stop(loop, &asev->io);
    log_info("fd=%d: asev=%p (asevid=%lld), destroy asev", asev->fd, static_cast<void*>(asev),
             static_cast<long long>(asev->asevid));
    asevdb_delete(g_asevdb, static_cast<uint64_t>(asev->asevid), asev_destroy, asev);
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
    return acev;
}

void acev_destroy(agent_client_event_t* acev) {
    if (!acev) return;
    const int saved = errno;
    packet_destroy(acev->p_to);
    free(acev);
    errno = saved;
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
    pthread_mutex_lock(&asev->mutex);
    const ssize_t n = write_bytes(asev->fd, p->s->buf, p->s->used);
    const int saved = errno;
    pthread_mutex_unlock(&asev->mutex);
    if (n < 0) {
        errno = saved;
        ZB_LOG_AS(g_zc, KLOG_ERROR, func, "fd=%d: write_bytes, op=%d,req=%u,%s=%d, %s", asev->fd,
                  static_cast<int>(op), req, what, static_cast<int>(p->s->used), strerror(errno));
    }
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
    if (packet_reparse(p) == 0) packet_print("do_respond_back", p, dump_level(op));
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
    if (packet_reparse(p) == 0) packet_print("do_respond_content_back", p, KLOG_INFO);
    write_answer(asev, p, "len", op, req, __func__);
    packet_destroy(p);
}

int callback_respond(file_t*, sqlite3_stmt* stmt, asevdb_data_t* record) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    auto* asev = reinterpret_cast<agent_server_event_t*>(
        static_cast<uintptr_t>(strtoull(text ? text : "0", nullptr, 10)));
    if (!asev) return 0;
    log_debug("%s: asevid=%lld, asev=%p, fd=%d, respond to op=%u and req=%u", "callback_respond",
              static_cast<long long>(record->asevid), static_cast<void*>(asev), asev->fd,
              record->op_from, record->req);
    if (record->is_content == 0)
        do_respond_back(asev, record->op_from, record->req, record->errno_out, record->msg_out);
    else
        do_respond_content_back(asev, record->op_from, record->req, record->errno_out,
                                record->content, record->content_len);
    return 0;
}

// The connection-table record that answers `acev` through callback_respond.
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

// One answer per request: a second attempt (say after the router already
// answered at once) is dropped, and so is an answer with nobody to receive it.
bool claim_answer(agent_client_event_t* acev) {
    if (acev->answered || acev->asevid < 0) return false;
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
    if (!claim_answer(acev)) return;
    asevdb_lookup(g_asevdb, &record);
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
    if (!claim_answer(acev)) return;
    asevdb_lookup(g_asevdb, &record);
}
