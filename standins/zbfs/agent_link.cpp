/*
 * Tells the agent about filesystem operations and asks it for cache transfers, one request per
 * connection. Each public function packs its fields and hands the packet to call, which logs the
 * outcome of exchange, where the sending and waiting happen. Results come on two levels: the
 * return value is 0 or a negative errno for the exchange itself, while answer_errno holds the
 * agent's own verdict and is set only when the return value is 0. The settings are plain globals
 * without a lock, so agent_link_setup has to finish before other threads send requests.
 */
#include "agent_link.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "standins/wire.h"
#include "zbcommon/log.h"
#include "zbpacket/krpc.h"

namespace zbfs {
namespace {

std::string g_sock;
int g_timeout_ms = 30000;
int g_wake_fd = -1;
std::atomic<uint32_t> g_req{1};
// Steady-clock time of the latest answer, 0 until the first one arrives; comparable only with
// other steady-clock readings.
std::atomic<int64_t> g_last_answer_ns{0};

// Closes the connection on every way out of exchange. The return value is computed before the
// destructor runs, so close cannot disturb an errno being returned.
struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};

void note_answer_arrived() {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t seen = g_last_answer_ns.load(std::memory_order_relaxed);
    // Keeps the newest time when threads race. If one thread has stored 200, another arriving with
    // 100 sees 200 and leaves it alone; a failed exchange reloads seen and the test is made again.
    while (seen < now && !g_last_answer_ns.compare_exchange_weak(seen, now)) {
    }
}

packet_ptr new_request(uint8_t op) {
    return packet_ptr(packet_create(g_req.fetch_add(1), op));
}

// Sends `p`, waits for its answer and reads the error number out of it.
int exchange(const packet_ptr& p, int* answer_errno) {
    // The public functions skip packing when the packet could not be created and still come here,
    // so this is where that case becomes an error.
    if (!p) return -ENOMEM;
    if (g_sock.empty()) return -ENOTCONN;
    fd_closer conn{standins::wire_connect(g_sock.c_str())};
    if (conn.fd < 0) return -errno;
    if (standins::wire_write_packet(conn.fd, p.get()) != 0) return -errno;
    packet_t* raw = nullptr;
    if (standins::wire_read_packet(conn.fd, g_wake_fd, g_timeout_ms, &raw) != 0) return -errno;
    packet_ptr answer(raw);
    // Noted before the answer is checked, so even one rejected below counts as a sign of life from
    // the agent.
    note_answer_arrived();
    uint8_t err = 0;
    // The answer must carry the request's own number as well as the right op and a readable error
    // byte; otherwise its verdict could belong to something else.
    if (answer->op != KRPC_FUSE_API_FS_RESPOND || answer->req != p->req ||
        packet_get_uint8(answer.get(), 0, &err) != 0) {
        log_error("op=%u req=%u: unexpected answer op=%u req=%u", p->op, p->req, answer->op,
                  answer->req);
        return -EPROTO;
    }
    *answer_errno = err;
    return 0;
}

// Logs requests that found no agent or were refused; the callers go on.
int call(const packet_ptr& p, const std::string& what, int* answer_errno) {
    int rc = exchange(p, answer_errno);
    // The socket path is checked too, because connecting can itself fail with ENOTCONN; only an
    // unset path is the quiet, expected case.
    if (rc == -ENOTCONN && g_sock.empty())
        log_debug("%s: no agent", what.c_str());
    else if (rc < 0)
        log_warn("%s: no answer from the agent, errno=%d", what.c_str(), -rc);
    else if (*answer_errno)
        log_info("%s: agent answered errno=%d", what.c_str(), *answer_errno);
    return rc;
}

}  // namespace

void agent_link_setup(const char* sock_path, int timeout_sec, int wake_fd) {
    g_sock = sock_path ? sock_path : "";
    // Seconds become milliseconds, so 30 gives 30000, while zero or a negative value gives -1.
    // Without a setup call the 30000 default stays.
    g_timeout_ms = timeout_sec > 0 ? timeout_sec * 1000 : -1;
    g_wake_fd = wake_fd;
}

bool agent_link_enabled(void) {
    return !g_sock.empty();
}

int64_t agent_last_answer_ns(void) {
    // Relaxed order is enough because the time stands alone and no other data is published through
    // it.
    return g_last_answer_ns.load(std::memory_order_relaxed);
}

int agent_notify_create(uint64_t ino, const std::string& path, int64_t mtime, int* answer_errno) {
    packet_ptr p = new_request(KRPC_FS_API_CREATE);
    // Fields go in the order the agent reads them, so reordering these calls changes the message.
    // The chain stops at the first failed add, and the function then returns without sending or
    // logging anything.
    if (p && (packet_add_uint64(p.get(), ino) || packet_add_string(p.get(), path.c_str()) ||
              packet_add_string(p.get(), "") || packet_add_int64(p.get(), mtime)))
        return -errno;
    return call(p, "create " + path, answer_errno);
}

int agent_notify_unlink(uint64_t ino, const std::string& path, int64_t mtime, int* answer_errno) {
    packet_ptr p = new_request(KRPC_FS_API_UNLINK);
    if (p && (packet_add_uint64(p.get(), ino) || packet_add_string(p.get(), path.c_str()) ||
              packet_add_string(p.get(), "") || packet_add_int64(p.get(), mtime)))
        return -errno;
    return call(p, "unlink " + path, answer_errno);
}

int agent_notify_rename(const std::string& from, const std::string& to, uint8_t type, int64_t mtime,
                        int* answer_errno) {
    packet_ptr p = new_request(KRPC_FS_API_RENAME);
    // Unlike create and unlink, a rename carries no inode number; the agent gets just the two
    // paths to identify the file.
    if (p && (packet_add_string(p.get(), from.c_str()) || packet_add_string(p.get(), to.c_str()) ||
              packet_add_uint8(p.get(), type) || packet_add_int64(p.get(), mtime) ||
              packet_add_uint32(p.get(), 0)))
        return -errno;
    return call(p, "rename " + from, answer_errno);
}

namespace {
// Shared by mkdir and rmdir, whose messages differ only in op. Any op other than KRPC_FS_API_MKDIR
// would be logged as rmdir.
int notify_dir(uint8_t op, const std::string& path, int64_t mtime, int* answer_errno) {
    packet_ptr p = new_request(op);
    if (p && (packet_add_string(p.get(), path.c_str()) || packet_add_int64(p.get(), mtime)))
        return -errno;
    return call(p, (op == KRPC_FS_API_MKDIR ? "mkdir " : "rmdir ") + path, answer_errno);
}
}  // namespace

int agent_notify_mkdir(const std::string& path, int64_t mtime, int* answer_errno) {
    return notify_dir(KRPC_FS_API_MKDIR, path, mtime, answer_errno);
}

int agent_notify_rmdir(const std::string& path, int64_t mtime, int* answer_errno) {
    return notify_dir(KRPC_FS_API_RMDIR, path, mtime, answer_errno);
}

int agent_cache_upload(const file_view& f, const std::string& cache_path, int* answer_errno) {
    packet_ptr p = new_request(KRPC_FS_API_CACHE_UPLOAD);
    if (p && (packet_add_uint64(p.get(), f.ino) || packet_add_string(p.get(), f.path.c_str()) ||
              packet_add_string(p.get(), cache_path.c_str()) ||
              packet_add_int64(p.get(), f.mtime) || packet_add_uint32(p.get(), 0)))
        return -errno;
    return call(p, "upload " + f.path, answer_errno);
}

int agent_opendir(uint64_t ino, const std::string& path, int* answer_errno) {
    packet_ptr p = new_request(KRPC_FS_API_OPENDIR);
    if (p && (packet_add_uint64(p.get(), ino) || packet_add_string(p.get(), path.c_str())))
        return -errno;
    return call(p, "opendir " + path, answer_errno);
}

int agent_cache_download(const file_view& f, const std::string& cache_path, uint64_t offset,
                         uint64_t len, unsigned chunk_power, bool interval_notify, bool nonblocking,
                         int* answer_errno) {
    packet_ptr p = new_request(KRPC_FS_API_CACHE_DOWNLOAD);
    // Offset and length travel as signed 64-bit values and chunk_power as a single byte, so
    // callers must keep them within those ranges. The two flags are sent as 0 or 1.
    if (p &&
        (packet_add_uint64(p.get(), f.ino) || packet_add_string(p.get(), f.path.c_str()) ||
         packet_add_string(p.get(), cache_path.c_str()) ||
         packet_add_int64(p.get(), static_cast<int64_t>(offset)) ||
         packet_add_int64(p.get(), static_cast<int64_t>(len)) ||
         packet_add_uint8(p.get(), static_cast<uint8_t>(chunk_power)) ||
         packet_add_uint8(p.get(), interval_notify ? 1 : 0) || packet_add_int64(p.get(), f.mtime) ||
         packet_add_uint8(p.get(), nonblocking ? 1 : 0) || packet_add_uint32(p.get(), 0) ||
         packet_add_uint8(p.get(), 0)))
        return -errno;
    log_debug("ino=%llu: download (offset,len)=(%llu,%llu) interval_notify=%d",
              (unsigned long long)f.ino, (unsigned long long)offset, (unsigned long long)len,
              interval_notify);
    return call(p, "download " + f.path, answer_errno);
}

}  // namespace zbfs
