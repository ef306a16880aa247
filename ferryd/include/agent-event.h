// Connection events (one per accepted connection), request events (one per
// accepted request) and the answering path.
//
// A connection record belongs to the main thread: only the loop reads,
// writes, starts its watchers and ends it, so it carries no lock and no
// reference count. Every answer goes out through the loop, whole and in
// order per connection: an answer made on the main thread is written at
// once when nothing waits before it, one made on another thread is handed
// to the loop (loop_post) with the number of its connection, which the loop
// looks up when it writes; an answer for a connection that has gone is
// dropped, so a reused descriptor never receives one meant for another.
//
// A request event is shared by holds (acev_hold, acev_release: the last
// frees it). Its answer is one state, changed only by claim_answer: owed,
// given, or (an accepted nonblocking streaming download) given with its data
// still owed. Lock order: agent.h.
#pragma once

#include <ev.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "zbpacket/packet.h"

struct sock_ev_serv;

// Why a connection is not read for a while; it is read again once no reason holds.
enum {
    PAUSED_FOR_ANSWERS = 1,        // answers of all connections over answer-total-limit
    PAUSED_FOR_REGISTRATIONS = 2,  // its download request filled the registration backlog
};

typedef struct agent_server_event {
    ev_io io;  // read watcher; io.data points back at the record
    int fd;
    struct sock_ev_serv* server;
    int64_t asevid;
    packet_t* p_recv;

    // The bytes of a packet not yet whole; the timer that ends a peer gone
    // quiet inside a packet, or one whose packet takes longer than its size
    // allows (from `packet_begun`).
    std::vector<char> in;
    ev_timer packet_timer;
    ev_tstamp packet_begun;

    // Answers, whole and in order, that the peer has not taken yet; the front
    // one may be partly written (`out_offset` bytes).
    std::deque<std::string> out;
    size_t out_offset;
    uint64_t out_bytes;
    // Non-zero: an answer could not go out whole; the connection ends at the
    // next safe point (asev_end_if_answer_failed).
    int close_errno;
    bool close_when_flushed;  // reading stopped; ends once the queued answers are out
    uint8_t paused;           // why it is not read: PAUSED_FOR_* bits
    bool held_back;           // whole packets kept in `in` while it was paused

    // Writes the queue when the peer can take more, and ends the connection
    // when the peer takes nothing for the time limit.
    ev_io wio;
    ev_timer write_timer;
} agent_server_event_t;

// A run of chunks a whole-range download moved to downloading itself.
typedef struct chunk_run {
    uint64_t first;
    uint64_t count;
} chunk_run_t;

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
    // The chunks this request itself moved from non-cached to downloading:
    // the only ones its withdrawal may move back.
    std::vector<chunk_run_t> moved;
} download_claim_t;

typedef enum answer_state {
    ANSWER_OWED = 0,
    ANSWER_GIVEN = 1,
    ANSWER_DATA_OWED = 2,  // answered on acceptance; its data is the one answer left
} answer_state_t;

// What an answer attempt is, for claim_answer.
typedef enum answer_kind {
    ANSWER_PLAIN = 0,       // owed: given now
    ANSWER_OWING_DATA = 1,  // owed: given now, its data to follow
    ANSWER_WITH_DATA = 2,   // owed or data owed: given now
} answer_kind_t;

typedef struct agent_client_event {
    int64_t asevid = -1;       // connection to answer; negative: nobody to answer
    packet_t* p_to = nullptr;  // owned; freed early by a download that needs no exchange
    uint32_t req_to = 0;       // p_to's request number and operation, kept past it
    uint8_t op_to = 0;
    int64_t ino = -1;
    uint32_t req_from = 0;
    uint32_t op_from = 0;
    // The file version the request names (downloads, uploads): what its
    // completion and a filtered upload's completion carry.
    int64_t mtime = 0;
    bool nonblocking = false;
    bool priority_change = false;
    bool held_by_table = false;  // under the download table's lock: the table's hold is taken
    std::atomic<int> holds{1};
    std::atomic<uint8_t> answer{ANSWER_OWED};  // answer_state_t; only claim_answer changes it
    download_claim_t claim;
} agent_client_event_t;

typedef void (*asev_read_cb_t)(struct ev_loop* loop, ev_io* watcher, int revents);

// Bytes of answers that may wait on one connection (answer-queue-limit), and
// on all of them together (answer-total-limit).
extern uint64_t g_answer_queue_limit;
extern uint64_t g_answer_total_limit;

// ---- connections (main thread) ----

// A record for the connection table.
agent_server_event_t* asev_create(int fd, asev_read_cb_t read_cb);
// Closes the descriptor and frees the record; null is ignored.
void asev_destroy(void* asev);
// The one way a connection ends: watchers stopped, row deleted, descriptor
// closed, record freed. The record must not be used after.
void asev_stop(struct ev_loop* loop, agent_server_event_t* asev);
// When an answer failed or overflowed: logs why and ends the connection;
// true then (the record is gone).
bool asev_end_if_answer_failed(struct ev_loop* loop, agent_server_event_t* asev);
// Reads nothing more and ends the connection once the answers already queued
// on it (a refusal among them) are written, within the peer time limit.
void asev_stop_after_answers(struct ev_loop* loop, agent_server_event_t* asev);
// Stops reading every connection (the exit path): what they sent so far is
// carried out, nothing new is read.
void asev_stop_reading_all(struct ev_loop* loop);
// Ends every connection still open (the end of the exit path).
void asev_stop_all(struct ev_loop* loop);
// After a hand-over: closes this process's copy of every connection, which
// goes on in the next agent, logging one line for all of them.
void asev_let_go_all(struct ev_loop* loop);
// Take-over at start: a connection the agent before handed over, under its
// number `asevid`, with the bytes it had read past its last whole packet
// (carried out as soon as the loop runs) and the answers it had not written
// yet (written as the peer takes them); with `close_when_flushed` it ends
// once they are out. Registered and read from then on; null with errno when
// it cannot be (the descriptor is closed then).
agent_server_event_t* asev_adopt(struct ev_loop* loop, int fd, int64_t asevid,
                                 asev_read_cb_t read_cb, std::string in,
                                 std::vector<std::string> out, bool close_when_flushed);
// Bytes of answers waiting on all connections, and whether they pass
// answer-total-limit (then a connection whose own answers wait is not read,
// and what it sent already waits too).
uint64_t answers_waiting_bytes(void);
bool answers_over_total(void);
// Main thread: `asev` is not read until asev_resume_held_for_registrations;
// what it sent already waits too.
void asev_hold_for_registrations(struct ev_loop* loop, agent_server_event_t* asev);
void asev_resume_held_for_registrations(void);

// ---- the loop's inbox ----

// Main thread: from now on other threads hand work to `loop` (loop_post);
// the caller's thread is taken as the main thread. The stop runs what is
// still in the inbox and refuses more.
int answer_path_start(struct ev_loop* loop);
void answer_path_stop(struct ev_loop* loop);
// Any thread: runs `task` on the main thread, in the order posted. 0, or -1
// (ESHUTDOWN) when no loop runs.
int loop_post(std::function<void()> task);
// True on the main thread while its loop runs, and on any thread while none
// does (then the caller is the only thread acting).
bool on_loop_thread(void);
// Main thread: the tasks other threads posted that have not run yet.
bool loop_inbox_empty(void);

// ---- request events (any thread) ----

// A request event with one hold, its creator's (which owns `p_to` from then on).
agent_client_event_t* acev_create(int64_t asevid, uint32_t op_from, uint32_t req_from,
                                  packet_t* p_to, int64_t ino);
// On an event the caller holds.
void acev_hold(agent_client_event_t* acev);
// Drops one hold; the last frees the event and its packet. Null is ignored;
// keeps errno unchanged.
void acev_release(agent_client_event_t* acev);
// Whether an answer of `kind` may go out now (and takes it): false for a
// request already answered (save the data an accepted nonblocking streaming
// download still owes) or with nobody to answer. The only change of
// `answer`.
bool claim_answer(agent_client_event_t* acev, answer_kind_t kind);

// ---- answers ----

// Main thread: answers on the connection being read.
void respond_back(agent_server_event_t* asev, uint32_t op, uint32_t req, int errno_out,
                  const char* msg_out, const char* func);
// Any thread: answers `acev` (claimed here as ANSWER_PLAIN, or `kind`);
// dropped when it was already answered or its connection has gone.
void respond_back_by_acev(agent_client_event_t* acev, int errno_out, const char* msg_out,
                          const char* func, answer_kind_t kind = ANSWER_PLAIN);
void respond_content_back_by_acev(agent_client_event_t* acev, int errno_out, const void* content,
                                  size_t content_len, const char* func);
// Any thread: an answer already claimed and built, for connection `asevid`.
void deliver_to_connection(int64_t asevid, std::string bytes);
