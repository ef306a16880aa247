// zbfs-standin with --cachedb: the cache kept through the cache space manager.
// Reads, writes, uploads and commands go through a real FUSE mount; what the
// library made of them is read back from the cache table's SQLite file.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_agent.h"
#include "mount_client.h"
#include "scratch.h"
#include "standins/gtest_fuse.h"
#include "standins/harness.h"
#include "standins/wire.h"
#include "zbcommon/paths.h"
#include "zbcommon/sqldb.h"
#include "zbpacket/krpc.h"

namespace {

using namespace standins;

// Filled by position from the SELECT in table_reader::row, so the fields must keep the order of
// its columns.
struct row_t {
    int64_t size, dirty, priority, state, mtime;
};
// What row() answers when the table has no row for the inode.
constexpr row_t kNoRow = {-1, -1, -1, -1, -1};

// One statement on the cache table, from outside the stand-in.
class table_reader {
  public:
    explicit table_reader(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            // SQLite can hand out a handle even when opening fails, and it still has to be closed.
            // With db_ null the queries fall back to their failure values.
            sqlite3_close(db_);
            db_ = nullptr;
        }
        if (db_) sqlite3_busy_timeout(db_, 5000);
    }
    ~table_reader() { sqlite3_close(db_); }
    table_reader(const table_reader&) = delete;
    table_reader& operator=(const table_reader&) = delete;

    // Gives kNoRow for a missing row, but also when the table cannot be opened or queried, so "no
    // row" alone does not prove that the table is readable.
    row_t row(uint64_t ino) {
        sqlite3_stmt* st = nullptr;
        row_t out = kNoRow;
        if (db_ && sqlite3_prepare_v2(db_,
                                      "SELECT size, dirty, priority, state, mtime FROM items"
                                      " WHERE ino = ?1;",
                                      -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(st, 1, static_cast<int64_t>(ino));
            if (sqlite3_step(st) == SQLITE_ROW)
                out = row_t{sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1),
                            sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3),
                            sqlite3_column_int64(st, 4)};
        }
        // Also correct when prepare failed: finalizing a null statement does nothing.
        sqlite3_finalize(st);
        return out;
    }

    // First column of the first row, or -1 when the statement fails or yields no row.
    int64_t scalar(const char* sql) {
        sqlite3_stmt* st = nullptr;
        int64_t v = -1;
        if (db_ && sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    }

  private:
    sqlite3* db_ = nullptr;
};

// -1 tells a missing file from an empty one, a difference the invalidation and deletion checks
// depend on.
int64_t file_length(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class ZbfsCache : public ::testing::Test {
  protected:
    void SetUp() override {
        STANDINS_REQUIRE_FUSE();
        ASSERT_FALSE(dir_.path().empty());
        mount_ = dir_ / "mnt";
        cache_ = dir_ / "cache";
        db_ = dir_ / "cache.db";
        agent_sock_ = dir_ / "agent.sock";
        ASSERT_EQ(mkdir(mount_.c_str(), 0755), 0);
    }

    // The stand-in over the cache table, with `extra` options after --cachedb.
    int start(std::vector<const char*> extra = {}) {
        const std::string log = dir_ / "fs.log";
        std::vector<const char*> args = {"--cachedb", db_.c_str(),       "--log",
                                         log.c_str(), "--agent-timeout", "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The terminator has to come after the caller's options, since the harness reads up to the
        // first null.
        args.push_back(nullptr);
        // Positional: the fourth value means no command log, and 12 is the chunk power. Chunks are
        // thus 4096 bytes, and a 10000-byte file has three, of 4096, 4096 and 1808 bytes.
        zbfs_standin_args_t a = {
            mount_.c_str(), cache_.c_str(), agent_ ? agent_sock_.c_str() : nullptr, nullptr, 12,
            args.data()};
        standin_t* s = nullptr;
        int rc = zbfs_standin_start(&a, 5000, &s);
        fs_.reset(s);
        return rc == 0 ? 0 : errno;
    }

    std::string at(const std::string& rel) const { return mount_ + rel; }

    void announce(const std::string& name, uint64_t size, int64_t mtime) {
        // The command packs its fields with slashes: announce("f", 10000, 200) sends
        // "1/f/1/10000/100/200/7/0". A name containing a slash would shift the fields.
        std::string value = "1/" + name + "/" + std::to_string(FILE_TYPE_REG) + "/" +
                            std::to_string(size) + "/100/" + std::to_string(mtime) + "/7/0";
        ASSERT_EQ(set(mount_, "trusted.zb.meta_create_or_update", value), 0) << value;
    }

    std::string cache_file(uint64_t ino) const {
        char* p = path_from_cachedir_and_ino(cache_.c_str(), ino);
        std::string s = p ? p : "";
        // The path helper returns allocated text that the caller frees; a null result becomes an
        // empty path.
        free(p);
        return s;
    }

    row_t row(uint64_t ino) { return table_reader(db_).row(ino); }
    bool has_row(uint64_t ino) { return row(ino).size != -1; }

    scratch_dir dir_;
    std::string mount_, cache_, db_, agent_sock_;
    std::unique_ptr<fake_agent> agent_;
    standin_ptr fs_;
};

TEST_F(ZbfsCache, DownloadChargesTheRowAndANewVersionVoidsIt) {
    // No automatic answers: the test has to act on the mount between receiving a request and
    // answering it.
    agent_ = std::make_unique<fake_agent>(agent_sock_, false);
    ASSERT_TRUE(agent_->listening());
    ASSERT_EQ(start(), 0);
    const std::string content = pattern(10000);
    announce("f", content.size(), 200);
    uint64_t ino = ino_of(at("/f"));
    const std::string i = std::to_string(ino);
    EXPECT_FALSE(has_row(ino)) << "no cache entry before the file is opened";

    // The read blocks inside the mount until the requests are answered, so it runs on a thread of
    // its own while this one plays the agent.
    auto reader = std::async(std::launch::async, [&] { return read_range(at("/f"), 10000); });
    auto whole = agent_->next();
    ASSERT_TRUE(whole);
    EXPECT_EQ(row(ino).size, 0) << "the entry is made empty";
    // What the agent does before it answers: reserve the range, mark it.
    EXPECT_EQ(get(mount_, "trusted.zb.allocate_space." + i + ".0.10000.200.0").value, "0");
    // Together with the reservation above, this covers chunks 0 to 2 of version 200, the announced
    // modification time.
    EXPECT_EQ(get(mount_, "trusted.zb.set_chunks_state." + i + ".0.3.1.200").err, 0);
    agent_->answer(*whole, 0);
    // Chunk requests are taken in file order, because the loop index names the chunk being marked.
    // For each one the data goes into the cache file first, then the chunk is marked, and only
    // then does the answer let the reader go on.
    for (int chunk = 0; chunk < 3; ++chunk) {
        auto r = agent_->next();
        ASSERT_TRUE(r) << "chunk " << chunk;
        // The request itself says where to write: the cache path in field 2, the offset in field 3
        // and the length in field 4.
        int64_t offset = field_i64(r->p.get(), 3), len = field_i64(r->p.get(), 4);
        int fd = open(field_string(r->p.get(), 2).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, content.data() + offset, static_cast<size_t>(len), offset), len);
        close(fd);
        EXPECT_EQ(
            get(mount_, "trusted.zb.set_chunk_state." + i + "." + std::to_string(chunk) + ".2.200")
                .err,
            0);
        agent_->answer(*r, 0);
    }
    // Waits for the reading thread, which can finish now that the last chunk is answered.
    read_result got = reader.get();
    EXPECT_EQ(got.err, 0);
    EXPECT_TRUE(got.data == content);

    row_t r = row(ino);
    EXPECT_EQ(r.size, 10000) << "the allocated range is charged as clean data";
    EXPECT_EQ(r.dirty, 0);
    EXPECT_EQ(r.state, 5);  // CACHE_PARTIAL_CACHED when the entry was made
    EXPECT_EQ(r.mtime, 200);

    // A new version in the cloud: the row holds nothing, the file stays empty.
    announce("f", content.size(), 201);
    // The announced size is again 10000, so the changed time 201 alone makes the cached data
    // stale.
    r = row(ino);
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(r.state, 1);
    EXPECT_EQ(r.mtime, 201);
    // The file is emptied but kept; -1 would mean it was removed, as after the deletion below.
    EXPECT_EQ(file_length(cache_file(ino)), 0);

    // Deleted in the cloud: neither row nor file.
    EXPECT_EQ(get(at("/f"), "trusted.zb.meta_delete").err, 0);
    EXPECT_FALSE(has_row(ino));
    EXPECT_EQ(file_length(cache_file(ino)), -1);
}

TEST_F(ZbfsCache, WritesStayDirtyUntilTheUploadCompletes) {
    agent_ = std::make_unique<fake_agent>(agent_sock_, true);
    ASSERT_TRUE(agent_->listening());
    ASSERT_EQ(start(), 0);
    int fd = open(at("/f").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    uint64_t ino = ino_of(at("/f"));
    const std::string i = std::to_string(ino);
    const std::string data = pattern(5000);
    ASSERT_EQ(pwrite(fd, data.data(), 3000, 0), 3000);
    // Continues where the first write ended, so the row must show 3000 + 2000 = 5000 bytes.
    ASSERT_EQ(pwrite(fd, data.data() + 3000, 2000, 3000), 2000);
    close(fd);
    // The upload request follows the close; other requests queued before it are dropped.
    ASSERT_TRUE(agent_->next_op(KRPC_FS_API_CACHE_UPLOAD));
    EXPECT_EQ(read_file(cache_file(ino)), data);

    struct step {
        const char* what;
        std::string command;  // getxattr on the mount; empty: `change` on the file
        void (*change)(const std::string& path);
        int64_t size, dirty;
    };
    // Each step starts from the state the previous one left. The last number of complete_upload is
    // the upload's error: 5 keeps the row dirty, 0 makes it clean.
    const step steps[] = {
        {"written", "", nullptr, 5000, 1},
        {"upload failed", "trusted.zb.complete_upload." + i + ".0.5", nullptr, 5000, 1},
        {"uploaded", "trusted.zb.complete_upload." + i + ".0.0", nullptr, 5000, 0},
        {"a clean file's first write charges the whole file", "",
         [](const std::string& p) {
             // Three bytes at offset 100 lie inside the 5000-byte file, so the size stays while
             // the whole file turns dirty.
             int wfd = open(p.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(wfd, "xyz", 3, 100), 3);
             close(wfd);
         },
         5000, 1},
        {"uploaded again", "trusted.zb.complete_upload." + i + ".0.0", nullptr, 5000, 0},
        {"truncated", "", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 1000), 0); },
         1000, 1},
        {"grown past the end", "",
         [](const std::string& p) {
             // The write ends at 7997 + 3 = 8000, and the row counts the gap after the truncated
             // 1000 bytes as well.
             int wfd = open(p.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(wfd, "abc", 3, 7997), 3);
             close(wfd);
         },
         8000, 1},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        // A step either sends a command or changes the file; the first does neither and checks the
        // state left by the writes above.
        if (!s.command.empty()) {
            EXPECT_EQ(get(mount_, s.command, 64).err, 0);
        }
        if (s.change) s.change(at("/f"));
        row_t r = row(ino);
        EXPECT_EQ(r.size, s.size);
        EXPECT_EQ(r.dirty, s.dirty);
    }
    EXPECT_EQ(file_length(cache_file(ino)), 8000);

    // Deleting the file through the mount has to drop the row and the cache file together.
    ASSERT_EQ(unlink(at("/f").c_str()), 0);
    EXPECT_FALSE(has_row(ino));
    EXPECT_EQ(file_length(cache_file(ino)), -1);

    // A file of the cloud never downloaded: its whole length enters the write
    // cache with the first write, not just the bytes written.
    announce("g", 10000, 5);
    uint64_t g = ino_of(at("/g"));
    fd = open(at("/g").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Ten bytes are written, yet the checks below expect 10000 in the row and in the cache file.
    ASSERT_EQ(pwrite(fd, "0123456789", 10, 0), 10);
    close(fd);
    EXPECT_EQ(row(g).size, 10000);
    EXPECT_EQ(row(g).dirty, 1);
    EXPECT_EQ(file_length(cache_file(g)), 10000);

    int status = -1;  // closes the table and exits cleanly
    ASSERT_EQ(standin_stop(fs_.get(), 5000, &status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST_F(ZbfsCache, AllocateSpaceAnswersTheLibrarysPriorityChange) {
    // Every entry pinned, no room for pinned or dirty data.
    ASSERT_EQ(start({"--cache-priority", "3", "--pin-ratio", "0", "--dirty-ratio", "0"}), 0);
    // 8192 bytes are two chunks, and the steps below reserve the whole range each time.
    announce("f", 8192, 9);
    uint64_t ino = ino_of(at("/f"));
    const std::string i = std::to_string(ino);
    int fd = open(at("/f").c_str(), O_RDONLY);  // makes the entry
    ASSERT_GE(fd, 0);
    close(fd);

    struct step {
        const char* what;
        std::string flags;
        int err;
        std::string answer;
        int64_t priority;
    };
    // Order matters: the first step is refused and leaves priority 3, the second downgrades the
    // entry to 2, and the last two rely on that. The third still answers "1" although the row's
    // priority no longer changes, so the answer alone does not show a new downgrade.
    const step steps[] = {
        {"pinned, full pin cache, kind 2: refused", "2", ENOSPC, "", 3},
        {"pinned, full pin cache: downgraded", "0", 0, "1", 2},
        {"not pinned, kind 2", "2", 0, "1", 2},
        {"not pinned", "a", 0, "0", 2},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        xattr_result r = get(mount_, "trusted.zb.allocate_space." + i + ".0.8192.9." + s.flags);
        EXPECT_EQ(r.err, s.err);
        EXPECT_EQ(r.value, s.answer);
        EXPECT_EQ(row(ino).priority, s.priority);
    }
    // Repeated reservations of one range are charged once.
    EXPECT_EQ(row(ino).size, 8192);
    // A preset answer still wins.
    ASSERT_EQ(set(at("/f"), "trusted.zb.test.priority_change", "7"), 0);
    EXPECT_EQ(get(mount_, "trusted.zb.allocate_space." + i + ".0.8192.9.0").value, "7");

    // No write cache: the write is refused and the row stays clean.
    fd = open(at("/f").c_str(), O_WRONLY);
    // Opening for writing still works; it is the write that fails with ENOSPC.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, "x", 1, 0), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    EXPECT_EQ(row(ino).dirty, 0);
}

// Receives the numbers in batches of `count` and appends them to the vector behind ctx->arg, which
// the caller has to set before reading the file.
int collect_inos(readfile_ctx_t* ctx, int64_t* values, int count) {
    auto* out = static_cast<std::vector<int64_t>*>(ctx->arg);
    out->insert(out->end(), values, values + count);
    return 0;
}

TEST_F(ZbfsCache, StartUpInvalidatesCorruptRowsAndListsDirtyOnes) {
    // A table left by an earlier run: a dirty file that was never fully
    // cached (state 5, cannot be uploaded), a dirty full one, a clean one.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    // The values follow the column order ino, mtime, size, dirty, priority, state. Rows 100 and
    // 101 are both dirty and differ in state, 5 against 2, which decides whether the data can
    // still be uploaded.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE items(ino INTEGER PRIMARY KEY, mtime INTEGER,"
                           " size INTEGER, dirty INTEGER, priority INTEGER, state INTEGER);"
                           "INSERT INTO items VALUES(100, 5, 4096, 1, 0, 5),"
                           " (101, 6, 50, 1, 0, 2), (102, 7, 70, 0, 0, 2);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(mkdir(cache_.c_str(), 0755), 0);
    std::string parent = cache_file(100);
    // Makes the folders above the cache file, as write_file does not create them.
    ASSERT_EQ(mkdir_p(parent.substr(0, parent.rfind('/')).c_str()), 0);
    ASSERT_TRUE(write_file(cache_file(100), pattern(4096)));

    ASSERT_EQ(start(), 0);
    // The row is kept but emptied, and its 4096-byte file is cut to nothing, so the partial data
    // cannot be taken for a full version.
    row_t corrupt = row(100);
    EXPECT_EQ(corrupt.dirty, 0);
    EXPECT_EQ(corrupt.size, 0);
    EXPECT_EQ(corrupt.state, 1);
    EXPECT_EQ(file_length(cache_file(100)), 0);
    // The other two rows keep their contents: 101 still waits for its upload, and 102 was clean.
    EXPECT_EQ(row(101).dirty, 1);
    EXPECT_EQ(row(102).size, 70);

    std::vector<int64_t> resend;
    readfile_ctx_t ctx = {};
    ctx.arg = &resend;
    ctx.callback = collect_inos;
    ASSERT_EQ(readfile_callback((cache_ + "/.upload").c_str(), &ctx), 0);
    // Only 101 is listed: 102 is clean, and 100 stopped being dirty when it was invalidated.
    EXPECT_EQ(resend, std::vector<int64_t>{101});
    // No .corrupt file may be left once the start has finished.
    EXPECT_NE(access((cache_ + "/.corrupt").c_str(), F_OK), 0);
}

TEST_F(ZbfsCache, ConcurrentWritersEachChargeTheirOwnFile) {
    agent_ = std::make_unique<fake_agent>(agent_sock_, true);
    ASSERT_TRUE(agent_->listening());
    ASSERT_EQ(start(), 0);
    constexpr int kWriters = 8, kBlocks = 16, kBlock = 4096;
    std::vector<std::future<int>> writers;
    // Each task copies w, since the loop goes on changing it; the rest is captured by reference
    // and outlives the tasks because every future is waited for below.
    for (int w = 0; w < kWriters; ++w)
        writers.push_back(std::async(std::launch::async, [&, w] {
            std::string path = at("/w" + std::to_string(w));
            int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd < 0) return errno;
            // The seed differs per writer, so each file gets its own contents.
            std::string block = pattern(kBlock, static_cast<unsigned>(w));
            int err = 0;
            for (int b = 0; b < kBlocks && !err; ++b)
                if (pwrite(fd, block.data(), kBlock, off_t{b} * kBlock) != kBlock) err = errno;
            close(fd);
            return err;
        }));
    // get() waits for the writer to end, so the rows are read after all writes and closes.
    for (auto& w : writers) EXPECT_EQ(w.get(), 0);
    for (int w = 0; w < kWriters; ++w) {
        row_t r = row(ino_of(at("/w" + std::to_string(w))));
        // 16 blocks of 4096 bytes make 65536 per file.
        EXPECT_EQ(r.size, kBlocks * kBlock) << w;
        EXPECT_EQ(r.dirty, 1) << w;
    }
    // The sum over all dirty rows must be 8 * 65536 = 524288, so a stray dirty row would show here
    // even if the eight rows are right. COALESCE turns the sum of no rows into 0.
    EXPECT_EQ(
        table_reader(db_).scalar("SELECT COALESCE(SUM(size), 0) FROM items WHERE dirty != 0;"),
        int64_t{kWriters} * kBlocks * kBlock);
}

TEST_F(ZbfsCache, BadCacheTableSetUpStopsTheStart) {
    const std::string unreachable = dir_ / "no/such/dir/cache.db";
    const std::vector<std::vector<const char*>> cases = {
        {"--cachedb", unreachable.c_str()},  // the table cannot be created
        {"--pin-ratio", "5"},                // a limit without a table
        {"--cachedb", db_.c_str(), "--dirty-ratio", "101"},
    };
    // Copied into a string because the returned text lasts only until the next call on this
    // thread.
    const std::string program = standin_program("zbfs-standin");
    for (const auto& extra : cases) {
        SCOPED_TRACE(extra.back());
        // The command line is built by hand, since the fixture's start() always adds a valid
        // --cachedb.
        std::vector<const char*> argv = {program.c_str(), "--mount", mount_.c_str(), "--cache",
                                         cache_.c_str()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(nullptr);
        standin_t* s = nullptr;
        EXPECT_EQ(standin_start(argv.data(), 5000, &s), -1);
        // The program has to exit by itself before its ready line; running into the timeout would
        // give ETIMEDOUT.
        EXPECT_EQ(errno, ECHILD);
        standin_destroy(s);
        // A refused start must not leave the folder mounted, as the next case uses it again.
        EXPECT_FALSE(standin_is_mounted(mount_.c_str()));
    }
}

}  // namespace
