/*
 * Treats a local folder as the store that files are listed, downloaded and changed in. Each public
 * function passes the mount path through check before joining it to the root, and reports failure
 * as a negative errno. Downloads and uploads share copy_fd_range, while cloud_read_range fills a
 * string instead. There is no lock here, so simultaneous calls on the same path are ordered only
 * by the filesystem.
 */
#include "cloud.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "standins/wire.h"
#include "zbcommon/paths.h"

namespace zbsync {
namespace {

using namespace standins;

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

// A path other than "/" has to bring its own leading slash: "/a" under "/srv" gives "/srv/a".
std::string join(const std::string& root, const std::string& path) {
    return path == "/" ? root : root + path;
}

std::string child(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// Devices, sockets and pipes all end up in the last case.
uint8_t type_of(mode_t mode) {
    if (S_ISDIR(mode)) return FILE_TYPE_DIR;
    if (S_ISREG(mode)) return FILE_TYPE_REG;
    if (S_ISLNK(mode)) return FILE_TYPE_LNK;
    return FILE_TYPE_SPECIAL;
}

int check(const std::string& path) {
    return mount_path_is_safe(path.c_str()) ? 0 : -EINVAL;
}

// Copies into the same offset of the target as in the source. The end of the source stops the copy
// early with success, so copied may be below len: offset 65536 and len 65536 on a file of 100000
// bytes give 34464. copied is set only when 0 is returned.
int copy_fd_range(int from, int to, uint64_t offset, uint64_t len, int64_t* copied) {
    std::vector<char> buf(1 << 16);
    uint64_t done = 0;
    while (done < len) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), len - done));
        ssize_t r = pread(from, buf.data(), want, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -errno;
        if (r == 0) break;
        // pwrite may take fewer bytes than it was given; without this loop done would count bytes
        // that never reached the target.
        for (ssize_t put = 0; put < r;) {
            ssize_t w = pwrite(to, buf.data() + put, static_cast<size_t>(r - put),
                               static_cast<off_t>(offset + done + static_cast<uint64_t>(put)));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return -errno;
            put += w;
        }
        done += static_cast<uint64_t>(r);
    }
    *copied = static_cast<int64_t>(done);
    return 0;
}

int make_parent(const std::string& file) {
    // "/a/b/c" gives "/a/b"; a file directly under "/" gives an empty string, and then there is
    // nothing to create.
    std::string dir = file.substr(0, file.rfind('/'));
    return dir.empty() || mkdir_p(dir.c_str()) == 0 ? 0 : -errno;
}

}  // namespace

// Appends to out without clearing it, which is what lets the recursive calls build one list.
int cloud_scan(const std::string& root, const std::string& dir, bool recursive,
               std::vector<cloud_entry>* out) {
    if (int rc = check(dir)) return rc;
    // Stays open until the function returns, so a recursive scan holds one open directory per
    // level.
    std::unique_ptr<DIR, dir_closer> d(opendir(join(root, dir).c_str()));
    if (!d) return -errno;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // readdir promises no order; sorting makes repeated scans of an unchanged folder give the same
    // list.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        cloud_entry entry;
        entry.path = child(dir, name);
        struct stat st;
        // lstat describes a link itself, so links are listed as links and the recursion does not
        // follow them.
        if (lstat(join(root, entry.path).c_str(), &st) != 0) continue;  // gone meanwhile
        entry.type = type_of(st.st_mode);
        entry.size = entry.type == FILE_TYPE_DIR ? 0 : static_cast<uint64_t>(st.st_size);
        entry.ctime = st.st_ctim.tv_sec;
        entry.mtime = st.st_mtim.tv_sec;
        // Mode 0754 gives 7 and 0640 gives 6.
        entry.owner_perm = static_cast<uint8_t>((st.st_mode >> 6) & 7);
        out->push_back(entry);
        // The nested result is not used: a subdirectory that has vanished or cannot be opened
        // keeps its own entry and the scan goes on.
        if (recursive && entry.type == FILE_TYPE_DIR) cloud_scan(root, entry.path, true, out);
    }
    return 0;
}

int64_t cloud_copy_range(const std::string& root, const std::string& path,
                         const std::string& cache_path, uint64_t offset, uint64_t len) {
    if (int rc = check(path)) return rc;
    fd_closer from{open(join(root, path).c_str(), O_RDONLY | O_CLOEXEC)};
    if (from.fd < 0) return -errno;
    if (int rc = make_parent(cache_path)) return rc;
    // Opened without O_TRUNC, so ranges that earlier calls wrote to the same cache file survive.
    fd_closer to{open(cache_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
    if (to.fd < 0) return -errno;
    int64_t copied = 0;
    int rc = copy_fd_range(from.fd, to.fd, offset, len, &copied);
    return rc ? rc : copied;
}

int cloud_read_range(const std::string& root, const std::string& path, uint64_t offset,
                     uint64_t len, std::string* data) {
    if (int rc = check(path)) return rc;
    fd_closer from{open(join(root, path).c_str(), O_RDONLY | O_CLOEXEC)};
    if (from.fd < 0) return -errno;
    // Sized for the full range first and cut to the bytes read at the end, so a range past the end
    // of the file gives an empty string and 0. After a read error the string keeps its full
    // length, so its content counts only on success.
    data->assign(static_cast<size_t>(len), '\0');
    size_t done = 0;
    while (done < len) {
        ssize_t r =
            pread(from.fd, data->data() + done, len - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -errno;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    data->resize(done);
    return 0;
}

int cloud_upload(const std::string& root, const std::string& path, const std::string& cache_path) {
    if (int rc = check(path)) return rc;
    fd_closer from{open(cache_path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (from.fd < 0) return -errno;
    struct stat st;
    if (fstat(from.fd, &st) != 0) return -errno;
    std::string target = join(root, path);
    if (int rc = make_parent(target)) return rc;
    // Written aside and renamed, so a reader of the cloud never sees half a file.
    std::string tmp = target + ".upload";
    fd_closer to{open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (to.fd < 0) return -errno;
    int64_t copied = 0;
    // The length is the size fstat saw; bytes appended to the cache file after that are not
    // copied.
    int rc = copy_fd_range(from.fd, to.fd, 0, static_cast<uint64_t>(st.st_size), &copied);
    if (rc == 0 && rename(tmp.c_str(), target.c_str()) != 0) rc = -errno;
    // Until the rename succeeds the previous target is untouched, so a failure costs only the
    // temporary file.
    if (rc) unlink(tmp.c_str());
    return rc;
}

// dst is checked and used only for the two moves; the other kinds ignore it.
int cloud_apply_change(const std::string& root, uint8_t kind, const std::string& src,
                       const std::string& dst) {
    if (int rc = check(src)) return rc;
    std::string from = join(root, src);
    switch (kind) {
        case FILE_CREATE: {
            // With neither O_EXCL nor O_TRUNC, creating a file that already exists succeeds and
            // keeps its content.
            fd_closer f{open(from.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
            return f.fd < 0 ? -errno : 0;
        }
        case FOLDER_CREATE:
            return mkdir(from.c_str(), 0755) == 0 || errno == EEXIST ? 0 : -errno;
        case FILE_DELETE:
            return unlink(from.c_str()) == 0 ? 0 : -errno;
        case FOLDER_DELETE:
            // rmdir refuses a directory that still has entries, so its contents have to be deleted
            // by earlier changes.
            return rmdir(from.c_str()) == 0 ? 0 : -errno;
        case FILE_MOVE:
        case FOLDER_MOVE:
            if (int rc = check(dst)) return rc;
            return rename(from.c_str(), join(root, dst).c_str()) == 0 ? 0 : -errno;
        default:
            return -EINVAL;
    }
}

}  // namespace zbsync
