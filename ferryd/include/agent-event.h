// Connection events (one per accepted connection, main thread only) and
// request events (created on the main thread, then owned by one worker or by
// the download table), and the answering path, which any thread may use.
#pragma once

#include <ev.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "zbpacket/packet.h"

struct sock_ev_serv;

typedef struct agent_server_event {
    ev_io io;  // first member: the read callback reaches the record from it
    int fd;
    struct sock_ev_serv* server;
    int64_t asevid;
    packet_t* p_recv;
    pthread_mutex_t mutex;  // serialises whole answers written on fd
} agent_server_event_t;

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
    bool defered_free;
    bool priority_change;
    bool answered;  // an answer went out; a later answer attempt is dropped
} agent_client_event_t;

typedef void (*asev_read_cb_t)(struct ev_loop* loop, ev_io* watcher, int revents);

agent_server_event_t* asev_create(int fd, asev_read_cb_t read_cb);
void asev_destroy(void* asev);
void asev_stop(struct ev_loop* loop, agent_server_event_t* asev);

agent_client_event_t* acev_create(int64_t asevid, uint32_t op_from, uint32_t req_from,
                                  packet_t* p_to, int64_t ino);
// Keeps errno unchanged.
void acev_destroy(agent_client_event_t* acev);

// Main thread: answers on the connection being read.
void respond_back(agent_server_event_t* asev, uint32_t op, uint32_t req, int errno_out,
                  const char* msg_out, const char* func);
// Any thread: answers through the connection table; dropped when the
// connection has gone or the event was already answered.
void respond_back_by_acev(agent_client_event_t* acev, int errno_out, const char* msg_out,
                          const char* func);
void respond_content_back_by_acev(agent_client_event_t* acev, int errno_out, const void* content,
                                  size_t content_len, const char* func);
