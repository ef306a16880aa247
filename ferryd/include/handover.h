// Restarts that keep the peers' connections and the downloads they wait on:
// the exit path hands the listening socket, every connection and the state
// (handover-state.h) to the service manager's descriptor store, and the next
// start takes them over. Main thread only.
//
// It owns the descriptors the service manager passed at start until they
// are taken over (or closed), and the names it stored them under. Under a
// manager without a store, or one that refuses, nothing of this happens and
// the exit path ends every connection as it always did.
//
// Return convention: 0 on success, -1 with errno (the failure logged).
#pragma once

#include <ev.h>

#include <cstdint>

// At start, before the process may become a daemon: takes the descriptors
// the service manager passed (LISTEN_FDS, LISTEN_FDNAMES, LISTEN_PID, from
// descriptor 3) by the names they were stored under. Nothing without them.
void handover_adopt_descriptors(void);
// The listening socket handed over (the caller owns it then), or -1.
int handover_listening_socket(void);
// Once the loop's answer path and the sync link run on `loop`, before it
// reads anything: restores the connections under their numbers, the
// metrics' counters, the request events and the owed answers; the download
// table's records are stored again by the filesystem worker, as its first
// job, before anything the next packets bring, and the sync link goes on
// once they are. Of a state it cannot read whole it answers the waiting
// requests with EIO, of one it cannot read at all it closes the
// connections. The store is emptied first, so that it holds nothing that
// outlives this agent or is handed over twice.
void handover_take_over(struct ev_loop* loop);
// Any thread: records handed over that the filesystem worker has yet to
// store again (the table's status counts them).
int64_t handover_records_pending(void);
// The end of the exit path's drain, when the loop ended on SIGTERM: stores
// the listening socket `listen_fd`, every connection and the state in the
// service manager's store. -1 when there is no store, it has no room for
// them all, or it refused one of them (what was stored is taken back); the
// caller then ends the connections as without a store. Either way the
// caller still closes its own copies.
int handover_store(struct ev_loop* loop, int listen_fd);
