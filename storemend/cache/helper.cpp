// Small file functions of the cache space manager and its OS seam.
#include "cache/helper.h"

#include "cache/handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zbcommon/log.h"
#include "zbcommon/paths.h"
#include "zbcommon/raii.h"
#include "zbcommon/thread_annotations.h"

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

// The folder part of `path`.
std::string_view folder_of(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return std::string_view(path, static_cast<size_t>(slash - path));
}

// A folder holding cache files, opened without following a link: the
// per-inode folders are ours, a link there would lead outside the cache.
int open_folder_nofollow(std::string_view folder) {
    std::string dir(folder);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR && is_link(dir.c_str())) errno = ELOOP;
    return fd;
}

int log_link_refused(const char* path, const char* what) {
    log_error("%s: %s is a link, errno=%d", path, what, ELOOP);
    errno = ELOOP;
    return -1;
}

// The cache file `name` in folder `dirfd`, opened with `flags` without
// following a link and without waiting on a FIFO; anything but a regular
// file is refused (logged). Its status in *st.
int open_regular_at(int dirfd, const char* name, const char* path, int flags, struct stat* st) {
    // O_NONBLOCK: a FIFO planted here must not hang the caller in open.
    int fd = openat(dirfd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP) return log_link_refused(path, "cache file");
        return -1;
    }
    int e = fstat(fd, st) < 0 ? errno : S_ISREG(st->st_mode) ? 0 : EINVAL;
    if (e != 0) {
        log_error("%s: not a regular file, errno=%d", path, e);
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// A cache file with more than one name shares its data with the other
// names (a backup made with cp -al, say): emptying it in place would empty
// them too. It is unlinked and made anew, empty, with its mode and owner.
int replace_by_empty(int dirfd, const char* name, const char* path, const struct stat& st) {
    log_info("%s: has %llu names, replaced by an empty one", path,
             static_cast<unsigned long long>(st.st_nlink));
    if (unlinkat(dirfd, name, 0) < 0 && errno != ENOENT) return -1;
    int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // Best effort: the file is ours and empty either way.
    if (fchown(fd, st.st_uid, st.st_gid) < 0 || fchmod(fd, st.st_mode & 07777) < 0)
        log_debug("%s: keep owner and mode, errno=%d", path, errno);
    close(fd);
    return 0;
}

// The folders held open between cache_hold_folders and
// cache_release_folders, by path.
struct path_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};
struct held_folders {
    zb_mutex lock;
    bool holding ZB_GUARDED_BY(lock) = false;
    std::unordered_map<std::string, int, path_hash, std::equal_to<>> fds ZB_GUARDED_BY(lock);
};
held_folders g_held;

// The held descriptor of folder `dir`, or -1.
int held_folder(std::string_view dir) {
    zb_lock_guard<zb_mutex> lock(g_held.lock);
    if (!g_held.holding) return -1;
    auto at = g_held.fds.find(dir);
    return at == g_held.fds.end() ? -1 : at->second;
}

// Keeps `fd`, just opened for folder `dir`, while folders are held: true
// when it is held (and must not be closed by its opener).
bool hold_folder(std::string_view dir, int fd) {
    zb_lock_guard<zb_mutex> lock(g_held.lock);
    if (!g_held.holding) return false;
    try {
        return g_held.fds.emplace(std::string(dir), fd).second;
    } catch (...) {
        return false;  // not held: closed after use as usual
    }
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

int cache_folder::open(const char* path, bool make) {
    reset();
    std::string_view dir = folder_of(path);
    if ((fd_ = held_folder(dir)) >= 0) {
        held_ = true;
        return 0;
    }
    fd_ = open_folder_nofollow(dir);
    if (fd_ < 0 && errno == ENOENT && make) {
        if (create_parent(path) < 0) return -1;
        fd_ = open_folder_nofollow(dir);
    }
    if (fd_ >= 0) {
        held_ = hold_folder(dir, fd_);
        return 0;
    }
    if (errno == ELOOP) return log_link_refused(path, "parent folder");
    return -1;
}

void cache_folder::reset() {
    if (fd_ >= 0 && !held_) {
        int e = errno;
        close(fd_);
        errno = e;
    }
    fd_ = -1;
    held_ = false;
}

void cache_hold_folders() {
    zb_lock_guard<zb_mutex> lock(g_held.lock);
    g_held.holding = true;
}

void cache_release_folders() {
    zb_lock_guard<zb_mutex> lock(g_held.lock);
    for (const auto& [dir, fd] : g_held.fds) close(fd);
    g_held.fds.clear();
    g_held.holding = false;
}

const char* cachefile_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int open_cachefile(const char* path, int flags) {
    cache_folder folder;
    if (folder.open(path, false) < 0) return -1;
    struct stat st;
    int fd = open_regular_at(folder.fd(), cachefile_name(path), path, flags, &st);
    if (fd < 0) return -1;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

int64_t empty_cachefile_at(int dirfd, const char* name, const char* path, struct stat* before,
                           const char** failed) {
    *failed = "open";
    int fd = open_regular_at(dirfd, name, path, O_WRONLY, before);
    if (fd < 0) return -1;
    fd_closer closer(fd);
    if (before->st_nlink != 1) {
        closer.reset();
        *failed = "replace";
        return replace_by_empty(dirfd, name, path, *before) < 0 ? -1 : 0;
    }
    *failed = "truncate";
    if (ftruncate(fd, 0) < 0) return -1;
    return static_cast<int64_t>(before->st_blocks) * 512;
}

int64_t empty_cachefile(const char* path, struct stat* before, const char** failed) {
    *before = {};
    *failed = "open";
    cache_folder folder;
    int64_t freed = -1;
    if (folder.open(path, false) == 0)
        freed = empty_cachefile_at(folder.fd(), cachefile_name(path), path, before, failed);
    if (freed < 0 && errno == ENOENT && strcmp(*failed, "open") == 0) {
        *before = {};
        return 0;  // nothing there: nothing to empty
    }
    return freed;
}

int create_empty_at(int dirfd, const char* name, const char* path) {
    int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    if (errno != EEXIST) return -1;
    struct stat before;
    const char* failed;
    return empty_cachefile_at(dirfd, name, path, &before, &failed) < 0 ? -1 : 0;
}

int create_empty(const char* path) {
    cache_folder folder;
    if (folder.open(path, false) < 0) return -1;
    return create_empty_at(folder.fd(), cachefile_name(path), path);
}
