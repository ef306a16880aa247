// Small file functions of the cache space manager, and the seam over the
// operating-system calls whose failures tests cannot provoke on a real file
// system. Any thread may call; they hold no state but the seam pointer.
//
// Return convention: 0 (or a byte count) on success, -1 with errno set.
#pragma once

#include <sys/statvfs.h>
#include <sys/types.h>
#include <cstdint>

// The OS calls the library makes through the seam. g_cache_os points at
// cache_os_default, which forwards to the system; a test may point it at a
// table of its own and must put it back.
typedef struct cache_os {
    int (*fallocate)(int fd, int mode, off_t offset, off_t len);
    int (*statvfs)(const char* path, struct statvfs* buf);
} cache_os_t;
extern const cache_os_t cache_os_default;
extern const cache_os_t* g_cache_os;

// The file's length in bytes.
int64_t fget_filesize(int fd);
// The bytes the file occupies on disk, at most its length.
int64_t fget_allocsize(int fd);
// Makes the missing parent directory of `path` (nothing when `path` exists).
int create_parent(const char* path);
// Opens the cache file `path` with `flags` (mode for O_CREAT), never through a
// link: a link as the file or as its folder is -1 with ELOOP, anything but a
// regular file -1 with EINVAL; both are logged. Otherwise -1 with open's errno.
int open_cachefile(const char* path, int flags, mode_t mode);
// Creates `path` empty (mode 0600), or empties it; a link there is ELOOP.
int create_empty(const char* path);
