// Field positions of every packet the agent reads, one namespace per
// operation code (fieldsNN for op NN), so each format is written down once
// and every reader names the field it takes. Constants only; any thread.
#pragma once

// ---- from the sync daemon ----

// 51 KRPC_FS_API_META_CREATE_OR_UPDATE
namespace fields51 {
constexpr unsigned kPath = 0, kType = 1, kSize = 2, kCtime = 3, kMtime = 4, kOwnerPerm = 5,
                   kInvalidateCache = 6;
}
// 52 KRPC_FS_API_META_RENAME
namespace fields52 {
constexpr unsigned kOldPath = 0, kNewPath = 1;
}
// 53 KRPC_FS_API_META_DELETE
namespace fields53 {
constexpr unsigned kPath = 0;
}
// 55 KRPC_FS_API_NOTIFY: start and completion notices of downloads and uploads.
namespace fields55 {
constexpr unsigned kEvent = 0, kCachePath = 1, kOffset = 2, kLen = 3, kMtime = 4, kStatus = 5;
}
// 56 KRPC_FS_API_PARTIAL_DOWNLOAD_READY
namespace fields56 {
constexpr unsigned kCachePath = 0, kOffset = 1, kLen = 2, kMtime = 3, kStatus = 4;
}
// 57 KRPC_FS_API_GET_CACHE_PATH
namespace fields57 {
constexpr unsigned kPath = 0;
}
// 58 KRPC_FS_API_CHANGE_STATE
namespace fields58 {
constexpr unsigned kState = 0;
}
// 59 KRPC_FS_API_SETXATTR
namespace fields59 {
constexpr unsigned kPath = 0, kName = 1, kValue = 2;
}
// 60 KRPC_FS_API_REMOVEXATTR
namespace fields60 {
constexpr unsigned kPath = 0, kName = 1;
}
// 62 KRPC_FS_API_REFRESH_FOLDER_COMPLETE
namespace fields62 {
constexpr unsigned kIno = 0, kPath = 1, kStatus = 2;
}
// 63 KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD
namespace fields63 {
constexpr unsigned kEvent = 0, kIno = 1, kOffset = 2, kLen = 3, kStatus = 4, kData = 5;
}
// 65 KRPC_FS_API_GETXATTR_FROM_FUSE
namespace fields65 {
constexpr unsigned kPath = 0, kName = 1;
}
// 66 KRPC_FS_API_NOTIFY_DOWNLOAD_SPEED
namespace fields66 {
constexpr unsigned kSpeed = 0;
}

// ---- from the filesystem, routed to the sync daemon ----

// 101 KRPC_FS_API_CREATE and 103 KRPC_FS_API_UNLINK (the second path is not
// read for 103)
namespace fields101 {
constexpr unsigned kIno = 0, kPath = 1, kSecondPath = 2, kMtime = 3;
}
namespace fields103 = fields101;
// 102 KRPC_FS_API_RENAME
namespace fields102 {
constexpr unsigned kSrc = 0, kDst = 1, kType = 2, kMtime = 3, kPriority = 4;
}
// 104 KRPC_FS_API_MKDIR and 105 KRPC_FS_API_RMDIR
namespace fields104 {
constexpr unsigned kPath = 0, kMtime = 1;
}
namespace fields105 = fields104;
// 107 KRPC_FS_API_CACHE_DOWNLOAD
namespace fields107 {
constexpr unsigned kIno = 0, kPath = 1, kCachePath = 2, kOffset = 3, kLen = 4, kChunksizePower = 5,
                   kIntervalNotify = 6, kMtime = 7, kNonblocking = 8, kPriority = 9,
                   kFallocType = 10;
}
// 108 KRPC_FS_API_CACHE_UPLOAD
namespace fields108 {
constexpr unsigned kIno = 0, kPath = 1, kCachePath = 2, kMtime = 3, kPriority = 4;
}
// 109 KRPC_FS_API_GETXATTR_FROM_SYNCAGENT
namespace fields109 {
constexpr unsigned kPath = 0, kName = 1;
}
// 110 KRPC_FS_API_OPENDIR
namespace fields110 {
constexpr unsigned kIno = 0, kPath = 1;
}
// 111 KRPC_FS_API_GET_SYNCAGENT_ATTR
namespace fields111 {
constexpr unsigned kKey = 0;
}
// 112 KRPC_FS_API_SET_DOWNLOAD_PRIORITY
namespace fields112 {
constexpr unsigned kPath = 0, kCachePath = 1, kOffset = 2, kLen = 3, kPriority = 4;
}

// ---- built by the agent and read back ----

// 2 KRPC_SYNC_API_NOTIFY, as create_sync_api_notify lays it out.
namespace fields2 {
constexpr unsigned kEvent = 0, kSrc = 1, kDst = 2, kMtime = 3, kPriority = 4;
}

// ---- answers ----

// 203 KRPC_FS_API_RESPOND, the sync daemon's answer.
namespace fields203 {
constexpr unsigned kErrno = 0, kMsg = 1;
}
