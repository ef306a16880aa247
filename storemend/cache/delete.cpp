// Expired cache reclaim: the cache table offers expired rows; each is
// invalidated in the table first, then its cache file is emptied (it stays).
#include "cache/delete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "cache/helper.h"
#include "cache/stat.h"
#include "zbcommon/confs.h"
#include "zbcommon/log.h"
#include "zbcommon/paths.h"
#include "zbcommon/raii.h"
#include "zbcommon/sqldb.h"
#include "zbcommon/status.h"

namespace {

constexpr double kSlowReclaimSeconds = 60.0;

using ull = unsigned long long;
using ll = long long;

// Empties the cache file of `ino`. Bytes freed (its allocated blocks
// before; nothing when it had other names, which keep them), 0 for a missing
// file, or -1 with errno.
int64_t delete_cachefile(uint64_t ino) {
    cstring_ptr path(path_from_cachedir_and_ino(g_cachedir, ino));
    if (!path) {
        int e = errno ? errno : EINVAL;
        log_error("ino=%llu: path_from_top_cachedir_and_ino, errno=%d", static_cast<ull>(ino), e);
        errno = e;
        return -1;
    }
    // Through the folder's descriptor: a link planted in the cache folder
    // must not empty a file elsewhere.
    struct stat st;
    const char* failed;
    int64_t freed = empty_cachefile(path.get(), &st, &failed);
    if (freed < 0) {
        int e = errno;
        log_error("ino=%llu: %s, errno=%d", static_cast<ull>(ino), failed, e);
        errno = e;
        return -1;
    }
    if (st.st_ino == 0) return 0;  // no file
    log_debug("reclaim space: %s, %lld blks, %llu bytes(full %lld)", path.get(),
              static_cast<ll>(st.st_blocks), static_cast<ull>(freed), static_cast<ll>(st.st_size));
    return freed;
}

int callback_invalidate_expired(file_t* db, sqlite3_stmt* row, expire_args_t* args) {
    const unsigned char* text = sqlite3_column_text(row, 0);
    uint64_t ino = text ? strtoull(reinterpret_cast<const char*>(text), nullptr, 10) : 0;
    log_debug("ino=%llu: delete expired from cachedb", static_cast<ull>(ino));
    args->ino = ino;

    cachedb_data_t rec = {};
    rec.value = static_cast<int64_t>(ino);
    rec.stat = &g_stat;
    rec.priority = args->pass;
    if (db->fops->invalidate(db, &rec) < 0) {
        log_error("ino=%llu: reinsert, errno=%d", static_cast<ull>(ino), errno);
        return -1;
    }
    log_debug("ino=%llu: delete expired from cachedir", static_cast<ull>(ino));
    int64_t freed = delete_cachefile(ino);
    if (freed < 0) {
        log_error("ino=%llu: delete expired, errno=%d", static_cast<ull>(ino), errno);
        return -1;
    }
    db->fops->emptied(db, ino);
    args->reclaimed += freed;
    return 0;
}

}  // namespace

// Returns the bytes really freed, which can be less than the target. It takes no lock although it
// hands g_stat to the table code; the space checks in handler.cpp call it with g_stat.lock held
// for writing.
int64_t delete_expired(file_t* db, int64_t target) {
    expire_args_t args = {};
    args.ino = 0;
    args.callback = callback_invalidate_expired;
    args.target = target;
    args.reclaimed = 0;
    args.stat = &g_stat;
    args.mtime = 0;
    args.pass = 1;

    perf_t perf;
    perf_stamp(&perf.start);
    db->fops->get_expired(db, &args);
    // The second pass adds to the same total. With a target of 10 MiB and 6 MiB freed by pass 1,
    // pass 2 runs and starts at 6.
    if (args.target > args.reclaimed) {
        args.pass = 2;
        db->fops->get_expired(db, &args);
    }
    // Keeps the table code's errno from being replaced by the time stamp that follows.
    int e = errno;
    perf_stamp(&perf.stop);
    errno = e;

    double seconds = get_perf_time(&perf);
    if (seconds > kSlowReclaimSeconds)
        ZB_LOG(g_latency_zc, KLOG_WARN, "delete_expired, interval=%lf seconds", seconds);
    return args.reclaimed;
}
