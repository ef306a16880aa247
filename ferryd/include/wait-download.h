// Download coordination: registration of waiting downloads and folder
// refreshes in the download table, and their withdrawal. Called on the main
// thread (registration) and on the sync worker (withdrawal); both take the
// download table's lock.
#pragma once

#include "agent-event.h"
#include "agent.h"

// A req_and_wait_t, or -1 with errno.
int preprocess_download_req(const packet_t* p_req, agent_client_event_t* acev);
// Removes the table records of a download or refresh request event, under
// the table lock, before the event is released. No-op for other requests.
void withdraw_download_records(agent_client_event_t* acev);

// Completion entry points, on the filesystem queue's worker; each takes the
// table lock itself and leaves the packet to the caller.
void finish_waiting_download(const packet_t* p);
void finish_waiting_download_callback(const packet_t* p);
void finish_waiting_refresh_folder_callback(const packet_t* p);
void finish_waiting_streaming_download(const packet_t* p);
