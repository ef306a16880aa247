// Fixture of the cache space manager's tests: a cache directory, the cache
// table in a real SQLite file, the library's globals pointed at them and a
// general log at DEBUG level that tests read back. Checks that no descriptor
// leaked and puts every global back. Test threads only.
#pragma once

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cache/helper.h"
#include "cache/stat.h"
#include "test_support.h"
#include "zbcommon/sqldb.h"

namespace cache_test {

struct Row {
    int64_t size = -1;
    int dirty = -1;
    int priority = -1;
    int state = -1;
    int kickable = -1;
    int64_t mtime = -1;
    bool exists = false;
};

// A file system of fixed figures in place of statvfs (4096-byte blocks).
struct FakeFs {
    uint64_t blocks = 0;
    uint64_t bfree = 0;
    uint64_t bavail = 0;
    int fail_errno = 0;  // statvfs fails with this when not 0
    int calls = 0;
};

class CacheFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Where the cache files live; the fixture's temporary folder by default.
    virtual std::string cache_root() { return tmp_ / "cache"; }

    std::string path_of(uint64_t ino) const;
    Row row(uint64_t ino) const;
    int64_t sql_value(const std::string& sql) const;
    void exec(const std::string& sql) const;
    int64_t dirty_sum() const;
    int64_t pin_sum() const;
    // g_stat's dirty and pinned figures equal the two sums of the table.
    ::testing::AssertionResult accounting_holds() const;

    // Entries made through the library: clean with `bytes` allocated, or
    // dirty with `bytes` charged. Leave the mode and limits as they were.
    void make_clean(uint64_t ino, uint8_t priority, int64_t bytes);
    void make_dirty(uint64_t ino, uint8_t priority, int64_t bytes);
    int64_t file_size(uint64_t ino) const;
    int64_t file_blocks_bytes(uint64_t ino) const;
    bool file_present(uint64_t ino) const;

    void set_limits(int64_t wcache, int64_t pcache);
    // Replace statvfs by `fs` for the rest of the test.
    void use_fake_fs(FakeFs* fs);
    // Make fallocate fail with `e` for the rest of the test (0: forward).
    void fail_fallocate(int e);

    std::string log_text() const;
    bool logged(const std::string& text) const;
    // A line of `source` and `function` holding `text`.
    bool logged_by(const std::string& source, const std::string& function,
                   const std::string& text) const;
    // Forget the lines logged so far.
    void clear_log();

    ferry_test::TempDir tmp_;
    std::string cachedir_;
    std::string dbpath_;
    file_t* db_ = nullptr;

  private:
    int fds_before_ = 0;
    size_t log_seen_ = 0;
    cache_os_t os_ = {};
};

// Opens `path` as a cache table with `ops`; closes on scope end.
struct TableCloser {
    void operator()(file_t* f) const { file_close(f); }
};
using TablePtr = std::unique_ptr<file_t, TableCloser>;

}  // namespace cache_test
