// Storage figures, the free-space test, the accounting callbacks and the
// small file functions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "cache_fixture.h"

namespace cache_test {
namespace {

using CacheStatTest = CacheFixture;

// Checks the storage side of the cache against a real directory and against a fake file system
// whose block counts the test sets. The free-space test and the storage refresh read those counts
// through the installed fake, so exact limits can be computed by hand. The accounting callbacks
// are called directly on the shared g_stat and judged by its sums and the log. The remaining tests
// create real files and compare the helpers' results with what the system reports.
constexpr int64_t kMiB = 1 << 20;

// The expected shortfall is len - free + 2 GiB, which is not clamped to the size of the file
// system. A request is granted when free - len is at least 26214400 bytes, and then the amount to
// reclaim is 0.
TEST_F(CacheStatTest, FreeSpaceKeepsTwentyFiveMebibytesAndAsksForTwoGibibytesBeyond) {
    FakeFs fs;
    use_fake_fs(&fs);
    struct Case {
        const char* name;
        int64_t free_bytes;
        int64_t len;
        int fail_errno;
        bool enough;
        int64_t reclaim;
    };
    const int64_t len = 10 * kMiB;
    // Free space of len + 26214400 leaves exactly the reserve after the write, so it passes. One
    // 4096-byte block less fails and asks for 4096 - 26214400 + 2 GiB. A length of 2049 MiB on a
    // 2048 MiB file system fails with 0 to reclaim, since no amount of reclaiming could make it
    // fit.
    const std::vector<Case> cases = {
        {"exactly 25 MiB left", len + 26214400, len, 0, true, 0},
        {"one byte short", len + 26214400 - 4096, len, 0, false, 4096 - 26214400 + 2147483648},
        {"plenty", 1024 * kMiB, len, 0, true, 0},
        {"nothing free", 0, len, 0, false, len + 2147483648},
        {"larger than the file system", 100 * kMiB, 2049 * kMiB, 0, false, 0},
        {"unmeasurable", 1024 * kMiB, len, EIO, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs.blocks = 2048 * kMiB / 4096;  // 2 GiB
        fs.bavail = static_cast<uint64_t>(c.free_bytes) / 4096;
        fs.bfree = fs.bavail;
        fs.fail_errno = c.fail_errno;
        // Starting from -1 shows that the function stores 0 itself, also when it fails with an
        // unmeasurable file system.
        int64_t reclaim = -1;
        EXPECT_EQ(is_free_space_enough(cachedir_.c_str(), &g_stat, c.len, &reclaim), c.enough);
        EXPECT_EQ(reclaim, c.reclaim);
    }
    // The boundary case without block rounding: free = len + 26214400 exactly.
    fs = FakeFs{};
    // The reassignment above resets the object the fake already points at, and so drops the EIO
    // left by the last case.
    fs.blocks = 1 << 20;
    fs.bavail = fs.bfree = 6400 + 1;  // 26218496 bytes
    int64_t reclaim = -1;
    EXPECT_TRUE(is_free_space_enough(cachedir_.c_str(), &g_stat, 4096, &reclaim));
    // 26218496 - 4097 is 26214399, one byte under the reserve, while the 4096 before it leaves
    // 26214400 exactly.
    EXPECT_FALSE(is_free_space_enough(cachedir_.c_str(), &g_stat, 4097, &reclaim));
    EXPECT_EQ(reclaim, 4097 - 26218496 + 2147483648);
}

TEST_F(CacheStatTest, RefreshDerivesLimitsFromBytesOpenToUsers) {
    FakeFs fs;
    fs.blocks = 1000;  // 4096-byte blocks
    fs.bfree = 300;
    fs.bavail = 250;  // 50 blocks reserved for the superuser
    use_fake_fs(&fs);
    g_stat.dirty_ratio = 33;
    g_stat.pin_ratio = 7;
    g_stat.dirty_size = 2000000;
    g_stat.pin_size = 1000000;
    g_stat.metadata_size = 100;

    ASSERT_EQ(stat_cache(db_, cachedir_.c_str(), &g_stat), 0);
    // Used space comes from bfree, 1000 - 300 = 700 blocks, but free space from bavail, 250
    // blocks. The total is therefore 950 blocks, 3891200 bytes, and the 50 reserved blocks count
    // on neither side.
    const int64_t free_bytes = 250 * 4096, used = 700 * 4096, total = free_bytes + used;
    EXPECT_EQ(g_stat.free_size, free_bytes);
    EXPECT_EQ(g_stat.total_size, total);
    // The ratios are percentages of that total, rounded down: 33 gives 1284096 bytes and 7 gives
    // 272384.
    EXPECT_EQ(g_stat.wcache_size, total * 33 / 100);
    EXPECT_EQ(g_stat.pcache_size, total * 7 / 100);
    // 2867200 - 2000000 - 100 - 1000000 is -132900; the clean size is a plain remainder and is not
    // raised to zero.
    EXPECT_EQ(g_stat.clean_size, used - 2000000 - 100 - 1000000);  // may go below zero
    EXPECT_LT(g_stat.clean_size, 0);

    // A failed measurement must leave the earlier figures in place, so a copy is kept for
    // comparison.
    cache_stat_t before = g_stat;
    fs.fail_errno = EACCES;
    EXPECT_EQ(stat_cache(db_, cachedir_.c_str(), &g_stat), -1);
    EXPECT_EQ(g_stat.total_size, before.total_size);
    EXPECT_EQ(g_stat.wcache_size, before.wcache_size);
    EXPECT_TRUE(logged("ERROR cache/stat:")) << log_text();
    EXPECT_TRUE(logged("stat cache storage: " + cachedir_));
}

// No fake is installed here. The total may be smaller than the whole file system because blocks
// reserved for the superuser are left out, hence the upper bound instead of an equality.
TEST_F(CacheStatTest, RefreshOfARealFileSystemMatchesStatvfs) {
    g_stat.dirty_ratio = 50;
    ASSERT_EQ(stat_cache(db_, cachedir_.c_str(), &g_stat), 0);
    struct statvfs vfs;
    ASSERT_EQ(statvfs(cachedir_.c_str(), &vfs), 0);
    EXPECT_GT(g_stat.total_size, 0);
    EXPECT_LE(g_stat.total_size, static_cast<int64_t>(vfs.f_blocks * vfs.f_frsize));
    EXPECT_EQ(g_stat.wcache_size, g_stat.total_size / 2);
}

TEST_F(CacheStatTest, AccountingCallbacksMoveTheSumsWithoutBounds) {
    update_dirty(7, &g_stat, 100);
    update_dirty(7, &g_stat, -250);
    update_pin(8, &g_stat, 0);
    // 0 + 100 - 250 gives -150: a sum below zero is stored as it is. A zero change is still
    // logged, and with a minus sign.
    EXPECT_EQ(g_stat.dirty_size, -150);
    EXPECT_EQ(g_stat.pin_size, 0);
    EXPECT_TRUE(logged("ino=7: update dirty: dirty +100 (0 -> 100)")) << log_text();
    EXPECT_TRUE(logged("ino=7: update dirty: dirty -250 (100 -> -150)"));
    EXPECT_TRUE(logged("ino=8: update pin: pin -0 (0 -> 0)"));
}

TEST_F(CacheStatTest, AllocatedSizeCountsWrittenBlocksUpToTheLength) {
    std::string path = tmp_ / "f";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    EXPECT_EQ(fget_filesize(fd), 10);
    // The result is capped by the file length, so ten bytes count as 10 even though they occupy a
    // whole block.
    EXPECT_EQ(fget_allocsize(fd), 10);
    std::vector<char> block(4096, 'x');
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), 0), 4096);
    // Extending by ftruncate adds a hole, which raises the length to 1 MiB but leaves the
    // allocated size at the one written block.
    ASSERT_EQ(ftruncate(fd, kMiB), 0);
    EXPECT_EQ(fget_filesize(fd), kMiB);
    EXPECT_EQ(fget_allocsize(fd), 4096);
    close(fd);
    // The number must not be reused between the close and this call, or the result would describe
    // another file.
    EXPECT_EQ(fget_allocsize(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(CacheStatTest, CreateEmptyEmptiesOrCreatesAndCreateParentMakesOnlyTheDirectory) {
    std::string big = tmp_ / "big";
    ferry_test::write_file(big, std::string(5000000, 'a'));
    ASSERT_EQ(create_empty(big.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(big.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    std::string fresh = tmp_ / "fresh";
    ASSERT_EQ(create_empty(fresh.c_str()), 0);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // The mode is exact: a new cache file is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string nested = tmp_ / "a/b/c/file";
    ASSERT_EQ(create_parent(nested.c_str()), 0);
    EXPECT_TRUE(ferry_test::file_exists(tmp_ / "a/b/c"));
    EXPECT_FALSE(ferry_test::file_exists(nested));
    ASSERT_EQ(create_parent(nested.c_str()), 0);  // parent present: nothing to do

    ferry_test::write_file(tmp_ / "plain", "x");  // a file where a directory should be
    // Clearing errno first ties the nonzero value below to this call.
    errno = 0;
    EXPECT_EQ(create_parent((tmp_ / "plain/sub/file").c_str()), -1);
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(logged(": mkdir, ")) << log_text();
}

TEST_F(CacheStatTest, MetadataSizeComesFromTheDiskUsageProgramWithoutAShell) {
    // The second name holds a semicolon and spaces. A shell would split it and run the touch,
    // whereas one unsplit argument measures the directory as usual.
    for (const char* name : {"meta", "-s; touch pwned"}) {
        SCOPED_TRACE(name);
        std::string dir = tmp_ / name;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        int fd = open((dir + "/data").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> bytes(65536, 'm');
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), 65536);
        // Flushing makes the file system allocate the blocks before usage is measured; with
        // delayed allocation the figure could otherwise come out too small.
        fsync(fd);
        close(fd);
        g_stat.metadata_size = 0;
        stat_metadata(dir.c_str(), &g_stat);
        EXPECT_GE(g_stat.metadata_size, 65536);
        // The margin of 64 KiB leaves room for the directory's own blocks, whose size depends on
        // the file system.
        EXPECT_LT(g_stat.metadata_size, 65536 + 64 * 1024);
    }
    EXPECT_FALSE(ferry_test::file_exists("pwned"));

    // A directory that cannot be measured leaves the last known figure untouched instead of
    // setting it to zero.
    g_stat.metadata_size = 1234;
    stat_metadata((tmp_ / "missing").c_str(), &g_stat);
    EXPECT_EQ(g_stat.metadata_size, 1234);
    EXPECT_TRUE(logged("get_command_result: ")) << log_text();
}

}  // namespace
}  // namespace cache_test
