// storemend: brings the databases of a mount written by an older version up
// to date, as the database version recorded for them asks.
//
//   storemend conffile sid mode db_user_version provider
//
// One run:
//  1. check the arguments, load the configuration and log its summary;
//  2. create the three log categories and open the mount's databases;
//  3. by the database version: -1 rebuilds the cache table from the file
//     table, -2 the directory-priority table, 0 rebuilds the cache table and,
//     for one provider, repairs the stored titles; any other version needs
//     nothing;
//  4. close everything; exit 0 on success or when nothing was needed, else 1.
//
// A rebuild reads its source rows into the scratch list file first (one
// statement, so one snapshot of the file table, count included), then
// applies them in one transaction on the target, read back from the list in
// batches. A failure while applying rolls the target back and fails the run:
// the target is then as it was (cache files that were already created or
// emptied stay so; only the rows roll back).
#include <sqlite3.h>
#include <unistd.h>

#include <endian.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache/handler.h"
#include "zbcommon/confs.h"
#include "zbcommon/json.h"
#include "zbcommon/log.h"
#include "zbcommon/raii.h"
#include "zbcommon/sqldb.h"
#include "zbcommon/status.h"
#include "zbcommon/tables.h"
#include "zbutf8/utf8name.h"

// Process-wide state, visible to the libraries linked in (g_zb_mode and
// g_cachedir are the common library's).
const char* g_conffile = nullptr;
const char* g_sid = nullptr;
const char* g_provider = nullptr;
confs_t* g_confs = nullptr;
char path[256];  // the scratch list file, "<cachedir>/.list"
file_t* g_filedb = nullptr;
file_t* g_cachedb = nullptr;
file_t* g_dirpriodb = nullptr;
file_t* g_dirtaskdb = nullptr;
file_t* g_filetaskdb = nullptr;

int ctx_create();
void ctx_destroy();
int db_compatible(int32_t version);

// A record under the name of the procedure it belongs to, for the steps of a
// procedure that live in helpers of their own.
#define LOG_TO(handle, func, level, ...)                                            \
    do {                                                                            \
        if (zb_log_enabled((handle), (level)))                                      \
            zb_log_msg((handle), (level), __FILE__, __LINE__, (func), __VA_ARGS__); \
    } while (0)
#define LOG_AS(func, level, ...) LOG_TO(g_zc, func, level, __VA_ARGS__)

namespace {

using ull = unsigned long long;
using ll = long long;

constexpr const char* kProviderWithTitleRepair = "amazonclouddrive";
constexpr int kRowValues = 4;
constexpr uint8_t kNonCacheModePriority = 2;

constexpr const char* kCacheSource =
    "SELECT count(*), 0, 0 FROM items WHERE file_type = 1 UNION ALL SELECT ino, attr, "
    "parent_ino FROM items WHERE file_type = 1;";
constexpr const char* kCacheUpdateMtime = "UPDATE items SET mtime=? WHERE ino=?";
constexpr const char* kDirPrioSource =
    "SELECT count(*), 0, 0 FROM items WHERE file_type = 0 UNION ALL SELECT ino, parent_ino, "
    "priority FROM items WHERE file_type = 0;";
constexpr const char* kDirPrioInsert =
    "INSERT OR REPLACE INTO items(ino, parent_ino, priority) SELECT ?,?,?;";
constexpr const char* kTitleSource = "SELECT ino, display_title FROM items;";
constexpr const char* kTitleUpdate = "UPDATE items SET title=? WHERE ino=?;";

int fail_with(int e) {
    errno = e;
    return -1;
}

// ---- configuration summary and context ------------------------------------

void print_config() {
    json_value_ptr value(parson_value_init_object());
    parson_object_t* object = value ? parson_value_get_object(value.get()) : nullptr;
    if (!object) return;
    parson_object_set_string(object, "sid", g_sid);
    parson_object_set_number(object, "mode", g_zb_mode);
    parson_object_set_string(object, "conffile", g_conffile);
    // An unset option has no value to show; the member is left out.
    parson_object_set_string(object, confs_key(OPT_FILEDB), confs_string(g_confs, OPT_FILEDB));
    parson_object_set_string(object, confs_key(OPT_CACHEDB), confs_string(g_confs, OPT_CACHEDB));
    char* text = parson_serialize_to_string_pretty(value.get());
    if (!text) return;
    // The program's own text, laid out on several lines: it stays JSON.
    ZB_LOG_LINES(g_zc, KLOG_INFO, "zbfs config: %s", text);
    ZB_LOG_LINES(g_config_zc, KLOG_INFO, "zbfs config: %s", text);
    parson_free_serialized_string(text);
}

struct log_options {
    int type;
    int file, level, size, keep;
};

constexpr log_options kLogs[] = {
    {KLOG_TYPE_GENERAL, OPT_LOG, OPT_LOG_LEVEL, OPT_LOG_SIZE, OPT_NUM_KEEP_LOGS},
    {KLOG_TYPE_LATENCY, OPT_LATENCY_LOG, OPT_LATENCY_LOG_LEVEL, OPT_LATENCY_LOG_SIZE,
     OPT_LATENCY_NUM_KEEP_LOGS},
    {KLOG_TYPE_CONFIG, OPT_CONFIG_LOG, OPT_CONFIG_LOG_LEVEL, OPT_CONFIG_LOG_SIZE,
     OPT_CONFIG_NUM_KEEP_LOGS},
};

int create_log(const log_options& o) {
    return zb_log_create(confs_string(g_confs, o.file),
                         static_cast<int>(confs_unsigned(g_confs, o.level)),
                         static_cast<int32_t>(confs_unsigned(g_confs, o.size)),
                         static_cast<int>(confs_unsigned(g_confs, o.keep)), o.type);
}

void log_to_all(const char* func, const char* line) {
    LOG_TO(g_zc, func, KLOG_INFO, "%s", line);
    LOG_TO(g_latency_zc, func, KLOG_INFO, "%s", line);
    LOG_TO(g_config_zc, func, KLOG_INFO, "%s", line);
}

// Opens the database named by option `opt`. An unset option is refused: an
// empty path would open a table in memory and the repair would vanish.
int open_db(file_t** out, int opt, const file_operations_t* ops, bool cache_wording) {
    const char* dbpath = confs_string(g_confs, opt);
    errno = EINVAL;
    *out = dbpath ? file_open(dbpath, ops, "rw", 0, nullptr) : nullptr;
    if (*out) return 0;
    int e = errno;
    if (cache_wording)
        LOG_AS("ctx_create", KLOG_ERROR, "%s: open failed, %s", dbpath ? dbpath : "(null)",
               strerror(e));
    else
        LOG_AS("ctx_create", KLOG_ERROR, "%s: open, %s", dbpath ? dbpath : "(null)", strerror(e));
    return fail_with(e);
}

// "<cachedir>/.list" into `path`. A path that does not fit is refused rather
// than cut, so that no list lands under a wrong name.
int make_list_path() {
    if (!g_cachedir) return fail_with(EINVAL);
    int n = snprintf(path, sizeof path, "%s/.list", g_cachedir);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) >= sizeof path) return fail_with(ENAMETOOLONG);
    return 0;
}

// Steps 5 to 7 of a run, once the configuration is loaded.
int open_and_repair(int32_t version) {
    if (ctx_create() < 0) {
        LOG_AS("main", KLOG_ERROR, "ctx_create: %s", strerror(errno));
        return 1;
    }
    g_cachedir = confs_string(g_confs, OPT_CACHE);
    if (make_list_path() < 0) {
        LOG_AS("main", KLOG_ERROR, "get_list_path, errno=%d", errno);
        return 1;
    }
    LOG_AS("main", KLOG_INFO, "db_user_version: %d", version);
    if (db_compatible(version) < 0) {
        LOG_AS("main", KLOG_ERROR, "fuse_db_compatible: %s", strerror(errno));
        return 1;
    }
    return 0;
}

// ---- scratch list and its read-back ----------------------------------------

// Removes the list file when a rebuild that wrote it ends.
class list_file_guard {
  public:
    explicit list_file_guard(const char* p) : path_(p) {}
    ~list_file_guard() {
        int e = errno;
        unlink(path_);
        errno = e;
    }
    list_file_guard(const list_file_guard&) = delete;
    list_file_guard& operator=(const list_file_guard&) = delete;

  private:
    const char* path_;
};

// What a read-back has done, for the progress line and the final check that
// every counted row came back.
struct readback {
    const char* what;
    int64_t counted;
    int64_t applied;
    bool show_progress;
};

readback* readback_of(readfile_ctx_t* ctx) {
    return static_cast<readback*>(ctx->arg);
}

void show_progress(const readback* rb) {
    if (!rb->show_progress) return;
    fprintf(stderr, "\r%s: %lld/%lld rows", rb->what, static_cast<ll>(rb->applied),
            static_cast<ll>(rb->counted));
    fflush(stderr);
}

void end_progress(const readback* rb) {
    if (rb->show_progress && rb->applied > 0) fputc('\n', stderr);
}

// A batch is whole rows of four values; anything else is a damaged list.
int check_batch(int count) {
    if (count < 0 || count % kRowValues != 0) {
        log_error("%s: %d values are no whole rows, errno=%d", path, count, EIO);
        return fail_with(EIO);
    }
    return 0;
}

// Hands each row of a read-back batch to `apply_row` with the target
// statement, counting the rows applied; stops at the first failure.
template <typename ApplyRow>
int apply_batch(readfile_ctx_t* ctx, const int64_t* values, int count, ApplyRow apply_row) {
    if (check_batch(count) < 0) return -1;
    readback* rb = readback_of(ctx);
    for (int i = 0; i < count; i += kRowValues) {
        if (apply_row(ctx->stmt, values + i) < 0) return -1;
        rb->applied++;
    }
    show_progress(rb);
    return 0;
}

// Applies the list at `path` to `db` through `callback` in one transaction.
// 0 when every counted row was applied and committed; -1 with errno
// otherwise, the target rolled back.
int apply_list(sqlite3* db, sqlite3_stmt* target, readfile_cb_t callback, int64_t count,
               const char* what) {
    readback rb{what, count, 0, isatty(STDERR_FILENO) == 1};
    readfile_ctx_t ctx = {};
    ctx.arg = &rb;
    ctx.callback = callback;
    ctx.stmt = target;
    ctx.flag = 1;

    transaction_guard tx(db);
    if (!tx.open()) return -1;
    int rc = readfile_callback(path, &ctx);
    int e = errno;
    end_progress(&rb);
    if (rc != 0) {
        log_error("%s: read back, errno=%d", path, e);
        return fail_with(e ? e : EIO);
    }
    if (rb.applied != rb.counted) {
        log_error("%s: %lld rows of %lld counted, errno=%d", path, static_cast<ll>(rb.applied),
                  static_cast<ll>(rb.counted), EIO);
        return fail_with(EIO);
    }
    return tx.commit();
}

stmt_ptr prepare(sqlite3* db, const char* sql, const char* func) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        LOG_AS(func, KLOG_ERROR, "rc=%d,cmd=%s", sqlite3_errcode(db), sql);
        sqlite3_finalize(raw);
        errno = EIO;
        return nullptr;
    }
    return stmt_ptr(raw);
}

// Writes the rows of `sql` on the file database to the list. The count, or
// -1 with errno (logged).
int64_t write_list(const char* sql, sqldb_fetch_row_t fetch, const char* func) {
    stmt_ptr source = prepare(g_filedb->db, sql, func);
    if (!source) return -1;
    int64_t count = sqldb_count_stmt(source.get(), path, kRowValues, nullptr, fetch);
    if (count < 0) {
        int e = errno;
        LOG_AS(func, KLOG_ERROR, "rc=%d,cmd=%s", sqlite3_errcode(g_filedb->db), sql);
        return fail_with(e ? e : EIO);
    }
    return count;
}

// Both rebuilds: source rows to the list, then the list into `target_db`
// through `target_sql` and `callback`. 0 or -1 with errno.
int rebuild(const char* source_sql, sqldb_fetch_row_t fetch, sqlite3* target_db,
            const char* target_sql, readfile_cb_t callback, const char* what, const char* func) {
    // What a run killed while writing its list left (older versions named
    // the list while writing it).
    if (sqldb_remove_stale_lists(g_cachedir) < 0)
        LOG_AS(func, KLOG_WARN, "%s: remove stale lists, errno=%d", g_cachedir, errno);
    int64_t count = write_list(source_sql, fetch, func);
    if (count <= 0) return count < 0 ? -1 : 0;
    list_file_guard remove_list(path);
    stmt_ptr target = prepare(target_db, target_sql, func);
    if (!target) return -1;
    return apply_list(target_db, target.get(), callback, count, what);
}

// ---- row readers -------------------------------------------------------------

int64_t le64_at(const unsigned char* p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return static_cast<int64_t>(le64toh(v));
}

// Size and modification time from an `attr` blob; a null blob, or one too
// short to hold both fields, gives 0 and 0.
void read_attr(sqlite3_stmt* stmt, int col, int64_t* size, int64_t* mtime) {
    *size = 0;
    *mtime = 0;
    if (sqlite3_column_type(stmt, col) != SQLITE_BLOB) return;
    const void* blob = sqlite3_column_blob(stmt, col);
    if (!blob || sqlite3_column_bytes(stmt, col) < FILEDB_ATTR_MIN_LEN) return;
    const unsigned char* attr = static_cast<const unsigned char*>(blob);
    *size = le64_at(attr + FILEDB_ATTR_SIZE_OFFSET);
    *mtime = le64_at(attr + FILEDB_ATTR_MTIME_OFFSET);
}

// ino, mtime, parent_ino, size.
int fetch_cache_row(sqlite3_stmt* stmt, int64_t* values, int /*columns*/, void* /*arg*/) {
    int64_t size, mtime;
    read_attr(stmt, 1, &size, &mtime);
    values[0] = sqlite3_column_int64(stmt, 0);
    values[1] = mtime;
    values[2] = sqlite3_column_int64(stmt, 2);
    values[3] = size;
    return 0;
}

// ino, parent_ino, priority, 0.
int fetch_dir_priority_row(sqlite3_stmt* stmt, int64_t* values, int /*columns*/, void* /*arg*/) {
    values[0] = sqlite3_column_int64(stmt, 0);
    values[1] = sqlite3_column_int64(stmt, 1);
    values[2] = sqlite3_column_int(stmt, 2);
    values[3] = 0;
    return 0;
}

// ---- cache rebuild -------------------------------------------------------------

struct cache_row {
    uint64_t ino;
    int64_t mtime;
    uint64_t parent_ino;
    int64_t size;
};

cache_row cache_row_at(const int64_t* v) {
    return {static_cast<uint64_t>(v[0]), v[1], static_cast<uint64_t>(v[2]), v[3]};
}

// Sets the cache row's modification time. 0, or -1 (logged).
int update_col(sqlite3_stmt* update, uint64_t ino, int64_t mtime) {
    int rc = sqlite3_bind_int64(update, 1, mtime);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(update, 2, static_cast<sqlite3_int64>(ino));
    if (rc != SQLITE_OK) {
        log_error("sqlite3_bind: rc=%d", rc);
        sqlite3_reset(update);
        return -1;
    }
    rc = sqlite3_step(update);
    sqlite3_reset(update);
    if (rc != SQLITE_DONE) {
        log_error("sqlite3_step: rc=%d", rc);
        return -1;
    }
    return 0;
}

// The priority a new entry gets: its directory's, or the fixed one of
// non-cache mode. -1 with errno (logged).
int entry_priority(const cache_row& r) {
    if (g_zb_mode == ZB_NONCACHEMODE) return kNonCacheModePriority;
    int priority = g_dirpriodb->fops->get_priority(g_dirpriodb, r.parent_ino);
    if (priority < 0)
        LOG_AS("callback_insert_cache", KLOG_ERROR, "ino=%llu: db.get_priority, errno=%d",
               static_cast<ull>(r.parent_ino), errno);
    return priority;
}

int create_entry(const cache_row& r, int dirty) {
    int priority = entry_priority(r);
    if (priority < 0) return -1;
    uint8_t state = r.size != 0 ? CACHE_PARTIAL_CACHED : CACHE_FULL_CACHED;
    int e = cache_insert(g_cachedb, r.ino, r.mtime, static_cast<uint8_t>(priority),
                         static_cast<uint8_t>(dirty), state);
    if (e != 0) {
        LOG_AS("callback_insert_cache", KLOG_ERROR, "ino=%llu: cache insert, errno=%d",
               static_cast<ull>(r.ino), e);
        return fail_with(e);
    }
    return 0;
}

int invalidate_entry(const cache_row& r) {
    if (cache_invalidate(g_cachedb, r.ino, r.mtime) < 0) {
        LOG_AS("callback_insert_cache", KLOG_ERROR, "ino=%llu: cache_invalidate, errno=%d",
               static_cast<ull>(r.ino), errno);
        return -1;
    }
    return 0;
}

int refresh_mtime(sqlite3_stmt* update, const cache_row& r) {
    if (update_col(update, r.ino, r.mtime) < 0) {
        LOG_AS("callback_insert_cache", KLOG_ERROR, "ino=%llu: update_mtime, errno=%d",
               static_cast<ull>(r.ino), EIO);
        return fail_with(EIO);
    }
    return 0;
}

// One regular file: a file being downloaded is invalidated, one without
// content gets an entry, any other has its modification time brought up to
// date. 0, or -1 with errno (logged).
int apply_cache_row(sqlite3_stmt* update, const cache_row& r) {
    int state = CACHE_NONCACHED;
    int dirty = 0;
    int priority = 0;
    int64_t size = 0;
    if (g_cachedb->fops->getinfo(g_cachedb, r.ino, &state, &dirty, &priority, &size) < 0 &&
        errno != ENODATA) {
        LOG_AS("callback_insert_cache", KLOG_ERROR, "ino=%llu: cached_getinfo, errno=%d",
               static_cast<ull>(r.ino), errno);
        return -1;
    }
    switch (state) {
        case CACHE_DOWNLOADING:
            return invalidate_entry(r);
        case CACHE_NONCACHED:
            return create_entry(r, dirty);
        default:
            return refresh_mtime(update, r);
    }
}

int callback_insert_cache(readfile_ctx_t* ctx, int64_t* values, int count) {
    return apply_batch(ctx, values, count, [](sqlite3_stmt* update, const int64_t* row) {
        return apply_cache_row(update, cache_row_at(row));
    });
}

// While the cache rebuild runs: the cache's folders stay open, so that each
// new cache file is one call relative to its folder, and the
// directory-priority table is read in one snapshot instead of one read
// transaction per row. Nothing else uses either meanwhile.
class rebuild_cache_scope {
  public:
    rebuild_cache_scope() : dirprio_(g_dirpriodb->db) { cache_hold_folders(); }
    ~rebuild_cache_scope() { cache_release_folders(); }
    rebuild_cache_scope(const rebuild_cache_scope&) = delete;
    rebuild_cache_scope& operator=(const rebuild_cache_scope&) = delete;

  private:
    deferred_transaction dirprio_;  // only reads: ended at scope end
};

int one_meta_one_cache() {
    rebuild_cache_scope scope;
    return rebuild(kCacheSource, fetch_cache_row, g_cachedb->db, kCacheUpdateMtime,
                   callback_insert_cache, "rebuild cachedb", __func__);
}

// ---- directory-priority rebuild -------------------------------------------------

int insert_dir_priority(sqlite3_stmt* insert, const int64_t* row) {
    int rc = sqlite3_bind_int64(insert, 1, row[0]);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert, 2, row[1]);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(insert, 3, static_cast<int>(row[2]));
    if (rc != SQLITE_OK) {
        LOG_AS("callback_insert_dir_priority", KLOG_ERROR, "sqlite3_bind: rc=%d",
               sqlite3_errcode(g_dirpriodb->db));
        sqlite3_reset(insert);
        return fail_with(EIO);
    }
    rc = sqlite3_step(insert);
    if (rc != SQLITE_DONE) {
        LOG_AS("callback_insert_dir_priority", KLOG_ERROR, "sqlite3_step: rc=%d",
               sqlite3_errcode(g_dirpriodb->db));
        sqlite3_reset(insert);
        return fail_with(EIO);
    }
    sqlite3_reset(insert);
    return 0;
}

int callback_insert_dir_priority(readfile_ctx_t* ctx, int64_t* values, int count) {
    return apply_batch(ctx, values, count, insert_dir_priority);
}

int rebuild_dirpriodb() {
    return rebuild(kDirPrioSource, fetch_dir_priority_row, g_dirpriodb->db, kDirPrioInsert,
                   callback_insert_dir_priority, "rebuild dirpriodb", __func__);
}

// ---- title repair ------------------------------------------------------------------

// One row: title := the repaired display title. 0, or -1.
int fix_title(sqlite3_stmt* update, uint64_t ino, const char* display_title) {
    cstring_ptr name(process_utf8name(display_title, 0, 1));
    if (!name) {
        log_error("%s: process utf8 filename, errno=%d", display_title ? display_title : "(null)",
                  errno);
        return -1;
    }
    log_info("ino=%llu, fix filename=%s", static_cast<ull>(ino), name.get());
    // The name is bound without a copy: bindings are cleared before it goes.
    int rc = sqlite3_bind_text(update, 1, name.get(), static_cast<int>(strlen(name.get())),
                               SQLITE_STATIC);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(update, 2, static_cast<sqlite3_int64>(ino));
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(update);
        if (rc != SQLITE_DONE) log_error("sqlite3_step: rc=%d", sqlite3_errcode(g_filedb->db));
    }
    sqlite3_reset(update);
    sqlite3_clear_bindings(update);
    return rc == SQLITE_DONE ? 0 : -1;
}

// Every row of the select through fix_title. 0, or -1 with EIO.
int do_get_and_fix_file_title(sqlite3_stmt* select, sqlite3_stmt* update) {
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
        uint64_t ino = static_cast<uint64_t>(sqlite3_column_int64(select, 0));
        const char* title = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
        if (fix_title(update, ino, title) < 0) return fail_with(EIO);
    }
    if (rc != SQLITE_DONE) {
        log_error("sqlite3_step: rc=%d", rc);
        return fail_with(EIO);
    }
    return 0;
}

// All titles in one transaction: every row gets its repaired title, or none.
int get_and_fix_file_title() {
    stmt_ptr select = prepare(g_filedb->db, kTitleSource, __func__);
    if (!select) return -1;
    stmt_ptr update = prepare(g_filedb->db, kTitleUpdate, __func__);
    if (!update) return -1;
    transaction_guard tx(g_filedb->db);
    if (!tx.open()) return -1;
    int rc = do_get_and_fix_file_title(select.get(), update.get());
    sqlite3_reset(select.get());
    if (rc < 0) return -1;
    errno = 0;
    return tx.commit();
}

}  // namespace

// ---- context -----------------------------------------------------------------------

int ctx_create() {
    for (const log_options& o : kLogs) {
        if (create_log(o) < 0) {
            log_error("zb_log_create: %s", strerror(errno));
            return -1;
        }
    }
    log_to_all(__func__, "================= log start =================");
    if (open_db(&g_filedb, OPT_FILEDB, &filedb_operations, false) < 0) return -1;
    if (open_db(&g_dirpriodb, OPT_DIRPRIODB, &dirpriodb_operations, false) < 0) return -1;
    if (open_db(&g_cachedb, OPT_CACHEDB, &cachedb_operations, true) < 0) return -1;
    if (g_zb_mode != ZB_CACHEMODE) return 0;
    if (open_db(&g_dirtaskdb, OPT_DIRTASKDB, &dirtaskdb_operations, false) < 0) return -1;
    if (open_db(&g_filetaskdb, OPT_FILETASKDB, &filetaskdb_operations, false) < 0) return -1;
    return 0;
}

void ctx_destroy() {
    file_t** dbs[] = {&g_filedb, &g_cachedb, &g_dirtaskdb, &g_filetaskdb, &g_dirpriodb};
    for (file_t** db : dbs) {
        file_close(*db);
        *db = nullptr;
    }
    log_to_all(__func__, "================= log stop =================");
    zb_log_destroy();
}

int db_compatible(int32_t version) {
    switch (version) {
        case -1:
            log_info("rebuild cachedb from filedb");
            return one_meta_one_cache();
        case -2:
            log_info("rebuild dirpriodb from filedb");
            return rebuild_dirpriodb();
        case 0:
            if (one_meta_one_cache() < 0) return -1;
            if (strcmp(g_provider, kProviderWithTitleRepair) == 0) return get_and_fix_file_title();
            return 0;
        default:
            return 0;
    }
}

int main(int argc, char** argv) {
    if (argc != 6) {
        log_error("incorrect argument counts %d", argc);
        return 1;
    }
    g_conffile = argv[1];
    g_sid = argv[2];
    g_zb_mode = static_cast<int>(strtol(argv[3], nullptr, 10));
    int32_t version = static_cast<int32_t>(strtol(argv[4], nullptr, 10));
    g_provider = argv[5];
    log_info("g_conffile:%s, g_sid:%s", g_conffile, g_sid);

    int status = 1;
    g_confs = confs_create(g_conffile, 0, g_sid, IAM_FUSE);
    if (!g_confs) {
        log_error("%s: confs_create, %s", g_conffile, strerror(errno));
    } else {
        print_config();
        status = open_and_repair(version);
    }

    g_cachedir = nullptr;  // it points into the configuration
    confs_destroy(g_confs);
    g_confs = nullptr;
    ctx_destroy();
    return status;
}
