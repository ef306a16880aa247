/*
 * Turns extended-attribute calls into agent commands, test hooks or plain stored attributes. A
 * get, set or remove first passes injected_failure, which may hold or fail it, then runs against
 * the tree, and finally goes to the command log; a successful get may have its answer replaced on
 * the way. Gets and sets of test names branch off before all this, so hooks still work while a
 * command is held. The tree changes first and reports new entries or dropped inodes, and the cache
 * files are then made or removed to match. commands_setup has to run before any other entry point.
 */
#include "commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "agent_link.h"
#include "zbcommon/log.h"
#include "zbcommon/status.h"

namespace zbfs {
namespace {

const std::string TEST_PREFIX = "trusted.zb.test.";

// The tree and the cache table are borrowed from the caller of commands_setup and used without a
// null check, so both must outlive every call.
tree* g_tree = nullptr;
const cachefile_ops_t* g_cache = nullptr;
std::string g_cachedir;

// Guards the three hook maps and g_held_calls, and is the mutex that g_hold_cv waits with. It is
// not held while a command runs.
std::mutex g_hooks_mu;
std::map<std::string, int> g_fail;            // command or attribute name -> errno
std::map<std::string, std::string> g_answer;  // command name -> answer text
// Commands held at their start until the test lets them go, and how many
// calls wait there now.
std::map<std::string, bool> g_hold;
int g_held_calls = 0;
std::condition_variable g_hold_cv;

// Guards writing and truncating the log, so that lines of concurrent calls stay whole. It is
// separate from g_hooks_mu, and the two are not held together.
std::mutex g_log_mu;
// Stays -1 when no log path is given; calls then reach only the debug log.
int g_log_fd = -1;

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// ---- the command log ----

std::string escape(const std::string& s) {
    // Works byte by byte and leaves only printable ASCII, so a tab or newline in a value cannot
    // break the line format. A tab becomes \x09 and the UTF-8 bytes c3 a9 become \xc3\xa9;
    // doubling the backslash keeps the result reversible.
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c > 0x7e) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// One line per call: call, path, name, value, then "=answer" or "!errno".
void log_call(const char* call, const char* path, const std::string& name, const std::string& value,
              int rc, const std::string& answer) {
    // The line is built before the lock is taken and goes out in one write. A result of -2 ends
    // the line with "!2", while success with answer "1" ends it with "=1". A failed log write does
    // not change the result of the call.
    std::string line = std::string(call) + "\t" + escape(path) + "\t" + escape(name) + "\t" +
                       escape(value) + "\t" +
                       (rc < 0 ? "!" + std::to_string(-rc) : "=" + escape(answer)) + "\n";
    log_debug("%s", line.c_str());
    std::lock_guard lock(g_log_mu);
    if (g_log_fd >= 0 && write(g_log_fd, line.data(), line.size()) < 0)
        log_error("command log: write, errno=%d", errno);
}

int clear_log() {
    std::lock_guard lock(g_log_mu);
    // The file is opened with O_APPEND, so the next line lands at the new end, at offset 0, and
    // not after a gap of zeros. With no log open this succeeds without doing anything.
    if (g_log_fd >= 0 && ftruncate(g_log_fd, 0) != 0) return -errno;
    return 0;
}

// Calls of the kernel itself (capabilities, ACLs) are not commands.
bool logged(const std::string& name) {
    return !starts_with(name, "security.") && !starts_with(name, "system.");
}

// ---- argument parsing ----

std::vector<std::string> split(const std::string& s, char sep) {
    // Empty parts are kept: "a//b" gives three parts and an empty string gives one. The count is
    // thus one more than the number of separators, which is what callers check.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

bool parse_u64(const std::string& s, uint64_t* out, int base = 10) {
    // strtoull itself would accept a sign and turn "-1" into the largest value, so signs are
    // refused up front.
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
    char* end = nullptr;
    // strtoull does not reset errno on success, so an older error would otherwise look like an
    // overflow here.
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, base);
    if (errno || *end) return false;
    *out = v;
    return true;
}

// Same checks as parse_u64, except that a leading minus is allowed.
bool parse_i64(const std::string& s, int64_t* out) {
    if (s.empty() || s[0] == '+' || s[0] == ' ') return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 10);
    if (errno || *end) return false;
    *out = v;
    return true;
}

// Unsigned arguments at `pattern` positions 'u', signed at 'i', hexadecimal at
// 'x'; all go into one array of 64-bit values.
bool parse_args(const std::string& text, const char* pattern, int64_t* out) {
    // An empty pattern accepts only empty text; otherwise the number of parts must equal the
    // pattern length. "7.0.4.-1" with "uuui" fills out[0] to out[3] with 7, 0, 4 and -1. `out`
    // needs room for one value per pattern letter.
    if (!*pattern) return text.empty();
    std::vector<std::string> parts = split(text, '.');
    if (parts.size() != strlen(pattern)) return false;
    for (size_t i = 0; i < parts.size(); ++i) {
        uint64_t u = 0;
        if (pattern[i] == 'i') {
            if (!parse_i64(parts[i], &out[i])) return false;
            continue;
        }
        if (!parse_u64(parts[i], &u, pattern[i] == 'x' ? 16 : 10)) return false;
        // The bits are kept, so an inode number above INT64_MAX comes back unchanged when a
        // command casts it to uint64_t again.
        out[i] = static_cast<int64_t>(u);
    }
    return true;
}

// Failures are only logged: the tree has already let these inodes go, and callers report the
// tree's result.
void remove_cache_files(const std::vector<uint64_t>& inos) {
    for (uint64_t ino : inos) {
        int rc = g_cache->remove(g_cachedir.c_str(), ino);
        if (rc) log_warn("ino=%llu: remove cache file, errno=%d", (unsigned long long)ino, -rc);
    }
}

// `created` comes from the tree call just before it. Only a new entry needs a cache file, and the
// view is read after that call so that time, state and dirty flag match the entry as it now
// stands.
int create_cache_file(uint64_t ino, bool created) {
    if (!created) return 0;
    file_view f;
    int rc = g_tree->view(ino, &f);
    return rc ? rc : g_cache->create(g_cachedir.c_str(), ino, f.mtime, f.state, f.dirty);
}

// ---- getxattr commands on the mount point ----

using command_fn = int (*)(const int64_t* a, std::string* answer);

int cmd_get_file_state(const int64_t* a, std::string* answer) {
    int state = 0;
    int rc = g_tree->file_state(static_cast<uint64_t>(a[0]), &state);
    if (rc == 0) *answer = std::to_string(state);
    return rc;
}

int cmd_get_chunk_state(const int64_t* a, std::string* answer) {
    int state = 0;
    int rc = g_tree->chunk_state(static_cast<uint64_t>(a[0]), static_cast<uint64_t>(a[1]), &state);
    if (rc == 0) *answer = std::to_string(state);
    return rc;
}

// The single-chunk form of cmd_set_chunks_state: the count is fixed at 1, so the state sits in
// a[2] instead of a[3].
int cmd_set_chunk_state(const int64_t* a, std::string*) {
    if (a[2] >= CHUNKMAP_MAX) return -EINVAL;
    bool created = false;
    uint64_t ino = static_cast<uint64_t>(a[0]);
    int rc =
        g_tree->set_chunks(ino, static_cast<uint64_t>(a[1]), 1, static_cast<int>(a[2]), &created);
    return rc ? rc : create_cache_file(ino, created);
}

int cmd_set_chunks_state(const int64_t* a, std::string*) {
    if (a[3] >= CHUNKMAP_MAX) return -EINVAL;
    bool created = false;
    uint64_t ino = static_cast<uint64_t>(a[0]);
    int rc = g_tree->set_chunks(ino, static_cast<uint64_t>(a[1]), static_cast<uint64_t>(a[2]),
                                static_cast<int>(a[3]), &created);
    return rc ? rc : create_cache_file(ino, created);
}

int cmd_set_chunk_readdone(const int64_t* a, std::string*) {
    bool created = false;
    uint64_t ino = static_cast<uint64_t>(a[0]);
    int rc = g_tree->set_readdone(ino, static_cast<uint64_t>(a[1]), &created);
    return rc ? rc : create_cache_file(ino, created);
}

// The entry and its cache file must exist before space is reserved, hence the order of the steps.
// A test's preset replaces only the answer, after the real allocation has succeeded: if the store
// returns 1 and the preset is -5, the answer is "-5"; without a preset it is "1". A failed
// allocation is returned whatever the preset.
int cmd_allocate_space(const int64_t* a, std::string* answer) {
    uint64_t ino = static_cast<uint64_t>(a[0]);
    bool created = false;
    int rc = g_tree->ensure_entry(ino, &created);
    if (rc) return rc;
    if ((rc = create_cache_file(ino, created)) != 0) return rc;
    int change = g_cache->allocate(g_cachedir.c_str(), ino, static_cast<uint64_t>(a[1]),
                                   static_cast<uint64_t>(a[2]), static_cast<unsigned>(a[4]));
    if (change < 0) return change;
    std::optional<int> preset;
    rc = g_tree->priority_change(ino, &preset);
    if (rc == 0) *answer = std::to_string(preset.value_or(change));
    return rc;
}

int cmd_complete_upload(const int64_t* a, std::string*) {
    uint64_t ino = static_cast<uint64_t>(a[0]);
    bool created = false;
    int rc = g_tree->complete_upload(ino, static_cast<int>(a[2]), &created);
    if (rc == 0) rc = create_cache_file(ino, created);
    // The tree is told of every outcome, but the cache store only of ZB_STATUSIDX_OK; after any
    // other status it still counts the changes as not uploaded.
    if (rc || a[2] != ZB_STATUSIDX_OK) return rc;
    // Viewed after complete_upload, so the size given to the store is the tree's current one.
    file_view f;
    rc = g_tree->view(ino, &f);
    return rc ? rc : g_cache->uploaded(g_cachedir.c_str(), ino, f.size);
}

// The cache store is involved only if this call made a new entry; the same goes for
// cmd_start_upload.
int cmd_complete_download(const int64_t* a, std::string*) {
    uint64_t ino = static_cast<uint64_t>(a[0]);
    bool created = false;
    int rc = g_tree->complete_download(ino, static_cast<unsigned>(a[1]), &created);
    return rc ? rc : create_cache_file(ino, created);
}

int cmd_start_upload(const int64_t* a, std::string*) {
    uint64_t ino = static_cast<uint64_t>(a[0]);
    bool created = false;
    int rc = g_tree->start_upload(ino, &created);
    return rc ? rc : create_cache_file(ino, created);
}

// Events whose only effect here is the command log.
int cmd_record(const int64_t*, std::string*) {
    return 0;
}

// Each pattern letter fills the array slot of the same position, so a change to `args` must go
// together with the indexes that `run` reads.
struct command {
    const char* name;
    const char* args;  // parse_args pattern; "" for none
    command_fn run;
};

const command COMMANDS[] = {
    {"trusted.zb.get_file_state", "ui", cmd_get_file_state},
    {"trusted.zb.set_chunk_state", "uuui", cmd_set_chunk_state},
    {"trusted.zb.set_chunks_state", "uuuui", cmd_set_chunks_state},
    {"trusted.zb.set_chunk_readdone", "uui", cmd_set_chunk_readdone},
    {"trusted.zb.get_chunk_state", "uui", cmd_get_chunk_state},
    {"trusted.zb.allocate_space", "uuuix", cmd_allocate_space},
    {"trusted.zb.complete_upload", "uii", cmd_complete_upload},
    {"trusted.zb.complete_download", "uu", cmd_complete_download},
    {"trusted.zb.start_upload", "u", cmd_start_upload},
    {"trusted.zb.download_speed", "u", cmd_record},
    {"trusted.zb.resync", "", cmd_record},
    {"trusted.zb.resend", "", cmd_record},
    {"trusted.zb.run_file_task", "", cmd_record},
};

// The command name must be followed by the end or by a dot, so the order of the table does not
// matter. "trusted.zb.start_upload.12" matches with args "12". The bare "trusted.zb.start_upload"
// does not, nor does "trusted.zb.resync.1", because the presence of arguments must agree with the
// pattern; run_getxattr then treats such names as plain attributes.
const command* find_command(const std::string& name, std::string* args) {
    for (const command& c : COMMANDS) {
        size_t n = strlen(c.name);
        if (name.compare(0, n, c.name) != 0) continue;
        if (name.size() == n && c.args[0] == '\0') {
            args->clear();
            return &c;
        }
        if (name.size() > n && name[n] == '.' && c.args[0] != '\0') {
            *args = name.substr(n + 1);
            return &c;
        }
    }
    return nullptr;
}

// "trusted.zb.upload_progress_<ino>_<text>": the progress text is free.
int upload_progress(const std::string& rest) {
    // Only the first underscore separates, so the text may contain more of them: "12_a_b" is inode
    // 12 with text "a_b". The text is not kept; the result is what the tree's exists reports.
    size_t sep = rest.find('_');
    uint64_t ino = 0;
    if (sep == std::string::npos || !parse_u64(rest.substr(0, sep), &ino)) return -EINVAL;
    return g_tree->exists(ino);
}

// ---- test hooks ----

int parse_name_value(const std::string& value, std::string* name, std::string* rest) {
    // Splits at the first equals sign: "a=b=c" gives name "a" and rest "b=c". The name may not be
    // empty but the rest may, which hook_answer uses to remove an entry.
    size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0) return -EINVAL;
    *name = value.substr(0, eq);
    *rest = value.substr(eq + 1);
    return 0;
}

// Takes "NAME=ERRNO": "trusted.zb.resync=5" makes every later resync fail with errno 5, and
// "trusted.zb.resync=0" ends that.
int hook_fail(const std::string& value) {
    std::string name, text;
    uint64_t err = 0;
    if (parse_name_value(value, &name, &text) || !parse_u64(text, &err) || err > 4095)
        return -EINVAL;
    // The kernel stops sending any extended-attribute call after one ENOSYS.
    if (err == ENOSYS) return -EINVAL;
    std::lock_guard lock(g_hooks_mu);
    if (err)
        g_fail[name] = static_cast<int>(err);
    else
        g_fail.erase(name);
    return 0;
}

// "NAME=1" holds calls of NAME at their start, "NAME=0" lets them go.
int hook_hold(const std::string& value) {
    std::string name, text;
    if (parse_name_value(value, &name, &text) || (text != "0" && text != "1")) return -EINVAL;
    std::lock_guard lock(g_hooks_mu);
    if (text == "1")
        g_hold[name] = true;
    else
        g_hold.erase(name);
    // Waiters may be held under different names, so all are woken and each checks its own again.
    g_hold_cv.notify_all();
    return 0;
}

// Takes "NAME=TEXT". For a command, NAME is the table name without arguments, since
// override_answer looks up that key.
int hook_answer(const std::string& value) {
    std::string name, text;
    if (parse_name_value(value, &name, &text)) return -EINVAL;
    std::lock_guard lock(g_hooks_mu);
    if (text.empty())
        g_answer.erase(name);
    else
        g_answer[name] = text;
    return 0;
}

// Addresses the file by path, and the tree hands back its inode number so that a newly made entry
// gets its cache file.
int hook_file_state(const char* path, const std::string& value) {
    uint64_t state = 0, ino = 0;
    bool created = false;
    if (!parse_u64(value, &state) || state > 255) return -EINVAL;
    int rc = g_tree->preset_state(path, static_cast<int>(state), &created, &ino);
    return rc ? rc : create_cache_file(ino, created);
}

// "INDEX=STATE" or "FIRST-LAST=STATE".
int hook_chunk_state(const char* path, const std::string& value) {
    std::string range, text;
    uint64_t first = 0, last = 0, state = 0, ino = 0;
    if (parse_name_value(value, &range, &text) || !parse_u64(text, &state) || state > 255)
        return -EINVAL;
    // Without a dash the one index serves as both ends: "7=2" passes 7 and 7, "3-5=2" passes 3 and
    // 5, each with state 2.
    size_t dash = range.find('-');
    if (dash == std::string::npos) {
        if (!parse_u64(range, &first)) return -EINVAL;
        last = first;
    } else if (!parse_u64(range.substr(0, dash), &first) ||
               !parse_u64(range.substr(dash + 1), &last)) {
        return -EINVAL;
    }
    bool created = false;
    int rc = g_tree->preset_chunks(path, first, last, static_cast<int>(state), &created, &ino);
    return rc ? rc : create_cache_file(ino, created);
}

// Stores the number that cmd_allocate_space will answer for this file.
int hook_priority_change(const char* path, const std::string& value) {
    int64_t v = 0;
    if (!parse_i64(value, &v) || v < -99999 || v > 999999) return -EINVAL;
    return g_tree->preset_priority_change(path, static_cast<int>(v));
}

// The fail, answer and hold hooks act on the whole mount and are accepted only on its root; the
// others act on the file at `path`.
int test_setxattr(const char* path, const std::string& name, const std::string& value) {
    bool root = strcmp(path, "/") == 0;
    std::string hook = name.substr(TEST_PREFIX.size());
    if (root && hook == "fail") return hook_fail(value);
    if (root && hook == "answer") return hook_answer(value);
    if (root && hook == "hold") return hook_hold(value);
    if (hook == "file_state") return hook_file_state(path, value);
    if (hook == "chunk_state") return hook_chunk_state(path, value);
    if (hook == "priority_change") return hook_priority_change(path, value);
    return -EOPNOTSUPP;
}

// Some reads here act or report on the mount: clear_log empties the log, and held tells a test how
// many calls are waiting, so it can be sure that a call has arrived before it goes on.
int test_getxattr(const char* path, const std::string& name, std::string* value) {
    std::string hook = name.substr(TEST_PREFIX.size());
    value->clear();
    if (hook == "clear_log" && strcmp(path, "/") == 0) return clear_log();
    if (hook == "chunks") return g_tree->chunks_text(path, value);
    if (hook == "held" && strcmp(path, "/") == 0) {
        std::lock_guard lock(g_hooks_mu);
        *value = std::to_string(g_held_calls);
        return 0;
    }
    if (hook == "last_agent_answer" && strcmp(path, "/") == 0) {
        *value = std::to_string(agent_last_answer_ns());
        return 0;
    }
    return -EOPNOTSUPP;
}

// An injected failure for this command or attribute name, or 0; a held
// command waits here first until it is let go.
int injected_failure(const std::string& key, const std::string& name) {
    // `key` covers every call of a command and `name` just the call with these exact arguments:
    // holding "trusted.zb.start_upload" stops it for every inode, "trusted.zb.start_upload.12" for
    // inode 12 alone. Where both have a failure set, the one for `key` wins.
    std::unique_lock lock(g_hooks_mu);
    auto held = [&] { return g_hold.count(key) > 0 || g_hold.count(name) > 0; };
    if (held()) {
        ++g_held_calls;
        // The wait gives up g_hooks_mu, without which no hook could release the call. Failures are
        // looked up afterwards, so one set during the hold still applies.
        g_hold_cv.wait(lock, [&] { return !held(); });
        --g_held_calls;
    }
    for (const std::string* k : {&key, &name}) {
        auto it = g_fail.find(*k);
        if (it != g_fail.end()) return -it->second;
    }
    return 0;
}

// Called only after success, so a preset text cannot hide a failure.
void override_answer(const std::string& key, std::string* answer) {
    std::lock_guard lock(g_hooks_mu);
    auto it = g_answer.find(key);
    if (it != g_answer.end()) *answer = it->second;
}

// ---- dispatch ----

int run_getxattr(const char* path, const std::string& name, std::string* key, std::string* value) {
    bool root = strcmp(path, "/") == 0;
    std::string args;
    const command* c = root ? find_command(name, &args) : nullptr;
    if (c) {
        *key = c->name;
        // The longest pattern in COMMANDS has five letters; one of more than eight would make
        // parse_args write past the end.
        int64_t a[8] = {};
        // Runs before the arguments are parsed, so an injected error takes precedence over -EINVAL
        // for malformed ones.
        if (int rc = injected_failure(*key, name)) return rc;
        if (!parse_args(args, c->args, a)) return -EINVAL;
        return c->run(a, value);
    }
    const std::string progress = "trusted.zb.upload_progress_";
    if (root && starts_with(name, progress)) {
        *key = "trusted.zb.upload_progress";
        if (int rc = injected_failure(*key, name)) return rc;
        return upload_progress(name.substr(progress.size()));
    }
    if (!root && name == "trusted.zb.meta_delete") {
        *key = name;
        if (int rc = injected_failure(*key, name)) return rc;
        std::vector<uint64_t> dropped;
        int rc = g_tree->meta_delete(path, &dropped);
        // Done whatever rc is: the files of all inodes the tree reports as dropped have to go,
        // even if the call as a whole failed.
        remove_cache_files(dropped);
        return rc;
    }
    *key = name;
    if (int rc = injected_failure(*key, name)) return rc;
    return g_tree->xattr_get(path, name, value);
}

// "parent/name/type/size/ctime/mtime/owner_perm/invalidate_cache"
int meta_create_or_update(const std::string& value) {
    // A slash cannot occur in a file name, so it separates the fields without escaping.
    // "1/a/8/100/5/6/7/0" means parent 1, name "a", type 8, size 100, ctime 5, mtime 6, owner 7
    // and no invalidation.
    std::vector<std::string> f = split(value, '/');
    uint64_t parent = 0, type = 0, size = 0, owner = 0, invalidate = 0;
    int64_t ctime = 0, mtime = 0;
    if (f.size() != 8 || !parse_u64(f[0], &parent) || !parse_u64(f[2], &type) ||
        !parse_u64(f[3], &size) || !parse_i64(f[4], &ctime) || !parse_i64(f[5], &mtime) ||
        !parse_u64(f[6], &owner) || !parse_u64(f[7], &invalidate) || type > 255 || owner > 255 ||
        invalidate > 255)
        return -EINVAL;
    std::vector<uint64_t> dropped;
    uint64_t invalidated = 0;
    int rc =
        g_tree->meta_upsert(parent, f[1], static_cast<uint8_t>(type), size, ctime, mtime,
                            static_cast<uint8_t>(owner), invalidate != 0, &dropped, &invalidated);
    remove_cache_files(dropped);
    // 0 stands for no inode. Otherwise the tree has voided this file's content, and the cache
    // store must follow with the new mtime; its failure is logged but does not change the result.
    if (invalidated) {
        int irc = g_cache->invalidate(g_cachedir.c_str(), invalidated, mtime);
        if (irc)
            log_warn("ino=%llu: invalidate cache file, errno=%d", (unsigned long long)invalidated,
                     -irc);
    }
    return rc;
}

// "old_name/new_parent_ino/new_name", on the directory holding old_name.
int meta_rename(const char* path, const std::string& value) {
    // "a/5/b" on a directory moves its entry "a" into the directory with inode 5 as "b". An inode
    // dropped by the move loses its cache file below.
    std::vector<std::string> f = split(value, '/');
    uint64_t new_parent = 0;
    if (f.size() != 3 || f[0].empty() || !parse_u64(f[1], &new_parent)) return -EINVAL;
    std::vector<uint64_t> dropped;
    int rc = g_tree->meta_rename(path, f[0], new_parent, f[2], &dropped);
    remove_cache_files(dropped);
    return rc;
}

int run_setxattr(const char* path, const std::string& name, const std::string& value) {
    // Names of set calls carry no arguments, so the same string serves as command key and full
    // name.
    if (int rc = injected_failure(name, name)) return rc;
    bool root = strcmp(path, "/") == 0;
    if (root && name == "trusted.zb.meta_create_or_update") return meta_create_or_update(value);
    if (name == "trusted.zb.meta_rename") return meta_rename(path, value);
    // Everything else, the mount's state, errors and the end of the initial
    // synchronisation among it, is kept and can be read back.
    return g_tree->xattr_set(path, name, value);
}

}  // namespace

// Takes no lock, so it belongs before the threads that serve calls. The directory string is
// copied, while the tree and table pointers are kept as given. An existing log is appended to, not
// emptied.
int commands_setup(tree* t, const cachefile_ops_t* cache, const char* cachedir,
                   const char* log_path) {
    g_tree = t;
    g_cache = cache;
    g_cachedir = cachedir;
    if (log_path && *log_path) {
        g_log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (g_log_fd < 0) return -errno;
    }
    return 0;
}

int command_getxattr(const char* path, const char* name_c, std::string* value) {
    std::string name = name_c;
    if (starts_with(name, TEST_PREFIX)) return test_getxattr(path, name, value);
    std::string key;
    // Cleared first so that a call failing early logs and returns no leftover text from the
    // caller's string.
    value->clear();
    int rc = run_getxattr(path, name, &key, value);
    if (rc == 0) override_answer(key, value);
    if (logged(name)) log_call("getxattr", path, name, "", rc, *value);
    return rc;
}

int command_setxattr(const char* path, const char* name_c, const std::string& value) {
    std::string name = name_c;
    if (starts_with(name, TEST_PREFIX)) return test_setxattr(path, name, value);
    int rc = run_setxattr(path, name, value);
    if (logged(name)) log_call("setxattr", path, name, value, rc, "");
    return rc;
}

// Unlike get and set, this does not single out test names: they pass through injection, tree and
// log like other names.
int command_removexattr(const char* path, const char* name_c) {
    std::string name = name_c;
    int rc = injected_failure(name, name);
    if (rc == 0) rc = g_tree->xattr_remove(path, name);
    if (logged(name)) log_call("removexattr", path, name, "", rc, "");
    return rc;
}

// Listing goes straight to the tree: it can be neither held nor made to fail by a hook, and it
// leaves no line in the command log.
int command_listxattr(const char* path, std::vector<std::string>* names) {
    return g_tree->xattr_list(path, names);
}

}  // namespace zbfs
