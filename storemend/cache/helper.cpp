// Small file functions of the cache space manager and its OS seam.
#include "cache/helper.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "zbcommon/log.h"
#include "zbcommon/paths.h"

namespace {

int forward_fallocate(int fd, int mode, off_t offset, off_t len) {
    return ::fallocate(fd, mode, offset, len);
}
int forward_statvfs(const char* path, struct statvfs* buf) { return ::statvfs(path, buf); }

struct free_deleter {
    void operator()(char* p) const { free(p); }
};

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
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
    int64_t allocated = static_cast<int64_t>(st.st_blocks) * 512;
    return allocated < st.st_size ? allocated : st.st_size;
}

int create_parent(const char* path) {
    if (exists(path)) return 0;
    std::unique_ptr<char, free_deleter> dir(file_dirname(path));
    if (!dir) {
        int e = errno;
        log_error("%s: file_dirname, %s", path, strerror(e));
        errno = e;
        return -1;
    }
    if (exists(dir.get())) return 0;
    mkdir_p(dir.get());
    if (!exists(dir.get())) {
        int e = errno;
        log_error("%s: mkdir, %s", dir.get(), strerror(e));
        errno = e;
        return -1;
    }
    return 0;
}

int create_empty(const char* path) {
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    if (!exists(path)) flags |= O_EXCL;
    int fd = open(path, flags, 0600);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}
