// The extended-attribute channel to the filesystem: commands on the mount
// point (g_mountpoint) and the cache paths of peers' paths of the mount. Any
// thread may call; the globals it reads are set before the threads start.
#pragma once

#include <cstdint>
#include <ctime>

// The extended-attribute channel to the filesystem: each command is one
// getxattr on the mount point whose name carries the command and its
// arguments. Reads return the answer (a state, a priority change) or -1.
//
// get_full_file_path: g_mountpoint followed by a peer's path
// of the mount, allocated, for the text of log lines; null with EINVAL when
// the path's text could act outside the mount (mount-path.h; commands reach
// entries through mount_entry_open, never by this text). file2cache: the
// cache file of the entry itself, or null with errno (EINVAL for such a path
// or one whose parent folders lead out of the mount, otherwise that of the
// failed lookup).
char* get_full_file_path(const char* path);
char* file2cache(const char* path);
int get_file_state(uint64_t ino, time_t mtime);
int set_chunk_state(uint64_t ino, time_t mtime, uint64_t index, uint32_t chunk_state);
int set_chunks_state(uint64_t ino, time_t mtime, uint64_t start_index, uint32_t num_chunks,
                     uint32_t chunk_state);
int set_chunk_readdone(uint64_t ino, time_t mtime, uint64_t index);
int get_chunk_state(uint64_t ino, time_t mtime, uint64_t index);
int allocate_space(uint64_t ino, time_t mtime, uint64_t offset, uint64_t len, uint8_t falloc,
                   int* priority_change);
// 0, or the errno of the failure.
int complete_upload(uint64_t ino, time_t mtime, int statusidx);
