// The outbound connection of a queue's worker. Only that worker thread (or
// global_destroy once the worker has stopped) touches a request_client_t.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "metrics.h"
#include "request.h"
#include "zbcommon/log.h"
#include "zbcommon/process.h"
#include "zbcommon/sock.h"

// The sync daemon is alive while it holds a lock on its pidfile.
bool sync_daemon_alive(const char* pidfile) {
    return pidfile && (pidfile_flock_locked(pidfile) || pidfile_fctnl_locked(pidfile));
}

int sock_connect(const char* sock_path, request_client_t* client) {
    client_error_t error = CLIENT_ERROR_T_INIT;
    if (client->init <= 0) {
        // The first attempt goes ahead unchecked: the peer may be starting.
        // The loop's download watch reads it too.
        __atomic_store_n(&client->init, 1, __ATOMIC_RELAXED);
    } else {
        if (access(sock_path, F_OK) != 0) {
            log_error("%s: %s", sock_path, strerror(errno));
            return -1;
        }
        if (!sync_daemon_alive(client->pidfile)) {
            log_error("%s: unlocked", client->pidfile ? client->pidfile : "(null)");
            errno = ECONNREFUSED;
            return -1;
        }
    }
    client->connfd = client_reconnect(sock_path, &error);
    if (client->connfd < 0) {
        client->connfd = -1;
        log_error("%s: client_reconnect: %s", sock_path, strerror(errno));
        return -1;
    }
    client->connected = 1;
    metrics_count_sync_connect();
    return 0;
}

int sock_answer_timeout(const request_client_t* client) {
    return client->timeout_sec != 0 ? client->timeout_sec : kDefaultAnswerTimeout;
}

int sock_sendrecev(request_client_t* client, const packet_t* in) {
    client_error_t error = CLIENT_ERROR_T_INIT;
    char answer[kSyncAnswerBufferSize];
    const ssize_t n = client_sendrecv_v2(client->connfd, in->s->buf, in->s->used, answer,
                                         sizeof answer, sock_answer_timeout(client), &error);
    if (n <= 0) {
        if (errno == 0) errno = EIO;
        log_error("client_sendrecv_v2: %s", strerror(errno));
        client->conn_error = errno;
        return -1;
    }
    client->p_recv = packet_parse(answer, static_cast<size_t>(n));
    if (!client->p_recv) {
        log_error("packet_parse (response_len=%d): errno=%d", static_cast<int>(n), errno);
        return -1;
    }
    return 0;
}

void sock_disconnect(request_client_t* client) {
    if (client->connfd >= 0) close(client->connfd);
    client->connfd = -1;
    client->connected = 0;
    packet_destroy(client->p_recv);
    client->p_recv = nullptr;
}
