// Links planted in the cache folder: no operation may empty, grow or
// preallocate the file a link points at, whether the link stands for the
// cache file or for its per-inode folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "cache/delete.h"
#include "cache/handler.h"
#include "cache_fixture.h"
#include "zbcommon/confs.h"
#include "zbcommon/status.h"

namespace cache_test {
namespace {

const std::string kOutsideText(10000, 'x');

struct Outside {
    int64_t size;
    int64_t blocks;
    std::string text;
    bool operator==(const Outside&) const = default;
};

Outside outside_of(const std::string& path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return {st.st_size, static_cast<int64_t>(st.st_blocks), ferry_test::read_file(path)};
}

class CacheLinkTest : public CacheFixture {
  protected:
    // A clean cached entry for `ino` whose file (or folder) is then replaced
    // by a link to a file outside the cache holding kOutsideText.
    void plant_link(uint64_t ino, bool folder) {
        make_clean(ino, 1, 8192);
        ASSERT_EQ(unlink(path_of(ino).c_str()), 0);
        std::string outside_dir = tmp_ / "outside";
        mkdir(outside_dir.c_str(), 0755);
        std::string name = path_of(ino).substr(path_of(ino).rfind('/') + 1);
        outside_ = outside_dir + "/" + name;
        ferry_test::write_file(outside_, kOutsideText);
        if (folder) {
            std::string dir = path_of(ino).substr(0, path_of(ino).rfind('/'));
            ASSERT_EQ(rmdir(dir.c_str()), 0);
            ASSERT_EQ(symlink(outside_dir.c_str(), dir.c_str()), 0);
        } else {
            ASSERT_EQ(symlink(outside_.c_str(), path_of(ino).c_str()), 0);
        }
        before_ = outside_of(outside_);
        clear_log();
    }
    std::string outside_;
    Outside before_ = {};
};

int64_t reclaim_all(file_t* db) {
    pthread_rwlock_wrlock(&g_stat.lock);
    int64_t freed = delete_expired(db, int64_t{1} << 40);
    pthread_rwlock_unlock(&g_stat.lock);
    return freed;
}

TEST_F(CacheLinkTest, NoOperationChangesAFileOutsideThroughALink) {
    struct Case {
        const char* name;
        std::function<int(file_t*, uint64_t)> call;
        int result;  // what the call answers for the refused link
    };
    const std::vector<Case> cases = {
        {"insert",
         [](file_t* db, uint64_t ino) {
             return cache_insert(db, ino, 1000, 2, 0, CACHE_FULL_CACHED);
         },
         ELOOP},
        {"allocate",
         [](file_t* db, uint64_t ino) { return cache_allocate(db, ino, 0, 0, 65536, 0); }, -1},
        {"updirty", [](file_t* db, uint64_t ino) { return cache_updirty(db, ino, 65536); }, ELOOP},
        {"invalidate", [](file_t* db, uint64_t ino) { return cache_invalidate(db, ino, 0); }, -1},
        {"reclaim", [](file_t* db, uint64_t) { return static_cast<int>(reclaim_all(db)); }, 0},
    };
    uint64_t ino = 1;
    for (const Case& c : cases) {
        for (bool folder : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (folder ? ", folder link" : ", file link"));
            plant_link(ino, folder);
            errno = 0;
            const int result = c.call(db_, ino);
            const int err = errno;
            EXPECT_EQ(result, c.result);
            if (c.result != 0) {
                EXPECT_EQ(err, ELOOP);
            }
            EXPECT_EQ(outside_of(outside_), before_);
            EXPECT_TRUE(logged(folder ? "parent folder is a link, errno=40"
                                      : "cache file is a link, errno=40"))
                << log_text();
            ++ino;
        }
    }
}

// A cache file with a second name (a backup made with cp -al, say) is
// never emptied in place, which would empty the other name too: it is
// replaced by a new empty file, and a reclaim counts nothing freed for it.
TEST_F(CacheLinkTest, AFileWithASecondNameIsReplacedNotEmptied) {
    struct Case {
        const char* name;
        std::function<int(file_t*, uint64_t)> call;
        int result;
    };
    const std::vector<Case> cases = {
        {"insert",
         [](file_t* db, uint64_t ino) {
             return cache_insert(db, ino, 1000, 2, 0, CACHE_FULL_CACHED);
         },
         0},
        {"invalidate", [](file_t* db, uint64_t ino) { return cache_invalidate(db, ino, 0); }, 0},
        {"reclaim", [](file_t* db, uint64_t) { return static_cast<int>(reclaim_all(db)); }, 0},
    };
    const std::string backup = tmp_ / "backup";
    mkdir(backup.c_str(), 0755);
    const std::string data(8192, 'd');
    uint64_t ino = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_clean(ino, 1, 8192);
        ferry_test::write_file(path_of(ino), data);
        ASSERT_EQ(chmod(path_of(ino).c_str(), 0640), 0);
        const std::string other = backup + "/" + std::to_string(ino);
        ASSERT_EQ(link(path_of(ino).c_str(), other.c_str()), 0);
        clear_log();

        EXPECT_EQ(c.call(db_, ino), c.result);
        EXPECT_EQ(ferry_test::read_file(other), data);
        struct stat st = {};
        ASSERT_EQ(stat(path_of(ino).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << "the new file keeps the old one's mode";
        EXPECT_EQ(row(ino).size, 0);
        EXPECT_TRUE(logged("has 2 names, replaced by an empty one")) << log_text();
        EXPECT_TRUE(accounting_holds());
        ++ino;
    }
}

// Held folders (a rebuild's batch of inserts): each is opened once, a link
// in a folder's place is still refused, and releasing closes them all.
TEST_F(CacheLinkTest, HeldFoldersAreOpenedOnceNeverThroughALinkAndReleased) {
    plant_link(3, true);
    const int fds = ferry_test::count_open_fds();  // the table's files are open by now
    cache_hold_folders();
    for (uint64_t ino : {1, 257, 513, 2}) {
        EXPECT_EQ(cache_insert(db_, ino, 1000, 2, 0, CACHE_FULL_CACHED), 0) << ino;
        EXPECT_EQ(file_size(ino), 0) << ino;
    }
    EXPECT_EQ(ferry_test::count_open_fds(), fds + 2) << "folders 01 and 02";
    EXPECT_EQ(cache_insert(db_, 3, 1000, 2, 0, CACHE_FULL_CACHED), ELOOP);
    EXPECT_EQ(outside_of(outside_), before_);
    EXPECT_TRUE(logged("parent folder is a link, errno=40")) << log_text();
    cache_release_folders();
    EXPECT_EQ(ferry_test::count_open_fds(), fds);
}

// The lists written beside the cache (the start-up lists, the kick list)
// never write through a link planted at their temporary name.
TEST_F(CacheLinkTest, ListsBesideTheCacheAreNeverWrittenThroughALink) {
    struct Case {
        const char* list;
        std::function<void()> arrange;
        std::function<int(file_t*)> call;
    };
    FakeFs fs;
    const std::vector<Case> cases = {
        {".upload", [this] { make_dirty(1, 1, 4096); }, cache_init},
        {".corrupt",
         [this] {
             make_dirty(2, 1, 4096);
             exec("UPDATE items SET state = 5 WHERE ino = 2;");
         },
         cache_init},
        {".kicked1",
         [this, &fs] {
             fs.blocks = fs.bfree = fs.bavail = 400;  // 16384 bytes of pin cache
             use_fake_fs(&fs);
             g_stat.pin_ratio = 1;
             for (uint64_t ino = 3; ino <= 5; ino++) make_clean(ino, 3, 8192);
         },
         [](file_t* db) { return cache_check_pin_full(db) == 1 ? 0 : -1; }},
    };
    const std::string outside = tmp_ / "outside";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        ferry_test::write_file(outside, kOutsideText);
        const std::string planted = cachedir_ + "/" + c.list + ".tmp" + std::to_string(getpid());
        ASSERT_EQ(symlink(outside.c_str(), planted.c_str()), 0);
        c.arrange();
        EXPECT_EQ(c.call(db_), 0);
        EXPECT_EQ(ferry_test::read_file(outside), kOutsideText);
        unlink(planted.c_str());
    }
}

// A FIFO where a cache file should be is refused, never waited on.
TEST_F(CacheLinkTest, AFifoInPlaceOfACacheFileIsRefusedWithoutWaiting) {
    make_clean(1, 1, 0);
    const std::string fifo = path_of(1);
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(cache_updirty(db_, 1, 4096), EINVAL);
    close(reader);

    auto call = std::async(std::launch::async, [&] { return cache_updirty(db_, 1, 4096); });
    const bool answered = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) {  // release an open waiting for a reader
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        call.wait();
        close(reader);
    }
    EXPECT_TRUE(answered) << "waited for a reader of the FIFO";
    EXPECT_EQ(call.get(), ENXIO);
    EXPECT_TRUE(logged("not a regular file, errno=22")) << log_text();
}

}  // namespace
}  // namespace cache_test
