// Cache files kept through the cache space manager (zbcache), as the real
// filesystem keeps them: every change of a cache file goes through the
// library, which holds the cache table and the write-cache and pin-cache
// accounting in step and serialises its operations under its own lock.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "cache/handler.h"
#include "cache/stat.h"
#include "cachefile.h"
#include "zbcommon/confs.h"
#include "zbcommon/log.h"
#include "zbcommon/sqldb.h"
#include "zbcommon/status.h"

namespace zbfs {
namespace {

file_t* g_db = nullptr;
std::string g_dir;  // g_cachedir points into it
uint8_t g_priority = 0;

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};

// The library takes the cache file open for writing.
int open_for_write(uint64_t ino) {
    std::string path = cachefile_path(g_dir.c_str(), ino);
    if (path.empty()) return -ENOMEM;
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

// For the operations answering 0, 1 or -1 with errno.
int flag_result(int rc) {
    return rc < 0 ? -(errno ? errno : EIO) : rc;
}

int managed_create(const char*, uint64_t ino, int64_t mtime, int state, bool dirty) {
    return -cache_insert(g_db, ino, mtime, g_priority, dirty ? 1 : 0, static_cast<uint8_t>(state));
}

int managed_allocate(const char*, uint64_t ino, uint64_t offset, uint64_t len, unsigned flags) {
    if (!range_fits(offset, len)) return -EFBIG;
    // The agent's allocation kind is the library's falloc_type.
    return flag_result(cache_allocate(g_db, ino, 0, offset, len, static_cast<uint8_t>(flags)));
}

ssize_t managed_read(const char* cachedir, uint64_t ino, void* buf, size_t n, uint64_t offset) {
    return cachefile_plain_ops()->read(cachedir, ino, buf, n, offset);
}

// The first change charges the whole file to the write cache.
int make_dirty(uint64_t ino, uint64_t file_size, int fd) {
    return -cache_fupdirty(g_db, ino, file_size, fd);
}

ssize_t managed_write(const char*, uint64_t ino, const void* buf, size_t n, uint64_t offset,
                      uint64_t file_size) {
    fd_closer f{open_for_write(ino)};
    if (f.fd < 0) return f.fd;
    if (int rc = make_dirty(ino, file_size, f.fd)) return rc;
    // Growth past the end is charged before the bytes land.
    int rc =
        cache_fallocate(g_db, ino, 0, static_cast<int64_t>(offset), static_cast<int64_t>(n), f.fd);
    if (rc) return -rc;
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(f.fd, static_cast<const char*>(buf) + done, n - done,
                           static_cast<off_t>(offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return -errno;
        done += static_cast<size_t>(w);
    }
    return static_cast<ssize_t>(n);
}

int managed_truncate(const char*, uint64_t ino, uint64_t file_size, uint64_t size) {
    fd_closer f{open_for_write(ino)};
    if (f.fd < 0) return f.fd;
    if (int rc = make_dirty(ino, file_size, f.fd)) return rc;
    return -cache_ftruncate(g_db, ino, size, f.fd);
}

int managed_uploaded(const char*, uint64_t ino, uint64_t size) {
    if (size > static_cast<uint64_t>(INT64_MAX)) return -EINVAL;
    int rc = cache_cleandirty(g_db, ino, static_cast<int64_t>(size), 0, 1);
    if (rc > 0) log_info("ino=%llu: left the pin cache on clean", (unsigned long long)ino);
    return rc < 0 ? flag_result(rc) : 0;
}

int managed_invalidate(const char*, uint64_t ino, int64_t mtime) {
    int rc = flag_result(cache_invalidate(g_db, ino, mtime));
    return rc < 0 ? rc : 0;
}

int managed_remove(const char*, uint64_t ino) {
    int rc = flag_result(cache_delete(g_db, ino));
    return rc < 0 ? rc : 0;
}

const cachefile_ops_t managed_ops = {managed_create,     managed_allocate, managed_read,
                                     managed_write,      managed_truncate, managed_uploaded,
                                     managed_invalidate, managed_remove};

}  // namespace

int cachefile_managed_open(const char* cachedir, const cachefile_managed_config_t* config,
                           const cachefile_ops_t** ops) {
    g_dir = cachedir;
    g_cachedir = g_dir.c_str();
    g_zb_mode = ZB_CACHEMODE;
    g_stat.dirty_ratio = config->dirty_ratio;
    g_stat.pin_ratio = config->pin_ratio;
    g_priority = config->priority;
    g_db = file_open(config->cachedb, &cachedb_operations, "rw", 0, nullptr);
    if (!g_db) return -(errno ? errno : EIO);
    // Before any FUSE thread: cache_init takes no lock of its own.
    if (int e = cache_init(g_db)) {
        cachefile_managed_close();
        return -e;
    }
    *ops = &managed_ops;
    return 0;
}

void cachefile_managed_close(void) {
    file_close(g_db);
    g_db = nullptr;
    g_cachedir = nullptr;
}

}  // namespace zbfs
