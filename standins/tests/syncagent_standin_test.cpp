// zbsyncagent-standin as a real process: its pidfile lock, the announcement
// of the cloud folder, the answers on its socket and the notices it sends to
// the agent's socket (played here by fake_agent), and the knobs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_agent.h"
#include "scratch.h"
#include "standins/harness.h"
#include "standins/wire.h"
#include "zbcommon/process.h"
#include "zbcommon/status.h"
#include "zbpacket/krpc.h"

namespace {

using namespace standins;

class SyncagentStandin : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        cloud_ = dir_ / "cloud";
        sock_ = dir_ / "sync.sock";
        agent_sock_ = dir_ / "agent.sock";
        pidfile_ = dir_ / "sync.pid";
        cache_ = dir_ / "cache";
        ASSERT_EQ(mkdir(cloud_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(cache_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((cloud_ + "/docs").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((cloud_ + "/empty").c_str(), 0755), 0);
        ASSERT_TRUE(write_file(cloud_ + "/docs/a.txt", pattern(10000)));
        ASSERT_TRUE(write_file(cloud_ + "/b.bin", pattern(100, 1)));
        // Set after the files are written, because writing would replace the times. The tests
        // compare these exact seconds with the ones in the notices.
        set_mtime("/docs/a.txt", 2000);
        set_mtime("/b.bin", 1000);
        agent_ = std::make_unique<fake_agent>(agent_sock_, true);
        ASSERT_TRUE(agent_->listening());
    }

    void set_mtime(const std::string& rel, time_t t) {
        // The first entry is the access time, the second the modification time; both get whole
        // seconds.
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (cloud_ + rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
    }

    // Without an initial sync unless asked: most tests look at other notices.
    void start(std::vector<const char*> extra = {}, bool initial_sync = false) {
        // The vector is the function's own copy, so the knob and the terminating null never reach
        // the caller's list.
        if (!initial_sync) extra.push_back("--no-initial-sync");
        extra.push_back(nullptr);
        syncagent_standin_args_t a = {};
        a.sock = sock_.c_str();
        a.agent_sock = agent_sock_.c_str();
        a.cloud = cloud_.c_str();
        a.pidfile = pidfile_.c_str();
        a.extra = extra.data();
        standin_t* s = nullptr;
        // A failed ASSERT returns from this helper only; the test itself would go on with an empty
        // sync_.
        ASSERT_EQ(syncagent_standin_start(&a, 5000, &s), 0);
        sync_.reset(s);
    }

    // One request on a connection of its own, as the agent's sync queue sends it.
    packet_ptr exchange(const packet_ptr& req, int* err = nullptr) {
        int fd = wire_connect(sock_.c_str());
        if (fd < 0) return nullptr;
        packet_t* raw = nullptr;
        int rc = wire_write_packet(fd, req.get()) == 0 ? wire_read_packet(fd, -1, 5000, &raw) : -1;
        // errno is taken before close(), which may overwrite it. When the connection itself
        // failed, *err is left untouched.
        if (err) *err = rc ? errno : 0;
        close(fd);
        // raw is still null when the exchange failed, so the caller gets an empty pointer, which
        // expect_answer reports.
        return packet_ptr(raw);
    }

    // The path travels inside the request, so the number only has to give a distinct file name.
    std::string cache_path(uint64_t ino) const { return cache_ + "/" + std::to_string(ino); }

    scratch_dir dir_;
    std::string cloud_, sock_, agent_sock_, pidfile_, cache_;
    std::unique_ptr<fake_agent> agent_;
    standin_ptr sync_;
};

packet_ptr request(uint32_t req, uint8_t op) {
    return packet_ptr(packet_create(req, op));
}

// The fields are positional, and their order and integer widths are part of the message. The
// request number is fixed at 77, which the download test expects back in the answer.
packet_ptr download_request(const std::string& path, const std::string& cache, uint64_t offset,
                            uint64_t len, uint64_t interval, int64_t mtime) {
    packet_ptr p = request(77, KRPC_SYNC_API_DOWNLOAD);
    packet_add_string(p.get(), path.c_str());
    packet_add_string(p.get(), cache.c_str());
    packet_add_uint64(p.get(), offset);
    packet_add_uint64(p.get(), len);
    packet_add_uint64(p.get(), interval);
    packet_add_uint32(p.get(), 3);
    packet_add_int64(p.get(), mtime);
    return p;
}

// What dst holds depends on the kind: for FILE_CONTENT_MODIFY the local cache file with the new
// data, for a move the new cloud path, and an empty string for creations and deletions. The answer
// is matched by request number 5.
packet_ptr notify_request(uint8_t kind, const std::string& src, const std::string& dst,
                          int64_t mtime) {
    packet_ptr p = request(5, KRPC_SYNC_API_NOTIFY);
    packet_add_uint8(p.get(), kind);
    packet_add_string(p.get(), src.c_str());
    packet_add_string(p.get(), dst.c_str());
    packet_add_int64(p.get(), mtime);
    packet_add_uint32(p.get(), 0);
    return p;
}

// Error number and message of a 203 answer to request `req`.
void expect_answer(const packet_ptr& a, uint32_t req, int err, const std::string& msg = "") {
    // Stops here on a missing answer, before the pointer is used below.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->op, KRPC_FS_API_RESPOND);
    EXPECT_EQ(a->req, req);
    EXPECT_EQ(field_u8(a.get(), 0), err);
    EXPECT_EQ(field_string(a.get(), 1), msg);
}

// Checks the transfer notices that downloads and uploads share: event, cache path, offset, length,
// modification time and status, in field order. A null packet, as next() gives on a timeout, fails
// at the first check.
void expect_event(const std::unique_ptr<received>& r, uint8_t event, const std::string& cache,
                  int64_t offset, int64_t len, int64_t mtime, uint16_t status) {
    ASSERT_TRUE(r);
    const packet_t* p = r->p.get();
    EXPECT_EQ(p->op, KRPC_FS_API_NOTIFY);
    EXPECT_EQ(field_u8(p, 0), event);
    EXPECT_EQ(field_string(p, 1), cache);
    EXPECT_EQ(field_i64(p, 2), offset);
    EXPECT_EQ(field_i64(p, 3), len);
    EXPECT_EQ(field_i64(p, 4), mtime);
    EXPECT_EQ(field_u16(p, 5), status);
}

TEST_F(SyncagentStandin, HoldsItsPidfileLockWhileRunning) {
    start();
    EXPECT_TRUE(pidfile_flock_locked(pidfile_.c_str()));
    // The file holds the child's process number in decimal with a newline.
    EXPECT_EQ(read_file(pidfile_), std::to_string(standin_pid(sync_.get())) + "\n");
    EXPECT_EQ(access(sock_.c_str(), F_OK), 0);

    // A second instance on the same pidfile refuses to run.
    std::string program = standin_program("zbsyncagent-standin"), other = dir_ / "other.sock";
    // The second instance gets a socket path of its own, so the shared pidfile is the one thing
    // that can stop it.
    const char* const argv[] = {
        program.c_str(), "--sock",       other.c_str(), "--agent-sock",   agent_sock_.c_str(),
        "--cloud",       cloud_.c_str(), "--pidfile",   pidfile_.c_str(), "--no-initial-sync",
        nullptr};
    standin_t* second = nullptr;
    EXPECT_EQ(standin_start(argv, 5000, &second), -1);
    // ECHILD means it exited before printing its ready line, as opposed to hanging until the
    // timeout.
    EXPECT_EQ(errno, ECHILD);
    // The refused instance must leave the first one's lock in place.
    EXPECT_TRUE(pidfile_flock_locked(pidfile_.c_str()));

    int status = -1;
    ASSERT_EQ(standin_stop(sync_.get(), 5000, &status), 0);
    // SIGTERM has to lead to an ordinary exit with code 0; a child killed by the signal would fail
    // WIFEXITED. The checks after it want the lock released and the socket file gone.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_FALSE(pidfile_flock_locked(pidfile_.c_str()));
    EXPECT_NE(access(sock_.c_str(), F_OK), 0);

    // Without --pidfile the sid names it in the run folder.
    setenv("ZB_RUN_DIR", dir_.path().c_str(), 1);
    syncagent_standin_args_t a = {};
    a.sock = sock_.c_str();
    a.agent_sock = agent_sock_.c_str();
    a.cloud = cloud_.c_str();
    a.sid = "s1";
    const char* const extra[] = {"--no-initial-sync", nullptr};
    a.extra = extra;
    standin_t* by_sid = nullptr;
    ASSERT_EQ(syncagent_standin_start(&a, 5000, &by_sid), 0);
    standin_ptr guard(by_sid);
    // Keeps the run folder out of the environment of tests that follow in this process.
    unsetenv("ZB_RUN_DIR");
    EXPECT_TRUE(pidfile_flock_locked((dir_ / "zbsyncagent_s1.pid").c_str()));
}

TEST_F(SyncagentStandin, AnnouncesTheCloudFolderThenReady) {
    start({}, true);
    struct entry {
        std::string path;
        uint8_t type;
        uint64_t size;
        int64_t mtime;  // -1: not checked
    };
    // The order is part of the test: siblings by name, and a folder before its contents. Folder
    // times are left unchecked because creating entries inside a folder changes them.
    const entry expected[] = {
        {"/b.bin", FILE_TYPE_REG, 100, 1000},
        {"/docs", FILE_TYPE_DIR, 0, -1},
        {"/docs/a.txt", FILE_TYPE_REG, 10000, 2000},
        {"/empty", FILE_TYPE_DIR, 0, -1},
    };
    for (const entry& e : expected) {
        auto r = agent_->next();
        ASSERT_TRUE(r) << e.path;
        const packet_t* p = r->p.get();
        EXPECT_EQ(p->op, KRPC_FS_API_META_CREATE_OR_UPDATE);
        EXPECT_EQ(p->num_fields, 7);
        EXPECT_EQ(field_string(p, 0), e.path);
        EXPECT_EQ(field_u8(p, 1), e.type);
        EXPECT_EQ(field_u64(p, 2), e.size);
        if (e.mtime >= 0) {
            EXPECT_EQ(field_i64(p, 4), e.mtime) << e.path;
        }
        // The folders were made with mode 0755, so the owner has 7; write_file creates files
        // without execute permission, which leaves 6.
        EXPECT_EQ(field_u8(p, 5), e.type == FILE_TYPE_DIR ? 7 : 6)
            << e.path;  // the owner's rwx bits
        EXPECT_EQ(field_u8(p, 6), 0);
    }
    // Must be the very next packet after the last entry, which shows that nothing else was
    // announced.
    auto ready = agent_->next();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->p->op, KRPC_FS_API_SYNCAGENT_READY);
    EXPECT_EQ(ready->p->num_fields, 0);
    EXPECT_EQ(standin_wait_line(sync_.get(), "synced", 5000), 0);
}

TEST_F(SyncagentStandin, DownloadAnswersThenCopiesAndReportsEachChunk) {
    const std::string content = pattern(10000);
    struct variant {
        const char* name;
        std::vector<const char*> knobs;
        std::string path;
        int answer_err;   // the 203's error number; non-zero: no notices
        uint16_t status;  // of every chunk and of the end
        bool copied;
    };
    // A missing file or --status still yields the full run of notices, with the failure in their
    // status field. --errno refuses in the answer itself and yields none, unless --errno-op ties
    // it to another operation.
    const variant variants[] = {
        {"plain", {}, "/docs/a.txt", 0, 0, true},
        {"missing in the cloud", {}, "/docs/nope", 0, 6, false},
        {"--status", {"--status", "14"}, "/docs/a.txt", 0, 14, false},
        {"--no-transfer", {"--no-transfer"}, "/docs/a.txt", 0, 0, false},
        {"--errno", {"--errno", "5"}, "/docs/a.txt", 5, 0, false},
        {"--errno for another op", {"--errno", "5", "--errno-op", "9"}, "/docs/a.txt", 0, 0, true},
    };
    // Each variant gets a fresh cache file, starting at 41, so data copied by an earlier one
    // cannot satisfy a later check.
    uint64_t ino = 40;
    for (const variant& v : variants) {
        SCOPED_TRACE(v.name);
        start(v.knobs);
        std::string cache = cache_path(++ino);
        // Asks for 5904 bytes from 4096, which is up to the end of the 10000-byte file, in steps
        // of 4096.
        expect_answer(exchange(download_request(v.path, cache, 4096, 5904, 4096, 2000)), 77,
                      v.answer_err);
        if (v.answer_err) {
            EXPECT_FALSE(agent_->next(300));
        } else {
            // The start notice carries status 0 even in the variants whose chunks report a
            // failure.
            expect_event(agent_->next(), START_DOWNLOAD, cache, 4096, 5904, 2000, 0);
            // The range splits at 4096 + 4096 = 8192, and the rest is 10000 - 8192 = 1808 bytes.
            const int64_t chunks[][2] = {{4096, 4096}, {8192, 1808}};
            for (const auto& c : chunks) {
                auto r = agent_->next();
                ASSERT_TRUE(r);
                const packet_t* p = r->p.get();
                EXPECT_EQ(p->op, KRPC_FS_API_PARTIAL_DOWNLOAD_READY);
                EXPECT_EQ(field_string(p, 0), cache);
                EXPECT_EQ(field_i64(p, 1), c[0]);
                EXPECT_EQ(field_i64(p, 2), c[1]);
                EXPECT_EQ(field_i64(p, 3), 2000);
                EXPECT_EQ(field_u16(p, 4), v.status);
            }
            expect_event(agent_->next(), COMPLETE_DOWNLOAD, cache, 4096, 5904, 2000, v.status);
        }
        // An absent cache file also reads as empty, so the checks below accept either where
        // nothing is to be copied.
        std::string landed = read_file(cache);
        if (v.copied) {
            // The full length is reached although only the tail was requested, because the data is
            // written at its own offset.
            ASSERT_EQ(landed.size(), content.size());
            EXPECT_TRUE(landed.substr(4096) == content.substr(4096));
            EXPECT_EQ(landed.substr(0, 4096), std::string(4096, '\0'));  // outside the range
        } else {
            EXPECT_EQ(landed, "");
        }
        sync_.reset();
    }
}

TEST_F(SyncagentStandin, StreamingRefreshAndAttributeQueries) {
    start({"--attr", "trusted.zb.quota=12"});

    // A streaming request names no cache file: the bytes come back inside the notice. Here it asks
    // for 50 bytes from offset 10 of /b.bin.
    packet_ptr streaming = request(9, KRPC_SYNC_API_STREAMING_DOWNLOAD);
    packet_add_string(streaming.get(), "/b.bin");
    packet_add_uint64(streaming.get(), 9);
    packet_add_uint64(streaming.get(), 10);
    packet_add_uint64(streaming.get(), 50);
    packet_add_uint32(streaming.get(), 0);
    expect_answer(exchange(streaming), 9, 0);
    auto r = agent_->next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p->op, KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD);
    EXPECT_EQ(field_u8(r->p.get(), 0), COMPLETE_STREAMING_DOWNLOAD);
    EXPECT_EQ(field_u64(r->p.get(), 1), 9u);
    EXPECT_EQ(field_i64(r->p.get(), 2), 10);
    EXPECT_EQ(field_i64(r->p.get(), 3), 50);
    EXPECT_EQ(field_u16(r->p.get(), 4), 0);
    // The file was written with seed 1, so the same pattern cut at offset 10 gives the expected 50
    // bytes.
    EXPECT_TRUE(field_bytes(r->p.get(), 5) == pattern(100, 1).substr(10, 50));

    // The 5 comes back in the completion notice, along with the folder's path. The one entry of
    // /docs is announced before it.
    packet_ptr refresh = request(10, KRPC_SYNC_API_REFRESH_FOLDER);
    packet_add_uint64(refresh.get(), 5);
    packet_add_string(refresh.get(), "/docs");
    expect_answer(exchange(refresh), 10, 0);
    r = agent_->next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p->op, KRPC_FS_API_META_CREATE_OR_UPDATE);
    EXPECT_EQ(field_string(r->p.get(), 0), "/docs/a.txt");
    r = agent_->next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p->op, KRPC_FS_API_REFRESH_FOLDER_COMPLETE);
    EXPECT_EQ(field_u64(r->p.get(), 0), 5u);
    EXPECT_EQ(field_string(r->p.get(), 1), "/docs");
    EXPECT_EQ(field_u16(r->p.get(), 2), 0);

    // The refresh job ends once the agent answered its last notice; wait for it.
    auto processing = [&] {
        packet_ptr p = request(11, KRPC_SYNC_API_GET_SYNCAGENT_ATTR);
        packet_add_string(p.get(), "trusted.zb.processing_files_count");
        packet_ptr a = exchange(p);
        // A failed exchange gives a text that differs from "0", so the loop below keeps trying.
        return a ? field_string(a.get(), 1) : std::string("no answer");
    };
    // Tries up to 500 times with 10 ms between, about 5 seconds. If the count never reaches 0, the
    // first query below fails.
    for (int i = 0; i < 500 && processing() != "0"; ++i) usleep(10000);

    struct query {
        uint8_t op;
        std::string name;
        int err;
        std::string value;
    };
    const query queries[] = {
        {KRPC_SYNC_API_GET_SYNCAGENT_ATTR, "trusted.zb.processing_files_count", 0, "0"},
        {KRPC_SYNC_API_GET_SYNCAGENT_ATTR, "trusted.zb.quota", 0, "12"},
        {KRPC_SYNC_API_GETXATTR, "trusted.zb.quota", 0, "12"},
        {KRPC_SYNC_API_GET_SYNCAGENT_ATTR, "trusted.zb.unknown", ENODATA, ""},
    };
    for (const query& q : queries) {
        packet_ptr p = request(11, q.op);
        // This operation carries a path ahead of the attribute name; the other one takes the name
        // alone.
        if (q.op == KRPC_SYNC_API_GETXATTR) packet_add_string(p.get(), "/docs");
        packet_add_string(p.get(), q.name.c_str());
        // The attribute's value travels in the answer's message field, which is empty for the
        // unknown name.
        expect_answer(exchange(p), 11, q.err, q.value);
    }
    packet_ptr priority = request(12, KRPC_SYNC_API_SET_DOWNLOAD_PRIORITY);
    expect_answer(exchange(priority), 12, 0);
    expect_answer(exchange(request(13, KRPC_FS_API_CREATE)), 13,
                  EINVAL);  // not a sync daemon request
    // None of the queries above may cause a notice to the agent.
    EXPECT_FALSE(agent_->next(200));
}

TEST_F(SyncagentStandin, UploadsAndNamespaceChangesReachTheCloud) {
    start();
    const std::string cache = cache_path(17);
    ASSERT_TRUE(write_file(cache, "new content"));
    // Here the second path is the cache file to upload from. The notices repeat its path and the
    // time 3000, with 11 as the length of "new content".
    expect_answer(exchange(notify_request(FILE_CONTENT_MODIFY, "/docs/up.txt", cache, 3000)), 5, 0);
    expect_event(agent_->next(), START_UPLOAD, cache, 0, 11, 3000, 0);
    expect_event(agent_->next(), COMPLETE_UPLOAD, cache, 0, 11, 3000, 0);
    EXPECT_EQ(read_file(cloud_ + "/docs/up.txt"), "new content");

    struct change {
        uint8_t kind;
        std::string src, dst;
        int err;
        std::string exists, gone;  // cloud paths checked afterwards
    };
    // The rows build on each other and must stay in order: /new is created, receives b.bin, is
    // renamed, and then loses b.bin while f stays. The last row climbs out of the cloud folder,
    // and its `gone` path names the same spot beside it.
    const change changes[] = {
        {FOLDER_CREATE, "/new", "", 0, "/new", ""},
        {FILE_CREATE, "/new/f", "", 0, "/new/f", ""},
        {FILE_MOVE, "/b.bin", "/new/b.bin", 0, "/new/b.bin", "/b.bin"},
        {FOLDER_MOVE, "/new", "/renamed", 0, "/renamed/b.bin", "/new"},
        {FILE_DELETE, "/renamed/b.bin", "", 0, "/renamed/f", "/renamed/b.bin"},
        {FOLDER_DELETE, "/empty", "", 0, "", "/empty"},
        {FILE_DELETE, "/missing", "", ENOENT, "", ""},
        {FILE_CREATE, "/docs/../../escape", "", EINVAL, "", "/../escape"},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.src);
        expect_answer(exchange(notify_request(c.kind, c.src, c.dst, 1)), 5, c.err);
        if (!c.exists.empty()) {
            EXPECT_EQ(access((cloud_ + c.exists).c_str(), F_OK), 0);
        }
        if (!c.gone.empty()) {
            EXPECT_NE(access((cloud_ + c.gone).c_str(), F_OK), 0);
        }
    }
    // Unlike the upload above, the namespace changes are answered but send no notices.
    EXPECT_FALSE(agent_->next(200));
}

TEST_F(SyncagentStandin, DropsTheConnectionMidAnswer) {
    start({"--drop-after", "1"});
    int err = 0;
    packet_ptr lost = exchange(request(1, KRPC_SYNC_API_SCAN_LOCAL_METADATA), &err);
    EXPECT_FALSE(lost);
    // By wire_read_packet's rule the stream ended inside a packet; ENOTCONN would mean that no
    // byte of the answer had arrived.
    EXPECT_EQ(err, ECONNRESET);
    expect_answer(exchange(request(2, KRPC_SYNC_API_SCAN_LOCAL_METADATA)), 2, 0);
}

}  // namespace
