// Name table of the operation codes, with the number of fields each operation
// carries where its layout is fixed, -1 where it varies.
#include "zbpacket/packet.h"

#include <cstddef>

namespace {

// One source row. The code is stored in the row instead of being implied by position, so kOps can
// leave gaps while the fmt array built from it stays dense.
struct op_entry {
    unsigned code;
    // Must not be null: packet_text appends fmt[op].name without a check. Only the pointer is
    // copied into fmt, so string literals fit here.
    const char* name;
    int num_fields;
};

// Rows may stand in any order, but with a duplicate code the first row wins. The MIN and MAX rows
// are ordinary entries too, so those codes print under their own names.
constexpr op_entry kOps[] = {
    {0, "KRPC_SYNC_API_MIN", -1},
    {1, "KRPC_SYNC_API_DOWNLOAD", 7},
    {2, "KRPC_SYNC_API_NOTIFY", 5},
    {3, "KRPC_SYNC_API_ABORT_DOWNLOAD", -1},
    {4, "KRPC_SYNC_API_DOWNLOAD_PARTIAL", -1},
    {5, "KRPC_SYNC_API_REGISTER_DOWNLOAD_PROGRESS_CALLBACK", -1},
    {6, "KRPC_SYNC_API_GETXATTR", 2},
    {7, "KRPC_SYNC_API_REFRESH_FOLDER", 2},
    {8, "KRPC_SYNC_API_GET_SYNCAGENT_ATTR", 1},
    {9, "KRPC_SYNC_API_STREAMING_DOWNLOAD", 5},
    {10, "KRPC_SYNC_API_SET_DOWNLOAD_PRIORITY", 5},
    {11, "KRPC_SYNC_API_SET_STREAMING_DOWNLOAD_PRIORITY", 5},
    {12, "KRPC_SYNC_API_SCAN_LOCAL_METADATA", 0},
    {13, "KRPC_SYNC_API_PERMANENTLY_DELETE_FILE", -1},
    {14, "KRPC_SYNC_API_MAX", -1},

    {50, "KRPC_FROM_SYNC_MIN", -1},
    {51, "KRPC_FS_API_META_CREATE_OR_UPDATE", -1},
    {52, "KRPC_FS_API_META_RENAME", -1},
    {53, "KRPC_FS_API_META_DELETE", -1},
    {54, "KRPC_FS_API_DROP_CACHE", -1},
    {55, "KRPC_FS_API_NOTIFY", -1},  // layout depends on the event in field 0
    {56, "KRPC_FS_API_PARTIAL_DOWNLOAD_READY", 5},
    {57, "KRPC_FS_API_GET_CACHE_PATH", -1},
    {58, "KRPC_FS_API_CHANGE_STATE", -1},
    {59, "KRPC_FS_API_SETXATTR", -1},
    {60, "KRPC_FS_API_REMOVEXATTR", -1},
    {61, "KRPC_FS_API_CHECK_CACHE_SYNCED", -1},
    {62, "KRPC_FS_API_REFRESH_FOLDER_COMPLETE", 3},
    {63, "KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD", -1},  // depends on field 0
    {64, "KRPC_FS_API_SYNCAGENT_READY", -1},
    {65, "KRPC_FS_API_GETXATTR_FROM_FUSE", -1},
    {66, "KRPC_FS_API_NOTIFY_DOWNLOAD_SPEED", -1},
    {67, "KRPC_FROM_SYNC_MAX", -1},

    {100, "KRPC_FROM_FUSE_MIN", -1},
    {101, "KRPC_FS_API_CREATE", 4},
    {102, "KRPC_FS_API_RENAME", 5},
    {103, "KRPC_FS_API_UNLINK", 4},
    {104, "KRPC_FS_API_MKDIR", 2},
    {105, "KRPC_FS_API_RMDIR", 2},
    {106, "KRPC_FS_API_FALLOCATE", -1},
    {107, "KRPC_FS_API_CACHE_DOWNLOAD", 11},
    {108, "KRPC_FS_API_CACHE_UPLOAD", 5},
    {109, "KRPC_FS_API_GETXATTR_FROM_SYNCAGENT", 2},
    {110, "KRPC_FS_API_OPENDIR", 2},
    {111, "KRPC_FS_API_GET_SYNCAGENT_ATTR", 1},
    {112, "KRPC_FS_API_SET_DOWNLOAD_PRIORITY", 5},
    {113, "KRPC_FS_API_RESYNC", -1},  // no field is read; the sender's layout is open
    {114, "KRPC_FS_API_DUMP_DOWNLOADDB", 0},
    {115, "KRPC_FS_API_DUMP_QUEUES", 0},
    {116, "KRPC_FROM_FUSE_MAX", -1},

    {150, "KRPC_FERRY_API_METRICS", 0},
    {151, "KRPC_FERRY_API_DUMP_INFLIGHT", 0},

    {200, "KRPC_RESPONSE_API_MIN", -1},
    {201, "KRPC_FUSE_API_FS_RESPOND", 2},
    {202, "KRPC_SYNC_API_RESPOND", 2},
    {203, "KRPC_FS_API_RESPOND", 2},
    {204, "KRPC_FUSE_API_CACHED_RESPOND", -1},
    {205, "KRPC_FUSE_API_REPLY_BUF", 2},
    {206, "KRPC_MAX", -1},
};

// Linear search, run during compilation for each of the 256 elements of fmt, so a lookup at run
// time is a plain array index. entry(203) gives {"KRPC_FS_API_RESPOND", 2}; entry(15) matches no
// row and falls through to the default.
constexpr packet_fmt_t entry(unsigned code) {
    for (const op_entry& e : kOps)
        if (e.code == code) return packet_fmt_t{e.name, e.num_fields};
    // Gaps get a real name, so an op byte received from a peer can be printed whatever its value.
    return packet_fmt_t{"UNKNOWN", -1};
}

}  // namespace

// These macros expand to a comma-separated list of entry() calls in ascending order, which is what
// makes an element's position equal its code.
#define ZB_FMT1(n) entry(n)
// Offsets at each level step by the width of the level below. A wrong step would put names under
// the wrong codes, and a dropped one would also leave null names at the end of fmt.
#define ZB_FMT4(n) ZB_FMT1(n), ZB_FMT1((n) + 1), ZB_FMT1((n) + 2), ZB_FMT1((n) + 3)
#define ZB_FMT16(n) ZB_FMT4(n), ZB_FMT4((n) + 4), ZB_FMT4((n) + 8), ZB_FMT4((n) + 12)
#define ZB_FMT64(n) ZB_FMT16(n), ZB_FMT16((n) + 16), ZB_FMT16((n) + 32), ZB_FMT16((n) + 48)
// Code 203, for example, is reached as 192 here, then 0, 8 and 3 in the narrower levels.
#define ZB_FMT256(n) ZB_FMT64(n), ZB_FMT64((n) + 64), ZB_FMT64((n) + 128), ZB_FMT64((n) + 192)

// constinit: built at compile time, so usable from other static initialisers.
constinit const packet_fmt_t fmt[256] = {ZB_FMT256(0u)};

#undef ZB_FMT256
#undef ZB_FMT64
#undef ZB_FMT16
#undef ZB_FMT4
#undef ZB_FMT1
