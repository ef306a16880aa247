// Packet builders for the sync daemon and for answers, and the parsing of a
// cache path's inode. Stateless.
#include "agent-util.h"
#include "zbcommon/raii.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zbcommon/paths.h"

namespace {

// A packet whose fields could not all be appended is useless: drop it.
packet_t* finish(packet_t* p, int rc) {
    // Each append result is ORed into rc, so it is zero only if every append returned zero. The
    // combined value is no usable error code, which is why it is only tested against zero.
    if (rc == 0) return p;
    // Held across packet_destroy so that the cleanup does not replace the errno describing the
    // failed append.
    const errno_keeper keep;
    packet_destroy(p);
    return nullptr;
}

// Fields carry no names, so a null string is still appended, as an empty one. Leaving it out would
// move every later field up one place. The receiver cannot tell null from empty.
const char* text_or_empty(const char* s) {
    return s ? s : "";
}

}  // namespace

// The append order is the message layout: two strings, three 64-bit numbers, the priority, then
// the signed mtime. Reordering these lines changes what the receiver reads.
packet_t* create_sync_api_download(uint32_t req, const char* file_path, const char* cache_path,
                                   uint64_t offset, uint64_t len, uint64_t interval,
                                   uint32_t priority, int64_t mtime) {
    packet_t* p = packet_create(req, KRPC_SYNC_API_DOWNLOAD);
    if (!p) return nullptr;
    // A failed append does not stop the ones after it. The failure stays in rc, and finish then
    // drops the whole packet, so a partial one is never returned.
    int rc = packet_add_string(p, text_or_empty(file_path));
    rc |= packet_add_string(p, text_or_empty(cache_path));
    rc |= packet_add_uint64(p, offset);
    rc |= packet_add_uint64(p, len);
    rc |= packet_add_uint64(p, interval);
    rc |= packet_add_uint32(p, priority);
    rc |= packet_add_int64(p, mtime);
    return finish(p, rc);
}

// Here mtime goes before priority, the reverse of create_sync_api_download.
packet_t* create_sync_api_notify(uint32_t req, uint8_t notify_event, const char* src_path,
                                 const char* dst_path, int64_t mtime, uint32_t priority) {
    packet_t* p = packet_create(req, KRPC_SYNC_API_NOTIFY);
    if (!p) return nullptr;
    int rc = packet_add_uint8(p, notify_event);
    rc |= packet_add_string(p, text_or_empty(src_path));
    rc |= packet_add_string(p, text_or_empty(dst_path));
    rc |= packet_add_int64(p, mtime);
    rc |= packet_add_uint32(p, priority);
    return finish(p, rc);
}

packet_t* create_sync_api_getxattr(uint32_t req, const char* file_path, const char* xattr_name) {
    packet_t* p = packet_create(req, KRPC_SYNC_API_GETXATTR);
    if (!p) return nullptr;
    int rc = packet_add_string(p, text_or_empty(file_path));
    rc |= packet_add_string(p, text_or_empty(xattr_name));
    return finish(p, rc);
}

// The inode precedes the path here, while path_ino_range_priority puts the path first.
packet_t* create_sync_api_refreshfolder(uint32_t req, uint64_t ino, const char* file_path) {
    packet_t* p = packet_create(req, KRPC_SYNC_API_REFRESH_FOLDER);
    if (!p) return nullptr;
    int rc = packet_add_uint64(p, ino);
    rc |= packet_add_string(p, text_or_empty(file_path));
    return finish(p, rc);
}

packet_t* create_sync_api_get_syncagent_attr(uint32_t req, const char* key) {
    packet_t* p = packet_create(req, KRPC_SYNC_API_GET_SYNCAGENT_ATTR);
    if (!p) return nullptr;
    return finish(p, packet_add_string(p, text_or_empty(key)));
}

namespace {

// Shared body of the two streaming requests, which differ only in their op code. A change to the
// fields or their order affects both.
packet_t* path_ino_range_priority(uint32_t req, uint8_t op, const char* file_path, uint64_t ino,
                                  uint64_t offset, uint64_t len, uint32_t priority) {
    packet_t* p = packet_create(req, op);
    if (!p) return nullptr;
    int rc = packet_add_string(p, text_or_empty(file_path));
    rc |= packet_add_uint64(p, ino);
    rc |= packet_add_uint64(p, offset);
    rc |= packet_add_uint64(p, len);
    rc |= packet_add_uint32(p, priority);
    return finish(p, rc);
}

}  // namespace

packet_t* create_sync_api_streaming_download(uint32_t req, const char* file_path, uint64_t ino,
                                             uint64_t offset, uint64_t len, uint32_t priority) {
    return path_ino_range_priority(req, KRPC_SYNC_API_STREAMING_DOWNLOAD, file_path, ino, offset,
                                   len, priority);
}

packet_t* create_sync_api_set_streaming_download_priority(uint32_t req, const char* file_path,
                                                          uint64_t ino, uint64_t offset,
                                                          uint64_t length, uint32_t priority) {
    return path_ino_range_priority(req, KRPC_SYNC_API_SET_STREAMING_DOWNLOAD_PRIORITY, file_path,
                                   ino, offset, length, priority);
}

// Carries the cache path where the streaming variant carries an inode, so it cannot go through
// path_ino_range_priority.
packet_t* create_sync_api_set_download_priority(uint32_t req, const char* file_path,
                                                const char* cache_path, uint64_t offset,
                                                uint64_t length, uint32_t priority) {
    packet_t* p = packet_create(req, KRPC_SYNC_API_SET_DOWNLOAD_PRIORITY);
    if (!p) return nullptr;
    int rc = packet_add_string(p, text_or_empty(file_path));
    rc |= packet_add_string(p, text_or_empty(cache_path));
    rc |= packet_add_uint64(p, offset);
    rc |= packet_add_uint64(p, length);
    rc |= packet_add_uint32(p, priority);
    return finish(p, rc);
}

// The request has no fields, so no append can fail and finish is not needed; a null from
// packet_create goes straight to the caller.
packet_t* create_sync_api_resync(uint32_t req) {
    return packet_create(req, KRPC_SYNC_API_SCAN_LOCAL_METADATA);
}

// Answers are sized before they are built: a u8 field, then a counted one.
constexpr size_t kAnswerFieldBytes = 2 + 5;

packet_t* create_api_respond(uint32_t req, uint8_t op, uint8_t errno_out, const char* msg_out) {
    // Replaced before the size is computed, because strlen must not be given null. A 10-character
    // message then asks for 2 + 5 + 10 = 17 bytes.
    const char* msg = text_or_empty(msg_out);
    packet_t* p = packet_create_sized(req, op, kAnswerFieldBytes + strlen(msg));
    if (!p) return nullptr;
    int rc = packet_add_uint8(p, errno_out);
    rc |= packet_add_string(p, msg);
    return finish(p, rc);
}

// The content is measured by content_len and not by a terminator, so it may contain zero bytes.
packet_t* create_api_reply_buf(uint32_t req, uint8_t op, uint8_t errno_out, const void* content,
                               uint32_t content_len) {
    packet_t* p = packet_create_sized(req, op, kAnswerFieldBytes + content_len);
    if (!p) return nullptr;
    int rc = packet_add_uint8(p, errno_out);
    rc |= packet_add_void(p, content, content_len);
    return finish(p, rc);
}

// The whole base name must be decimal: "123" gives 123, while "123.tmp" returns false. In that
// second case *ino has already been set to 123, so callers must use it only after a true result.
bool ino_of_cache_path(const char* path, uint64_t* ino) {
    const char* base = path ? file_basename(path) : nullptr;
    // strtoull alone would skip leading blanks and accept a sign, turning "-1" into a huge number.
    // Requiring a digit first rules these out, along with an empty name.
    if (!base || *base < '0' || *base > '9') return false;
    char* end = nullptr;
    // On overflow strtoull returns the largest value, which is also a valid result, so only errno
    // tells them apart. An old errno left in place would make a good number look like a failure.
    errno = 0;
    *ino = strtoull(base, &end, 10);
    return errno == 0 && *end == '\0';
}
