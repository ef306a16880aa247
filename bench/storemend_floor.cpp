// The floor of storemend's cache rebuild (version -1): the same work done
// plainly, as the baseline of storemend_bench. The same rows, the same empty
// cache files, the same schema, indexes and journal settings as storemend
// makes; prepared statements in one transaction on the cache database, one
// read transaction on the directory-priority database, and each file created
// with one call relative to its folder, held open for the whole run. No
// scratch list and no log records.
//
//   storemend_floor filedb dirpriodb cachedb cachedir mode
//
// mode is 0 (cache mode: a new entry takes its folder's priority) or 1
// (non-cache mode: priority 2). Exit status 0, or 1 with a line on stderr.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace {

// Kept in step with lib/zbcommon/src/cachedb.cpp.
constexpr const char* kCacheSchema =
    "CREATE TABLE IF NOT EXISTS items(ino INTEGER PRIMARY KEY, mtime INTEGER, size INTEGER,"
    " dirty INTEGER, priority INTEGER, state INTEGER, atime INTEGER NOT NULL DEFAULT 0,"
    " kickable INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE IF NOT EXISTS items_emptying(ino INTEGER PRIMARY KEY);"
    "CREATE INDEX IF NOT EXISTS items_dirty ON items(size) WHERE dirty != 0;"
    "CREATE INDEX IF NOT EXISTS items_pinned ON items(atime, size) WHERE dirty = 0 AND"
    " priority = 3;"
    "CREATE INDEX IF NOT EXISTS items_expire1 ON items(atime) WHERE dirty = 0 AND priority != 3"
    " AND priority != 2 AND size > 0 AND kickable != 0;"
    "CREATE INDEX IF NOT EXISTS items_expire2 ON items(atime) WHERE dirty = 0 AND priority != 3"
    " AND size > 0 AND kickable != 0;";

// Prints one line on stderr and ends the process with status 1. It goes through exit, so the
// destructors of main's locals don't run: an open transaction is left uncommitted and SQLite
// discards it, while cache files already created stay on disk.
[[noreturn]] void die(const char* what, const char* detail) {
    fprintf(stderr, "storemend_floor: %s: %s\n", what, detail);
    exit(1);
}

struct db_closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using db_ptr = std::unique_ptr<sqlite3, db_closer>;
// Statements are declared after their connections in main, so reverse destruction finalizes every
// statement before the connection it belongs to is closed.
struct stmt_finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_finalizer>;

void exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) die(sql, msg ? msg : "?");
}

// Opened as storemend's tables are: WAL, synchronous NORMAL, a busy wait.
db_ptr open_db(const char* path) {
    sqlite3* raw = nullptr;
    // SQLite normally hands back a handle even when the open fails, and the error text is read
    // from it. The handle is null only when it couldn't be allocated, hence the fallback word.
    if (sqlite3_open_v2(path, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
        die(path, raw ? sqlite3_errmsg(raw) : "open");
    db_ptr db(raw);
    sqlite3_busy_timeout(raw, 5000);
    exec(raw, "PRAGMA journal_mode=WAL;");
    exec(raw, "PRAGMA synchronous=NORMAL;");
    return db;
}

stmt_ptr prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) die(sql, sqlite3_errmsg(db));
    return stmt_ptr(raw);
}

// Looks for the name in column 1 of table_info, which holds the column names. A table that doesn't
// exist gives no rows rather than an error, so the answer is then false for any name.
bool has_column(sqlite3* db, const char* name) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA table_info(items);", -1, &raw, nullptr) != SQLITE_OK)
        die("table_info", sqlite3_errmsg(db));
    stmt_ptr q(raw);
    while (sqlite3_step(q.get()) == SQLITE_ROW) {
        const unsigned char* col = sqlite3_column_text(q.get(), 1);
        if (col && strcmp(reinterpret_cast<const char*>(col), name) == 0) return true;
    }
    return false;
}

// A table of an older version gains the two columns, as storemend adds them.
void add_missing_columns(sqlite3* db) {
    // Every items table made by kCacheSchema has ino, so its absence stands for the absence of the
    // table, and the schema then creates it with all columns.
    if (!has_column(db, "ino")) return;  // no table yet
    if (!has_column(db, "atime"))
        exec(db, "ALTER TABLE items ADD COLUMN atime INTEGER NOT NULL DEFAULT 0;");
    if (!has_column(db, "kickable"))
        exec(db, "ALTER TABLE items ADD COLUMN kickable INTEGER NOT NULL DEFAULT 1;");
}

// Reads eight bytes with the lowest first, whatever the machine's byte order or the pointer's
// alignment. The loop starts at the last byte, so 34 12 followed by six zero bytes gives 0x1234.
// The caller must guarantee that eight bytes are readable.
int64_t le64_at(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
}

int64_t now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Widened to 64 bits before the multiplication. Nanoseconds are cut, not rounded: 5 s and
    // 2345678 ns give 5002345.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The 256 per-inode folders <cachedir>/<xx>, made when missing and held open.
class Folders {
  public:
    explicit Folders(const char* cachedir) {
        int top = open(cachedir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (top < 0) die(cachedir, strerror(errno));
        for (int i = 0; i < 256; i++) {
            char name[3];
            snprintf(name, sizeof name, "%02x", i);
            // A folder left from an earlier run is accepted. Anything else under that name, such
            // as a plain file or a symbolic link, also passes here as EEXIST but is refused by the
            // openat below.
            if (mkdirat(top, name, 0755) < 0 && errno != EEXIST) die(name, strerror(errno));
            fds_[i] = openat(top, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fds_[i] < 0) die(name, strerror(errno));
        }
        // The 256 descriptors stay valid without the top one. Since any failure above ends the
        // process, a constructed object holds an open descriptor in every slot.
        close(top);
    }
    ~Folders() {
        for (int fd : fds_) close(fd);
    }
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;

    // An empty cache file for `ino`: created, or an existing one emptied.
    void create_empty(uint64_t ino) const {
        // Room for the longest 64-bit number, 20 digits, and the terminating null.
        char name[24];
        snprintf(name, sizeof name, "%llu", static_cast<unsigned long long>(ino));
        // The low byte of the inode picks the slot, and the slot number equals the folder's hex
        // name: inode 4660 is 0x1234, so its file is 34/4660. The unsigned type keeps the index
        // within 0 to 255.
        int dir = fds_[ino % 256];
        // The exclusive create serves the usual case of an empty cache in one call; only a name
        // that already exists costs a second open, which empties it and leaves its permissions as
        // they are.
        int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            fd = openat(dir, name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) die(name, strerror(errno));
        close(fd);
    }
    // Empties the file of an entry that already has a row. Unlike create_empty, it passes over a
    // file it can't open, such as one that doesn't exist, and the run goes on.
    void truncate(uint64_t ino) const {
        char name[24];
        snprintf(name, sizeof name, "%llu", static_cast<unsigned long long>(ino));
        int fd = openat(fds_[ino % 256], name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) close(fd);
    }

  private:
    std::array<int, 256> fds_{};
};

void step_done(sqlite3_stmt* s) {
    // Meant for statements that return no rows, so anything but SQLITE_DONE ends the run. The
    // reset makes the statement ready for the next row's bindings.
    if (sqlite3_step(s) != SQLITE_DONE) die("step", sqlite3_errmsg(sqlite3_db_handle(s)));
    sqlite3_reset(s);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: storemend_floor filedb dirpriodb cachedb cachedir mode\n");
        return 2;
    }
    // Any text other than exactly "1" selects cache mode.
    const bool noncache = strcmp(argv[5], "1") == 0;
    db_ptr filedb = open_db(argv[1]);
    db_ptr dirpriodb = open_db(argv[2]);
    db_ptr cachedb = open_db(argv[3]);
    // Must come before the schema: CREATE TABLE IF NOT EXISTS leaves an existing table as it is,
    // and the indexes created with it name atime and kickable, so they would fail on a table
    // without those columns.
    add_missing_columns(cachedb.get());
    exec(cachedb.get(), kCacheSchema);
    Folders folders(argv[4]);

    stmt_ptr source =
        prepare(filedb.get(), "SELECT ino, attr, parent_ino FROM items WHERE file_type = 1;");
    stmt_ptr get_row = prepare(cachedb.get(), "SELECT state, dirty FROM items WHERE ino = ?1;");
    stmt_ptr get_priority = prepare(dirpriodb.get(), "SELECT priority FROM items WHERE ino = ?1;");
    stmt_ptr insert =
        prepare(cachedb.get(),
                "INSERT OR REPLACE INTO items(ino, mtime, size, dirty, priority, state, atime,"
                " kickable) VALUES(?1, ?2, 0, ?3, ?4, ?5, ?6, 1);");
    stmt_ptr invalidate = prepare(cachedb.get(),
                                  "UPDATE items SET size = 0, dirty = 0, state = 1, mtime ="
                                  " CASE WHEN ?2 != 0 THEN ?2 ELSE mtime END WHERE ino = ?1;");
    stmt_ptr set_mtime = prepare(cachedb.get(), "UPDATE items SET mtime = ?1 WHERE ino = ?2;");

    // Takes the write lock at once, so waiting for another writer happens here and not in the
    // middle of the run.
    exec(cachedb.get(), "BEGIN IMMEDIATE;");
    exec(dirpriodb.get(), "BEGIN;");
    int64_t last_atime = 0;
    int rc;
    while ((rc = sqlite3_step(source.get())) == SQLITE_ROW) {
        sqlite3_stmt* s = source.get();
        const uint64_t ino = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
        int64_t size = 0, mtime = 0;
        // 96 is the end of the last field read, 88 + 8. A shorter or non-blob value leaves size
        // and mtime at 0, and the row is still processed.
        if (sqlite3_column_type(s, 1) == SQLITE_BLOB && sqlite3_column_bytes(s, 1) >= 96) {
            const auto* attr = static_cast<const unsigned char*>(sqlite3_column_blob(s, 1));
            size = le64_at(attr + 48);
            mtime = le64_at(attr + 88);
        }
        const int64_t parent = sqlite3_column_int64(s, 2);

        // An inode without a cache row is handled like a row in state 1 with dirty clear.
        int state = 1, dirty = 0;
        sqlite3_bind_int64(get_row.get(), 1, static_cast<int64_t>(ino));
        if (sqlite3_step(get_row.get()) == SQLITE_ROW) {
            state = sqlite3_column_int(get_row.get(), 0);
            dirty = sqlite3_column_int(get_row.get(), 1) != 0;
        }
        // The columns are read before this reset, which ends the row. A statement left unreset
        // couldn't be bound for the next inode.
        sqlite3_reset(get_row.get());

        if (state == 3) {
            sqlite3_bind_int64(invalidate.get(), 1, static_cast<int64_t>(ino));
            // A zero mtime makes the statement keep the stored one; any other value replaces it.
            sqlite3_bind_int64(invalidate.get(), 2, mtime);
            step_done(invalidate.get());
            folders.truncate(ino);
        } else if (state == 1) {
            int priority = 2;
            if (!noncache) {
                // A parent without a row in the directory-priority database gives priority 0.
                priority = 0;
                sqlite3_bind_int64(get_priority.get(), 1, parent);
                if (sqlite3_step(get_priority.get()) == SQLITE_ROW)
                    priority = sqlite3_column_int(get_priority.get(), 0);
                sqlite3_reset(get_priority.get());
            }
            folders.create_empty(ino);
            const int64_t now = now_us();
            // Keeps atime strictly increasing even when two rows fall in the same microsecond or
            // the clock steps back: with last_atime 1000 and now 1000 or 990, the row gets 1001.
            last_atime = now > last_atime ? now : last_atime + 1;
            sqlite3_bind_int64(insert.get(), 1, static_cast<int64_t>(ino));
            sqlite3_bind_int64(insert.get(), 2, mtime);
            // INSERT OR REPLACE rewrites the whole row, so the dirty flag read above is bound
            // again, as 0 or 1, to survive it.
            sqlite3_bind_int(insert.get(), 3, dirty);
            // Only the low byte is stored: 258 becomes 2.
            sqlite3_bind_int(insert.get(), 4, priority & 0xff);
            // The source size only chooses the state; the size column itself is written as 0,
            // matching the empty file just created.
            sqlite3_bind_int(insert.get(), 5, size != 0 ? 5 : 2);
            sqlite3_bind_int64(insert.get(), 6, last_atime);
            step_done(insert.get());
        } else {
            sqlite3_bind_int64(set_mtime.get(), 1, mtime);
            sqlite3_bind_int64(set_mtime.get(), 2, static_cast<int64_t>(ino));
            step_done(set_mtime.get());
        }
    }
    // The loop ends on any result but a row, so a read error must be told apart from the end of
    // the table here, before a partial rebuild is committed.
    if (rc != SQLITE_DONE) die("source", sqlite3_errmsg(filedb.get()));
    exec(dirpriodb.get(), "COMMIT;");
    exec(cachedb.get(), "COMMIT;");
    return 0;
}
