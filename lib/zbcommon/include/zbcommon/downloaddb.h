// The download table: requests waiting for a download or a folder refresh,
// in memory. Callers hold the table's `lock` around every operation except
// downloaddb_count and downloaddb_setstarttime, which the event loop calls
// without waiting for a worker that holds the lock for a whole exchange.
#pragma once

#include <cstdint>
#include <ctime>

#include "zbcommon/sqldb.h"

// Records in the table; never waits for the table's lock.
int64_t downloaddb_count(file_t* table);
// Stamps the records of (ino, mtime) within [offset, end] with the current
// time as their start time; never waits for the table's lock (the stamp is
// applied by the next operation that holds it). 0, or -1 with errno.
int downloaddb_setstarttime(file_t* table, uint64_t ino, int64_t mtime, int64_t offset,
                            int64_t end);

// Removes every record of (ino, address). Caller holds the lock. 0, or -1.
int downloaddb_delete(file_t* table, int64_t ino, const void* address);
// Sets `activated` on every record of (ino, address). Caller holds the lock.
int downloaddb_setactive(file_t* table, int64_t ino, const void* address, int activated);
