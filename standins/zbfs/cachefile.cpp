/*
 * Keeps cache content in ordinary files, one per inode, and holds no state between calls: each
 * operation forms the path from the directory and inode number and works on the file from there.
 * Operations that write, allocate or resize go through make_file first, so they work whether or
 * not the file exists; a read does not, and reports a missing file as -ENOENT. Errors travel up as
 * negative errno values. The functions are reached through the table that cachefile_plain_ops
 * hands out.
 */
#include "cachefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zbcommon/paths.h"
#include "zbcommon/raii.h"

namespace zbfs {
namespace {

// May hold the negative error of open_cache instead of a descriptor. The destructor then closes
// nothing, and callers return f.fd itself as the result.
struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};

int open_cache(const char* cachedir, uint64_t ino, int flags) {
    std::string path = cachefile_path(cachedir, ino);
    if (path.empty()) return -ENOMEM;
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    return fd < 0 ? -errno : fd;
}

// Neither O_EXCL nor O_TRUNC is given, so an existing file keeps its content and repeated calls do
// no harm to it.
int make_file(const char* cachedir, uint64_t ino) {
    std::string path = cachefile_path(cachedir, ino);
    if (path.empty()) return -ENOMEM;
    std::string dir = path.substr(0, path.rfind('/'));
    if (mkdir_p(dir.c_str()) != 0) return -errno;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    close(fd);
    return 0;
}

int plain_create(const char* cachedir, uint64_t ino, int64_t, int, bool) {
    return make_file(cachedir, ino);
}

int plain_allocate(const char* cachedir, uint64_t ino, uint64_t offset, uint64_t len, unsigned) {
    // Comes before make_file so that a refused range leaves no new file; it also keeps the casts
    // and the sum below within off_t.
    if (!range_fits(offset, len)) return -EFBIG;
    int created = make_file(cachedir, ino);
    if (created) return created;
    fd_closer f{open_cache(cachedir, ino, O_WRONLY)};
    if (f.fd < 0) return f.fd;
    // fallocate rejects a length of 0 with EINVAL, while here an empty range just means that the
    // file exists.
    if (len == 0) return 0;
    // The agent's allocation kinds are its business; a plain reservation
    // stands for all of them here.
    if (fallocate(f.fd, 0, static_cast<off_t>(offset), static_cast<off_t>(len)) == 0) return 0;
    // Without fallocate support only the length is raised, never lowered: offset 8192 and len 4096
    // bring a 5000-byte file to 12288 bytes, and leave a longer one alone.
    if (errno != EOPNOTSUPP) return -errno;
    struct stat st;
    if (fstat(f.fd, &st) != 0) return -errno;
    if (static_cast<uint64_t>(st.st_size) < offset + len &&
        ftruncate(f.fd, static_cast<off_t>(offset + len)) != 0)
        return -errno;
    return 0;
}

ssize_t plain_read(const char* cachedir, uint64_t ino, void* buf, size_t n, uint64_t offset) {
    fd_closer f{open_cache(cachedir, ino, O_RDONLY)};
    if (f.fd < 0) return f.fd;
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(f.fd, static_cast<char*>(buf) + done, n - done,
                          static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -errno;
        // End of file: the memset below fills the rest, so with 1000 of 4096 bytes present the
        // caller gets 3096 zeros and a count of 4096.
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    memset(static_cast<char*>(buf) + done, 0, n - done);
    return static_cast<ssize_t>(n);
}

ssize_t plain_write(const char* cachedir, uint64_t ino, const void* buf, size_t n, uint64_t offset,
                    uint64_t) {
    int created = make_file(cachedir, ino);
    if (created) return created;
    fd_closer f{open_cache(cachedir, ino, O_WRONLY)};
    if (f.fd < 0) return f.fd;
    size_t done = 0;
    while (done < n) {
        ssize_t r = pwrite(f.fd, static_cast<const char*>(buf) + done, n - done,
                           static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -errno;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(n);
}

int plain_truncate(const char* cachedir, uint64_t ino, uint64_t, uint64_t size) {
    int created = make_file(cachedir, ino);
    if (created) return created;
    std::string path = cachefile_path(cachedir, ino);
    return truncate(path.c_str(), static_cast<off_t>(size)) == 0 ? 0 : -errno;
}

int plain_remove(const char* cachedir, uint64_t ino) {
    std::string path = cachefile_path(cachedir, ino);
    if (path.empty()) return -ENOMEM;
    // A file already gone counts as removed, which also lets plain_invalidate run on an inode
    // without a cache file.
    return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -errno;
}

int plain_uploaded(const char*, uint64_t, uint64_t) {
    return 0;
}

// Plain files keep no entry apart from the file: a void one goes.
int plain_invalidate(const char* cachedir, uint64_t ino, int64_t) {
    return plain_remove(cachedir, ino);
}

const cachefile_ops_t plain_ops = {plain_create,   plain_allocate, plain_read,       plain_write,
                                   plain_truncate, plain_uploaded, plain_invalidate, plain_remove};

}  // namespace

const cachefile_ops_t* cachefile_plain_ops(void) {
    return &plain_ops;
}

std::string cachefile_path(const char* cachedir, uint64_t ino) {
    cstring_ptr path(path_from_cachedir_and_ino(cachedir, ino));
    return path ? std::string(path.get()) : std::string();
}

}  // namespace zbfs
