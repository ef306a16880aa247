// The status client's socket exchange: one request out and one whole framed
// answer back, on a connection of its own. Any thread may call (ferryctl uses
// it from its main thread only).
#pragma once

#include <sys/types.h>
#include <cstddef>

// Seconds an exchange with the agent may take.
inline constexpr int SEND2SERVER_TIMEOUT = 180;

// Sends `request_len` bytes to the agent listening on `socket_path` and puts
// its answer (at most `response_max` bytes) in `response`. The answer length,
// or -1 with errno set; EDESTADDRREQ when no socket path is given.
ssize_t send2server(const char* socket_path, const void* request, size_t request_len,
                    void* response, size_t response_max);
// The same within `seconds` (ETIMEDOUT when the answer has not come by then).
ssize_t send2server_within(const char* socket_path, const void* request, size_t request_len,
                           void* response, size_t response_max, int seconds);
