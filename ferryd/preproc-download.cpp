// Registration of downloads and folder refreshes in the download table: the
// request's progress from the filesystem's cache states and the table, the
// request-and-wait decision, and the records that completion will wake.
// Main thread, with the table lock held throughout; the sync worker's
// withdrawal and hand-over of records live here too.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent-util.h"
#include "fs-channel.h"
#include "mount-path.h"
#include "op-fields.h"
#include "wait-download.h"
#include "zbcommon/downloaddb.h"
#include "zbcommon/log.h"
#include "zbcommon/raii.h"
#include "zbcommon/status.h"

const char* const downloadprog2str[DOWNLOADPROG_MAX] = {
    "to-start-download",
    "downloading",
    "download-done",
    "download-error",
};

// ---------------------------------------------------------------------------
// Range arithmetic. Offsets and lengths are non-negative and their sum fits
// (parse_download_req refuses anything else); the chunk boundaries are worked
// out unsigned because the one after the last byte may be 2^63.

int64_t range_end(int64_t offset, int64_t len) {
    int64_t sum;
    if (__builtin_add_overflow(offset, len, &sum)) return INT64_MAX;
    return sum > 0 ? sum - 1 : 0;
}

int64_t length_to_chunks(int64_t length, int power) {
    if (length <= 0) return 0;
    return ((length - 1) >> power) + 1;
}

int64_t touched_chunks(int64_t offset, int64_t len, int power) {
    if (len <= 0) return 0;
    return ((offset + (len - 1)) >> power) - (offset >> power) + 1;
}

download_segment_t download_segment_at(int64_t offset, int64_t len, int power, int64_t ordinal) {
    const uint64_t first_chunk = static_cast<uint64_t>(offset) >> power;
    const uint64_t stop = static_cast<uint64_t>(offset) + static_cast<uint64_t>(len);
    const uint64_t start = ordinal == 0 ? static_cast<uint64_t>(offset)
                                        : (first_chunk + static_cast<uint64_t>(ordinal)) << power;
    uint64_t next = (first_chunk + static_cast<uint64_t>(ordinal) + 1) << power;
    if (next > stop) next = stop;
    download_segment_t seg;
    seg.offset = static_cast<int64_t>(start);
    seg.len = next > start ? static_cast<int64_t>(next - start) : 0;
    return seg;
}

// ---------------------------------------------------------------------------
// Parsing.

namespace {

int refuse(const packet_t* p, const char* why) {
    log_error("op=%d: refused download request: %s", p->op, why);
    errno = EINVAL;
    return -1;
}

// The fields the sync daemon's request is built from come first, so a
// request that lacks only the table's fields is still sent, and refused by
// the coordination, as before.
int decode_cache_download(const packet_t* p, download_req_t* req, bool* request_fields_ok) {
    field_reader f{p};
    req->ino = f.u64(fields107::kIno);
    req->file_path = f.str(fields107::kPath);
    req->cache_path = f.str(fields107::kCachePath);
    req->offset = f.i64(fields107::kOffset);
    req->len = f.i64(fields107::kLen);
    req->chunksize_power = f.u8(fields107::kChunksizePower);
    req->mtime = f.i64(fields107::kMtime);
    req->priority = f.u32(fields107::kPriority);
    *request_fields_ok = f.ok;
    req->interval_notify = f.u8(fields107::kIntervalNotify);
    req->nonblocking = f.u8(fields107::kNonblocking);
    req->falloc_type = f.u8(fields107::kFallocType);
    return f.ok ? 0 : -1;
}

int decode_refresh(const packet_t* p, download_req_t* req, bool* request_fields_ok) {
    field_reader f{p};
    req->ino = f.u64(fields110::kIno);
    req->file_path = f.str(fields110::kPath);
    *request_fields_ok = f.ok;
    req->cache_path = "";
    req->offset = -1;
    req->len = 0;
    req->end = 0;
    req->nonblocking = g_zb_mode == ZB_CACHEMODE;
    return f.ok ? 0 : -1;
}

int check_cache_download(const packet_t* p, download_req_t* req) {
    // The file's path passes the check every path of the mount passes.
    const int path_err = mount_path_refusal(req->file_path);
    if (path_err != 0) {
        log_error("op=%d: refused download request: path %.256s, errno=%d", p->op, req->file_path,
                  path_err);
        errno = path_err;
        return -1;
    }
    if (req->chunksize_power > kMaxChunksizePower) return refuse(p, "chunksize_power above 30");
    int64_t sum;
    if (req->offset < 0 || req->len < 0 || __builtin_add_overflow(req->offset, req->len, &sum))
        return refuse(p, "range outside the file");
    req->end = range_end(req->offset, req->len);
    req->streaming_download = req->cache_path[0] == '\0';
    // A streaming download's bytes come back in one completion packet, its
    // fields and header taking under 64 bytes: a longer range could never end.
    if (req->streaming_download && req->len > int64_t{KRPC_MAX_PACKET_SIZE} - 64)
        return refuse(p, "streaming range longer than one packet");
    if (req->interval_notify && !req->streaming_download) {
        // Every chunk gets a record and the filesystem marks them in one call.
        // An empty range is decided once the file state is read.
        const int64_t chunks = touched_chunks(req->offset, req->len, req->chunksize_power);
        if (chunks > static_cast<int64_t>(UINT32_MAX) || chunks > g_max_download_chunks)
            return refuse(p, "too many chunks");
    }
    log_debug("ino=%llu (mtime=%ld): download chunk (nonblocking=%u)",
              static_cast<unsigned long long>(req->ino), static_cast<long>(req->mtime),
              req->nonblocking);
    return 0;
}

}  // namespace

int decode_download_req(const packet_t* p_req, download_req_t* req, bool* request_fields_ok) {
    *req = download_req_t{};
    *request_fields_ok = false;
    switch (p_req->op) {
        case KRPC_FS_API_CACHE_DOWNLOAD:
            return decode_cache_download(p_req, req, request_fields_ok);
        case KRPC_FS_API_OPENDIR:
            return decode_refresh(p_req, req, request_fields_ok);
        default:
            errno = EINVAL;
            return -1;
    }
}

int check_download_req(const packet_t* p_req, download_req_t* req, bool decoded) {
    if (!decoded) return refuse(p_req, "missing or mistyped fields");
    if (p_req->op == KRPC_FS_API_CACHE_DOWNLOAD) return check_cache_download(p_req, req);
    log_debug("ino=%llu: refresh folder", static_cast<unsigned long long>(req->ino));
    return 0;
}

int parse_download_req(const packet_t* p_req, download_req_t* req) {
    if (p_req->op != KRPC_FS_API_CACHE_DOWNLOAD && p_req->op != KRPC_FS_API_OPENDIR) {
        *req = download_req_t{};
        return refuse(p_req, "not a download or refresh");
    }
    bool request_fields_ok = false;
    const bool decoded = decode_download_req(p_req, req, &request_fields_ok) == 0;
    return check_download_req(p_req, req, decoded);
}

// ---------------------------------------------------------------------------
// Progress evaluation.

namespace {

using ull = unsigned long long;
using ll = long long;

// A failure that no call explains still has to reach the filesystem as one.
int progress_error(int err) {
    errno = err != 0 ? err : EIO;
    return DOWNLOADPROG_ERROR;
}

bool is_refresh(const download_req_t* req) {
    return req->offset == -1;
}

}  // namespace

int progress_of_bigchunk(download_req_t* req) {
    const ull ino = req->ino;
    const long mtime = static_cast<long>(req->mtime);
    errno = 0;
    const int state = get_file_state(req->ino, req->mtime);
    const int read_errno = errno;
    switch (state) {
        case CACHE_FULL_CACHED:
        case CACHE_UPLOADING:
            log_info("ino=%llu (mtime=%ld): downloading is finished", ino, mtime);
            return DOWNLOADPROG_DOWNLOAD_DONE;
        case CACHE_PARTIAL_CACHED:
            return DOWNLOADPROG_TO_START_DOWNLOAD;
        case CACHE_DOWNLOADING: {
            log_info("ino=%llu (mtime=%ld): file is being downloaded", ino, mtime);
            if (downloaddb_lookup(g_downloaddb, static_cast<int64_t>(req->ino), req->mtime,
                                  req->offset, req->end, 0)) {
                log_debug("ino=%llu (mtime=%ld): (offset,len)=(%lld,%lld) is being downloaded", ino,
                          mtime, static_cast<ll>(req->offset), static_cast<ll>(req->len));
                return DOWNLOADPROG_DOWNLOADING;
            }
            const int err = errno;
            if (err == ENODATA) {
                log_debug("ino=%llu (mtime=%ld): downloading is not starting yet", ino, mtime);
                return DOWNLOADPROG_TO_START_DOWNLOAD;
            }
            log_error("ino=%llu (mtime=%ld): (offset,len)=(%lld,%lld) downloaddb.lookup, errno=%d",
                      ino, mtime, static_cast<ll>(req->offset), static_cast<ll>(req->len), err);
            return progress_error(err);
        }
        case CACHE_NONCACHED:
            log_error("ino=%llu (mtime=%ld): unexpected file state, state=%d", ino, mtime, state);
            return progress_error(EIO);
        default: {
            // A failed read keeps its error; an unusable state has none.
            const int err = state < 0 && read_errno != 0 ? read_errno : EIO;
            log_error("ino=%llu (mtime=%ld): get_file_state, errno=%d", ino, mtime, err);
            return progress_error(err);
        }
    }
}

int progress_of_chunk(download_req_t* req) {
    const ull ino = req->ino;
    const long mtime = static_cast<long>(req->mtime);
    const ll offset = req->offset, len = req->len, end = req->end;
    if (downloaddb_lookup(g_downloaddb, static_cast<int64_t>(req->ino), req->mtime, req->offset,
                          req->end, req->streaming_download)) {
        log_debug("ino=%llu (mtime=%ld): (offset,len,end)=(%lld,%lld,%lld) is being downloaded",
                  ino, mtime, offset, len, end);
        return DOWNLOADPROG_DOWNLOADING;
    }
    const int err = errno;
    if (err != ENODATA) {
        log_error(
            "ino=%llu (mtime=%ld): (offset,len,end)=(%lld,%lld,%lld) downloaddb_lookup, "
            "errno=%d",
            ino, mtime, offset, len, end, err);
        return progress_error(err);
    }
    if (req->streaming_download) {
        log_debug(
            "ino=%llu (mtime=%ld): (offset,len,end)=(%lld,%lld,%lld) downloading is not "
            "starting yet",
            ino, mtime, offset, len, end);
        return DOWNLOADPROG_TO_START_DOWNLOAD;
    }
    int64_t index = 0;
    range_to_index(req->offset, req->len, req->chunksize_power, &index, 1);
    log_debug("ino=%llu (mtime=%ld): (offset,len,end)=(%lld,%lld,%lld) is mapped to index %lld",
              ino, mtime, offset, len, end, static_cast<ll>(index));
    errno = 0;
    const int state = get_chunk_state(req->ino, req->mtime, static_cast<uint64_t>(index));
    const int read_errno = errno;
    switch (state) {
        case CHUNKMAP_CACHED:
            log_debug(
                "ino=%llu (mtime=%ld): (offset,len,end)=(%lld,%lld,%lld) downloading is "
                "finished",
                ino, mtime, offset, len, end);
            return DOWNLOADPROG_DOWNLOAD_DONE;
        case CHUNKMAP_DOWNLOADING:
        case CHUNKMAP_TOBEDOWNLOAD:
            log_info("ino=%llu (mtime=%ld): (offset,len,end)=(%lld,%lld,%lld) chunk state is %s",
                     ino, mtime, offset, len, end, chunkstate2str[state]);
            return DOWNLOADPROG_DOWNLOADING;
        default: {
            const int e = state < 0 && read_errno != 0 ? read_errno : EIO;
            log_error(
                "ino=%llu (mtime=%ld): (offset,len,end)=(%lld,%lld,%lld) unexpected chunk "
                "state %d, errno=%d",
                ino, mtime, offset, len, end, state, e);
            return progress_error(e);
        }
    }
}

int refresh_folder_progress(download_req_t* req) {
    const ull ino = req->ino;
    const bool waits = g_wait_refresh_folder_complete != 0;
    if (downloaddb_lookup(g_downloaddb, static_cast<int64_t>(req->ino), 0, -1, 0, 0)) {
        log_debug("ino=%llu: folder is being refreshed", ino);
        // Without waiting for completion, a refresh on its way counts as done.
        return waits ? DOWNLOADPROG_DOWNLOADING : DOWNLOADPROG_DOWNLOAD_DONE;
    }
    const int err = errno;
    if (err == ENODATA) {
        if (waits)
            log_debug("ino=%llu: refreshing folder not start yet", ino);
        else
            log_debug("ino=%llu: refreshing folder doesn't start yet", ino);
        return DOWNLOADPROG_TO_START_DOWNLOAD;
    }
    log_error("ino=%llu: downloaddb_lookup, errno=%d", ino, err);
    return progress_error(err);
}

namespace {

int evaluate_progress(download_req_t* req) ZB_REQUIRES(g_table_lock) {
    int progress;
    if (is_refresh(req)) {
        progress = refresh_folder_progress(req);
        const int err = errno;
        log_debug("ino=%llu: refresh folder %s, progress=%d(%s)", static_cast<ull>(req->ino),
                  req->file_path, progress, downloadprog2str[progress]);
        errno = err;
        return progress;
    }
    progress = req->interval_notify ? progress_of_bigchunk(req) : progress_of_chunk(req);
    // A whole-range request of no bytes has nothing to fetch: once the file
    // state is readable it is done, whatever else is running.
    if (req->interval_notify && req->len == 0 && progress != DOWNLOADPROG_ERROR)
        progress = DOWNLOADPROG_DOWNLOAD_DONE;
    const int err = errno;
    log_debug("ino=%llu (mtime=%ld): offset=%llu,len=%llu,progress=%d(%s)",
              static_cast<ull>(req->ino), static_cast<long>(req->mtime),
              static_cast<ull>(req->offset), static_cast<ull>(req->len), progress,
              downloadprog2str[progress]);
    errno = err;
    return progress;
}

// ---------------------------------------------------------------------------
// Registration.

// Rolls the table's transaction back unless it was committed.
class table_transaction {
  public:
    explicit table_transaction(file_t* table) : table_(table) {
        open_ = sqldb_begin_transaction(table_->db) == 0;
    }
    ~table_transaction() {
        if (!open_) return;
        const errno_keeper keep;
        sqldb_rollback_transaction(table_->db);
    }
    table_transaction(const table_transaction&) = delete;
    table_transaction& operator=(const table_transaction&) = delete;

    bool open() const { return open_; }
    int commit() {
        if (sqldb_commit_transaction(table_->db) != 0) return -1;
        open_ = false;
        return 0;
    }

  private:
    file_t* table_;
    bool open_ = false;
};

downloaddb_data_t main_record(agent_client_event_t* acev, const download_req_t* req,
                              bool activated) {
    downloaddb_data_t rec{};
    rec.ino = static_cast<int64_t>(req->ino);
    rec.offset = req->offset;
    rec.len = req->len;
    rec.end = req->end;
    rec.address = acev;
    rec.mtime = req->streaming_download ? 0 : req->mtime;
    rec.chunksize_power = req->chunksize_power;
    rec.nonblocking = req->nonblocking ? 1 : 0;
    rec.streaming_download = req->streaming_download ? 1 : 0;
    rec.activated = activated ? 1 : 0;
    // Only a reader joining a running download is stored active at once.
    rec.joined = activated ? 1 : 0;
    return rec;
}

downloaddb_data_t chunk_record(agent_client_event_t* acev, const download_req_t* req,
                               download_segment_t seg, bool last) {
    downloaddb_data_t rec{};
    rec.ino = static_cast<int64_t>(req->ino);
    rec.offset = seg.offset;
    rec.len = seg.len;
    rec.end = range_end(seg.offset, seg.len);
    rec.address = acev;
    rec.mtime = req->mtime;
    rec.activated = 1;
    rec.notify_event = 1;
    rec.nonblocking = 1;
    rec.chunksize_power = req->chunksize_power;
    rec.readdone = last ? 1 : 0;
    return rec;
}

int insert_record(const download_req_t* req, const downloaddb_data_t* rec) {
    if (downloaddb_insert(g_downloaddb, rec) == 0) return 0;
    const int err = errno;
    log_error("ino=%llu (mtime=%ld): downloaddb_insert, errno=%d", static_cast<ull>(req->ino),
              static_cast<long>(req->mtime), err);
    errno = err;
    return -1;
}

int reserve_space(agent_client_event_t* acev, download_req_t* req) {
    const ull ino = req->ino;
    const long mtime = static_cast<long>(req->mtime);
    log_info("ino=%llu (mtime=%ld): allocate space (offset,len)=(%lld,%lld)", ino, mtime,
             static_cast<ll>(req->offset), static_cast<ll>(req->len));
    int change = 0;
    errno = 0;
    if (allocate_space(req->ino, req->mtime, static_cast<uint64_t>(req->offset),
                       static_cast<uint64_t>(req->len), req->falloc_type, &change) != 0) {
        const int err = errno != 0 ? errno : EIO;
        log_error("ino=%llu (mtime=%ld): allocate space (offset,len)=(%lld,%lld), errno=%d", ino,
                  mtime, static_cast<ll>(req->offset), static_cast<ll>(req->len), err);
        errno = err;
        return -1;
    }
    req->priority_change = change;
    if (change != 0) acev->priority_change = true;
    return 0;
}

// Marks one run of chunks downloading and remembers them as the request's own.
int mark_run(agent_client_event_t* acev, const download_req_t* req, uint64_t first,
             uint64_t count) {
    log_info(
        "ino=%llu (mtime=%ld): set chunks (start_index,num_chunks)=(%lld,%d) to "
        "CHUNKMAP_DOWNLOADING",
        static_cast<ull>(req->ino), static_cast<long>(req->mtime), static_cast<ll>(first),
        static_cast<int>(count));
    errno = 0;
    if (set_chunks_state(req->ino, req->mtime, first, static_cast<uint32_t>(count),
                         CHUNKMAP_DOWNLOADING) < 0) {
        const int err = errno != 0 ? errno : EIO;
        log_error("ino=%llu (mtime=%ld): set_chunks_state, errno=%d", static_cast<ull>(req->ino),
                  static_cast<long>(req->mtime), err);
        errno = err;
        return -1;
    }
    download_claim_t& claim = acev->claim;
    for (uint64_t i = 0; i < count; i++) claim.moved[claim.moved_count++] = first + i;
    return 0;
}

// Marks downloading the chunks of [first, first + count) that nobody has yet:
// a chunk already cached stays cached (a withdrawal must not lose it), one
// already downloading stays another's.
int mark_chunks_downloading(agent_client_event_t* acev, const download_req_t* req, uint64_t first,
                            int64_t count) {
    download_claim_t& claim = acev->claim;
    free(claim.moved);
    claim.moved_count = 0;
    claim.moved = static_cast<uint64_t*>(calloc(static_cast<size_t>(count), sizeof(uint64_t)));
    if (!claim.moved) return -1;
    uint64_t run = 0, run_len = 0;
    for (int64_t i = 0; i < count; i++) {
        const uint64_t index = first + static_cast<uint64_t>(i);
        errno = 0;
        const int state = get_chunk_state(req->ino, req->mtime, index);
        if (state < 0) {
            if (errno == 0) errno = EIO;
            return -1;
        }
        const bool free_chunk = state != CHUNKMAP_CACHED && state != CHUNKMAP_DOWNLOADING;
        if (free_chunk) {
            if (run_len == 0) run = index;
            run_len++;
            continue;
        }
        if (run_len > 0 && mark_run(acev, req, run, run_len) != 0) return -1;
        run_len = 0;
    }
    if (run_len > 0 && mark_run(acev, req, run, run_len) != 0) return -1;
    return 0;
}

// The chunk records of a whole-range download and the marking of its
// chunks. A request joining a running download marks nothing: its chunks are
// cached or already marked by the download it joins.
int register_chunks(agent_client_event_t* acev, download_req_t* req, downloaddb_data_t* main,
                    bool joining) {
    const ull ino = req->ino;
    const long mtime = static_cast<long>(req->mtime);
    const int power = req->chunksize_power;
    const int64_t chunk = int64_t{1} << power;
    const int64_t num_chunks = touched_chunks(req->offset, req->len, power);
    if (req->offset != 0 || req->len > chunk) {
        for (int64_t i = 0; i < num_chunks; i++) {
            const download_segment_t seg = download_segment_at(req->offset, req->len, power, i);
            const bool last = i + 1 == num_chunks;
            log_debug(
                "ino=%llu (mtime=%ld): notify_event request insert (offset,len)=(%lld,%lld), "
                "readdone=%u",
                ino, mtime, static_cast<ll>(seg.offset), static_cast<ll>(seg.len), last ? 1u : 0u);
            const downloaddb_data_t rec = chunk_record(acev, req, seg, last);
            if (insert_record(req, &rec) != 0) return -1;
        }
    } else {
        main->notify_event = 1;
    }
    if (insert_record(req, main) != 0) return -1;
    if (joining) return 0;
    int64_t start_index = 0;
    range_to_index(req->offset, req->len < chunk ? req->len : chunk, power, &start_index, 1);
    return mark_chunks_downloading(acev, req, static_cast<uint64_t>(start_index), num_chunks);
}

}  // namespace

int put_req_into_downloaddb(agent_client_event_t* acev, download_req_t* req, bool alloc_space,
                            bool activated) {
    downloaddb_data_t main = main_record(acev, req, activated);
    log_info(
        "ino=%llu (mtime=%ld): %s, acev=%p, offset=%lld, len=%lld, end=%lld, "
        "chunksize_power=%lld, interval_notify=%u, nonblocking=%u, streaming_download=%u, "
        "activated=%u",
        static_cast<ull>(req->ino), static_cast<long>(main.mtime), "put_req_into_downloaddb",
        static_cast<void*>(acev), static_cast<ll>(req->offset), static_cast<ll>(req->len),
        static_cast<ll>(req->end), static_cast<ll>(req->chunksize_power), req->interval_notify,
        main.nonblocking, main.streaming_download, main.activated);
    if (alloc_space && reserve_space(acev, req) != 0) return -1;

    table_transaction txn(g_downloaddb);
    if (!txn.open()) {
        const int err = errno;
        log_error("ino=%llu (mtime=%ld): begin transaction, errno=%d", static_cast<ull>(req->ino),
                  static_cast<long>(req->mtime), err);
        errno = err;
        return -1;
    }
    const int rc = req->interval_notify ? register_chunks(acev, req, &main, activated)
                                        : insert_record(req, &main);
    if (rc != 0) return -1;
    if (txn.commit() != 0) {
        const int err = errno;
        log_error("ino=%llu (mtime=%ld): commit transaction, errno=%d", static_cast<ull>(req->ino),
                  static_cast<long>(req->mtime), err);
        errno = err;
        return -1;
    }
    return 0;
}

int determine_request_and_wait_action(agent_client_event_t* acev, download_req_t* req,
                                      int progress) {
    const ull ino = req->ino;
    int action = -1;
    switch (progress) {
        case DOWNLOADPROG_TO_START_DOWNLOAD: {
            log_debug(
                "ino=%llu: request sync-agent and nonblocking/blocking wait for download "
                "or refresh",
                ino);
            const bool alloc = req->len > 0 && req->interval_notify && !req->streaming_download;
            if (put_req_into_downloaddb(acev, req, alloc, false) != 0) break;
            if (req->nonblocking) {
                log_debug("ino=%llu: request sync-agent and don't wait", ino);
                action = REQ_AND_NOWAIT;
            } else {
                log_debug("ino=%llu: request sync-agent and wait", ino);
                action = REQ_AND_WAIT;
            }
            break;
        }
        case DOWNLOADPROG_DOWNLOADING:
            if (req->nonblocking) {
                log_debug("ino=%llu: nonblocking wait for download", ino);
                action = NOREQ_AND_NOWAIT;
                break;
            }
            log_debug("ino=%llu: blocking wait for download", ino);
            if (put_req_into_downloaddb(acev, req, false, true) == 0) action = NOREQ_AND_WAIT;
            break;
        case DOWNLOADPROG_DOWNLOAD_DONE:
            action = NOREQ_AND_NOWAIT;
            break;
        default:
            // The evaluation left the failing call's error (never 0).
            if (errno == 0) errno = EIO;
            break;
    }
    const int err = errno;
    log_debug("ino=%llu: preprocess_download_req, action=%d", ino, action);
    errno = err;
    return action;
}

namespace {

void keep_claim(agent_client_event_t* acev, const download_req_t* req) {
    download_claim_t& claim = acev->claim;
    claim.kept = true;
    claim.refresh = is_refresh(req);
    claim.streaming = req->streaming_download != 0;
    claim.whole_range = req->interval_notify != 0 && !claim.streaming && !claim.refresh;
    claim.offset = req->offset;
    claim.len = req->len;
    claim.mtime = req->mtime;
    claim.power = req->chunksize_power;
}

// Sets the chunks in `indices` that are still downloading back to
// non-cached; cached ones stay cached. Without the table lock.
void unmark_chunks(uint64_t ino, int64_t mtime, const std::vector<uint64_t>& indices) {
    if (indices.empty()) return;
    log_info(
        "ino=%llu (mtime=%ld): download withdrawn, set chunks (start_index,num_chunks)=(%lld,%lld) "
        "to CHUNKMAP_NONCACHED",
        static_cast<ull>(ino), static_cast<long>(mtime), static_cast<ll>(indices.front()),
        static_cast<ll>(indices.size()));
    for (uint64_t index : indices) {
        errno = 0;
        if (get_chunk_state(ino, mtime, index) != CHUNKMAP_DOWNLOADING) continue;
        if (set_chunk_state(ino, mtime, index, CHUNKMAP_NONCACHED) != 0)
            log_error("ino=%llu (mtime=%ld): set_chunk_state, errno=%d", static_cast<ull>(ino),
                      static_cast<long>(mtime), errno);
    }
}

std::vector<uint64_t> moved_chunks(const download_claim_t& claim) {
    return std::vector<uint64_t>(claim.moved, claim.moved + claim.moved_count);
}

}  // namespace

namespace {

int evaluate_and_register(agent_client_event_t* acev, download_req_t* req) {
    table_guard held;
    downloaddb_set_release(g_downloaddb, release_download_event);
    const int progress = evaluate_progress(req);
    const int action = determine_request_and_wait_action(acev, req, progress);
    if (action == REQ_AND_WAIT || action == REQ_AND_NOWAIT || action == NOREQ_AND_WAIT)
        table_hold(acev);
    if (action < 0) {
        // No partial registration may survive a failure.
        const int err = errno;
        downloaddb_delete(g_downloaddb, static_cast<int64_t>(req->ino), acev);
        forget_early_completions(acev);
        errno = err;
    }
    return action;
}

}  // namespace

int preprocess_checked_download_req(download_req_t* req, agent_client_event_t* acev) {
    keep_claim(acev, req);
    const int action = evaluate_and_register(acev, req);
    if (action < 0) {
        // The chunks it marked before failing were nobody else's.
        const int err = errno;
        unmark_chunks(req->ino, req->mtime, moved_chunks(acev->claim));
        acev->claim.moved_count = 0;
        errno = err;
    }
    return action;
}

int preprocess_download_req(const packet_t* p_req, agent_client_event_t* acev) {
    download_req_t req;
    if (parse_download_req(p_req, &req) != 0) return -1;
    return preprocess_checked_download_req(&req, acev);
}

// ---------------------------------------------------------------------------
// The sync worker's side.

namespace {

// Readers that joined the withdrawn request while it awaited the sync
// daemon wait for a download nobody runs: they end with the error (a reader
// that had joined another download of the same range just asks again).
void end_joiners(int64_t ino, const download_claim_t& r) {
    downloaddb_data_t probe{};
    probe.ino = ino;
    probe.statusidx = ZB_STATUSIDX_ENETWORK;
    probe.callback = callback_handle_withdrawn_joiner;
    if (r.refresh) {
        probe.offset = -1;
    } else {
        if (r.len == 0) return;
        probe.offset = r.offset;
        probe.end = range_end(r.offset, r.len);
        probe.streaming_download = r.streaming ? 1 : 0;
    }
    if (downloaddb_wakeup_joined(g_downloaddb, &probe) < 0)
        log_error("ino=%lld: downloaddb_wakeup_joined, errno=%d", static_cast<ll>(ino), errno);
}

// The chunks this request moved to downloading that no remaining record
// waits on. Caller holds the table lock.
std::vector<uint64_t> chunks_nobody_waits_on(int64_t ino, const download_claim_t& claim) {
    std::vector<uint64_t> out;
    const int64_t range_last = range_end(claim.offset, claim.len);
    for (size_t i = 0; i < claim.moved_count; i++) {
        const uint64_t index = claim.moved[i];
        const int64_t chunk_first = static_cast<int64_t>(index << claim.power);
        const int64_t chunk_last = range_end(chunk_first, int64_t{1} << claim.power);
        if (downloaddb_lookup(g_downloaddb, ino, claim.mtime, std::max(claim.offset, chunk_first),
                              std::min(range_last, chunk_last), 0))
            continue;
        out.push_back(index);
    }
    return out;
}

}  // namespace

void withdraw_download_records(agent_client_event_t* acev) {
    if (!acev->p_to || !is_download_req(acev->p_to->op)) return;
    const errno_keeper keep;
    const download_claim_t& claim = acev->claim;
    const int64_t ino = acev->ino;
    const int64_t mtime = claim.mtime;
    std::vector<uint64_t> chunks;
    {
        table_guard held;
        downloaddb_delete(g_downloaddb, ino, acev);
        if (claim.kept && ino >= 0) {
            end_joiners(ino, claim);
            if (claim.whole_range) chunks = chunks_nobody_waits_on(ino, claim);
        }
        forget_early_completions(acev);
        table_let_go(acev);
    }
    unmark_chunks(static_cast<uint64_t>(ino), mtime, chunks);
}

int activate_download_records(agent_client_event_t* acev) {
    table_guard held;
    const int rc = downloaddb_setactive(g_downloaddb, acev->ino, acev, 1);
    const int err = errno;
    if (rc == 0) replay_early_completions(acev);
    errno = err;
    return rc;
}

void keep_answered_download(agent_client_event_t* acev) {
    table_guard held;
    const int stored = downloaddb_has_address(g_downloaddb, acev->ino, acev);
    if (stored == 1) {
        // Active only now that it is answered; replaying may wake it at once.
        const int64_t ino = acev->ino;
        if (downloaddb_setactive(g_downloaddb, ino, acev, 1) != 0)
            log_error("ino=%lld: activate, errno=%d", static_cast<ll>(ino), errno);
        replay_early_completions(acev);
    } else {
        // Woken meanwhile (or the table failed): nothing may refer to it any more.
        if (stored < 0) downloaddb_delete(g_downloaddb, acev->ino, acev);
        forget_early_completions(acev);
        table_let_go(acev);
    }
}

void release_download_event(void* acev) {
    table_let_go(static_cast<agent_client_event_t*>(acev));
}
