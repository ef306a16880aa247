// Expired cache reclaim (also on a small real file system that runs out of
// room), the start-up scan, the pin-cache kick and its list files, statfs.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <vector>

#include "cache/delete.h"
#include "cache/handler.h"
#include "cache_fixture.h"
#include "zbcommon/confs.h"
#include "zbcommon/status.h"

namespace cache_test {
namespace {

constexpr int64_t kMiB = 1 << 20;

// What one call of get_expired was given: its pass and the bytes already reclaimed on entry. The
// defaulted equality lets a whole run of calls be compared with an expected vector in one
// EXPECT_EQ.
struct ExpireCall {
    int pass;
    int64_t reclaimed_before;
    bool operator==(const ExpireCall&) const = default;
};
// Global because the operations table holds plain functions with nowhere to keep a pointer to the
// fixture. SetUp empties it, and a test clears it again before each reclaim it wants to look at
// alone.
std::vector<ExpireCall> g_expire_calls;

// Records before forwarding, so reclaimed is the value the pass started with and not what it
// became. A second pass after 4096 freed bytes is therefore seen as {2, 4096}.
int recording_get_expired(file_t* db, expire_args_t* args) {
    g_expire_calls.push_back({args->pass, args->reclaimed});
    return cachedb_operations.get_expired(db, args);
}

// Holds g_stat.lock for writing across the whole of delete_expired and returns the number of bytes
// it reports as freed.
int64_t reclaim(file_t* db, int64_t target) {
    pthread_rwlock_wrlock(&g_stat.lock);
    int64_t freed = delete_expired(db, target);
    pthread_rwlock_unlock(&g_stat.lock);
    return freed;
}

// Puts the recorder into a private copy of the operations table. The global table must stay as it
// is, since the recorder forwards to its get_expired and would call itself without end if it were
// installed there.
class CacheReclaimTest : public CacheFixture {
  protected:
    void SetUp() override {
        CacheFixture::SetUp();
        ops_ = cachedb_operations;
        ops_.get_expired = recording_get_expired;
        db_->fops = &ops_;
        g_expire_calls.clear();
    }
    // A member and not a local of SetUp, because db_ points at it for the whole test and while the
    // base class tears down.
    file_operations_t ops_ = {};
};

TEST_F(CacheReclaimTest, ASecondPassRunsOnlyWhenTheFirstFreedTooLittle) {
    // The arguments are ino, priority and size. Two files share priority 1 and one has priority 2,
    // so the recorded passes show which group was needed.
    make_clean(1, 1, 8192);
    make_clean(2, 2, 8192);
    make_clean(3, 1, 4096);

    // A target of 0 still makes the first pass, which frees nothing, and no second pass follows.
    EXPECT_EQ(reclaim(db_, 0), 0);
    EXPECT_EQ(g_expire_calls, (std::vector<ExpireCall>{{1, 0}}));

    g_expire_calls.clear();
    // Ino 1 alone meets the target of 8192, so ino 3 keeps its 4096 bytes although it has the same
    // priority.
    EXPECT_EQ(reclaim(db_, 8192), 8192);  // least recently used first: ino 1
    EXPECT_EQ(g_expire_calls, (std::vector<ExpireCall>{{1, 0}}));
    EXPECT_EQ(row(1).size, 0);
    EXPECT_EQ(row(3).size, 4096);

    g_expire_calls.clear();
    // The first pass finds just ino 3 and frees 4096, short of 10000, so a second pass takes ino
    // 2. Files are emptied whole, which is why the result is 12288 and not the target.
    EXPECT_EQ(reclaim(db_, 10000), 4096 + 8192);
    EXPECT_EQ(g_expire_calls, (std::vector<ExpireCall>{{1, 0}, {2, 4096}}));
    EXPECT_TRUE(accounting_holds());
}

TEST_F(CacheReclaimTest, ReclaimCountsAllocatedBytesAndKeepsEmptyFiles) {
    make_clean(1, 1, 8192);
    // Growing a file with truncate adds a hole: the length becomes 1048576 while the allocated
    // bytes stay at 8192. The two numbers differ, so the result shows which one is counted.
    ASSERT_EQ(truncate(path_of(1).c_str(), kMiB), 0);  // 1 MiB long, 8 KiB allocated
    make_clean(2, 1, 4096);
    ASSERT_EQ(unlink(path_of(2).c_str()), 0);  // already gone: frees nothing
    make_clean(3, 3, 4096);                    // pinned
    make_dirty(4, 1, 4096);                    // dirty

    // The target of 1 GiB is far beyond what exists, so nothing is spared because enough was
    // freed. The 8192 comes from ino 1 alone; ino 2 also ends as not cached but adds 0.
    EXPECT_EQ(reclaim(db_, int64_t{1} << 30), 8192);
    EXPECT_TRUE(file_present(1));
    EXPECT_EQ(file_size(1), 0);
    EXPECT_EQ(row(1).size, 0);
    EXPECT_EQ(row(1).state, CACHE_NONCACHED);
    EXPECT_EQ(row(2).state, CACHE_NONCACHED);
    EXPECT_EQ(row(3).size, 4096);
    EXPECT_EQ(file_blocks_bytes(3), 4096);
    EXPECT_EQ(row(4).size, 4096);
    // 16 blocks of 512 bytes are the 8192 allocated bytes; the number after "full" is the file's
    // length with its hole.
    EXPECT_TRUE(logged("reclaim space: " + path_of(1) + ", 16 blks, 8192 bytes(full 1048576)"))
        << log_text();
    EXPECT_TRUE(accounting_holds());
}

// The table's invalidate, then the process dies by SIGKILL: the moment
// between emptying a row and emptying its file.
int invalidate_then_die(file_t* db, const cachedb_data_t* rec) {
    // The process dies just when the row was really emptied. If invalidate fails, the child lives
    // on and exits with 1, which the parent can tell from a death by signal.
    int r = cachedb_operations.invalidate(db, rec);
    if (r == 0) raise(SIGKILL);
    return r;
}

// Runs `work` in a child process on a connection of its own, whose
// invalidate kills it; the child's wait status.
int run_killed_child(const std::string& dbpath, const std::function<void(file_t*)>& work) {
    // The child opens the database itself because an SQLite connection must not be carried across
    // a fork. Its operations table is a local, which lasts long enough since the child leaves
    // through the signal or _exit.
    pid_t pid = fork();
    if (pid == 0) {
        file_operations_t ops = cachedb_operations;
        ops.invalidate = invalidate_then_die;
        file_t* db = file_open(dbpath.c_str(), &ops, "rw", 0, nullptr);
        if (db) work(db);
        // _exit skips the exit handlers and destructors the child inherited, so it cannot flush or
        // tear down the parent's test state a second time. A failed open ends here too.
        _exit(1);  // not killed
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// A reclaim or an invalidation killed after its row was emptied and before
// its file was leaves the file full; the next start-up empties it, unless
// its row holds data again by then.
TEST_F(CacheReclaimTest, AnEmptyingKilledBeforeItsFileIsFinishedAtStartUp) {
    const std::string data(8192, 'd');
    struct Case {
        const char* name;
        std::function<void(file_t*)> work;
    };
    // Each case interrupts one ino, in the order 1, 2, 3. The reclaim names no ino: it takes the
    // least recently used file, ino 1, and dies at that first row before it can touch another.
    const Case cases[] = {
        {"reclaim", [](file_t* db) { reclaim(db, 1); }},
        {"invalidate", [](file_t* db) { cache_invalidate(db, 2, 0); }},
        {"invalidate of a row in use again", [](file_t* db) { cache_invalidate(db, 3, 0); }},
    };
    for (uint64_t ino = 1; ino <= 3; ino++) {
        make_clean(ino, 1, 8192);
        // Recognizable content of the same 8192 bytes, so that ino 3 can later be shown to have
        // kept its data and not just its length.
        ferry_test::write_file(path_of(ino), data);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = run_killed_child(dbpath_, c.work);
        // Death by SIGKILL proves that the child got as far as a successful invalidate; any other
        // status means the gap between row and file was not reached.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    // The state the start-up scan has to deal with: the rows say 0 bytes while the files still
    // hold all 8192.
    for (uint64_t ino = 1; ino <= 3; ino++) {
        EXPECT_EQ(row(ino).size, 0) << ino;
        EXPECT_EQ(file_size(ino), 8192) << ino;
    }
    // The mode is switched for this one allocation and put back before cache_init, so the scan
    // runs in cache mode.
    g_zb_mode = ZB_NONCACHEMODE;  // the third is downloaded again meanwhile
    ASSERT_EQ(cache_allocate(db_, 3, 0, 0, 16384, 0), 0);
    g_zb_mode = ZB_CACHEMODE;

    clear_log();
    ASSERT_EQ(cache_init(db_), 0);
    for (uint64_t ino = 1; ino <= 2; ino++) {
        EXPECT_EQ(file_size(ino), 0) << ino;
        EXPECT_TRUE(file_present(ino)) << ino;
        EXPECT_TRUE(logged("ino=" + std::to_string(ino) +
                           ": emptied, left full by an interrupted invalidation, 8192 bytes"))
            << log_text();
    }
    // Just the first 8192 bytes are compared, because the allocation asked for room up to 16384
    // and the file may be longer now.
    EXPECT_TRUE(ferry_test::read_file(path_of(3)).substr(0, data.size()) == data);
    EXPECT_EQ(row(3).size, 8192);
    EXPECT_TRUE(accounting_holds());

    clear_log();  // done once
    ASSERT_EQ(cache_init(db_), 0);
    EXPECT_FALSE(logged("interrupted invalidation")) << log_text();
}

TEST_F(CacheReclaimTest, StartUpInvalidatesCorruptEntriesListsDirtyOnesAndLoadsTheSums) {
    make_dirty(1, 2, 4096);
    exec("UPDATE items SET state = 5 WHERE ino = 1;");  // dirty over partly cached content
    make_dirty(2, 3, 8192);
    make_clean(3, 3, 4096);
    make_clean(4, 2, 4096);
    // Wrong starting sums show that cache_init replaces them instead of adding to them.
    g_stat.dirty_size = 123456;  // whatever an earlier run left
    g_stat.pin_size = -5;

    clear_log();
    ASSERT_EQ(cache_init(db_), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(row(1).size, 0);
    EXPECT_EQ(row(1).dirty, 0);
    EXPECT_EQ(file_size(1), 0);
    EXPECT_FALSE(ferry_test::file_exists(cachedir_ + "/.corrupt"));
    // Ino 1 no longer counts because it was invalidated, which leaves the 8192 of ino 2. That file
    // has priority 3 but is dirty, so the pinned sum is the 4096 of ino 3 alone.
    EXPECT_EQ(g_stat.dirty_size, 8192);
    EXPECT_EQ(g_stat.pin_size, 4096);
    EXPECT_TRUE(accounting_holds());
    EXPECT_GT(g_stat.total_size, 0);

    std::vector<int64_t> resend;
    // The callback captures nothing and reaches the vector through ctx.arg. It appends, so the
    // result is the same whether the values arrive in one batch or several.
    readfile_ctx_t ctx = {};
    ctx.arg = &resend;
    ctx.callback = [](readfile_ctx_t* c, int64_t* values, int count) {
        auto* out = static_cast<std::vector<int64_t>*>(c->arg);
        out->insert(out->end(), values, values + count);
        return 0;
    };
    ASSERT_EQ(readfile_callback((cachedir_ + "/.upload").c_str(), &ctx), 0);
    // Ino 1 was dirty as well, but an entry found corrupt is invalidated and must not be listed
    // for upload.
    EXPECT_EQ(resend, (std::vector<int64_t>{2}));

    clear_log();  // nothing corrupt the second time
    ASSERT_EQ(cache_init(db_), 0);
    EXPECT_FALSE(logged("cache_invalidate")) << log_text();

    FakeFs fs;
    // The error comes back as the return value of cache_init itself, not as -1 with errno set.
    fs.fail_errno = EACCES;
    use_fake_fs(&fs);
    EXPECT_EQ(cache_init(db_), EACCES);
}

// Runs the cache on a faked file system, so that limits given as a percentage of its size come out
// as exact round numbers.
class CacheKickTest : public CacheFixture {
  protected:
    void SetUp() override {
        CacheFixture::SetUp();
        // 1638400 bytes over 400 blocks makes 4096 a block. One per cent of that is 16384, room
        // for exactly two pinned files of 8192.
        fs_.blocks = fs_.bfree = fs_.bavail = 400;  // 1638400 bytes in all
        use_fake_fs(&fs_);
        g_stat.pin_ratio = 1;  // 16384 bytes of pin cache
    }
    std::string list(int n) const { return cachedir_ + "/.kicked" + std::to_string(n); }
    FakeFs fs_;
};

TEST_F(CacheKickTest, KicksLeastRecentlyUsedPinnedFilesIntoNumberedLists) {
    make_clean(1, 3, 8192);
    make_clean(2, 3, 8192);
    // The leftover has the name the first kick will use. The kick must still return 1, so an
    // existing file does not push the number on.
    ferry_test::write_file(list(1), "left by an earlier run");
    // The limit itself is allowed. The return value is the number of the list written, or 0 when
    // nothing had to be kicked.
    EXPECT_EQ(cache_check_pin_full(db_), 0);  // 16384 pinned: exactly the limit
    EXPECT_EQ(g_stat.pcache_size, 16384);

    make_clean(3, 3, 8192);
    // 24576 bytes are pinned now, 8192 over the limit. Kicking ino 1, the least recently used,
    // lowers its priority from 3 to 2 and brings the sum back to 16384.
    EXPECT_EQ(cache_check_pin_full(db_), 1);
    EXPECT_EQ(row(1).priority, 2);
    EXPECT_EQ(row(2).priority, 3);
    EXPECT_EQ(g_stat.pin_size, 16384);
    EXPECT_TRUE(accounting_holds());
    EXPECT_TRUE(ferry_test::file_exists(list(1)));

    make_clean(4, 3, 4096);
    make_clean(5, 3, 4096);
    EXPECT_EQ(cache_check_pin_full(db_), 2);  // ino 2 covers the 8192 over
    EXPECT_EQ(row(2).priority, 2);
    EXPECT_EQ(row(3).priority, 3);
    EXPECT_TRUE(ferry_test::file_exists(list(2)));
    // One call writes one list: the check that returned 2 must not have started a third.
    EXPECT_FALSE(ferry_test::file_exists(list(3)));
    EXPECT_TRUE(logged("(ino,size)=(2,8192), move to read cache"));

    // Counting on from INT_MAX would overflow an int. Inos 3, 4 and 5 fill the 16384, so the 8192
    // of ino 6 forces one more kick, and ino 3 is the oldest left.
    g_kicked_list_no = INT_MAX;  // the number starts again at 1
    make_clean(6, 3, 8192);
    EXPECT_EQ(cache_check_pin_full(db_), 1);
    EXPECT_EQ(row(3).priority, 2);
    EXPECT_TRUE(accounting_holds());
}

TEST_F(CacheKickTest, StatfsRefreshesOnlyAfterTheTableChanged) {
    g_stat.dirty_ratio = 10;
    make_dirty(1, 2, 4096);
    // -1 is not a possible answer here, so a value that was not filled in would show.
    int64_t out[2] = {-1, -1};
    fs_.calls = 0;
    EXPECT_EQ(cache_statfs(db_, out), 0);
    EXPECT_EQ(fs_.calls, 1);
    // Ten per cent of the 1638400 bytes is the limit for dirty data; the second value is the dirty
    // data there is now.
    EXPECT_EQ(out[0], 163840);
    EXPECT_EQ(out[1], 4096);

    fs_.blocks = fs_.bfree = fs_.bavail = 800;  // not looked at until the table changes
    EXPECT_EQ(cache_statfs(db_, out), 0);
    EXPECT_EQ(fs_.calls, 1);
    EXPECT_EQ(out[0], 163840);

    // Takes 1024 of the 4096 dirty bytes off ino 1 and so changes the table. The next statfs looks
    // at the file system again: ten per cent of 3276800 is 327680, and 3072 dirty bytes remain.
    EXPECT_EQ(cache_reclaim_space(db_, 1, 1024), 0);
    EXPECT_EQ(cache_statfs(db_, out), 0);
    EXPECT_EQ(out[0], 327680);
    EXPECT_EQ(out[1], 3072);
}

// A tmpfs of 4 MiB as the cache file system: it always lacks the 25 MiB
// margin, so every growth there reclaims.
class CacheTmpfsTest : public CacheFixture {
  protected:
    std::string cache_root() override { return tmp_ / "small"; }
    // The mount has to come before the base SetUp, which works inside cache_root(); mounted
    // afterwards, the tmpfs would hide whatever had been created there.
    void SetUp() override {
        std::string root = cache_root();
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
            // Kept at once, because the calls that follow may change errno before the message is
            // built.
            int e = errno;
            const char* require = getenv("FERRY_REQUIRE_PRIVILEGED");
            if (require && strcmp(require, "1") == 0)
                FAIL() << "cannot mount a tmpfs: " << strerror(e);
            GTEST_SKIP() << "cannot mount a tmpfs (" << strerror(e)
                         << "); needs root. Set FERRY_REQUIRE_PRIVILEGED=1 to make this a failure.";
        }
        // Set before the base SetUp, so that TearDown still unmounts if that one fails.
        mounted_ = true;
        CacheFixture::SetUp();
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped or failed, and then there is nothing
        // to close or unmount.
        if (!mounted_) return;
        // The base class goes first: a file still open on the tmpfs would make umount2 fail with
        // EBUSY.
        CacheFixture::TearDown();
        EXPECT_EQ(umount2(cache_root().c_str(), 0), 0) << strerror(errno);
    }
    bool mounted_ = false;
};

TEST_F(CacheTmpfsTest, AFullFileSystemGivesUpExpiredCacheAndRefusesWhatStillDoesNotFit) {
    // The five files take 3.5 of the 4 MiB, so the 2 MiB asked for below cannot fit until
    // something is given up.
    make_clean(1, 1, kMiB);
    make_clean(2, 2, kMiB);
    make_clean(3, 1, kMiB);
    make_clean(4, 3, kMiB / 4);  // pinned: kept
    make_dirty(5, 2, kMiB / 4);  // dirty: kept

    ASSERT_EQ(cache_insert(db_, 6, 1, 2, 0, CACHE_DOWNLOADING), 0);
    // Emptying any two of the three expired files would make room, but the margin stays out of
    // reach, so all three go: 3145728 bytes. The allocation then succeeds although the margin is
    // still lacking.
    EXPECT_EQ(cache_allocate(db_, 6, 0, 0, 2 * kMiB, 0), 0) << log_text();
    for (uint64_t ino : {1, 2, 3}) {
        SCOPED_TRACE(ino);
        EXPECT_TRUE(file_present(ino));
        EXPECT_EQ(file_size(ino), 0);
        EXPECT_EQ(file_blocks_bytes(ino), 0);
        EXPECT_EQ(row(ino).size, 0);
    }
    EXPECT_EQ(file_blocks_bytes(4), kMiB / 4);
    EXPECT_EQ(file_blocks_bytes(5), kMiB / 4);
    EXPECT_EQ(file_blocks_bytes(6), 2 * kMiB);
    EXPECT_TRUE(logged_by("cache/handler", "check_pcache_or_rcache_and_may_reclaim",
                          "try reclaiming cache "))
        << log_text();
    EXPECT_TRUE(logged_by("cache/handler", "check_pcache_or_rcache_and_may_reclaim",
                          "reclaim 3145728 bytes"));
    EXPECT_TRUE(logged_by("cache/delete", "delete_cachefile", "reclaim space: " + path_of(1)));
    EXPECT_TRUE(accounting_holds());

    ASSERT_EQ(cache_insert(db_, 7, 1, 2, 0, CACHE_DOWNLOADING), 0);
    errno = 0;
    // What is left to give up is the 2 MiB of ino 6, less than the 3 MiB asked for. The failure is
    // -1 with errno set, which is why errno is cleared first.
    EXPECT_EQ(cache_allocate(db_, 7, 0, 0, 3 * kMiB, 0), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(logged("cannot reclaim more space"));
    EXPECT_EQ(file_size(6), 0);  // the reclaim that was tried stays done
    EXPECT_EQ(file_blocks_bytes(7), 0);

    ASSERT_EQ(cache_insert(db_, 8, 1, 2, 0, CACHE_FULL_CACHED), 0);
    clear_log();
    // 5 MiB is more than the whole file system. Unlike cache_allocate, this call returns the error
    // number itself, and the row must not be marked dirty when it refuses; 28 in the log line is
    // ENOSPC.
    EXPECT_EQ(cache_updirty(db_, 8, 5 * kMiB), ENOSPC);
    EXPECT_TRUE(
        logged_by("cache/handler", "check_wcache_and_may_reclaim", "cannot reclaim more space"));
    EXPECT_TRUE(logged_by("cache/handler", "cache_fupdirty",
                          "ino=8: check_wcache_and_may_reclaim, errno=28"));
    EXPECT_EQ(row(8).dirty, 0);
    EXPECT_TRUE(accounting_holds());
}

}  // namespace
}  // namespace cache_test
