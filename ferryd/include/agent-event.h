// Connection events (one per accepted connection) and request events
// (created on the main thread, then held by the job that carries them to a
// worker and by the download table: the last acev_release frees one), and
// the answering path, which any thread may use.
//
// Lifetime of a connection record: it is reference counted; the connection
// table holds one reference from insert to asev_stop, and a thread that found
// the record through the table (or the loop's wake-up list) holds another
// while it uses it; watchers are started and stopped only on the main
// thread, and all are stopped before the table's reference goes.
//
// Only the main thread closes a connection's descriptor: libev applies a
// stopped watcher to epoll on its next iteration, so a descriptor closed
// elsewhere could be reused by then and the loop would act on the new one.
// When a worker drops the last reference, the record goes on the loop's
// close list and the loop closes and frees it from its wake-up callback;
// when no loop runs (before answer_path_start, after answer_path_stop) the
// last holder closes it at once.
//
// Lock order: the download table's lock (answers go out under it), then the
// connection table's lock or a connection's `mutex`, never both: the table's
// lookup callback only takes a reference, and the answer is written after
// the lookup. Last come two leaves: the wake-up list's lock (under a
// connection's `mutex` to schedule it) and a pool's
// lock (under a connection's `mutex`, to count its waiting jobs). Releasing
// a request event takes no lock, so it may happen under any of them. Clang's
// -Wthread-safety checks what each of these locks guards (agent-event.cpp,
// asevdb.cpp, wait-download.h); the order is kept by hand.
#pragma once

#include <ev.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "zbcommon/thpool.h"
#include "zbcommon/thread_annotations.h"
#include "zbpacket/packet.h"

struct sock_ev_serv;

typedef struct agent_server_event {
    ev_io io;  // read watcher; io.data points back at the record
    // Set before the record is shared and never changed, so read without a
    // lock; every write on it is under `mutex` (write_some_locked), which is
    // what keeps two answers from interleaving on the stream.
    int fd;
    struct sock_ev_serv* server;
    int64_t asevid;
    packet_t* p_recv;
    zb_mutex mutex;  // guards the answer queue and every write on fd

    // Main thread only: the bytes of a packet not yet whole, and the timer
    // that bounds how long it may take from its first byte.
    std::vector<char> in;
    ev_timer packet_timer;
    bool stopped;             // asev_stop ran; the record only waits for its last holder
    bool close_when_flushed;  // reading stopped; ends once the queued answers are out

    // Answers, whole and in order, that the peer has not taken yet; the
    // front one may be partly written (`out_offset` bytes).
    std::deque<std::string> out ZB_GUARDED_BY(mutex);
    size_t out_offset ZB_GUARDED_BY(mutex);
    uint64_t out_bytes ZB_GUARDED_BY(mutex);
    // Non-zero: the connection must end (set by any thread).
    int close_errno ZB_GUARDED_BY(mutex);
    bool scheduled ZB_GUARDED_BY(mutex);  // on the loop's wake-up list

    // Main thread only: writes the queue when the peer can take more, and
    // ends the connection when the peer takes nothing for the time limit.
    ev_io wio;
    ev_timer write_timer;

    std::atomic<int> refs;
} agent_server_event_t;

// What a registered download or refresh leaves to its withdrawal, kept when
// it is registered so the outgoing packet is never parsed back.
typedef struct download_claim {
    bool kept;  // filled by the registration
    bool refresh;
    bool streaming;
    bool whole_range;  // marks chunks
    int64_t offset;
    int64_t len;
    int64_t mtime;
    uint8_t power;
    // Indices (malloc'd) of the chunks this request itself moved from
    // non-cached to downloading: the only ones its withdrawal may move back.
    uint64_t* moved;
    size_t moved_count;
} download_claim_t;

typedef struct agent_client_event {
    int64_t asevid;  // connection to answer; negative: nobody to answer
    packet_t* p_to;  // owned
    int64_t ino;
    uint32_t req_from;
    uint32_t op_from;
    int32_t statusidx;
    int errno_out;
    char* msg_out;
    bool nonblocking;
    int holds;           // atomically, by acev_hold and acev_release
    bool held_by_table;  // under the download table's lock: the table's hold is taken
    bool priority_change;
    bool answered;  // an answer went out; a later answer attempt is dropped
    // A nonblocking streaming download answered on acceptance: its data is
    // the one further answer it gets.
    bool content_answer_due;
    download_claim_t claim;
} agent_client_event_t;

typedef void (*asev_read_cb_t)(struct ev_loop* loop, ev_io* watcher, int revents);

// Bytes of answers that may wait on one connection (answer-queue-limit).
extern uint64_t g_answer_queue_limit;

// Main thread: a record holding one reference, for the connection table.
agent_server_event_t* asev_create(int fd, asev_read_cb_t read_cb);
// Drops one reference; the last closes the descriptor and frees the record,
// on the main thread (a worker's last reference hands both to the loop).
// Null is ignored. The table's destroy callback.
void asev_destroy(void* asev);
// Any thread, on a record it holds or finds under the table lock.
void asev_ref(agent_server_event_t* asev);
// Main thread: ends a connection: watchers stopped, peer shut out, row
// deleted (with the table's reference). The record must not be used after.
void asev_stop(struct ev_loop* loop, agent_server_event_t* asev);
// Main thread: when an answer failed or overflowed, logs why and ends the
// connection (the record must not be used after); true then.
bool asev_end_if_answer_failed(struct ev_loop* loop, agent_server_event_t* asev);
// Main thread: reads nothing more and ends the connection once the answers
// already queued on it (a refusal among them) are written, within the peer
// time limit.
void asev_stop_after_answers(struct ev_loop* loop, agent_server_event_t* asev);

// Main thread: lets workers wake `loop` to write queued answers and to close
// connections they released last; the caller's thread is taken as the main
// thread. The stop drops whatever is still on the wake-up list and closes
// what waits on the close list.
int answer_path_start(struct ev_loop* loop);
void answer_path_stop(struct ev_loop* loop);
// Main thread: sees to every connection a worker handed over so far (writes
// its queued answers or ends it). The loop's wake-up runs it; so does the end
// of a connection its peer closed, so that answers do not wait behind a burst
// of such ends in one iteration of the loop.
void answer_path_write_handed_over(struct ev_loop* loop);

// Worker thread: names the pool whose jobs this thread runs. While that pool
// has jobs waiting, this thread's answers are handed to the main thread
// instead of written here: a write wakes the peer onto the writer's CPU, and a
// worker that goes straight on to its next exchange would then share that
// CPU with the peer it woke. An idle worker still writes its answer itself.
void answer_path_bind_worker(threadpool pool);
// Worker thread: while on, the answers this thread hands to the main thread
// wake it only at answer_path_send_wakeups, which the worker calls once its
// next request is out (the peer's reply takes longer than the wake-up) and
// before it waits or runs out of jobs; off sends what is due.
void answer_path_defer_wakeups(bool on);
void answer_path_send_wakeups(void);
// Any thread, before it waits on something outside the agent (the sync
// daemon, the filesystem): writes the log records it holds and sends the
// wake-ups of the loop that are due.
void answer_path_before_waiting(void);

// Ownership of a request event: the last acev_release frees it. Its creator
// holds one hold, which passes to the queued job and ends when the job's
// worker is done; the download table holds one from the registration of the
// request's records until the last of them is woken, withdrawn or dropped at
// shutdown (table_hold / table_let_go). Nobody frees an event any other way.

// A request event with one hold, its creator's (which owns `p_to` from then on).
agent_client_event_t* acev_create(int64_t asevid, uint32_t op_from, uint32_t req_from,
                                  packet_t* p_to, int64_t ino);
// Any thread, on an event it holds.
void acev_hold(agent_client_event_t* acev);
// Any thread: drops one hold; the last frees the event and its packet. Null
// is ignored; keeps errno unchanged.
void acev_release(agent_client_event_t* acev);

// Main thread: answers on the connection being read.
void respond_back(agent_server_event_t* asev, uint32_t op, uint32_t req, int errno_out,
                  const char* msg_out, const char* func);
// Any thread: answers through the connection table; dropped when the
// connection has gone or the event was already answered.
void respond_back_by_acev(agent_client_event_t* acev, int errno_out, const char* msg_out,
                          const char* func);
void respond_content_back_by_acev(agent_client_event_t* acev, int errno_out, const void* content,
                                  size_t content_len, const char* func);
