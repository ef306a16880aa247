// Download completion: waking the requests that a completed range satisfies.
// A wake-up takes its records out of the table under the table lock, where
// the callbacks note what each owes; the chunk-state commands and the
// answers follow on the filesystem worker without the lock. A completion
// runs its chunks' commands first, before the wake, so that its readers are
// answered (posted to the loop) as they are woken, while the wake goes on.
#include <ev.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "agent-util.h"
#include "fs-channel.h"
#include "metrics.h"
#include "op-fields.h"
#include "request.h"
#include "wait-download.h"
#include "zbcommon/downloaddb.h"
#include "zbcommon/log.h"
#include "zbcommon/paths.h"
#include "zbcommon/process.h"
#include "zbcommon/status.h"

table_lock_t g_table_lock;
int g_download_progress_timeout = 600;
int64_t g_max_download_chunks = 262144;
int64_t g_queue_max_jobs = 10000;
int64_t g_queue_max_bytes = 268435456;

namespace {

using ull = unsigned long long;
using ll = long long;

int64_t now_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The seconds are widened to 64 bits before the multiplication, so it cannot overflow a
    // narrower time type: 2 s and 5 us give 2000005.
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int status_errno(int32_t statusidx) {
    // The index is checked before it reaches the table, so an unknown status still yields an
    // error: -1 and ZB_STATUSIDX_MAX itself both become EIO rather than passing for success.
    if (statusidx < 0 || statusidx >= ZB_STATUSIDX_MAX) return EIO;
    return statusindices[statusidx]._errno;
}

const char* status_text(int32_t statusidx) {
    if (statusidx < 0 || statusidx >= ZB_STATUSIDX_MAX) return "unknown status";
    return statusindices[statusidx]._msg;
}

agent_client_event_t* event_of(const downloaddb_data_t* rec) {
    return static_cast<agent_client_event_t*>(rec->address);
}

uint32_t request_number(const agent_client_event_t* acev) {
    return acev->req_to;
}

wake_sink_t* sink_of(const downloaddb_data_t* rec) {
    return static_cast<wake_sink_t*>(rec->context);
}

// After a record that owes no answer: the table's hold goes with its last record.
void let_go(const downloaddb_data_t* rec) ZB_REQUIRES(g_table_lock) {
    // One request can own several records but the table holds it once. Releasing on an earlier
    // record would leave the remaining ones pointing at an event that may be freed.
    if (rec->last_reference) table_let_go(event_of(rec));
}

// After a record that answers its request: no record may outlive the answer.
void finish_request(file_t* db, const downloaddb_data_t* rec) ZB_REQUIRES(g_table_lock) {
    agent_client_event_t* acev = event_of(rec);
    // Sibling records must go before the hold does, because each stores the event's bare address.
    // With the last reference there are no siblings, and the delete is skipped.
    if (!rec->last_reference) downloaddb_delete(db, rec->ino, acev);
    table_let_go(acev);
}

// Brings the chunk of a chunk record up to date: the error to report, or 0.
int update_chunk_state(const downloaddb_data_t* rec) {
    const ull ino = static_cast<ull>(rec->ino);
    int64_t index = 0;
    range_to_index(rec->offset, rec->len, rec->chunksize_power, &index, 1);
    // The stored state is read first, so a chunk that is already cached stays cached and reports
    // no error, even when this record carries a failed status.
    const int state =
        get_chunk_state(static_cast<uint64_t>(rec->ino), rec->mtime, static_cast<uint64_t>(index));
    log_info("ino=%llu: req=%u, (offset,len)=(%llu,%llu) to index %lld, chunk_state=%d", ino, 0u,
             static_cast<ull>(rec->offset), static_cast<ull>(rec->len), static_cast<ll>(index),
             state);
    if (state == CHUNKMAP_CACHED) return 0;
    // A failed download puts the chunk back to noncached instead of leaving its earlier state in
    // place.
    const uint32_t next = rec->statusidx == ZB_STATUSIDX_OK ? CHUNKMAP_CACHED : CHUNKMAP_NONCACHED;
    int kept = 0;
    // Cleared so that a stale errno from an earlier call is not taken for the cause. If the call
    // fails without setting errno, EIO is reported, so a failure never comes back as 0.
    errno = 0;
    if (set_chunk_state(static_cast<uint64_t>(rec->ino), rec->mtime, static_cast<uint64_t>(index),
                        next) != 0) {
        kept = errno != 0 ? errno : EIO;
        log_error("ino=%llu: req=%u, set chunk state at index %lld to %s(%d), errno=%d", ino, 0u,
                  static_cast<ll>(index), chunkstate2str[next], static_cast<int>(next), kept);
    }
    // Failing to set the readahead mark is only logged. The returned error covers the chunk state
    // alone, so the request is not failed for it.
    if (rec->readdone && set_chunk_readdone(static_cast<uint64_t>(rec->ino), rec->mtime,
                                            static_cast<uint64_t>(index)) != 0)
        log_error("ino=%llu: req=%u, set chunk readahead at index %llu, errno=%d", ino, 0u,
                  static_cast<ull>(index), errno);
    return kept;
}

void log_woken(const char* func, const downloaddb_data_t* rec, uint32_t req) {
    // The chunk size is stored as a power of two and expanded for the log: a power of 20 prints
    // 1048576.
    log_info(
        "%s: ino=%llu,req=%u,mtime=%lld,acev=%p,offset=%lld,len=%lld,chunksize=%lld,"
        "nonblocking=%u,notify_event=%u,readdone=%u,statusidx=%u (%s)",
        func, static_cast<ull>(rec->ino), req, static_cast<ll>(rec->mtime), rec->address,
        static_cast<ll>(rec->offset), static_cast<ll>(rec->len),
        static_cast<ll>(int64_t{1} << rec->chunksize_power), rec->nonblocking, rec->notify_event,
        rec->readdone, static_cast<unsigned>(rec->statusidx), status_text(rec->statusidx));
}

void log_range_latency(const char* what, const downloaddb_data_t* rec, uint32_t req) {
    char tag[128];
    snprintf(tag, sizeof tag, "%s (offset,len)=(%ld,%ld)", what, static_cast<long>(rec->offset),
             static_cast<long>(rec->len));
    logging_latency(tag, static_cast<uint64_t>(rec->ino), req, rec->len, rec->queue_time,
                    rec->start_time);
}

void malformed(const char* func, const packet_t* p) {
    log_error("%s: op=%d: malformed completion notice", func, p->op);
}

// The answer a woken request gets.
void answer_woken(const woken_record_t& w, int forced_errno, int kept) {
    agent_client_event_t* acev = w.acev;
    const int status_err = forced_errno != 0 ? forced_errno : status_errno(w.rec.statusidx);
    switch (w.kind) {
        case WOKEN_DOWNLOAD:
            if (status_err != 0)
                respond_back_by_acev(acev, status_err, nullptr,
                                     "callback_handle_download_complete");
            else
                respond_back_by_acev(acev, kept, acev->priority_change ? "1" : "0",
                                     "callback_handle_download_complete");
            return;
        case WOKEN_STREAMING:
            respond_content_back_by_acev(acev, status_err, forced_errno ? nullptr : w.rec.content,
                                         forced_errno ? 0 : static_cast<size_t>(w.rec.content_len),
                                         "callback_handle_streaming_download_complete");
            return;
        case WOKEN_REFRESH:
            respond_back_by_acev(acev, status_err, nullptr,
                                 "callback_handle_refresh_folder_complete");
            return;
    }
}

// The index of a chunk record's chunk.
int64_t chunk_index(const downloaddb_data_t* rec) {
    int64_t index = 0;
    range_to_index(rec->offset, rec->len, rec->chunksize_power, &index, 1);
    return index;
}

// Whether the chunk of `rec` was brought up to date before the wake, and
// the error that left (`kept`).
bool chunk_ready(const wake_sink_t& sink, const downloaddb_data_t* rec, int* kept) {
    if (rec->ino != sink.ino || rec->mtime != sink.mtime) return false;
    const auto it = sink.ready_chunks.find(chunk_index(rec));
    if (it == sink.ready_chunks.end()) return false;
    *kept = it->second;
    return true;
}

// Notes what a woken record owes; its request is held until that is done.
// What needs no chunk command any more is answered at once when the sink
// allows it (the answer is posted to the loop: no peer call under the lock).
void note_woken(const downloaddb_data_t* rec, woken_kind_t kind, bool update_chunk, bool answers)
    ZB_REQUIRES(g_table_lock) {
    agent_client_event_t* acev = event_of(rec);
    wake_sink_t* sink = sink_of(rec);
    woken_record_t w{*rec, acev, kind, update_chunk, answers};
    int kept = 0;
    if (sink->answer_at_once && (!update_chunk || chunk_ready(*sink, rec, &kept))) {
        if (answers) answer_woken(w, sink->forced_errno, kept);
        return;
    }
    acev_hold(acev);
    try {
        sink->woken.push_back(w);
    } catch (const std::bad_alloc&) {
        log_error("ino=%llu: completion of acev=%p dropped, errno=%d", static_cast<ull>(rec->ino),
                  rec->address, ENOMEM);
        acev_release(acev);
    }
}

void carry_out(wake_sink_t& sink) {
    // Chunks first: a reader answered finds its chunks already cached.
    std::vector<int> kept(sink.woken.size(), 0);
    for (size_t i = 0; i < sink.woken.size(); i++)
        if (sink.woken[i].update_chunk) kept[i] = update_chunk_state(&sink.woken[i].rec);
    for (size_t i = 0; i < sink.woken.size(); i++) {
        const woken_record_t& w = sink.woken[i];
        if (w.answers) answer_woken(w, sink.forced_errno, kept[i]);
        acev_release(w.acev);
    }
    sink.woken.clear();
}

void release_woken(wake_sink_t& sink) {
    for (const woken_record_t& w : sink.woken) acev_release(w.acev);
    sink.woken.clear();
}

// ---------------------------------------------------------------------------
// Completion notices that arrived while a request of their file was still
// waiting for the sync daemon's acceptance; carried out when it is accepted.
// A notice is kept only while it concerns records that no kept notice
// covered already, so what is kept is bounded by what awaits acceptance, and
// nothing is dropped while it does. Under the table lock.
struct early_completion {
    downloaddb_data_t probe;
    std::shared_ptr<const std::string> content;  // a streaming completion's data
    bool refresh;
    // The requests awaiting acceptance it concerns; only their activation
    // carries it out, so a later request never sees an old completion.
    std::vector<void*> waiting;
};
std::vector<early_completion> g_early ZB_GUARDED_BY(g_table_lock);

int run_probe(const downloaddb_data_t* probe, bool refresh) ZB_REQUIRES(g_table_lock) {
    // A kept notice has to go through the same kind of wake-up as when it first arrived, which is
    // why the refresh flag is stored beside the probe.
    return refresh ? downloaddb_wakeup_refresh(g_downloaddb, probe)
                   : downloaddb_wakeup_download(g_downloaddb, probe);
}

void remember_if_early(const downloaddb_data_t* probe, bool refresh) ZB_REQUIRES(g_table_lock) {
    std::vector<void*> owners;
    const int marked = downloaddb_mark_early(
        g_downloaddb, probe, refresh ? 1 : 0,
        [](void* address, void* arg) {
            auto* out = static_cast<std::vector<void*>*>(arg);
            try {
                out->push_back(address);
            } catch (const std::bad_alloc&) {
            }
        },
        &owners);
    if (marked < 0)
        log_error("ino=%llu: downloaddb_mark_early, errno=%d", static_cast<ull>(probe->ino), errno);
    if (marked <= 0 || owners.empty()) return;
    try {
        early_completion e{*probe, nullptr, refresh, std::move(owners)};
        e.probe.context = nullptr;
        if (probe->content && probe->content_len > 0)
            e.content = std::make_shared<const std::string>(
                static_cast<const char*>(probe->content), probe->content_len);
        g_early.push_back(std::move(e));
    } catch (const std::bad_alloc&) {
        log_error("ino=%llu: completion notice before acceptance not kept, errno=%d",
                  static_cast<ull>(probe->ino), ENOMEM);
    }
}

// The first record of each chunk a completion wakes, in wake order.
struct chunk_firsts {
    std::unordered_map<int64_t, int> ready;  // chunk index to the error its command left
    std::vector<downloaddb_data_t> records;
    bool failed = false;
};

int note_first_of_chunk(const downloaddb_data_t* rec, void* arg) {
    auto* firsts = static_cast<chunk_firsts*>(arg);
    if (rec->notify_event == 0) return 0;
    try {
        if (firsts->ready.try_emplace(chunk_index(rec), 0).second) firsts->records.push_back(*rec);
    } catch (const std::bad_alloc&) {
        firsts->failed = true;
        return 1;
    }
    return 0;
}

// Brings the chunks `probe` completes up to date before the wake, once per
// chunk, so that each woken reader can be answered at once. Should the look
// fail, the chunks are left to be done after the wake, as for any sink.
void update_chunks_first(const downloaddb_data_t& probe, wake_sink_t* sink)
    ZB_EXCLUDES(g_table_lock) {
    chunk_firsts firsts;
    {
        table_guard held;
        if (downloaddb_peek_download(g_downloaddb, &probe, note_first_of_chunk, &firsts) < 0 ||
            firsts.failed)
            return;
    }
    for (const downloaddb_data_t& rec : firsts.records)
        firsts.ready[chunk_index(&rec)] = update_chunk_state(&rec);
    sink->ino = probe.ino;
    sink->mtime = probe.mtime;
    sink->ready_chunks = std::move(firsts.ready);
}

// Wakes what `probe` completes and carries it out here, on the filesystem
// worker; a completion that concerns requests still awaiting acceptance is
// kept for them.
void wake_and_finish(downloaddb_data_t probe, bool refresh) {
    wake_sink_t sink;
    // Answers made on the worker are posted to the loop, so they may be
    // made under the table lock; without a worker (on the loop) they would
    // be written, so they wait for the end of the wake as before.
    sink.answer_at_once = !on_loop_thread();
    if (sink.answer_at_once && !refresh && !probe.streaming_download)
        update_chunks_first(probe, &sink);
    probe.context = &sink;
    {
        table_guard held;
        if (run_probe(&probe, refresh) < 0)
            log_error("ino=%llu: %s, errno=%d", static_cast<ull>(probe.ino),
                      refresh ? "downloaddb_wakeup_refresh" : "downloaddb_wakeup_download", errno);
        remember_if_early(&probe, refresh);
    }
    finish_woken(std::move(sink), true);
}

void log_download_notice(const char* func, uint64_t ino, int64_t mtime, int64_t offset, int64_t len,
                         uint16_t status, int32_t statusidx) {
    log_info("%s: ino=%llu,mtime=%lld,offset=%lld,len=%lld,end=%lld,statuscode=%u (%d,%s)", func,
             static_cast<ull>(ino), static_cast<ll>(mtime), static_cast<ll>(offset),
             static_cast<ll>(len), static_cast<ll>(range_end(offset, len)), status, statusidx,
             status_text(statusidx));
}

}  // namespace

void finish_woken(wake_sink_t&& sink, bool on_fs_worker) {
    if (sink.woken.empty()) return;
    if (on_fs_worker) return carry_out(sink);
    auto shared = std::make_shared<wake_sink_t>(std::move(sink));
    if (fs_queue_post([shared] { carry_out(*shared); }, [shared] { release_woken(*shared); }, -1) !=
        0) {
        log_error("completion of %zu woken records not carried out, errno=%d", shared->woken.size(),
                  errno);
        release_woken(*shared);
    }
}

// ---------------------------------------------------------------------------
// Entry points.

int decode_download_notice(const packet_t* p, download_notice_t* n) {
    *n = download_notice_t{};
    // A missing range does not fail the decoding; it only clears has_range. The caller can still
    // use the other fields, and finish_decoded_download rejects the notice if it needs the range.
    n->has_range = packet_get_int64(p, fields55::kOffset, &n->offset) == 0 &&
                   packet_get_int64(p, fields55::kLen, &n->len) == 0;
    // These fields are mandatory. The inode is not sent as a field of its own but derived from the
    // cache path, so a path that yields none makes the whole notice undecodable.
    if (packet_get_uint8(p, fields55::kEvent, &n->event) != 0 ||
        packet_get_string(p, fields55::kCachePath, &n->cache_path, nullptr) != 0 ||
        packet_get_int64(p, fields55::kMtime, &n->mtime) != 0 ||
        packet_get_uint16(p, fields55::kStatus, &n->status) != 0 ||
        !ino_of_cache_path(n->cache_path, &n->ino))
        return -1;
    return 0;
}

void finish_waiting_download(const packet_t* p) {
    download_notice_t n;
    if (decode_download_notice(p, &n) != 0) return malformed(__func__, p);
    finish_decoded_download(&n, p);
}

void finish_decoded_download(const download_notice_t* n, const packet_t* p) {
    // Logged under the name of the entry point it stands for.
    static constexpr const char* kFunc = "finish_waiting_download";
    if (!n->has_range) return malformed(kFunc, p);
    const syncagent_status_t statusidx = statuscode2idx(n->status);
    log_download_notice(kFunc, n->ino, n->mtime, n->offset, n->len, n->status, statusidx);
    if (statusidx == ZB_STATUSIDX_OK) metrics_count_completed_bytes(n->len);
    downloaddb_data_t probe{};
    probe.ino = static_cast<int64_t>(n->ino);
    probe.offset = n->offset;
    // The completed range: only what it covers is woken.
    probe.len = n->len;
    probe.end = range_end(n->offset, n->len);
    probe.mtime = n->mtime;
    probe.statusidx = statusidx;
    probe.req = p->req;
    probe.op = p->op;
    probe.callback = callback_handle_download_complete;
    wake_and_finish(probe, false);
}

void finish_waiting_download_callback(const packet_t* p) {
    const char* path = nullptr;
    int64_t offset = 0, len = 0, mtime = 0;
    uint16_t status = 0;
    uint64_t ino = 0;
    if (packet_get_string(p, fields56::kCachePath, &path, nullptr) != 0 ||
        packet_get_int64(p, fields56::kOffset, &offset) != 0 ||
        packet_get_int64(p, fields56::kLen, &len) != 0 ||
        packet_get_int64(p, fields56::kMtime, &mtime) != 0 ||
        packet_get_uint16(p, fields56::kStatus, &status) != 0 || !ino_of_cache_path(path, &ino))
        return malformed(__func__, p);
    const syncagent_status_t statusidx = statuscode2idx(status);
    log_download_notice(__func__, ino, mtime, offset, len, status, statusidx);
    downloaddb_data_t probe{};
    probe.ino = static_cast<int64_t>(ino);
    probe.offset = offset;
    probe.len = len;
    probe.end = range_end(offset, len);
    probe.mtime = mtime;
    probe.statusidx = statusidx;
    probe.callback = callback_handle_download_complete;
    wake_and_finish(probe, false);
}

void finish_waiting_streaming_download(const packet_t* p) {
    uint8_t event = 0;
    uint64_t ino = 0;
    int64_t offset = 0, len = 0;
    uint16_t status = 0;
    const void* data = nullptr;
    uint32_t data_len = 0;
    if (packet_get_uint8(p, fields63::kEvent, &event) != 0 ||
        packet_get_uint64(p, fields63::kIno, &ino) != 0 ||
        packet_get_int64(p, fields63::kOffset, &offset) != 0 ||
        packet_get_int64(p, fields63::kLen, &len) != 0 ||
        packet_get_uint16(p, fields63::kStatus, &status) != 0 ||
        packet_get_bytes(p, fields63::kData, &data, &data_len) != 0)
        return malformed(__func__, p);
    if (event != COMPLETE_STREAMING_DOWNLOAD) return;
    const syncagent_status_t statusidx = statuscode2idx(status);
    log_debug("%s: ino=%llu,offset=%lld,len=%lld,statuscode=%u (%d,%s)", __func__,
              static_cast<ull>(ino), static_cast<ll>(offset), static_cast<ll>(len), status,
              statusidx, status_text(statusidx));
    if (statusidx == ZB_STATUSIDX_OK) metrics_count_completed_bytes(data_len);
    downloaddb_data_t probe{};
    probe.ino = static_cast<int64_t>(ino);
    probe.offset = offset;
    probe.end = range_end(offset, 0);
    // Waiters are handed slices of the data actually delivered, whatever the
    // notice says its length is.
    probe.content = data;
    probe.content_len = data_len;
    probe.streaming_download = 1;
    probe.statusidx = statusidx;
    probe.callback = callback_handle_streaming_download_complete;
    wake_and_finish(probe, false);
}

void finish_waiting_refresh_folder_callback(const packet_t* p) {
    uint64_t ino = 0;
    const char* path = nullptr;
    uint16_t status = 0;
    if (packet_get_uint64(p, fields62::kIno, &ino) != 0 ||
        packet_get_string(p, fields62::kPath, &path, nullptr) != 0 ||
        packet_get_uint16(p, fields62::kStatus, &status) != 0)
        return malformed(__func__, p);
    const syncagent_status_t statusidx = statuscode2idx(status);
    log_debug("%s: ino=%llu,file_path=%s,statuscode=%u (%d,%s)", __func__, static_cast<ull>(ino),
              path, status, statusidx, status_text(statusidx));
    log_info("ino=%llu: finish refreshing folder", static_cast<ull>(ino));
    downloaddb_data_t probe{};
    probe.ino = static_cast<int64_t>(ino);
    probe.statusidx = statusidx;
    probe.callback = callback_handle_refresh_folder_complete;
    wake_and_finish(probe, true);
}

namespace {

// Takes `acev` off the waiting lists of the kept notices of ino; the
// notices it was waiting for, in their order.
std::vector<early_completion> take_early_completions(int64_t ino, const void* acev)
    ZB_REQUIRES(g_table_lock) {
    std::vector<early_completion> mine;
    // Suppose a notice waits for A and B. When A is accepted it gets a copy and the notice stays
    // with B listed; when B follows, the list is empty, so the notice is moved out and erased.
    // Scanning from the front keeps the order of arrival.
    for (auto it = g_early.begin(); it != g_early.end();) {
        auto& w = it->waiting;
        const auto at = std::find(w.begin(), w.end(), acev);
        if (it->probe.ino != ino || at == w.end()) {
            ++it;
            continue;
        }
        w.erase(at);
        if (w.empty()) {
            mine.push_back(std::move(*it));
            it = g_early.erase(it);
        } else {
            mine.push_back(*it);
            ++it;
        }
    }
    return mine;
}

}  // namespace

void replay_early_completions(const agent_client_event_t* acev) {
    // Replaying may wake, answer and release the request just accepted.
    const int64_t ino = acev->ino;
    std::vector<early_completion> mine = take_early_completions(ino, acev);
    if (mine.empty()) return;
    wake_sink_t sink;
    for (early_completion& e : mine) {
        if (e.content) {
            e.probe.content = e.content->data();
            sink.data.push_back(e.content);
        }
        e.probe.context = &sink;
        log_info("ino=%lld: carry out a completion notice that came before the acceptance",
                 static_cast<ll>(ino));
        if (run_probe(&e.probe, e.refresh) < 0)
            log_error("ino=%lld: replay completion, errno=%d", static_cast<ll>(ino), errno);
    }
    finish_woken(std::move(sink), false);
}

void forget_early_completions(const agent_client_event_t* acev) {
    // The taken notices are simply discarded. Waiting requests are recognised by address alone, so
    // an entry left behind could match a later event allocated at the same address and hand it an
    // old completion.
    take_early_completions(acev->ino, acev);
}

// ---------------------------------------------------------------------------
// Ending downloads nobody will complete.

namespace {

// Ends a record that nobody will complete as its kind's completion would,
// with the status the probe handed it.
int end_as_completed(file_t* downloaddb, void* datap) ZB_REQUIRES(g_table_lock) {
    const auto* rec = static_cast<const downloaddb_data_t*>(datap);
    // An offset of -1 marks a folder refresh, which has no range. It is tested first, before the
    // streaming flag tells the two kinds of download apart.
    if (rec->offset == -1) return callback_handle_refresh_folder_complete(downloaddb, datap);
    if (rec->streaming_download)
        return callback_handle_streaming_download_complete(downloaddb, datap);
    return callback_handle_download_complete(downloaddb, datap);
}

// The callback that end_stalled_downloads puts in its probe. It logs the loss, then answers and
// cleans up exactly as a real completion would, so an abandoned request leaves no record or hold
// behind.
int callback_handle_abandoned(file_t* downloaddb, void* datap) ZB_REQUIRES(g_table_lock) {
    const auto* rec = static_cast<const downloaddb_data_t*>(datap);
    log_error("ino=%llu: download of (offset,len)=(%lld,%lld) ended without completion, acev=%p",
              static_cast<ull>(rec->ino), static_cast<ll>(rec->offset), static_cast<ll>(rec->len),
              rec->address);
    return end_as_completed(downloaddb, datap);
}

int64_t wall_us() {
    return now_us();
}

// Ends what `wake` selects with the status ZB_STATUSIDX_ENETWORK: the table
// part now, the chunks and answers on the filesystem worker (which may be the
// caller). The number ended.
template <typename Wake>
int end_records(Wake wake, const char* what, bool on_fs_worker) {
    wake_sink_t sink;
    downloaddb_data_t probe{};
    probe.statusidx = ZB_STATUSIDX_ENETWORK;
    probe.callback = callback_handle_abandoned;
    probe.context = &sink;
    int n;
    {
        table_guard held;
        n = wake(&probe);
    }
    if (n < 0) log_error("%s, errno=%d", what, errno);
    finish_woken(std::move(sink), on_fs_worker);
    return n;
}

}  // namespace

int callback_handle_withdrawn_joiner(file_t* downloaddb, void* datap) {
    const auto* rec = static_cast<const downloaddb_data_t*>(datap);
    log_error("ino=%llu: the download joined at (offset,len)=(%lld,%lld) was withdrawn, acev=%p",
              static_cast<ull>(rec->ino), static_cast<ll>(rec->offset), static_cast<ll>(rec->len),
              rec->address);
    return end_as_completed(downloaddb, datap);
}

int end_stalled_downloads(int64_t idle_since) {
    return end_records(
        [idle_since](downloaddb_data_t* probe) ZB_REQUIRES(g_table_lock) {
            return downloaddb_wakeup_stalled(g_downloaddb, probe, idle_since);
        },
        "downloaddb_wakeup_stalled", true);
}

void end_accepted_downloads(const char* why) {
    if (downloaddb_count(g_downloaddb) <= 0) return;
    const int n = end_records(
        [](downloaddb_data_t* probe)
            ZB_REQUIRES(g_table_lock) { return downloaddb_wakeup_accepted(g_downloaddb, probe); },
        "downloaddb_wakeup_accepted", false);
    if (n > 0) log_error("sync-agent %s: ended %d waiting downloads", why, n);
}

namespace {

// Once a second while the table holds records: the sync daemon's liveness
// and the progress time limit.
constexpr double kWatchPeriod = 1.0;
ev_timer g_watch;
bool g_watch_init = false;
std::atomic<bool> g_stall_check_queued{false};

// False when the daemon connected last is gone: its pidfile lock is free, or
// another process holds it now.
bool connected_daemon_still_there() {
    request_client_t& c = g_syncagent_ctx.client;
    if (!g_syncagent_pidfile || c.init <= 0) return true;
    const int holder = pidfile_lock_holder(g_syncagent_pidfile);
    if (holder == 0) {
        end_accepted_downloads("pidfile unlocked");
        return false;
    }
    if (holder > 0 && c.holder > 0 && holder != c.holder) {
        c.holder = holder;
        end_accepted_downloads("restarted");
        return false;
    }
    return true;
}

void watch_downloads_cb(struct ev_loop* loop, ev_timer* w, int) {
    if (downloaddb_count(g_downloaddb) <= 0) {
        ev_timer_stop(loop, w);
        return;
    }
    if (!connected_daemon_still_there()) return;
    if (g_download_progress_timeout <= 0) return;
    // The table work goes to the filesystem worker, whose long holds of the
    // lock (a large completion) the loop must not wait out; one check at a
    // time, so a frozen filesystem piles none up.
    if (g_stall_check_queued.exchange(true)) return;
    const int64_t limit = int64_t{g_download_progress_timeout} * 1000000;
    const int64_t idle_since = wall_us() - limit;
    const int timeout = g_download_progress_timeout;
    auto check = [idle_since, timeout] {
        g_stall_check_queued = false;
        const int n = end_stalled_downloads(idle_since);
        metrics_count_progress_timeouts(n);
        if (n > 0)
            log_error("no download progress for %d seconds: ended %d waiting downloads", timeout,
                      n);
    };
    if (fs_queue_post(
            check, [] { g_stall_check_queued = false; }, -1) != 0)
        g_stall_check_queued = false;
}

}  // namespace

void watch_downloads(void) {
    // libev loops do no locking of their own, so this has to be called on the thread that runs the
    // default loop.
    struct ev_loop* loop = ev_default_loop(0);
    if (!loop) return;
    // Initialised once only, because libev forbids ev_timer_init on an active watcher. The
    // separate active check makes repeated calls harmless and restarts a timer that stopped
    // itself.
    if (!g_watch_init) {
        ev_timer_init(&g_watch, watch_downloads_cb, kWatchPeriod, kWatchPeriod);
        g_watch_init = true;
    }
    if (!ev_is_active(&g_watch)) ev_timer_start(loop, &g_watch);
}

// ---------------------------------------------------------------------------
// Callbacks, once per woken record, with the table lock held: they note what
// the record owes and do the table's bookkeeping, nothing else.

int callback_handle_download_complete(file_t* downloaddb, void* datap) {
    const auto* rec = static_cast<const downloaddb_data_t*>(datap);
    agent_client_event_t* acev = event_of(rec);
    const bool chunk = rec->notify_event != 0;
    if (chunk) {
        log_woken(__func__, rec, 0);
        if (rec->nonblocking) {
            note_woken(rec, WOKEN_DOWNLOAD, true, false);
            let_go(rec);
            return 0;
        }
    } else {
        const uint32_t req = request_number(acev);
        log_woken(__func__, rec, req);
        if (rec->nonblocking) {
            log_range_latency("partial download", rec, req);
            let_go(rec);
            return 0;
        }
        log_range_latency("full download", rec, req);
    }
    metrics_observe_completion(now_us() - rec->queue_time);
    note_woken(rec, WOKEN_DOWNLOAD, chunk, acev->asevid >= 0 && !acev->nonblocking);
    finish_request(downloaddb, rec);
    return 0;
}

int callback_handle_streaming_download_complete(file_t* downloaddb, void* datap) {
    const auto* rec = static_cast<const downloaddb_data_t*>(datap);
    agent_client_event_t* acev = event_of(rec);
    const uint32_t req = request_number(acev);
    log_debug("%s: ino=%llu,req=%u,acev=%p,offset=%lld,len=%lld,statusidx=%d (%s)", __func__,
              static_cast<ull>(rec->ino), req, rec->address, static_cast<ll>(rec->offset),
              static_cast<ll>(rec->len), rec->statusidx, status_text(rec->statusidx));
    log_range_latency("streaming_download", rec, req);
    metrics_observe_completion(now_us() - rec->queue_time);
    // A blocking request is answered now; a nonblocking one was answered on
    // acceptance and owes its data now.
    const bool owed = !acev->nonblocking || acev->answer.load() == ANSWER_DATA_OWED;
    note_woken(rec, WOKEN_STREAMING, false, acev->asevid >= 0 && owed);
    finish_request(downloaddb, rec);
    return 0;
}

int callback_handle_refresh_folder_complete(file_t* downloaddb, void* datap) {
    const auto* rec = static_cast<const downloaddb_data_t*>(datap);
    agent_client_event_t* acev = event_of(rec);
    const uint32_t req = request_number(acev);
    log_debug("%s: ino=%llu,req=%u,acev=%p,statusidx=%d (%s)", __func__, static_cast<ull>(rec->ino),
              req, rec->address, rec->statusidx, status_text(rec->statusidx));
    logging_latency("refresh_folder", static_cast<uint64_t>(rec->ino), req, 0, rec->queue_time,
                    rec->start_time);
    note_woken(rec, WOKEN_REFRESH, false, acev->asevid >= 0 && !acev->nonblocking);
    finish_request(downloaddb, rec);
    return 0;
}

// ---------------------------------------------------------------------------

void logging_latency(const char* tag, uint64_t ino, uint32_t req, int64_t size, int64_t queue_time,
                     int64_t start_time) {
    const int64_t now = now_us();
    const double overall = static_cast<double>(now - queue_time) / 1e6;
    // Throughput needs a transfer that started and a known size. The overall time below is checked
    // in either case.
    if (start_time > 0 && size > 0) {
        const double seconds = static_cast<double>(now - start_time) / 1e6;
        // The shift keeps whole mebibytes only: 10485760 bytes in 2 s give 5 MB/s, while anything
        // under 1048576 bytes is logged as 0.
        const double mb = static_cast<double>(size >> 20);
        const double rate = seconds > 0 ? mb / seconds : 0;
        if (zb_log_enabled(g_latency_zc, KLOG_INFO))
            zb_log_msg(g_latency_zc, KLOG_INFO, __FILE__, __LINE__, "logging_latency",
                       "[%s] ino=%llu, req=%u throughput: %lf MB/s (%lf MB, %lf s)", tag,
                       static_cast<ull>(ino), req, rate, mb, seconds);
        // Measures the transfer alone, whereas the check below includes queueing. Queued at 0 s,
        // started at 4 s and done at 6 s gives 2 s here and 6 s there, so a slow transfer can
        // produce two warnings.
        if (seconds > g_logging_latency && zb_log_enabled(g_latency_zc, KLOG_WARN))
            zb_log_msg(g_latency_zc, KLOG_WARN, __FILE__, __LINE__, "logging_latency",
                       "[%s] ino=%llu, req=%u spent %lf seconds", tag, static_cast<ull>(ino), req,
                       seconds);
    }
    if (overall > g_logging_latency && zb_log_enabled(g_latency_zc, KLOG_WARN))
        zb_log_msg(g_latency_zc, KLOG_WARN, __FILE__, __LINE__, "logging_latency",
                   "[%s] ino=%llu, req=%u spent %lf seconds", tag, static_cast<ull>(ino), req,
                   overall);
}

void table_hold(agent_client_event_t* acev) {
    // The flag makes the hold happen once however many records the request gets, so the single
    // release in table_let_go balances it.
    if (acev->held_by_table) return;
    acev->held_by_table = true;
    acev_hold(acev);
}

void table_let_go(agent_client_event_t* acev) {
    if (!acev->held_by_table) return;
    // Cleared before the release, because the event may no longer exist afterwards. A second call
    // while the event is still alive then does nothing instead of dropping someone else's
    // reference.
    acev->held_by_table = false;
    acev_release(acev);
}

void release_download_event(void* acev) {
    table_let_go(static_cast<agent_client_event_t*>(acev));
}
