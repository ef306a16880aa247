// The agent's process-wide state: settings filled by main before any worker
// thread starts (read-only afterwards, except g_zlog_level), the two in-memory
// tables, the two request queues, and the routing classes of the packets.
//
// Threads. The main thread runs the event loop: it accepts, reads and routes
// every packet, answers the status requests, carries out every exchange with
// the sync daemon (one at a time, in queue order, without blocking) and
// writes every answer. The filesystem worker, the filesystem queue's single
// thread, makes every call into the filesystem: the sync daemon's requests,
// the evaluation and registration of downloads, and the chunk-state commands
// of completions and withdrawals. Nothing else runs but the shutdown
// watchdog.
//
// Locks. None is held across a call to a peer (a socket or the filesystem).
// The download table's lock (g_downloaddb->lock, wait-download.h) guards the
// table, its kept early completions and the request events' table holds; it
// is held for table operations only. Every other lock is a leaf, held for a
// few instructions with no other lock taken under it: the loop's inbox
// (agent-event.cpp), the filesystem pool's queue (thpool), the queues' bounds
// (run-request.cpp), the connection table's own lock (asevdb; main thread
// only) and the table's start stamps (downloaddb). A leaf may be taken under
// the table lock; the table lock is never taken under a leaf.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <cstdint>

#include "zbcommon/confs.h"
#include "zbcommon/sqldb.h"
#include "zbcommon/status.h"
#include "zbcommon/thpool.h"
#include "zbpacket/krpc.h"
#include "zbpacket/packet.h"

// Program identity.
#define FERRYD_DAEMONNAME "Zenbrook:ferryd"
#define FERRYD_INSTALL_ROOT "/mnt/ext/opt/zenbrook"

typedef enum pktdirection {
    TO_SYNC = 0,
    TO_FUSE = 1,
    TO_DIRECT_BACK = 2,
    TO_UNKNOWN = 3,
    TO_MAX = 4,
} pktdirection_t;

typedef enum queue { SYNC_QUEUE = 0, FUSE_QUEUE = 1, QUEUE_MAX = 2 } queue_t;

typedef enum req_and_wait {
    REQ_AND_WAIT = 0,
    REQ_AND_NOWAIT = 1,
    NOREQ_AND_WAIT = 2,
    NOREQ_AND_NOWAIT = 3,
    REQ_WAIT_MAX = 4,
} req_and_wait_t;

extern const char* const pktdirection2str[TO_MAX];
extern const char* const queue2str[QUEUE_MAX + 1];
extern const char* const reqwait2str[REQ_WAIT_MAX];

// Routing predicates: pure functions of a parsed packet.
bool is_to_sync(const packet_t* p);
bool is_to_fuse(const packet_t* p);
bool is_to_direct_back(const packet_t* p);
pktdirection_t where_to_go(const packet_t* p);
bool is_from_sync(uint8_t op);

struct agent_client_event;
typedef struct agent_client_event agent_client_event_t;

// The outbound connection to the sync daemon. Only the main thread uses it.
typedef struct request_client {
    const char* pidfile;  // peer's pidfile, consulted before reconnecting
    packet_t* p_recv;     // the answer of the exchange just ended; the worker function reads it
    int init;             // 0 until the first connection attempt
    int connfd;           // -1 when not connected
    int timeout_sec;      // answer time limit; 0 means 60
    int connected;
    int conn_error;  // errno of a failed exchange, 0 when it got an answer
    pid_t holder;    // the pidfile lock's holder when it connected; 0 when none was seen
} request_client_t;

// Worker function of a queue: takes ownership of the event. The sync queue's
// runs on the main thread when an exchange has ended, the filesystem queue's
// on its worker.
typedef void (*request_handle_t)(agent_client_event_t* acev, request_client_t* client);

typedef struct request_ctx {
    const char* socket;  // peer socket path, null for the filesystem queue
    threadpool thpool;   // the filesystem queue's worker; null for the sync queue
    // What the queue holds, bounded by g_queue_max_jobs and g_queue_max_bytes;
    // under run-request's bounds lock, a leaf lock.
    int64_t queued_jobs;
    int64_t queued_bytes;
    request_client_t client;
    request_handle_t handle;
    int16_t qid;
    int16_t exit;
    int16_t init_success;
} request_ctx_t;

extern const char* g_sid;
extern const char* g_mountpoint;
extern const char* g_conffile;
extern int g_wait_refresh_folder_complete;
extern int g_socket_timeout;
extern double g_logging_latency;
// Time limit for a peer to deliver the rest of a packet or take an answer, ms.
extern int g_peer_io_timeout_ms;
// Download coordination bounds, read by global_init.
extern int g_download_progress_timeout;  // seconds without progress; 0: no limit
extern int64_t g_max_download_chunks;    // chunks of one whole-range download
extern int64_t g_queue_max_jobs;         // jobs waiting in one queue
extern int64_t g_queue_max_bytes;        // packet bytes waiting in one queue
extern uint64_t g_asevid;
extern pthread_mutex_t g_asevid_mutex;
extern confs_t* g_confs;
extern pthread_rwlock_t g_confs_rwlock;
extern file_t* g_downloaddb;
extern file_t* g_asevdb;
extern request_ctx_t g_syncagent_ctx;
extern request_ctx_t g_fuse_ctx;
extern char* g_syncagent_pidfile;

// 0, or -1 after logging; leaves what it built for global_destroy.
int global_init(void);
// Tears down whatever global_init built, in any state.
void global_destroy(void);

// Worker functions of the two queues.
void handle_syncagent_req(agent_client_event_t* acev, request_client_t* client);
void handle_fuse_req(agent_client_event_t* acev, request_client_t* client);

// Runs the listening server on the main thread until a signal ends the loop.
int run_server(const char* sock_path);
// Main thread, after run_server: runs the loop, reading nothing new, until
// the requests already read are carried out and their answers handed to the
// connections; then ends the sync link and the answer path. Nothing when no
// loop ran.
void drain_loop(void);
