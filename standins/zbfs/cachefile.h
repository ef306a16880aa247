// Cache files of the stand-in filesystem: one per inode at
// path_from_cachedir_and_ino(cachedir, ino). The filesystem reaches them only
// through this table, so that one store can take another's place: plain
// files, or the cache space manager (zbcache) with its cache table. Any FUSE
// thread may call. Functions return 0 or a byte count, or -errno.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zbfs {

typedef struct cachefile_ops {
    // Makes the empty cache file of `ino` (and its entry): the file's
    // modification time, cache state and whether it holds local changes.
    int (*create)(const char* cachedir, uint64_t ino, int64_t mtime, int state, bool dirty);
    // Reserves room for [offset, offset + len); `flags` is the allocation
    // kind the agent passed on. The priority change (0 or 1), or -errno.
    int (*allocate)(const char* cachedir, uint64_t ino, uint64_t offset, uint64_t len,
                    unsigned flags);
    // Reads up to n bytes; bytes the file does not hold read as zeros.
    ssize_t (*read)(const char* cachedir, uint64_t ino, void* buf, size_t n, uint64_t offset);
    // `file_size`: the file's length before this change.
    ssize_t (*write)(const char* cachedir, uint64_t ino, const void* buf, size_t n, uint64_t offset,
                     uint64_t file_size);
    int (*truncate)(const char* cachedir, uint64_t ino, uint64_t file_size, uint64_t size);
    // The local changes of the file, `size` bytes long, are uploaded.
    int (*uploaded)(const char* cachedir, uint64_t ino, uint64_t size);
    // A new version voided the cached content; `mtime` is the new one's.
    int (*invalidate)(const char* cachedir, uint64_t ino, int64_t mtime);
    // Removing a file that does not exist is not an error.
    int (*remove)(const char* cachedir, uint64_t ino);
} cachefile_ops_t;

// Plain files in the cache directory.
const cachefile_ops_t* cachefile_plain_ops(void);

// The cache space manager over the cache table `cachedb` (created when
// missing). Sets the library's globals, opens the table and runs cache_init:
// call once from the main thread before FUSE threads start; close from the
// same thread after they ended. 0 or -errno.
typedef struct cachefile_managed_config {
    const char* cachedb;
    int dirty_ratio;   // percent of the cache file system for dirty data
    int pin_ratio;     // percent for pinned data
    uint8_t priority;  // priority of new cache entries (3: pinned)
} cachefile_managed_config_t;
int cachefile_managed_open(const char* cachedir, const cachefile_managed_config_t* config,
                           const cachefile_ops_t** ops);
void cachefile_managed_close(void);

// Whether [offset, offset + len) ends within what an off_t can address,
// computed without overflow: allocation refuses other ranges with EFBIG.
inline bool range_fits(uint64_t offset, uint64_t len) {
    return offset <= static_cast<uint64_t>(INT64_MAX) &&
           len <= static_cast<uint64_t>(INT64_MAX) - offset;
}

// The cache file's path, or "" when it cannot be formed.
std::string cachefile_path(const char* cachedir, uint64_t ino);

}  // namespace zbfs
