// Calls on a stand-in's mount as the agent and local programs make them,
// answering errno values instead of setting errno, for terse assertions.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

struct xattr_result {
    int err;  // 0 or errno
    std::string value;
};

inline xattr_result get(const std::string& path, const std::string& name, size_t size = 8) {
    std::string buf(size, '\0');
    ssize_t n = getxattr(path.c_str(), name.c_str(), buf.data(), size);
    if (n < 0) return {errno, ""};
    buf.resize(static_cast<size_t>(n));
    return {0, buf};
}

inline int set(const std::string& path, const std::string& name, const std::string& value) {
    return setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

inline uint64_t ino_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Reads [offset, offset + n) of a file of the mount; errno on failure.
struct read_result {
    int err;
    std::string data;
};

inline read_result read_range(const std::string& path, size_t n, off_t offset = 0) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return {errno, ""};
    std::string buf(n, '\0');
    ssize_t got = pread(fd, buf.data(), n, offset);
    int err = got < 0 ? errno : 0;
    close(fd);
    if (got < 0) return {err, ""};
    buf.resize(static_cast<size_t>(got));
    return {0, buf};
}
