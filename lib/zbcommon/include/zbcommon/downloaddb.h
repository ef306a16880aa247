// The download table: requests waiting for a download or a folder refresh,
// in memory. Callers hold the table's `lock` around every operation except
// downloaddb_count and downloaddb_setstarttime, which the event loop calls
// without waiting for a worker that holds the lock for a whole exchange.
// The table stores copies of records; it never owns what `address` names.
//
// Return convention: 0 (or a count) on success, -1 with errno on failure.
//
// Matching (a record "lies within" [a, b] when a <= offset and end <= b;
// times compare as signed 64-bit values):
// - lookup: a stored record of ino, active or not, that holds [offset, end];
//   non-streaming records need the same mtime, streaming ones any. Refresh
//   records (offset -1) are found only by the refresh lookup (ino, 0, -1, 0, 0).
// - wake-ups see activated records only; each woken record is removed before
//   its callback runs, nonblocking records (which owe no answer) before the
//   others:
//   partial ready (probe op 0, len > 0): non-streaming records of ino and
//   mtime within [offset, offset + len - 1];
//   download complete (probe op 55): non-streaming records of ino and mtime
//   within [offset, offset + len - 1], or from probe offset on when len is
//   not positive;
//   streaming complete (probe streaming_download 1): streaming records of ino
//   within the delivered data, each handed the slice starting at its own
//   offset, rec.len long; with a failing status every streaming record of
//   ino from probe offset on, handed no data;
//   refresh: the refresh records of ino;
//   stalled: activated records of any ino whose last progress (activation,
//   insert of an active record, a start stamp of its range, a ready range of
//   its ino) is older than a time;
//   accepted: activated records of requests that have no inactive record
//   (none awaits the sync daemon's acceptance).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "zbcommon/sqldb.h"

// Called once per woken record with a downloaddb_data_t*; returns 0.
typedef int (*downloaddb_callback_t)(file_t* downloaddb, void* datap);

// One waiting request or one chunk of it; in a wake-up also the probe that
// describes the completion. Fields a caller does not name are zero.
typedef struct downloaddb_data {
    int64_t ino;
    int64_t offset;  // first byte; -1 for a folder refresh
    int64_t len;     // bytes; 0 for a folder refresh
    int64_t end;     // last byte, offset + len - 1, or 0 when that sum is 0 or less
    // Probe: the data of a streaming completion. Woken streaming record: its
    // own slice of that data. Never stored.
    const void* content;
    uint64_t content_len;  // bytes at `content`
    void* address;         // the request to answer; not owned by the table
    int64_t queue_time;    // microseconds since the epoch; stamped on insert
    int64_t start_time;    // microseconds since the epoch; 0 until the start is reported
    int64_t complete_time;
    downloaddb_callback_t callback;  // probe only
    int64_t mtime;                   // 0 for streaming downloads and refreshes
    int32_t statusidx;               // probe, and the woken record handed to the callback
    uint32_t req;                    // probe: request number of the notice
    uint8_t activated;
    uint8_t streaming_download;
    uint8_t notify_event;  // a chunk record: its completion updates the chunk state
    uint8_t chunksize_power;
    uint8_t readdone;
    uint8_t nonblocking;
    uint8_t op;  // probe: operation code of the notice (55 for a completed download)
    // Woken record: no stored record refers to `address` any more.
    uint8_t last_reference;
    uint8_t joined;  // stored by a reader that joined a running download
    // Probe: the caller's, handed to each woken record's callback. Never stored.
    void* context;
} downloaddb_data_t;

// Records in the table; never waits for the table's lock.
int64_t downloaddb_count(file_t* table);
// Stamps the records of (ino, mtime) within [offset, end] that have no start
// time yet with the current time; never waits for the table's lock (when a
// worker holds it, the stamp is applied by the next operation that does).
int downloaddb_setstarttime(file_t* table, uint64_t ino, int64_t mtime, int64_t offset,
                            int64_t end);

// Stores a copy of `record`, stamped with the current time as its queue time.
// Streaming and refresh records are stored with mtime 0. EINVAL for an offset
// below -1 or a negative length. Caller holds the lock.
int downloaddb_insert(file_t* table, const downloaddb_data_t* record);
// True when a record holds the range (see above); false with errno ENODATA
// when none does, false with another errno on failure. Caller holds the lock.
bool downloaddb_lookup(file_t* table, int64_t ino, int64_t mtime, int64_t offset, int64_t end,
                       int streaming);
// Removes every record of (ino, address). Caller holds the lock.
int downloaddb_delete(file_t* table, int64_t ino, const void* address);
// Removes up to `max` records of (ino, address): the number removed (0 once
// none is left), so that a request of many records goes in short holds of
// the lock. Caller holds the lock.
int downloaddb_delete_some(file_t* table, int64_t ino, const void* address, int max);
// Sets `activated` on every record of (ino, address) (those already so are
// left as they are, so activating the few inactive records of a request of
// many is cheap); an activation is progress of the file, as a ready range
// is. Caller holds the lock.
int downloaddb_setactive(file_t* table, int64_t ino, const void* address, int activated);
// 1 when some record of (ino, address) is stored, 0 when none. Caller holds
// the lock.
int downloaddb_has_address(file_t* table, int64_t ino, const void* address);
// Calls probe->callback for each record the completion satisfies, removing
// each first. The number woken. Caller holds the lock, which the callbacks
// therefore hold too; they may call the table's operations.
int downloaddb_wakeup_download(file_t* table, const downloaddb_data_t* probe);
// Calls each(rec, arg) for every record downloaddb_wakeup_download(probe)
// would wake now, in the order it would wake them and with the probe's
// statusidx, changing nothing, until `each` returns non-zero; `each` must
// not use the table. The number seen, or -1 with errno. Caller holds the
// lock.
int downloaddb_peek_download(file_t* table, const downloaddb_data_t* probe,
                             int (*each)(const downloaddb_data_t* rec, void* arg), void* arg);
int downloaddb_wakeup_refresh(file_t* table, const downloaddb_data_t* probe);

// Marks the inactive records that the completion `probe` would wake were
// they active (refresh: a refresh completion), leaving those an earlier
// marking took, and calls each(address, arg) once per request that has
// newly marked records. The number of records newly marked: 0 means the
// completion concerns no request awaiting acceptance that has not heard of
// its range already. Caller holds the lock.
int downloaddb_mark_early(file_t* table, const downloaddb_data_t* probe, int refresh,
                          void (*each)(void* address, void* arg), void* arg);
// Wakes, like the others, every activated record whose last progress is
// before `idle_since` (microseconds since the epoch; INT64_MAX for all of
// them), handing each the probe's statusidx. Caller holds the lock.
int downloaddb_wakeup_stalled(file_t* table, const downloaddb_data_t* probe, int64_t idle_since);
// Wakes, like the others, every activated record of the requests none of
// whose records is inactive, handing each the probe's statusidx. Caller
// holds the lock.
int downloaddb_wakeup_accepted(file_t* table, const downloaddb_data_t* probe);

// Wakes the joined records of probe->ino within [offset, end] (streaming
// ones when probe->streaming_download, refresh ones when offset is -1),
// handing each the probe's statusidx. Caller holds the lock.
int downloaddb_wakeup_joined(file_t* table, const downloaddb_data_t* probe);

// One request of the table (its records share ino and address), for the
// in-flight dump. Refresh records are not requests for bytes and are left out.
typedef struct downloaddb_request {
    int64_t ino;
    int64_t offset;      // first byte of its records
    int64_t end;         // last byte of its records
    int64_t queue_time;  // microseconds since the epoch, its first record's
    int64_t announced;   // bytes of ready ranges inside its range so far
    uint8_t streaming;
    uint8_t activated;    // every record activated: the sync daemon accepted it
    uint8_t joined;       // it waits on a download another request asked for
    uint8_t nonblocking;  // no answer is owed at its completion
} downloaddb_request_t;

// Calls `each` for every request, by ino and offset, until it returns
// non-zero. `each` must not use the table. Caller holds the lock.
int downloaddb_foreach_request(file_t* table, int (*each)(const downloaddb_request_t*, void*),
                               void* arg);

// A stored record with the stamps the table keeps of it: what a restart of
// the agent hands over to the next one.
typedef struct downloaddb_stored {
    downloaddb_data_t rec;  // with its queue_time, start_time and joined as stored
    int64_t progress_time;  // its last progress, its file's latest ready range included
    int64_t announced;      // bytes of ready ranges inside its range so far
} downloaddb_stored_t;

// Calls `each` for every record, in the order they were stored, until it
// returns non-zero. `each` must not use the table. Caller holds the lock.
int downloaddb_foreach_record(file_t* table, int (*each)(const downloaddb_stored_t*, void*),
                              void* arg);
// Stores a record as it was handed over: its stamps are kept, not taken
// now. EINVAL as downloaddb_insert. Caller holds the lock.
int downloaddb_restore(file_t* table, const downloaddb_stored_t* stored);

// How to release what `address` names when the table is closed with records
// still in it (parked requests at shutdown). Caller holds the lock.
void downloaddb_set_release(file_t* table, void (*release)(void* address));
