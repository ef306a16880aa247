// Builders of the packets the agent sends (requests to the sync daemon and
// answers to its clients), request classes, and the extended-attribute
// channel to the filesystem. Stateless; any thread may call.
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

// The extended-attribute channel to the filesystem: each command is one
// getxattr on the mount point whose name carries the command and its
// arguments. Reads return the answer (a state, a priority change) or -1.
//
// get_ino_from_attr: the entry's own inode (lstat: a link is not followed),
// or 0 with errno. get_full_file_path: g_mountpoint followed by a peer's path
// of the mount, allocated; null with EINVAL when the path could act outside
// the mount (not "/"-rooted, a ".." component, a trailing "/", or a link
// among its parent directories that resolves outside the mount point).
// file2cache: the cache file of the entry itself, or null with errno (EINVAL
// for such a path, otherwise that of the failed lookup).
uint64_t get_ino_from_attr(const char* file_path);
char* get_full_file_path(const char* path);
char* file2cache(const char* path);
int get_file_state(uint64_t ino, time_t mtime);
int set_chunk_state(uint64_t ino, time_t mtime, uint64_t index, uint32_t chunk_state);
int set_chunks_state(uint64_t ino, time_t mtime, uint64_t start_index, uint32_t num_chunks,
                     uint32_t chunk_state);
int set_chunk_readdone(uint64_t ino, time_t mtime, uint64_t index);
int get_chunk_state(uint64_t ino, time_t mtime, uint64_t index);
int allocate_space(uint64_t ino, time_t mtime, uint64_t offset, uint64_t len, uint8_t falloc,
                   int* priority_change);
// 0, or the errno of the failure.
int complete_upload(uint64_t ino, time_t mtime, int statusidx);
