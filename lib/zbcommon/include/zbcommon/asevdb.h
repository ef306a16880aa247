// The connection table: connection numbers to connection records, in memory
// (a hash table; the file's SQLite handle is unused). Every operation runs
// under the table's lock (the file's own `lock`; the rows it guards are
// checked by the lock analysis), so a lookup's callback and a delete exclude
// each other: no callback uses a connection being destroyed, and after a
// delete no lookup finds the row. Any thread may call. The table takes no
// other lock; a lookup's callback may take locks ordered after it, never the
// table's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zbcommon/sqldb.h"

struct asevdb_data;
// Run on the found row, under the table's lock, with the stored address.
typedef int (*asevdb_callback_t)(file_t* table, void* address, struct asevdb_data* record);

typedef struct asevdb_data {
    uint64_t asevid;
    void* address;
    uint64_t refcount;
    uint32_t req;
    uint8_t op_from;
    void* acev;
    int errno_out;
    int is_content;
    union {
        const char* msg_out;
        const void* content;
    };
    size_t content_len;
    asevdb_callback_t callback;
} asevdb_data_t;

// 0, or -1 with errno (EEXIST for a number already present).
int asevdb_insert(file_t* table, uint64_t asevid, void* address);
// Runs record->callback on the row of record->asevid (record->address is set
// to the row's address first): 1 when found and run,
// 0 when there is no such row, -1 with errno on a table failure.
int asevdb_lookup(file_t* table, asevdb_data_t* record);
// Calls each(address, arg) for every row, under the table's lock; `each`
// must not use the table. 0, or -1 with errno.
int asevdb_foreach(file_t* table, void (*each)(void* address, void* arg), void* arg);
// Removes the row (waiting for a lookup's callback running on it), then
// calls destroy(arg) after the lock is released. 0, or -1 with errno (ENOENT
// when absent; destroy is called anyway so nothing leaks).
int asevdb_delete(file_t* table, uint64_t asevid, void (*destroy)(void*), void* arg);
