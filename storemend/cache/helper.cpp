// Small file functions of the cache space manager and its OS seam.
#include "cache/helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zbcommon/log.h"
#include "zbcommon/paths.h"
#include "zbcommon/raii.h"

namespace {

int forward_fallocate(int fd, int mode, off_t offset, off_t len) {
    return ::fallocate(fd, mode, offset, len);
}
int forward_statvfs(const char* path, struct statvfs* buf) {
    return ::statvfs(path, buf);
}

// Follows links, so a dangling link counts as absent, as does any path stat fails on.
bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool is_link(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// The folder holding a cache file, opened without following a link: the
// per-inode folders are ours, a link there would lead outside the cache.
int open_parent_nofollow(const char* path) {
    const char* slash = strrchr(path, '/');
    // "/c/7/x" gives "/c/7", "/x" gives "/", and a bare "x" gives ".".
    std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Linux reports ENOTDIR for a link opened with both O_DIRECTORY and O_NOFOLLOW. The lstat
    // tells that case from a plain file, so open_cachefile can test for ELOOP alone.
    if (fd < 0 && errno == ENOTDIR && is_link(dir.c_str())) errno = ELOOP;
    return fd;
}

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

const cache_os_t cache_os_default = {
    .fallocate = forward_fallocate,
    .statvfs = forward_statvfs,
};
const cache_os_t* g_cache_os = &cache_os_default;

int64_t fget_filesize(int fd) {
    struct stat st;
    if (fstat(fd, &st) < 0) return -1;
    return st.st_size;
}

int64_t fget_allocsize(int fd) {
    struct stat st;
    if (fstat(fd, &st) < 0) return -1;
    // st_blocks counts 512-byte units whatever the block size. With 8 blocks, a 100-byte file
    // yields 100 rather than 4096, while a sparse 1 MiB file yields 4096.
    int64_t allocated = static_cast<int64_t>(st.st_blocks) * 512;
    return allocated < st.st_size ? allocated : st.st_size;
}

int create_parent(const char* path) {
    if (exists(path)) return 0;
    cstring_ptr dir(file_dirname(path));
    if (!dir) {
        int e = errno;
        log_error("%s: file_dirname, %s", path, strerror(e));
        errno = e;
        return -1;
    }
    if (exists(dir.get())) return 0;
    // The result is judged by the check below, so a directory made meanwhile by another process
    // counts as success. On failure errno comes from that stat.
    mkdir_p(dir.get());
    if (!exists(dir.get())) {
        int e = errno;
        log_error("%s: mkdir, %s", dir.get(), strerror(e));
        errno = e;
        return -1;
    }
    return 0;
}

int open_cachefile(const char* path, int flags, mode_t mode) {
    int dirfd = open_parent_nofollow(path);
    if (dirfd < 0) {
        if (errno == ELOOP) log_error("%s: parent folder is a link, errno=%d", path, ELOOP);
        return -1;
    }
    // O_NONBLOCK: a FIFO planted here must not hang the caller in open.
    int fd = openat(dirfd, base_name(path), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    // Saved first because close and logging may overwrite errno.
    int e = errno;
    close(dirfd);
    if (fd < 0) {
        if (e == ELOOP) log_error("%s: cache file is a link, errno=%d", path, ELOOP);
        errno = e;
        return -1;
    }
    struct stat st;
    // Checks the open descriptor, not the path, so the file tested is the one returned.
    e = fstat(fd, &st) < 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (e != 0) {
        log_error("%s: not a regular file, errno=%d", path, e);
        close(fd);
        errno = e;
        return -1;
    }
    // The flag was needed only for the open; callers get a descriptor without it.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

int create_empty(const char* path) {
    // The mode applies only to a new file; an existing one keeps its permissions and loses its
    // content.
    int fd = open_cachefile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}
