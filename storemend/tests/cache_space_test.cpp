// Space decisions: the write cache for writes and reservations, the pin and
// read cache for downloads, the mount mode, the preallocation fallback and
// the low-watermark throttle.
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "cache/handler.h"
#include "cache_fixture.h"
#include "zbcommon/confs.h"
#include "zbcommon/status.h"

namespace cache_test {
namespace {

using CacheSpaceTest = CacheFixture;

constexpr int64_t kMiB = 1 << 20;

// Opens without O_CREAT, so the entry must have been made first.
int open_cachefile(const std::string& path) {
    return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

TEST_F(CacheSpaceTest, WriteCacheTakesGrowthUpToItsLimitUnlessTheMountCachesNothing) {
    make_dirty(9, 2, 1000);  // dirty bytes already in the write cache
    // A case fixes the distance to the limit and not the limit itself, because accepted calls
    // raise dirty_size from one case to the next.
    struct Case {
        const char* name;
        std::function<int(file_t*, uint64_t, int)> op;
        int64_t growth;  // dirty bytes the call asks for
        int64_t room;    // wcache_size - (dirty_size + growth)
        int mode;
        int expect;
        int64_t length;  // file length after an accepted call
    };
    // Offset 4096 plus length 4096 ends at 8192, which is 4096 bytes past the end of the 4096-byte
    // file.
    auto fallocate_end = [](file_t* db, uint64_t ino, int fd) {
        return cache_fallocate(db, ino, 0, 4096, 4096, fd);
    };
    // The range ends at 2048, inside the file, so nothing grows and even a limit far below the
    // present dirty bytes does not matter.
    auto fallocate_inside = [](file_t* db, uint64_t ino, int fd) {
        return cache_fallocate(db, ino, 0, 0, 2048, fd);
    };
    auto truncate_up = [](file_t* db, uint64_t ino, int fd) {
        return cache_ftruncate(db, ino, 8192, fd);
    };
    auto truncate_down = [](file_t* db, uint64_t ino, int fd) {
        return cache_ftruncate(db, ino, 0, fd);
    };
    auto fupdirty = [](file_t* db, uint64_t ino, int fd) {
        return cache_fupdirty(db, ino, 4096, fd);
    };
    auto request = [](file_t* db, uint64_t ino, int) { return cache_request_space(db, ino, 4096); };
    const std::vector<Case> cases = {
        {"fallocate past the end, fits", fallocate_end, 4096, 0, ZB_CACHEMODE, 0, 8192},
        {"fallocate past the end, one byte over", fallocate_end, 4096, -1, ZB_CACHEMODE, ENOSPC, 0},
        {"fallocate past the end, no cache mode", fallocate_end, 4096, -4096, ZB_NONCACHEMODE, 0,
         8192},
        {"fallocate inside the file makes no test", fallocate_inside, 0, -1000000, ZB_CACHEMODE, 0,
         4096},
        {"ftruncate growth, fits", truncate_up, 4096, 0, ZB_CACHEMODE, 0, 8192},
        {"ftruncate growth, one byte over", truncate_up, 4096, -1, ZB_CACHEMODE, ENOSPC, 0},
        {"ftruncate shrink makes no test", truncate_down, 0, -1000000, ZB_CACHEMODE, 0, 0},
        {"fupdirty, fits", fupdirty, 4096, 0, ZB_CACHEMODE, 0, 4096},
        {"fupdirty, one byte over", fupdirty, 4096, -1, ZB_CACHEMODE, ENOSPC, 0},
        {"fupdirty, no cache mode", fupdirty, 4096, -4096, ZB_NONCACHEMODE, 0, 4096},
        {"request_space, fits", request, 4096, 0, ZB_CACHEMODE, 0, 4096},
        {"request_space, one byte over", request, 4096, -1, ZB_CACHEMODE, ENOSPC, 0},
    };
    uint64_t ino = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++ino;
        // Each case gets an entry of its own, so a length or dirty flag left by one case cannot
        // affect the next.
        make_clean(ino, 2, 4096);
        int fd = open_cachefile(path_of(ino));
        ASSERT_GE(fd, 0);
        Row before = row(ino);
        int64_t blocks_before = file_blocks_bytes(ino);
        g_zb_mode = c.mode;
        // Room 0 puts the new sum exactly on the limit, which is accepted; -1 is one byte over.
        // With 1000 dirty bytes and a growth of 4096, the limits are 5096 and 5095. The pin cache
        // is made huge so that it decides nothing.
        set_limits(g_stat.dirty_size + c.growth + c.room, int64_t{1} << 40);
        EXPECT_EQ(c.op(db_, ino, fd), c.expect);
        if (c.expect == 0) {
            EXPECT_EQ(file_size(ino), c.length);
            EXPECT_EQ(row(ino).dirty, 1);
        } else {
            // A refused call both returns the error number and leaves it in errno. Length, blocks
            // and row are unchanged, so the check has to come before the file is touched.
            EXPECT_EQ(errno, c.expect);
            EXPECT_EQ(file_size(ino), 4096);
            EXPECT_EQ(file_blocks_bytes(ino), blocks_before);
            EXPECT_EQ(row(ino).size, before.size);
            EXPECT_EQ(row(ino).dirty, before.dirty);
            EXPECT_TRUE(
                logged("ino=" + std::to_string(ino) + ": check_wcache_and_may_reclaim, errno=28"));
        }
        EXPECT_TRUE(accounting_holds());
        g_zb_mode = ZB_CACHEMODE;
        close(fd);
    }
}

TEST_F(CacheSpaceTest, DownloadAllocationFollowsThePinCacheAndTheAllocationKind) {
    make_clean(1, 3, 4096);  // pinned bytes already in the pin cache
    const int64_t len = 65536;
    struct Case {
        const char* name;
        uint8_t priority;
        uint8_t falloc_type;
        int64_t room;  // pcache_size - (pin_size + len)
        int mode;
        int result;
        int err;
        int priority_after;
        int64_t pin_growth;
    };
    // Result 0 means allocated as asked, 1 allocated in the read cache, and -1 refused. When the
    // pin cache is full, kinds 0 and 1 move a pinned file from priority 3 to 2, while kind 2 fails
    // and leaves it pinned.
    const std::vector<Case> cases = {
        {"pinned, fits", 3, 0, 0, ZB_CACHEMODE, 0, 0, 3, len},
        {"pinned, full, kind 0 downgrades", 3, 0, -1, ZB_CACHEMODE, 1, 0, 2, 0},
        {"pinned, full, kind 1 downgrades", 3, 1, -1, ZB_CACHEMODE, 1, 0, 2, 0},
        {"pinned, full, kind 2 refuses", 3, 2, -1, ZB_CACHEMODE, -1, ENOSPC, 3, 0},
        {"pinned, fits, kind 2", 3, 2, 0, ZB_CACHEMODE, 0, 0, 3, len},
        {"read cache, kind 2 answers 1", 2, 2, -1, ZB_CACHEMODE, 1, 0, 2, 0},
        {"read cache, kind 0", 2, 0, -1, ZB_CACHEMODE, 0, 0, 2, 0},
        {"no cache mode never downgrades", 3, 2, -1, ZB_NONCACHEMODE, 0, 0, 3, len},
        {"no cache mode keeps the kind 2 answer", 2, 2, -1, ZB_NONCACHEMODE, 1, 0, 2, 0},
    };
    uint64_t ino = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++ino;
        make_clean(ino, c.priority, 0);
        int64_t pin_before = g_stat.pin_size;
        // Taken from the current pin_size, which accepted pinned cases raise. The first limit is
        // 4096 + 65536 = 69632 and just fits; the second is 69632 + 65536 - 1 = 135167, one byte
        // short.
        set_limits(int64_t{1} << 40, pin_before + len + c.room);
        g_zb_mode = c.mode;
        errno = 0;
        EXPECT_EQ(cache_allocate(db_, ino, 0, 0, len, c.falloc_type), c.result);
        EXPECT_EQ(errno, c.err);
        g_zb_mode = ZB_CACHEMODE;
        EXPECT_EQ(row(ino).priority, c.priority_after);
        EXPECT_EQ(g_stat.pin_size - pin_before, c.pin_growth);
        // A downgraded file still gets its full 65536 bytes; only a refusal allocates and charges
        // nothing.
        EXPECT_EQ(file_blocks_bytes(ino), c.result < 0 ? 0 : len);
        EXPECT_EQ(row(ino).size, c.result < 0 ? 0 : len);
        EXPECT_TRUE(accounting_holds());
    }
    // Inodes count from 101 in the order of the table, so 104 is the kind 2 refusal and 102 the
    // first downgrade. A case inserted before them shifts these numbers.
    EXPECT_TRUE(logged_by("cache/handler", "cache_allocate",
                          "ino=104: check_pcache_or_rcache_and_may_reclaim, errno=28"))
        << log_text();
    EXPECT_TRUE(logged_by("cache/handler", "check_pcache_or_rcache_and_may_reclaim",
                          "ino=102: downgrade priority"));
}

TEST_F(CacheSpaceTest, AllocationOfKindOneChargesOnlyNewlyAllocatedBytes) {
    make_clean(1, 2, 0);
    int fd = open_cachefile(path_of(1));
    ASSERT_GE(fd, 0);
    std::vector<char> half(32768, 'h');
    // Written straight to the file, so the row still says 0. Of the 65536 bytes allocated next,
    // 32768 are already there and only the other 32768 are charged.
    ASSERT_EQ(write(fd, half.data(), half.size()), 32768);
    close(fd);
    ASSERT_EQ(cache_allocate(db_, 1, 0, 0, 65536, 1), 0);
    EXPECT_EQ(row(1).size, 32768);
    EXPECT_EQ(file_blocks_bytes(1), 65536);
}

TEST_F(CacheSpaceTest, AllocationOfADirtyFileChargesNothing) {
    make_dirty(1, 2, 4096);
    int64_t blocks = file_blocks_bytes(1);
    Row before = row(1);
    // A leftover error that the call has to clear, though it allocates nothing.
    errno = EINTR;
    EXPECT_EQ(cache_allocate(db_, 1, 0, 0, kMiB, 0), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(file_blocks_bytes(1), blocks);
    EXPECT_EQ(row(1).size, before.size);
    EXPECT_TRUE(logged("ino=1: file has been alloc by updirty"));
}

TEST_F(CacheSpaceTest, WithoutPreallocationTheFileOnlyGetsItsLength) {
    fail_fallocate(EOPNOTSUPP);
    make_clean(1, 2, 0);
    int fd = open_cachefile(path_of(1));
    ASSERT_GE(fd, 0);
    // The fallback sets the length to the end of the range, 8192 + 4096 = 12288.
    EXPECT_EQ(fast_fallocate(fd, 8192, 4096), 0);
    EXPECT_EQ(fget_filesize(fd), 12288);
    ASSERT_EQ(ftruncate(fd, 20480), 0);
    // The file is now longer than the range, and the fallback must not cut it back.
    EXPECT_EQ(fast_fallocate(fd, 8192, 4096), 0);
    EXPECT_EQ(fget_filesize(fd), 20480);

    ASSERT_EQ(ftruncate(fd, 0), 0);
    EXPECT_EQ(cache_fallocate(db_, 1, 0, 8192, 4096, fd), 0);
    // The charge follows the end of the range, 12288, although no blocks were preallocated.
    EXPECT_EQ(row(1).size, 12288);
    EXPECT_EQ(row(1).dirty, 1);
    EXPECT_TRUE(accounting_holds());

    fail_fallocate(EIO);  // any other failure is the caller's
    errno = 0;
    EXPECT_EQ(fast_fallocate(fd, 0, 65536), -1);
    EXPECT_EQ(errno, EIO);
    // cache_fallocate hands on the error number where fast_fallocate gave -1, and neither the
    // length nor the charge moves.
    EXPECT_EQ(cache_fallocate(db_, 1, 0, 12288, 4096, fd), EIO);
    EXPECT_EQ(fget_filesize(fd), 12288);
    EXPECT_EQ(row(1).size, 12288);
    EXPECT_TRUE(logged("ino=1: fast_fallocate, errno=5"));
    close(fd);
}

TEST_F(CacheSpaceTest, RequestsOfExactlyOneMebibyteWaitNearTheLowWatermark) {
    make_clean(1, 2, 0);
    make_dirty(2, 2, 4096);
    // 200 MiB, written in bytes as in the log line checked below.
    const int64_t low = 209715200;
    struct Case {
        const char* name;
        int64_t size;
        int64_t room;  // wcache_size - dirty_size
        int mode;
        int expect;
    };
    // A request of 1 MiB is turned away when it would leave no more than the watermark free, so
    // one spare byte lets it pass. A request one byte larger passes with less left, because the
    // test applies to 1048576 bytes only. The call does not block; it answers EAGAIN.
    const std::vector<Case> cases = {
        {"at the watermark", kMiB, low + kMiB, ZB_CACHEMODE, EAGAIN},
        {"one byte above it", kMiB, low + kMiB + 1, ZB_CACHEMODE, 0},
        {"other sizes pass", kMiB + 1, low + kMiB, ZB_CACHEMODE, 0},
        {"no cache mode too", kMiB, low + kMiB, ZB_NONCACHEMODE, EAGAIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Computed anew for each case, since an accepted request adds its size to dirty_size.
        set_limits(g_stat.dirty_size + c.room, int64_t{1} << 40);
        int64_t size_before = row(1).size;
        g_zb_mode = c.mode;
        clear_log();
        EXPECT_EQ(cache_request_space(db_, 1, c.size), c.expect);
        // Checked on success too, so an accepted request must leave 0 in errno.
        EXPECT_EQ(errno, c.expect);
        g_zb_mode = ZB_CACHEMODE;
        EXPECT_EQ(row(1).size, size_before + (c.expect ? 0 : c.size));
        EXPECT_TRUE(accounting_holds());
        if (c.expect == EAGAIN) {
            EXPECT_TRUE(logged("WARN cache/handler:")) << log_text();
            EXPECT_TRUE(logged("ino=1: write_cache is lower than low watermark, wcache_size=" +
                               std::to_string(g_stat.wcache_size) +
                               ", dirty_size=" + std::to_string(g_stat.dirty_size) +
                               ", low_watermark=209715200, request_size=1048576"))
                << log_text();
        }
    }
    // The two accepted requests charged 1048576 and 1048577 bytes, so giving back their sum brings
    // the row to exactly 0.
    EXPECT_EQ(cache_reclaim_space(db_, 1, 2 * kMiB + 1), 0);
    EXPECT_EQ(row(1).size, 0);
    EXPECT_TRUE(accounting_holds());
}

}  // namespace
}  // namespace cache_test
