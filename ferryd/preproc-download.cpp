// Registration of downloads and folder refreshes in the download table.
#include <cerrno>

#include "agent-util.h"
#include "wait-download.h"
#include "zbcommon/downloaddb.h"
#include "zbcommon/log.h"

int preprocess_download_req(const packet_t* p_req, agent_client_event_t*) {
    log_error("op=%d: download coordination is not available in this build", p_req->op);
    errno = ENOSYS;
    return -1;
}

void withdraw_download_records(agent_client_event_t* acev) {
    if (!acev->p_to || !is_download_req(acev->p_to->op)) return;
    const int saved = errno;
    pthread_mutex_lock(&g_downloaddb->lock);
    downloaddb_delete(g_downloaddb, acev->ino, acev);
    pthread_mutex_unlock(&g_downloaddb->lock);
    errno = saved;
}
