// A random sequence of library operations (fixed seed): after every step
// g_stat's dirty and pinned figures equal the two sums over the table.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "cache/delete.h"
#include "cache/handler.h"
#include "cache_fixture.h"
#include "zbcommon/confs.h"
#include "zbcommon/status.h"

namespace cache_test {
namespace {

constexpr int64_t kMiB = 1 << 20;
// With 24 entries over 3000 steps each entry sees about 125 operations, so calls land on entries
// that earlier steps left dirty, pinned or deleted.
constexpr int kInos = 24;

// What one step did, for the failure message and for the count of refusals per operation.
struct Step {
    std::string op;
    uint64_t ino = 0;
    bool refused = false;  // ENOSPC
};

// One random operation of the library on one of kInos entries.
class RandomOps {
  public:
    RandomOps(file_t* db, std::string cachedir, uint64_t seed, bool vary_pin_ratio)
        : db_(db), cachedir_(std::move(cachedir)), rng_(seed), vary_pin_ratio_(vary_pin_ratio) {}

    // Draws an entry, then an operation and its figures, all from rng_. Adding or removing a draw
    // changes the steps that follow, and with them the refusals and log lines the test expects at
    // its end.
    Step run(int step) {
        Step s;
        s.ino = 1 + pick(kInos);
        int r = 0;
        // Insert and allocate own two of the 15 labels each, so entries keep coming back after a
        // delete.
        switch (pick(15)) {
            case 0:
            case 1:
                s.op = "insert";
                r = cache_insert(db_, s.ino, step, static_cast<uint8_t>(pick(4)), 0,
                                 pick(3) ? CACHE_FULL_CACHED : CACHE_PARTIAL_CACHED);
                break;
            case 2:
            case 3:
                s.op = "allocate";
                r = cache_allocate(db_, s.ino, 0, pick(256 * 1024), bytes(),
                                   static_cast<uint8_t>(pick(3)));
                break;
            case 4:
                s.op = "updirty";
                r = cache_updirty(db_, s.ino, bytes());
                break;
            case 5:
                s.op = "fallocate";
                // An entry without a file makes with_fd answer -1 with the errno of open, which
                // does not count as a refusal for space.
                r = with_fd(s.ino, [&](int fd) {
                    return cache_fallocate(db_, s.ino, 0, pick(512 * 1024), bytes(), fd);
                });
                break;
            case 6:
                s.op = "ftruncate";
                r = with_fd(s.ino,
                            [&](int fd) { return cache_ftruncate(db_, s.ino, bytes(), fd); });
                break;
            case 7:
                s.op = "cleandirty";
                // The third figure runs from -4096 to 4095, so the size correction goes both ways.
                // The cast comes before the subtraction to keep the difference signed.
                r = cache_cleandirty(db_, s.ino, bytes(), static_cast<int64_t>(pick(8192)) - 4096,
                                     static_cast<uint8_t>(pick(2)));
                break;
            case 8:
                s.op = "setpriority";
                r = cache_setpriority(db_, s.ino, static_cast<uint8_t>(pick(4)));
                break;
            case 9:
                s.op = "invalidate";
                r = cache_invalidate(db_, s.ino, step);
                break;
            case 10:
                s.op = "delete";
                r = cache_delete(db_, s.ino);
                break;
            case 11:
                s.op = "request_space";
                r = cache_request_space(db_, s.ino, pick(2) ? kMiB : bytes());
                break;
            case 12:
                s.op = "reclaim_space";
                r = cache_reclaim_space(db_, s.ino, bytes());
                break;
            case 13: {
                s.op = "check_pin_full";
                // The new ratio stays for later steps. Ratio 0 or 1 shrinks the pin cache below
                // what may already be pinned, which gives the check something to kick.
                if (vary_pin_ratio_) g_stat.pin_ratio = static_cast<int32_t>(pick(3));  // kicks
                // A positive answer is the number of a kick list, which can reach 28, the value of
                // ENOSPC. Turning it into 0 keeps it from being counted as a refusal.
                r = cache_check_pin_full(db_) < 0 ? -1 : 0;
                break;
            }
            case 14:
                s.op = "delete_expired";
                // The caller of delete_expired holds the write lock of g_stat. The freed bytes are
                // dropped and r stays 0.
                pthread_rwlock_wrlock(&g_stat.lock);
                delete_expired(db_, bytes());
                pthread_rwlock_unlock(&g_stat.lock);
                break;
        }
        // The operations report failure in two ways: the error number itself, as cache_updirty
        // does, or -1 with errno set, as cache_allocate does. errno is read only after -1, since
        // it may be stale otherwise.
        s.refused = r == ENOSPC || (r == -1 && errno == ENOSPC);
        return s;
    }

  private:
    uint64_t pick(uint64_t n) { return rng_() % n; }
    // Sizes of 0, 4 MiB and 1 MiB come up once in eight draws each; the other five stay below 256
    // KiB.
    int64_t bytes() {
        switch (pick(8)) {
            case 0:
                return 0;
            case 1:
                return 4 * kMiB;  // needs a reclaim
            case 2:
                return kMiB;
            default:
                return static_cast<int64_t>(pick(256 * 1024));
        }
    }
    template <typename Call>
    int with_fd(uint64_t ino, Call call) {
        char name[32];
        // Must match the library's folder layout: the inode modulo 256 as two hex digits, then the
        // inode in decimal, so 24 gives "/18/24". The longest name takes 25 bytes with its end.
        snprintf(name, sizeof name, "/%02x/%llu", static_cast<unsigned>(ino % 256),
                 static_cast<unsigned long long>(ino));
        int fd = open((cachedir_ + name).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return -1;
        int r = call(fd);
        close(fd);
        return r;
    }

    file_t* db_;
    std::string cachedir_;
    std::mt19937_64 rng_;
    bool vary_pin_ratio_;
};

class CachePropertyTest : public CacheFixture {
  protected:
    void SetUp() override {
        CacheFixture::SetUp();
        // 64 MiB of which 28 MiB free: growths above 3 MiB need a reclaim.
        fs_.blocks = 64 * kMiB / 4096;
        // The figures are fixed, so neither allocations nor reclaims change the free space the
        // library sees.
        fs_.bfree = fs_.bavail = 28 * kMiB / 4096;
        use_fake_fs(&fs_);
        g_stat.dirty_ratio = 3;  // about 2 MiB of write cache
        g_stat.pin_ratio = 2;    // about 1.3 MiB of pin cache
        // Runs last, when the fake file system and both ratios are in place for it to work with.
        ASSERT_EQ(stat_cache(db_, cachedir_.c_str(), &g_stat), 0);
    }
    FakeFs fs_;
};

TEST_F(CachePropertyTest, AccountingFollowsTheTableThroughARandomSequence) {
    RandomOps ops(db_, cachedir_, 20240617, true);
    std::map<std::string, int> refused;  // what the sequence ran into
    for (int step = 0; step < 3000; step++) {
        Step s = ops.run(step);
        if (s.refused) refused[s.op]++;
        ASSERT_TRUE(accounting_holds()) << "step " << step << ": " << s.op << " ino " << s.ino;
        // A row below zero could hide in matching sums, because g_stat would be wrong by the same
        // amount.
        ASSERT_EQ(sql_value("SELECT count(*) FROM items WHERE size < 0;"), 0) << "step " << step;
    }
    // The sequence reached the refusals and the reclaims, not just easy paths.
    EXPECT_GT(refused["allocate"] + refused["updirty"], 0);
    EXPECT_GT(refused["request_space"] + refused["fallocate"] + refused["ftruncate"], 0);
    EXPECT_TRUE(logged("try reclaiming cache"));
    EXPECT_TRUE(logged("move to read cache"));
    EXPECT_TRUE(logged("downgrade"));
}

}  // namespace
}  // namespace cache_test
