// The cache space manager's operations: creation and growth of cache files,
// dirty/priority/invalidation state, space requests, the pin-cache kick and
// the start-up scan. Each operation holds g_stat.lock in write mode over its
// whole sequence: table reads, space checks, reclaim, file change, table
// change. File first, table second, except invalidate/delete (table first).
#include "cache/handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cache/delete.h"
#include "cache/helper.h"
#include "cache/stat.h"
#include "zbcommon/confs.h"
#include "zbcommon/log.h"
#include "zbcommon/paths.h"
#include "zbcommon/raii.h"
#include "zbcommon/sqldb.h"
#include "zbcommon/status.h"

// Keeps three things in step for a cache entry: its row in the table, its cache file, and the byte
// sums in g_stat that the write-cache and pin-cache limits are tested against. An operation
// typically checks its arguments, takes stat_write_lock, reads the row through db->fops, tests
// space, changes the file and then hands the table a cachedb_data_t with the charging callbacks. A
// lack of disk space leads into delete_expired, which relies on the lock its caller holds. Some
// operations answer with an errno value, others with -1 and errno or a small positive result, so
// callers must know which kind they call. cache_init rebuilds the sums from the rows before the
// limits can mean anything.
int g_kicked_list_no = 0;

namespace {

// The query kSumPin spells this value out as a literal 3, so the two must change together.
constexpr int kPinned = 3;
// The priority that rows get when create_kicked_list moves them out of the pin cache.
constexpr int kReadCache = 2;
// Compared for equality in cache_request_space: a request one byte larger or smaller is not
// throttled.
constexpr int64_t kThrottledRequest = 1048576;  // 1 MiB
// Write-cache room that must remain after a throttled request has been counted; exactly this much
// left is already too little.
constexpr int64_t kLowWatermark = 209715200;    // 200 MiB
// Includes the terminating zero, so the longest list path has 255 characters.
constexpr size_t kListPathMax = 256;

// SUM over no rows yields NULL in SQL; COALESCE turns that into 0.
constexpr const char* kSumDirty = "SELECT COALESCE(SUM(size), 0) FROM items WHERE dirty != 0;";
// Dirty pinned rows are left out because kSumDirty already counts them: a byte is charged to one
// sum or the other, not to both.
constexpr const char* kSumPin =
    "SELECT COALESCE(SUM(size), 0) FROM items WHERE dirty = 0 AND priority = 3;";
// The first row carries the count, padded with 0 so that both halves of the UNION ALL have two
// columns. The two WHERE clauses must stay identical, or the count no longer matches the rows
// after it.
constexpr const char* kCorruptRows =
    "SELECT count(*),0 FROM items WHERE dirty != 0 AND state = 5 UNION ALL SELECT ino,mtime FROM "
    "items WHERE dirty != 0 AND state = 5;";
// Same shape with one column: dirty inos 7, 9 and 12 give 3, 7, 9, 12. A plain UNION would drop an
// ino that happens to equal the count.
constexpr const char* kDirtyRows =
    "SELECT count(*) FROM items WHERE dirty != 0 UNION ALL SELECT ino FROM items WHERE dirty != 0;";

using ull = unsigned long long;
using ll = long long;

// g_stat.lock in write mode for a scope; unlock() ends it early.
class stat_write_lock {
  public:
    // The lock is not recursive. Code running under it must not call an operation that takes it
    // again, which is why the helpers here go to db->fops directly.
    stat_write_lock() { pthread_rwlock_wrlock(&g_stat.lock); }
    ~stat_write_lock() { unlock(); }
    // A copy would release the same lock a second time.
    stat_write_lock(const stat_write_lock&) = delete;
    stat_write_lock& operator=(const stat_write_lock&) = delete;
    // Clearing held_ makes a second call do nothing, so the destructor is harmless after an early
    // release such as the one in cache_cleandirty.
    void unlock() {
        if (held_) pthread_rwlock_unlock(&g_stat.lock);
        held_ = false;
    }

  private:
    bool held_ = true;
};

// A failure's errno; never 0, so that no failure reads as success.
int failure_errno() {
    return errno ? errno : EIO;
}

// For the operations whose result is the error number itself; passing 0 reports success and clears
// errno as well.
int set_errno(int e) {
    errno = e;
    return e;
}

// For the operations answering -1 with errno.
int fail_with(int e) {
    errno = e;
    return -1;
}

// Logs under the calling operation's name.
#define log_invalid(ino, what, value)                                             \
    log_error("ino=%llu: invalid %s %lld, errno=%d", static_cast<ull>(ino), what, \
              static_cast<ll>(value), EINVAL)

// Tested before a cast to int64_t, which would turn such a value negative: INT64_MAX passes,
// INT64_MAX + 1 does not.
bool exceeds_int64(uint64_t v) {
    return v > static_cast<uint64_t>(INT64_MAX);
}

// Base record for table changes that move charges. Fields start at zero, and the meaning of value
// depends on the table call: the ino for insert and invalidate, a byte difference for upsize, the
// old priority for setpriority.
cachedb_data_t charging_record() {
    cachedb_data_t rec = {};
    rec.update_dirty = update_dirty;
    rec.update_pin = update_pin;
    rec.stat = &g_stat;
    return rec;
}

// In this mode the write-cache and pin-cache limits and the free-space test are skipped, and so is
// the reclaim that they may start.
bool noncache_mode() {
    return g_zb_mode == ZB_NONCACHEMODE;
}

// limit < a + b, without overflow.
bool over_limit(int64_t limit, int64_t a, int64_t b) {
    // An overflowing sum counts as over the limit. Reaching the limit exactly is allowed: with
    // limit 100, 60 + 40 fits and 60 + 41 does not.
    int64_t sum;
    return __builtin_add_overflow(a, b, &sum) || limit < sum;
}

// ---- creation and allocation ----------------------------------------------

// The file and the row of cache_insert. 0 or an errno value.
int create_cachefile(file_t* db, uint64_t ino, const char* path, const cachedb_data_t& rec) {
    cache_folder folder;  // made when missing, before the lock
    if (folder.open(path, true) < 0) {
        int e = failure_errno();
        log_error("ino=%llu: create_parent, errno=%d", static_cast<ull>(ino), e);
        return e;
    }
    // Covers the file and the row together, so that no other operation under the lock sees one
    // without the other.
    stat_write_lock lock;
    const char* name = cachefile_name(path);
    if (create_empty_at(folder.fd(), name, path) < 0) {
        int e = failure_errno();
        log_error("%s: create_empty, errno=%d", path, e);
        return e;
    }
    if (db->fops->insert(db, &rec) < 0) {
        int e = failure_errno();
        log_error("ino=%llu: insert, errno=%d", static_cast<ull>(ino), e);
        // The errno of the failed insert was saved above because unlinkat may overwrite it, and
        // the caller has to learn why the insert failed.
        if (unlinkat(folder.fd(), name, 0) < 0)
            log_error("ino=%llu: unlink, errno=%d", static_cast<ull>(ino), errno);
        return e;
    }
    return 0;
}

// The pin-cache and read-cache decision of cache_allocate. 0 (with
// *downgrade set when the pinned file must leave the pin cache), or -1 with
// ENOSPC; the caller logs the refusal.
int check_pcache_or_rcache_and_may_reclaim(file_t* db, uint64_t ino, int priority, int64_t length,
                                           uint8_t falloc_type, uint8_t* downgrade) {
    if (noncache_mode()) return 0;
    // Decided before any reclaim and acted on after it. With pcache_size 100, pin_size 90 and
    // length 20 the total is 110, so the pin cache counts as full. Other priorities skip this
    // test.
    bool pin_full = priority == kPinned && over_limit(g_stat.pcache_size, length, g_stat.pin_size);
    int64_t reclaim_at_least = 0;
    if (!is_free_space_enough(g_cachedir, &g_stat, length, &reclaim_at_least)) {
        log_notice("try reclaiming cache %lld bytes", static_cast<ll>(reclaim_at_least));
        // Makes a first pass over expired rows and a second one if the target was not met, and
        // returns the bytes freed by both. It takes no lock itself, so g_stat.lock must be held
        // here.
        int64_t freed = delete_expired(db, reclaim_at_least);
        // Falling short of the target is acceptable as long as this request fits: for a length of
        // 4096 and a target of 1 MiB, 8192 freed bytes are enough.
        if (freed < length) {
            log_warn("cannot reclaim more space");
            return fail_with(ENOSPC);
        }
        log_info("reclaim %lld bytes", static_cast<ll>(freed));
    }
    if (pin_full) {
        // With falloc_type 2 a full pin cache is a refusal; the other types go ahead and the file
        // merely loses its place in the pin cache.
        if (falloc_type == 2) return fail_with(ENOSPC);
        log_notice("ino=%llu: downgrade priority", static_cast<ull>(ino));
        *downgrade = 1;
    }
    return 0;
}

// The pin-cache form for cache_setpriority: the bytes are already cached,
// so there is no free-space test and no reclaim.
int check_pcache_or_rcache_and_may_reclaim(int64_t size) {
    // Reads g_stat, so the caller must hold the lock. Unlike the form above, it refuses and never
    // offers a downgrade.
    if (over_limit(g_stat.pcache_size, size, g_stat.pin_size)) {
        errno = ENOSPC;
        log_warn("pcache: %s", strerror(ENOSPC));
        return -1;
    }
    return 0;
}

// cache_allocate's failure: -1 with errno, or the downgrade should errno be 0.
int allocate_failed(int e, uint8_t downgrade) {
    // The callers pass ENOSPC or the result of failure_errno, neither of which is 0, so they get
    // -1.
    errno = e;
    return e ? -1 : downgrade;
}

// ---- invalidation and deletion ----------------------------------------------

// Empties the cache file of `ino`; a missing file counts as done.
int truncate_cachefile(uint64_t ino) {
    cstring_ptr path(path_from_cachedir_and_ino(g_cachedir, ino));
    if (!path) {
        int e = failure_errno();
        log_error("ino=%llu: path_from_top_cachedir_and_ino, errno=%d", static_cast<ull>(ino), e);
        return fail_with(e);
    }
    // Filled by empty_cachefile but not looked at here; callback_empty_unemptied uses the same
    // data to report what it found.
    struct stat before;
    const char* failed;
    if (empty_cachefile(path.get(), &before, &failed) < 0) {
        int e = failure_errno();
        log_error("ino=%llu: %s, errno=%d", static_cast<ull>(ino), failed, e);
        return fail_with(e);
    }
    return 0;
}

// Removes the cache file of `ino`; a missing file counts as done.
int delete_cachefile(uint64_t ino) {
    cstring_ptr path(path_from_cachedir_and_ino(g_cachedir, ino));
    if (!path) {
        int e = failure_errno();
        log_error("ino=%llu: path_from_top_cachedir_and_ino, errno=%d", static_cast<ull>(ino), e);
        return fail_with(e);
    }
    // A file that is already gone is the state wanted, so ENOENT is not an error.
    if (unlink(path.get()) < 0 && errno != ENOENT) {
        int e = errno;
        log_error("ino=%llu: unlink, errno=%d", static_cast<ull>(ino), e);
        return fail_with(e);
    }
    return 0;
}

// True for entries that hold bytes in the pin sum, matching the conditions of kSumPin. Callers
// return it to say that pin-cache room came free: size 4096, priority 3, clean gives true; the
// same file dirty gives false, as its bytes belong to the dirty sum.
bool was_pinned_clean(int64_t size, int priority, int dirty) {
    return size > 0 && !dirty && priority == kPinned;
}

// The row of `ino`: 1 found, 0 no row (errno 0), -1 failure with errno.
int read_entry(file_t* db, uint64_t ino, int64_t* size, int* priority, int* dirty) {
    if (db->fops->get_size_prio_dirty(db, ino, size, priority, dirty) == 0) return 1;
    // ENODATA is how the table says that there is no such row. Clearing errno lets callers return
    // the 0 as it is, as a success with nothing to do.
    if (errno == ENODATA) {
        errno = 0;
        return 0;
    }
    // Keeps the promise of a set errno even if the table call failed without setting one.
    errno = failure_errno();
    return -1;
}

// Reads errno at the point of use, so it has to follow read_entry with nothing in between that
// could change it.
#define log_read_entry_failure(ino) \
    log_error("ino=%llu: get_size_prio_dirty, errno=%d", static_cast<ull>(ino), errno)

// ---- list files -------------------------------------------------------------

// "<cachedir>/<name>" in `buf`; a path that does not fit is refused rather
// than cut short, so no list lands under a wrong name.
int list_path(char (&buf)[kListPathMax], const char* name, int number) {
    // A positive number is appended to the name and 0 means no number: .kicked with 3 ends in
    // /.kicked3, .upload with 0 ends in /.upload.
    if (!g_cachedir) return fail_with(EINVAL);
    int n = number > 0 ? snprintf(buf, sizeof buf, "%s/%s%d", g_cachedir, name, number)
                       : snprintf(buf, sizeof buf, "%s/%s", g_cachedir, name);
    if (n < 0) return -1;
    // snprintf returns the length without the terminating zero, so 255 still fits and 256 is
    // already cut short.
    if (static_cast<size_t>(n) >= sizeof buf) return fail_with(ENAMETOOLONG);
    return 0;
}

// Wraps from INT_MAX to 1 and skips 0, because 0 from create_kicked_list means that nothing was
// kicked and list_path would leave it out of the name.
int next_list_number() {
    g_kicked_list_no = g_kicked_list_no == INT_MAX ? 1 : g_kicked_list_no + 1;
    return g_kicked_list_no;
}

// Applies a batch of (ino, size) pairs from the kicked list. One record serves the whole list,
// with only its size changing from row to row; old and new priority were set by
// create_kicked_list.
int callback_kick_to_read_cache(readfile_ctx_t* ctx, int64_t* values, int count) {
    auto* rec = static_cast<cachedb_data_t*>(ctx->arg);
    // The bound i + 1 < count skips an incomplete last pair: with 5 values, the pairs at 0 and 2
    // are used and the fifth value is ignored.
    for (int i = 0; i + 1 < count; i += 2) {
        uint64_t ino = static_cast<uint64_t>(values[i]);
        log_debug("(ino,size)=(%llu,%llu), move to read cache", static_cast<ull>(ino),
                  static_cast<ull>(values[i + 1]));
        rec->size = values[i + 1];
        // Goes to the table and not through cache_setpriority, which would wait for the lock that
        // cache_check_pin_full already holds. A failed row is logged and the rest of the list is
        // still applied.
        if (ctx->db->fops->setpriority(ctx->db, ino, rec) < 0)
            log_error("ino=%llu: setpriority, errno=%d", static_cast<ull>(ino), errno);
    }
    return 0;
}

// N when list .kicked<N> was written and applied, 0 when nothing is to be
// kicked, -1 with errno.
int create_kicked_list(file_t* db, int64_t amount) {
    char path[kListPathMax];
    // Taken before it is known whether anything will be kicked, so an empty or failed attempt uses
    // up a number and the numbers of existing lists can have gaps.
    int number = next_list_number();
    if (list_path(path, ".kicked", number) < 0) {
        log_error("snprintf, errno=%d", errno);
        return -1;
    }
    log_info("collect kicked cache");
    int64_t count = db->fops->get_kicked_count(db, amount);
    if (count < 0) {
        log_error("collect kicked cache, errno=%d", errno);
        return -1;
    }
    if (count == 0) {
        log_debug("has no kicked cache");
        return 0;
    }
    log_info("collect %llu kicked cache", static_cast<ull>(count));
    // The list is complete on disk before any row changes, and it is not removed here: the caller
    // gets its number as the result.
    if (db->fops->get_kicked_list(db, count, path) < 0) {
        log_error("get kicked list, errno=%d", errno);
        return -1;
    }
    cachedb_data_t rec = charging_record();
    // As in cache_setpriority, value carries the old priority and priority the new one. dirty is 0
    // because the pin sum consists of clean rows.
    rec.value = kPinned;
    rec.priority = kReadCache;
    rec.dirty = 0;
    readfile_ctx_t ctx = {};
    ctx.arg = &rec;
    ctx.db = db;
    ctx.callback = callback_kick_to_read_cache;
    readfile_callback(path, &ctx);
    return number;
}

// The pairs are (ino, mtime), as kCorruptRows selects them, so each entry is invalidated with the
// mtime it already had. cache_invalidate takes g_stat.lock for each row, so whoever starts this
// walk must not hold it.
int callback_delete_corrupt_inos(readfile_ctx_t* ctx, int64_t* values, int count) {
    for (int i = 0; i + 1 < count; i += 2) {
        uint64_t ino = static_cast<uint64_t>(values[i]);
        if (cache_invalidate(ctx->db, ino, values[i + 1]) < 0)
            log_error("ino=%llu: cache_invalidate, errno=%d", static_cast<ull>(ino), errno);
    }
    return 0;
}

// Prepares `sql`; SQLITE_OK or the failing result code.
int prepare_list_query(file_t* db, const char* sql, stmt_ptr* out) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db->db, sql, -1, &raw, nullptr);
    // On failure SQLite sets the handle to null, so out then holds nothing to finalize.
    out->reset(raw);
    return rc;
}

// sqlite3_errmsg describes the latest call on the connection, so this has to come before any other
// use of it.
#define log_prepare_failure(db, rc, sql) \
    log_error("rc=%d,msg=%s,cmd=%s", (rc), sqlite3_errmsg((db)->db), (sql))

// The rows of `stmt` (count row first) written to `path`: the count, or -1.
int64_t write_list(sqlite3_stmt* stmt, const char* path, int columns) {
    int64_t count = sqldb_count_stmt(stmt, path, columns, nullptr, nullptr);
    // sqlite3_reset may change errno, and callers report the errno of the failed list.
    int e = errno;
    sqlite3_reset(stmt);
    errno = e;
    return count;
}

// Invalidates dirty entries over partly cached content: they cannot be
// uploaded. 0, or nonzero with errno.
int delete_corrupt_cache(file_t* db) {
    char path[kListPathMax];
    if (list_path(path, ".corrupt", 0) < 0) {
        log_error("snprintf, errno=%d", errno);
        return -1;
    }
    stmt_ptr stmt;
    int rc = prepare_list_query(db, kCorruptRows, &stmt);
    if (rc != SQLITE_OK) {
        log_prepare_failure(db, rc, kCorruptRows);
        return fail_with(EIO);
    }
    // The rows go to a file first and the statement is reset before the walk starts, so the table
    // is not changed while a query is still stepping through it.
    int64_t count = write_list(stmt.get(), path, 2);
    if (count < 0) return -1;
    if (count > 0) {
        readfile_ctx_t ctx = {};
        ctx.db = db;
        ctx.callback = callback_delete_corrupt_inos;
        readfile_callback(path, &ctx);
    }
    // This list served only the walk above and goes away even if it was empty, unlike .upload,
    // which is left for its reader.
    unlink(path);
    return 0;
}

// Writes .upload: the dirty files the embedding program must send again.
int get_resend_list(file_t* db) {
    char path[kListPathMax];
    if (list_path(path, ".upload", 0) < 0) {
        log_error("snprintf, errno=%d", errno);
        return -1;
    }
    stmt_ptr stmt;
    int rc = prepare_list_query(db, kDirtyRows, &stmt);
    if (rc != SQLITE_OK) {
        log_prepare_failure(db, rc, kDirtyRows);
        return fail_with(EIO);
    }
    // One column here: the reader gets inos and no mtimes.
    if (write_list(stmt.get(), path, 1) < 0) {
        log_error("collect resend cache, errno=%d", errno);
        return -1;
    }
    return 0;
}

// A row that invalidate emptied whose file was not emptied after it (the
// process was killed between the two): the file is emptied now, so that no
// data stays that no row accounts for.
int callback_empty_unemptied(file_t* /*db*/, uint64_t ino, void* /*arg*/) {
    cstring_ptr path(path_from_cachedir_and_ino(g_cachedir, ino));
    if (!path) {
        log_error("ino=%llu: path_from_cachedir_and_ino, errno=%d", static_cast<ull>(ino),
                  failure_errno());
        return -1;
    }
    // Holds the state from before the emptying, which is what the notice below has to report.
    struct stat before;
    const char* failed;
    if (empty_cachefile(path.get(), &before, &failed) < 0) {
        log_error("ino=%llu: %s, errno=%d", static_cast<ull>(ino), failed, errno);
        return -1;
    }
    // Blocks are tested besides the size because a file can have length 0 and still own
    // preallocated space. A file that was already empty passes without a notice.
    if (before.st_size > 0 || before.st_blocks > 0)
        log_notice("ino=%llu: emptied, left full by an interrupted invalidation, %lld bytes",
                   static_cast<ull>(ino), static_cast<ll>(before.st_size));
    return 0;
}

// Failures are logged and left for the next start.
void finish_interrupted_emptying(file_t* db) {
    if (db->fops->get_unemptied(db, callback_empty_unemptied, nullptr) < 0)
        log_error("finish interrupted emptying, errno=%d", failure_errno());
}

// The temporary names of lists whose writer was killed mid-list: nothing
// else would ever remove them.
void remove_stale_lists() {
    // Without a cache folder there is nothing to search, and this is not treated as an error.
    if (g_cachedir && sqldb_remove_stale_lists(g_cachedir) < 0)
        log_warn("%s: remove stale lists, errno=%d", g_cachedir, errno);
}

// sqlite3_exec hands over values as text, or a null pointer for SQL NULL, which is read as 0. Any
// result other than 0 would abort the query.
int callback_sum_size(void* arg, int /*columns*/, char** values, char** /*names*/) {
    *static_cast<int64_t*>(arg) = values[0] ? strtoll(values[0], nullptr, 10) : 0;
    return 0;
}

// Meant for aggregate queries, which yield exactly one row even over an empty table, so out is set
// whenever the query succeeds.
int sum_size(file_t* db, const char* sql, int64_t* out) {
    return sqlite3_exec(db->db, sql, callback_sum_size, out, nullptr) == SQLITE_OK ? 0 : -1;
}

}  // namespace

// ---- shared steps -------------------------------------------------------------

int fast_fallocate(int fd, int64_t offset, int64_t length) {
    // Mode 0 reserves the blocks and also lengthens the file when the range ends past it. The sum
    // of offset and length must fit in int64_t; callers check that or pass offset 0.
    if (g_cache_os->fallocate(fd, 0, offset, length) == 0) return 0;
    // Only missing support leads to the fallback; a real failure such as ENOSPC goes back to the
    // caller.
    if (errno != EOPNOTSUPP) return -1;
    // No preallocation here: at least give the file its length.
    int64_t size = fget_filesize(fd);
    if (size < 0) return -1;
    int64_t end = offset + length;
    // Never shortens the file: with size 100, a range of 0 to 50 changes nothing and a range of 80
    // to 120 extends it to 120. The added part is a hole with no blocks reserved, so a later write
    // can still run out of space.
    if (size < end && ftruncate(fd, end) < 0) return -1;
    return 0;
}

// Room for size more dirty bytes: 0, or -1 with ENOSPC. The caller must hold g_stat.lock, since
// g_stat is read here and the reclaim changes rows and files.
int check_wcache_and_may_reclaim(const char* cachedir, file_t* db, int64_t size) {
    if (noncache_mode()) return 0;
    // Tested first, and final: reclaim is tried only for a lack of free disk space, not for a full
    // write cache.
    if (over_limit(g_stat.wcache_size, size, g_stat.dirty_size)) return fail_with(ENOSPC);
    int64_t reclaim_at_least = 0;
    if (is_free_space_enough(cachedir, &g_stat, size, &reclaim_at_least)) return 0;
    log_notice("try reclaiming cache %lld bytes", static_cast<ll>(reclaim_at_least));
    int64_t freed = delete_expired(db, reclaim_at_least);
    if (freed < size) {  // the caller's need, not the larger amount asked for
        log_warn("cannot reclaim more space");
        return fail_with(ENOSPC);
    }
    log_info("reclaim %lld bytes", static_cast<ll>(freed));
    return 0;
}

// ---- creation and allocation ----------------------------------------------

int cache_insert(file_t* db, uint64_t ino, int64_t mtime, uint8_t priority, uint8_t dirty,
                 uint8_t state) {
    log_info("%s: ino=%llu,priority=%u,state=%u,dirty=%u", "cache_insert", static_cast<ull>(ino),
             priority, state, dirty);
    cstring_ptr path(path_from_cachedir_and_ino(g_cachedir, ino));
    if (!path) {
        int e = failure_errno();
        log_error("ino=%llu: path_from_cachedir_and_ino, errno=%d", static_cast<ull>(ino), e);
        return set_errno(e);
    }
    // The callbacks are for a row this replaces: its charges leave the sums.
    cachedb_data_t rec = charging_record();
    // insert finds the ino in value. size stays 0, which suits the empty file that
    // create_cachefile makes.
    rec.value = static_cast<int64_t>(ino);
    rec.mtime = mtime;
    rec.priority = priority;
    rec.dirty = dirty;
    rec.state = state;
    return set_errno(create_cachefile(db, ino, path.get(), rec));
}

// Grows a file that is about to be written and charges the growth as dirty bytes. Returns 0 or an
// errno value. The charge is the difference in file length: at old size 100, offset 80 and length
// 40, space is checked for 20 bytes and upsize gets 20.
int cache_fallocate(file_t* db, uint64_t ino, int /*mode*/, int64_t offset, int64_t length,
                    int fd) {
    log_info("%s: ino=%llu,off=%lld,len=%lld", "cache_fallocate", static_cast<ull>(ino),
             static_cast<ll>(offset), static_cast<ll>(length));
    int64_t end;
    // The signs are tested first, so the addition is only made on valid values and end is usable
    // after this test.
    if (offset < 0 || length < 0 || __builtin_add_overflow(offset, length, &end)) {
        log_invalid(ino, "range", length < 0 ? length : offset);
        return set_errno(EINVAL);
    }
    stat_write_lock lock;
    int priority = db->fops->getpriority(db, ino);
    // Read before the file is touched, so a failed table lookup leaves the file as it was.
    if (priority < 0) {
        int e = failure_errno();
        log_error("ino=%llu: get_priority, errno=%d", static_cast<ull>(ino), e);
        return e;
    }
    int64_t old_size = fget_filesize(fd);
    if (old_size < 0) {
        int e = failure_errno();
        log_error("ino=%llu: get_filesize, errno=%d", static_cast<ull>(ino), e);
        return e;
    }
    // A range inside the file adds no length and needs no space test; upsize then gets 0 bytes but
    // still passes the dirty flag.
    if (old_size < end && check_wcache_and_may_reclaim(g_cachedir, db, end - old_size) < 0) {
        log_error("ino=%llu: check_wcache_and_may_reclaim, errno=%d", static_cast<ull>(ino),
                  ENOSPC);
        return ENOSPC;
    }
    // fallocate rejects a length of 0 with EINVAL, so an empty range skips it.
    if (length > 0 && fast_fallocate(fd, offset, length) < 0) {
        int e = failure_errno();
        log_error("ino=%llu: fast_fallocate, errno=%d", static_cast<ull>(ino), e);
        return e;
    }
    // Measured again and not taken from end, because a range inside the file leaves its length
    // unchanged.
    int64_t new_size = fget_filesize(fd);
    if (new_size < 0) {
        int e = failure_errno();
        log_error("ino=%llu: get_filesize, errno=%d", static_cast<ull>(ino), e);
        return e;
    }
    cachedb_data_t rec = charging_record();
    rec.value = new_size - old_size;
    rec.priority = priority;
    rec.dirty = 1;
    if (db->fops->upsize(db, ino, &rec) < 0) {
        int e = failure_errno();
        log_error("ino=%llu: upsize %lld bytes, errno=%d", static_cast<ull>(ino),
                  static_cast<ll>(rec.value), e);
        return e;
    }
    return 0;
}

// Sets the length in either direction and passes the change to the table as dirty bytes. Returns 0
// or an errno value. Going from 5000 to 2000 skips the space test and gives upsize -3000; going
// from 2000 to 5000 needs room for 3000 first.
int cache_ftruncate(file_t* db, uint64_t ino, uint64_t new_filesize, int fd) {
    log_info("%s: ino=%llu,new_filesize=%llu", "cache_ftruncate", static_cast<ull>(ino),
             static_cast<ull>(new_filesize));
    if (exceeds_int64(new_filesize)) {
        log_invalid(ino, "new_filesize", new_filesize);
        return set_errno(EINVAL);
    }
    int64_t wanted = static_cast<int64_t>(new_filesize);
    stat_write_lock lock;
    int64_t old_size = fget_filesize(fd);
    if (old_size < 0) {
        int e = failure_errno();
        log_error("ino=%llu: get_filesize, errno=%d", static_cast<ull>(ino), e);
        return set_errno(e);
    }
    int priority = db->fops->getpriority(db, ino);
    if (priority < 0) {
        int e = failure_errno();
        log_error("ino=%llu: get_priority, errno=%d", static_cast<ull>(ino), e);
        return set_errno(e);
    }
    // Neither operand is negative, so the subtraction cannot overflow.
    if (wanted - old_size > 0 &&
        check_wcache_and_may_reclaim(g_cachedir, db, wanted - old_size) < 0) {
        log_error("ino=%llu: check_wcache_and_may_reclaim, errno=%d", static_cast<ull>(ino),
                  ENOSPC);
        return set_errno(ENOSPC);
    }
    if (ftruncate(fd, wanted) < 0) {
        int e = failure_errno();
        log_error("ino=%llu: truncate, errno=%d", static_cast<ull>(ino), e);
        return set_errno(e);
    }
    int64_t new_size = fget_filesize(fd);
    if (new_size < 0) {
        int e = failure_errno();
        log_error("ino=%llu: get_filesize, errno=%d", static_cast<ull>(ino), e);
        return set_errno(e);
    }
    log_debug("ino=%llu: old_filesize=%lld, new_filesize=%lld", static_cast<ull>(ino),
              static_cast<ll>(old_size), static_cast<ll>(new_size));
    // Filled only after ftruncate succeeded, so a failed truncation changes no charge.
    cachedb_data_t rec = charging_record();
    rec.value = new_size - old_size;
    rec.priority = priority;
    rec.dirty = 1;
    if (db->fops->upsize(db, ino, &rec) < 0) {
        int e = failure_errno();
        log_error("ino=%llu: upsize %lld, errno=%d", static_cast<ull>(ino),
                  static_cast<ll>(rec.value), e);
        return set_errno(e);
    }
    return set_errno(0);
}

// Reserves room for clean content, so it is tested against the pin cache and the free space but
// not the write cache. Returns 1 when the file has to leave the pin cache or is not in it for
// falloc_type 2, otherwise 0, or -1 with errno.
int cache_allocate(file_t* db, uint64_t ino, int mode, uint64_t offset, uint64_t length,
                   uint8_t falloc_type) {
    log_debug("%s: ino=%llu,mode=%d,offset=%llu,length=%llu,falloc_type=%x", "cache_allocate",
              static_cast<ull>(ino), mode, static_cast<ull>(offset), static_cast<ull>(length),
              falloc_type);
    // Both values are known to be at most INT64_MAX when they are added, so the unsigned sum
    // cannot wrap around.
    if (exceeds_int64(offset) || exceeds_int64(length) ||
        offset + length > static_cast<uint64_t>(INT64_MAX)) {
        log_invalid(ino, "range", exceeds_int64(length) ? length : offset);
        return fail_with(EINVAL);
    }
    cstring_ptr path(path_from_cachedir_and_ino(g_cachedir, ino));
    if (!path) {
        int e = failure_errno();
        log_error("ino=%llu: path_from_cachedir_and_ino, errno=%d", static_cast<ull>(ino), e);
        return fail_with(e);
    }
    // Opened before the lock is taken, so that others do not wait on this; a missing file ends the
    // call here.
    int fd = open_cachefile(path.get(), O_WRONLY);
    if (fd < 0) {
        int e = failure_errno();
        log_error("ino=%llu: open, errno=%d", static_cast<ull>(ino), e);
        return fail_with(e);
    }
    path.reset();
    fd_closer closer(fd);  // closed after the lock is released
    stat_write_lock lock;

    // A dirty file had its space reserved and charged when it became dirty; charging it again here
    // would count it twice.
    int dirty = db->fops->getdirty(db, ino);
    if (dirty > 0) {
        log_debug("ino=%llu: file has been alloc by updirty", static_cast<ull>(ino));
        errno = 0;
        return 0;
    }
    if (dirty < 0) {
        int e = failure_errno();
        log_error("ino=%llu: get_dirty, errno=%d", static_cast<ull>(ino), e);
        return allocate_failed(e, 0);
    }
    int priority = db->fops->getpriority(db, ino);
    if (priority < 0) {
        int e = failure_errno();
        log_error("ino=%llu: get_priority, errno=%d", static_cast<ull>(ino), e);
        return allocate_failed(e, 0);
    }
    const int64_t off = static_cast<int64_t>(offset);
    const int64_t len = static_cast<int64_t>(length);
    uint8_t downgrade = 0;
    // Comes before the allocation because it may have to reclaim space for it, and because a
    // refusal must leave the file untouched.
    if (check_pcache_or_rcache_and_may_reclaim(db, ino, priority, len, falloc_type, &downgrade) <
        0) {
        log_error("ino=%llu: check_pcache_or_rcache_and_may_reclaim, errno=%d",
                  static_cast<ull>(ino), ENOSPC);
        return allocate_failed(ENOSPC, downgrade);
    }
    // Allocated space and not file length: content arrives in pieces, and the length alone would
    // not show what is really occupied.
    int64_t before = fget_allocsize(fd);
    if (before < 0) {
        int e = failure_errno();
        log_error("ino=%llu: get_allocsize, errno=%d", static_cast<ull>(ino), e);
        return allocate_failed(e, downgrade);
    }
    if (len > 0 && fast_fallocate(fd, off, len) < 0) {
        int e = failure_errno();
        log_error("ino=%llu: fast_fallocate, errno=%d", static_cast<ull>(ino), e);
        return allocate_failed(e, downgrade);
    }
    // The total the entry should account for; before is subtracted below so that upsize gets only
    // the difference. With before at 4096 and length 10000, the table is given 5904. For
    // falloc_type 1 the total is instead what the file really occupies after the allocation.
    int64_t charge = len;
    if (falloc_type == 1) {
        charge = fget_allocsize(fd);
        if (charge < 0) {
            int e = failure_errno();
            log_error("ino=%llu: get_allocsize, errno=%d", static_cast<ull>(ino), e);
            return allocate_failed(e, downgrade);
        }
    }
    log_debug(
        "ino=%llu: fallocate (offset, length)=(%llu,%llu), new=%lld, old=%lld, diff=%lld, "
        "dirty=%d, priority=%d, downgrade=%d",
        static_cast<ull>(ino), static_cast<ull>(offset), static_cast<ull>(length),
        static_cast<ll>(charge), static_cast<ll>(before), static_cast<ll>(charge - before), 0,
        priority, downgrade);
    cachedb_data_t rec = charging_record();
    rec.value = charge - before;
    rec.size = before;
    rec.priority = priority;
    rec.dirty = 0;
    rec.downgrade = downgrade;
    // A failed upsize does not return at once: the error is kept here and reported at the end,
    // after the last log line.
    int err = 0;
    if (db->fops->upsize(db, ino, &rec) < 0) {
        err = failure_errno();
        log_error("ino=%llu: upsize %lld bytes, errno=%d", static_cast<ull>(ino),
                  static_cast<ll>(rec.value), err);
    }
    // Changes only the answer: the record given to upsize above still holds the decision of the
    // pin-cache check.
    if (falloc_type == 2 && priority != kPinned) downgrade = 1;
    log_debug("ino=%llu: downgrade=%d", static_cast<ull>(ino), downgrade);
    // Set last, since the logging above may have changed errno.
    errno = err;
    return err ? -1 : downgrade;
}

// ---- dirty, priority and invalidation ---------------------------------------

int cache_fupdirty(file_t* db, uint64_t ino, uint64_t filesize, int fd) {
    log_info("%s: ino=%llu,filesize=%llu", "cache_fupdirty", static_cast<ull>(ino),
             static_cast<ull>(filesize));
    if (exceeds_int64(filesize)) {
        log_invalid(ino, "filesize", filesize);
        return set_errno(EINVAL);
    }
    // Turns a clean entry into a dirty one, charging its full size to the write cache. Returns 0
    // or an errno value.
    int64_t size = static_cast<int64_t>(filesize);
    stat_write_lock lock;
    int dirty = db->fops->getdirty(db, ino);
    // Already charged as dirty, so a repeated call succeeds without changing anything.
    if (dirty > 0) {
        log_debug("ino=%llu: file is dirty", static_cast<ull>(ino));
        return 0;
    }
    if (dirty < 0) {
        int e = failure_errno();
        log_error("ino=%llu: get_dirty, errno=%d", static_cast<ull>(ino), e);
        return set_errno(e);
    }
    // Tests the whole size and not just the growth, because none of a clean file's bytes are in
    // dirty_size yet.
    if (check_wcache_and_may_reclaim(g_cachedir, db, size) < 0) {
        log_error("ino=%llu: check_wcache_and_may_reclaim, errno=%d", static_cast<ull>(ino),
                  ENOSPC);
        return set_errno(ENOSPC);
    }
    // Done before setsize, so that if the space cannot be had the row stays clean.
    if (size != 0 && fast_fallocate(fd, 0, size) < 0) {
        int e = failure_errno();
        log_error("ino=%llu: fast_fallocate, errno=%d", static_cast<ull>(ino), e);
        return set_errno(e);
    }
    cachedb_data_t rec = charging_record();
    rec.size = size;
    if (db->fops->setsize(db, ino, &rec) < 0) {
        int e = failure_errno();
        log_error("ino=%llu: setsize, errno=%d", static_cast<ull>(ino), e);
        return set_errno(e);
    }
    return set_errno(0);
}

// For callers without an open descriptor: opens the file and leaves the rest, including the
// locking, to cache_fupdirty.
int cache_updirty(file_t* db, uint64_t ino, uint64_t filesize) {
    cstring_ptr path(path_from_cachedir_and_ino(g_cachedir, ino));
    if (!path) {
        int e = failure_errno();
        log_error("ino=%llu: path_from_cachedir_and_ino, errno=%d", static_cast<ull>(ino), e);
        return set_errno(e);
    }
    int fd = open_cachefile(path.get(), O_WRONLY);
    if (fd < 0) {
        int e = failure_errno();
        log_error("ino=%llu: open, errno=%d", static_cast<ull>(ino), e);
        return set_errno(e);
    }
    int result = cache_fupdirty(db, ino, filesize, fd);
    close(fd);
    // close may change errno, so it is set again from the saved result.
    return set_errno(result);
}

// Ends the dirty state of an entry. Returns 1 when a pinned file had to be downgraded, 0
// otherwise, or -1 with errno.
int cache_cleandirty(file_t* db, uint64_t ino, int64_t size, int64_t adjust, uint8_t kickable) {
    log_info("%s: ino=%llu,size=%llu,kickable=%x", "cache_cleandirty", static_cast<ull>(ino),
             static_cast<ull>(size), kickable);
    if (size < 0) {
        log_invalid(ino, "size", size);
        return fail_with(EINVAL);
    }
    stat_write_lock lock;
    int dirty = db->fops->getdirty(db, ino);
    // No charge has to move for a clean entry, so only the kickable flag is written and the result
    // of that is the answer.
    if (dirty == 0) {
        log_debug("ino=%llu: file is clean", static_cast<ull>(ino));
        lock.unlock();
        return db->fops->setkickable(db, ino, kickable);
    }
    if (dirty < 0) {
        int e = failure_errno();
        log_error("ino=%llu: get_dirty, errno=%d", static_cast<ull>(ino), e);
        return fail_with(e);
    }
    int priority = db->fops->getpriority(db, ino);
    if (priority < 0) {
        int e = failure_errno();
        log_error("ino=%llu: get_priority, errno=%d", static_cast<ull>(ino), e);
        return fail_with(e);
    }
    uint8_t downgrade = 0;
    // A pinned file's bytes go from the dirty sum to the pin sum here. If they do not fit, the
    // file is downgraded and the call still succeeds, because the entry must not stay dirty for
    // lack of pin-cache room.
    if (priority == kPinned && !noncache_mode() &&
        over_limit(g_stat.pcache_size, size, g_stat.pin_size)) {
        log_notice("ino=%llu: pin cache full, downgrade priority", static_cast<ull>(ino));
        downgrade = 1;
    }
    cachedb_data_t rec = charging_record();
    // value is size corrected by adjust, while rec.size keeps the plain size: size 1000 with
    // adjust -200 gives 800. Since size is not negative, only a positive adjust can overflow, and
    // the result then stops at INT64_MAX.
    int64_t charge;
    rec.value =
        __builtin_add_overflow(size, adjust, &charge) ? (adjust < 0 ? 0 : INT64_MAX) : charge;
    rec.size = size;
    rec.priority = priority;
    rec.downgrade = downgrade;
    // Any nonzero argument is stored as 1.
    rec.kickable = kickable != 0;
    if (db->fops->cleandirty(db, ino, &rec) < 0) {
        int e = failure_errno();
        log_error("ino=%llu: cleandirty, errno=%d", static_cast<ull>(ino), e);
        return fail_with(e);
    }
    log_debug("ino=%llu: downgrade=%d", static_cast<ull>(ino), downgrade);
    errno = 0;
    return downgrade;
}

// Returns 1 when a clean, non-empty file left the pin cache, so that the caller knows room came
// free there; 0 when nothing of the kind happened, including when there is no row; -1 with errno
// on failure.
int cache_setpriority(file_t* db, uint64_t ino, uint8_t priority) {
    log_debug("%s: ino=%llu", "cache_setpriority", static_cast<ull>(ino));
    stat_write_lock lock;
    int64_t size = 0;
    int old_priority = 0;
    int dirty = 0;
    int found = read_entry(db, ino, &size, &old_priority, &dirty);
    if (found < 0) log_read_entry_failure(ino);
    if (found <= 0) return found;
    if (priority == old_priority) {
        errno = 0;
        return 0;
    }
    // A dirty file is not in the pin sum yet, so pinning it is not limited here; cache_cleandirty
    // makes that test once the file becomes clean. A full pin cache is a refusal here, not a
    // downgrade.
    if (priority == kPinned && !dirty && !noncache_mode() &&
        check_pcache_or_rcache_and_may_reclaim(size) < 0) {
        log_error("ino=%llu: check_pcache_or_rcache_and_may_reclaim, errno=%d",
                  static_cast<ull>(ino), ENOSPC);
        return fail_with(ENOSPC);
    }
    cachedb_data_t rec = charging_record();
    // The table gets the old priority next to the new one, so that the pin charge can be moved
    // accordingly.
    rec.value = old_priority;
    rec.size = size;
    rec.priority = priority;
    rec.dirty = dirty;
    if (db->fops->setpriority(db, ino, &rec) < 0) {
        int e = failure_errno();
        log_error("ino=%llu: setpriority, errno=%d", static_cast<ull>(ino), e);
        return fail_with(e);
    }
    errno = 0;
    return was_pinned_clean(size, old_priority, dirty) && priority != kPinned;
}

// Empties an entry but keeps its row, under the given mtime. Returns 1 when this freed pin-cache
// room, 0 otherwise or when there is no row, or -1 with errno.
int cache_invalidate(file_t* db, uint64_t ino, int64_t mtime) {
    log_info("%s: ino=%llu", "cache_invalidate", static_cast<ull>(ino));
    stat_write_lock lock;
    int64_t size = 0;
    int priority = 0;
    int dirty = 0;
    int found = read_entry(db, ino, &size, &priority, &dirty);
    if (found < 0) log_read_entry_failure(ino);
    if (found <= 0) return found;
    cachedb_data_t rec = charging_record();
    rec.value = static_cast<int64_t>(ino);
    rec.size = size;
    rec.mtime = mtime;
    rec.priority = priority;
    rec.dirty = dirty;
    // If the process dies after this step, the row is still known as not emptied, and
    // finish_interrupted_emptying deals with the file at the next start.
    if (db->fops->invalidate(db, &rec) < 0) {
        int e = failure_errno();
        log_error("ino=%llu: reinsert, errno=%d", static_cast<ull>(ino), e);
        return fail_with(e);
    }
    if (truncate_cachefile(ino) < 0) return -1;
    // Reported only once the file is really empty; after a failed truncation the row stays on the
    // list for the next start.
    db->fops->emptied(db, ino);
    errno = 0;
    return was_pinned_clean(size, priority, dirty);
}

// Removes row and file for good. The return values are those of cache_invalidate.
int cache_delete(file_t* db, uint64_t ino) {
    log_info("%s: ino=%llu", "cache_delete", static_cast<ull>(ino));
    stat_write_lock lock;
    int64_t size = 0;
    int priority = 0;
    int dirty = 0;
    int found = read_entry(db, ino, &size, &priority, &dirty);
    if (found < 0) log_read_entry_failure(ino);
    if (found <= 0) return found;
    cachedb_data_t rec = charging_record();
    rec.size = size;
    rec.priority = priority;
    rec.dirty = dirty;
    // If the row cannot be removed, the file has not been touched and the entry stays whole.
    if (db->fops->unlink(db, ino, &rec) < 0) {
        int e = failure_errno();
        log_error("ino=%llu: unlink, errno=%d", static_cast<ull>(ino), e);
        return fail_with(e);
    }
    if (delete_cachefile(ino) < 0) return -1;
    errno = 0;
    return was_pinned_clean(size, priority, dirty);
}

// ---- space requests, pin-cache kick, start-up ---------------------------------

int cache_request_space(file_t* db, uint64_t ino, int64_t size) {
    log_debug("%s: ino=%llu,size=%llu", "cache_request_space", static_cast<ull>(ino),
              static_cast<ull>(size));
    if (size < 0) {
        log_invalid(ino, "size", size);
        return set_errno(EINVAL);
    }
    stat_write_lock lock;
    int priority = db->fops->getpriority(db, ino);
    if (priority < 0) {
        int e = failure_errno();
        log_error("ino=%llu: get_priority, errno=%d", static_cast<ull>(ino), e);
        return set_errno(e);
    }
    if (check_wcache_and_may_reclaim(g_cachedir, db, size) < 0) {
        int e = failure_errno();
        log_error("ino=%llu: check_wcache_and_may_reclaim, errno=%d", static_cast<ull>(ino), e);
        return set_errno(e);
    }
    // Asks the writer to slow down before the write cache is full. With a write cache of 1024 MiB
    // and 823 MiB dirty, a 1 MiB request would leave 200 MiB and gets EAGAIN; at 822 MiB dirty it
    // would leave 201 and passes. Nothing has been charged at this point, so the request can
    // simply be repeated.
    if (size == kThrottledRequest &&
        g_stat.wcache_size - size - g_stat.dirty_size <= kLowWatermark) {
        log_warn(
            "ino=%llu: write_cache is lower than low watermark, wcache_size=%llu, "
            "dirty_size=%llu, low_watermark=%llu, request_size=%llu",
            static_cast<ull>(ino), static_cast<ull>(g_stat.wcache_size),
            static_cast<ull>(g_stat.dirty_size), static_cast<ull>(kLowWatermark),
            static_cast<ull>(kThrottledRequest));
        return set_errno(EAGAIN);
    }
    cachedb_data_t rec = charging_record();
    rec.value = size;
    rec.priority = priority;
    rec.dirty = 1;
    if (db->fops->upsize(db, ino, &rec) < 0) {
        int e = failure_errno();
        log_error("ino=%llu: upsize, size=%llu, errno=%d", static_cast<ull>(ino),
                  static_cast<ull>(size), e);
        return set_errno(e);
    }
    return set_errno(0);
}

// Takes size bytes off the entry's charge and leaves the file alone. Returns 0 or an errno value.
int cache_reclaim_space(file_t* db, uint64_t ino, int64_t size) {
    log_info("%s: ino=%llu,size=%llu", "cache_reclaim_space", static_cast<ull>(ino),
             static_cast<ull>(size));
    if (size < 0) {
        log_invalid(ino, "size", size);
        return set_errno(EINVAL);
    }
    stat_write_lock lock;
    cachedb_data_t rec = charging_record();
    rec.value = size;
    int result = 0;
    if (db->fops->downsize(db, ino, &rec) < 0) {
        result = failure_errno();
        log_error("ino=%llu: downsize, size=%llu,errno=%d", static_cast<ull>(ino),
                  static_cast<ull>(size), result);
    }
    return set_errno(result);
}

// Answers with the write-cache limit in out[0] and the dirty bytes in out[1].
int cache_statfs(file_t* db, int64_t out[2]) {
    stat_write_lock lock;
    // The figures are measured again only if the table was flagged since the last time, which
    // keeps repeated queries cheap. The lock is held for writing because stat_cache is handed
    // g_stat to update.
    if (db->accessed) {
        stat_cache(db, g_cachedir, &g_stat);
        db->accessed = 0;
    }
    out[0] = g_stat.wcache_size;
    out[1] = g_stat.dirty_size;
    return 0;
}

// Moves files from the pin cache to the read cache when the pin sum is over its limit. Returns the
// number of the list written, 0 when there was nothing to do, or -1 with errno.
int cache_check_pin_full(file_t* db) {
    stat_write_lock lock;
    // Measured again regardless of db->accessed, since the limit itself may have changed.
    stat_cache(db, g_cachedir, &g_stat);
    db->accessed = 0;
    if (g_stat.pin_size <= g_stat.pcache_size) return 0;
    // Only the excess is asked for: with a pin sum of 120 and a limit of 100, 20 bytes have to go.
    int result = create_kicked_list(db, g_stat.pin_size - g_stat.pcache_size);
    if (result < 0 && errno != 0) return -1;
    return result;
}

// Start-up sequence; returns 0 or an errno value. It takes no lock of its own, because the corrupt
// entries are removed through cache_invalidate, which takes it for each of them. The first two
// steps only log their failures; the later ones end the start-up.
int cache_init(file_t* db) {
    remove_stale_lists();
    finish_interrupted_emptying(db);  // before any invalidation below marks rows anew
    if (delete_corrupt_cache(db) != 0) {
        int e = failure_errno();
        log_error("delete_corrupt_cache, errno=%d", e);
        return set_errno(e);
    }
    // Collected after the corrupt entries were invalidated, so that the list reflects the table as
    // that step left it.
    if (get_resend_list(db) < 0) {
        int e = failure_errno();
        log_error("get_resend_list, errno=%d", e);
        return set_errno(e);
    }
    if (stat_cache(db, g_cachedir, &g_stat) < 0) return set_errno(failure_errno());
    int64_t dirty = 0;
    int64_t pin = 0;
    // Summed after the invalidations above, so that the totals already include what those changed.
    if (sum_size(db, kSumDirty, &dirty) < 0 || sum_size(db, kSumPin, &pin) < 0) {
        log_error("sum dirty/pin size, errno=%d", EIO);
        return set_errno(EIO);
    }
    // Set after stat_cache, so the sums taken from the rows are the ones that stand; later
    // operations only add to them or take from them.
    g_stat.dirty_size = dirty;
    g_stat.pin_size = pin;
    return set_errno(0);
}
