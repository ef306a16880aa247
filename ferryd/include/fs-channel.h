// The extended-attribute channel to the filesystem: commands on the mount
// point (g_mountpoint) and the checks on peers' paths of the mount. Any
// thread may call; the globals it reads are set before the threads start.
#pragma once

#include <cstdint>
#include <ctime>

// The extended-attribute channel to the filesystem: each command is one
// getxattr on the mount point whose name carries the command and its
// arguments. Reads return the answer (a state, a priority change) or -1.
//
// get_ino_from_attr: the entry's own inode (lstat: a link is not followed),
// or 0 with errno. get_full_file_path: g_mountpoint followed by a peer's path
// of the mount, allocated; null with EINVAL when the path could act outside
// the mount (not "/"-rooted, a ".." component, a trailing "/", or a link
// among its parent directories that resolves outside the mount point).
// file2cache: the cache file of the entry itself, or null with errno (EINVAL
// for such a path, otherwise that of the failed lookup).
uint64_t get_ino_from_attr(const char* file_path);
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
