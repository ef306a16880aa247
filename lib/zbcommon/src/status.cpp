// Status tables of the sync daemon, chunk names, chunk indexing and time
// stamps. The status code of index i is i.
#include "zbcommon/status.h"

#include <cerrno>

// Indexed by chunk state, so the order must follow the enum's values.
const char* const chunkstate2str[CHUNKMAP_MAX] = {
    "noncached",
    "downloading",
    "cached",
    "tobedownload",
};

// Entries must stay in the order of the enum, since a code is used directly as the position. A
// missing one at the end would be zero-filled and carry errno 0, like success. Several entries
// share an errno, EIO for example, so an errno can't be turned back into an index.
const statusindex_t statusindices[ZB_STATUSIDX_MAX] = {
    {0, ZB_STATUSIDX_OK, "success"},
    {EINVAL, ZB_STATUSIDX_EINVREQ, "invalid request"},
    {EINVAL, ZB_STATUSIDX_EINVPATH, "invalid path"},
    {EFBIG, ZB_STATUSIDX_ENOTSUPSIZE, "file size not supported"},
    {EACCES, ZB_STATUSIDX_EACCESS, "access denied"},
    {EACCES, ZB_STATUSIDX_EAUTH, "authentication failed"},
    {ENOENT, ZB_STATUSIDX_ENOENT, "no such file or folder"},
    {ENOENT, ZB_STATUSIDX_ENOBUCKET, "no such bucket"},
    {EIO, ZB_STATUSIDX_ERESCONTENT, "bad response content"},
    {ETIME, ZB_STATUSIDX_ETIMESKEW, "clock skew too large"},
    {ERANGE, ZB_STATUSIDX_ERANGE, "range not satisfiable"},
    {EAGAIN, ZB_STATUSIDX_ETOOMANYREQ, "too many requests"},
    {EPROTO, ZB_STATUSIDX_ECERTVERIFY, "certificate verification failed"},
    {EIO, ZB_STATUSIDX_ESERVICE, "service error"},
    {ENOSPC, ZB_STATUSIDX_ENOSPACE, "no space left in the cloud"},
    {EDQUOT, ZB_STATUSIDX_EQUOTA, "quota exceeded"},
    {ENETUNREACH, ZB_STATUSIDX_ENETWORK, "network error"},
    {EIO, ZB_STATUSIDX_EUNKNOWN, "unknown error"},
    {ECANCELED, ZB_STATUSIDX_EABORT, "aborted"},
    {EIO, ZB_STATUSIDX_ELOCALDISKIO, "local disk i/o error"},
    {ENETDOWN, ZB_STATUSIDX_ENETWORKDOWN, "network is down"},
    {EEXIST, ZB_STATUSIDX_EINFILEEXT, "input file exists"},
    {ENOENT, ZB_STATUSIDX_EINFILENOENT, "input file not found"},
    {EEXIST, ZB_STATUSIDX_EOUTFILEEXIST, "output file exists"},
    {EACCES, ZB_STATUSIDX_EOUTFILEACCESS, "output file access denied"},
    {EOPNOTSUPP, ZB_STATUSIDX_EUNSUPPORTED, "operation not supported"},
    {EPERM, ZB_STATUSIDX_EFILTEREDFILE, "file filtered out"},
    {ENOTCONN, ZB_STATUSIDX_UNMOUNTED, "not mounted"},
    {EAGAIN, ZB_STATUSIDX_LOCAL_CREATE, "created locally, not yet uploaded"},
    {EEXIST, ZB_STATUSIDX_ECONFLICT, "conflict"},
    {ESTALE, ZB_STATUSIDX_DOWNLOADING_CONTENT_CHANGE, "content changed while downloading"},
    {E2BIG, ZB_STATUSIDX_EMETA2LARGE, "metadata too large"},
    {ENOSPC, ZB_STATUSIDX_ELOCALNOSPCE, "no space left on local disk"},
    {EKEYREJECTED, ZB_STATUSIDX_EPASSPHRASE, "wrong passphrase"},
    {EOPNOTSUPP, ZB_STATUSIDX_ENOTRANSACCEL, "transfer acceleration not available"},
};

// The code is unsigned, so one comparison covers the range and the result is a valid index into
// statusindices.
syncagent_status_t statuscode2idx(uint16_t code) {
    if (code < ZB_STATUSIDX_MAX) return static_cast<syncagent_status_t>(code);
    return ZB_STATUSIDX_EUNKNOWN;
}

int range_to_index(int64_t offset, int64_t /*length*/, int power, int64_t* index, int /*first*/) {
    // Chunks are 2^power bytes: with power 22, offset 10485760 gives index 2. Only the start of
    // the range counts, and the result is 0 even when index is null.
    if (index) *index = offset >> power;
    return 0;
}

void perf_stamp(time_perf_t* stamp) {
    // The monotonic clock isn't moved by changes to the wall time, so stamps are good for
    // differences only.
    if (stamp) clock_gettime(CLOCK_MONOTONIC, &stamp->ts);
}

double get_perf_time(const perf_t* perf) {
    if (!perf) return 0.0;
    const double sec = static_cast<double>(perf->stop.ts.tv_sec - perf->start.ts.tv_sec);
    // May be negative, which the sum evens out: from 1.9 s to 3.1 s sec is 2 and nsec is
    // -800000000, giving 1.2.
    const double nsec = static_cast<double>(perf->stop.ts.tv_nsec - perf->start.ts.tv_nsec);
    return sec + nsec / 1e9;
}
