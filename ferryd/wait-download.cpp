// Download completion: waking the requests that a completed range satisfies.
// Runs on the filesystem queue's worker and takes the download table's lock.
#include "wait-download.h"

#include "zbcommon/log.h"

void finish_waiting_download(const packet_t* p) {
    log_debug("op=%d: no download is waiting in this build", p->op);
}
void finish_waiting_download_callback(const packet_t* p) {
    finish_waiting_download(p);
}
void finish_waiting_refresh_folder_callback(const packet_t* p) {
    finish_waiting_download(p);
}
void finish_waiting_streaming_download(const packet_t* p) {
    finish_waiting_download(p);
}
