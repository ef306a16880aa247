/*
 * Answers requests on a connection and carries out the transfers they ask for. serve_connection
 * reads a packet, serve_one has handle build an answer, and any job in it is queued only once the
 * answer is written. run_jobs takes jobs from that queue; they work on the cloud folder and report
 * back as notices through agent_send, on a different connection. The knobs can delay answers,
 * force errors or statuses, skip copying or cut an answer short. service_setup must run before
 * everything else, because its settings are read without a lock.
 */
#include "service.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "agent_conn.h"
#include "cloud.h"
#include "standins/wire.h"
#include "zbcommon/log.h"
#include "zbcommon/paths.h"
#include "zbcommon/sock.h"
#include "zbcommon/status.h"
#include "zbpacket/krpc.h"

namespace zbsync {
namespace {

knobs g_knobs;
std::string g_cloud;
int g_stop_fd = -1;
int g_log_fd = -1;
// Keeps lines from different connections whole in the request log.
std::mutex g_log_mu;
std::atomic<long> g_requests{0};

std::mutex g_jobs_mu;
std::condition_variable g_jobs_cv;
std::deque<std::function<void()>> g_jobs;
bool g_jobs_stop = false;
// Raised under g_jobs_mu but lowered without it, hence atomic.
std::atomic<int> g_running{0};

// ---- small helpers ----

// Sleeps `ms`; false when the process is stopping.
bool pause_for(int ms) {
    // Without a delay the stop descriptor is not looked at.
    if (ms <= 0) return true;
    struct pollfd p = {g_stop_fd, POLLIN, 0};
    // Zero means the whole time passed; a readable stop descriptor ends the wait early.
    return poll(&p, 1, ms) == 0;
}

void log_request(const packet_t* p) {
    std::string line = packet_to_text("request", p) + "\n";
    log_info("%s", line.c_str());
    std::lock_guard lock(g_log_mu);
    if (g_log_fd >= 0 && write(g_log_fd, line.data(), line.size()) < 0)
        log_error("request log: errno=%d", errno);
}

// The status code a failed local step reports (codes equal status indices).
uint16_t status_of(int err) {
    switch (err) {
        case 0:
            return ZB_STATUSIDX_OK;
        case ENOENT:
            return ZB_STATUSIDX_ENOENT;
        case EACCES:
            return ZB_STATUSIDX_EACCESS;
        case ENOSPC:
            return ZB_STATUSIDX_ELOCALNOSPCE;
        case EINVAL:
            return ZB_STATUSIDX_EINVPATH;
        default:
            return ZB_STATUSIDX_ELOCALDISKIO;
    }
}

uint16_t reported(int err) {
    // A preset status wins even over success: with 5 set, reported(0) is 5.
    return g_knobs.status ? static_cast<uint16_t>(g_knobs.status) : status_of(err);
}

// Takes a fresh request number; the packet may be null, so callers test it before adding fields.
packet_ptr notice(uint8_t op) {
    return packet_ptr(packet_create(agent_next_req(), op));
}

// `built` is false when the packet or one of its fields failed; then nothing is sent. p itself may
// be null, hence the 0 in the log.
void send_notice(const packet_ptr& p, bool built) {
    if (!built) {
        log_error("op=%u: cannot build notice, errno=%d", p ? p->op : 0, errno);
        return;
    }
    int answer = 0;
    // Blocks until the agent answers or the exchange fails, so one job's notices go out in order.
    // The answer's error number changes nothing here.
    agent_send(p, &answer);
}

packet_ptr meta_notice(const cloud_entry& e) {
    packet_ptr p = notice(KRPC_FS_API_META_CREATE_OR_UPDATE);
    // The order of the adds is the order of the fields in the packet, and the chain stops at the
    // first add that fails.
    bool ok = p && !packet_add_string(p.get(), e.path.c_str()) &&
              !packet_add_uint8(p.get(), e.type) && !packet_add_uint64(p.get(), e.size) &&
              !packet_add_int64(p.get(), e.ctime) && !packet_add_int64(p.get(), e.mtime) &&
              !packet_add_uint8(p.get(), e.owner_perm) && !packet_add_uint8(p.get(), 0);
    if (!ok) log_error("%s: cannot build notice, errno=%d", e.path.c_str(), errno);
    return ok ? std::move(p) : nullptr;
}

void send_meta(const cloud_entry& e) {
    packet_ptr p = meta_notice(e);
    int answer = 0;
    // An entry whose notice could not be built is skipped; the others still go out.
    if (p) agent_send(p, &answer);
}

void send_event(uint8_t event, const std::string& cache_path, int64_t offset, int64_t len,
                int64_t mtime, uint16_t status) {
    packet_ptr p = notice(KRPC_FS_API_NOTIFY);
    bool ok = p && !packet_add_uint8(p.get(), event) &&
              !packet_add_string(p.get(), cache_path.c_str()) &&
              !packet_add_int64(p.get(), offset) && !packet_add_int64(p.get(), len) &&
              !packet_add_int64(p.get(), mtime) && !packet_add_uint16(p.get(), status);
    send_notice(p, ok);
}

void send_partial(const std::string& cache_path, int64_t offset, int64_t len, int64_t mtime,
                  uint16_t status) {
    packet_ptr p = notice(KRPC_FS_API_PARTIAL_DOWNLOAD_READY);
    bool ok = p && !packet_add_string(p.get(), cache_path.c_str()) &&
              !packet_add_int64(p.get(), offset) && !packet_add_int64(p.get(), len) &&
              !packet_add_int64(p.get(), mtime) && !packet_add_uint16(p.get(), status);
    send_notice(p, ok);
}

// ---- the work started by requests ----

void download(const std::string& path, const std::string& cache_path, uint64_t offset, uint64_t len,
              uint64_t interval, int64_t mtime) {
    // Sends a start event, one partial notice per piece and a completion event. With offset 0, len
    // 10 and interval 4 the pieces are 0-3, 4-7 and 8-9. A failed piece does not stop the later
    // ones.
    auto off = static_cast<int64_t>(offset), n = static_cast<int64_t>(len);
    send_event(START_DOWNLOAD, cache_path, off, n, mtime, 0);
    // Interval 0 makes the whole range one piece. With len 0 as well the step is 0, but the loop
    // body does not run.
    uint64_t step = interval ? interval : len;
    uint16_t worst = 0;
    for (uint64_t at = offset; at < offset + len; at += step) {
        uint64_t piece = std::min(step, offset + len - at);
        int err = 0;
        if (!g_knobs.status && !g_knobs.no_transfer) {
            int64_t copied = cloud_copy_range(g_cloud, path, cache_path, at, piece);
            if (copied < 0) err = static_cast<int>(-copied);
        }
        uint16_t status = reported(err);
        // Keeps the first non-zero status, which the completion event then reports.
        if (status && !worst) worst = status;
        // The wait falls between the copy and its notice. On stop the job ends here, without a
        // completion event.
        if (!pause_for(g_knobs.chunk_delay_ms)) return;
        send_partial(cache_path, static_cast<int64_t>(at), static_cast<int64_t>(piece), mtime,
                     status);
    }
    // With len 0 no piece has set `worst`, so a preset status has to come from reported(0).
    send_event(COMPLETE_DOWNLOAD, cache_path, off, n, mtime, len ? worst : reported(0));
}

void streaming(const std::string& path, uint64_t ino, uint64_t offset, uint64_t len) {
    // The bytes travel inside the notice itself, not through a cache file. no_transfer sends zero
    // bytes of the requested length instead of reading the cloud.
    std::string data;
    int err = 0;
    if (g_knobs.no_transfer)
        data.assign(static_cast<size_t>(len), '\0');
    else if (!g_knobs.status)
        err = -cloud_read_range(g_cloud, path, offset, len, &data);
    uint16_t status = reported(err);
    // A failed download carries no bytes, including zeros filled in above when a status is preset.
    if (status) data.clear();
    // The length field is the number of bytes carried on success, so 40 if 100 were asked and 40
    // read. On failure it is the length asked for.
    packet_ptr p = notice(KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD);
    bool ok = p && !packet_add_uint8(p.get(), COMPLETE_STREAMING_DOWNLOAD) &&
              !packet_add_uint64(p.get(), ino) &&
              !packet_add_int64(p.get(), static_cast<int64_t>(offset)) &&
              !packet_add_int64(p.get(), static_cast<int64_t>(status ? len : data.size())) &&
              !packet_add_uint16(p.get(), status) &&
              !packet_add_void(p.get(), data.data(), static_cast<uint32_t>(data.size()));
    send_notice(p, ok);
}

void refresh(uint64_t ino, const std::string& path) {
    std::vector<cloud_entry> entries;
    // Only direct children are scanned. A preset status or no_transfer skips the scan, so just the
    // completion notice goes out.
    int err =
        g_knobs.status || g_knobs.no_transfer ? 0 : -cloud_scan(g_cloud, path, false, &entries);
    // Entries go before the completion notice, so the agent has been sent the listing by the time
    // it is told the refresh is over.
    for (const cloud_entry& e : entries) send_meta(e);
    packet_ptr p = notice(KRPC_FS_API_REFRESH_FOLDER_COMPLETE);
    bool ok = p && !packet_add_uint64(p.get(), ino) && !packet_add_string(p.get(), path.c_str()) &&
              !packet_add_uint16(p.get(), reported(err));
    send_notice(p, ok);
}

void upload(const std::string& path, const std::string& cache_path, int64_t mtime) {
    // Stays 0 if the cache file cannot be opened; the start event is sent all the same, and the
    // outcome is left to cloud_upload.
    int64_t size = 0;
    if (int fd = open(cache_path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        size = lseek(fd, 0, SEEK_END);
        close(fd);
    }
    send_event(START_UPLOAD, cache_path, 0, size, mtime, 0);
    int err = 0;
    if (!g_knobs.status && !g_knobs.no_transfer) err = -cloud_upload(g_cloud, path, cache_path);
    send_event(COMPLETE_UPLOAD, cache_path, 0, size, mtime, reported(err));
}

void push_job(std::function<void()> job) {
    std::lock_guard lock(g_jobs_mu);
    g_jobs.push_back(std::move(job));
    g_jobs_cv.notify_one();
}

int processing_count() {
    // run_jobs moves a job from the queue to g_running under this lock, so a job is not missed or
    // counted twice in between. Two queued and one running give 3.
    std::lock_guard lock(g_jobs_mu);
    return static_cast<int>(g_jobs.size()) + g_running.load();
}

// ---- answering requests ----

struct answer {
    // A positive errno, since make_answer sends it as an unsigned byte.
    int err = 0;
    // The attribute's value for the two attribute requests, otherwise empty.
    std::string msg;
    std::function<void()> job;  // started once the answer is out
};

int attribute(const std::string& name, std::string* value) {
    // Computed at the time of asking, and tested first, so a preset attribute of the same name has
    // no effect.
    if (name == "trusted.zb.processing_files_count") {
        *value = std::to_string(processing_count());
        return 0;
    }
    auto it = g_knobs.attrs.find(name);
    if (it == g_knobs.attrs.end()) return ENODATA;
    *value = it->second;
    return 0;
}

answer on_download(const packet_t* p) {
    const char *path = nullptr, *cache = nullptr;
    uint64_t offset = 0, len = 0, interval = 0;
    uint32_t priority = 0;
    int64_t mtime = 0;
    // A missing or mistyped field refuses the whole request. The priority is read but not used
    // further.
    if (packet_get_string(p, 0, &path, nullptr) || packet_get_string(p, 1, &cache, nullptr) ||
        packet_get_uint64(p, 2, &offset) || packet_get_uint64(p, 3, &len) ||
        packet_get_uint64(p, 4, &interval) || packet_get_uint32(p, 5, &priority) ||
        packet_get_int64(p, 6, &mtime) || !*cache)
        return {EINVAL, "", nullptr};
    // The job runs after this request has been answered and its packet released, so it captures
    // strings of its own, not these pointers.
    std::string file = path, cache_path = cache;
    return {0, "", [=] { download(file, cache_path, offset, len, interval, mtime); }};
}

answer on_streaming(const packet_t* p) {
    const char* path = nullptr;
    uint64_t ino = 0, offset = 0, len = 0;
    uint32_t priority = 0;
    // The data returns in a single packet, so a request may ask for at most half the largest
    // packet, which leaves room for the other fields.
    if (packet_get_string(p, 0, &path, nullptr) || packet_get_uint64(p, 1, &ino) ||
        packet_get_uint64(p, 2, &offset) || packet_get_uint64(p, 3, &len) ||
        packet_get_uint32(p, 4, &priority) || len > (KRPC_MAX_PACKET_SIZE >> 1))
        return {EINVAL, "", nullptr};
    std::string file = path;
    return {0, "", [=] { streaming(file, ino, offset, len); }};
}

answer on_refresh(const packet_t* p) {
    const char* path = nullptr;
    uint64_t ino = 0;
    if (packet_get_uint64(p, 0, &ino) || packet_get_string(p, 1, &path, nullptr))
        return {EINVAL, "", nullptr};
    std::string dir = path;
    // The folder is not checked here; a failed scan shows in the status of the completion notice.
    return {0, "", [=] { refresh(ino, dir); }};
}

// Namespace changes are made before the answer, so that it carries their
// outcome; content is uploaded afterwards, like a real transfer.
answer on_notify(const packet_t* p) {
    uint8_t kind = 0;
    const char *src = nullptr, *dst = nullptr;
    int64_t mtime = 0;
    uint32_t priority = 0;
    if (packet_get_uint8(p, 0, &kind) || packet_get_string(p, 1, &src, nullptr) ||
        packet_get_string(p, 2, &dst, nullptr) || packet_get_int64(p, 3, &mtime) ||
        packet_get_uint32(p, 4, &priority))
        return {EINVAL, "", nullptr};
    // For this kind `dst` is the cache file to upload from; for the others it is passed on as the
    // change's destination.
    if (kind == standins::FILE_CONTENT_MODIFY) {
        if (!mount_path_is_safe(src) || !*dst) return {EINVAL, "", nullptr};
        std::string file = src, cache_path = dst;
        return {0, "", [=] { upload(file, cache_path, mtime); }};
    }
    // Runs on the connection's own thread, so the next request on it waits. The minus sign turns
    // -errno into the positive number an answer holds.
    return {-cloud_apply_change(g_cloud, kind, src, dst), "", nullptr};
}

// The two attribute requests differ in where the name stands: field 1 for GETXATTR, field 0 for
// GET_SYNCAGENT_ATTR. Both look in the same set, so the field before the name in GETXATTR plays no
// part.
answer on_getxattr(const packet_t* p, unsigned name_field) {
    const char* name = nullptr;
    if (packet_get_string(p, name_field, &name, nullptr)) return {EINVAL, "", nullptr};
    answer a;
    a.err = attribute(name, &a.msg);
    return a;
}

answer handle(const packet_t* p) {
    switch (p->op) {
        case KRPC_SYNC_API_DOWNLOAD:
            return on_download(p);
        case KRPC_SYNC_API_STREAMING_DOWNLOAD:
            return on_streaming(p);
        case KRPC_SYNC_API_REFRESH_FOLDER:
            return on_refresh(p);
        case KRPC_SYNC_API_NOTIFY:
            return on_notify(p);
        case KRPC_SYNC_API_GETXATTR:
            return on_getxattr(p, 1);
        case KRPC_SYNC_API_GET_SYNCAGENT_ATTR:
            return on_getxattr(p, 0);
        default:
            // Priorities, aborts, rescans and the rest are accepted and forgotten.
            if (p->op < KRPC_SYNC_API_MAX) return {};
            // An unknown op gets an error answer; the connection stays open.
            return {EINVAL, "", nullptr};
    }
}

// Repeats the request's number in the answer. `err` goes out as one byte, so it has to lie within
// 0 to 255. Null on failure, upon which serve_one gives up the connection.
packet_ptr make_answer(uint32_t req, int err, const std::string& msg) {
    packet_ptr p(packet_create(req, KRPC_FS_API_RESPOND));
    if (p && (packet_add_uint8(p.get(), static_cast<uint8_t>(err)) ||
              packet_add_string(p.get(), msg.c_str())))
        return nullptr;
    return p;
}

// False when the connection is to be closed.
bool serve_one(int fd, const packet_t* req) {
    log_request(req);
    // Counts over all connections together, so drop_after 3 means the third request the process
    // receives.
    long nth = ++g_requests;
    answer a;
    // A negative errno_op matches any op. A forced error skips handle altogether, so no folder
    // change is made and no job starts.
    if (g_knobs.answer_errno && (g_knobs.errno_op < 0 || g_knobs.errno_op == req->op))
        a.err = g_knobs.answer_errno;
    else
        a = handle(req);
    // Comes after handle, so a namespace change is already made while its answer is held back.
    if (!pause_for(g_knobs.delay_ms)) return false;
    packet_ptr out = make_answer(req->req, a.err, a.msg);
    if (!out) return false;
    if (g_knobs.drop_after && nth == g_knobs.drop_after) {
        log_info("req=%u: dropping the connection mid-answer", req->req);
        // Sends the first half of the packet, 10 bytes of a 20-byte one, and closes. The job, if
        // there is one, is discarded.
        if (write_bytes(fd, out->s->buf, out->s->used / 2) < 0) return false;
        return false;
    }
    if (standins::wire_write_packet(fd, out.get()) != 0) return false;
    // Queued after the write so that the job's notices cannot precede the answer; if the write
    // fails, the job is not started.
    if (a.err == 0 && a.job) push_job(std::move(a.job));
    return true;
}

}  // namespace

int service_setup(const knobs& k, const std::string& cloud_root, const char* request_log,
                  int stop_fd) {
    g_knobs = k;
    g_cloud = cloud_root;
    g_stop_fd = stop_fd;
    // Null or empty means no request log file. An existing log is appended to, not cleared.
    if (request_log && *request_log) {
        g_log_fd = open(request_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (g_log_fd < 0) return -errno;
    }
    return 0;
}

// Takes ownership of `fd` and closes it however the loop ends. Requests are handled one after
// another, each answered before the next is read.
void serve_connection(int fd) {
    for (;;) {
        packet_t* raw = nullptr;
        if (standins::wire_read_packet(fd, g_stop_fd, -1, &raw) != 0) {
            // These two count as ordinary ends of a connection and are not logged.
            if (errno != ENOTCONN && errno != ECANCELED)
                log_warn("connection: read, errno=%d", errno);
            break;
        }
        // Frees the packet at the end of each round.
        packet_ptr req(raw);
        if (!serve_one(fd, req.get())) break;
    }
    close(fd);
}

void run_jobs(void) {
    for (;;) {
        std::function<void()> job;
        {
            // The lock covers only the wait and the pop. Held during job(), it would block
            // push_job and processing_count for a whole transfer.
            std::unique_lock lock(g_jobs_mu);
            g_jobs_cv.wait(lock, [] { return g_jobs_stop || !g_jobs.empty(); });
            // Tested before taking a job, so jobs still queued at stop are dropped.
            if (g_jobs_stop) return;
            job = std::move(g_jobs.front());
            g_jobs.pop_front();
            ++g_running;
        }
        job();
        --g_running;
    }
}

void service_stop(void) {
    // Wakes all the waiting run_jobs loops but does not wait for them; a job already running goes
    // on until it returns.
    std::lock_guard lock(g_jobs_mu);
    g_jobs_stop = true;
    g_jobs_cv.notify_all();
}

bool initial_sync(void) {
    std::vector<cloud_entry> entries;
    int rc = cloud_scan(g_cloud, "/", true, &entries);
    // A failed scan is only logged; entries already collected are still sent, then the ready
    // notice.
    if (rc) log_error("%s: scan, errno=%d", g_cloud.c_str(), -rc);
    int answer = 0;
    for (const cloud_entry& e : entries) {
        packet_ptr p = meta_notice(e);
        // Only a failed exchange ends the sync. An error number in the agent's answer does not, so
        // one refused entry does not hold back the rest.
        if (p && agent_send(p, &answer) < 0) return false;
    }
    // Sent last, after the entries, since it tells the agent that the daemon is ready.
    packet_ptr ready = notice(KRPC_FS_API_SYNCAGENT_READY);
    return ready && agent_send(ready, &answer) == 0;
}

}  // namespace zbsync
