// Client side of the packet sockets: connect, send a request and read one
// whole framed answer (a big-endian u32 length that counts itself, then the
// rest). Any thread may call; a descriptor is used by one thread at a time.
//
// Return convention: a length or descriptor on success; 0 or less with errno
// set on failure (ETIMEDOUT, ECONNRESET when the peer closed before a whole
// answer, EMSGSIZE when the answer did not fit; the stream stays in step).
// EPROTO (a length below 4) and ETIMEDOUT leave the stream out of step: the
// caller drops the connection after any failure but EMSGSIZE.
//
// An exchange reads exactly one answer: bytes the peer sent past it stay on
// the descriptor for the next exchange.
#pragma once

#include <sys/types.h>
#include <cstddef>

typedef struct client_error {
    int phase;  // client_phase_t: where the exchange failed
    int err;    // errno of the failure
    char msg[96];
} client_error_t;

enum client_phase_t {
    CLIENT_PHASE_NONE = 0,
    CLIENT_PHASE_CONNECT,
    CLIENT_PHASE_SEND,
    CLIENT_PHASE_RECV
};

#define CLIENT_ERROR_T_INIT     \
    {                           \
        CLIENT_PHASE_NONE, 0, { \
            0                   \
        }                       \
    }

// A connected Unix stream socket to `path`, or -1 with errno.
int client_reconnect(const char* path, client_error_t* err);
// Sends `len` bytes on `fd` and reads one answer into `answer` (at most
// `max` bytes) within `seconds` (0: no limit). A longer answer is read and
// dropped (EMSGSIZE); one whose length passes the 64 MiB packet cap is
// refused at once (EMSGSIZE) and leaves the stream out of step.
ssize_t client_sendrecv_v2(int fd, const void* request, size_t len, void* answer, size_t max,
                           int seconds, client_error_t* err);
// The same on a connection of its own, closed afterwards.
ssize_t client_sendrecv(const char* path, const void* request, size_t len, void* answer, size_t max,
                        int seconds, client_error_t* err);

// Exactly n bytes, retrying short transfers and EINTR: n, 0 at end of stream
// before the first byte, -1 with errno (ECONNRESET at end of stream later).
// A blocking descriptor's SO_RCVTIMEO / SO_SNDTIMEO bounds each wait:
// ETIMEDOUT when it passes.
ssize_t read_bytes(int fd, void* buf, size_t n);
// n, or -1 with errno.
ssize_t write_bytes(int fd, const void* buf, size_t n);
