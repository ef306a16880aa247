// Status requests to the agent: request packet, exchange, answer fields.
#include "send2ferryd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "send2server.h"
#include "zbcommon/raii.h"
#include "zbpacket/krpc.h"
#include "zbpacket/packet.h"

namespace {

void report_prepare_failure(int e, int* errno_out) {
    fprintf(stderr, "prepare_packet: %s\n", strerror(e));
    *errno_out = e;
}

// Copy of `len` bytes as a NUL-terminated string; null when there are none
// (or with ENOMEM in `*errno_out` when memory runs out).
char* copy_text(const void* bytes, uint32_t len, int* errno_out) {
    if (!bytes || len == 0) return nullptr;
    char* text = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (!text) {
        *errno_out = ENOMEM;
        return nullptr;
    }
    memcpy(text, bytes, len);
    text[len] = '\0';
    return text;
}

// The metrics and in-flight documents grow with what the agent holds; the
// other answers keep the fixed buffer.
size_t answer_max(uint8_t op) {
    return op == KRPC_FERRY_API_METRICS || op == KRPC_FERRY_API_DUMP_INFLIGHT
               ? SEND2FERRYD_DOCUMENT_MAX
               : SEND2FERRYD_ANSWER_MAX;
}

}  // namespace

char* ferryd_sendrecv(const char* sock_path, uint8_t op, const send2ferryd_t* request,
                      int* errno_out) {
    bool answered = false;
    return ferryd_sendrecv_within(sock_path, op, request, SEND2SERVER_TIMEOUT, errno_out,
                                  &answered);
}

char* ferryd_sendrecv_within(const char* sock_path, uint8_t op, const send2ferryd_t* request,
                             int seconds, int* errno_out, bool* answered) {
    *errno_out = 0;
    *answered = false;
    std::vector<char> answer;
    try {
        answer.assign(answer_max(op), '\0');
    } catch (const std::bad_alloc&) {
        *errno_out = ENOMEM;
        return nullptr;
    }

    packet_ptr p(packet_create(SEND2FERRYD_REQ, op));
    if (!p) {
        report_prepare_failure(errno, errno_out);
        return nullptr;
    }
    switch (op) {
        case KRPC_FS_API_GETXATTR_FROM_SYNCAGENT:
        case KRPC_FS_API_GETXATTR_FROM_FUSE:
            if (!request || !request->file_path || !request->xattr_name) {
                report_prepare_failure(EINVAL, errno_out);
                return nullptr;
            }
            if (packet_add_string(p.get(), request->file_path) != 0 ||
                packet_add_string(p.get(), request->xattr_name) != 0) {
                report_prepare_failure(errno, errno_out);
                return nullptr;
            }
            break;
        case KRPC_FS_API_DUMP_DOWNLOADDB:
        case KRPC_FS_API_DUMP_QUEUES:
        case KRPC_FERRY_API_METRICS:
        case KRPC_FERRY_API_DUMP_INFLIGHT:
            break;
        default:
            p.reset();
            report_prepare_failure(EINVAL, errno_out);
            return nullptr;
    }

    const ssize_t n =
        send2server_within(sock_path, p->s->buf, p->s->used, answer.data(), answer.size(), seconds);
    if (n < 0) {
        *errno_out = errno;
        return nullptr;
    }
    packet_ptr reply(packet_parse(answer.data(), static_cast<size_t>(n)));
    if (!reply) {
        *errno_out = errno;
        return nullptr;
    }

    // Field 0 is the error number; an answer without one is not an answer.
    uint8_t err = 0;
    if (packet_get_uint8(reply.get(), 0, &err) != 0) {
        *errno_out = EBADMSG;
        return nullptr;
    }
    *errno_out = err;
    *answered = true;

    // Field 1 is the text: a string, or a byte block for answers that carry one.
    const char* text = nullptr;
    const void* bytes = nullptr;
    uint32_t len = 0;
    if (packet_get_string(reply.get(), 1, &text, &len) == 0) return copy_text(text, len, errno_out);
    if (packet_get_bytes(reply.get(), 1, &bytes, &len) == 0)
        return copy_text(bytes, len, errno_out);
    return nullptr;
}
