// Dirty, priority and invalidation state; creation; bad input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "cache/handler.h"
#include "cache_fixture.h"
#include "zbcommon/confs.h"
#include "zbcommon/status.h"

namespace cache_test {
namespace {

using CacheStateTest = CacheFixture;

// Drives the cache's public operations through changes of state: dirty to clean, between
// priorities, cached to invalidated, and from no row to a new one. Tests first build rows and
// files with the fixture's helpers, then set limits relative to the bytes already charged, then
// call an operation. Afterwards they compare the row, the file, the result with errno, and the
// log, and usually ask accounting_holds whether the sums still agree. The order matters, since
// limits taken before the setup would not describe the room that is really left.
TEST_F(CacheStateTest, CleaningAPinnedFileThatNoLongerFitsDowngradesIt) {
    make_dirty(1, 3, 8192);
    make_dirty(2, 3, 8192);
    make_clean(3, 3, 4096);
    // The dirty rows are not charged to the pin cache yet, so the limit leaves 8192 bytes for
    // files cleaned from here on.
    set_limits(int64_t{1} << 40, g_stat.pin_size + 8192);
    // The cleaned size is 8192 - 4096 = 4096, which leaves 4096 of the 8192 bytes of room. The
    // 8192 bytes of file 2 then no longer fit.
    EXPECT_EQ(cache_cleandirty(db_, 1, 8192, -4096, 1), 0);  // fits: stays pinned
    EXPECT_EQ(row(1).priority, 3);
    EXPECT_EQ(row(1).size, 4096);  // size + adjust
    EXPECT_EQ(row(1).dirty, 0);
    EXPECT_TRUE(accounting_holds());

    // A result of 1 tells the caller that the file was cleaned but lost its pin. That is not an
    // error, so errno is 0.
    EXPECT_EQ(cache_cleandirty(db_, 2, 8192, 0, 0), 1);  // no room left
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(row(2).priority, 2);
    EXPECT_EQ(row(2).kickable, 0);
    EXPECT_TRUE(logged("ino=2: pin cache full, downgrade priority"));
    EXPECT_TRUE(accounting_holds());

    // The pin cache still has just 4096 bytes of room, yet in this mode the 8192-byte file keeps
    // priority 3 and the call returns 0.
    g_zb_mode = ZB_NONCACHEMODE;
    make_dirty(4, 3, 8192);
    EXPECT_EQ(cache_cleandirty(db_, 4, 8192, 0, 1), 0);
    EXPECT_EQ(row(4).priority, 3);
    EXPECT_TRUE(accounting_holds());
}

TEST_F(CacheStateTest, CleaningACleanFileOnlySetsItsKickableFlag) {
    make_clean(1, 2, 4096);
    Row before = row(1);
    // The size of 100 must be ignored: the row is already clean, and applying it would shrink a
    // 4096-byte file.
    EXPECT_EQ(cache_cleandirty(db_, 1, 100, 0, 0), 0);
    Row after = row(1);
    EXPECT_EQ(after.kickable, 0);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.priority, before.priority);
    EXPECT_TRUE(logged("ino=1: file is clean"));
}

TEST_F(CacheStateTest, PriorityChangesMoveCleanBytesInAndOutOfThePinCache) {
    make_clean(1, 2, 100);
    make_dirty(2, 2, 100);
    make_clean(3, 3, 100);
    make_clean(4, 3, 0);
    // Row 1 holds 100 bytes, one more than the room, so pinning it fails. The limit is set after
    // the rows are made, so row 3's pinned bytes are already counted in it.
    set_limits(int64_t{1} << 40, g_stat.pin_size + 99);  // room for 99 more pinned bytes
    struct Case {
        const char* name;
        uint64_t ino;
        uint8_t priority;
        int result;
        int err;
        int priority_after;
    };
    // A result of 1 means that bytes left the pin cache, as when row 3 is unpinned. The empty row
    // 4 moves none and gives 0. Row 2 can be pinned despite the limit because its bytes stay
    // charged as dirty. A missing row is no error here, and row() shows its priority as -1.
    const std::vector<Case> cases = {
        {"the same priority", 1, 2, 0, 0, 2},
        {"pinning a clean file that does not fit", 1, 3, -1, ENOSPC, 2},
        {"pinning a dirty file", 2, 3, 0, 0, 3},
        {"unpinning a clean file", 3, 2, 1, 0, 2},
        {"unpinning an empty file", 4, 1, 0, 0, 1},
        {"no row", 77, 3, 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A stale errno is planted so that the cases expecting 0 prove the call clears it on
        // success.
        errno = EINTR;
        EXPECT_EQ(cache_setpriority(db_, c.ino, c.priority), c.result);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(row(c.ino).priority, c.priority_after);
        EXPECT_TRUE(accounting_holds());
    }
    EXPECT_TRUE(logged_by("cache/handler", "check_pcache_or_rcache_and_may_reclaim",
                          "pcache: No space left on device"));
    // 28 is ENOSPC on Linux, the same error the caller sees in errno.
    EXPECT_TRUE(logged_by("cache/handler", "cache_setpriority",
                          "ino=1: check_pcache_or_rcache_and_may_reclaim, errno=28"));
}

TEST_F(CacheStateTest, InvalidateEmptiesTheFileAndDeleteRemovesIt) {
    make_clean(1, 3, 4096);
    make_clean(2, 3, 4096);
    make_dirty(3, 3, 4096);
    make_clean(4, 2, 4096);
    ASSERT_EQ(unlink(path_of(2).c_str()), 0);  // its file is already gone

    // The result is 1 when clean pinned bytes were given up, and 0 for the dirty file 3 and the
    // unpinned file 4.
    EXPECT_EQ(cache_invalidate(db_, 1, 555), 1);
    EXPECT_TRUE(file_present(1));
    EXPECT_EQ(file_size(1), 0);
    EXPECT_EQ(row(1).size, 0);
    EXPECT_EQ(row(1).state, CACHE_NONCACHED);
    EXPECT_EQ(row(1).mtime, 555);
    // A missing file does not fail the call; the row's pinned bytes are still released and
    // reported.
    EXPECT_EQ(cache_invalidate(db_, 2, 0), 1);
    EXPECT_EQ(cache_invalidate(db_, 3, 0), 0);  // dirty: not in the pin cache
    EXPECT_EQ(cache_delete(db_, 4), 0);
    EXPECT_FALSE(file_present(4));
    EXPECT_FALSE(row(4).exists);
    EXPECT_EQ(cache_delete(db_, 1), 0);  // invalidated: nothing left pinned
    EXPECT_FALSE(file_present(1));
    EXPECT_TRUE(accounting_holds());

    ASSERT_EQ(create_parent(path_of(50).c_str()), 0);
    // A file at a cache path without a row does not belong to the cache, so both calls return 0
    // and its 8 bytes stay.
    ferry_test::write_file(path_of(50), "not ours");
    EXPECT_EQ(cache_invalidate(db_, 50, 0), 0);
    EXPECT_EQ(cache_delete(db_, 50), 0);
    EXPECT_EQ(file_size(50), 8);
}

TEST_F(CacheStateTest, InsertEmptiesAnExistingFileAndLeavesNoFileWhenTheRowFails) {
    ASSERT_EQ(mkdir((cachedir_ + "/01").c_str(), 0755), 0);
    // Stale content at the path must not show through a new row, whose file has to start empty.
    ferry_test::write_file(path_of(1), std::string(10000, 'x'));
    EXPECT_EQ(cache_insert(db_, 1, 1234, 2, 0, CACHE_FULL_CACHED), 0);
    EXPECT_EQ(file_size(1), 0);
    EXPECT_EQ(row(1).mtime, 1234);

    // A table opened read-only refuses the row.
    TablePtr ro(file_open(dbpath_.c_str(), &cachedb_operations, "r", 0, nullptr));
    ASSERT_NE(ro, nullptr);
    // This failure comes after the path can be formed, at the row itself. The file must then be
    // gone, since a file without a row would be left alone by cache_delete. The same error code is
    // returned and left in errno.
    int e = cache_insert(ro.get(), 2, 1, 2, 0, CACHE_FULL_CACHED);
    EXPECT_NE(e, 0);
    EXPECT_EQ(errno, e);
    EXPECT_FALSE(file_present(2));
    EXPECT_TRUE(logged("ino=2: insert, errno=" + std::to_string(e)));
}

TEST_F(CacheStateTest, UpdirtyChargesTheWholeFileOnceAndPreallocatesIt) {
    make_clean(1, 3, 4096);
    // The whole new size, 65536 bytes, is charged as dirty and the 4096 clean bytes leave the pin
    // cache; charging the growth alone would break the accounting.
    EXPECT_EQ(cache_updirty(db_, 1, 65536), 0);
    EXPECT_EQ(row(1).dirty, 1);
    EXPECT_EQ(row(1).size, 65536);
    EXPECT_EQ(file_blocks_bytes(1), 65536);
    EXPECT_TRUE(accounting_holds());
    set_limits(0, 0);  // a dirty file is not tested again
    // With both limits at 0 a new charge could not fit. The call succeeds because the row is
    // already dirty, and the 1 GiB size is ignored.
    EXPECT_EQ(cache_updirty(db_, 1, 1 << 30), 0);
    EXPECT_EQ(row(1).size, 65536);
    EXPECT_TRUE(logged("ino=1: file is dirty"));
}

// Every operation refuses bad input with an errno and a log line, and leaves
// the table and the accounting as they were.
TEST_F(CacheStateTest, BadInputIsAnErrnoResultWithALogLine) {
    make_clean(1, 3, 4096);
    make_dirty(2, 2, 4096);
    int fd = open(path_of(1).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint64_t none = 999;  // no row (its file exists)
    // The file is created so that the cases fail for want of a row and not for want of a file.
    ASSERT_EQ(create_parent(path_of(none).c_str()), 0);
    ferry_test::write_file(path_of(none), "");
    // Two conventions are in use: some operations return the errno value itself, while
    // cache_allocate and cache_cleandirty return -1 and leave the reason in errno. The table
    // therefore keeps the result and errno apart.
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;  // what the call returns
        int err;
        std::string line;
    };
    // On Linux 61 is ENODATA and 22 is EINVAL. UINT64_MAX read as a signed 64-bit number is -1,
    // which is why the two oversized cases log -1 and are refused as negative.
    const std::vector<Case> cases = {
        {"fallocate, no row", [&] { return cache_fallocate(db_, none, 0, 0, 10, fd); }, ENODATA,
         ENODATA, "ino=999: get_priority, errno=61"},
        {"ftruncate, no row", [&] { return cache_ftruncate(db_, none, 10, fd); }, ENODATA, ENODATA,
         "ino=999: get_priority, errno=61"},
        {"allocate, no row", [&] { return cache_allocate(db_, none, 0, 0, 10, 0); }, -1, ENODATA,
         "ino=999: get_dirty, errno=61"},
        {"updirty, no row", [&] { return cache_updirty(db_, none, 10); }, ENODATA, ENODATA,
         "ino=999: get_dirty, errno=61"},
        {"cleandirty, no row", [&] { return cache_cleandirty(db_, none, 10, 0, 1); }, -1, ENODATA,
         "ino=999: get_dirty, errno=61"},
        {"request_space, no row", [&] { return cache_request_space(db_, none, 10); }, ENODATA,
         ENODATA, "ino=999: get_priority, errno=61"},
        {"reclaim_space, no row", [&] { return cache_reclaim_space(db_, none, 10); }, ENODATA,
         ENODATA, "ino=999: downsize, size=10,errno=61"},
        {"fallocate, negative length", [&] { return cache_fallocate(db_, 1, 0, 0, -10, fd); },
         EINVAL, EINVAL, "ino=1: invalid range -10, errno=22"},
        {"request_space, negative size", [&] { return cache_request_space(db_, 1, -10); }, EINVAL,
         EINVAL, "ino=1: invalid size -10, errno=22"},
        {"reclaim_space, negative size", [&] { return cache_reclaim_space(db_, 2, -10); }, EINVAL,
         EINVAL, "ino=2: invalid size -10, errno=22"},
        {"cleandirty, negative size", [&] { return cache_cleandirty(db_, 2, -10, 0, 1); }, -1,
         EINVAL, "ino=2: invalid size -10, errno=22"},
        {"ftruncate, size beyond int64", [&] { return cache_ftruncate(db_, 1, UINT64_MAX, fd); },
         EINVAL, EINVAL, "ino=1: invalid new_filesize -1, errno=22"},
        {"allocate, length beyond int64",
         [&] { return cache_allocate(db_, 1, 0, 0, UINT64_MAX, 0); }, -1, EINVAL,
         "ino=1: invalid range -1, errno=22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is cleared per case, as an earlier case with the same message would otherwise
        // satisfy the check.
        clear_log();
        Row r1 = row(1), r2 = row(2);
        errno = 0;
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(errno, c.err);
        EXPECT_TRUE(logged("ERROR cache/handler:")) << log_text();
        EXPECT_TRUE(logged(c.line)) << log_text();
        // A refused call must not create the missing row as a side effect.
        EXPECT_FALSE(row(none).exists);
        EXPECT_EQ(row(1).size, r1.size);
        EXPECT_EQ(row(2).size, r2.size);
        EXPECT_TRUE(accounting_holds());
    }
    close(fd);

    // No cache directory: no path can be formed.
    g_cachedir = nullptr;
    const std::vector<std::pair<const char*, std::function<int()>>> pathless = {
        {"insert", [&] { return cache_insert(db_, 5, 0, 2, 0, CACHE_FULL_CACHED); }},
        {"allocate", [&] { return cache_allocate(db_, 1, 0, 0, 10, 0) < 0 ? errno : 0; }},
        {"updirty", [&] { return cache_updirty(db_, 1, 10); }},
    };
    for (const auto& [name, call] : pathless) {
        SCOPED_TRACE(name);
        clear_log();
        EXPECT_EQ(call(), EINVAL);
        EXPECT_TRUE(logged("path_from_cachedir_and_ino, errno=22")) << log_text();
    }
    clear_log();
    EXPECT_EQ(cache_invalidate(db_, 1, 0), -1);  // the row goes first; the file is kept
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(logged("ino=1: path_from_top_cachedir_and_ino, errno=22"));
    EXPECT_FALSE(row(5).exists);
    // The directory is restored before the final checks. The file still has its 4096 bytes
    // although the row was already invalidated.
    g_cachedir = cachedir_.c_str();
    EXPECT_EQ(file_size(1), 4096);
    EXPECT_TRUE(accounting_holds());
}

}  // namespace
}  // namespace cache_test
