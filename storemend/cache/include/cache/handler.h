// The cache space manager's operations on cache files and the cache table: a
// filesystem program's interface. Any thread may call; each operation takes
// g_stat.lock in write mode (cache_init excepted: call it before other threads).
//
// Return convention, which differs per group:
// - cache_insert, cache_fallocate, cache_ftruncate, cache_fupdirty,
//   cache_updirty, cache_request_space, cache_reclaim_space, cache_init:
//   0 or an errno value (ENOSPC when space is refused);
// - cache_allocate, cache_cleandirty, cache_setpriority, cache_invalidate,
//   cache_delete: 0 or 1 (pinned bytes left the pin cache), -1 with errno;
// - cache_check_pin_full: 0, the kicked-list number, or -1 with errno.
#pragma once

#include <cstdint>

struct file;

int cache_insert(struct file* db, uint64_t ino, int64_t mtime, uint8_t priority, uint8_t dirty,
                 uint8_t state);
// `mode` is not used: the allocation always extends the file.
int cache_fallocate(struct file* db, uint64_t ino, int mode, int64_t offset, int64_t length,
                    int fd);
int cache_ftruncate(struct file* db, uint64_t ino, uint64_t new_filesize, int fd);
// falloc_type 1 charges the bytes allocated; 2 refuses a pinned file the pin
// cache cannot take and answers 1 for an unpinned one.
int cache_allocate(struct file* db, uint64_t ino, int mode, uint64_t offset, uint64_t length,
                   uint8_t falloc_type);

int cache_fupdirty(struct file* db, uint64_t ino, uint64_t filesize, int fd);
int cache_updirty(struct file* db, uint64_t ino, uint64_t filesize);
int cache_cleandirty(struct file* db, uint64_t ino, int64_t size, int64_t adjust, uint8_t kickable);
int cache_setpriority(struct file* db, uint64_t ino, uint8_t priority);
int cache_invalidate(struct file* db, uint64_t ino, int64_t mtime);
int cache_delete(struct file* db, uint64_t ino);

int cache_request_space(struct file* db, uint64_t ino, int64_t size);
int cache_reclaim_space(struct file* db, uint64_t ino, int64_t size);
// out[0] = wcache_size, out[1] = dirty_size. Always 0.
int cache_statfs(struct file* db, int64_t out[2]);
int cache_check_pin_full(struct file* db);
int cache_init(struct file* db);

// From cache_hold_folders to cache_release_folders, every per-inode folder
// of the cache that an operation opens stays open, so that each later file
// call is one call relative to it: for a batch of operations, such as
// storemend's rebuild, during which nothing else moves the cache's folders.
// Release only when no other thread is inside the library.
void cache_hold_folders(void);
void cache_release_folders(void);

// Number of the last kicked list (.kicked<N>) of this process; 0 at start.
extern int g_kicked_list_no;

// Steps shared within the library.
// Preallocates [offset, offset + length); extends the length by ftruncate
// where the file system cannot preallocate. 0, or -1 with errno.
int fast_fallocate(int fd, int64_t offset, int64_t length);
// 0 when `size` more dirty bytes fit the write cache (reclaiming expired
// cache when the file system is short), -1 with ENOSPC otherwise.
int check_wcache_and_may_reclaim(const char* cachedir, struct file* db, int64_t size);
