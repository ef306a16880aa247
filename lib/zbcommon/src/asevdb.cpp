// The connection table: connection numbers to connection records, in memory.
// Every operation holds the table's lock for its whole run, so a lookup's
// callback and a delete of the same row never overlap.
#include "zbcommon/asevdb.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "zbcommon/sqldb.h"

namespace {

struct asevdb_stmts {
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* lookup = nullptr;
    sqlite3_stmt* remove = nullptr;
    sqlite3_stmt* count = nullptr;
};

asevdb_stmts* stmts_of(file_t* table) {
    return static_cast<asevdb_stmts*>(table->priv);
}

void finalize_all(asevdb_stmts* s) {
    sqlite3_finalize(s->insert);
    sqlite3_finalize(s->lookup);
    sqlite3_finalize(s->remove);
    sqlite3_finalize(s->count);
}

int prepare(sqlite3* db, const char* sql, sqlite3_stmt** out) {
    return sqlite3_prepare_v2(db, sql, -1, out, nullptr) == SQLITE_OK ? 0 : -1;
}

int asevdb_create(file_t* file) {
    if (sqldb_exec(file->db,
                   "CREATE TABLE IF NOT EXISTS items ("
                   "asevid INTEGER PRIMARY KEY, address INTEGER NOT NULL, "
                   "refcount INTEGER NOT NULL DEFAULT 0);") != 0)
        return -1;
    auto* s = static_cast<asevdb_stmts*>(calloc(1, sizeof(asevdb_stmts)));
    if (!s) return -1;
    if (prepare(file->db, "INSERT INTO items (asevid, address) VALUES (?, ?);", &s->insert) ||
        prepare(file->db, "SELECT address FROM items WHERE asevid = ?;", &s->lookup) ||
        prepare(file->db, "DELETE FROM items WHERE asevid = ?;", &s->remove) ||
        prepare(file->db, "SELECT count(*) FROM items;", &s->count)) {
        finalize_all(s);
        free(s);
        errno = EIO;
        return -1;
    }
    file->priv = s;
    return 0;
}

void asevdb_destroy(file_t* file) {
    if (auto* s = stmts_of(file)) {
        finalize_all(s);
        free(s);
        file->priv = nullptr;
    }
}

// Runs one statement to its end and resets it. SQLite's result code.
int step_once(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc;
}

struct table_lock {
    explicit table_lock(file_t* t) : table(t) { pthread_mutex_lock(&table->lock); }
    ~table_lock() { pthread_mutex_unlock(&table->lock); }
    file_t* table;
};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const file_operations_t asevdb_operations = {
    .name = "asevdb",
    .create = asevdb_create,
    .destroy = asevdb_destroy,
};
#pragma GCC diagnostic pop

int asevdb_insert(file_t* table, uint64_t asevid, void* address) {
    if (!table || !stmts_of(table)) return errno = EINVAL, -1;
    table_lock lock(table);
    sqlite3_stmt* stmt = stmts_of(table)->insert;
    sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(asevid));
    sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(reinterpret_cast<uintptr_t>(address)));
    const int rc = step_once(stmt);
    if (rc == SQLITE_DONE) return 0;
    errno = (rc & 0xff) == SQLITE_CONSTRAINT ? EEXIST : EIO;
    return -1;
}

int asevdb_lookup(file_t* table, asevdb_data_t* record) {
    if (!table || !stmts_of(table) || !record) return errno = EINVAL, -1;
    table_lock lock(table);
    sqlite3_stmt* stmt = stmts_of(table)->lookup;
    sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(record->asevid));
    int result = 0;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        // The callback runs while the row is held: a delete waits for it.
        if (record->callback) record->callback(table, stmt, record);
        result = 1;
    } else if (rc != SQLITE_DONE) {
        errno = EIO;
        result = -1;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return result;
}

int asevdb_delete(file_t* table, uint64_t asevid, void (*destroy)(void*), void* arg) {
    if (!table || !stmts_of(table)) {
        if (destroy) destroy(arg);
        return errno = EINVAL, -1;
    }
    table_lock lock(table);
    sqlite3_stmt* stmt = stmts_of(table)->remove;
    sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(asevid));
    const int rc = step_once(stmt);
    const int changed = sqlite3_changes(table->db);
    if (destroy) destroy(arg);
    if (rc != SQLITE_DONE) return errno = EIO, -1;
    if (changed == 0) return errno = ENOENT, -1;
    return 0;
}

int64_t asevdb_count(file_t* table) {
    if (!table || !stmts_of(table)) return errno = EINVAL, -1;
    table_lock lock(table);
    sqlite3_stmt* stmt = stmts_of(table)->count;
    int64_t n = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    return n;
}
