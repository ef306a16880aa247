// Expired cache reclaim: drops the content of cache files the cache table
// offers as expired. Callers hold g_stat.lock in write mode; it takes none.
#pragma once

#include <cstdint>

struct file;

// Bytes freed (0 when nothing could be freed); it has no failure result.
int64_t delete_expired(struct file* db, int64_t target);
