// Readiness and watchdog messages to the service manager. Main thread only:
// called once the listening socket accepts, and the watchdog timer runs on
// the event loop, so a loop that stops turning stops the pings.
#pragma once

#include <ev.h>

// Tells the service manager the agent is ready and, when it asked for a
// watchdog, starts pinging it from `loop`. Without NOTIFY_SOCKET it does
// nothing. Failures are logged and never stop the agent.
void notify_ready(struct ev_loop* loop);
