// Cache accounting and storage statistics.
#include "cache/stat.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache/helper.h"
#include "zbcommon/log.h"
#include "zbcommon/paths.h"

// The static lock initialiser lets callers take g_stat.lock without a pthread_rwlock_init call.
// Both ratios start at zero, so a stat_cache refresh before they are set computes write and pin
// limits of zero.
cache_stat_t g_stat = {.dirty_ratio = 0,
                       .pin_ratio = 0,
                       .total_size = 0,
                       .wcache_size = 0,
                       .pcache_size = 0,
                       .metadata_size = 0,
                       .free_size = 0,
                       .dirty_size = 0,
                       .clean_size = 0,
                       .pin_size = 0,
                       .reserved = 0,
                       .lock = PTHREAD_RWLOCK_INITIALIZER};

namespace {

constexpr int64_t kKeepFree = 26214400;        // 25 MiB stay free after a growth
constexpr int64_t kReclaimExtra = 2147483648;  // reclaim 2 GiB beyond a shortfall
constexpr size_t kDuOutput = 128;

using ull = unsigned long long;
using ll = long long;

// total * ratio / 100 in unsigned 64-bit arithmetic, truncating.
int64_t percent_of(int64_t total, int32_t ratio) {
    // Multiplying before dividing keeps the precision: 1050 at 10 percent gives 105, where
    // dividing first would give 100.
    return static_cast<int64_t>(static_cast<uint64_t>(total) *
                                static_cast<uint64_t>(static_cast<int64_t>(ratio)) / 100);
}

// Drops the sign because the callers print it themselves: a delta of -4096 is logged as "-"
// followed by 4096.
long long magnitude(int64_t delta) {
    return delta < 0 ? -static_cast<ll>(delta) : delta;
}

}  // namespace

// Goes through the g_cache_os table rather than calling statvfs directly, so a test can substitute
// its own figures. On failure `usage` is not written.
int get_fs_usage(const char* path, const char* /*disk*/, fs_usage_t* usage) {
    struct statvfs vfs;
    if (g_cache_os->statvfs(path, &vfs) < 0) return -1;
    usage->fsu_blocksize = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    usage->fsu_blocks = vfs.f_blocks;
    usage->fsu_bfree = vfs.f_bfree;
    usage->fsu_bavail = vfs.f_bavail;
    usage->fsu_files = vfs.f_files;
    usage->fsu_ffree = vfs.f_ffree;
    return 0;
}

int stat_storage(const char* dir, storage_figures_t* figures) {
    fs_usage_t fsu;
    if (get_fs_usage(dir, nullptr, &fsu) < 0) return -1;
    // Free space uses the blocks available to ordinary users, while used space is derived from all
    // free blocks, so the total can be smaller than the file system. With 4096-byte blocks, 1000
    // in all, 300 free and 250 available: free is 1024000, used 2867200 and total 3891200, not
    // 4096000.
    figures->free_size = static_cast<int64_t>(fsu.fsu_bavail * fsu.fsu_blocksize);
    figures->used_size = static_cast<int64_t>((fsu.fsu_blocks - fsu.fsu_bfree) * fsu.fsu_blocksize);
    figures->total_size = figures->free_size + figures->used_size;
    log_debug("%s: free_size=%llu, used_size=%llu, total_size=%llu", dir,
              static_cast<ull>(figures->free_size), static_cast<ull>(figures->used_size),
              static_cast<ull>(figures->total_size));
    return 0;
}

int stat_cache(struct file* /*db*/, const char* cachedir, cache_stat_t* stat) {
    log_debug("stat cache storage: %s", cachedir);
    storage_figures_t fig;
    if (stat_storage(cachedir, &fig) < 0) {
        // Logging may change errno, so the value the caller is to see is kept across it.
        int e = errno;
        log_error("stat cache storage: %s", cachedir);
        errno = e;
        return -1;
    }
    stat->total_size = fig.total_size;
    stat->free_size = fig.free_size;
    stat->wcache_size = percent_of(fig.total_size, stat->dirty_ratio);
    stat->pcache_size = percent_of(fig.total_size, stat->pin_ratio);
    // Clean data is what remains of the used bytes, so it depends on the other three figures being
    // current: run stat_metadata first if the metadata size is to count. Used 1000, dirty 200,
    // metadata 50 and pin 100 leave 650.
    stat->clean_size = fig.used_size - stat->dirty_size - stat->metadata_size - stat->pin_size;
    return 0;
}

void stat_metadata(const char* dir, cache_stat_t* stat) {
    log_debug("stat metadata storage: %s", dir);
    // The trailing slash makes du follow a directory name that is a symbolic link instead of
    // sizing the link.
    std::string target = std::string(dir) + "/";
    // "--" keeps a directory name that begins with "-" an operand.
    const char* argv[] = {"du", "-s", "-B", "1", "--", target.c_str(), nullptr};
    char out[kDuOutput + 1] = {};
    if (get_command_result(argv, out, sizeof out) < 0) {
        log_error("get_command_result: %s", strerror(errno));
        // The previous metadata size stays in place when du cannot be run.
        return;
    }
    // With "-B 1" the first field is already in bytes, and strtoll stops at the tab before the
    // directory name.
    stat->metadata_size = strtoll(out, nullptr, 10);
    log_debug("%s: used_size=%llu", dir, static_cast<ull>(stat->metadata_size));
}

// The decision rests on fresh figures and `len` alone; `stat` is read just for the log record.
bool is_free_space_enough(const char* dir, cache_stat_t* stat, int64_t len,
                          int64_t* reclaim_at_least) {
    storage_figures_t fig;
    bool enough;
    if (stat_storage(dir, &fig) < 0) {
        // No figures: refuse, and reclaim nothing on a measurement we lack.
        log_error("%s: stat_storage, errno=%d", dir, errno);
        // The log record below reads these figures on every path, so they must not stay
        // uninitialised.
        fig = {};
        enough = false;
        *reclaim_at_least = 0;
    } else if (len > fig.total_size) {
        // It can never fit: expiring the cache for it would only lose data.
        enough = false;
        *reclaim_at_least = 0;
    } else if (fig.free_size > len + (kKeepFree - 1)) {
        // Exactly 25 MiB left over still passes.
        enough = true;
        *reclaim_at_least = 0;
    } else {
        // For 10 MiB wanted with 30 MiB free, 35 MiB would be needed, so the answer is false and
        // 10 - 30 + 2048 = 2028 MiB are to be reclaimed.
        enough = false;
        *reclaim_at_least = len - fig.free_size + kReclaimExtra;
    }
    log_debug("%s: [dirty, pin, clean, free, reclaim_at_least]=[%lld,%lld,%lld,%lld,%lld]",
              "is_free_space_enough", static_cast<ll>(stat->dirty_size),
              static_cast<ll>(stat->pin_size),
              static_cast<ll>(fig.used_size - stat->dirty_size - stat->pin_size),
              static_cast<ll>(fig.free_size), static_cast<ll>(*reclaim_at_least));
    return enough;
}

// Adds a signed delta without clamping, so the total matches the table only if each change of a
// dirty row's size or state is reported once.
void update_dirty(uint64_t ino, cache_stat_t* stat, int64_t delta) {
    int64_t before = stat->dirty_size;
    stat->dirty_size = before + delta;
    log_debug("ino=%llu: update dirty: dirty %s%lld (%lld -> %lld)", static_cast<ull>(ino),
              delta > 0 ? "+" : "-", magnitude(delta), static_cast<ll>(before),
              static_cast<ll>(stat->dirty_size));
}

void update_pin(uint64_t ino, cache_stat_t* stat, int64_t delta) {
    int64_t before = stat->pin_size;
    stat->pin_size = before + delta;
    log_debug("ino=%llu: update pin: pin %s%lld (%lld -> %lld)", static_cast<ull>(ino),
              delta > 0 ? "+" : "-", magnitude(delta), static_cast<ll>(before),
              static_cast<ll>(stat->pin_size));
}
