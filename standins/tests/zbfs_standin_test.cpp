// zbfs-standin through a real FUSE mount: the command channel as the agent
// uses it, the command log and test hooks, reads that fetch content through
// the agent (played here by fake_agent), and the notices of local changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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
#include "zbpacket/krpc.h"

namespace {

using namespace standins;

// Each test gets a fresh scratch directory and its own mount. SetUp just prepares the paths; the
// test calls start() itself, because some tests must have an agent listening on the socket before
// the filesystem comes up.
class ZbfsStandin : public ::testing::Test {
  protected:
    void SetUp() override {
        STANDINS_REQUIRE_FUSE();
        ASSERT_FALSE(dir_.path().empty());
        mount_ = dir_ / "mnt";
        cache_ = dir_ / "cache";
        log_ = dir_ / "commands.log";
        agent_sock_ = dir_ / "agent.sock";
        ASSERT_EQ(mkdir(mount_.c_str(), 0755), 0);
    }

    // Mounts the filesystem and hands the started process to fs_. Without an agent the socket
    // argument is null. The ASSERT here leaves just this function, so after a failed start the
    // calling test goes on with an empty fs_.
    void start(bool with_agent, const char* const* extra = nullptr) {
        zbfs_standin_args_t a = {};
        a.mountpoint = mount_.c_str();
        a.cachedir = cache_.c_str();
        a.agent_sock = with_agent ? agent_sock_.c_str() : nullptr;
        a.command_log = log_.c_str();
        // Chunks are 2^12 = 4096 bytes. The chunk counts, the expected lengths and the shift by 12
        // in the tests below all depend on this value.
        a.chunk_power = 12;
        a.extra = extra;
        standin_t* s = nullptr;
        ASSERT_EQ(zbfs_standin_start(&a, 5000, &s), 0);
        fs_.reset(s);
    }

    // Plain concatenation, so rel has to begin with a slash: "/f" gives the file f in the root of
    // the mount.
    std::string at(const std::string& rel) const { return mount_ + rel; }

    // A file of the cloud, as the agent announces it: parent, name, type,
    // size, ctime, mtime, owner permission, invalidate flag.
    void announce(uint64_t parent, const std::string& name, int type, uint64_t size,
                  int64_t mtime) {
        // The fields are separated by slashes, so a name must not contain one. The ctime is fixed
        // at 100, the permission at 7 and the flag at 0; a caller announces a new version of a
        // file by repeating parent and name with another mtime.
        std::string value = std::to_string(parent) + "/" + name + "/" + std::to_string(type) + "/" +
                            std::to_string(size) + "/100/" + std::to_string(mtime) + "/7/0";
        ASSERT_EQ(set(mount_, "trusted.zb.meta_create_or_update", value), 0) << value;
    }

    // The path depends on the cache directory and the inode number, not on the file's name, so it
    // stays valid across a rename. The helper's buffer is freed here, and a null result becomes an
    // empty string.
    std::string cache_file(uint64_t ino) const {
        char* p = path_from_cachedir_and_ino(cache_.c_str(), ino);
        std::string s = p ? p : "";
        free(p);
        return s;
    }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(log_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    scratch_dir dir_;
    std::string mount_, cache_, log_, agent_sock_;
    // Declared after dir_, so it is destroyed before it: the filesystem is released while its
    // mount point, cache and socket directory still exist.
    standin_ptr fs_;
};

TEST_F(ZbfsStandin, CommandsAnswerInTheChannelFormats) {
    start(false);
    announce(1, "f", FILE_TYPE_REG, 10000, 200);  // three chunks of 4096
    uint64_t ino = ino_of(at("/f"));
    // Inode 1 is the root, the parent used for top-level entries, and ino_of gives 0 for a missing
    // path, so a real file has to be above 1.
    ASSERT_GT(ino, 1u);
    const std::string i = std::to_string(ino);

    struct step {
        std::string name;
        // Size of the buffer passed with the getxattr call, which limits how long an answer may
        // be.
        size_t size;
        int err;
        // Compared for refusals too, where the value has to come back empty.
        std::string answer;
    };
    const step before_open[] = {
        {"trusted.zb.get_file_state." + i + ".200", 8, 0, "1"},  // no cache entry yet
        {"trusted.zb.get_chunk_state." + i + ".2.200", 8, 0, "0"},
    };
    for (const step& s : before_open) {
        xattr_result r = get(mount_, s.name, s.size);
        EXPECT_EQ(r.err, s.err) << s.name;
        EXPECT_EQ(r.value, s.answer) << s.name;
    }

    // Opening is enough to make the entry; no byte is read, so this works without an agent. The
    // entry outlives the close, as the first step below relies on it.
    int fd = open(at("/f").c_str(), O_RDONLY);  // makes the cache entry
    ASSERT_GE(fd, 0);
    close(fd);

    // The rows are a script and their order matters, since each answer depends on the commands
    // before it. After the open the file state reads 5, then 3 once chunks 0 to 2 are set to 1, 2
    // after complete_download and 4 during the upload. Chunk 0 is never set to 2 by its own
    // command: complete_download moves it there from 1.
    const step steps[] = {
        {"trusted.zb.get_file_state." + i + ".200", 8, 0, "5"},
        {"trusted.zb.allocate_space." + i + ".0.10000.200.a", 8, 0, "0"},
        {"trusted.zb.set_chunks_state." + i + ".0.3.1.200", 8, 0, ""},
        {"trusted.zb.get_file_state." + i + ".200", 8, 0, "3"},
        {"trusted.zb.get_chunk_state." + i + ".2.200", 8, 0, "1"},
        {"trusted.zb.set_chunk_state." + i + ".1.2.200", 8, 0, ""},
        {"trusted.zb.get_chunk_state." + i + ".1.-1", 8, 0,
         "2"},  // a negative time is a number too
        {"trusted.zb.set_chunk_readdone." + i + ".1.200", 8, 0, ""},
        {"trusted.zb.complete_download." + i + ".0", 64, 0, ""},
        {"trusted.zb.get_file_state." + i + ".200", 8, 0, "2"},
        {"trusted.zb.get_chunk_state." + i + ".0.200", 8, 0, "2"},
        {"trusted.zb.start_upload." + i, 64, 0, ""},
        {"trusted.zb.get_file_state." + i + ".200", 8, 0, "4"},
        {"trusted.zb.upload_progress_" + i + "_42", 8, 0, ""},
        {"trusted.zb.complete_upload." + i + ".200.0", 32, 0, ""},
        {"trusted.zb.get_file_state." + i + ".200", 8, 0, "2"},
        {"trusted.zb.download_speed.123456", 4, 0, ""},
        {"trusted.zb.resync", 32, 0, ""},
        {"trusted.zb.resend", 32, 0, ""},
        {"trusted.zb.run_file_task", 32, 0, ""},
        // Refusals.
        {"trusted.zb.get_chunk_state." + i + ".3.200", 8, EINVAL, ""},    // past the last chunk
        {"trusted.zb.set_chunk_state." + i + ".0.4.200", 8, EINVAL, ""},  // no such chunk state
        {"trusted.zb.get_file_state." + i, 8, EINVAL, ""},                // missing argument
        {"trusted.zb.get_file_state." + i + ".x", 8, EINVAL, ""},
        {"trusted.zb.get_file_state.999999.200", 8, ENOENT, ""},
        {"trusted.zb.upload_progress_999999_1", 8, ENOENT, ""},
        {"trusted.zb.no_such_command", 8, ENODATA, ""},
    };
    for (const step& s : steps) {
        xattr_result r = get(mount_, s.name, s.size);
        EXPECT_EQ(r.err, s.err) << s.name;
        EXPECT_EQ(r.value, s.answer) << s.name;
    }

    // The sync daemon's state and error notices are kept and read back as given.
    EXPECT_EQ(set(mount_, "trusted.zb.state", "3"), 0);
    EXPECT_EQ(set(mount_, "trusted.zb.global_error", "abcde"), 0);
    EXPECT_EQ(get(mount_, "trusted.zb.state").value, "3");
    EXPECT_EQ(get(mount_, "trusted.zb.global_error", 512).value, "abcde");
    EXPECT_EQ(set(at("/f"), "user.tag", "x"), 0);
    EXPECT_EQ(removexattr(at("/f").c_str(), "user.tag"), 0);
    EXPECT_EQ(removexattr(at("/f").c_str(), "user.tag"), -1);
    // errno still belongs to the second removexattr; another call in between could overwrite it.
    // The first removal succeeded, so the attribute is gone by now.
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(ZbfsStandin, MetadataCommandsChangeTheTreeAndKeepInodes) {
    start(false);
    announce(1, "a", FILE_TYPE_DIR, 0, 50);
    // The inode is looked up after each announcement because the next one names its parent by
    // number, not by path. The tree therefore has to be built from the top down.
    uint64_t a = ino_of(at("/a"));
    announce(a, "b", FILE_TYPE_DIR, 0, 50);
    uint64_t b = ino_of(at("/a/b"));
    announce(b, "f.txt", FILE_TYPE_REG, 5000, 60);
    announce(1, "y", FILE_TYPE_DIR, 0, 50);
    uint64_t y = ino_of(at("/y"));
    uint64_t f = ino_of(at("/a/b/f.txt"));
    ASSERT_TRUE(a && b && f && y);
    EXPECT_EQ(set(mount_, "trusted.zb.meta_create_or_update", "0/_/0/0/5/6/7/0"),
              0);  // the root itself

    struct stat st;
    ASSERT_EQ(lstat(at("/a/b/f.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 5000);
    EXPECT_EQ(st.st_mtime, 60);

    // Rename: on the old parent, naming the entry there and its new place.
    EXPECT_EQ(set(at("/a/b"), "trusted.zb.meta_rename", "f.txt/" + std::to_string(y) + "/g.txt"),
              0);
    // The value reads old name, inode of the new parent, new name. Finding the same inode at the
    // new path shows that the entry was moved rather than created again.
    EXPECT_EQ(ino_of(at("/y/g.txt")), f);
    EXPECT_EQ(ino_of(at("/a/b/f.txt")), 0u);
    // A directory moves with its contents.
    announce(b, "inner", FILE_TYPE_REG, 1, 60);
    // Taken before the directory moves, so that the check after the move compares the child with
    // its old inode number.
    uint64_t inner = ino_of(at("/a/b/inner"));
    EXPECT_EQ(set(at("/a"), "trusted.zb.meta_rename", "b/" + std::to_string(y) + "/b2"), 0);
    EXPECT_EQ(ino_of(at("/y/b2")), b);
    EXPECT_EQ(ino_of(at("/y/b2/inner")), inner);

    // A new version of a cached file voids its cache entry and cache file.
    int fd = open(at("/y/g.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    // The query names mtime 61 before that version is announced. The identical query is asked on
    // both sides of the announcement, so the change from 5 to 1 comes from the announcement and
    // not from the arguments.
    const std::string state = "trusted.zb.get_file_state." + std::to_string(f) + ".61";
    EXPECT_EQ(get(mount_, state).value, "5");
    EXPECT_EQ(access(cache_file(f).c_str(), F_OK), 0);
    announce(y, "g.txt", FILE_TYPE_REG, 5000, 61);
    EXPECT_EQ(get(mount_, state).value, "1");
    EXPECT_NE(access(cache_file(f).c_str(), F_OK), 0);
    // The new version replaces the content but keeps the inode, so numbers held by the agent stay
    // usable.
    EXPECT_EQ(ino_of(at("/y/g.txt")), f);

    // Delete: on the entry itself; a directory goes with its contents.
    EXPECT_EQ(get(at("/y/b2"), "trusted.zb.meta_delete", 256).err, 0);
    EXPECT_EQ(ino_of(at("/y/b2")), 0u);
    // The child was never deleted by name; its inode is unknown now because it went with its
    // directory.
    EXPECT_EQ(get(mount_, "trusted.zb.get_file_state." + std::to_string(inner) + ".60").err,
              ENOENT);

    struct refusal {
        std::string path, name, value;
        int err;
    };
    // One row per kind of bad input: an unknown parent, a regular file as parent, a field too few,
    // a type that is not accepted, a missing source, an unknown new parent, and a rename without
    // its last two fields.
    const refusal refusals[] = {
        {mount_, "trusted.zb.meta_create_or_update", "999999/x/1/0/1/1/7/0",
         ENOENT},  // unknown parent
        {mount_, "trusted.zb.meta_create_or_update", std::to_string(f) + "/x/1/0/1/1/7/0", ENOTDIR},
        {mount_, "trusted.zb.meta_create_or_update", "1/x/1/0/1/1/7", EINVAL},  // seven fields
        {mount_, "trusted.zb.meta_create_or_update", "1/x/9/0/1/1/7/0", EINVAL},
        {at("/y"), "trusted.zb.meta_rename", "nope/1/z", ENOENT},
        {at("/y"), "trusted.zb.meta_rename", "g.txt/999999/z", ENOENT},
        {at("/y"), "trusted.zb.meta_rename", "g.txt", EINVAL},
    };
    for (const refusal& r : refusals) EXPECT_EQ(set(r.path, r.name, r.value), r.err) << r.value;
    // The last two renames named this file as their source; it must still be in place after they
    // were refused.
    EXPECT_EQ(ino_of(at("/y/g.txt")), f);
}

TEST_F(ZbfsStandin, LogsCommandsInOrderAndObeysTestHooks) {
    start(false);
    announce(1, "f", FILE_TYPE_REG, 8192, 9);
    const std::string i = std::to_string(ino_of(at("/f")));
    // announce() is itself a logged command, so the log is emptied here to let the expected list
    // start with the commands below.
    ASSERT_EQ(get(mount_, "trusted.zb.test.clear_log").err, 0);

    // Presets.
    EXPECT_EQ(set(at("/f"), "trusted.zb.test.file_state", "7"), 0);
    // Presets take a range or a single chunk. The 8192-byte file has two chunks: the range sets
    // both to 3, then the next line sets chunk 1 to 2, so the chunks hook shows one digit per
    // chunk, "32".
    EXPECT_EQ(set(at("/f"), "trusted.zb.test.chunk_state", "0-1=3"), 0);
    EXPECT_EQ(set(at("/f"), "trusted.zb.test.chunk_state", "1=2"), 0);
    EXPECT_EQ(set(at("/f"), "trusted.zb.test.priority_change", "1"), 0);
    EXPECT_EQ(get(at("/f"), "trusted.zb.test.chunks").value, "32");
    EXPECT_EQ(get(mount_, "trusted.zb.get_file_state." + i + ".9").value, "7");
    // The same command answers 0 in CommandsAnswerInTheChannelFormats; here it answers 1, after
    // the priority_change preset.
    EXPECT_EQ(get(mount_, "trusted.zb.allocate_space." + i + ".0.8192.9.0").value, "1");

    // An injected failure holds until it is cleared; other commands go on.
    EXPECT_EQ(set(mount_, "trusted.zb.test.fail", "trusted.zb.get_file_state=5"), 0);
    // The number after the equals sign is the errno to return: 5 is EIO, and 0 further down
    // removes the failure again.
    EXPECT_EQ(get(mount_, "trusted.zb.get_file_state." + i + ".9").err, EIO);
    EXPECT_EQ(get(mount_, "trusted.zb.get_chunk_state." + i + ".1.9").value, "2");
    EXPECT_EQ(set(mount_, "trusted.zb.test.fail", "trusted.zb.get_file_state=0"), 0);
    EXPECT_EQ(get(mount_, "trusted.zb.get_file_state." + i + ".9").err, 0);
    // ENOSYS cannot be injected. The Linux kernel takes it from a FUSE filesystem to mean that
    // getxattr is not implemented and stops forwarding such calls, which would silence the whole
    // channel for the rest of the mount.
    EXPECT_EQ(set(mount_, "trusted.zb.test.fail", "trusted.zb.get_file_state=38"),
              EINVAL);  // ENOSYS

    // An answer override: eight bytes fit the agent's buffer, nine do not.
    EXPECT_EQ(set(mount_, "trusted.zb.test.answer", "trusted.zb.get_file_state=12345678"), 0);
    EXPECT_EQ(get(mount_, "trusted.zb.get_file_state." + i + ".9").value, "12345678");
    EXPECT_EQ(set(mount_, "trusted.zb.test.answer", "trusted.zb.get_file_state=123456789"), 0);
    // The answer itself was produced, it just does not fit the caller's buffer. The log below
    // therefore records it as an answer, "=123456789", and not as an error.
    EXPECT_EQ(get(mount_, "trusted.zb.get_file_state." + i + ".9").err, ERANGE);
    EXPECT_EQ(set(mount_, "trusted.zb.test.answer", "trusted.zb.get_file_state="), 0);

    EXPECT_EQ(set(mount_, "trusted.zb.init_sync_finish", "1"), 0);
    // Removing a name under the command prefix counts as a command as well: it is refused, and it
    // appears in the log with its error.
    EXPECT_EQ(removexattr(at("/f").c_str(), "trusted.zb.some_name"), -1);

    // Hooks are not commands: the log holds exactly the commands, in order.
    const std::vector<std::string> expected = {
        "getxattr\t/\ttrusted.zb.get_file_state." + i + ".9\t\t=7",
        "getxattr\t/\ttrusted.zb.allocate_space." + i + ".0.8192.9.0\t\t=1",
        "getxattr\t/\ttrusted.zb.get_file_state." + i + ".9\t\t!5",
        "getxattr\t/\ttrusted.zb.get_chunk_state." + i + ".1.9\t\t=2",
        "getxattr\t/\ttrusted.zb.get_file_state." + i + ".9\t\t=7",
        "getxattr\t/\ttrusted.zb.get_file_state." + i + ".9\t\t=12345678",
        "getxattr\t/\ttrusted.zb.get_file_state." + i + ".9\t\t=123456789",
        "setxattr\t/\ttrusted.zb.init_sync_finish\t1\t=",
        "removexattr\t/f\ttrusted.zb.some_name\t\t!61",
    };
    // A log line has five fields separated by tabs: call, path inside the mount, attribute name,
    // value and result. The result starts with "=" for an answer or "!" for an errno, so "!5" is
    // the injected EIO and "!61" is ENODATA on Linux. The value field stays empty for getxattr and
    // removexattr.
    EXPECT_EQ(log_lines(), expected);
}

// The agent acts on a link itself with the l* calls: the link's own
// attributes and commands, never its target's.
TEST_F(ZbfsStandin, LinksTakeAttributesAndCommandsThemselves) {
    start(false);
    announce(1, "f", FILE_TYPE_REG, 10, 200);
    ASSERT_EQ(symlink(at("/f").c_str(), at("/ln").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", at("/dangling").c_str()), 0);
    const std::string ln = at("/ln");

    // The trusted namespace is used because Linux does not allow user attributes on symbolic
    // links.
    ASSERT_EQ(lsetxattr(ln.c_str(), "trusted.tag", "v", 1, 0), 0);
    char buf[16] = {};
    // The returned length is 1, as the value is stored without a terminator. The string comparison
    // that follows works because buf was filled with zeros.
    EXPECT_EQ(lgetxattr(ln.c_str(), "trusted.tag", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "v");
    EXPECT_EQ(get(at("/f"), "trusted.tag").err, ENODATA);  // the target has none
    char names[64] = {};
    // The list holds each name with its terminating zero, so one attribute gives 11 + 1 = 12
    // bytes, and the expected string is built with that length to include the zero. A negative
    // result is turned into an empty string instead of a huge length.
    const ssize_t n = llistxattr(ln.c_str(), names, sizeof names);
    EXPECT_EQ(std::string(names, n > 0 ? static_cast<size_t>(n) : 0),
              std::string("trusted.tag", 12));
    EXPECT_EQ(lremovexattr(ln.c_str(), "trusted.tag"), 0);
    EXPECT_EQ(lgetxattr(ln.c_str(), "trusted.tag", buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENODATA);

    // A delete removes the link and leaves its target; a dangling link goes too.
    for (const char* link : {"/ln", "/dangling"}) {
        SCOPED_TRACE(link);
        // The command has no answer text, so success is a length of 0. The l variant is required:
        // getxattr would follow the link and address the target, or fail on the dangling one.
        EXPECT_EQ(lgetxattr(at(link).c_str(), "trusted.zb.meta_delete", buf, sizeof buf), 0);
        EXPECT_EQ(ino_of(at(link)), 0u);
    }
    EXPECT_NE(ino_of(at("/f")), 0u);
}

// Sizes the sync daemon announces near 2^63 and 2^64: what a file cannot
// hold is refused, and every size that passes reports its blocks exactly.
TEST_F(ZbfsStandin, SizesNearTheLimitsAreRefusedOrReportedExactly) {
    start(false);
    const struct {
        uint64_t size;
        int err;
    } cases[] = {
        {uint64_t(INT64_MAX), EFBIG},     {uint64_t(INT64_MAX) + 1, EFBIG}, {UINT64_MAX, EFBIG},
        {uint64_t(1) << 40, 0},  // 2^28 chunks of 4096: the largest map
        {(uint64_t(1) << 40) + 1, EFBIG},
    };
    int k = 0;
    for (const auto& c : cases) {
        // Each case gets its own name, so a refused size cannot be hidden by a file from an
        // earlier case.
        const std::string name = "f" + std::to_string(k++);
        SCOPED_TRACE(name);
        const std::string value = "1/" + name + "/1/" + std::to_string(c.size) + "/1/1/7/0";
        EXPECT_EQ(set(mount_, "trusted.zb.meta_create_or_update", value), c.err);
        struct stat st;
        if (c.err) {
            // A refusal must not leave a half-made entry behind.
            EXPECT_NE(lstat(at("/" + name).c_str(), &st), 0);
            continue;
        }
        ASSERT_EQ(lstat(at("/" + name).c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.size);
        // st_blocks counts units of 512 bytes. For 2^40 bytes that is 2^31, one more than a signed
        // 32-bit number can hold.
        EXPECT_EQ(static_cast<uint64_t>(st.st_blocks), c.size / 512);
    }
    // A file already there keeps its size when a new version is refused.
    announce(1, "g", FILE_TYPE_REG, 10, 5);
    // The mtime goes from 5 to 6, so this is a new version of an existing file and not a repeat of
    // the old one.
    EXPECT_EQ(set(mount_, "trusted.zb.meta_create_or_update",
                  "1/g/1/" + std::to_string(UINT64_MAX) + "/1/6/7/0"),
              EFBIG);
    struct stat st;
    ASSERT_EQ(lstat(at("/g").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10);

    // Allocation of a range whose end passes 2^63 - 1.
    const std::string i = std::to_string(ino_of(at("/g")));
    // The offset alone is within the limit, ten below 2^63 - 1. With a length of 100 the end lies
    // 90 past it, so the sum has to be checked without overflowing a signed 64-bit value.
    const std::string near = std::to_string(uint64_t(INT64_MAX) - 10);
    EXPECT_EQ(get(mount_, "trusted.zb.allocate_space." + i + "." + near + ".100.5.0").err, EFBIG);
    EXPECT_EQ(
        get(mount_, "trusted.zb.allocate_space." + i + ".0." + std::to_string(UINT64_MAX) + ".5.0")
            .err,
        EFBIG);
    // The same command with an ordinary range succeeds, so the refusals above came from the range
    // and not from the file or its mtime.
    EXPECT_EQ(get(mount_, "trusted.zb.allocate_space." + i + ".0.10.5.0").err, 0);
}

// The agent's side of a download in the filesystem's cache: what the real
// agent does to the stand-in before it answers.
class ZbfsStandinReads : public ZbfsStandin {
  protected:
    void SetUp() override {
        ZbfsStandin::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone. Without
        // this check the agent and the mount would be started regardless.
        if (IsSkipped() || HasFatalFailure()) return;
        // The agent has to be listening before start() mounts the filesystem with its socket path.
        agent_ = std::make_unique<fake_agent>(agent_sock_, false);
        ASSERT_TRUE(agent_->listening());
        const char* const extra[] = {"--agent-timeout", "20", nullptr};
        start(true, extra);
    }

    // Accepts a whole-range request: marks its chunks as downloading.
    void accept_whole_range(const received& r, uint64_t size) {
        uint64_t ino = field_u64(r.p.get(), 0);
        // Rounds up so that a partial last chunk counts: 10000 bytes give 14095 / 4096 = 3, and
        // 100 bytes give 1.
        uint64_t chunks = (size + 4095) / 4096;
        std::string i = std::to_string(ino), mtime = std::to_string(field_i64(r.p.get(), 7));
        EXPECT_EQ(get(mount_, "trusted.zb.allocate_space." + i + ".0." + std::to_string(size) +
                                  "." + mtime + ".0")
                      .err,
                  0);
        EXPECT_EQ(get(mount_, "trusted.zb.set_chunks_state." + i + ".0." + std::to_string(chunks) +
                                  ".1." + mtime)
                      .err,
                  0);
        agent_->answer(r, 0, "0");
    }

    // Lands a chunk in the cache file, marks it cached and answers.
    void deliver_chunk(const received& r, const std::string& content) {
        uint64_t ino = field_u64(r.p.get(), 0);
        int64_t offset = field_i64(r.p.get(), 3), len = field_i64(r.p.get(), 4);
        // There is no O_CREAT, so the cache file has to exist already, made when the reader opened
        // the file.
        int fd = open(field_string(r.p.get(), 2).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, content.data() + offset, static_cast<size_t>(len), offset), len);
        close(fd);
        // The chunk number is the offset divided by 4096, so offset 8192 gives chunk 2. The mtime
        // is copied from the request, which ties the state change to the version being read.
        std::string name = "trusted.zb.set_chunk_state." + std::to_string(ino) + "." +
                           std::to_string(offset >> 12) + ".2." +
                           std::to_string(field_i64(r.p.get(), 7));
        EXPECT_EQ(get(mount_, name).err, 0);
        agent_->answer(r, 0, "0");
    }

    std::unique_ptr<fake_agent> agent_;
};

TEST_F(ZbfsStandinReads, UncachedReadAsksForTheRangeAndWaitsForEachChunk) {
    const std::string content = pattern(10000);
    announce(1, "f", FILE_TYPE_REG, content.size(), 200);
    uint64_t ino = ino_of(at("/f"));
    std::atomic<bool> done{false};
    // The read blocks until the agent has answered, and this thread plays the agent, so the read
    // needs a thread of its own. If an ASSERT ends the test early, the future's destructor still
    // waits for the read to return.
    auto reader = std::async(std::launch::async, [&] {
        read_result r = read_range(at("/f"), content.size());
        done = true;
        return r;
    });

    auto whole = agent_->next();
    ASSERT_TRUE(whole);
    const packet_t* p = whole->p.get();
    EXPECT_EQ(p->op, KRPC_FS_API_CACHE_DOWNLOAD);
    EXPECT_EQ(field_u64(p, 0), ino);
    EXPECT_EQ(field_string(p, 1), "/f");
    EXPECT_EQ(field_string(p, 2), cache_file(ino));
    EXPECT_EQ(field_i64(p, 3), 0);
    EXPECT_EQ(field_i64(p, 4), 10000);
    EXPECT_EQ(field_u8(p, 5), 12);    // chunksize_power
    EXPECT_EQ(field_u8(p, 6), 1);     // interval_notify
    EXPECT_EQ(field_i64(p, 7), 200);  // mtime
    EXPECT_EQ(field_u8(p, 8), 1);     // nonblocking
    EXPECT_EQ(field_u32(p, 9), 0u);
    EXPECT_EQ(field_u8(p, 10), 0);
    accept_whole_range(*whole, content.size());

    // 10000 bytes split into two full chunks and a rest of 10000 - 8192 = 1808.
    const int64_t lens[] = {4096, 4096, 1808};
    for (int chunk = 0; chunk < 3; ++chunk) {
        auto r = agent_->next();
        ASSERT_TRUE(r) << "chunk " << chunk;
        EXPECT_EQ(r->p->op, KRPC_FS_API_CACHE_DOWNLOAD);
        EXPECT_EQ(field_i64(r->p.get(), 3), chunk * 4096);
        EXPECT_EQ(field_i64(r->p.get(), 4), lens[chunk]);
        EXPECT_EQ(field_u8(r->p.get(), 6), 0);  // one chunk
        EXPECT_EQ(field_u8(r->p.get(), 8), 0);  // blocking
        // Checked before the chunk is delivered; at this point the reader must still be blocked on
        // this very request.
        EXPECT_FALSE(done) << "the read returned before chunk " << chunk << " was answered";
        deliver_chunk(*r, content);
    }
    read_result got = reader.get();
    EXPECT_EQ(got.err, 0);
    EXPECT_TRUE(got.data == content);

    // Everything is cached now: a second read asks for nothing.
    EXPECT_EQ(get(mount_, "trusted.zb.complete_download." + std::to_string(ino) + ".0", 64).err, 0);
    // Bytes 5000 to 5099 lie within chunk 1, which runs from 4096 to 8191.
    EXPECT_TRUE(read_range(at("/f"), 100, 5000).data == content.substr(5000, 100));
    EXPECT_FALSE(agent_->next(200));
}

TEST_F(ZbfsStandinReads, ConcurrentReadersSendTheirOwnRequests) {
    const std::string content = pattern(4096, 3);
    announce(1, "f", FILE_TYPE_REG, content.size(), 5);
    auto read_all = [&] { return read_range(at("/f"), content.size()); };
    auto first = std::async(std::launch::async, read_all);
    auto second = std::async(std::launch::async, read_all);

    // Both whole-range requests arrive while neither is answered.
    auto a = agent_->next(), b = agent_->next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(field_u8(a->p.get(), 6), 1);
    EXPECT_EQ(field_u8(b->p.get(), 6), 1);
    accept_whole_range(*a, content.size());
    // Just one of the two requests runs the commands. Both readers share the file's cache entry,
    // so the chunk is already marked when the second one is answered. Which reader sent which
    // request does not matter.
    agent_->answer(*b, 0, "0");
    auto c = agent_->next(), d = agent_->next();
    ASSERT_TRUE(c && d);
    EXPECT_EQ(field_u8(c->p.get(), 6), 0);
    EXPECT_EQ(field_u8(d->p.get(), 6), 0);
    // One delivery serves both readers. It comes before the plain answer to the other request,
    // whose reader will look for the bytes as soon as it is released.
    deliver_chunk(*c, content);
    agent_->answer(*d, 0, "0");
    EXPECT_TRUE(first.get().data == content);
    EXPECT_TRUE(second.get().data == content);
}

TEST_F(ZbfsStandinReads, ReadFailsWithTheAgentsRefusal) {
    struct refusal {
        const char* name;
        int whole_range_err;  // answer to the whole-range request
        int chunk_err;        // answer to the chunk request
        int read_err;
    };
    // A negative value is no errno but means that the agent is removed. That row has to stay last,
    // as agent_ is not created again for later rows.
    const refusal cases[] = {
        {"whole range refused", ENOSPC, 0, ENOSPC},
        {"chunk refused", 0, ENETUNREACH, ENETUNREACH},
        {"agent gone", -1, -1, EIO},
    };
    int n = 0;
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "f" + std::to_string(n++);
        // A new file for each case, so no cache state is carried over from the one before.
        announce(1, name, FILE_TYPE_REG, 100, 5);
        if (c.whole_range_err < 0) agent_.reset();
        auto reader =
            std::async(std::launch::async, [&] { return read_range(at("/" + name), 100); });
        if (agent_) {
            auto whole = agent_->next();
            ASSERT_TRUE(whole);
            if (c.whole_range_err) {
                agent_->answer(*whole, static_cast<uint8_t>(c.whole_range_err));
            } else {
                // The whole range has to be accepted first, otherwise the read would never get as
                // far as the chunk request that this case refuses.
                accept_whole_range(*whole, 100);
                auto chunk = agent_->next();
                ASSERT_TRUE(chunk);
                agent_->answer(*chunk, static_cast<uint8_t>(c.chunk_err));
            }
        }
        EXPECT_EQ(reader.get().err, c.read_err);
    }
}

TEST_F(ZbfsStandinReads, StopsAndUnmountsWhileAReadWaits) {
    announce(1, "f", FILE_TYPE_REG, 100, 5);
    auto reader = std::async(std::launch::async, [&] { return read_range(at("/f"), 100); });
    auto whole = agent_->next();
    ASSERT_TRUE(whole);  // the read now waits for this answer
    int status = -1;
    // The request in whole is deliberately left unanswered, so the stop has to succeed with a read
    // still pending.
    ASSERT_EQ(standin_stop(fs_.get(), 5000, &status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_FALSE(standin_is_mounted(mount_.c_str()));
    // Which error the reader sees is left open. That get() returns at all shows the blocked read
    // was released by the stop.
    EXPECT_NE(reader.get().err, 0);
}

// Far more readers than the filesystem would have threads, all waiting for
// the agent at once: the agent's commands (chunk states) must still run, and
// every reader then gets the bytes.
TEST_F(ZbfsStandinReads, CommandsRunWhileManyReadersWaitForTheAgent) {
    constexpr int kReaders = 256;
    const std::string content = pattern(4096, 9);
    announce(1, "f", FILE_TYPE_REG, content.size(), 5);
    std::vector<std::future<read_result>> readers;
    // The async policy is needed: a deferred task would not run until its get(), and the readers
    // would never wait at the same time.
    for (int i = 0; i < kReaders; ++i)
        readers.push_back(
            std::async(std::launch::async, [&] { return read_range(at("/f"), content.size()); }));

    // Whole-range requests are answered as they come (the first one marks the
    // chunk); the blocking chunk requests are held until every reader waits.
    std::vector<std::unique_ptr<received>> parked;
    bool accepted = false;
    // Ends when all 256 chunk requests are held, or when no request arrives in time; the ASSERT
    // after the loop tells the two apart. The two kinds of request may arrive mixed, as one reader
    // can reach its chunk while others are still asking for the range.
    while (parked.size() < kReaders) {
        auto r = agent_->next(10000);
        if (!r) break;
        if (field_u8(r->p.get(), 8) == 0) {
            parked.push_back(std::move(r));
        } else if (!accepted) {
            accept_whole_range(*r, content.size());
            accepted = true;
        } else {
            agent_->answer(*r, 0, "0");
        }
    }
    ASSERT_EQ(parked.size(), size_t{kReaders}) << "readers stuck before reaching the agent";

    // With every reader parked, a command still finds a thread.
    deliver_chunk(*parked[0], content);
    for (size_t i = 1; i < parked.size(); ++i) agent_->answer(*parked[i], 0, "0");
    // Failures are counted and checked once, so a general breakdown gives one number instead of
    // hundreds of messages.
    int failed = 0;
    for (auto& r : readers) {
        read_result got = r.get();
        if (got.err != 0 || got.data != content) ++failed;
    }
    EXPECT_EQ(failed, 0);
}

// Each local change is followed by taking the next notice, so the order is checked as well: an
// extra or missing notice would make the following check fail.
TEST_F(ZbfsStandin, LocalChangesAreNoticedToTheAgent) {
    fake_agent agent(agent_sock_, true);
    ASSERT_TRUE(agent.listening());
    start(true);

    ASSERT_EQ(mkdir(at("/d").c_str(), 0755), 0);
    auto r = agent.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p->op, KRPC_FS_API_MKDIR);
    EXPECT_EQ(field_string(r->p.get(), 0), "/d");

    int fd = open(at("/d/f").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Looking up the inode sends no notice of its own; the next one received is still the create.
    uint64_t ino = ino_of(at("/d/f"));
    r = agent.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p->op, KRPC_FS_API_CREATE);
    EXPECT_EQ(field_u64(r->p.get(), 0), ino);
    EXPECT_EQ(field_string(r->p.get(), 1), "/d/f");
    EXPECT_EQ(field_string(r->p.get(), 2), "");
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);  // the upload notice comes with the close
    r = agent.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p->op, KRPC_FS_API_CACHE_UPLOAD);
    EXPECT_EQ(field_u64(r->p.get(), 0), ino);
    EXPECT_EQ(field_string(r->p.get(), 1), "/d/f");
    EXPECT_EQ(field_string(r->p.get(), 2), cache_file(ino));
    // The bytes are already in the cache file when the upload notice arrives, so the agent can
    // read them from the path in the notice.
    EXPECT_EQ(read_file(cache_file(ino)), "abc");
    EXPECT_EQ(get(mount_, "trusted.zb.get_file_state." + std::to_string(ino) + ".0").value, "6");

    ASSERT_EQ(rename(at("/d/f").c_str(), at("/d/g").c_str()), 0);
    r = agent.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p->op, KRPC_FS_API_RENAME);
    EXPECT_EQ(field_string(r->p.get(), 0), "/d/f");
    EXPECT_EQ(field_string(r->p.get(), 1), "/d/g");
    EXPECT_EQ(field_u8(r->p.get(), 2), FILE_TYPE_REG);
    EXPECT_EQ(ino_of(at("/d/g")), ino);

    // Looked up before the directory is opened, for comparison with the notice. Opening alone,
    // without listing an entry, is enough to cause it.
    uint64_t dir_ino = ino_of(at("/d"));
    int dfd = open(at("/d").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    close(dfd);
    r = agent.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p->op, KRPC_FS_API_OPENDIR);
    EXPECT_EQ(field_u64(r->p.get(), 0), dir_ino);
    EXPECT_EQ(field_string(r->p.get(), 1), "/d");

    ASSERT_EQ(unlink(at("/d/g").c_str()), 0);
    r = agent.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p->op, KRPC_FS_API_UNLINK);
    EXPECT_EQ(field_u64(r->p.get(), 0), ino);
    EXPECT_EQ(field_string(r->p.get(), 1), "/d/g");
    // Unlinking also removes the cache file, whose path can still be computed here because it
    // depends on the inode number.
    EXPECT_NE(access(cache_file(ino).c_str(), F_OK), 0);

    ASSERT_EQ(rmdir(at("/d").c_str()), 0);
    r = agent.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p->op, KRPC_FS_API_RMDIR);
    EXPECT_EQ(field_string(r->p.get(), 0), "/d");
    // Nothing is left over: the steps above caused exactly the notices that were taken.
    EXPECT_FALSE(agent.next(200));
}

}  // namespace
