// Tables over SQLite and the row-list files (layout: docs/list-files.md).
#include "zbcommon/sqldb.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "zbcommon/log.h"

namespace {

// List file header: magic, u32 columns, u32 reserved (0), u64 rows; all
// little-endian. Then rows * columns little-endian int64.
constexpr char kListMagic[8] = {'Z', 'B', 'L', 'I', 'S', 'T', '\x01', '\0'};
constexpr size_t kListHeader = 24;
constexpr int kMaxColumns = 64;
constexpr size_t kBatchRows = 1024;

int sqlite_errno(int rc) {
    switch (rc & 0xff) {
    case SQLITE_NOMEM: return ENOMEM;
    default: return EIO;
    }
}

void put_u32(unsigned char* p, uint32_t v) {
    v = htole32(v);
    memcpy(p, &v, 4);
}
void put_u64(unsigned char* p, uint64_t v) {
    v = htole64(v);
    memcpy(p, &v, 8);
}
uint32_t get_u32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return le32toh(v);
}
uint64_t get_u64(const unsigned char* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return le64toh(v);
}

int write_full(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (w == 0) {
            errno = EIO;
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Exactly n bytes at the current offset; a short file is EIO.
int read_full(int fd, void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) {
            errno = EIO;
            return -1;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

void apply_pragma(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        log_debug("%s: %s", sql, msg ? msg : "?");
    }
    sqlite3_free(msg);
}

void close_db(sqlite3* db) {
    if (!db) return;
    if (sqlite3_close(db) == SQLITE_BUSY) {
        // Statements the operations left behind would keep the connection
        // open for ever: finalize them.
        sqlite3_stmt* stmt;
        while ((stmt = sqlite3_next_stmt(db, nullptr)) != nullptr) sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
}

}  // namespace

file_t* file_open(const char* path, const file_operations_t* ops, const char* mode, int flags,
                  void* arg) {
    if (!ops || flags != 0) {
        errno = EINVAL;
        return nullptr;
    }
    int oflags;
    if (!mode || strcmp(mode, "rw") == 0)
        oflags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    else if (strcmp(mode, "r") == 0)
        oflags = SQLITE_OPEN_READONLY;
    else {
        errno = EINVAL;
        return nullptr;
    }
    // The connection is used from several threads (under file->lock, but the
    // serialized mode costs little and guards callers that forget).
    oflags |= SQLITE_OPEN_FULLMUTEX;
    bool memory = !path;

    file_t* file = static_cast<file_t*>(calloc(1, sizeof(file_t)));
    if (!file) {
        errno = ENOMEM;
        return nullptr;
    }
    int e = pthread_mutex_init(&file->lock, nullptr);
    if (e != 0) {
        free(file);
        errno = e;
        return nullptr;
    }
    file->fops = ops;
    file->arg = arg;

    int rc = sqlite3_open_v2(memory ? ":memory:" : path, &file->db, oflags, nullptr);
    if (rc != SQLITE_OK) {
        e = file->db ? sqlite3_system_errno(file->db) : 0;
        if (e == 0) e = rc == SQLITE_CANTOPEN ? ENOENT : sqlite_errno(rc);
        log_error("sqlite3_open_v2(%s): %s", memory ? ":memory:" : path,
                  file->db ? sqlite3_errmsg(file->db) : sqlite3_errstr(rc));
        close_db(file->db);
        pthread_mutex_destroy(&file->lock);
        free(file);
        errno = e;
        return nullptr;
    }
    sqlite3_extended_result_codes(file->db, 0);

    if (memory) {
        apply_pragma(file->db, "PRAGMA journal_mode=MEMORY;");
        apply_pragma(file->db, "PRAGMA synchronous=OFF;");
    } else {
        sqlite3_busy_timeout(file->db, 5000);
        if (oflags & SQLITE_OPEN_READWRITE) {
            apply_pragma(file->db, "PRAGMA journal_mode=WAL;");
            apply_pragma(file->db, "PRAGMA synchronous=NORMAL;");
        }
    }

    if (ops->create) {
        errno = 0;
        if (ops->create(file) != 0) {
            e = errno ? errno : EIO;
            log_error("%s: create: %s", ops->name ? ops->name : "table", strerror(e));
            close_db(file->db);
            pthread_mutex_destroy(&file->lock);
            free(file);
            errno = e;
            return nullptr;
        }
    }
    return file;
}

void file_close(file_t* file) {
    if (!file) return;
    int saved = errno;
    if (file->fops && file->fops->destroy) file->fops->destroy(file);
    close_db(file->db);
    pthread_mutex_destroy(&file->lock);
    free(file);
    errno = saved;
}

int sqldb_exec(sqlite3* db, const char* sql) {
    if (!db || !sql) {
        errno = EINVAL;
        return -1;
    }
    char* msg = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        log_error("sqlite3_exec(%s): %s", sql, msg ? msg : sqlite3_errstr(rc));
        sqlite3_free(msg);
        errno = sqlite_errno(rc);
        return -1;
    }
    return 0;
}

int sqldb_begin_transaction(sqlite3* db) { return sqldb_exec(db, "BEGIN IMMEDIATE;"); }
int sqldb_commit_transaction(sqlite3* db) { return sqldb_exec(db, "COMMIT;"); }
int sqldb_rollback_transaction(sqlite3* db) { return sqldb_exec(db, "ROLLBACK;"); }

int64_t sqldb_count_stmt(sqlite3_stmt* stmt, const char* path, int columns, void* arg,
                         sqldb_fetch_row_t fetch) {
    if (!stmt || !path || columns < 1 || columns > kMaxColumns) {
        errno = EINVAL;
        return -1;
    }
    int64_t count = 0;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        count = sqlite3_column_int64(stmt, 0);
    } else if (rc != SQLITE_DONE) {
        log_error("sqlite3_step: %s", sqlite3_errmsg(sqlite3_db_handle(stmt)));
        errno = sqlite_errno(rc);
        return -1;
    }

    std::string tmp;
    std::vector<unsigned char> buf;
    try {
        tmp = std::string(path) + ".tmp" + std::to_string(getpid());
        buf.reserve(64 * 1024);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_error("open %s: %s", tmp.c_str(), strerror(errno));
        return -1;
    }
    int e = 0;
    uint64_t rows = 0;
    unsigned char header[kListHeader] = {};
    buf.resize(kListHeader);  // header written last, with the row count

    if (rc == SQLITE_ROW) {
        int64_t values[kMaxColumns];
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (fetch) {
                memset(values, 0, sizeof values);
                errno = 0;
                if (fetch(stmt, values, columns, arg) != 0) {
                    e = errno ? errno : EIO;
                    break;
                }
            } else {
                for (int i = 0; i < columns; i++) values[i] = sqlite3_column_int64(stmt, i);
            }
            size_t at = buf.size();
            buf.resize(at + static_cast<size_t>(columns) * 8);
            for (int i = 0; i < columns; i++)
                put_u64(&buf[at + static_cast<size_t>(i) * 8], static_cast<uint64_t>(values[i]));
            rows++;
            if (buf.size() >= 60 * 1024) {
                if (write_full(fd, buf.data(), buf.size()) < 0) {
                    e = errno;
                    break;
                }
                buf.clear();
            }
        }
        if (e == 0 && rc != SQLITE_DONE) {
            log_error("sqlite3_step: %s", sqlite3_errmsg(sqlite3_db_handle(stmt)));
            e = sqlite_errno(rc);
        }
    }
    if (e == 0 && !buf.empty() && write_full(fd, buf.data(), buf.size()) < 0) e = errno;
    if (e == 0) {
        memcpy(header, kListMagic, sizeof kListMagic);
        put_u32(header + 8, static_cast<uint32_t>(columns));
        put_u32(header + 12, 0);
        put_u64(header + 16, rows);
        ssize_t w;
        do {
            w = pwrite(fd, header, sizeof header, 0);
        } while (w < 0 && errno == EINTR);
        if (w != static_cast<ssize_t>(sizeof header)) e = w < 0 ? errno : EIO;
    }
    if (close(fd) < 0 && e == 0) e = errno;
    if (e == 0 && rename(tmp.c_str(), path) < 0) {
        e = errno;
        log_error("rename %s: %s", path, strerror(e));
    }
    if (e != 0) {
        unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    return count;
}

int readfile_callback(const char* path, readfile_ctx_t* ctx) {
    if (!path || !ctx || !ctx->callback) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;

    auto fail = [fd](int e) {
        close(fd);
        errno = e;
        return -1;
    };

    struct stat st;
    if (fstat(fd, &st) < 0) return fail(errno);
    unsigned char header[kListHeader];
    if (static_cast<uint64_t>(st.st_size) < kListHeader) return fail(EIO);
    if (read_full(fd, header, sizeof header) < 0) return fail(errno);
    if (memcmp(header, kListMagic, sizeof kListMagic) != 0) return fail(EIO);
    uint32_t columns = get_u32(header + 8);
    uint64_t rows = get_u64(header + 16);
    if (columns < 1 || columns > static_cast<uint32_t>(kMaxColumns)) return fail(EIO);
    uint64_t row_bytes = static_cast<uint64_t>(columns) * 8;
    if (rows > (UINT64_MAX - kListHeader) / row_bytes) return fail(EIO);
    if (static_cast<uint64_t>(st.st_size) != kListHeader + rows * row_bytes) return fail(EIO);

    std::vector<int64_t> values;
    try {
        values.resize(kBatchRows * columns);
    } catch (...) {
        return fail(ENOMEM);
    }
    uint64_t left = rows;
    while (left > 0) {
        size_t batch = left < kBatchRows ? static_cast<size_t>(left) : kBatchRows;
        size_t n = batch * columns;
        if (read_full(fd, values.data(), n * 8) < 0) return fail(errno);
        for (size_t i = 0; i < n; i++)
            values[i] = static_cast<int64_t>(le64toh(static_cast<uint64_t>(values[i])));
        errno = 0;
        if (ctx->callback(ctx, values.data(), static_cast<int>(n)) != 0)
            return fail(errno ? errno : EIO);
        left -= batch;
    }
    close(fd);
    return 0;
}
