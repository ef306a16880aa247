// Small file functions of the cache space manager, and the seam over the
// operating-system calls whose failures tests cannot provoke on a real file
// system. Any thread may call; they hold no state but the seam pointer.
//
// Return convention: 0 (or a byte count) on success, -1 with errno set.
#pragma once

#include <sys/stat.h>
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

// Cache files are reached only through their folder's descriptor and never
// through a link: a link as the file or as its folder is -1 with ELOOP,
// anything but a regular file -1 with EINVAL; both are logged. Otherwise -1
// with the system call's errno.

// The folder of a cache file for a scope, opened without following a link.
class cache_folder {
  public:
    cache_folder() = default;
    ~cache_folder() { reset(); }
    cache_folder(const cache_folder&) = delete;
    cache_folder& operator=(const cache_folder&) = delete;
    // The folder of cache file `path`; with `make`, a missing one is made
    // first (create_parent). 0, or -1 with errno.
    int open(const char* path, bool make);
    int fd() const { return fd_; }

  private:
    void reset();
    int fd_ = -1;
    bool held_ = false;  // one of the held folders: not ours to close
};

// The last component of a cache file's path: its name in its folder.
const char* cachefile_name(const char* path);
// Opens the existing cache file `path` with `flags` (O_WRONLY, say): a
// descriptor, or -1 with errno.
int open_cachefile(const char* path, int flags);
// Empties cache file `name` of folder `dirfd` (`path` names it in logs): it
// is truncated when it is its only name, and replaced by a new empty file
// (same mode and owner) when it has others, whose data must stay. The bytes
// freed (its allocated blocks; 0 when replaced), or -1 with errno and the
// failed step in *failed ("open", "truncate", "replace"); its status before
// in *before.
int64_t empty_cachefile_at(int dirfd, const char* name, const char* path, struct stat* before,
                           const char** failed);
// The same for cache file `path`, through its folder; a missing file (or
// folder) is 0 with *before zeroed.
int64_t empty_cachefile(const char* path, struct stat* before, const char** failed);
// Creates cache file `name` of folder `dirfd` empty (mode 0600), or empties
// an existing one as empty_cachefile_at does. 0, or -1 with errno.
int create_empty_at(int dirfd, const char* name, const char* path);
// The same for `path`, through its folder.
int create_empty(const char* path);
