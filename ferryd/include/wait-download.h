// Download coordination: evaluating and registering downloads and folder
// refreshes in the download table (main thread), activating, withdrawing and
// handing over their records (sync worker), waking them on completion
// (filesystem worker), and ending those nobody will complete (main thread's
// watch timer, sync worker on a broken exchange).
//
// Ownership: the last acev_release frees a request event. The job that
// carries it to a worker holds one hold until the worker is done with it;
// the table holds one from the registration of its records until the last
// of them is woken or withdrawn (table_hold, table_let_go). Completion
// answers a nonblocking request only with a streaming download's data: its
// first answer is the sync worker's, given before its records are active.
//
// Lock order: g_downloaddb->lock, then the connection table's lock (answers
// are sent under the table lock); run-request's bounds lock is a leaf. The
// table lock is held for table operations and the wake-ups' callbacks only,
// never across an exchange with a peer.
//
// Return convention: 0 (or a non-negative value) on success, -1 with errno.
#pragma once

#include <cstdint>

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

// A parsed download or refresh request; the texts point into the packet.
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

// ---- registration (main thread) ----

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
// offset, and a whole-range download of nothing or of more chunks than the
// filesystem can mark at once.
int parse_download_req(const packet_t* p_req, download_req_t* req);

// Progress of a request: a downloadprog_t. DOWNLOADPROG_ERROR leaves a
// non-zero errno. Caller holds the table lock.
int progress_of_bigchunk(download_req_t* req) ZB_REQUIRES(g_table_lock);
int progress_of_chunk(download_req_t* req) ZB_REQUIRES(g_table_lock);
int refresh_folder_progress(download_req_t* req) ZB_REQUIRES(g_table_lock);

// A req_and_wait_t, or -1 with errno. Takes and releases the table lock;
// nothing of a failed request stays registered.
int preprocess_download_req(const packet_t* p_req, agent_client_event_t* acev)
    ZB_EXCLUDES(g_table_lock);
// The same for a request parse_download_req (or decode and check) filled.
int preprocess_checked_download_req(download_req_t* req, agent_client_event_t* acev)
    ZB_EXCLUDES(g_table_lock);
// The request-and-wait decision for an evaluated request, registering it as
// needed: a req_and_wait_t, or -1. Caller holds the table lock.
int determine_request_and_wait_action(agent_client_event_t* acev, download_req_t* req, int progress)
    ZB_REQUIRES(g_table_lock);
// Inserts the records of a request (reserving space and marking chunks for a
// whole-range download) in one transaction. Caller holds the table lock.
int put_req_into_downloaddb(agent_client_event_t* acev, download_req_t* req, bool alloc_space,
                            bool activated) ZB_REQUIRES(g_table_lock);

// ---- the sync worker's side ----

// Removes the table records of a download or refresh request event (and the
// table's hold: the caller keeps its own), ends the readers that joined it
// with an error, and sets the chunks it moved to downloading that nobody
// else waits on, and that are still downloading, back to non-cached. No-op
// for other requests. Takes the table lock.
void withdraw_download_records(agent_client_event_t* acev) ZB_EXCLUDES(g_table_lock);
// After answering a nonblocking download or refresh that stays registered:
// activates its records, or lets the table's hold go when nothing of it is
// stored any more. Takes the table lock; the caller keeps its own hold.
void keep_answered_download(agent_client_event_t* acev) ZB_EXCLUDES(g_table_lock);

// Activates the records of an accepted request and carries out completion
// notices that came before the acceptance (which may let the table's hold
// go; the caller keeps its own). Takes the table lock. 0, or -1 with errno
// (nothing activated).
int activate_download_records(agent_client_event_t* acev) ZB_EXCLUDES(g_table_lock);

// ---- ending downloads nobody will complete ----

// Completion notices seen while `acev` awaited acceptance: carried out once
// it is activated (replay; may let the table's hold go), or dropped for it
// when it is withdrawn (forget). Caller holds the table lock.
void replay_early_completions(const agent_client_event_t* acev) ZB_REQUIRES(g_table_lock);
void forget_early_completions(const agent_client_event_t* acev) ZB_REQUIRES(g_table_lock);
// Ends, with an error, every activated record without progress since
// `idle_since` (microseconds since the epoch; INT64_MAX: all). Takes the
// table lock; the number ended.
int end_stalled_downloads(int64_t idle_since) ZB_EXCLUDES(g_table_lock);
// The sync daemon is gone: ends every download it had accepted.
void end_accepted_downloads(const char* why);
// Main thread: starts the once-a-second watch of the table (sync daemon
// liveness, download-progress-timeout) unless it runs; it stops itself
// when the table is empty.
void watch_downloads(void);

// ---- completion (filesystem worker) ----

// Entry points; each takes the table lock itself and leaves the packet to
// the caller.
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

// Called by the table once per woken record (a downloaddb_data_t*); return 0.
int callback_handle_download_complete(file_t* downloaddb, void* datap) ZB_REQUIRES(g_table_lock);
int callback_handle_streaming_download_complete(file_t* downloaddb, void* datap)
    ZB_REQUIRES(g_table_lock);
int callback_handle_refresh_folder_complete(file_t* downloaddb, void* datap)
    ZB_REQUIRES(g_table_lock);
// A reader whose joined download was withdrawn: answered with the error.
int callback_handle_withdrawn_joiner(file_t* downloaddb, void* datap) ZB_REQUIRES(g_table_lock);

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
