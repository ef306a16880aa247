// Tables over SQLite and the row-list files (layout: docs/list-files.md).
#include "zbcommon/sqldb.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zbcommon/log.h"
#include "zbcommon/raii.h"

namespace {

// List file header: magic, u32 columns, u32 reserved (0), u64 rows; all
// little-endian. Then rows * columns little-endian int64.
constexpr char kListMagic[8] = {'Z', 'B', 'L', 'I', 'S', 'T', '\x01', '\0'};
constexpr size_t kListHeader = 24;
// Bounds the stack row in sqldb_count_stmt and the width readfile_callback accepts, so that
// whatever the writer can produce the reader takes. Raising it also makes the longest row, 64 * 8
// = 512 bytes now, bigger, which the writer's buffer margin depends on.
constexpr int kMaxColumns = 64;
// Rows handed to a callback at once. At the full 64 columns the batch buffer is 1024 * 64 * 8
// bytes, 512 KiB.
constexpr size_t kBatchRows = 1024;

// The four helpers copy through memcpy because p may have no alignment for the integer type.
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

// Moves exactly n bytes through `io` (read or write) at the current offset;
// a transfer that stops short is EIO.
template <typename Byte, typename Io>
int transfer_full(int fd, Byte* p, size_t n, Io io) {
    // A partial transfer is normal and goes on from where it stopped. Only a return of 0 with
    // bytes still due ends it, which for read means the file ended early. With n == 0 nothing is
    // called and the result is 0.
    while (n > 0) {
        ssize_t done = io(fd, p, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (done == 0) {
            errno = EIO;
            return -1;
        }
        p += done;
        n -= static_cast<size_t>(done);
    }
    return 0;
}

int write_full(int fd, const void* buf, size_t n) {
    return transfer_full(fd, static_cast<const char*>(buf), n, ::write);
}

int read_full(int fd, void* buf, size_t n) {
    return transfer_full(fd, static_cast<char*>(buf), n, ::read);
}

// A list being written: an unnamed file in the list's folder that takes the
// list's name only once it is complete. Nothing is ever written through a
// link or an existing file planted at a name, and a writer killed mid-list
// leaves nothing behind. Where the file system has no unnamed files, a
// `<list>.tmp<pid>` made afresh (O_EXCL, so never through anything planted)
// stands in for it.
class list_output {
  public:
    list_output() = default;
    ~list_output() {
        if (named_) unlinkat(dir_.get(), tmp_.c_str(), 0);
    }
    list_output(const list_output&) = delete;
    list_output& operator=(const list_output&) = delete;

    // 0, or -1 with errno.
    int open(const char* path) {
        const char* slash = strrchr(path, '/');
        std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, slash);
        name_ = slash ? slash + 1 : path;
        tmp_ = name_ + ".tmp" + std::to_string(getpid());
        dir_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir_.valid()) return -1;
        file_.reset(openat(dir_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
        if (file_.valid()) return 0;
        if (errno != EOPNOTSUPP && errno != EISDIR) return -1;
        if (unlinkat(dir_.get(), tmp_.c_str(), 0) < 0 && errno != ENOENT) return -1;
        file_.reset(openat(dir_.get(), tmp_.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file_.valid()) return -1;
        named_ = true;
        return 0;
    }

    int fd() const { return file_.get(); }

    // Gives the complete list its name, replacing an older list whole (a
    // link at the name is replaced, never followed). 0, or -1 with errno.
    int publish() {
        if (named_) {
            if (file_.close_now() < 0 ||
                renameat(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str()) < 0)
                return -1;
            named_ = false;
            return 0;
        }
        if (link_as(name_) < 0) {
            if (errno != EEXIST) return -1;
            // An older list: linked under the temporary name, then renamed
            // over it. A name planted there is only a name: it goes.
            if (link_as(tmp_) < 0) {
                if (errno != EEXIST || unlinkat(dir_.get(), tmp_.c_str(), 0) < 0 ||
                    link_as(tmp_) < 0)
                    return -1;
            }
            named_ = true;
            if (renameat(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str()) < 0) return -1;
            named_ = false;
        }
        if (file_.close_now() < 0) {
            int e = errno;
            unlinkat(dir_.get(), name_.c_str(), 0);
            errno = e;
            return -1;
        }
        return 0;
    }

  private:
    // Links the unnamed file as `name` in the folder; EEXIST when taken.
    int link_as(const std::string& name) {
        char proc[64];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", file_.get());
        if (linkat(AT_FDCWD, proc, dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        if (errno != ENOENT) return -1;
        // No /proc: the privileged form.
        return linkat(file_.get(), "", dir_.get(), name.c_str(), AT_EMPTY_PATH);
    }

    fd_closer dir_;
    fd_closer file_;
    std::string name_;
    std::string tmp_;
    bool named_ = false;  // the file is at tmp_ in dir_
};

// `name` is a list's temporary name, `<list>.tmp<digits>`: the pid is put in
// *pid.
bool temporary_list_name(const char* name, long* pid) {
    if (name[0] != '.') return false;
    const char* tmp = strstr(name, ".tmp");
    if (!tmp) return false;
    while (const char* next = strstr(tmp + 1, ".tmp")) tmp = next;
    const char* digits = tmp + 4;
    if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits)) return false;
    *pid = strtol(digits, nullptr, 10);
    return true;
}

// A list writer of that pid may still be at work.
bool writer_may_live(long pid) {
    if (pid <= 0 || pid == getpid()) return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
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
    // sqlite3_close refuses with SQLITE_BUSY while a prepared statement exists and leaves the
    // connection open. The loop asks for the first statement each time, because the one just
    // finalized can't serve as a starting point. Statement pointers still held elsewhere are
    // dangling afterwards.
    if (sqlite3_close(db) == SQLITE_BUSY) {
        // Statements the operations left behind would keep the connection
        // open for ever: finalize them.
        sqlite3_stmt* stmt;
        while ((stmt = sqlite3_next_stmt(db, nullptr)) != nullptr) sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
}

// Releases what file_open built: the connection, the mutex, the record. The
// operations' destroy is file_close's to run; a table whose create failed has
// nothing of theirs left.
struct built_file_deleter {
    void operator()(file_t* file) const {
        close_db(file->db);
        pthread_mutex_destroy(&file->lock);
        // Freed last, since the two steps above still use fields of the record. A null db is fine
        // here: the open may have failed before there was a handle.
        std::unique_ptr<file_t> record(file);
    }
};
using built_file_ptr = std::unique_ptr<file_t, built_file_deleter>;

// SQLite open flags for a file_open mode, or 0 for an unknown one.
int open_flags_of(const char* mode) {
    // The connection is used from several threads (under file->lock, but the
    // serialized mode costs little and guards callers that forget).
    if (!mode || strcmp(mode, "rw") == 0)
        return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (strcmp(mode, "r") == 0) return SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX;
    return 0;
}

// A zeroed record with its mutex ready, or null with errno.
built_file_ptr new_file_record() {
    auto record = std::make_unique<file_t>();
    int e = pthread_mutex_init(&record->lock, nullptr);
    if (e != 0) {
        errno = e;
        return nullptr;
    }
    // Only now does the record pass to the deleter that destroys the mutex. Until the init
    // succeeded a plain unique_ptr held it, so a failed init never leads to destroying a mutex
    // that doesn't exist.
    return built_file_ptr(record.release());
}

// 0, or -1 with errno (the system's error when SQLite has one).
int open_connection(file_t* file, const char* path, int oflags) {
    const char* name = path ? path : ":memory:";
    int rc = sqlite3_open_v2(name, &file->db, oflags, nullptr);
    if (rc == SQLITE_OK) return 0;
    // SQLite usually leaves a handle even when the open fails, and it carries the error details.
    // It stays in file->db, where the caller's deleter closes it.
    int e = file->db ? sqlite3_system_errno(file->db) : 0;
    log_error("sqlite3_open_v2(%s): %s", name,
              file->db ? sqlite3_errmsg(file->db) : sqlite3_errstr(rc));
    // Set after the logging, which may change errno itself.
    errno = e != 0 ? e : sqldb_errno(rc);
    return -1;
}

// The connection's own settings, before the table is made.
void apply_connection_pragmas(file_t* file, bool memory, bool writable) {
    if (memory) {
        // Nothing to recover after a crash: no syncs.
        apply_pragma(file->db, "PRAGMA synchronous=OFF;");
        return;
    }
    sqlite3_busy_timeout(file->db, 5000);
    if (writable) apply_pragma(file->db, "PRAGMA synchronous=NORMAL;");
}

// The journal mode is stored in the database: it is set only once the
// table's create succeeded, so that a database refused by it is left as it
// was found.
void apply_journal_mode(file_t* file, bool memory, bool writable) {
    if (memory)
        apply_pragma(file->db, "PRAGMA journal_mode=MEMORY;");
    else if (writable)
        apply_pragma(file->db, "PRAGMA journal_mode=WAL;");
}

}  // namespace

int sqldb_errno(int rc) {
    // The low byte is the primary result code, so extended codes fold into it:
    // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY. Call this for failures only,
    // as SQLITE_OK would come out as EIO too.
    switch (rc & 0xff) {
        case SQLITE_NOMEM:
            return ENOMEM;
        case SQLITE_FULL:
            return ENOSPC;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return EBUSY;
        case SQLITE_READONLY:
            return EROFS;
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return EACCES;
        case SQLITE_CANTOPEN:
            return ENOENT;
        case SQLITE_CONSTRAINT:
            return EEXIST;
        case SQLITE_MISMATCH:
        case SQLITE_RANGE:
        case SQLITE_MISUSE:
            return EINVAL;
        case SQLITE_TOOBIG:
            return E2BIG;
        case SQLITE_INTERRUPT:
            return EINTR;
        default:
            return EIO;
    }
}

file_t* file_open(const char* path, const file_operations_t* ops, const char* mode, int flags,
                  void* arg) {
    int oflags = open_flags_of(mode);
    if (!ops || flags != 0 || oflags == 0) {
        errno = EINVAL;
        return nullptr;
    }
    built_file_ptr file = new_file_record();
    if (!file) return nullptr;
    file->fops = ops;
    file->arg = arg;

    if (open_connection(file.get(), path, oflags) < 0) return nullptr;
    sqlite3_extended_result_codes(file->db, 0);
    const bool memory = !path;
    const bool writable = (oflags & SQLITE_OPEN_READWRITE) != 0;
    apply_connection_pragmas(file.get(), memory, writable);

    if (ops->create) {
        errno = 0;
        if (ops->create(file.get()) != 0) {
            int e = errno ? errno : EIO;
            log_error("%s: create: %s", ops->name ? ops->name : "table", strerror(e));
            file.reset();
            errno = e;
            return nullptr;
        }
    }
    apply_journal_mode(file.get(), memory, writable);
    return file.release();
}

void file_close(file_t* file) {
    if (!file) return;
    int saved = errno;
    // Runs first, while the connection and the mutex still exist for it to use.
    if (file->fops && file->fops->destroy) file->fops->destroy(file);
    built_file_deleter{}(file);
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
        errno = sqldb_errno(rc);
        return -1;
    }
    return 0;
}

int sqldb_begin_transaction(sqlite3* db) {
    // IMMEDIATE takes the write lock here, so a competing writer shows up as EBUSY at the start
    // and not at the first write halfway through.
    return sqldb_exec(db, "BEGIN IMMEDIATE;");
}
int sqldb_commit_transaction(sqlite3* db) {
    return sqldb_exec(db, "COMMIT;");
}
int sqldb_rollback_transaction(sqlite3* db) {
    return sqldb_exec(db, "ROLLBACK;");
}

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
        errno = sqldb_errno(rc);
        return -1;
    }

    list_output list;
    std::vector<unsigned char> buf;
    try {
        buf.reserve(64 * 1024);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    if (list.open(path) < 0) {
        int e = errno;
        log_error("open %s: %s", path, strerror(e));
        errno = e;
        return -1;
    }
    int fd = list.fd();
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
            e = sqldb_errno(rc);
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
    if (e == 0 && list.publish() < 0) {
        e = errno;
        log_error("rename %s: %s", path, strerror(e));
    }
    if (e != 0) {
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
    fd_closer list(open(path, O_RDONLY | O_CLOEXEC));
    if (!list.valid()) return -1;
    int fd = list.get();

    auto fail = [](int e) {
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
    // Checked before the multiplication below, which a forged or damaged row count could otherwise
    // wrap round to a matching size.
    if (rows > (UINT64_MAX - kListHeader) / row_bytes) return fail(EIO);
    // The size must match exactly: 3 rows of 2 columns are 24 + 3 * 16 = 72 bytes. A cut or
    // overlong file is refused before the callback sees any row.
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
        // The callback gets the number of values, not of rows: 10 rows of 3 columns arrive as 30.
        // The buffer is reused for the next batch, so it must copy what it keeps. A non-zero
        // result stops the reading, and an empty list never calls it.
        if (ctx->callback(ctx, values.data(), static_cast<int>(n)) != 0)
            return fail(errno ? errno : EIO);
        left -= batch;
    }
    return 0;
}

int sqldb_remove_stale_lists(const char* dir) {
    if (!dir) {
        errno = EINVAL;
        return -1;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir), closedir);
    if (!listing) return -1;
    int removed = 0;
    while (struct dirent* entry = readdir(listing.get())) {
        long pid = 0;
        if (!temporary_list_name(entry->d_name, &pid) || writer_may_live(pid)) continue;
        if (unlinkat(dirfd(listing.get()), entry->d_name, 0) < 0) continue;
        log_notice("%s/%s: removed, left by a list writer that died", dir, entry->d_name);
        removed++;
    }
    return removed;
}
