// zbfs-standin: a FUSE filesystem that behaves towards the agent as the real
// filesystem does. It keeps its tree and cache states in memory, takes the
// agent's extended-attribute commands, fetches uncached content through the
// agent and serves it from the cache files. Test and demo equipment.
#define FUSE_USE_VERSION 312

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "agent_link.h"
#include "cachefile.h"
#include "commands.h"
#include "session_loop.h"
#include "standins/wire.h"
#include "tree.h"
#include "zbcommon/log.h"
#include "zbcommon/paths.h"

namespace {

using namespace zbfs;
using standins::FILE_TYPE_DIR;
using standins::FILE_TYPE_LNK;
using standins::FILE_TYPE_REG;

// Filled by parse_options at startup and only read afterwards, so the operations use it without a
// lock. An empty string means the option was not given: an empty cachedb selects plain cache
// files, an empty ready_file writes none.
struct options {
    std::string mountpoint;
    std::string cachedir;
    std::string agent_sock;
    std::string command_log;
    std::string ready_file;
    std::string log;
    std::string cachedb;  // empty: plain cache files
    unsigned dirty_ratio = 50;
    unsigned pin_ratio = 20;
    unsigned cache_priority = 0;
    // Needed because a value cannot show whether it was given: --dirty-ratio 50 equals the
    // default, yet without --cachedb parse_options must still refuse it.
    bool cache_tuned = false;  // a cache-table option was given
    // An exponent, not a size: 20 gives chunks of 1 << 20 = 1048576 bytes.
    unsigned chunk_power = 20;
    int agent_timeout = 30;
    bool opendir_refresh = true;
    bool debug = false;
    bool fuse_debug = false;
};

options g_opt;
// The operations use this without a null check, so main must create it before the session loop
// starts. commands_setup gets the raw pointer while ownership stays here.
std::unique_ptr<tree> g_tree;
// Set once in main, to the plain or the managed table, before commands_setup takes it, so that
// file operations and commands work on the same cache.
const cachefile_ops_t* g_cache = nullptr;

// The signal handler writes to end 1. End 0 goes to both the session loop and the agent link, so
// one byte can reach either kind of wait.
int g_wake[2] = {-1, -1};
volatile sig_atomic_t g_stopping = 0;
// Non-null only while run_fuse has a live session, because the signal handler uses it whenever it
// is set. The volatile applies to the pointer itself, not to what it points at.
struct fuse_session* volatile g_session = nullptr;

const char* cachedir() {
    return g_opt.cachedir.c_str();
}

// ---- talking to the agent ----

void send_upload(const file_view& f) {
    // Neither the return code nor the answer is looked at, so a notice that fails does not turn a
    // finished release or truncate into an error.
    int answer = 0;
    agent_cache_upload(f, cachefile_path(cachedir(), f.ino), &answer);
}

// Asks the agent for the whole file, followed chunk by chunk, then waits for
// each needed chunk. 0 once they are all cached, or -errno.
int fetch_chunks(const file_view& f, const std::vector<uint64_t>& needed) {
    if (!agent_link_enabled()) return -EIO;
    std::string cache_path = cachefile_path(cachedir(), f.ino);
    unsigned power = g_tree->chunk_power();
    int answer = 0;
    int rc = agent_cache_download(f, cache_path, 0, f.size, power, true, true, &answer);
    // Two kinds of failure are kept apart: no usable exchange with the agent becomes EIO, while an
    // error number the agent answered is negated and reaches the reader unchanged.
    if (rc < 0) return -EIO;
    if (answer) return -answer;
    uint64_t chunk = uint64_t(1) << power;
    for (uint64_t index : needed) {
        // Looked up again because the chunk may have arrived since the caller built its list, for
        // instance through the request for the whole file.
        if (g_tree->chunk_cached(f.ino, index)) continue;
        // The last chunk is cut at the end of the file. With power 20 and a size of 3500000, index
        // 3 starts at 3145728 and asks for 354272 bytes, not 1048576. The subtraction relies on
        // each needed chunk starting inside the file.
        uint64_t offset = index << power;
        rc = agent_cache_download(f, cache_path, offset, std::min(chunk, f.size - offset), power,
                                  false, false, &answer);
        if (rc < 0) return -EIO;
        if (answer) return -answer;
    }
    return 0;
}

// Gives an entry the tree just made its cache file.
int create_cache_file(uint64_t ino) {
    file_view f;
    int rc = g_tree->view(ino, &f);
    // The file starts out with the mtime, state and dirty flag the tree holds, so the two agree
    // from the beginning.
    return rc ? rc : g_cache->create(cachedir(), ino, f.mtime, f.state, f.dirty);
}

// Makes sure an entry has both its tree record and its cache file. The create step is tied to
// created, so an entry that already existed keeps the cache file it has.
int ensure_cache_entry(uint64_t ino) {
    bool created = false;
    int rc = g_tree->ensure_entry(ino, &created);
    if (rc == 0 && created) rc = create_cache_file(ino);
    return rc;
}

// ---- FUSE operations ----

void* op_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    // Requests change threads in the session loop; a spliced one is tied to
    // the pipe of the thread that took it.
    conn->want &= ~FUSE_CAP_SPLICE_READ;
    // Makes libfuse report the tree's own inode numbers, the same ones that name the cache files,
    // instead of numbers it invents.
    cfg->use_ino = 1;
    // Commands change the tree behind the kernel's back: nothing is cached.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // Without this libfuse renames a file that is unlinked while open to a hidden name, and the
    // agent would be told of a rename instead of the unlink.
    cfg->hard_remove = 1;
    // One read of the mount is one read here, without read-ahead.
    cfg->direct_io = 1;
    return nullptr;
}

// An open file is found by the inode number that op_open or op_create put in fh, so the path does
// not matter for it. An fh of 0 counts as no handle.
int op_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    if (fi && fi->fh) return g_tree->stat_ino(fi->fh, st);
    return g_tree->stat_path(path, st);
}

int op_readlink(const char* path, char* buf, size_t size) {
    std::string target;
    int rc = g_tree->readlink(path, &target);
    if (rc) return rc;
    if (size == 0) return -EINVAL;
    // FUSE wants a terminated string and 0, not a length. A target of 10 bytes in a buffer of 8
    // gives 7 bytes and the terminator. The check for size 0 must come first, or size - 1 would
    // wrap around.
    size_t n = std::min(size - 1, target.size());
    memcpy(buf, target.data(), n);
    buf[n] = '\0';
    return 0;
}

// The tree changes first and the agent is told afterwards. Its answer is not looked at, so the
// directory stands even when the agent cannot be reached. The view only supplies the mtime for the
// notice.
int op_mkdir(const char* path, mode_t mode) {
    uint64_t ino = 0;
    int rc = g_tree->make(path, FILE_TYPE_DIR, mode, nullptr, &ino);
    if (rc) return rc;
    file_view f;
    g_tree->view(ino, &f);
    int answer = 0;
    agent_notify_mkdir(path, f.mtime, &answer);
    return 0;
}

// The link text comes first and the new path second, as in symlink(2). A link gets no cache file,
// but the agent hears of it through the same notice as a new regular file.
int op_symlink(const char* target, const char* path) {
    uint64_t ino = 0;
    int rc = g_tree->make(path, FILE_TYPE_LNK, 0777, target, &ino);
    if (rc) return rc;
    file_view f;
    g_tree->view(ino, &f);
    int answer = 0;
    agent_notify_create(ino, path, f.mtime, &answer);
    return 0;
}

// Shared by unlink and rmdir. The view is taken before the removal because the notice needs the
// mtime of an entry that is gone by then.
int remove_entry(const char* path, bool dir) {
    file_view f;
    int rc = g_tree->view_path(path, &f);
    if (rc) return rc;
    uint64_t ino = 0;
    rc = g_tree->remove(path, dir, &ino);
    if (rc) return rc;
    int answer = 0;
    if (dir) {
        agent_notify_rmdir(path, f.mtime, &answer);
        return 0;
    }
    // Comes after the tree has accepted the removal, so a refused unlink leaves the cached content
    // in place.
    g_cache->remove(cachedir(), ino);
    agent_notify_unlink(ino, path, f.mtime, &answer);
    return 0;
}

int op_unlink(const char* path) {
    return remove_entry(path, false);
}
int op_rmdir(const char* path) {
    return remove_entry(path, true);
}

int op_rename(const char* from, const char* to, unsigned int flags) {
    // An exchange of two names, or any other flag, is refused before the tree is touched.
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return -EINVAL;
    uint8_t type = 0;
    int64_t mtime = 0;
    std::vector<uint64_t> dropped;
    int rc = g_tree->rename(from, to, flags & RENAME_NOREPLACE, &type, &mtime, &dropped);
    if (rc) return rc;
    // The tree reports the inodes that lost their place through the rename. Their cache files go
    // here, and the agent gets the one rename notice with no separate unlink for them.
    for (uint64_t ino : dropped) g_cache->remove(cachedir(), ino);
    int answer = 0;
    agent_notify_rename(from, to, type, mtime, &answer);
    return 0;
}

int op_chmod(const char* path, mode_t mode, struct fuse_file_info*) {
    return g_tree->set_perm(path, mode);
}

// Owner and group are not kept. The path is still resolved, so that a missing file gives an error
// instead of success.
int op_chown(const char* path, uid_t, gid_t, struct fuse_file_info*) {
    uint64_t ino = 0;
    return g_tree->resolve(path, &ino);
}

int op_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    uint64_t ino = fi ? fi->fh : 0;
    if (!ino) {
        int rc = g_tree->resolve(path, &ino);
        if (rc) return rc;
    }
    if (size < 0) return -EINVAL;
    // Each step runs only if those before it succeeded. The cache file is cut before the tree
    // records the new size, so a failed cut leaves the recorded size as it was.
    int rc = ensure_cache_entry(ino);
    // Taken before note_truncate, because the cache operation needs the old size next to the new
    // one.
    file_view before;
    if (rc == 0) rc = g_tree->view(ino, &before);
    if (rc == 0) rc = g_cache->truncate(cachedir(), ino, before.size, static_cast<uint64_t>(size));
    bool created = false;
    if (rc == 0) rc = g_tree->note_truncate(ino, static_cast<uint64_t>(size), &created);
    if (rc) return rc;
    // Without an open file there is no close to send the upload notice on.
    file_view f;
    if (!fi && g_tree->take_upload(ino, &f)) send_upload(f);
    return 0;
}

// Makes sure the cache entry exists before a handle is given out. The handle is just the inode
// number, so there is nothing to free on release.
int op_open(const char* path, struct fuse_file_info* fi) {
    file_view f;
    int rc = g_tree->view_path(path, &f);
    if (rc) return rc;
    if (f.type == FILE_TYPE_DIR) return -EISDIR;
    rc = ensure_cache_entry(f.ino);
    if (rc) return rc;
    fi->fh = f.ino;
    fi->direct_io = 1;
    return 0;
}

int op_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    uint64_t ino = 0;
    int rc = g_tree->make(path, FILE_TYPE_REG, mode, nullptr, &ino);
    if (rc) return rc;
    rc = create_cache_file(ino);
    if (rc) {
        // Undoes the tree entry when its cache file cannot be made, so no name is left without a
        // place for its content. The agent has not been told of the file yet, so it needs no
        // notice.
        uint64_t gone = 0;
        g_tree->remove(path, false, &gone);
        return rc;
    }
    fi->fh = ino;
    fi->direct_io = 1;
    file_view f;
    g_tree->view(ino, &f);
    int answer = 0;
    agent_notify_create(ino, path, f.mtime, &answer);
    return 0;
}

// The tree names the chunks the range still lacks, fetch_chunks waits for them, and only then is
// the cache file read. A failed fetch returns its error, so missing content is not passed off as
// data.
int op_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    if (offset < 0) return -EINVAL;
    std::vector<uint64_t> needed;
    file_view f;
    bool created = false;
    int rc =
        g_tree->needed_chunks(fi->fh, static_cast<uint64_t>(offset), size, &needed, &f, &created);
    if (rc == 0 && created) rc = create_cache_file(fi->fh);
    if (rc) return rc;
    uint64_t off = static_cast<uint64_t>(offset);
    // Returning 0 means end of file. It also protects the subtraction below from wrapping around.
    if (off >= f.size) return 0;
    // A read of 4096 bytes at offset 900 in a file of 1000 bytes is cut to 100.
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, f.size - off));
    if (!needed.empty() && (rc = fetch_chunks(f, needed)) != 0) return rc;
    return static_cast<int>(g_cache->read(cachedir(), fi->fh, buf, n, off));
}

// Data goes to the cache file first and the tree records the range afterwards, so a failed write
// does not change the recorded size. The agent is not contacted here; the upload notice waits for
// op_release.
int op_write(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    if (offset < 0) return -EINVAL;
    file_view f;
    int rc = ensure_cache_entry(fi->fh);
    if (rc == 0) rc = g_tree->view(fi->fh, &f);
    if (rc) return rc;
    ssize_t put =
        g_cache->write(cachedir(), fi->fh, buf, size, static_cast<uint64_t>(offset), f.size);
    if (put < 0) return static_cast<int>(put);
    bool created = false;
    rc = g_tree->note_write(fi->fh, static_cast<uint64_t>(offset), size, &created);
    return rc ? rc : static_cast<int>(put);
}

// Reports the file system that holds the cache directory, since the tree in memory has no capacity
// of its own.
int op_statfs(const char*, struct statvfs* st) {
    return statvfs(cachedir(), st) == 0 ? 0 : -errno;
}

// Called once per open, when the last descriptor of that handle is gone, so duplicated descriptors
// do not cause extra notices. The tree decides whether an upload is due.
int op_release(const char*, struct fuse_file_info* fi) {
    file_view f;
    if (g_tree->take_upload(fi->fh, &f)) send_upload(f);
    return 0;
}

int op_fsync(const char*, int, struct fuse_file_info*) {
    return 0;
}

// Built with an explicit length because attribute values are plain bytes: they may contain zeros
// and need not be terminated. The create and replace flags are not looked at.
int op_setxattr(const char* path, const char* name, const char* value, size_t size, int) {
    return command_setxattr(path, name, std::string(value, size));
}

// A size of 0 asks for the length only, but the command runs for that call too. A caller that
// probes first and then fetches therefore runs it twice, and the answer may differ between the
// calls.
int op_getxattr(const char* path, const char* name, char* value, size_t size) {
    std::string answer;
    int rc = command_getxattr(path, name, &answer);
    if (rc) return rc;
    if (size == 0) return static_cast<int>(answer.size());
    if (answer.size() > size) return -ERANGE;
    memcpy(value, answer.data(), answer.size());
    return static_cast<int>(answer.size());
}

int op_listxattr(const char* path, char* list, size_t size) {
    std::vector<std::string> names;
    int rc = command_listxattr(path, &names);
    if (rc) return rc;
    std::string all;
    // The kernel expects the names back to back, each with its own terminator: user.a and user.bc
    // take 7 + 8 = 15 bytes.
    for (const std::string& n : names) all += n + '\0';
    if (size == 0) return static_cast<int>(all.size());
    if (all.size() > size) return -ERANGE;
    memcpy(list, all.data(), all.size());
    return static_cast<int>(all.size());
}

int op_removexattr(const char* path, const char* name) {
    return command_removexattr(path, name);
}

int op_opendir(const char* path, struct fuse_file_info*) {
    file_view f;
    int rc = g_tree->view_path(path, &f);
    if (rc) return rc;
    if (f.type != FILE_TYPE_DIR) return -ENOTDIR;
    // Asked before op_readdir lists the folder, so changes the agent makes before it answers show
    // up in that listing. The answer is not looked at, so a folder still opens from the tree when
    // the agent is away.
    if (g_opt.opendir_refresh && agent_link_enabled()) {
        int answer = 0;
        agent_opendir(f.ino, path, &answer);
    }
    return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
    std::vector<std::pair<std::string, struct stat>> entries;
    int rc = g_tree->list(path, &entries);
    if (rc) return rc;
    filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    // Passing offset 0 to the filler has libfuse collect the whole listing in one call, which is
    // why the offset argument is ignored. A nonzero result means no more can be taken.
    for (const auto& [name, st] : entries)
        if (filler(buf, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    return 0;
}

// Only the modification time is kept, in whole seconds; the access time in tv[0] is ignored.
// UTIME_OMIT changes nothing, and a null tv means now, as does UTIME_NOW.
int op_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info*) {
    if (tv && tv[1].tv_nsec == UTIME_OMIT) return 0;
    int64_t mtime =
        (!tv || tv[1].tv_nsec == UTIME_NOW) ? static_cast<int64_t>(time(nullptr)) : tv[1].tv_sec;
    return g_tree->set_mtime(path, mtime);
}

struct fuse_operations make_operations() {
    struct fuse_operations ops = {};
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.readlink = op_readlink;
    ops.mkdir = op_mkdir;
    ops.symlink = op_symlink;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.rename = op_rename;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.truncate = op_truncate;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.statfs = op_statfs;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.setxattr = op_setxattr;
    ops.getxattr = op_getxattr;
    ops.listxattr = op_listxattr;
    ops.removexattr = op_removexattr;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.utimens = op_utimens;
    return ops;
}

// ---- process ----

void on_stop_signal(int) {
    // The write below may change errno, and the interrupted code may be about to read it.
    int saved = errno;
    // Set before the session is checked: if the signal comes before run_fuse has published
    // g_session, this flag still keeps the loop from starting.
    g_stopping = 1;
    if (g_session) fuse_session_exit(g_session);
    char c = 1;
    [[maybe_unused]] ssize_t n = write(g_wake[1], &c, 1);  // wakes every wait for the agent
    errno = saved;
}

int install_signals() {
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        if (sigaction(sig, &sa, nullptr) != 0) return -1;
    // Writing to a socket whose other end has closed then fails with EPIPE instead of killing the
    // process and leaving the mount behind.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void usage(FILE* out) {
    fprintf(
        out,
        "usage: zbfs-standin --mount DIR --cache DIR [options]\n"
        "  --agent-sock PATH     the agent's socket (without it, uncached reads fail with EIO)\n"
        "  --chunk-power N       chunk size is 2^N bytes (default 20)\n"
        "  --command-log PATH    append every command received, one line each\n"
        "  --ready-file PATH     create PATH once mounted (removed on exit)\n"
        "  --agent-timeout SEC   wait this long for an answer of the agent (default 30, 0: no "
        "limit)\n"
        "  --no-opendir-refresh  do not ask the agent to refresh folders that are opened\n"
        "  --cachedb PATH        keep the cache through the cache space manager and this cache\n"
        "                        table (created when missing)\n"
        "  --dirty-ratio PCT     with --cachedb: write cache, percent of the cache file system\n"
        "                        (default 50)\n"
        "  --pin-ratio PCT       with --cachedb: pin cache, percent (default 20)\n"
        "  --cache-priority N    with --cachedb: priority of new cache entries, 3 pinned\n"
        "                        (default 0)\n"
        "  --log PATH            log file (default: standard error)\n"
        "  --debug               log at debug level\n"
        "  --fuse-debug          let libfuse print every request\n");
}

bool parse_unsigned(const char* s, unsigned max, unsigned* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s, &end, 10);
    // strtoul alone is too lenient: it gives 0 for an empty string, stops quietly at the k in 20k,
    // and wraps -1 to a huge number. On refusal *out keeps its old value.
    if (errno || !*s || *end || v > max || s[0] == '-') return false;
    *out = static_cast<unsigned>(v);
    return true;
}

int parse_options(int argc, char** argv) {
    // Starts at 1 and ends at 16, clear of the -1 that ends the option loop and of the question
    // mark getopt_long returns for an unknown option.
    enum {
        MOUNT = 1,
        CACHE,
        AGENT,
        POWER,
        CLOG,
        READY,
        TIMEOUT,
        NOREFRESH,
        CACHEDB,
        DIRTYRATIO,
        PINRATIO,
        PRIORITY,
        LOG,
        DEBUG,
        FUSEDEBUG,
        HELP
    };
    static const struct option longopts[] = {
        {"mount", required_argument, nullptr, MOUNT},
        {"cache", required_argument, nullptr, CACHE},
        {"agent-sock", required_argument, nullptr, AGENT},
        {"chunk-power", required_argument, nullptr, POWER},
        {"command-log", required_argument, nullptr, CLOG},
        {"ready-file", required_argument, nullptr, READY},
        {"agent-timeout", required_argument, nullptr, TIMEOUT},
        {"no-opendir-refresh", no_argument, nullptr, NOREFRESH},
        {"cachedb", required_argument, nullptr, CACHEDB},
        {"dirty-ratio", required_argument, nullptr, DIRTYRATIO},
        {"pin-ratio", required_argument, nullptr, PINRATIO},
        {"cache-priority", required_argument, nullptr, PRIORITY},
        {"log", required_argument, nullptr, LOG},
        {"debug", no_argument, nullptr, DEBUG},
        {"fuse-debug", no_argument, nullptr, FUSEDEBUG},
        {"help", no_argument, nullptr, HELP},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    unsigned v = 0;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
            case MOUNT:
                g_opt.mountpoint = optarg;
                break;
            case CACHE:
                g_opt.cachedir = optarg;
                break;
            case AGENT:
                g_opt.agent_sock = optarg;
                break;
            case POWER:
                if (!parse_unsigned(optarg, 30, &g_opt.chunk_power)) return -1;
                break;
            case CLOG:
                g_opt.command_log = optarg;
                break;
            case READY:
                g_opt.ready_file = optarg;
                break;
            case TIMEOUT:
                if (!parse_unsigned(optarg, 86400, &v)) return -1;
                g_opt.agent_timeout = static_cast<int>(v);
                break;
            case NOREFRESH:
                g_opt.opendir_refresh = false;
                break;
            case CACHEDB:
                g_opt.cachedb = optarg;
                break;
            case DIRTYRATIO:
                if (!parse_unsigned(optarg, 100, &g_opt.dirty_ratio)) return -1;
                g_opt.cache_tuned = true;
                break;
            case PINRATIO:
                if (!parse_unsigned(optarg, 100, &g_opt.pin_ratio)) return -1;
                g_opt.cache_tuned = true;
                break;
            case PRIORITY:
                // The bound of 255 matches the uint8_t that main narrows this value to.
                if (!parse_unsigned(optarg, 255, &g_opt.cache_priority)) return -1;
                g_opt.cache_tuned = true;
                break;
            case LOG:
                g_opt.log = optarg;
                break;
            case DEBUG:
                g_opt.debug = true;
                break;
            case FUSEDEBUG:
                g_opt.fuse_debug = true;
                break;
            case HELP:
                usage(stdout);
                exit(0);
            default:
                return -1;
        }
    }
    // Arguments left over after the options are an error, and both directories are required.
    if (optind != argc || g_opt.mountpoint.empty() || g_opt.cachedir.empty()) return -1;
    // The limits mean nothing to plain cache files.
    if (g_opt.cache_tuned && g_opt.cachedb.empty()) return -1;
    return 0;
}

// The file is written and closed before the line is printed, so whoever waits for the line finds
// the process id in the file. The flush matters when stdout is a pipe, where the line would
// otherwise stay in the buffer.
void announce_ready() {
    if (!g_opt.ready_file.empty()) {
        FILE* f = fopen(g_opt.ready_file.c_str(), "w");
        if (f) {
            fprintf(f, "%d\n", getpid());
            fclose(f);
        }
    }
    printf("ready %s\n", g_opt.mountpoint.c_str());
    fflush(stdout);
}

// Lets the unique_ptr in run_fuse destroy the handle on each return path, including a failed
// mount.
struct fuse_deleter {
    void operator()(struct fuse* f) const { fuse_destroy(f); }
};

int run_fuse() {
    struct fuse_operations ops = make_operations();
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "zbfs-standin");
    fuse_opt_add_arg(&args, "-ofsname=zbfs-standin,subtype=standin");
    if (g_opt.fuse_debug) fuse_opt_add_arg(&args, "-d");
    std::unique_ptr<struct fuse, fuse_deleter> fs(fuse_new(&args, &ops, sizeof(ops), nullptr));
    fuse_opt_free_args(&args);
    if (!fs) {
        fprintf(stderr, "zbfs-standin: fuse_new failed\n");
        return 1;
    }
    if (fuse_mount(fs.get(), g_opt.mountpoint.c_str()) != 0) {
        fprintf(stderr, "zbfs-standin: cannot mount %s\n", g_opt.mountpoint.c_str());
        return 1;
    }
    // Published before g_stopping is tested: an earlier signal is seen by that test, and a later
    // one ends the session through the handler.
    g_session = fuse_get_session(fs.get());
    announce_ready();
    int rc = 0;
    if (!g_stopping) {
        // Waiting requests hold workers, never the receivers: at most this
        // many reads wait for the agent at once, the rest queue in the loop.
        session_loop_config_t cfg = {4, 4096};
        rc = session_loop_run(g_session, g_wake[0], &cfg);
        if (rc) fprintf(stderr, "zbfs-standin: session loop: %s\n", strerror(-rc));
    }
    // Cleared before the unmount and before the handle is destroyed, so a late signal does not
    // touch a dead session.
    g_session = nullptr;
    fuse_unmount(fs.get());
    if (!g_opt.ready_file.empty()) unlink(g_opt.ready_file.c_str());
    log_info("unmounted %s", g_opt.mountpoint.c_str());
    // Reads as (rc == 0 || g_stopping) ? 0 : 1, so an error from the loop during a requested stop
    // still counts as a normal exit.
    return rc == 0 || g_stopping ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (parse_options(argc, argv) != 0) {
        usage(stderr);
        return 2;
    }
    // The pipe must exist before the handlers are installed, because on_stop_signal writes to it.
    if (pipe2(g_wake, O_CLOEXEC) != 0 || install_signals() != 0) {
        perror("zbfs-standin: setup");
        return 1;
    }
    g_zlog_level = g_opt.debug ? KLOG_DEBUG : KLOG_INFO;
    if (!g_opt.log.empty() &&
        zb_log_create(g_opt.log.c_str(), g_zlog_level, 10 << 20, 2, KLOG_TYPE_GENERAL) != 0) {
        fprintf(stderr, "zbfs-standin: cannot open log %s: %s\n", g_opt.log.c_str(),
                strerror(errno));
        return 1;
    }
    if (mkdir_p(g_opt.cachedir.c_str()) != 0) {
        fprintf(stderr, "zbfs-standin: cannot create %s: %s\n", g_opt.cachedir.c_str(),
                strerror(errno));
        return 1;
    }
    g_tree = std::make_unique<tree>(g_opt.chunk_power);
    // The default; cachefile_managed_open replaces the pointer when a cache table is named. If
    // that fails, main returns before anything has used g_cache.
    g_cache = cachefile_plain_ops();
    if (!g_opt.cachedb.empty()) {
        cachefile_managed_config_t config = {
            g_opt.cachedb.c_str(), static_cast<int>(g_opt.dirty_ratio),
            static_cast<int>(g_opt.pin_ratio), static_cast<uint8_t>(g_opt.cache_priority)};
        int err = cachefile_managed_open(g_opt.cachedir.c_str(), &config, &g_cache);
        if (err) {
            fprintf(stderr, "zbfs-standin: cannot open the cache table %s: %s\n",
                    g_opt.cachedb.c_str(), strerror(-err));
            return 1;
        }
    }
    // Must follow the final choice of g_cache and precede run_fuse, since requests can reach the
    // command functions as soon as the loop runs.
    int rc =
        commands_setup(g_tree.get(), g_cache, g_opt.cachedir.c_str(), g_opt.command_log.c_str());
    if (rc) {
        fprintf(stderr, "zbfs-standin: cannot open %s: %s\n", g_opt.command_log.c_str(),
                strerror(-rc));
        return 1;
    }
    agent_link_setup(g_opt.agent_sock.c_str(), g_opt.agent_timeout, g_wake[0]);
    rc = run_fuse();
    // Runs after the session loop has ended and under the same condition as the open above. The
    // log is closed last, so the steps before it can still write to it.
    if (!g_opt.cachedb.empty()) cachefile_managed_close();
    zb_log_destroy();
    return rc;
}
