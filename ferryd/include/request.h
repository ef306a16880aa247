// Request queues and their outbound connection, and the two sides routed
// packets are handed to. request_sync, request_fuse and async_request run on
// the main thread; handle_request and the sock_* calls on a queue's worker
// (only that worker touches its request_client_t).
#pragma once

#include <span>

#include <ev.h>

#include "agent-event.h"
#include "agent.h"

// Default answer time limit of the sync queue's exchanges, seconds.
inline constexpr int kDefaultAnswerTimeout = 60;
// Answer buffer of one exchange with the sync daemon, bytes.
inline constexpr size_t kSyncAnswerBufferSize = 8192;

// Router side: 0 queued (answered later), 1 answer success now, -1 answer
// errno now. Neither keeps `p`.
int request_sync(int64_t asevid, const packet_t* p);
int request_fuse(int64_t asevid, const packet_t* p);

// Hands `acev` to the queue's worker. 0, or -1 with errno when the job was
// not taken (the caller still owns `acev`, answers and destroys it): EAGAIN
// when the queue already holds queue-max-jobs jobs or the packet would take
// it past queue-max-bytes.
int async_request(request_ctx_t* ctx, agent_client_event_t* acev);

// The sync daemon was found gone: its worker reconnects before its next
// exchange. Any thread.
void sync_peer_lost(void);

// Whether a job of packet `p` would fit in the queue now (a hint for the
// main thread, which alone adds jobs: checked before anything is registered).
bool queue_has_room(request_ctx_t* ctx, const packet_t* p);

// Releases a job that a queue dropped at shutdown (thpool_set_drop).
void drop_request(void* job);

// Worker side.
int sock_connect(const char* sock_path, request_client_t* client);
int sock_sendrecev(request_client_t* client, const packet_t* in);
// True while the sync daemon holds a lock on its pidfile. Any thread.
bool sync_daemon_alive(const char* pidfile);
// Closes the worker's connection if there is one.
void sock_disconnect(request_client_t* client);
// The time limit an exchange of `client` uses, seconds.
int sock_answer_timeout(const request_client_t* client);

// Libev read callback of every accepted connection.
void agent_server_read_cb(struct ev_loop* loop, ev_io* watcher, int revents);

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
