// Builders of the packets the agent sends (requests to the sync daemon and
// answers to its clients), the reader of a routed request's fields, and
// request classes. Stateless; any thread may call. The extended-attribute
// channel to the filesystem is fs-channel.h.
//
// Builders return a new packet the caller releases with packet_destroy, or
// null with the packet library's errno.
#pragma once

#include <cstdint>
#include <ctime>

#include "zbpacket/krpc.h"
#include "zbpacket/packet.h"

typedef enum notify_change {
    FILE_CREATE = 1,
    FILE_DELETE = 2,
    FILE_CONTENT_MODIFY = 3,
    FILE_MOVE = 4,
    FOLDER_CREATE = 5,
    FOLDER_DELETE = 6,
    FOLDER_MOVE = 7,
} notify_change_t;

typedef enum file_type {
    FILE_TYPE_DIR = 0,
    FILE_TYPE_REG = 1,
    FILE_TYPE_LNK = 2,
    FILE_TYPE_SPECIAL = 3,
} file_type_t;

packet_t* create_sync_api_download(uint32_t req, const char* file_path, const char* cache_path,
                                   uint64_t offset, uint64_t len, uint64_t interval,
                                   uint32_t priority, int64_t mtime);
packet_t* create_sync_api_notify(uint32_t req, uint8_t notify_event, const char* src_path,
                                 const char* dst_path, int64_t mtime, uint32_t priority);
packet_t* create_sync_api_getxattr(uint32_t req, const char* file_path, const char* xattr_name);
packet_t* create_sync_api_refreshfolder(uint32_t req, uint64_t ino, const char* file_path);
packet_t* create_sync_api_get_syncagent_attr(uint32_t req, const char* key);
packet_t* create_sync_api_streaming_download(uint32_t req, const char* file_path, uint64_t ino,
                                             uint64_t offset, uint64_t len, uint32_t priority);
packet_t* create_sync_api_set_download_priority(uint32_t req, const char* file_path,
                                                const char* cache_path, uint64_t offset,
                                                uint64_t length, uint32_t priority);
packet_t* create_sync_api_set_streaming_download_priority(uint32_t req, const char* file_path,
                                                          uint64_t ino, uint64_t offset,
                                                          uint64_t length, uint32_t priority);
packet_t* create_sync_api_resync(uint32_t req);
// Answers: u8 error number, then the text ("" for none) or the byte block.
packet_t* create_api_respond(uint32_t req, uint8_t op, uint8_t errno_out, const char* msg_out);
packet_t* create_api_reply_buf(uint32_t req, uint8_t op, uint8_t errno_out, const void* content,
                               uint32_t content_len);

// Fields of a routed request, read by position; `ok` turns false at the first
// absent or mistyped field, so a malformed request is refused as a whole.
struct field_reader {
    const packet_t* p;
    bool ok = true;

    const char* str(unsigned i) {
        const char* s = "";
        if (ok && packet_get_string(p, i, &s, nullptr) != 0) ok = false;
        return ok ? s : "";
    }
    uint64_t u64(unsigned i) {
        uint64_t v = 0;
        if (ok && packet_get_uint64(p, i, &v) != 0) ok = false;
        return v;
    }
    int64_t i64(unsigned i) {
        int64_t v = 0;
        if (ok && packet_get_int64(p, i, &v) != 0) ok = false;
        return v;
    }
    uint32_t u32(unsigned i) {
        uint32_t v = 0;
        if (ok && packet_get_uint32(p, i, &v) != 0) ok = false;
        return v;
    }
    uint8_t u8(unsigned i) {
        uint8_t v = 0;
        if (ok && packet_get_uint8(p, i, &v) != 0) ok = false;
        return v;
    }
};

// The inode a cache file's path names: its last component, all decimal
// digits that fit 64 bits. False for anything else.
bool ino_of_cache_path(const char* path, uint64_t* ino);

// Requests with records in the download table.
inline bool is_download_req(uint8_t op) {
    return op == KRPC_SYNC_API_DOWNLOAD || op == KRPC_SYNC_API_STREAMING_DOWNLOAD ||
           op == KRPC_SYNC_API_REFRESH_FOLDER;
}
// Notices and settings the filesystem need not wait for.
inline bool is_asynchronous_api_to_syncagent(uint8_t op) {
    return op == KRPC_SYNC_API_NOTIFY ||
           (op >= KRPC_SYNC_API_SET_DOWNLOAD_PRIORITY && op <= KRPC_SYNC_API_SCAN_LOCAL_METADATA);
}
// Filesystem requests whose sender waits for the sync daemon's answer.
inline bool is_synchronous_api_from_fuse(uint8_t op) {
    return (op >= KRPC_FS_API_CREATE && op <= KRPC_FS_API_RMDIR) ||
           op == KRPC_FS_API_CACHE_UPLOAD || op == KRPC_FS_API_GETXATTR_FROM_SYNCAGENT ||
           op == KRPC_FS_API_GET_SYNCAGENT_ATTR;
}
