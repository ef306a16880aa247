// Tables over SQLite: a file_t is one database (a file, or in memory when no
// path is given) driven by an operations table. The thread that opens a table
// closes it; operations on it are serialised by the table's own `lock` as its
// operations table documents.
//
// Return convention: 0 (or a non-negative value) on success, -1 with errno.
#pragma once

#include <cstdint>
#include <pthread.h>
#include <sqlite3.h>

struct file;
typedef struct file file_t;

// One table kind. `create` makes the schema and prepares statements when the
// table is opened; `destroy` releases what `create` made. Further slots are
// the row operations of the kinds that have them; a kind leaves the others
// null.
typedef struct file_operations {
    const char* name;
    int (*create)(file_t* file);
    void (*destroy)(file_t* file);
} file_operations_t;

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

// Run one SQL text with no result rows. 0, or -1 with errno (EIO).
int sqldb_exec(sqlite3* db, const char* sql);
int sqldb_begin_transaction(sqlite3* db);
int sqldb_commit_transaction(sqlite3* db);
int sqldb_rollback_transaction(sqlite3* db);

// Fills `values` (`columns` of them) from the current row of `stmt`.
typedef int (*sqldb_fetch_row_t)(sqlite3_stmt* stmt, int64_t* values, int columns, void* arg);

// Steps `stmt`, a count query joined by UNION ALL to a row query: the first
// row's first column is the count, each later row is written to the list file
// at `path` as `columns` 64-bit values (through `fetch`, or the first
// `columns` integer columns when null). The count, or -1 with errno.
int64_t sqldb_count_stmt(sqlite3_stmt* stmt, const char* path, int columns, void* arg,
                         sqldb_fetch_row_t fetch);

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
