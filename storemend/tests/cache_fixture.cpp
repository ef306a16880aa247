/*
 * Gives a cache test its own directory, database and log, and puts the library's process-wide
 * state into a known condition around it. SetUp points g_cache_os at a per-fixture copy of the
 * system-call table, so a test can replace statvfs or fallocate without touching the defaults, and
 * TearDown puts the globals back. The set-up helpers create entries through the library's own
 * calls, while the inspection helpers read the table with plain SQL and the cache files with stat.
 * Comparing the two views with g_stat is how accounting errors show up. Log checks see just the
 * text written since the last clear_log.
 */
#include "cache_fixture.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "cache/handler.h"
#include "zbcommon/confs.h"
#include "zbcommon/log.h"
#include "zbcommon/status.h"

namespace cache_test {

namespace {

// Held globally because the replaced statvfs entry is a plain function with no context argument.
// The test owns the object.
FakeFs* g_fake_fs = nullptr;
int g_fallocate_errno = 0;

int fake_statvfs(const char*, struct statvfs* buf) {
    // Counted before the failure check, so failed calls count too.
    g_fake_fs->calls++;
    if (g_fake_fs->fail_errno) {
        errno = g_fake_fs->fail_errno;
        return -1;
    }
    *buf = {};
    // Both sizes are 4096, so a test's block counts convert simply: bavail 6400 is 26214400 bytes,
    // exactly the 25 MiB that is_free_space_enough keeps free.
    buf->f_bsize = 4096;
    buf->f_frsize = 4096;
    buf->f_blocks = g_fake_fs->blocks;
    buf->f_bfree = g_fake_fs->bfree;
    buf->f_bavail = g_fake_fs->bavail;
    return 0;
}

// With an errno of zero the call passes through to the default operation, so fail_fallocate(0)
// ends the simulated failure.
int failing_fallocate(int fd, int mode, off_t offset, off_t len) {
    if (g_fallocate_errno) {
        errno = g_fallocate_errno;
        return -1;
    }
    return cache_os_default.fallocate(fd, mode, offset, len);
}

// Cleared field by field because assigning a whole record would also overwrite the lock.
void reset_stat() {
    g_stat.dirty_ratio = 0;
    g_stat.pin_ratio = 0;
    g_stat.total_size = 0;
    g_stat.wcache_size = 0;
    g_stat.pcache_size = 0;
    g_stat.metadata_size = 0;
    g_stat.free_size = 0;
    g_stat.dirty_size = 0;
    g_stat.clean_size = 0;
    g_stat.pin_size = 0;
    g_stat.reserved = 0;
}

}  // namespace

void CacheFixture::SetUp() {
    // Taken before the log and database are opened, as the baseline for the leak check in
    // TearDown.
    fds_before_ = ferry_test::count_open_fds();
    cachedir_ = cache_root();
    ASSERT_TRUE(mkdir(cachedir_.c_str(), 0755) == 0 || errno == EEXIST) << strerror(errno);
    dbpath_ = tmp_ / "cache.db";
    ASSERT_EQ(
        zb_log_create((tmp_ / "general.log").c_str(), KLOG_DEBUG, 64 << 20, 1, KLOG_TYPE_GENERAL),
        0);
    // Borrows the string's buffer, so cachedir_ must not change while the library uses it.
    g_cachedir = cachedir_.c_str();
    g_zb_mode = ZB_CACHEMODE;
    g_kicked_list_no = 0;
    // Has to come before set_limits below, whose limits it would zero.
    reset_stat();
    os_ = cache_os_default;
    g_cache_os = &os_;
    g_fallocate_errno = 0;
    db_ = file_open(dbpath_.c_str(), &cachedb_operations, "rw", 0, nullptr);
    ASSERT_NE(db_, nullptr) << strerror(errno);
    // Room for everything unless a test says otherwise.
    set_limits(int64_t{1} << 40, int64_t{1} << 40);
}

void CacheFixture::TearDown() {
    file_close(db_);
    db_ = nullptr;
    // os_ is a member of the fixture, so the global pointer must not outlive it.
    g_cache_os = &cache_os_default;
    g_fake_fs = nullptr;
    g_cachedir = nullptr;
    g_zb_mode = ZB_CACHEMODE;
    reset_stat();
    zb_log_destroy();
    g_zlog_level = -1;
    // Checked last, once the database and the log have been closed.
    EXPECT_EQ(ferry_test::count_open_fds(), fds_before_) << "descriptor leaked";
}

// Files are spread over subdirectories by the low byte of the inode number in hex: 258 gives
// "/02/258".
std::string CacheFixture::path_of(uint64_t ino) const {
    char name[32];
    snprintf(name, sizeof name, "/%02x/%llu", static_cast<unsigned>(ino % 256),
             static_cast<unsigned long long>(ino));
    return cachedir_ + name;
}

// Uses EXPECT because a fatal ASSERT needs a function returning void. Without a matching row the
// default-constructed Row comes back.
Row CacheFixture::row(uint64_t ino) const {
    Row r;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_->db,
                                 "SELECT size, dirty, priority, state, kickable, mtime FROM items"
                                 " WHERE ino = ?;",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(ino));
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        r.size = sqlite3_column_int64(stmt, 0);
        r.dirty = sqlite3_column_int(stmt, 1);
        r.priority = sqlite3_column_int(stmt, 2);
        r.state = sqlite3_column_int(stmt, 3);
        r.kickable = sqlite3_column_int(stmt, 4);
        r.mtime = sqlite3_column_int64(stmt, 5);
        r.exists = true;
    }
    sqlite3_finalize(stmt);
    return r;
}

int64_t CacheFixture::sql_value(const std::string& sql) const {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_->db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    // -1 stands for "no row", so avoid queries that may yield -1 themselves; an SQL NULL reads as
    // 0.
    int64_t v = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) v = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return v;
}

void CacheFixture::exec(const std::string& sql) const {
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db_->db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
        << sql << ": " << (msg ? msg : "");
    sqlite3_free(msg);
}

// SUM over no rows is NULL; COALESCE turns it into the 0 that g_stat holds for an empty table.
int64_t CacheFixture::dirty_sum() const {
    return sql_value("SELECT COALESCE(SUM(size), 0) FROM items WHERE dirty != 0;");
}

// A dirty row of priority 3 counts as dirty and not as pinned, so no row enters both sums.
int64_t CacheFixture::pin_sum() const {
    return sql_value("SELECT COALESCE(SUM(size), 0) FROM items WHERE dirty = 0 AND priority = 3;");
}

::testing::AssertionResult CacheFixture::accounting_holds() const {
    int64_t d = dirty_sum();
    int64_t p = pin_sum();
    if (g_stat.dirty_size == d && g_stat.pin_size == p) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "dirty_size " << g_stat.dirty_size << " vs table " << d
                                         << ", pin_size " << g_stat.pin_size << " vs table " << p;
}

void CacheFixture::make_clean(uint64_t ino, uint8_t priority, int64_t bytes) {
    int mode = g_zb_mode;
    g_zb_mode = ZB_NONCACHEMODE;  // no space decision for the set-up
    ASSERT_EQ(cache_insert(db_, ino, 1000, priority, 0, CACHE_FULL_CACHED), 0);
    if (bytes > 0) {
        ASSERT_EQ(cache_allocate(db_, ino, 0, 0, bytes, 0), 0);
    }
    g_zb_mode = mode;
}

void CacheFixture::make_dirty(uint64_t ino, uint8_t priority, int64_t bytes) {
    int mode = g_zb_mode;
    g_zb_mode = ZB_NONCACHEMODE;
    // Inserted as clean first; the cache_updirty call then makes it dirty with its size.
    ASSERT_EQ(cache_insert(db_, ino, 1000, priority, 0, CACHE_FULL_CACHED), 0);
    ASSERT_EQ(cache_updirty(db_, ino, bytes), 0);
    g_zb_mode = mode;
}

// -1 tells a missing file from an empty one, which gives 0.
int64_t CacheFixture::file_size(uint64_t ino) const {
    struct stat st;
    return stat(path_of(ino).c_str(), &st) == 0 ? st.st_size : -1;
}

// st_blocks counts 512-byte units whatever the file system's block size, so this shows allocated
// space, which differs from file_size for sparse files.
int64_t CacheFixture::file_blocks_bytes(uint64_t ino) const {
    struct stat st;
    return stat(path_of(ino).c_str(), &st) == 0 ? st.st_blocks * 512 : -1;
}

bool CacheFixture::file_present(uint64_t ino) const {
    return ferry_test::file_exists(path_of(ino));
}

// Writes the limits directly; a later stat_cache recomputes them from the ratios, which SetUp left
// at zero.
void CacheFixture::set_limits(int64_t wcache, int64_t pcache) {
    g_stat.wcache_size = wcache;
    g_stat.pcache_size = pcache;
}

// Keeps the pointer, so `fs` must live as long as calls can reach it, and changes to its figures
// show in the next call.
void CacheFixture::use_fake_fs(FakeFs* fs) {
    g_fake_fs = fs;
    os_.statvfs = fake_statvfs;
}

void CacheFixture::fail_fallocate(int e) {
    g_fallocate_errno = e;
    os_.fallocate = failing_fallocate;
}

std::string CacheFixture::log_text() const {
    std::string all = ferry_test::read_file(tmp_ / "general.log");
    // The comparison guards substr, which throws when the offset lies beyond the end.
    return log_seen_ < all.size() ? all.substr(log_seen_) : std::string();
}

bool CacheFixture::logged(const std::string& text) const {
    return log_text().find(text) != std::string::npos;
}

bool CacheFixture::logged_by(const std::string& source, const std::string& function,
                             const std::string& text) const {
    std::string all = log_text();
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(start, end - start);
        size_t at = line.find(" " + source + ":");
        if (at != std::string::npos) {
            size_t fn = line.find(' ', at + 1);
            if (fn != std::string::npos &&
                line.compare(fn + 1, function.size() + 1, function + " ") == 0 &&
                line.find(text, fn) != std::string::npos)
                return true;
        }
        start = end + 1;
    }
    return false;
}

void CacheFixture::clear_log() {
    // Moves the offset and leaves the file alone, since the logger still has it open.
    log_seen_ = ferry_test::read_file(tmp_ / "general.log").size();
}

}  // namespace cache_test
