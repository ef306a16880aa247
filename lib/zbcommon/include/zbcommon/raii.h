// Scope-bound ownership of the C resources the programs hold: blocks from
// malloc, prepared statements, descriptors, a table's lock and a
// transaction. Header only; each object belongs to the thread that made it.
// Every release keeps errno, so a failure being returned past the end of a
// scope is still the one reported. Include it from source files only: it
// gives the names below to the whole file.
#pragma once

#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "zbcommon/sqldb.h"

// A block from malloc, calloc, strdup or one of the library's functions that
// return an allocated string.
struct free_deleter {
    void operator()(void* block) const noexcept {
        int saved = errno;
        free(block);
        errno = saved;
    }
};
template <typename T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;
using cstring_ptr = malloc_ptr<char>;

struct stmt_finalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept {
        int saved = errno;
        sqlite3_finalize(stmt);
        errno = saved;
    }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_finalizer>;

// A statement its table keeps prepared, in use for the scope: reset and
// unbound at the end, so that it holds no read transaction open between
// calls.
class stmt_use {
  public:
    explicit stmt_use(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
    ~stmt_use() {
        int saved = errno;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        errno = saved;
    }
    stmt_use(const stmt_use&) = delete;
    stmt_use& operator=(const stmt_use&) = delete;

    sqlite3_stmt* get() const noexcept { return stmt_; }
    void bind(int column, int64_t value) { sqlite3_bind_int64(stmt_, column, value); }
    void bind_null(int column) { sqlite3_bind_null(stmt_, column); }

  private:
    sqlite3_stmt* stmt_;
};

// A value of the JSON module. parson_value_free is found when the deleter is
// used, so that only files that include zbcommon/json.h need it.
struct parson_value;
struct json_value_deleter {
    template <typename Value>
    void operator()(Value* value) const noexcept {
        parson_value_free(value);
    }
};
using json_value_ptr = std::unique_ptr<struct parson_value, json_value_deleter>;

// Owns one descriptor (negative: none). close_now() is for callers that must
// see the result of close, as writers of a file do.
class fd_closer {
  public:
    explicit fd_closer(int fd = -1) noexcept : fd_(fd) {}
    ~fd_closer() { reset(); }
    fd_closer(fd_closer&& other) noexcept : fd_(other.release()) {}
    fd_closer& operator=(fd_closer&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    fd_closer(const fd_closer&) = delete;
    fd_closer& operator=(const fd_closer&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    // 0, or -1 with the errno of close; the descriptor is gone either way.
    int close_now() noexcept { return fd_ >= 0 ? ::close(release()) : 0; }

  private:
    int fd_;
};

// The table's own mutex, held for the scope.
class table_lock {
  public:
    explicit table_lock(file_t* table) noexcept : table_(table) {
        pthread_mutex_lock(&table_->lock);
    }
    ~table_lock() { pthread_mutex_unlock(&table_->lock); }
    table_lock(const table_lock&) = delete;
    table_lock& operator=(const table_lock&) = delete;

  private:
    file_t* table_;
};

// A transaction opened by the constructor and rolled back when the scope ends
// unless commit() succeeded. `Steps` supplies begin, commit and rollback, each
// 0 or -1 with errno: sql_transaction_steps for a plain transaction, or a
// table's own (a savepoint on prepared statements, say).
template <typename Steps>
class basic_transaction {
  public:
    template <typename... Args>
    explicit basic_transaction(Args&&... args) : steps_{std::forward<Args>(args)...} {
        open_ = steps_.begin() == 0;
        if (!open_) begin_errno_ = errno ? errno : EIO;
    }
    ~basic_transaction() {
        if (!open_) return;
        int saved = errno;
        steps_.rollback();
        errno = saved;
    }
    basic_transaction(const basic_transaction&) = delete;
    basic_transaction& operator=(const basic_transaction&) = delete;

    bool open() const noexcept { return open_; }
    // 0 once committed; -1 with errno when the transaction never opened (the
    // error of begin) or the commit failed (then it is rolled back at scope
    // end).
    int commit() {
        if (!open_) {
            errno = begin_errno_;
            return -1;
        }
        if (steps_.commit() != 0) return -1;
        open_ = false;
        return 0;
    }

  private:
    Steps steps_;
    bool open_ = false;
    int begin_errno_ = 0;
};

// BEGIN IMMEDIATE, COMMIT and ROLLBACK on one connection.
struct sql_transaction_steps {
    sqlite3* db;
    int begin() { return sqldb_begin_transaction(db); }
    int commit() { return sqldb_commit_transaction(db); }
    int rollback() { return sqldb_rollback_transaction(db); }
};
using transaction_guard = basic_transaction<sql_transaction_steps>;

// BEGIN (deferred: no lock until the first read or write), COMMIT and
// ROLLBACK: for reads in one snapshot, or changes that may turn out to be
// none.
struct sql_deferred_steps {
    sqlite3* db;
    int begin() { return sqldb_exec(db, "BEGIN;"); }
    int commit() { return sqldb_exec(db, "COMMIT;"); }
    int rollback() { return sqldb_exec(db, "ROLLBACK;"); }
};
using deferred_transaction = basic_transaction<sql_deferred_steps>;

// Puts errno back as it was at construction when the scope ends: cleanup on
// a failure path cannot replace the error being reported.
class errno_keeper {
  public:
    errno_keeper() noexcept : saved_(errno) {}
    ~errno_keeper() { errno = saved_; }
    errno_keeper(const errno_keeper&) = delete;
    errno_keeper& operator=(const errno_keeper&) = delete;

  private:
    int saved_;
};
