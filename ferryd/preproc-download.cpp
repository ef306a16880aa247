// Registration of downloads and folder refreshes in the download table: the
// request's progress from the filesystem's cache states and the table, the
// request-and-wait decision, and the records that completion will wake. The
// request is decoded and checked on the main thread, then evaluated and
// registered on the filesystem worker, which alone reads the cache states:
// it reads what it needs first and takes the table lock only to look up
// and insert. The withdrawal and hand-over of records at the end of the sync
// exchange (main thread) live here too.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-util.h"
#include "fs-channel.h"
#include "metrics.h"
#include "mount-path.h"
#include "op-fields.h"
#include "request.h"
#include "wait-download.h"
#include "zbcommon/downloaddb.h"
#include "zbcommon/log.h"
#include "zbcommon/raii.h"
#include "zbcommon/status.h"

// Turns a request packet into an action code saying whether to ask the sync daemon and whether to
// wait for the answer. The packet is decoded and checked, its progress is worked out, and the
// records are stored in one transaction. The event's claim remembers the range and the chunks this
// request itself marked downloading, so a failure or a withdrawal undoes only those. Preprocessing
// must come first, because activating, withdrawing or keeping the records works on what it left in
// the table and in the claim. Failures travel through errno, which is why it is saved around
// logging and cleanup.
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
    // The end is the last byte inside the range, not the one after it: offset 100 with length 50
    // gives 149. An empty range at offset 0 gives 0 instead of -1, and a sum that doesn't fit is
    // capped at INT64_MAX.
    int64_t sum;
    if (__builtin_add_overflow(offset, len, &sum)) return INT64_MAX;
    return sum > 0 ? sum - 1 : 0;
}

// Rounds up without adding chunk size to length, which could overflow. With power 20, a length of
// 1048576 gives (1048575 >> 20) + 1 = 1, and 1048577 gives 2.
int64_t length_to_chunks(int64_t length, int power) {
    if (length <= 0) return 0;
    return ((length - 1) >> power) + 1;
}

// Counts the chunks a range overlaps, which can exceed what its length alone suggests. With power
// 20, offset 1048575 and length 2 touch chunks 0 and 1, so the result is 2, while
// length_to_chunks(2, 20) is 1.
int64_t touched_chunks(int64_t offset, int64_t len, int power) {
    if (len <= 0) return 0;
    return ((offset + (len - 1)) >> power) - (offset >> power) + 1;
}

// Cuts the range at chunk boundaries and returns piece number `ordinal`, counted from the chunk
// holding `offset`. With power 20, offset 1500000 and length 1000000, piece 0 is (1500000, 597152)
// and piece 1 is (2097152, 402848), which together make up the whole length.
download_segment_t download_segment_at(int64_t offset, int64_t len, int power, int64_t ordinal) {
    const uint64_t first_chunk = static_cast<uint64_t>(offset) >> power;
    const uint64_t stop = static_cast<uint64_t>(offset) + static_cast<uint64_t>(len);
    // Only the first piece may begin inside a chunk; later ones begin on a boundary.
    const uint64_t start = ordinal == 0 ? static_cast<uint64_t>(offset)
                                        : (first_chunk + static_cast<uint64_t>(ordinal)) << power;
    uint64_t next = (first_chunk + static_cast<uint64_t>(ordinal) + 1) << power;
    // The last piece stops where the range stops, not at the end of its chunk.
    if (next > stop) next = stop;
    download_segment_t seg;
    seg.offset = static_cast<int64_t>(start);
    // An ordinal beyond the range gets length 0 instead of a wrapped unsigned difference.
    seg.len = next > start ? static_cast<int64_t>(next - start) : 0;
    return seg;
}

// ---------------------------------------------------------------------------
// Parsing.

namespace {

// Sets errno after logging, so that whatever the log call does to errno cannot reach the caller.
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

// A refresh reuses the download request with offset -1, length 0 and end 0.
// refresh_folder_progress and end_joiners use the same values, so all three must change together.
int decode_refresh(const packet_t* p, download_req_t* req, bool* request_fields_ok) {
    field_reader f{p};
    req->ino = f.u64(fields110::kIno);
    req->file_path = f.str(fields110::kPath);
    *request_fields_ok = f.ok;
    req->cache_path = "";
    req->offset = -1;
    req->len = 0;
    req->end = 0;
    // In cache mode nobody waits for a refresh: determine_request_and_wait_action then picks an
    // action without waiting.
    req->nonblocking = g_zb_mode == ZB_CACHEMODE;
    return f.ok ? 0 : -1;
}

int check_cache_download(const packet_t* p, download_req_t* req) {
    // The file's path passes the text check every path of the mount passes
    // (request-sync.cpp says why its folders are not looked up).
    const int path_err = mount_path_check(req->file_path);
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
        // Every chunk gets a record; the bound keeps one request's records
        // (about 300 bytes each) within what a small NAS can hold. An empty
        // range is decided once the file state is read.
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

// Only reads fields and judges nothing. On failure `request_fields_ok` still tells the caller
// whether the part needed for the sync daemon's request was readable. The request is reset first,
// so fields that an operation doesn't set, such as a refresh's mtime, stay zero.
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

// Takes the outcome of decoding as `decoded`, so a caller can do work between the two steps and
// still have a bad packet refused here with EINVAL.
int check_download_req(const packet_t* p_req, download_req_t* req, bool decoded) {
    if (!decoded) return refuse(p_req, "missing or mistyped fields");
    if (p_req->op == KRPC_FS_API_CACHE_DOWNLOAD) return check_cache_download(p_req, req);
    log_debug("ino=%llu: refresh folder", static_cast<unsigned long long>(req->ino));
    return 0;
}

// Decoding and checking in one go, for callers that need nothing in between. Another operation is
// turned away before decoding so that the log names the real reason, and the request is still left
// in a defined, zeroed state.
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
// Progress evaluation (filesystem worker).

namespace {

using ull = unsigned long long;
using ll = long long;

// A failure that no call explains still has to reach the filesystem as one.
int progress_error(int err) {
    errno = err != 0 ? err : EIO;
    return DOWNLOADPROG_ERROR;
}

// Reliable only for requests that passed the check, since a decoded but unchecked download could
// still carry a negative offset.
bool is_refresh(const download_req_t* req) {
    return req->offset == -1;
}

// downloaddb_lookup under the table lock, for one lookup.
bool looked_up(int64_t ino, int64_t mtime, int64_t offset, int64_t end, int streaming) {
    table_guard held;
    return downloaddb_lookup(g_downloaddb, ino, mtime, offset, end, streaming);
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
            if (looked_up(static_cast<int64_t>(req->ino), req->mtime, req->offset, req->end, 0)) {
                log_debug("ino=%llu (mtime=%ld): (offset,len)=(%lld,%lld) is being downloaded", ino,
                          mtime, static_cast<ll>(req->offset), static_cast<ll>(req->len));
                req->joined_holder = 1;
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
    if (looked_up(static_cast<int64_t>(req->ino), req->mtime, req->offset, req->end,
                  req->streaming_download)) {
        log_debug("ino=%llu (mtime=%ld): (offset,len,end)=(%lld,%lld,%lld) is being downloaded",
                  ino, mtime, offset, len, end);
        req->joined_holder = 1;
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
    if (looked_up(static_cast<int64_t>(req->ino), 0, -1, 0, 0)) {
        log_debug("ino=%llu: folder is being refreshed", ino);
        req->joined_holder = 1;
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

int evaluate_progress(download_req_t* req) {
    req->joined_holder = 0;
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
// Registration (filesystem worker).

// Records inserted in one hold of the table lock and one transaction: a few
// milliseconds, so the loop never waits longer for the table.
constexpr int64_t kInsertBatch = 1024;

// Rolls the table's transaction back unless it was committed.
class table_transaction {
  public:
    // If the transaction can't be begun, open() is false and the destructor does nothing, so the
    // caller has to test open() before inserting.
    explicit table_transaction(file_t* table) : table_(table) {
        open_ = sqldb_begin_transaction(table_->db) == 0;
    }
    ~table_transaction() {
        if (!open_) return;
        // The rollback runs while an error is being returned; without the keeper its own database
        // calls could replace the errno that explains the failure.
        const errno_keeper keep;
        sqldb_rollback_transaction(table_->db);
    }
    table_transaction(const table_transaction&) = delete;
    table_transaction& operator=(const table_transaction&) = delete;

    bool open() const { return open_; }
    int commit() {
        if (sqldb_commit_transaction(table_->db) != 0) return -1;
        // Cleared only after the commit succeeded, so a failed commit is still rolled back by the
        // destructor.
        open_ = false;
        return 0;
    }

  private:
    file_t* table_;
    bool open_ = false;
};

// The record for the request as a whole. It is stored inactive when the sync daemon still has to
// be asked; activate_download_records or keep_answered_download turns it active afterwards.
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

// The record for one piece of a whole-range request. Unlike the main record it is active from the
// start and always nonblocking, whatever the request says. Only the last piece carries `readdone`.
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

int insert_record(const download_req_t* req, const downloaddb_data_t* rec)
    ZB_REQUIRES(g_table_lock) {
    if (downloaddb_insert(g_downloaddb, rec) == 0) return 0;
    const int err = errno;
    log_error("ino=%llu (mtime=%ld): downloaddb_insert, errno=%d", static_cast<ull>(req->ino),
              static_cast<long>(req->mtime), err);
    errno = err;
    return -1;
}

// Runs before the transaction is opened, so a failed allocation leaves the table untouched. A
// change of priority is noted on the request and also on the event, which outlives the request
// structure.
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

// The chunk index a whole-range request starts at, and how many it touches.
struct chunk_span {
    uint64_t first;
    int64_t count;
};

chunk_span chunks_of(const download_req_t* req) {
    const int power = req->chunksize_power;
    const int64_t chunk = int64_t{1} << power;
    int64_t start_index = 0;
    range_to_index(req->offset, req->len < chunk ? req->len : chunk, power, &start_index, 1);
    return {static_cast<uint64_t>(start_index), touched_chunks(req->offset, req->len, power)};
}

// The runs of chunks of `span` that nobody has yet: neither cached (a
// withdrawal must not lose it) nor downloading (another's). Read before the
// table is touched.
int free_runs(const download_req_t* req, chunk_span span, std::vector<chunk_run_t>* runs) {
    uint64_t run = 0, run_len = 0;
    for (int64_t i = 0; i < span.count; i++) {
        const uint64_t index = span.first + static_cast<uint64_t>(i);
        errno = 0;
        const int state = get_chunk_state(req->ino, req->mtime, index);
        if (state < 0) {
            if (errno == 0) errno = EIO;
            return -1;
        }
        if (state != CHUNKMAP_CACHED && state != CHUNKMAP_DOWNLOADING) {
            if (run_len == 0) run = index;
            run_len++;
            continue;
        }
        if (run_len > 0) runs->push_back({run, run_len});
        run_len = 0;
    }
    if (run_len > 0) runs->push_back({run, run_len});
    return 0;
}

// Marks the runs downloading, remembering each as the request's own once
// marked, so that a failure moves back exactly what this request moved.
int mark_runs(agent_client_event_t* acev, const download_req_t* req,
              const std::vector<chunk_run_t>& runs) {
    for (const chunk_run_t& r : runs) {
        log_info(
            "ino=%llu (mtime=%ld): set chunks (start_index,num_chunks)=(%lld,%d) to "
            "CHUNKMAP_DOWNLOADING",
            static_cast<ull>(req->ino), static_cast<long>(req->mtime), static_cast<ll>(r.first),
            static_cast<int>(r.count));
        errno = 0;
        if (set_chunks_state(req->ino, req->mtime, r.first, static_cast<uint32_t>(r.count),
                             CHUNKMAP_DOWNLOADING) < 0) {
            const int err = errno != 0 ? errno : EIO;
            log_error("ino=%llu (mtime=%ld): set_chunks_state, errno=%d",
                      static_cast<ull>(req->ino), static_cast<long>(req->mtime), err);
            errno = err;
            return -1;
        }
        acev->claim.moved.push_back(r);
    }
    return 0;
}

// Inserts records [from, to) of the request in one transaction: the main
// record is ordinal -1, chunk records 0 and up.
int insert_batch(agent_client_event_t* acev, download_req_t* req, const downloaddb_data_t* main,
                 int64_t from, int64_t to) ZB_REQUIRES(g_table_lock) {
    // One record is all or nothing by itself: a reader's usual request pays
    // for no transaction.
    if (from == -1 && to == 0) return insert_record(req, main);
    table_transaction txn(g_downloaddb);
    if (!txn.open()) {
        const int err = errno;
        log_error("ino=%llu (mtime=%ld): begin transaction, errno=%d", static_cast<ull>(req->ino),
                  static_cast<long>(req->mtime), err);
        errno = err;
        return -1;
    }
    const int power = req->chunksize_power;
    const int64_t num_chunks = touched_chunks(req->offset, req->len, power);
    for (int64_t i = from; i < to; i++) {
        if (i < 0) {
            if (insert_record(req, main) != 0) return -1;
            continue;
        }
        const download_segment_t seg = download_segment_at(req->offset, req->len, power, i);
        const bool last = i + 1 == num_chunks;
        log_debug(
            "ino=%llu (mtime=%ld): notify_event request insert (offset,len)=(%lld,%lld), "
            "readdone=%u",
            static_cast<ull>(req->ino), static_cast<long>(req->mtime), static_cast<ll>(seg.offset),
            static_cast<ll>(seg.len), last ? 1u : 0u);
        const downloaddb_data_t rec = chunk_record(acev, req, seg, last);
        if (insert_record(req, &rec) != 0) return -1;
    }
    if (txn.commit() != 0) {
        const int err = errno;
        log_error("ino=%llu (mtime=%ld): commit transaction, errno=%d", static_cast<ull>(req->ino),
                  static_cast<long>(req->mtime), err);
        errno = err;
        return -1;
    }
    return 0;
}

// A reader joining a running download found it held in the table: it is
// still held when the reader's records go in, or the evaluation starts over.
bool join_still_holds(const download_req_t* req) ZB_REQUIRES(g_table_lock) {
    if (is_refresh(req))
        return downloaddb_lookup(g_downloaddb, static_cast<int64_t>(req->ino), 0, -1, 0, 0);
    return downloaddb_lookup(g_downloaddb, static_cast<int64_t>(req->ino),
                             req->streaming_download ? 0 : req->mtime, req->offset, req->end,
                             req->streaming_download);
}

// What registration reports when a joined download left the table between
// the evaluation and the insert.
constexpr int kJoinGone = -2;

// The records of a request, the main record first (so that a request is
// seen awaiting acceptance from its first record on), in batches. A request
// joining a running download marks nothing: its chunks are cached or already
// marked by the download it joins.
int insert_records(agent_client_event_t* acev, download_req_t* req, bool activated,
                   bool join_checked) {
    downloaddb_data_t main = main_record(acev, req, activated);
    const int power = req->chunksize_power;
    const int64_t chunk = int64_t{1} << power;
    const bool chunked = req->interval_notify != 0 && !req->streaming_download;
    const bool chunk_records = chunked && (req->offset != 0 || req->len > chunk);
    if (chunked && !chunk_records) main.notify_event = 1;
    const int64_t last = chunk_records ? touched_chunks(req->offset, req->len, power) : 0;
    for (int64_t from = -1; from < last; from += kInsertBatch) {
        const int64_t to = std::min(from + kInsertBatch, last);
        table_guard held;
        if (from == -1) {
            if (join_checked && !join_still_holds(req)) return kJoinGone;
            table_hold(acev);
        }
        if (insert_batch(acev, req, &main, from, to) != 0) return -1;
    }
    return 0;
}

}  // namespace

int put_req_into_downloaddb(agent_client_event_t* acev, download_req_t* req, bool alloc_space,
                            bool activated) {
    log_info(
        "ino=%llu (mtime=%ld): %s, acev=%p, offset=%lld, len=%lld, end=%lld, "
        "chunksize_power=%lld, interval_notify=%u, nonblocking=%u, streaming_download=%u, "
        "activated=%u",
        static_cast<ull>(req->ino), static_cast<long>(req->streaming_download ? 0 : req->mtime),
        "put_req_into_downloaddb", static_cast<void*>(acev), static_cast<ll>(req->offset),
        static_cast<ll>(req->len), static_cast<ll>(req->end), static_cast<ll>(req->chunksize_power),
        req->interval_notify, req->nonblocking ? 1u : 0u, req->streaming_download ? 1u : 0u,
        activated ? 1u : 0u);
    if (alloc_space && reserve_space(acev, req) != 0) return -1;
    const bool marks = req->interval_notify && !req->streaming_download && !activated;
    std::vector<chunk_run_t> runs;
    if (marks && free_runs(req, chunks_of(req), &runs) != 0) return -1;
    const int rc = insert_records(acev, req, activated, activated && req->joined_holder);
    if (rc != 0) return rc;
    return marks ? mark_runs(acev, req, runs) : 0;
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
            // Only a request that goes to the sync daemon needs room in its queue.
            const int64_t bytes = static_cast<int64_t>(acev->p_to->s->used);
            if (!sync_queue_reserve(bytes)) {
                log_error("op=%d: sync-agent queue full, errno=%d", static_cast<int>(acev->op_from),
                          EAGAIN);
                errno = EAGAIN;
                break;
            }
            const bool alloc = req->len > 0 && req->interval_notify && !req->streaming_download;
            if (put_req_into_downloaddb(acev, req, alloc, false) != 0) {
                const errno_keeper keep;
                sync_queue_unreserve(bytes);
                break;
            }
            if (req->nonblocking) {
                log_debug("ino=%llu: request sync-agent and don't wait", ino);
                action = REQ_AND_NOWAIT;
            } else {
                log_debug("ino=%llu: request sync-agent and wait", ino);
                action = REQ_AND_WAIT;
            }
            break;
        }
        case DOWNLOADPROG_DOWNLOADING: {
            if (req->nonblocking) {
                log_debug("ino=%llu: nonblocking wait for download", ino);
                action = NOREQ_AND_NOWAIT;
                break;
            }
            log_debug("ino=%llu: blocking wait for download", ino);
            const int rc = put_req_into_downloaddb(acev, req, false, true);
            if (rc == 0) action = NOREQ_AND_WAIT;
            if (rc == kJoinGone) action = kJoinGone;
            break;
        }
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

// Copies what a withdrawal needs out of the request, which may be a local variable of the caller,
// as in preprocess_download_req. `whole_range` is set only for requests that can have marked
// chunks.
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

// Sets the chunks of `runs` that are still downloading back to non-cached;
// cached ones stay cached. Filesystem worker, without the table lock.
void unmark_runs(uint64_t ino, int64_t mtime, const std::vector<chunk_run_t>& runs) {
    for (const chunk_run_t& r : runs) {
        log_info(
            "ino=%llu (mtime=%ld): download withdrawn, set chunks "
            "(start_index,num_chunks)=(%lld,%lld) to CHUNKMAP_NONCACHED",
            static_cast<ull>(ino), static_cast<long>(mtime), static_cast<ll>(r.first),
            static_cast<ll>(r.count));
        for (uint64_t index = r.first; index < r.first + r.count; index++) {
            errno = 0;
            if (get_chunk_state(ino, mtime, index) != CHUNKMAP_DOWNLOADING) continue;
            if (set_chunk_state(ino, mtime, index, CHUNKMAP_NONCACHED) != 0)
                log_error("ino=%llu (mtime=%ld): set_chunk_state, errno=%d", static_cast<ull>(ino),
                          static_cast<long>(mtime), errno);
        }
    }
}

// A failed registration: nothing of it may stay, and the chunks it marked
// were nobody else's.
void undo_registration(agent_client_event_t* acev, const download_req_t* req) {
    const int err = errno;
    {
        table_guard held;
        downloaddb_delete(g_downloaddb, static_cast<int64_t>(req->ino), acev);
        forget_early_completions(acev);
        table_let_go(acev);
    }
    unmark_runs(req->ino, req->mtime, acev->claim.moved);
    acev->claim.moved.clear();
    errno = err;
}

// Evaluations of one request at most: a joined download that leaves the
// table each time is a race lost against the sync daemon's end of it.
constexpr int kEvaluations = 3;

}  // namespace

int preprocess_checked_download_req(download_req_t* req, agent_client_event_t* acev) {
    keep_claim(acev, req);
    int action = kJoinGone;
    for (int round = 0; round < kEvaluations && action == kJoinGone; round++) {
        const int progress = evaluate_progress(req);
        action = determine_request_and_wait_action(acev, req, progress);
    }
    if (action == kJoinGone) {
        errno = EAGAIN;
        action = -1;
    }
    if (action < 0) undo_registration(acev, req);
    return action;
}

// ---------------------------------------------------------------------------
// The registration job.

namespace {

// A request as the filesystem worker gets it: its texts copied, since the
// router's packet is gone by then.
struct registration {
    agent_client_event_t* acev;  // the creator's hold
    download_req_t req;
    std::string file_path;
    std::string cache_path;
};

// Hands a registered request to the sync queue, whose place it already holds.
void queue_for_sync(agent_client_event_t* acev) {
    const int64_t bytes = static_cast<int64_t>(acev->p_to->s->used);
    const int rc = loop_post([acev, bytes] {
        watch_downloads();
        sync_queue_push_reserved(acev, bytes);
    });
    if (rc == 0) return;
    // The loop has ended: nobody will send it.
    sync_queue_unreserve(bytes);
    withdraw_download_records(acev, ESHUTDOWN);
    claim_answer(acev, ANSWER_PLAIN);
    acev_release(acev);
}

// Registrations queued and not yet begun. A sender whose request finds
// queue-max-jobs waiting is held (g_senders_held) until half are done.
std::atomic<int64_t> g_registrations_waiting{0};
std::atomic<bool> g_senders_held{false};
std::atomic<bool> g_resume_posted{false};
bool g_backlog_reached = false;  // main thread

void resume_held_senders() {
    g_resume_posted.store(false);
    g_senders_held.store(false);
    asev_resume_held_for_registrations();
}

// Worker (or the drop at exit): one registration left the queue.
void registration_begun() {
    const int64_t left = g_registrations_waiting.fetch_sub(1) - 1;
    if (left > g_queue_max_jobs / 2 || !g_senders_held.load()) return;
    if (!g_resume_posted.exchange(true) && loop_post(resume_held_senders) != 0)
        g_resume_posted.store(false);
}

void register_download(registration& r) {
    registration_begun();
    agent_client_event_t* acev = r.acev;
    r.req.file_path = r.file_path.c_str();
    r.req.cache_path = r.cache_path.c_str();
    const int how = preprocess_checked_download_req(&r.req, acev);
    const int err = errno;
    log_debug("op=%d: preprocess_download_req, acev=%p, ino=%lld, how=%d (%s)",
              static_cast<int>(acev->op_from), static_cast<void*>(acev),
              static_cast<long long>(acev->ino), how,
              how >= 0 && how < REQ_WAIT_MAX ? reqwait2str[how] : "error");
    metrics_count_decision(static_cast<uint8_t>(acev->op_from), how);
    switch (how) {
        case REQ_AND_NOWAIT:
            acev->nonblocking = true;
            [[fallthrough]];
        case REQ_AND_WAIT:
            // The creator's hold goes with it to the sync queue.
            return queue_for_sync(acev);
        case NOREQ_AND_WAIT:
            // Parked: the table's hold keeps it. Its request to the sync
            // daemon will never be sent, and many readers may park on one
            // download: nobody reads the packet from here on.
            packet_destroy(acev->p_to);
            acev->p_to = nullptr;
            loop_post([] { watch_downloads(); });
            break;
        case NOREQ_AND_NOWAIT:
            log_debug("op=%d: respond to client directly", static_cast<int>(acev->op_from));
            respond_back_by_acev(acev, 0, nullptr, "agent_server_read_cb");
            break;
        default:
            log_error("op=%d: download request refused, asevid=%lld, errno=%d",
                      static_cast<int>(acev->op_from), static_cast<long long>(acev->asevid), err);
            respond_back_by_acev(acev, err, nullptr, "agent_server_read_cb");
            break;
    }
    acev_release(acev);
}

}  // namespace

int queue_download_registration(agent_client_event_t* acev, const download_req_t* req) {
    std::shared_ptr<registration> r;
    try {
        r = std::make_shared<registration>(registration{acev, *req,
                                                        req->file_path ? req->file_path : "",
                                                        req->cache_path ? req->cache_path : ""});
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    // Not counted against the queue's bound: a reader refused here would see
    // its read fail. Its sender is held instead once the backlog is full.
    g_registrations_waiting.fetch_add(1);
    const int rc = fs_queue_post([r] { register_download(*r); },
                                 [r] {
                                     registration_begun();
                                     claim_answer(r->acev, ANSWER_PLAIN);
                                     acev_release(r->acev);
                                 },
                                 -1);
    if (rc != 0) {
        const errno_keeper keep;
        g_registrations_waiting.fetch_sub(1);
        return rc;
    }
    if (g_registrations_waiting.load() < g_queue_max_jobs) return 0;
    // Held first, then counted again: a worker that brings the queue down to
    // half meanwhile sees the hold and resumes the sender.
    g_senders_held.store(true);
    g_backlog_reached = g_registrations_waiting.load() > g_queue_max_jobs / 2;
    return 0;
}

bool registration_backlog_reached(void) {
    const bool reached = g_backlog_reached;
    g_backlog_reached = false;
    return reached;
}

// ---------------------------------------------------------------------------
// The end of the sync exchange (main thread).

namespace {

// Readers that joined the withdrawn request while it awaited the sync
// daemon wait for a download nobody runs: they end with the request's error
// (a reader that had joined another download of the same range just asks
// again).
void end_joiners(int64_t ino, const download_claim_t& r, wake_sink_t* sink)
    ZB_REQUIRES(g_table_lock) {
    downloaddb_data_t probe{};
    probe.ino = ino;
    probe.statusidx = ZB_STATUSIDX_ENETWORK;
    probe.callback = callback_handle_withdrawn_joiner;
    probe.context = sink;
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

// Chunks looked up in one hold of the table lock.
constexpr size_t kLookupBatch = 1024;

// The chunks of `runs` that no record waits on.
std::vector<chunk_run_t> chunks_nobody_waits_on(int64_t ino, const download_claim_t& claim,
                                                const std::vector<chunk_run_t>& runs) {
    std::vector<chunk_run_t> out;
    const int64_t range_last = range_end(claim.offset, claim.len);
    std::vector<uint64_t> indices;
    for (const chunk_run_t& r : runs)
        for (uint64_t i = r.first; i < r.first + r.count; i++) indices.push_back(i);
    for (size_t at = 0; at < indices.size(); at += kLookupBatch) {
        table_guard held;
        for (size_t k = at; k < std::min(indices.size(), at + kLookupBatch); k++) {
            const uint64_t index = indices[k];
            const int64_t chunk_first = static_cast<int64_t>(index << claim.power);
            const int64_t chunk_last = range_end(chunk_first, int64_t{1} << claim.power);
            if (downloaddb_lookup(g_downloaddb, ino, claim.mtime,
                                  std::max(claim.offset, chunk_first),
                                  std::min(range_last, chunk_last), 0))
                continue;
            if (!out.empty() && out.back().first + out.back().count == index)
                out.back().count++;
            else
                out.push_back({index, 1});
        }
    }
    return out;
}

// Records removed in one hold of the table lock.
constexpr int kDeleteBatch = 1024;

// A withdrawal on the filesystem worker, after the requests and notices that
// came before it: the request's records go (a request of many in short holds
// of the lock), the readers that joined it end with `err`, and the chunks it
// moved to downloading go back unless someone else waits on them by then.
void withdraw_here(agent_client_event_t* acev, int err, bool unmark) {
    const int64_t ino = acev->ino;
    const download_claim_t& claim = acev->claim;
    for (;;) {
        table_guard held;
        const int n = downloaddb_delete_some(g_downloaddb, ino, acev, kDeleteBatch);
        if (n < 0) log_error("ino=%lld: downloaddb_delete, errno=%d", static_cast<ll>(ino), errno);
        if (n != kDeleteBatch) break;
    }
    wake_sink_t joiners;
    joiners.forced_errno = err;
    {
        table_guard held;
        downloaddb_delete(g_downloaddb, ino, acev);  // none is left; a failed batch's rest
        if (claim.kept && ino >= 0) end_joiners(ino, claim, &joiners);
        forget_early_completions(acev);
        table_let_go(acev);
    }
    // The chunks go back before anyone hears of the end: a reader told of
    // it finds them as they will stay.
    if (unmark && claim.kept && claim.whole_range && !claim.moved.empty() && ino >= 0)
        unmark_runs(static_cast<uint64_t>(ino), claim.mtime,
                    chunks_nobody_waits_on(ino, claim, claim.moved));
    finish_woken(std::move(joiners), true);
}

}  // namespace

void withdraw_download_records(agent_client_event_t* acev, int err) {
    if (!is_download_req(acev->op_to)) return;
    const errno_keeper keep;
    if (err == 0) err = EIO;
    acev_hold(acev);  // the withdrawal's own, until it is carried out
    auto run = [acev, err] {
        withdraw_here(acev, err, true);
        acev_release(acev);
    };
    // At teardown nothing is told to the filesystem any more.
    auto drop = [acev, err] {
        withdraw_here(acev, err, false);
        acev_release(acev);
    };
    if (fs_queue_post(run, drop, -1) != 0) {
        log_error("ino=%lld: withdrawal not carried out, errno=%d", static_cast<ll>(acev->ino),
                  errno);
        acev_release(acev);
    }
}

void withdraw_and_answer(agent_client_event_t* acev, int err, const char* msg, const char* caller) {
    if (!is_download_req(acev->op_to)) {
        respond_back_by_acev(acev, err, msg, caller);
        return;
    }
    const int withdrawn_with = err != 0 ? err : EIO;
    std::optional<std::string> text;
    if (msg) text = msg;  // the answer it came in is gone by then
    acev_hold(acev);      // the withdrawal's own, until it is carried out
    auto run = [acev, err, withdrawn_with, text, caller] {
        withdraw_here(acev, withdrawn_with, true);
        respond_back_by_acev(acev, err, text ? text->c_str() : nullptr, caller);
        acev_release(acev);
    };
    auto drop = [acev, withdrawn_with] {
        withdraw_here(acev, withdrawn_with, false);
        claim_answer(acev, ANSWER_PLAIN);
        acev_release(acev);
    };
    if (fs_queue_post(run, drop, -1) != 0) {
        log_error("ino=%lld: withdrawal not carried out, errno=%d", static_cast<ll>(acev->ino),
                  errno);
        respond_back_by_acev(acev, err, msg, caller);
        acev_release(acev);
    }
}

// Activation and replay share one lock, so nothing that takes the lock can run between them.
// Completions are replayed only if activation worked, and the caller gets the errno of the
// activation, not of the replay.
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
    // 1 means the table still has records for this event and its hold must stay. With any other
    // result this function gives the hold back itself.
    const int stored = downloaddb_has_address(g_downloaddb, acev->ino, acev);
    if (stored == 1) {
        // Active only now that it is answered; a kept completion may end it.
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
