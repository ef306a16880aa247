// Shared enumerations and small tables: notice events, mount modes, chunk and
// file cache states, the sync daemon's status codes, chunk indexing and time
// stamps. Pure data and pure functions; any thread may call.
#pragma once

#include <cstdint>
#include <ctime>

typedef enum zb_mode { ZB_CACHEMODE = 0, ZB_NONCACHEMODE = 1, ZB_MODE_MAX = 2 } zb_mode_t;

typedef enum notify_event {
    NOTIFY_EVENT_MIN = 0,
    START_DOWNLOAD = 1,
    START_UPLOAD = 2,
    COMPLETE_DOWNLOAD = 3,
    COMPLETE_UPLOAD = 4,
    NOTIFY_EVENT_MAX = 5,
} notify_event_t;

typedef enum notify_streaming_event {
    NOTIFY_STREAMING_EVENT_MIN = 0,
    START_STREAMING_DOWNLOAD = 1,
    COMPLETE_STREAMING_DOWNLOAD = 2,
    NOTIFY_STREAMING_EVENT_MAX = 3,
} notify_streaming_event_t;

typedef enum cache_state {
    CACHE_UNDEFINED = 0,
    CACHE_NONCACHED = 1,
    CACHE_FULL_CACHED = 2,
    CACHE_DOWNLOADING = 3,
    CACHE_UPLOADING = 4,
    CACHE_PARTIAL_CACHED = 5,
    CACHE_WAIT_UPLOADING = 6,
    CACHE_IGNORED = 7,
    CACHE_NOSPC = 8,
    CACHE_MAX = 9,
} cache_state_t;

typedef enum chunkstate {
    CHUNKMAP_NONCACHED = 0,
    CHUNKMAP_MIN = 0,
    CHUNKMAP_DOWNLOADING = 1,
    CHUNKMAP_CACHED = 2,
    CHUNKMAP_TOBEDOWNLOAD = 3,
    CHUNKMAP_MAX = 4,
} chunkstate_t;

extern const char* const chunkstate2str[CHUNKMAP_MAX];

typedef enum syncagent_status {
    ZB_STATUSIDX_OK = 0,
    ZB_STATUSIDX_EINVREQ,
    ZB_STATUSIDX_EINVPATH,
    ZB_STATUSIDX_ENOTSUPSIZE,
    ZB_STATUSIDX_EACCESS,
    ZB_STATUSIDX_EAUTH,
    ZB_STATUSIDX_ENOENT,
    ZB_STATUSIDX_ENOBUCKET,
    ZB_STATUSIDX_ERESCONTENT,
    ZB_STATUSIDX_ETIMESKEW,
    ZB_STATUSIDX_ERANGE,
    ZB_STATUSIDX_ETOOMANYREQ,
    ZB_STATUSIDX_ECERTVERIFY,
    ZB_STATUSIDX_ESERVICE,
    ZB_STATUSIDX_ENOSPACE,
    ZB_STATUSIDX_EQUOTA,
    ZB_STATUSIDX_ENETWORK,
    ZB_STATUSIDX_EUNKNOWN,
    ZB_STATUSIDX_EABORT,
    ZB_STATUSIDX_ELOCALDISKIO,
    ZB_STATUSIDX_ENETWORKDOWN,
    ZB_STATUSIDX_EINFILEEXT,
    ZB_STATUSIDX_EINFILENOENT,
    ZB_STATUSIDX_EOUTFILEEXIST,
    ZB_STATUSIDX_EOUTFILEACCESS,
    ZB_STATUSIDX_EUNSUPPORTED,
    ZB_STATUSIDX_EFILTEREDFILE,
    ZB_STATUSIDX_UNMOUNTED,
    ZB_STATUSIDX_LOCAL_CREATE,
    ZB_STATUSIDX_ECONFLICT,
    ZB_STATUSIDX_DOWNLOADING_CONTENT_CHANGE,
    ZB_STATUSIDX_EMETA2LARGE,
    ZB_STATUSIDX_ELOCALNOSPCE,
    ZB_STATUSIDX_EPASSPHRASE,
    ZB_STATUSIDX_ENOTRANSACCEL,
    ZB_STATUSIDX_MAX,
} syncagent_status_t;

typedef struct statusindex {
    int _errno;
    uint16_t _statuscode;
    const char* _msg;
} statusindex_t;

extern const statusindex_t statusindices[ZB_STATUSIDX_MAX];

// The status index of a sync daemon status code; unknown codes give EUNKNOWN.
syncagent_status_t statuscode2idx(uint16_t code);

// index = offset >> power (first chunk of the range). Always 0.
int range_to_index(int64_t offset, int64_t length, int power, int64_t* index, int first);

typedef struct time_perf {
    struct timespec ts;  // CLOCK_MONOTONIC
} time_perf_t;

typedef struct perf {
    time_perf_t start;
    time_perf_t stop;
} perf_t;

void perf_stamp(time_perf_t* stamp);
// Seconds from perf->start to perf->stop.
double get_perf_time(const perf_t* perf);
