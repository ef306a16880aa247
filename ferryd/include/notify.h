// Readiness, status, stopping and watchdog messages to the service manager
// (sd_notify). Main thread only: the ready message once the listening socket
// accepts, the stopping message at the start of the exit path; the status
// and watchdog timers run on the event loop, so a loop that stops turning
// stops the pings.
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
