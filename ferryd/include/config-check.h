// The configuration summary every start logs, and the check `ferryd -t`
// makes before a service manager starts the agent for real. Main thread,
// once the options and the configuration are read (g_confs).
#pragma once

// The summary as pretty-printed JSON, released with free; null when it
// could not be built.
char* configuration_summary(void);

// Checks what a start needs from the options and the configuration (the
// keys it cannot run without, socket paths that fit, folders that exist, the
// socket group, a mount point that can be written here), without creating
// anything. Prints the summary on standard output, each problem as one line
// "<progname>: <problem>" on standard error, and "configuration ok" when
// there is none. The exit status: 0 when the start would get past its
// configuration, 1 otherwise.
int check_configuration(const char* progname, bool foreground);
