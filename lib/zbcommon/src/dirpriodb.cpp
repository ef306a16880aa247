// The directory-priority database: the cache priority that files inherit
// from their directory (zbcommon/tables.h). get_priority holds the table's
// lock around its one prepared statement.
#include <cerrno>
#include <cstdint>

#include "zbcommon/log.h"
#include "zbcommon/sqldb.h"
#include "zbcommon/tables.h"

namespace {

constexpr const char* kGetPriority = "SELECT priority FROM items WHERE ino = ?1;";

sqlite3_stmt* get_stmt(file_t* file) {
    return static_cast<sqlite3_stmt*>(file->priv);
}

int dirpriodb_create(file_t* file) {
    if (sqldb_exec(file->db,
                   "CREATE TABLE IF NOT EXISTS items(ino INTEGER PRIMARY KEY,"
                   " parent_ino INTEGER, priority INTEGER);") != 0)
        return -1;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(file->db, kGetPriority, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        log_error("rc=%d,cmd=%s", rc, kGetPriority);
        errno = rc == SQLITE_NOMEM ? ENOMEM : EIO;
        return -1;
    }
    file->priv = stmt;
    return 0;
}

void dirpriodb_destroy(file_t* file) {
    sqlite3_finalize(get_stmt(file));
    file->priv = nullptr;
}

class table_lock {
  public:
    explicit table_lock(file_t* file) : file_(file) { pthread_mutex_lock(&file_->lock); }
    ~table_lock() { pthread_mutex_unlock(&file_->lock); }
    table_lock(const table_lock&) = delete;
    table_lock& operator=(const table_lock&) = delete;

  private:
    file_t* file_;
};

// Reset and unbound when the scope ends, so the statement holds no read
// transaction open between calls.
class stmt_use {
  public:
    explicit stmt_use(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~stmt_use() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    stmt_use(const stmt_use&) = delete;
    stmt_use& operator=(const stmt_use&) = delete;

  private:
    sqlite3_stmt* stmt_;
};

int priority_of_row(sqlite3_stmt* stmt) {
    if (sqlite3_column_type(stmt, 0) == SQLITE_NULL) return DIRPRIO_DEFAULT;
    sqlite3_int64 priority = sqlite3_column_int64(stmt, 0);
    if (priority < 0 || priority > INT32_MAX) {
        errno = ERANGE;
        return -1;
    }
    return static_cast<int>(priority);
}

int dirpriodb_get_priority(file_t* file, uint64_t ino) {
    if (!file || !get_stmt(file)) {
        errno = EINVAL;
        return -1;
    }
    table_lock lock(file);
    sqlite3_stmt* stmt = get_stmt(file);
    stmt_use use(stmt);
    sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(ino));
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return DIRPRIO_DEFAULT;
    if (rc != SQLITE_ROW) {
        log_error("get_priority: rc=%d,msg=%s", rc, sqlite3_errmsg(file->db));
        errno = rc == SQLITE_NOMEM ? ENOMEM : EIO;
        return -1;
    }
    return priority_of_row(stmt);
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
