// Readiness, status, stopping and watchdog messages to the service manager
// (sd_notify), and its descriptor store. Main thread only: the ready message
// once the listening socket accepts, the stopping message at the start of
// the exit path; the status and watchdog timers run on the event loop, so a
// loop that stops turning stops the pings; the store is filled at the end of
// the exit path and emptied at the start, by the hand-over (handover.h).
#pragma once

#include <ev.h>

#include <string>

// Tells the service manager the agent is ready and, when it asked for a
// watchdog, starts pinging it from `loop`; while a manager listens, the
// unit's status line tells the connections and downloads in flight. Without
// NOTIFY_SOCKET it does nothing. Failures are logged and never stop the
// agent.
void notify_ready(struct ev_loop* loop);

// Tells the service manager the agent is on its way out.
void notify_stopping(void);

// The status line for `connections` open and `downloads` in flight.
std::string notify_status_text(int64_t connections, int64_t downloads);

// How many descriptors the service manager keeps for the agent across a
// restart (FDSTORE); 0 when there is no store (no NOTIFY_SOCKET, or no
// FDSTORE, or not a number).
unsigned notify_store_size(void);
// Hands the manager a copy of `fd` to keep under `name`; with `poll` false
// the manager keeps it even once its peer hangs up. 0, or -1 with errno
// (ENOTCONN without a manager).
int notify_store_fd(int fd, const char* name, bool poll);
// Tells the manager to close what it keeps under `name`. 0, or -1 with errno.
int notify_store_remove(const char* name);
// Closes the socket the store's messages shared (the next one opens it again).
void notify_store_done(void);
