// The extended-attribute channel to the filesystem.
#include "fs-channel.h"
#include "zbcommon/raii.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent-event.h"
#include "agent.h"
#include "mount-path.h"
#include "zbcommon/log.h"
#include "zbcommon/paths.h"

namespace {

// The longest names, from allocate_space and set_chunks_state, reach 112 characters with 64-bit
// longs at full width, so they fit with their terminating zero and snprintf cuts nothing off.
constexpr size_t kNameSize = 128;
// A longer answer is not cut short: getxattr fails with ERANGE when the value exceeds the size it
// is given.
constexpr size_t kValueSize = 8;

// Parses an answer of at most kValueSize bytes without reading past them.
long parse_answer(const char (&value)[kValueSize + 1]) {
    // Text that does not start with a number, an empty answer included, gives 0.
    return strtol(value, nullptr, 10);
}

// Issues one read command; the answer lands NUL-terminated in `value`.
ssize_t issue_command(const char* name, char (&value)[kValueSize + 1]) {
    memset(value, 0, sizeof value);
    // The call is given one byte less than the array holds, so the last zero from the memset
    // survives even an answer of eight bytes.
    return getxattr(g_mountpoint, name, value, kValueSize);
}

// A write command succeeds with an empty answer only: an answer carries the
// filesystem's error number (EIO when it is not one).
int write_command_result(ssize_t n, const char (&value)[kValueSize + 1]) {
    if (n == 0) return 0;
    if (n > 0) {
        // An answer "28" gives errno 28, while "0", "abc" or "5000" give EIO. A negative n skips
        // this block and leaves errno as getxattr set it.
        const long code = parse_answer(value);
        errno = code > 0 && code < 4096 ? static_cast<int>(code) : EIO;
    }
    return -1;
}

}  // namespace

char* get_full_file_path(const char* path) {
    // Only EINVAL refuses the path; other results of the check go on to the join.
    if (mount_path_check(path) == EINVAL) {
        errno = EINVAL;
        return nullptr;
    }
    return prepend_s(g_mountpoint, path);
}

// The cache path is built from the inode number of the mounted file, not from its name. On failure
// the result is null with the error in errno.
char* file2cache(const char* path) {
    mount_entry_t entry;
    int rc = mount_entry_open(path, &entry);
    struct stat st;
    if (rc == 0) rc = mount_entry_stat(entry, &st);
    if (rc != 0) {
        if (rc != EINVAL) log_error("%s%s: stat, errno=%d", g_mountpoint, path, rc);
        // Set after the logging, which may itself change errno; the helpers report through their
        // return value.
        errno = rc;
        return nullptr;
    }
    return path_from_cachedir_and_ino(g_cachedir, st.st_ino);
}

// The command goes to the mount point, so the name itself must say which file is meant: ino 42 and
// mtime 1000 give "trusted.zb.get_file_state.42.1000".
int get_file_state(uint64_t ino, time_t mtime) {
    char name[kNameSize], value[kValueSize + 1];
    snprintf(name, sizeof name, "%s.%lu.%ld", "trusted.zb.get_file_state",
             static_cast<unsigned long>(ino), static_cast<long>(mtime));
    if (issue_command(name, value) < 0) {
        log_error("ino=%llu: get file_state, errno=%d", static_cast<unsigned long long>(ino),
                  errno);
        return -1;
    }
    log_debug("ino=%llu: got file_state=%s", static_cast<unsigned long long>(ino), value);
    return static_cast<int>(parse_answer(value));
}

int set_chunk_state(uint64_t ino, time_t mtime, uint64_t index, uint32_t chunk_state) {
    char name[kNameSize], value[kValueSize + 1];
    // The order in the name differs from the parameters, with mtime last: ino 7, index 3, state 2
    // and mtime 1000 end the name in ".7.3.2.1000".
    snprintf(name, sizeof name, "%s.%lu.%lu.%u.%ld", "trusted.zb.set_chunk_state",
             static_cast<unsigned long>(ino), static_cast<unsigned long>(index), chunk_state,
             static_cast<long>(mtime));
    log_debug("ino=%llu: change index %lu to %u", static_cast<unsigned long long>(ino),
              static_cast<unsigned long>(index), chunk_state);
    // The buffer is passed by reference and read only after the command has filled it, so the
    // order in which the arguments are evaluated does not matter.
    return write_command_result(issue_command(name, value), value);
}

int set_chunks_state(uint64_t ino, time_t mtime, uint64_t start_index, uint32_t num_chunks,
                     uint32_t chunk_state) {
    char name[kNameSize], value[kValueSize + 1];
    snprintf(name, sizeof name, "%s.%lu.%lu.%u.%u.%ld", "trusted.zb.set_chunks_state",
             static_cast<unsigned long>(ino), static_cast<unsigned long>(start_index), num_chunks,
             chunk_state, static_cast<long>(mtime));
    return write_command_result(issue_command(name, value), value);
}

int set_chunk_readdone(uint64_t ino, time_t mtime, uint64_t index) {
    char name[kNameSize], value[kValueSize + 1];
    snprintf(name, sizeof name, "%s.%lu.%lu.%ld", "trusted.zb.set_chunk_readdone",
             static_cast<unsigned long>(ino), static_cast<unsigned long>(index),
             static_cast<long>(mtime));
    return write_command_result(issue_command(name, value), value);
}

int get_chunk_state(uint64_t ino, time_t mtime, uint64_t index) {
    char name[kNameSize], value[kValueSize + 1];
    snprintf(name, sizeof name, "%s.%lu.%lu.%ld", "trusted.zb.get_chunk_state",
             static_cast<unsigned long>(ino), static_cast<unsigned long>(index),
             static_cast<long>(mtime));
    if (issue_command(name, value) < 0) {
        log_error("ino=%llu: get chunk state at index %lu", static_cast<unsigned long long>(ino),
                  static_cast<unsigned long>(index));
        return -1;
    }
    return static_cast<int>(parse_answer(value));
}

int allocate_space(uint64_t ino, time_t mtime, uint64_t offset, uint64_t len, uint8_t falloc,
                   int* priority_change) {
    log_debug("ino=%llu: allocate space (offset,len)=(%llu,%llu), mtime=%ld, falloc=%x",
              static_cast<unsigned long long>(ino), static_cast<unsigned long long>(offset),
              static_cast<unsigned long long>(len), static_cast<long>(mtime), falloc);
    char name[kNameSize], value[kValueSize + 1];
    snprintf(name, sizeof name, "%s.%lu.%lu.%lu.%ld.%x", "trusted.zb.allocate_space",
             static_cast<unsigned long>(ino), static_cast<unsigned long>(offset),
             static_cast<unsigned long>(len), static_cast<long>(mtime), falloc);
    // A non-empty answer is a result here, not an error number, so write_command_result does not
    // apply. On failure *priority_change keeps its old value.
    if (issue_command(name, value) < 0) {
        log_error(
            "ino=%llu: allocate space (offset,len)=(%llu,%llu), mtime=%ld, falloc=%x, "
            "errno=%d",
            static_cast<unsigned long long>(ino), static_cast<unsigned long long>(offset),
            static_cast<unsigned long long>(len), static_cast<long>(mtime), falloc, errno);
        return -1;
    }
    *priority_change = static_cast<int>(parse_answer(value));
    return 0;
}

// Returns the error number itself, not -1 with errno as the other commands do. The bytes of the
// answer are not looked at.
int complete_upload(uint64_t ino, time_t mtime, int statusidx) {
    char name[kNameSize];
    char value[32];
    snprintf(name, sizeof name, "%s.%lu.%ld.%d", "trusted.zb.complete_upload",
             static_cast<unsigned long>(ino), static_cast<long>(mtime), statusidx);
    if (getxattr(g_mountpoint, name, value, sizeof value) < 0) {
        // Copied before the logging can change it, since it is also the return value.
        const int err = errno;
        log_error("ino=%llu: getxattr, errno=%d", static_cast<unsigned long long>(ino), err);
        return err;
    }
    return 0;
}
