// Peers' paths of the mount: their check, and their resolution beneath a
// descriptor of the mount point with openat2(RESOLVE_BENEATH).
#include "mount-path.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "agent.h"
#include "zbcommon/paths.h"

// glibc has no wrapper for openat2; older headers lack its request too.
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
struct open_how {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
#define RESOLVE_NO_MAGICLINKS 0x02
#define RESOLVE_BENEATH 0x08
#endif
#ifndef SYS_openat2
#define SYS_openat2 437  // the same number on every architecture
#endif

namespace {

// RESOLVE_BENEATH gives EAGAIN when a rename may have raced a ".." of the
// walk; the walk is simply tried again.
constexpr int kRaceRetries = 8;

// A descriptor of `path` resolved beneath `dirfd`; -1 with errno (EXDEV
// when the walk would leave it, ELOOP for too many links).
int open_beneath(int dirfd, const char* path, uint64_t flags) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if ((errno != EAGAIN && errno != EINTR) || attempt == kRaceRetries) return -1;
    }
}

// A walk that left the mount point, or looped, is the path's fault.
int refusal_of(int lookup_errno) {
    return lookup_errno == EXDEV || lookup_errno == ELOOP ? EINVAL : lookup_errno;
}

// The mount point itself is the operator's setting, opened as it is named
// (none set: not there).
int open_mount_point(fd_closer* mount) {
    if (!g_mountpoint) return ENOENT;
    mount->reset(open(g_mountpoint, O_PATH | O_DIRECTORY | O_CLOEXEC));
    return mount->valid() ? 0 : errno;
}

// `path` without its leading slashes: the walk from the mount point ("."
// for the root).
std::string beneath_mount(const char* path) {
    while (*path == '/') ++path;
    return *path ? std::string(path) : std::string(".");
}

// Opens the parent folder of a checked path beneath the mount point; 0 or
// the lookup's errno as the system gave it.
int open_parent(const char* path, mount_entry_t* entry) {
    fd_closer mount;
    const int rc = open_mount_point(&mount);
    if (rc != 0) return rc;
    const char* slash = strrchr(path, '/');  // a checked path has one
    std::string parent(path, static_cast<size_t>(slash - path));
    std::string name(slash + 1);
    if (name.empty()) name = ".";  // "/": the root, held by the mount point
    const int fd =
        open_beneath(mount.get(), beneath_mount(parent.c_str()).c_str(), O_PATH | O_DIRECTORY);
    if (fd < 0) return errno;
    entry->parent.reset(fd);
    entry->name = std::move(name);
    return 0;
}

}  // namespace

int mount_path_check(const char* path) {
    if (!path || !mount_path_is_safe(path)) return EINVAL;
    const size_t len = strlen(path);
    if (len > 1 && path[len - 1] == '/') return EINVAL;  // would follow a final link
    if (strlen(g_mountpoint ? g_mountpoint : "") + len > kMaxMountFullPath) return ENAMETOOLONG;
    for (const char* p = path; *p;) {
        while (*p == '/') ++p;
        const char* start = p;
        while (*p && *p != '/') ++p;
        if (static_cast<size_t>(p - start) > kMaxMountName) return ENAMETOOLONG;
    }
    return 0;
}

int mount_entry_open(const char* path, mount_entry_t* entry) {
    const int rc = mount_path_check(path);
    if (rc != 0) return rc;
    try {
        return refusal_of(open_parent(path, entry));
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int mount_dir_open(const char* path, fd_closer* dir) {
    const int rc = mount_path_check(path);
    if (rc != 0) return rc;
    try {
        fd_closer mount;
        const int opened = open_mount_point(&mount);
        if (opened != 0) return opened;
        const int fd = open_beneath(mount.get(), beneath_mount(path).c_str(), O_PATH | O_DIRECTORY);
        if (fd < 0) return refusal_of(errno);
        dir->reset(fd);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

namespace {

// The descriptor's folder and a name in it: "." is the folder itself, and no
// name is a link to follow.
std::string through_descriptor(int fd, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(fd) + "/" + name;
}

}  // namespace

std::string mount_entry_path(const mount_entry_t& entry) {
    return through_descriptor(entry.parent.get(), entry.name);
}

std::string mount_parent_path(const mount_entry_t& entry) {
    return through_descriptor(entry.parent.get(), ".");
}

int mount_entry_stat(const mount_entry_t& entry, struct stat* st) {
    return fstatat(entry.parent.get(), entry.name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                                         : errno;
}
