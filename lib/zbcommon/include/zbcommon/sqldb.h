// Tables over SQLite: a file_t is one database (a file, or in memory when no
// path is given) driven by an operations table. The thread that opens a table
// closes it; operations on it are serialised by the table's own `lock` as its
// operations table documents.
//
// Return convention: 0 (or a non-negative value) on success, -1 with errno.
#pragma once

#include <pthread.h>
#include <sqlite3.h>
#include <cstdint>

struct file;
typedef struct file file_t;

// Cache table records (the cache space manager builds them; the cache
// table's operations read them). Defined after file_operations.
struct cache_stat;
struct cachedb_data;
struct expire_args;

// A row offered by the cache table's get_unemptied; 0 once its file holds
// nothing.
typedef int (*unemptied_cb_t)(file_t* db, uint64_t ino, void* arg);

// One table kind. `create` makes the schema and prepares statements when the
// table is opened; `destroy` releases what `create` made. Further slots are
// the row operations of the kinds that have them; a kind leaves the others
// null.
typedef struct file_operations {
    const char* name;
    int (*create)(file_t* file);
    void (*destroy)(file_t* file);

    // Cache table (cachedb_operations; docs/cache-table.md says what each
    // does to a row). Missing row: -1 with ENODATA.
    int (*insert)(file_t* db, const struct cachedb_data* rec);
    int (*upsize)(file_t* db, uint64_t ino, const struct cachedb_data* rec);
    int (*downsize)(file_t* db, uint64_t ino, const struct cachedb_data* rec);
    int (*setsize)(file_t* db, uint64_t ino, const struct cachedb_data* rec);
    int (*setpriority)(file_t* db, uint64_t ino, const struct cachedb_data* rec);
    int (*cleandirty)(file_t* db, uint64_t ino, const struct cachedb_data* rec);
    int (*setkickable)(file_t* db, uint64_t ino, uint8_t kickable);
    int (*unlink)(file_t* db, uint64_t ino, const struct cachedb_data* rec);
    int (*invalidate)(file_t* db, const struct cachedb_data* rec);
    // The cache file of a row that invalidate emptied is empty now.
    int (*emptied)(file_t* db, uint64_t ino);
    // Offers the rows that invalidate emptied and whose files were not
    // reported emptied (a process killed between the two) to `callback`.
    int (*get_unemptied)(file_t* db, unemptied_cb_t callback, void* arg);
    int (*getdirty)(file_t* db, uint64_t ino);     // 0 or 1
    int (*getpriority)(file_t* db, uint64_t ino);  // the priority
    int (*get_size_prio_dirty)(file_t* db, uint64_t ino, int64_t* size, int* priority, int* dirty);
    // No row: ENODATA with *state CACHE_NONCACHED and *dirty 0.
    int (*getinfo)(file_t* db, uint64_t ino, int* state, int* dirty, int* priority, int64_t* size);
    int (*get_expired)(file_t* db, struct expire_args* args);
    int64_t (*get_kicked_count)(file_t* db, int64_t amount);
    int (*get_kicked_list)(file_t* db, int64_t count, const char* path);

    // Directory-priority table (dirpriodb_operations, zbcommon/tables.h):
    // the priority of directory `ino`, or -1 with errno.
    int (*get_priority)(file_t* db, uint64_t ino);
} file_operations_t;

// Reports a change of a row's dirty (or pinned clean) bytes: the row's ino,
// the statistics record, the signed change in bytes.
typedef void (*cache_account_cb_t)(uint64_t ino, struct cache_stat* stat, int64_t delta);

// Argument of the cache table's changing operations; lives on the caller's
// stack for the call only. Fields a caller does not name are zero.
typedef struct cachedb_data {
    int64_t value;  // ino (insert, invalidate), bytes (upsize, downsize,
                    // cleandirty), old priority (setpriority), else 0
    cache_account_cb_t update_dirty;
    cache_account_cb_t update_pin;
    int64_t size;
    struct cache_stat* stat;
    int64_t mtime;
    int32_t priority;
    int32_t dirty;
    int32_t state;
    uint8_t downgrade;  // leave the pinned priority
    uint8_t kickable;
} cachedb_data_t;

// One row offered by get_expired: column 0 of `row` is the ino. 0 when the
// row was reclaimed, -1 when not.
typedef int (*expire_row_cb_t)(file_t* db, sqlite3_stmt* row, struct expire_args* args);

typedef struct expire_args {
    uint64_t ino;  // scratch: the row in hand
    expire_row_cb_t callback;
    int64_t target;     // bytes wanted
    int64_t reclaimed;  // bytes freed so far; only the callback adds
    struct cache_stat* stat;
    int64_t mtime;
    int32_t pass;  // 1 or 2
} expire_args_t;

struct file {
    const file_operations_t* fops;
    sqlite3* db;
    pthread_mutex_t lock;
    int accessed;
    void* priv;  // the operations' own state
    void* arg;   // as handed to file_open
};

// `mode` "rw" (create when missing) or "r"; `flags` must be 0.
file_t* file_open(const char* path, const file_operations_t* ops, const char* mode, int flags,
                  void* arg);
void file_close(file_t* file);

// The errno for an SQLite result code (primary or extended), the one mapping
// every table uses:
//   SQLITE_NOMEM                      ENOMEM
//   SQLITE_FULL                       ENOSPC
//   SQLITE_BUSY, SQLITE_LOCKED        EBUSY
//   SQLITE_READONLY                   EROFS
//   SQLITE_PERM, SQLITE_AUTH          EACCES
//   SQLITE_CANTOPEN                   ENOENT
//   SQLITE_CONSTRAINT                 EEXIST (a key that is already there)
//   SQLITE_MISMATCH, SQLITE_RANGE,
//   SQLITE_MISUSE                     EINVAL (a value or call the table refuses)
//   SQLITE_TOOBIG                     E2BIG
//   SQLITE_INTERRUPT                  EINTR
//   anything else (SQLITE_IOERR, SQLITE_CORRUPT, SQLITE_NOTADB, ...)  EIO
// SQLITE_OK, SQLITE_ROW and SQLITE_DONE are not failures; they give EIO too,
// so that a caller that maps one by mistake still reports a failure.
int sqldb_errno(int rc);

// Run one SQL text with no result rows. 0, or -1 with errno (sqldb_errno).
int sqldb_exec(sqlite3* db, const char* sql);
int sqldb_begin_transaction(sqlite3* db);
int sqldb_commit_transaction(sqlite3* db);
int sqldb_rollback_transaction(sqlite3* db);

// Fills `values` (`columns` of them) from the current row of `stmt`.
typedef int (*sqldb_fetch_row_t)(sqlite3_stmt* stmt, int64_t* values, int columns, void* arg);

// Steps `stmt`, a count query joined by UNION ALL to a row query: the first
// row's first column is the count, each later row is written to the list file
// at `path` as `columns` 64-bit values (through `fetch`, or the first
// `columns` integer columns when null). The list is written unnamed and takes
// its name once complete: nothing is written through a link or a file at any
// name. The count, or -1 with errno.
int64_t sqldb_count_stmt(sqlite3_stmt* stmt, const char* path, int columns, void* arg,
                         sqldb_fetch_row_t fetch);

// Removes from folder `dir` the temporary names (`<list>.tmp<pid>`) that
// list writers killed mid-list left, those of a pid that no longer runs or
// is this process's own (call it when none of its lists is being written).
// The number removed, or -1 with errno when `dir` cannot be read.
int sqldb_remove_stale_lists(const char* dir);

struct readfile_ctx;
typedef int (*readfile_cb_t)(struct readfile_ctx* ctx, int64_t* values, int count);

typedef struct readfile_ctx {
    void* arg;
    file_t* db;
    readfile_cb_t callback;
    sqlite3_stmt* stmt;
    uint8_t flag;
} readfile_ctx_t;

// Reads a list file written by sqldb_count_stmt and hands its values to
// ctx->callback in batches of whole rows. 0 when every batch was read and
// every callback returned 0; -1 with errno otherwise (EIO for a damaged file).
int readfile_callback(const char* path, readfile_ctx_t* ctx);

// Operations tables of the in-memory tables of the agent.
extern const file_operations_t downloaddb_operations;
extern const file_operations_t asevdb_operations;
// The cache table of a mount (columns and indexes: docs/cache-table.md).
extern const file_operations_t cachedb_operations;
