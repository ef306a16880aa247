// The directory-priority database: the cache priority that files inherit
// from their directory (zbcommon/tables.h). get_priority holds the table's
// lock around its one prepared statement.
#include <cerrno>
#include <cstdint>

#include "zbcommon/log.h"
#include "zbcommon/raii.h"
#include "zbcommon/sqldb.h"
#include "zbcommon/tables.h"

namespace {

// ino is the primary key, so a lookup yields at most one row.
constexpr const char* kGetPriority = "SELECT priority FROM items WHERE ino = ?1;";

sqlite3_stmt* get_priority_stmt(file_t* file) {
    return static_cast<sqlite3_stmt*>(file->priv);
}

// The table must exist before the statement is prepared, because SQLite resolves table names at
// that point. priv is set only on success.
int dirpriodb_create(file_t* file) {
    if (sqldb_exec(file->db,
                   "CREATE TABLE IF NOT EXISTS items(ino INTEGER PRIMARY KEY,"
                   " parent_ino INTEGER, priority INTEGER);") != 0)
        return -1;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(file->db, kGetPriority, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        log_error("rc=%d,cmd=%s", rc, kGetPriority);
        errno = sqldb_errno(rc);
        return -1;
    }
    file->priv = stmt;
    return 0;
}

void dirpriodb_destroy(file_t* file) {
    stmt_ptr drop(get_priority_stmt(file));
    // With priv cleared, a later get_priority fails with EINVAL and does not touch the old
    // statement.
    file->priv = nullptr;
}

int priority_of_row(sqlite3_stmt* stmt) {
    // Checked first because sqlite3_column_int64 would turn NULL into 0, a valid priority.
    if (sqlite3_column_type(stmt, 0) == SQLITE_NULL) return DIRPRIO_DEFAULT;
    sqlite3_int64 priority = sqlite3_column_int64(stmt, 0);
    // A negative value could pass for the error result -1, and a larger one would not fit the int
    // returned.
    if (priority < 0 || priority > INT32_MAX) {
        errno = ERANGE;
        return -1;
    }
    return static_cast<int>(priority);
}

int dirpriodb_get_priority(file_t* file, uint64_t ino) {
    if (!file || !get_priority_stmt(file)) {
        errno = EINVAL;
        return -1;
    }
    // Declared before query and so destroyed after it: the shared statement is finished with while
    // the lock is still held.
    table_lock lock(file);
    stmt_use query(get_priority_stmt(file));
    query.bind(1, static_cast<int64_t>(ino));
    int rc = sqlite3_step(query.get());
    // No row for this ino is a normal answer, not a failure, and errno is left alone.
    if (rc == SQLITE_DONE) return DIRPRIO_DEFAULT;
    if (rc != SQLITE_ROW) {
        log_error("get_priority: rc=%d,msg=%s", rc, sqlite3_errmsg(file->db));
        errno = sqldb_errno(rc);
        return -1;
    }
    return priority_of_row(query.get());
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const file_operations_t dirpriodb_operations = {
    .name = "dirpriodb",
    .create = dirpriodb_create,
    .destroy = dirpriodb_destroy,
    .get_priority = dirpriodb_get_priority,
};
#pragma GCC diagnostic pop
