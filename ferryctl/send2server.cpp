// Socket exchange with the agent for the status client.
#include "send2server.h"

#include <cerrno>

#include "zbcommon/sock.h"

ssize_t send2server(const char* socket_path, const void* request, size_t request_len,
                    void* response, size_t response_max) {
    return send2server_within(socket_path, request, request_len, response, response_max,
                              SEND2SERVER_TIMEOUT);
}

ssize_t send2server_within(const char* socket_path, const void* request, size_t request_len,
                           void* response, size_t response_max, int seconds) {
    // There is no default socket: without one there is nobody to ask.
    if (!socket_path || !*socket_path) {
        errno = EDESTADDRREQ;
        return -1;
    }
    client_error_t err = CLIENT_ERROR_T_INIT;
    errno = 0;
    const ssize_t n =
        client_sendrecv(socket_path, request, request_len, response, response_max, seconds, &err);
    if (n <= 0) {
        if (errno == 0) errno = err.err ? err.err : ECONNRESET;
        return -1;
    }
    return n;
}
