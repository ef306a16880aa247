// Requests of the stand-in filesystem to the agent. Each request goes on a
// connection of its own and waits for the agent's single answer (op 201), so
// concurrent callers never share a stream. Waits end early once the process
// is stopping. Any thread may call after agent_link_setup.
#pragma once

#include <cstdint>
#include <string>

#include "tree.h"

namespace zbfs {

// `sock_path` null or empty: no agent, every request fails with ENOTCONN.
// `wake_fd` becoming readable aborts all waits with ECANCELED.
void agent_link_setup(const char* sock_path, int timeout_sec, int wake_fd);
bool agent_link_enabled(void);

// When the latest answer of the agent arrived (steady clock, nanoseconds;
// 0 before the first): the moment a waiting request was let go, before the
// filesystem's own work on it.
int64_t agent_last_answer_ns(void);

// The outcome of one request: 0 and the agent's error number in *answer_errno,
// or -errno when no answer came. Notices of local changes are best effort:
// the change stands whatever the agent answers, and failures are logged.
int agent_notify_create(uint64_t ino, const std::string& path, int64_t mtime, int* answer_errno);
int agent_notify_unlink(uint64_t ino, const std::string& path, int64_t mtime, int* answer_errno);
int agent_notify_rename(const std::string& from, const std::string& to, uint8_t type, int64_t mtime,
                        int* answer_errno);
int agent_notify_mkdir(const std::string& path, int64_t mtime, int* answer_errno);
int agent_notify_rmdir(const std::string& path, int64_t mtime, int* answer_errno);
int agent_cache_upload(const file_view& f, const std::string& cache_path, int* answer_errno);
int agent_opendir(uint64_t ino, const std::string& path, int* answer_errno);
// A download of [offset, offset + len) into the cache file: whole range
// followed chunk by chunk (interval_notify) or one chunk.
int agent_cache_download(const file_view& f, const std::string& cache_path, uint64_t offset,
                         uint64_t len, unsigned chunk_power, bool interval_notify, bool nonblocking,
                         int* answer_errno);

}  // namespace zbfs
