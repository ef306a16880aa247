// Request queues and the outbound connection to the sync daemon, and the two
// sides routed packets are handed to.
//
// The sync queue lives on the main thread: its requests wait in order and go
// to the sync daemon one at a time over a nonblocking connection the loop
// watches (client.cpp). The filesystem queue has one worker thread, the only
// thread that calls into the filesystem (run-request.cpp). request_sync,
// request_fuse, async_request and the sync link run on the main thread;
// fs_queue_post and sync_queue_reserve on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>

#include <ev.h>

#include "agent-event.h"
#include "agent.h"

// Default answer time limit of the sync queue's exchanges, seconds.
inline constexpr int kDefaultAnswerTimeout = 60;
// Longest answer the sync daemon may give; a longer one fails its exchange.
inline constexpr size_t kSyncAnswerBufferSize = 8192;

// Router side: 0 queued (answered later), 1 answer success now, -1 answer
// errno now. Neither keeps `p`.
int request_sync(int64_t asevid, const packet_t* p);
int request_fuse(int64_t asevid, const packet_t* p);

// Main thread: hands `acev` to its queue: the filesystem worker runs the
// queue's worker function on it, or the sync link sends it. 0, or -1 with
// errno when it was not taken (the caller still owns `acev`, answers and
// releases it): EAGAIN when the queue already holds queue-max-jobs jobs or
// the packet would take it past queue-max-bytes. Completion notices are
// never refused for that: they get room of their own.
int async_request(request_ctx_t* ctx, agent_client_event_t* acev);

// Any thread: work for the filesystem worker, run in the order posted.
// `bounded_bytes` >= 0: the work counts against the filesystem queue's bound
// (work a peer can ask again), refused with EAGAIN past it; -1: it is never
// refused for room. `drop` runs instead of `run` when the queue is torn down
// with the work still in it. Without a worker (no queues yet, or gone) the
// work runs at once on the calling thread. 0, or -1 with errno.
int fs_queue_post(std::function<void()> run, std::function<void()> drop, int64_t bounded_bytes);
// Whether the filesystem worker has nothing queued or running.
bool fs_queue_idle(void);
// The filesystem pool's drop function: a job still queued at teardown.
void drop_request(void* job);

// Any thread: takes one place of the sync queue for a request of `bytes`
// that will be pushed later (sync_queue_push_reserved); false (EAGAIN) when
// the queue is full. sync_queue_unreserve gives a place back unused.
bool sync_queue_reserve(int64_t bytes);
void sync_queue_unreserve(int64_t bytes);

// ---- the sync link (main thread; client.cpp) ----

// Starts and stops the link on `loop`. The stop abandons the exchange in
// flight and the queued requests (released, their records withdrawn).
void sync_link_start(struct ev_loop* loop);
void sync_link_stop(struct ev_loop* loop);
// Take-over at start: the link goes on from where the agent before left it:
// `holder` is the process it knew holding the sync daemon's pidfile lock
// (0: none seen), and with `connect` it connects as that agent was (once
// the loop is idle), so that the daemon closing the connection or being
// replaced meanwhile ends the downloads it had accepted. A failure is logged
// only: the next request connects again.
void sync_link_resume(pid_t holder, bool connect);
// Appends a request whose place was reserved and starts it when nothing is
// in flight.
void sync_queue_push_reserved(agent_client_event_t* acev, int64_t bytes);
// Requests waiting (the one in flight excluded).
int sync_queue_waiting(void);
// Nothing queued and nothing in flight.
bool sync_link_idle(void);
// True while the sync daemon holds a lock on its pidfile. Any thread.
bool sync_daemon_alive(const char* pidfile);
// The time limit an exchange of `client` uses, seconds.
int sock_answer_timeout(const request_client_t* client);
// Closes the link's connection if there is one.
void sock_disconnect(request_client_t* client);

// Libev callbacks of every accepted connection.
void agent_server_read_cb(struct ev_loop* loop, ev_io* watcher, int revents);
void packet_timer_cb(struct ev_loop* loop, ev_timer* timer, int revents);

// Direct answers of the router; allocated texts, freed by the caller.
char* get_downloaddb_status(void);
char* get_queues_status(void);
// For a packet where_to_go sent TO_DIRECT_BACK (a notice 55 then is a start
// notice: its event is not read again).
char* handle_direct_respond_back_request(const packet_t* p, int* result);
// The status documents from their figures; `waiting` of a queue is its jobs.
typedef struct queue_jobs {
    const char* name;
    int waiting;
} queue_jobs_t;
char* format_downloaddb_status(int64_t waiting);
char* format_queues_status(std::span<const queue_jobs_t> queues);
void handle_start_download(const packet_t* p);
