// Cache accounting: the process-wide statistics record g_stat, its lock, the
// storage figures and the free-space test. Callers hold g_stat.lock in write
// mode around everything here (cache_init and start-up excepted).
//
// Return convention: 0 on success, -1 with errno set on failure.
#pragma once

#include <pthread.h>
#include <cstdint>

struct file;

// All amounts in bytes.
typedef struct cache_stat {
    int32_t dirty_ratio;    // percent of total_size for dirty data (input)
    int32_t pin_ratio;      // percent of total_size for pinned data (input)
    int64_t total_size;     // free_size + used bytes, at the last refresh
    int64_t wcache_size;    // write-cache limit
    int64_t pcache_size;    // pin-cache limit
    int64_t metadata_size;  // set by stat_metadata
    int64_t free_size;      // at the last refresh
    int64_t dirty_size;     // == SUM(size) of the dirty rows
    int64_t clean_size;     // used - dirty - metadata - pin, at the last refresh
    int64_t pin_size;       // == SUM(size) of the clean rows of priority 3
    int64_t reserved;       // kept for the embedding program; unused here
    pthread_rwlock_t lock;  // serialises every library operation
} cache_stat_t;

// Zero at start, lock statically initialised.
extern cache_stat_t g_stat;

typedef struct storage_figures {
    int64_t total_size;
    int64_t free_size;  // available to unprivileged users
    int64_t used_size;  // blocks in use; superuser reserve excluded
} storage_figures_t;

// File-system usage of the file system that holds `path` (a statvfs call).
// `disk` is not used. Block counts are in units of fsu_blocksize.
typedef struct fs_usage {
    uint64_t fsu_blocksize;  // the fragment size, or the block size when that is 0
    uint64_t fsu_blocks;
    uint64_t fsu_bfree;
    uint64_t fsu_bavail;
    uint64_t fsu_files;
    uint64_t fsu_ffree;
} fs_usage_t;
int get_fs_usage(const char* path, const char* disk, fs_usage_t* usage);

int stat_storage(const char* dir, storage_figures_t* figures);
// Refreshes total, free, write-cache, pin-cache and clean figures. `db` is
// not used. 0, or -1 leaving `stat` unchanged.
int stat_cache(struct file* db, const char* cachedir, cache_stat_t* stat);
// Bytes allocated under `dir` into stat->metadata_size (the disk-usage program).
void stat_metadata(const char* dir, cache_stat_t* stat);
// True when `len` more bytes leave at least 25 MiB free on the file system of
// `dir`; otherwise false with the bytes to reclaim in *reclaim_at_least. An
// unmeasurable file system answers false with nothing to reclaim.
bool is_free_space_enough(const char* dir, cache_stat_t* stat, int64_t len,
                          int64_t* reclaim_at_least);

// The accounting callbacks of the cache table's operations.
void update_dirty(uint64_t ino, cache_stat_t* stat, int64_t delta);
void update_pin(uint64_t ino, cache_stat_t* stat, int64_t delta);
