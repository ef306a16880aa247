// Cache files of the stand-in filesystem: one per inode at
// path_from_cachedir_and_ino(cachedir, ino). The filesystem reaches them only
// through this table, so that another store (the cache space manager) can
// take their place. Functions return 0 or a byte count, or -errno.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zbfs {

typedef struct cachefile_ops {
    // Creates the (empty) cache file of `ino` when it does not exist.
    int (*create)(const char* cachedir, uint64_t ino);
    // Reserves room for [offset, offset + len); `flags` is the allocation
    // kind the agent passed on.
    int (*allocate)(const char* cachedir, uint64_t ino, uint64_t offset, uint64_t len,
                    unsigned flags);
    // Reads up to n bytes; bytes the file does not hold read as zeros.
    ssize_t (*read)(const char* cachedir, uint64_t ino, void* buf, size_t n, uint64_t offset);
    ssize_t (*write)(const char* cachedir, uint64_t ino, const void* buf, size_t n,
                     uint64_t offset);
    int (*truncate)(const char* cachedir, uint64_t ino, uint64_t size);
    // Removing a file that does not exist is not an error.
    int (*remove)(const char* cachedir, uint64_t ino);
} cachefile_ops_t;

// Plain files in the cache directory.
const cachefile_ops_t* cachefile_plain_ops(void);

// The cache file's path, or "" when it cannot be formed.
std::string cachefile_path(const char* cachedir, uint64_t ino);

}  // namespace zbfs
