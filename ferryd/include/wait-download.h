// Download coordination: evaluating and registering downloads and folder
// refreshes in the download table (filesystem worker), activating,
// withdrawing and handing over their records (main thread, at the end of
// the sync exchange), waking them on completion (filesystem worker), and
// ending those nobody will complete (main thread's watch).
//
// The filesystem worker alone calls into the filesystem: every evaluation,
// registration, chunk-state command and answer of a completion is carried
// out there, in the order the requests and notices arrived. The table lock
// is held for table operations only, never across a call to the
// filesystem: a wake-up takes its records out under the lock (the
// callbacks below run then, and only note what each record's completion
// owes), and their chunk commands and answers follow without it.
//
// Ownership: the last acev_release frees a request event. The table holds
// one hold from the registration of its records until the last of them is
// woken or withdrawn (table_hold, table_let_go); the completion of a woken
// record holds one more until its answer is out.
//
// Return convention: 0 (or a non-negative value) on success, -1 with errno.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <pthread.h>

#include "agent-event.h"
#include "agent.h"
#include "zbcommon/downloaddb.h"
#include "zbcommon/thread_annotations.h"

// The download table's lock (g_downloaddb->lock) as the thread-safety
// analysis knows it: take it through table_guard, and functions that need it
// say so with ZB_REQUIRES(g_table_lock).
struct ZB_CAPABILITY("mutex") table_lock_t {
    void lock() ZB_ACQUIRE() { pthread_mutex_lock(&g_downloaddb->lock); }
    void unlock() ZB_RELEASE() { pthread_mutex_unlock(&g_downloaddb->lock); }
};
extern table_lock_t g_table_lock;

// Holds the table lock for a scope.
class ZB_SCOPED_CAPABILITY table_guard {
  public:
    table_guard() ZB_ACQUIRE(g_table_lock) { g_table_lock.lock(); }
    ~table_guard() ZB_RELEASE() { g_table_lock.unlock(); }
    table_guard(const table_guard&) = delete;
    table_guard& operator=(const table_guard&) = delete;
};

typedef enum downloadprog {
    DOWNLOADPROG_TO_START_DOWNLOAD = 0,
    DOWNLOADPROG_DOWNLOADING = 1,
    DOWNLOADPROG_DOWNLOAD_DONE = 2,
    DOWNLOADPROG_ERROR = 3,
    DOWNLOADPROG_MAX = 4,
} downloadprog_t;

extern const char* const downloadprog2str[DOWNLOADPROG_MAX];

// Chunk sizes are 2 to a power of at most this.
inline constexpr unsigned kMaxChunksizePower = 30;

// A parsed download or refresh request; the texts point into the packet (or
// into the registration job's copies).
typedef struct download_req {
    const char* file_path;
    const char* cache_path;  // "" for a streaming download
    uint64_t ino;
    int64_t offset;  // -1 for a folder refresh
    int64_t len;     // bytes; 0 for a folder refresh
    int64_t end;     // offset + len - 1, or 0 when offset + len is 0 or less
    int64_t mtime;   // seconds since the epoch; 0 for a folder refresh
    int32_t priority_change;
    uint32_t priority;
    uint8_t interval_notify;
    uint8_t chunksize_power;
    uint8_t streaming_download;
    uint8_t nonblocking;
    uint8_t falloc_type;
    // Set by the evaluation when a stored record held the range: a reader
    // joining it checks that it still does as its own records go in.
    uint8_t joined_holder;
} download_req_t;

// One piece of a whole-range download: a chunk record's range.
typedef struct download_segment {
    int64_t offset;
    int64_t len;
} download_segment_t;

// ---- pure arithmetic ----

// offset + len - 1, or 0 when offset + len is 0 or less.
int64_t range_end(int64_t offset, int64_t len);
// Chunks of 2^power bytes needed for `length` bytes, a partial chunk counting as one.
int64_t length_to_chunks(int64_t length, int power);
// Chunks that [offset, offset + len) touches; 0 for an empty range.
int64_t touched_chunks(int64_t offset, int64_t len, int power);
// The `ordinal`-th (from 0) segment of [offset, offset + len) cut at chunk
// boundaries: the first runs to the end of its chunk, the last holds the rest.
download_segment_t download_segment_at(int64_t offset, int64_t len, int power, int64_t ordinal);

// ---- parsing (main thread) ----

// Reads the fields of a KRPC_FS_API_CACHE_DOWNLOAD or KRPC_FS_API_OPENDIR
// packet into `req` without judging them: 0, or -1 with EINVAL when one is
// missing or mistyped or the packet is neither. *request_fields_ok tells
// whether those the sync daemon's request is built from were all there.
int decode_download_req(const packet_t* p_req, download_req_t* req, bool* request_fields_ok);
// Judges a request decode_download_req filled (`decoded`: it returned 0),
// refusing, logged, with EINVAL as parse_download_req does.
int check_download_req(const packet_t* p_req, download_req_t* req, bool decoded);
// Fills `req` from a KRPC_FS_API_CACHE_DOWNLOAD or KRPC_FS_API_OPENDIR packet.
// EINVAL for a missing or mistyped field, a chunk size power above
// kMaxChunksizePower, a negative offset or length, a range past the largest
// offset, and a whole-range download of more chunks than max-download-chunks.
int parse_download_req(const packet_t* p_req, download_req_t* req);

// ---- registration (filesystem worker) ----

// Main thread: hands a checked request to the filesystem worker, which
// evaluates and registers it, then answers it or queues it for the sync
// daemon; takes a hold of its own. 0, or -1 with errno (ENOMEM). It is never
// refused for room: a reader would see its read fail.
int queue_download_registration(agent_client_event_t* acev, const download_req_t* req);
// Main thread: whether the last registration queued found queue-max-jobs
// others waiting (asked once, the answer is cleared). Its sender is then not
// read until half of them are done (asev_resume_held_for_registrations), so
// a burst waits in the socket, not in memory.
bool registration_backlog_reached(void);

// Progress of a request: a downloadprog_t. DOWNLOADPROG_ERROR leaves a
// non-zero errno. Each takes the table lock for its lookups only.
int progress_of_bigchunk(download_req_t* req) ZB_EXCLUDES(g_table_lock);
int progress_of_chunk(download_req_t* req) ZB_EXCLUDES(g_table_lock);
int refresh_folder_progress(download_req_t* req) ZB_EXCLUDES(g_table_lock);

// The evaluation and registration of a checked request: a req_and_wait_t,
// or -1 with errno; nothing of a failed request stays registered. A request
// that needs the sync daemon has its place in the sync queue taken here
// (EAGAIN when there is none, before anything is registered).
int preprocess_checked_download_req(download_req_t* req, agent_client_event_t* acev)
    ZB_EXCLUDES(g_table_lock);
// The request-and-wait decision for an evaluated request, registering it as
// needed: a req_and_wait_t, or -1.
int determine_request_and_wait_action(agent_client_event_t* acev, download_req_t* req, int progress)
    ZB_EXCLUDES(g_table_lock);
// Inserts the records of a request (reserving space first and marking its
// free chunks downloading afterwards for a whole-range download). A
// registration of many records is inserted in batches, each in one
// transaction of its own, so that the table lock is never held for long.
int put_req_into_downloaddb(agent_client_event_t* acev, download_req_t* req, bool alloc_space,
                            bool activated) ZB_EXCLUDES(g_table_lock);

// ---- the end of the sync exchange (main thread) ----

// Withdraws a download or refresh request event, on the filesystem worker
// after what came before it: its table records go (and the table's hold;
// the caller keeps its own), the readers that joined it end with `err`, and
// the chunks it moved to downloading that nobody else waits on, and that are
// still downloading, go back to non-cached. No-op for other requests. Any
// thread.
void withdraw_download_records(agent_client_event_t* acev, int err) ZB_EXCLUDES(g_table_lock);
// The same for a request that ends with an answer (`err`, `msg`; the
// withdrawal's error is EIO when `err` is 0), given once the withdrawal is
// carried out, so that the sender finds the table and the chunk states as
// they stay. Answers at once for other requests. Any thread.
void withdraw_and_answer(agent_client_event_t* acev, int err, const char* msg, const char* caller)
    ZB_EXCLUDES(g_table_lock);
// After answering a nonblocking download or refresh that stays registered:
// activates its records, or lets the table's hold go when nothing of it is
// stored any more. The caller keeps its own hold.
void keep_answered_download(agent_client_event_t* acev) ZB_EXCLUDES(g_table_lock);
// Activates the records of an accepted request; completion notices that came
// before the acceptance are carried out by the filesystem worker. 0, or -1
// with errno (nothing activated).
int activate_download_records(agent_client_event_t* acev) ZB_EXCLUDES(g_table_lock);

// ---- ending downloads nobody will complete ----

// Filesystem worker: ends, with an error, every activated record without
// progress since `idle_since` (microseconds since the epoch). The number
// ended.
int end_stalled_downloads(int64_t idle_since) ZB_EXCLUDES(g_table_lock);
// Main thread: the sync daemon is gone: ends every download it had accepted,
// and the readers waiting on them, before any exchange with its successor
// can accept more; requests still awaiting acceptance stay.
void end_accepted_downloads(const char* why);
// Main thread: starts the once-a-second watch of the table (sync daemon liveness,
// download-progress-timeout) unless it runs; it stops itself when the table
// is empty.
void watch_downloads(void);

// ---- completion (filesystem worker) ----

// Entry points; each leaves the packet to the caller.
void finish_waiting_download(const packet_t* p) ZB_EXCLUDES(g_table_lock);

// A download or upload notice (KRPC_FS_API_NOTIFY), decoded once.
typedef struct download_notice {
    const char* cache_path;  // points into the packet
    uint64_t ino;            // named by the cache path's last component
    int64_t offset;
    int64_t len;
    int64_t mtime;
    uint16_t status;
    uint8_t event;
    uint8_t has_range;  // offset and length were there too
} download_notice_t;

// 0 when the event, a cache path naming an inode, the time and the status
// are there; -1 (nothing logged) otherwise.
int decode_download_notice(const packet_t* p, download_notice_t* n);
// finish_waiting_download for a decoded notice of packet p; one without its
// range is logged as malformed and wakes nobody.
void finish_decoded_download(const download_notice_t* n, const packet_t* p)
    ZB_EXCLUDES(g_table_lock);
void finish_waiting_download_callback(const packet_t* p) ZB_EXCLUDES(g_table_lock);
void finish_waiting_refresh_folder_callback(const packet_t* p) ZB_EXCLUDES(g_table_lock);
void finish_waiting_streaming_download(const packet_t* p) ZB_EXCLUDES(g_table_lock);

// What the completion of one woken record owes: its chunk's state brought
// up to date, an answer, or both. Noted by the callbacks under the table
// lock, carried out after it by finish_woken.
typedef enum woken_kind {
    WOKEN_DOWNLOAD = 0,
    WOKEN_STREAMING = 1,
    WOKEN_REFRESH = 2,
} woken_kind_t;

typedef struct woken_record {
    downloaddb_data_t rec;       // as woken, with the completion's statusidx
    agent_client_event_t* acev;  // held until the completion is carried out
    woken_kind_t kind;
    bool update_chunk;  // a chunk record: set its chunk cached (or back)
    bool answers;       // the request owes an answer now
} woken_record_t;

// What a wake-up collects; `forced_errno`, when set, answers the woken
// requests instead of their status's error (a refusal's, for readers that
// joined a refused download).
typedef struct wake_sink {
    std::vector<woken_record_t> woken;
    int forced_errno = 0;
    // Streaming data the woken records point into, kept until they are done.
    std::vector<std::shared_ptr<const std::string>> data;
    // A completion on the filesystem worker: a woken record that needs no
    // chunk command, or whose chunk of (ino, mtime) was brought up to date
    // before the wake (`ready_chunks`: chunk index to the error that left),
    // is answered as it is woken instead of noted in `woken`.
    bool answer_at_once = false;
    int64_t ino = -1;
    int64_t mtime = 0;
    std::unordered_map<int64_t, int> ready_chunks;
} wake_sink_t;

// Carries out what the woken records owe: chunk commands first, then the
// answers. On the filesystem worker at once; elsewhere it is posted there.
// A streaming record's data must outlive the call when it is run here.
void finish_woken(wake_sink_t&& sink, bool on_fs_worker);

// Called by the table once per woken record (a downloaddb_data_t* whose
// `context` is the wake_sink_t), under the table lock; return 0.
int callback_handle_download_complete(file_t* downloaddb, void* datap) ZB_REQUIRES(g_table_lock);
int callback_handle_streaming_download_complete(file_t* downloaddb, void* datap)
    ZB_REQUIRES(g_table_lock);
int callback_handle_refresh_folder_complete(file_t* downloaddb, void* datap)
    ZB_REQUIRES(g_table_lock);
// A reader whose joined download was withdrawn: answered with the error.
int callback_handle_withdrawn_joiner(file_t* downloaddb, void* datap) ZB_REQUIRES(g_table_lock);

// Completion notices seen while `acev` awaited acceptance: carried out once
// it is activated (replay, on the filesystem worker), or dropped for it when
// it is withdrawn (forget). Caller holds the table lock.
void replay_early_completions(const agent_client_event_t* acev) ZB_REQUIRES(g_table_lock);
void forget_early_completions(const agent_client_event_t* acev) ZB_REQUIRES(g_table_lock);

// The latency and throughput log of a woken request; times in microseconds
// since the epoch, size in bytes.
void logging_latency(const char* tag, uint64_t ino, uint32_t req, int64_t size, int64_t queue_time,
                     int64_t start_time);
// The download table's hold on a request event (see agent-event.h): taken
// when its records are registered, let go once none of them is stored.
// Caller holds the table lock; letting go may free the event.
void table_hold(agent_client_event_t* acev) ZB_REQUIRES(g_table_lock);
void table_let_go(agent_client_event_t* acev) ZB_REQUIRES(g_table_lock);
// The table's release hook as it closes, after the workers are joined (the
// table lock is not taken then): lets go of a parked request.
void release_download_event(void* acev) ZB_NO_THREAD_SAFETY_ANALYSIS;
