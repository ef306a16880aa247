// The filesystem's side of routed requests: the filesystem queue's worker.
#include <cerrno>

#include "request.h"
#include "zbcommon/log.h"

// Requests carried out on the filesystem are refused clearly until the
// command channel handlers exist.
int request_fuse(int64_t, const packet_t* p) {
    log_error("op=%d: filesystem requests are not available in this build", p->op);
    errno = ENOSYS;
    return -1;
}

void handle_fuse_req(agent_client_event_t* acev, request_client_t*) {
    respond_back_by_acev(acev, ENOSYS, nullptr, "handle_fuse_req");
    acev_destroy(acev);
}
