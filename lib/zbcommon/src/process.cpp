// Pidfiles, resource limits, backtraces and the sync daemon's pidfile path.
//
// pidfile_create opens without O_TRUNC and only truncates and writes once it
// holds the flock, so a pidfile that a live process holds is never touched.
// The descriptors it locked are kept in a process-local set; pidfile_delete
// acts only on those.
//
// dump_backtrace is async-signal-safe: backtrace(3) is called once when the
// library is loaded (a constructor of this object file), so libgcc's unwinder
// is already loaded when a signal handler calls it; the header line is built
// by hand and written with write(2), the frames with backtrace_symbols_fd(3).
#include "zbcommon/process.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace {

std::mutex g_pidfile_mutex;
std::set<int> g_pidfile_fds;  // descriptors locked by pidfile_create

bool pidfile_fd_known(int fd) {
    std::lock_guard<std::mutex> guard(g_pidfile_mutex);
    return g_pidfile_fds.count(fd) != 0;
}

bool pidfile_fd_remember(int fd) {
    std::lock_guard<std::mutex> guard(g_pidfile_mutex);
    try {
        g_pidfile_fds.insert(fd);
        return true;
    } catch (...) {
        return false;
    }
}

void pidfile_fd_forget(int fd) {
    std::lock_guard<std::mutex> guard(g_pidfile_mutex);
    g_pidfile_fds.erase(fd);
}

int write_all(int fd, const char* buf, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

__attribute__((constructor)) void preload_unwinder() {
    void* frames[2];
    (void)backtrace(frames, 2);
}

}  // namespace

int pidfile_create(const char* path) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    // A holder may unlink the file between our open and our flock; then the
    // lock is on a dead inode, so retry on the new file.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0) return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            close(fd);
            errno = (e == EWOULDBLOCK || e == EAGAIN) ? EWOULDBLOCK : e;
            return -1;
        }
        struct stat fst, pst;
        if (fstat(fd, &fst) != 0) {
            const int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        if (stat(path, &pst) != 0 || pst.st_dev != fst.st_dev || pst.st_ino != fst.st_ino) {
            close(fd);
            continue;
        }
        char line[32];
        const int len = snprintf(line, sizeof line, "%ld\n", static_cast<long>(getpid()));
        if (ftruncate(fd, 0) != 0 || write_all(fd, line, static_cast<size_t>(len)) != 0) {
            const int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        if (!pidfile_fd_remember(fd)) {
            close(fd);
            errno = ENOMEM;
            return -1;
        }
        return fd;
    }
    errno = EAGAIN;
    return -1;
}

int pidfile_delete(const char* path, int fd) {
    if (fd < 0 || !pidfile_fd_known(fd)) {
        errno = EBADF;
        return -1;
    }
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // Unlink only while `path` still names the file locked through fd.
    int rc = 0, e = 0;
    struct stat fst, pst;
    if (fstat(fd, &fst) == 0 && stat(path, &pst) == 0 && pst.st_dev == fst.st_dev &&
        pst.st_ino == fst.st_ino) {
        if (unlink(path) != 0) {
            rc = -1;
            e = errno;
        }
    }
    pidfile_fd_forget(fd);
    close(fd);
    if (rc != 0) errno = e;
    return rc;
}

bool pidfile_flock_locked(const char* path) {
    if (!path) return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    // A shared probe conflicts with an exclusive holder but not with another
    // process probing at the same moment.
    bool locked = false;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        locked = errno == EWOULDBLOCK || errno == EAGAIN;
    } else {
        flock(fd, LOCK_UN);
    }
    close(fd);
    return locked;
}

bool pidfile_fctnl_locked(const char* path) {
    if (!path) return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_RDLCK;  // conflicts only with write locks of other processes
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    bool locked = false;
    if (fcntl(fd, F_GETLK, &fl) == 0) locked = fl.l_type != F_UNLCK;
    close(fd);
    return locked;
}

namespace {

// The pid of an exclusive flock on (dev, ino) in /proc/locks, whose lines read
// "1: FLOCK  ADVISORY  WRITE 1234 08:02:131074 0 EOF" (device numbers in
// hex); waiters ("->") hold nothing. 0 when none is listed, -1 when the list
// cannot be read.
int flock_holder_of(dev_t dev, ino_t ino) {
    FILE* f = fopen("/proc/locks", "re");
    if (!f) return -1;
    char line[256];
    int holder = 0;
    while (holder == 0 && fgets(line, sizeof line, f)) {
        char kind[16], mode[16], access[16];
        int pid = 0;
        unsigned maj = 0, min = 0;
        unsigned long long lock_ino = 0;
        if (strstr(line, "->")) continue;
        if (sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%llu", kind, mode, access, &pid, &maj, &min,
                   &lock_ino) != 7)
            continue;
        if (strcmp(kind, "FLOCK") != 0 || strcmp(access, "WRITE") != 0) continue;
        if (makedev(maj, min) == dev && lock_ino == static_cast<unsigned long long>(ino))
            holder = pid > 0 ? pid : -1;
    }
    fclose(f);
    return holder;
}

// The pid a pidfile names (as pidfile_create writes it), when that process
// lives; 0 otherwise.
int live_pid_written_in(int fd) {
    char text[24];
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    text[n] = '\0';
    char* end = nullptr;
    errno = 0;
    const long pid = strtol(text, &end, 10);
    if (errno != 0 || end == text || (*end != '\n' && *end != '\0') || pid <= 0 || pid > INT_MAX)
        return 0;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
    return static_cast<int>(pid);
}

}  // namespace

int pidfile_lock_holder(const char* path) {
    if (!path) return 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 0;
    struct stat st;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_RDLCK;  // conflicts only with write locks of other processes
    fl.l_whence = SEEK_SET;
    int holder = 0;
    if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) {
        holder = fl.l_pid > 0 ? fl.l_pid : -1;
    } else if (!pidfile_flock_locked(path)) {
        holder = 0;
    } else if ((holder = live_pid_written_in(fd)) == 0 && fstat(fd, &st) == 0) {
        // Not written yet, or stale: the kernel's list says (a slow read on a
        // busy host, so only when the file does not).
        holder = flock_holder_of(st.st_dev, st.st_ino);
    }
    close(fd);
    // /proc/locks unreadable: only say "held" when a probe shows it is.
    if (holder < 0 && !pidfile_flock_locked(path) && !pidfile_fctnl_locked(path)) holder = 0;
    return holder;
}

char* get_syncagent_pidfile(int kind, const char* sid) {
    if (kind != ZB_MOUNT || !sid || !*sid || strchr(sid, '/') || strcmp(sid, ".") == 0 ||
        strcmp(sid, "..") == 0) {
        errno = EINVAL;
        return nullptr;
    }
    const char* dir = getenv("ZB_RUN_DIR");
    if (!dir || !*dir) dir = "/var/run";
    char* out = nullptr;
    if (asprintf(&out, "%s/zbsyncagent_%s.pid", dir, sid) < 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return out;
}

namespace {

int maxout_rlimit(int resource) {
    struct rlimit rl;
    if (getrlimit(resource, &rl) != 0) return -1;
    if (rl.rlim_cur == rl.rlim_max) return 0;
    rl.rlim_cur = rl.rlim_max;
    return setrlimit(resource, &rl);
}

}  // namespace

int maxout_rlimit_nofile(void) {
    return maxout_rlimit(RLIMIT_NOFILE);
}
int maxout_rlimit_fsize(void) {
    return maxout_rlimit(RLIMIT_FSIZE);
}

void dump_backtrace_fd(int fd) {
    if (fd < 0) return;
    const int saved = errno;
    // "backtrace of pid <pid>, thread <tid>:\n" without stdio.
    char line[96];
    size_t len = 0;
    auto put = [&](const char* s) {
        while (*s && len < sizeof line) line[len++] = *s++;
    };
    auto put_num = [&](long v) {
        char digits[24];
        int k = 0;
        unsigned long u =
            v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            digits[k++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u && k < 24);
        if (v < 0 && len < sizeof line) line[len++] = '-';
        while (k > 0 && len < sizeof line) line[len++] = digits[--k];
    };
    put("backtrace of pid ");
    put_num(static_cast<long>(getpid()));
    put(", thread ");
    put_num(static_cast<long>(gettid()));
    put(":\n");
    (void)write_all(fd, line, len);
    void* frames[64];
    const int n = backtrace(frames, 64);
    if (n > 0) backtrace_symbols_fd(frames, n, fd);
    errno = saved;
}

void dump_backtrace(void) {
    dump_backtrace_fd(STDERR_FILENO);
}
