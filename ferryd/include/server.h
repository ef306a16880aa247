// The listening server's helpers that other modules and tests use. Main
// thread only.
#pragma once

// The level SIGUSR2 switches to: INFO and DEBUG swap, others stay.
int toggled_log_level(int level);
// Routes faults of the agent's own code to a backtrace and a fatal end.
void install_fault_handler(void);
