// Path helpers and running a helper program without a shell.
//
// file_basename: a pointer to the start of the last component. Trailing
//   slashes stay part of the result ("a/b/" -> "b/"), since the result points
//   into `path`; "/" and "//" give the last "/"; "" gives ""; null gives "".
// file_dirname: POSIX dirname(3) rules on a copy: "/a/b" -> "/a", "/a" -> "/",
//   "a" -> ".", "a/b/" -> "a", "/" -> "/", "" -> ".".
// get_command_result: posix_spawnp with the argument vector (no shell), the
//   child's standard input is /dev/null and its standard output a pipe; what
//   does not fit in `out` is read and dropped so the child never blocks. A
//   program that cannot be started, one killed by a signal and one that exits
//   with a non-zero status all give -1 with EIO.
#include "zbcommon/paths.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

const char* file_basename(const char* path) {
    if (!path) return "";
    const char* end = path + strlen(path);
    if (end == path) return path;
    // Skip trailing slashes, then walk back to the component's start.
    const char* last = end;
    while (last > path && last[-1] == '/') --last;
    if (last == path) return end - 1;  // only slashes: the last "/"
    const char* start = last;
    while (start > path && start[-1] != '/') --start;
    return start;
}

char* file_dirname(const char* path) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    size_t len = strlen(path);
    const char* result = nullptr;
    size_t rlen = 0;
    while (len > 0 && path[len - 1] == '/') --len;  // trailing slashes
    if (len == 0) {
        result = path[0] == '/' ? "/" : ".";
        rlen = 1;
    } else {
        while (len > 0 && path[len - 1] != '/') --len;  // the last component
        if (len == 0) {
            result = ".";
            rlen = 1;
        } else {
            while (len > 0 && path[len - 1] == '/') --len;  // the slashes before it
            if (len == 0) {
                result = "/";
                rlen = 1;
            } else {
                result = path;
                rlen = len;
            }
        }
    }
    char* out = strndup(result, rlen);
    if (!out) errno = ENOMEM;
    return out;
}

char* prepend_s(const char* prefix, const char* text) {
    if (!prefix || !text) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t a = strlen(prefix), b = strlen(text);
    char* out = static_cast<char*>(malloc(a + b + 1));
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(out, prefix, a);
    memcpy(out + a, text, b + 1);
    return out;
}

namespace {

int mkdir_one(const char* dir) {
    if (mkdir(dir, 0755) == 0) return 0;
    if (errno != EEXIST) return -1;
    struct stat st;
    if (stat(dir, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

}  // namespace

int mkdir_p(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    if (!*path) {
        errno = ENOENT;
        return -1;
    }
    std::string buf;
    try {
        buf = path;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    // Each prefix ending before a slash, then the whole path.
    for (size_t i = 1; i < buf.size(); ++i) {
        if (buf[i] != '/' || buf[i - 1] == '/') continue;
        buf[i] = '\0';
        const int rc = mkdir_one(buf.c_str());
        buf[i] = '/';
        if (rc != 0) return -1;
    }
    return mkdir_one(buf.c_str());
}

char* path_from_cachedir_and_ino(const char* cachedir, uint64_t ino) {
    if (!cachedir) {
        errno = EINVAL;
        return nullptr;
    }
    size_t len = strlen(cachedir);
    while (len > 1 && cachedir[len - 1] == '/') --len;  // "/c/" names "/c"
    if (len == 1 && cachedir[0] == '/') len = 0;        // "/" -> "/34/4660"
    char* out = nullptr;
    if (asprintf(&out, "%.*s/%02x/%" PRIu64, static_cast<int>(len), cachedir,
                 static_cast<unsigned>(ino % 256), ino) < 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return out;
}

bool mount_path_is_safe(const char* path) {
    if (!path || path[0] != '/') {
        errno = EINVAL;
        return false;
    }
    const char* p = path;
    while (*p) {
        while (*p == '/') ++p;
        const char* start = p;
        while (*p && *p != '/') ++p;
        if (p - start == 2 && start[0] == '.' && start[1] == '.') {
            errno = EINVAL;
            return false;
        }
    }
    return true;
}

bool cache_path_is_safe(const char* cachedir, const char* path) {
    if (!cachedir || !path || !*cachedir) {
        errno = EINVAL;
        return false;
    }
    size_t len = strlen(cachedir);
    while (len > 1 && cachedir[len - 1] == '/') --len;
    if (len == 1 && cachedir[0] == '/') len = 0;  // "/" holds "/x"
    if (strncmp(path, cachedir, len) != 0 || path[len] != '/' || path[len + 1] == '\0') {
        errno = EINVAL;
        return false;
    }
    return mount_path_is_safe(path + len);
}

ssize_t get_command_result(const char* const argv[], char* out, size_t n) {
    if (!argv || !argv[0] || !out || n == 0) {
        errno = EINVAL;
        return -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;

    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        close(fds[0]);
        close(fds[1]);
        errno = rc;
        return -1;
    }
    rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    if (rc == 0)
        rc =
            posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        errno = EIO;  // the program could not be started
        return -1;
    }

    size_t used = 0;
    int read_errno = 0;
    char drain[4096];
    while (true) {
        char* dst = used < n - 1 ? out + used : drain;
        const size_t room = used < n - 1 ? n - 1 - used : sizeof drain;
        const ssize_t got = read(fds[0], dst, room);
        if (got < 0) {
            if (errno == EINTR) continue;
            read_errno = errno;
            break;
        }
        if (got == 0) break;
        if (dst != drain) used += static_cast<size_t>(got);
    }
    out[used] = '\0';
    close(fds[0]);

    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0) return -1;
    if (read_errno != 0) {
        errno = read_errno;
        return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(used);
}
