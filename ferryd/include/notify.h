// Readiness and watchdog messages to the service manager, and its descriptor
// store. Main thread only: readiness is told once the listening socket
// accepts, the watchdog timer runs on the event loop (a loop that stops
// turning stops the pings), and the store is filled at the end of the exit
// path and emptied at the start, by the hand-over (handover.h).
#pragma once

#include <ev.h>

// Tells the service manager the agent is ready and, when it asked for a
// watchdog, starts pinging it from `loop`. Without NOTIFY_SOCKET it does
// nothing. Failures are logged and never stop the agent.
void notify_ready(struct ev_loop* loop);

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
