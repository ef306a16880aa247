// The filesystem's side of routed requests: queueing them (main thread) and
// carrying them out through extended-attribute commands on the filesystem
// queue's single worker, one at a time in queue order.
//
// Every path of the mount named by a peer is checked and resolved beneath a
// descriptor of the mount point (mount-path.h): commands reach an entry
// through its parent folder's descriptor, with the l* calls, so no command
// reaches outside the mount or through a link, even one swapped in after the
// check. The full path text serves log lines only.
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent-util.h"
#include "fs-channel.h"
#include "metrics.h"
#include "mount-path.h"
#include "op-fields.h"
#include "request.h"
#include "wait-download.h"
#include "zbcommon/log.h"
#include "zbcommon/paths.h"
#include "zbcommon/raii.h"
#include "zbcommon/status.h"

namespace {

constexpr size_t kMaxFullPath = kMaxMountFullPath;
constexpr size_t kMaxFileName = kMaxMountName;
// Both sizes include the terminating NUL, so the longest create command is 509 characters and the
// longest rename command 1019. Anything longer makes the builders below answer EOVERFLOW rather
// than send a cut-off command.
constexpr size_t kCreateValueSize = 510;
constexpr size_t kRenameValueSize = 1020;

// A string field; null (with EINVAL) when absent or not a string.
const char* string_field(const packet_t* p, unsigned idx) {
    const char* s = nullptr;
    return packet_get_string(p, idx, &s, nullptr) == 0 ? s : nullptr;
}

// The full path of a peer's path of the mount, or null with errno (EINVAL
// for a path that could leave the mount point).
cstring_ptr full_path_of(const char* path) {
    cstring_ptr full(get_full_file_path(path));
    if (!full && errno == EINVAL) {
        log_error("%s: path outside the mount refused", path ? path : "(null)");
        // Callers read errno after a null result, so it is set again here in case the logging call
        // has changed it.
        errno = EINVAL;
    }
    return full;
}

// Callers return errno as their result instead of testing this call alone, so errno is cleared
// first. Otherwise a value left by an earlier failed lookup, such as the ENOENT that makes
// meta_create_parent build an ancestor, would be reported as the failure of a command that worked.
int set_mount_attr(const char* name, const char* value, size_t len) {
    errno = 0;
    return setxattr(g_mountpoint, name, value, len, 0);
}

// A refusal of the path itself, as opposed to a failed lookup.
bool is_refusal(int err) {
    return err == EINVAL || err == ENAMETOOLONG;
}

// A refused path is logged.
int logged_refusal(const char* path, int rc) {
    if (rc == EINVAL)
        log_error("%s: path outside the mount refused", path);
    else if (rc == ENAMETOOLONG)
        log_error("%s: name is too long", path);
    return rc;
}

// The text of a peer's path of the mount alone; 0 or the refusal.
int check_text(const char* path) {
    return logged_refusal(path, mount_path_check(path));
}

// Opens the parent folder of a peer's path beneath the mount point (0 or an
// errno).
int open_entry(const char* path, mount_entry_t* entry) {
    return logged_refusal(path, mount_entry_open(path, entry));
}

// The inode of the folder `path` (a path of the mount) resolved beneath the
// mount point; 0 or an errno.
int dir_ino(const char* path, uint64_t* ino) {
    fd_closer dir;
    int rc = mount_dir_open(path, &dir);
    struct stat st;
    // The stat is made on the open descriptor and not on the path text, so the inode is that of
    // the very folder that was opened, even if the name is replaced meanwhile.
    if (rc == 0) rc = fstat(dir.get(), &st) == 0 ? 0 : errno;
    if (rc != 0) {
        log_error("%s%s: stat, errno=%d", g_mountpoint, path, rc);
        return rc;
    }
    *ino = st.st_ino;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Metadata changes.

// `path` is a folder's path of the mount; its missing ancestors are created
// first, from the top down.
int meta_create_parent(const char* path, time_t ctime, time_t mtime, uint8_t owner_perm,
                       uint8_t invalidate_cache) {
    // Ends the recursion. It is reached when the mount point itself could not be looked up, and
    // the ENOENT then travels back through each level without a command being sent.
    if (strcmp(path, "/") == 0) return ENOENT;  // the root is the mount point's
    const char* name = file_basename(path);
    cstring_ptr parent(file_dirname(path));
    if (!parent) {
        log_error("%s: path=%s%s, file_dirname, %s", __func__, g_mountpoint, path, strerror(errno));
        return errno;
    }
    log_debug("%s: path=%s%s(parent=%s%s,filename=%s)", __func__, g_mountpoint, path, g_mountpoint,
              parent.get(), name);
    uint64_t parent_ino = 0;
    int rc = dir_ino(parent.get(), &parent_ino);
    if (is_refusal(rc)) return rc;
    if (rc != 0) {
        rc = meta_create_parent(parent.get(), ctime, mtime, owner_perm, invalidate_cache);
        if (rc != 0) return rc;
        // The new folder's inode is known only once the filesystem has created it, hence the
        // second lookup. If that fails too, parent_ino is still 0 and the command goes out with 0.
        dir_ino(parent.get(), &parent_ino);
    }
    char value[kCreateValueSize];
    // Fields are separated by slashes, which a single path component cannot contain. The order is
    // parent inode, name, type, size (0 for a folder), ctime, mtime, permission, cache flag. For
    // name docs under inode 12, with times 100 and 200, permission 7 and flag 0, the text is
    // 12/docs/, the folder type, then /0/100/200/7/0.
    const int len =
        snprintf(value, sizeof value, "%lu/%s/%u/0/%ld/%ld/%u/%u",
                 static_cast<unsigned long>(parent_ino), name, FILE_TYPE_DIR,
                 static_cast<long>(ctime), static_cast<long>(mtime), owner_perm, invalidate_cache);
    // snprintf returns the length the whole text would have needed, so a result equal to or above
    // the buffer size means the text was cut. Sending it would lose trailing fields or digits.
    if (len < 0 || static_cast<size_t>(len) >= sizeof value) {
        log_error("%s: snprintf, path=%s%s", __func__, g_mountpoint, path);
        return EOVERFLOW;
    }
    log_debug("%s: setxattr: %s, val=%s", __func__, g_mountpoint, value);
    if (set_mount_attr("trusted.zb.meta_create_or_update", value, static_cast<size_t>(len)) != 0)
        log_error("setxattr: val=%s, %s", value, strerror(errno));
    return errno;
}

namespace {

// The inode of the folder that holds `file_path` (not the root), its missing
// ancestors created first when it cannot be found; 0 when it still cannot
// be (the filesystem is told so). A path whose folders lead out of the mount
// is refused with EINVAL before any command.
int parent_ino_for_create(const char* file_path, const packet_t* p, uint64_t* parent_ino) {
    mount_entry_t entry;
    int rc = open_entry(file_path, &entry);
    if (is_refusal(rc)) return rc;
    struct stat st;
    // The usual case: the parent exists, and its inode comes from the descriptor that open_entry
    // has already opened, with no second walk of the path.
    if (rc == 0 && fstat(entry.parent.get(), &st) == 0) {
        *parent_ino = st.st_ino;
        return 0;
    }
    cstring_ptr parent(file_dirname(file_path));
    if (!parent) {
        log_error("file_dirname: %s", strerror(errno));
        return errno;
    }
    log_error("%s%s: stat, errno=%d", g_mountpoint, parent.get(), rc != 0 ? rc : errno);
    int64_t ctime = 0, mtime = 0;
    uint8_t owner_perm = 0, invalidate_cache = 0;
    // The results of these reads are not tested because meta_create_or_update has already read the
    // same fields from this packet and returned EINVAL if one was missing.
    packet_get_int64(p, fields51::kCtime, &ctime);
    packet_get_int64(p, fields51::kMtime, &mtime);
    packet_get_uint8(p, fields51::kOwnerPerm, &owner_perm);
    packet_get_uint8(p, fields51::kInvalidateCache, &invalidate_cache);
    rc = meta_create_parent(parent.get(), ctime, mtime, owner_perm, invalidate_cache);
    // Of the errors from creating the parents, only a refusal stops the request. After any other,
    // the lookup below decides: it either finds the folder or leaves the caller's 0 in place, and
    // the create command is sent in both cases.
    if (is_refusal(rc)) return rc;
    dir_ino(parent.get(), parent_ino);
    return 0;
}

}  // namespace

int meta_create_or_update(packet_t* p) {
    const char* file_path = string_field(p, fields51::kPath);
    uint8_t type = 0, owner_perm = 0, invalidate_cache = 0;
    uint64_t size = 0;
    int64_t ctime = 0, mtime = 0;
    // The chain stops at the first field that cannot be read, so past this test each variable
    // holds a value from the packet.
    if (!file_path || packet_get_uint8(p, fields51::kType, &type) ||
        packet_get_uint64(p, fields51::kSize, &size) ||
        packet_get_int64(p, fields51::kCtime, &ctime) ||
        packet_get_int64(p, fields51::kMtime, &mtime) ||
        packet_get_uint8(p, fields51::kOwnerPerm, &owner_perm) ||
        packet_get_uint8(p, fields51::kInvalidateCache, &invalidate_cache))
        return EINVAL;
    log_debug("%s: file_path=%s, filetype=%u", file_path, file_path, type);
    cstring_ptr full = full_path_of(file_path);
    if (!full) {
        log_error("%s: get_full_file_path, errno=%d", file_path, errno);
        return errno;
    }
    if (strlen(full.get()) > kMaxFullPath) {
        log_error("%s: name is too long", full.get());
        return ENAMETOOLONG;
    }
    char value[kCreateValueSize];
    int len;
    if (strcmp(file_path, "/") == 0) {
        // The root has no parent folder and no name of its own, so parent inode 0 and the name _
        // stand in their places. The remaining fields follow the same order as for other entries.
        len = snprintf(value, sizeof value, "0/_/%u/%lu/%ld/%ld/%u/%u", type,
                       static_cast<unsigned long>(size), static_cast<long>(ctime),
                       static_cast<long>(mtime), owner_perm, invalidate_cache);
    } else {
        const char* name = file_basename(file_path);
        // Tested before parent_ino_for_create, so a name that is too long does not cause missing
        // parent folders to be created for an entry that will then be rejected.
        if (strlen(name) > kMaxFileName) return ENAMETOOLONG;
        uint64_t parent_ino = 0;
        const int rc = parent_ino_for_create(file_path, p, &parent_ino);
        if (rc != 0) return rc;
        len = snprintf(value, sizeof value, "%lu/%s/%u/%lu/%ld/%ld/%u/%u",
                       static_cast<unsigned long>(parent_ino), name, type,
                       static_cast<unsigned long>(size), static_cast<long>(ctime),
                       static_cast<long>(mtime), owner_perm, invalidate_cache);
    }
    if (len < 0 || static_cast<size_t>(len) >= sizeof value) {
        log_error("%s: snprintf, file_path=%s, errno=%d", full.get(), file_path, errno);
        return EOVERFLOW;
    }
    log_debug("setxattr: val=%s", value);
    if (set_mount_attr("trusted.zb.meta_create_or_update", value, static_cast<size_t>(len)) != 0)
        log_error("setxattr: name=%s, val=%s, %s", "trusted.zb.meta_create_or_update", value,
                  strerror(errno));
    // This is 0 after a successful command because set_mount_attr clears errno just before the
    // call. Do not place another call that may set errno between the two.
    return errno;
}

// The command names the entry by its old name, the new parent's inode and the new name, and is
// sent to the old parent folder. Moving /a/x.txt to /b/y.txt, where /b has inode 34, sends
// x.txt/34/y.txt to /a. The new parent is therefore resolved first, since its inode is part of the
// text.
int meta_rename(packet_t* p) {
    const char* oldpath = string_field(p, fields52::kOldPath);
    const char* newpath = string_field(p, fields52::kNewPath);
    if (!oldpath || !newpath) return EINVAL;
    const char* old_filename = file_basename(oldpath);
    const char* new_filename = file_basename(newpath);
    cstring_ptr old_full = full_path_of(oldpath);
    if (!old_full) {
        log_error("%s: get_full_file_path, errno=%d", oldpath, errno);
        return errno;
    }
    cstring_ptr new_full = full_path_of(newpath);
    if (!new_full) {
        log_error("%s: get_full_file_path, errno=%d", newpath, errno);
        return errno;
    }
    // The root is the mount point: it has no folder to move it from or to.
    if (strcmp(oldpath, "/") == 0 || strcmp(newpath, "/") == 0) {
        log_error("%s: path outside the mount refused",
                  strcmp(oldpath, "/") == 0 ? oldpath : newpath);
        return EINVAL;
    }
    log_debug("%s: old_fullpath=%s, new_fullpath=%s", __func__, old_full.get(), new_full.get());
    // The two parent texts appear in log lines only. The folders that the command uses are opened
    // separately, from the paths of the mount.
    cstring_ptr old_parent(file_dirname(old_full.get()));
    if (!old_parent) {
        log_error("%s: file_dirname, errno=%d", old_full.get(), errno);
        return errno;
    }
    cstring_ptr new_parent(file_dirname(new_full.get()));
    if (!new_parent) {
        log_error("%s: file_dirname, errno=%d", new_full.get(), errno);
        return errno;
    }
    // Both texts are judged before either is looked up.
    for (const char* path : {oldpath, newpath}) {
        // Without this pass, a missing destination folder would return its lookup error first and
        // hide the refusal of a bad old path.
        const int rc = check_text(path);
        if (rc != 0) return rc;
    }
    // Missing parents are not created for a rename.
    mount_entry_t new_entry;
    int rc = open_entry(newpath, &new_entry);
    struct stat new_parent_st;
    // Folds the fstat failure into rc, so one test below covers both a parent that cannot be
    // opened and one that cannot be read.
    if (rc == 0) rc = fstat(new_entry.parent.get(), &new_parent_st) == 0 ? 0 : errno;
    if (rc != 0) {
        if (!is_refusal(rc)) log_error("%s: get_ino_from_attr,errno=%d", new_parent.get(), rc);
        return rc;
    }
    char value[kRenameValueSize];
    const int len = snprintf(value, sizeof value, "%s/%lu/%s", old_filename,
                             static_cast<unsigned long>(new_parent_st.st_ino), new_filename);
    if (len < 0 || static_cast<size_t>(len) >= sizeof value) {
        log_error("%s: snprintf, path=%s, errno=%d", __func__, oldpath, errno);
        return EOVERFLOW;
    }
    // The command goes to the folder that holds the entry now, reached
    // through its descriptor.
    mount_entry_t old_entry;
    rc = open_entry(oldpath, &old_entry);
    if (rc == 0) {
        log_debug("%s: setxattr: %s, val=%s", __func__, old_parent.get(), value);
        // The temporary string returned by mount_parent_path lives until the end of the full
        // expression, so its c_str() stays valid during the call. Storing that pointer for later
        // use would leave it dangling.
        if (lsetxattr(mount_parent_path(old_entry).c_str(), "trusted.zb.meta_rename", value,
                      static_cast<size_t>(len), 0) != 0)
            rc = errno;
    }
    if (rc != 0 && !is_refusal(rc))
        log_error("setxattr: path=%s, val=%s, %s", old_parent.get(), value, strerror(rc));
    return rc;
}

// The deletion is requested by reading an attribute of the entry: the read itself is the command.
// The answer in the buffer is not looked at, and only a negative result counts as failure, so an
// answer of any length that fits is a success.
int meta_delete(packet_t* p) {
    const char* file_path = string_field(p, fields53::kPath);
    if (!file_path) return EINVAL;
    log_debug("%s: file_path=%s", __func__, file_path);
    cstring_ptr full = full_path_of(file_path);
    if (!full) {
        log_error("%s: get_full_file_path, errno=%d", file_path, errno);
        return errno;
    }
    mount_entry_t entry;
    int rc = open_entry(file_path, &entry);
    if (is_refusal(rc)) return rc;
    char buffer[256] = {};
    if (rc == 0 && lgetxattr(mount_entry_path(entry).c_str(), "trusted.zb.meta_delete", buffer,
                             sizeof buffer) < 0)
        rc = errno;
    if (rc != 0) log_error("getxattr: path=%s, %s", full.get(), strerror(rc));
    return rc;
}

// ---------------------------------------------------------------------------
// States, attributes and events.

int change_state(packet_t* p) {
    uint8_t state = 0;
    if (packet_get_uint8(p, fields58::kState, &state) != 0) return EINVAL;
    // The state is an 8-bit value, so the text is at most 255, three digits and the NUL, and needs
    // no test for truncation.
    char text[8];
    const int len = snprintf(text, sizeof text, "%d", state);
    log_debug("%s: setxattr: %s, val=%s", __func__, g_mountpoint, text);
    if (set_mount_attr("trusted.zb.state", text, static_cast<size_t>(len)) < 0)
        log_error("setxattr: val=%s,%s", text, strerror(errno));
    return errno;
}

namespace {

// The filesystem is addressed by inode, so the path is resolved to one and both inode and value
// are put into the attribute name. Inode 77 with value 50 gives trusted.zb.upload_progress_77_50,
// which is then read on the mount point.
int set_upload_progress(const char* file_path, const char* value) {
    cstring_ptr full = full_path_of(file_path);
    if (!full) {
        log_error("%s: get_fullpath, errno=%d", file_path, errno);
        return errno;
    }
    mount_entry_t entry;
    int rc = open_entry(file_path, &entry);
    if (is_refusal(rc)) return rc;
    struct stat st;
    if (rc == 0) rc = mount_entry_stat(entry, &st);
    if (rc != 0) {
        // Whatever the lookup error was, apart from a refusal, the peer is told ENOENT.
        errno = ENOENT;
        log_error("%s: set upload progress, errno=%d", full.get(), errno);
        return ENOENT;
    }
    char name[128];
    snprintf(name, sizeof name, "%s_%lu_%s", "trusted.zb.upload_progress",
             static_cast<unsigned long>(st.st_ino), value);
    char buffer[8];
    errno = 0;
    if (getxattr(g_mountpoint, name, buffer, sizeof buffer) != 0) {
        // Success is an empty answer. A positive length is unexpected but leaves errno at 0, and
        // since errno is the result, it would pass for success without EPROTO.
        if (errno == 0) errno = EPROTO;
        log_error("%s: set upload progress, name=%s, errno=%d", full.get(), name, errno);
    }
    return errno;
}

}  // namespace

// Accepts three attribute names. Two describe the whole mount and are written to the mount point
// as given, so the path is required but otherwise used only in the log. Upload progress concerns
// one entry and does resolve the path. Other names get EOPNOTSUPP.
int set_extentd_attribute(packet_t* p) {
    const char* file_path = string_field(p, fields59::kPath);
    const char* name = string_field(p, fields59::kName);
    const char* value = string_field(p, fields59::kValue);
    if (!file_path || !name || !value) return EINVAL;
    log_debug("%s: path=%s, name=%s", __func__, file_path, name);
    if (strcmp(name, "trusted.zb.global_error") == 0 ||
        strcmp(name, "trusted.zb.init_sync_finish") == 0) {
        if (set_mount_attr(name, value, strlen(value)) != 0)
            log_error("%s: name=%s, errno=%d", g_mountpoint, name, errno);
        return errno;
    }
    if (strcmp(name, "trusted.zb.upload_progress") == 0)
        return set_upload_progress(file_path, value);
    errno = EOPNOTSUPP;
    return EOPNOTSUPP;
}

int remove_extentd_attribute(packet_t* p) {
    const char* file_path = string_field(p, fields60::kPath);
    const char* name = string_field(p, fields60::kName);
    if (!file_path || !name) return EINVAL;
    log_debug("%s: path=%s,name=%s", __func__, file_path, name);
    cstring_ptr full = full_path_of(file_path);
    if (!full) {
        log_error("%s: get_full_file_path, errno=%d", file_path, errno);
        return errno;
    }
    mount_entry_t entry;
    int rc = open_entry(file_path, &entry);
    if (is_refusal(rc)) return rc;
    // Unlike the set and get handlers, this one acts on the entry itself, reached through its
    // parent's descriptor. If the entry was not found, the call is skipped and the lookup error is
    // returned.
    if (rc == 0 && lremovexattr(mount_entry_path(entry).c_str(), name) < 0) rc = errno;
    if (rc != 0) log_error("removexattr: fullpath=%s, name=%s, errno=%d", full.get(), name, rc);
    return rc;
}

// Returns a heap buffer that the caller must free, or null with the reason in *errno_out, which is
// written on each way out.
char* get_extentd_attribute(packet_t* p, int* errno_out) {
    const char* file_path = string_field(p, fields65::kPath);
    const char* name = string_field(p, fields65::kName);
    if (!file_path || !name) {
        *errno_out = EINVAL;
        return nullptr;
    }
    log_debug("%s: path=%s, name=%s", __func__, file_path, name);
    cstring_ptr full = full_path_of(file_path);
    if (!full) {
        log_error("%s: get_fullpath, errno=%d", file_path, errno);
        *errno_out = errno;
        return nullptr;
    }
    // The read is on the mount point; the path is only checked.
    mount_entry_t entry;
    const int rc = open_entry(file_path, &entry);
    // Lookup errors other than a refusal are ignored on purpose of the read below, which does not
    // need the entry: a path that does not exist can still get an answer.
    if (is_refusal(rc)) {
        *errno_out = rc;
        return nullptr;
    }
    constexpr size_t kValueSize = 512;
    // One zeroed byte more than getxattr may fill keeps the value NUL-terminated, even at the full
    // 512 bytes. A longer value fails with ERANGE instead of being cut.
    cstring_ptr buffer(static_cast<char*>(calloc(1, kValueSize + 1)));
    if (!buffer) {
        log_error("%s: calloc, errno=%d", file_path, errno);
        *errno_out = errno;
        return nullptr;
    }
    if (getxattr(g_mountpoint, name, buffer.get(), kValueSize) < 0) {
        log_error("%s: get xattr from fuse, name=%s, errno=%d", full.get(), name, errno);
        *errno_out = errno;
        return nullptr;
    }
    *errno_out = 0;
    return buffer.release();
}

namespace {

// Commands whose answer is never read: any value counts as a failure.
void issue_event(uint64_t ino, const char* name) {
    char buffer[64];
    // start_upload and complete_download return errno after this call, so a value left from
    // earlier work must not remain in it.
    errno = 0;
    if (getxattr(g_mountpoint, name, buffer, sizeof buffer) != 0)
        log_error("ino=%llu: getxattr: name=%s, errno=%d", static_cast<unsigned long long>(ino),
                  name, errno);
}

}  // namespace

int start_upload(uint64_t ino) {
    char name[64];
    snprintf(name, sizeof name, "%s.%lu", "trusted.zb.start_upload",
             static_cast<unsigned long>(ino));
    issue_event(ino, name);
    return errno;
}

int complete_download(uint64_t ino, uint8_t statusidx) {
    // The longest name is 29 characters of prefix, 20 digits of inode, a dot and 3 digits of
    // status, 53 in total, so it fits with its NUL. Inode 77 with status 2 gives
    // trusted.zb.complete_download.77.2.
    char name[64];
    snprintf(name, sizeof name, "%s.%lu.%u", "trusted.zb.complete_download",
             static_cast<unsigned long>(ino), statusidx);
    issue_event(ino, name);
    return errno;
}

void may_request_resync_and_resend_and_pin(void) {
    struct trigger {
        const char *log, *name, *failure;
    };
    static const trigger triggers[] = {
        {"trigger resync", "trusted.zb.resync", "resync"},
        {"trigger resend", "trusted.zb.resend", "resend"},
        {"trigger file tasks", "trusted.zb.run_file_task", "run pin"},
    };
    // The commands run in table order. A failure is logged and does not stop the next one, and
    // nothing is reported to the caller. Here an answer with content is accepted, as only a
    // negative result is a failure.
    for (const trigger& t : triggers) {
        log_info("%s", t.log);
        char buffer[32];
        if (getxattr(g_mountpoint, t.name, buffer, sizeof buffer) < 0)
            log_error("%s, errno=%d", t.failure, errno);
    }
}

// A failed command is logged but still returns 0; EINVAL is returned only when the speed field
// cannot be read. The dispatcher has answered the peer before this runs and ignores the result.
int notify_download_speed(packet_t* p) {
    uint64_t speed = 0;
    if (packet_get_uint64(p, fields66::kSpeed, &speed) != 0) return EINVAL;
    char name[128];
    snprintf(name, sizeof name, "trusted.zb.download_speed.%lu", static_cast<unsigned long>(speed));
    char buffer[4];
    if (getxattr(g_mountpoint, name, buffer, sizeof buffer) != 0)
        log_error("%s: notify download speed %llu", g_mountpoint,
                  static_cast<unsigned long long>(speed));
    return 0;
}

// ---------------------------------------------------------------------------
// Queueing and the worker.

int request_fuse(int64_t asevid, const packet_t* p_req) {
    log_debug("op=%d: handle to-fuse packet", p_req->op);
    // The caller keeps its own packet, and the worker handles the request later, so the event
    // needs a copy with its own lifetime.
    packet_t* copy = packet_parse(p_req->s->buf, p_req->size);
    if (!copy) {
        log_error("op=%d: packet_parse, errno=%d", p_req->op, errno);
        return -1;
    }
    agent_client_event_t* acev = acev_create(asevid, p_req->op, p_req->req, copy, -1);
    if (!acev) {
        log_error("op=%d: acev_create, errno=%d", p_req->op, errno);
        // No event exists yet to carry the copy, so it is destroyed directly. Once acev_create has
        // succeeded, the failure path below releases the event instead.
        packet_destroy(copy);
        return -1;
    }
    if (async_request(&g_fuse_ctx, acev) < 0) {
        log_error("op=%d: async_request to fuse, errno=%d", p_req->op, errno);
        acev_release(acev);
        return -1;
    }
    return 0;
}

// Ends the life of the event: it must be called once per request, and acev must not be touched
// afterwards. A negative asevid means there is nobody to answer, but the result is still counted
// and the event still released.
void respond_to_caller(agent_client_event_t* acev, int errno_out, const char* msg_out) {
    log_info("%s: asevid=%lld", "respond_to_caller", static_cast<long long>(acev->asevid));
    metrics_count_fs_result(acev->op_from, errno_out);
    if (acev->asevid >= 0) respond_back_by_acev(acev, errno_out, msg_out, "respond_to_caller");
    acev_release(acev);
}

namespace {

void handle_notify(agent_client_event_t* acev, packet_t* p) {
    download_notice_t n;
    if (decode_download_notice(p, &n) != 0) {
        log_error("op=%d: malformed notice", p->op);
        respond_to_caller(acev, EINVAL, nullptr);
        return;
    }
    const syncagent_status_t statusidx = statuscode2idx(n.status);
    // The peer is answered before the event is acted on, so a 0 says that the notice was well
    // formed, not that the work succeeded. An event without a case below also gets 0. From here on
    // only n, p and statusidx may be used.
    respond_to_caller(acev, 0, nullptr);
    switch (n.event) {
        case START_UPLOAD:
            start_upload(n.ino);
            break;
        case COMPLETE_DOWNLOAD:
            finish_decoded_download(&n, p);
            complete_download(n.ino, static_cast<uint8_t>(statusidx));
            break;
        case COMPLETE_UPLOAD:
            complete_upload(n.ino, n.mtime, statusidx);
            break;
        default:
            break;
    }
}

// A path that could act outside the mount is refused with EINVAL, one no
// system call could take with ENAMETOOLONG; an entry that cannot be found
// answers ENOENT.
void answer_cache_path(agent_client_event_t* acev, const packet_t* p) {
    const char* path = string_field(p, fields57::kPath);
    // Cleared so that the is_refusal test below judges what file2cache reported and not a leftover
    // from an earlier request on this thread.
    errno = 0;
    cstring_ptr cache(path ? file2cache(path) : nullptr);
    if (cache)
        respond_to_caller(acev, 0, cache.get());
    else
        respond_to_caller(acev, !path ? EINVAL : is_refusal(errno) ? errno : ENOENT, nullptr);
}

}  // namespace

void handle_fuse_req(agent_client_event_t* acev, request_client_t*) {
    // The packet is taken out of the event because several cases still read it after
    // respond_to_caller has released acev. It is destroyed on each return from this function, and
    // clearing p_to keeps the event from referring to it. p_to must not be null on entry, as p is
    // used without a test.
    std::unique_ptr<packet_t, void (*)(packet_t*)> packet(acev->p_to, packet_destroy);
    acev->p_to = nullptr;
    packet_t* p = packet.get();
    log_info("%s: asevid=%lld, acev=%p", "handle_fuse_req", static_cast<long long>(acev->asevid),
             static_cast<void*>(acev));
    switch (p->op) {
        case KRPC_FS_API_META_CREATE_OR_UPDATE:
            return respond_to_caller(acev, meta_create_or_update(p), nullptr);
        case KRPC_FS_API_META_RENAME:
            return respond_to_caller(acev, meta_rename(p), nullptr);
        case KRPC_FS_API_META_DELETE:
            return respond_to_caller(acev, meta_delete(p), nullptr);
        case KRPC_FS_API_CHANGE_STATE:
            return respond_to_caller(acev, change_state(p), nullptr);
        case KRPC_FS_API_SETXATTR:
            return respond_to_caller(acev, set_extentd_attribute(p), nullptr);
        case KRPC_FS_API_REMOVEXATTR:
            return respond_to_caller(acev, remove_extentd_attribute(p), nullptr);
        case KRPC_FS_API_NOTIFY:
            return handle_notify(acev, p);
        case KRPC_FS_API_PARTIAL_DOWNLOAD_READY:
            // Answered first, so the peer does not wait for the callback. The same order holds for
            // the refresh, streaming and speed cases, and none of them can report a later failure
            // to the peer.
            respond_to_caller(acev, 0, nullptr);
            return finish_waiting_download_callback(p);
        case KRPC_FS_API_REFRESH_FOLDER_COMPLETE:
            respond_to_caller(acev, 0, nullptr);
            return finish_waiting_refresh_folder_callback(p);
        case KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD:
            respond_to_caller(acev, 0, nullptr);
            return finish_waiting_streaming_download(p);
        case KRPC_FS_API_GET_CACHE_PATH:
            return answer_cache_path(acev, p);
        case KRPC_FS_API_SYNCAGENT_READY:
            // Unlike the notices above, the three triggers run to the end before the peer gets its
            // answer, which is 0 whatever their outcome.
            may_request_resync_and_resend_and_pin();
            return respond_to_caller(acev, 0, nullptr);
        case KRPC_FS_API_GETXATTR_FROM_FUSE: {
            int err = 0;
            // Takes ownership of the returned buffer and keeps it alive until respond_to_caller is
            // done. On failure it is null and err carries the reason.
            cstring_ptr value(get_extentd_attribute(p, &err));
            return respond_to_caller(acev, err, value.get());
        }
        case KRPC_FS_API_NOTIFY_DOWNLOAD_SPEED:
            respond_to_caller(acev, 0, nullptr);
            notify_download_speed(p);
            return;
        default:
            log_error("unexpected API: %d", p->op);
            return respond_to_caller(acev, EINVAL, nullptr);
    }
}
