// Path helpers and get_command_result.
#include "zbcommon/paths.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Copies a malloc'd result and frees it, so a one-line EXPECT_EQ leaks nothing. A null result
// turns into "<null>", which shows up as a mismatch; building a std::string straight from a null
// pointer is undefined.
std::string take(char* s) {
    std::string out = s ? s : "<null>";
    free(s);
    return out;
}

// Trailing slashes stay with the last component, so "a/b/" gives "b/", where POSIX basename would
// give "b". A path made only of slashes gives "/".
TEST(PathsTest, Basename) {
    const struct {
        const char* path;
        const char* base;
    } cases[] = {
        {"/a/b", "b"},
        {"a/b", "b"},
        {"b", "b"},
        {"/b", "b"},
        {"/", "/"},
        {"//", "/"},
        {"a/b/", "b/"},
        {"/a/b//", "b//"},
        {"", ""},
        {"/mnt/x/4660", "4660"},
        {"./ferryd", "ferryd"},
        {"/usr/local/bin/ferryd", "ferryd"},
    };
    for (const auto& tc : cases) {
        const char* got = file_basename(tc.path);
        EXPECT_STREQ(got, tc.base) << tc.path;
        // A pointer into the argument.
        EXPECT_GE(got, tc.path);
        // The upper bound includes the terminator: for "" the result points at the NUL itself.
        EXPECT_LE(got, tc.path + strlen(tc.path));
    }
    // Null has no text to point into, so the result is an empty string that can be printed without
    // a check.
    EXPECT_STREQ(file_basename(nullptr), "");
}

// Here trailing slashes are skipped before the last component is cut, so "/a/b//" gives "/a". The
// slashes at the cut go too ("/a//b" gives "/a"), a path with one bare component gives ".", and
// the root is its own parent. The result is heap memory that the caller frees.
TEST(PathsTest, Dirname) {
    const struct {
        const char* path;
        const char* dir;
    } cases[] = {
        {"/a/b", "/a"},   {"/a", "/"},     {"a", "."},         {"a/b", "a"}, {"a/b/", "a"},
        {"/a/b//", "/a"}, {"/a//b", "/a"}, {"/", "/"},         {"//", "/"},  {"", "."},
        {"//a", "/"},     {"./x", "."},    {"../x/y", "../x"},
    };
    for (const auto& tc : cases) EXPECT_EQ(take(file_dirname(tc.path)), tc.dir) << tc.path;
    // Cleared first, because a value left by an earlier call could satisfy the check below.
    errno = 0;
    EXPECT_EQ(file_dirname(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// Plain concatenation: no slash is added between the parts, so the second one has to bring its
// own. With an empty prefix "abc" stays "abc" and does not become "/abc".
TEST(PathsTest, PrependS) {
    EXPECT_EQ(take(prepend_s("/mnt/x", "/a/b")), "/mnt/x/a/b");
    EXPECT_EQ(take(prepend_s("", "abc")), "abc");
    EXPECT_EQ(take(prepend_s("abc", "")), "abc");
    errno = 0;
    EXPECT_EQ(prepend_s(nullptr, "x"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// The middle folder is the low byte of the inode number as two lowercase hex digits, and the file
// name is the whole number in decimal. 4660 is 0x1234, hence "34/4660"; 256 is 0x100, so it wraps
// round to folder "00".
TEST(PathsTest, CachePath) {
    EXPECT_EQ(take(path_from_cachedir_and_ino("/c", 4660)), "/c/34/4660");
    EXPECT_EQ(take(path_from_cachedir_and_ino("/c/", 4660)), "/c/34/4660");
    EXPECT_EQ(take(path_from_cachedir_and_ino("/c", 0)), "/c/00/0");
    EXPECT_EQ(take(path_from_cachedir_and_ino("/c", 255)), "/c/ff/255");
    EXPECT_EQ(take(path_from_cachedir_and_ino("/c", 256)), "/c/00/256");
    // The largest 64-bit value must be formatted as unsigned; a signed conversion would print -1.
    EXPECT_EQ(take(path_from_cachedir_and_ino("/c", 18446744073709551615ULL)),
              "/c/ff/18446744073709551615");
    EXPECT_EQ(take(path_from_cachedir_and_ino("/", 10)), "/0a/10");
}

// A path is accepted when it starts with a slash and has no component equal to "..". Whole
// components are compared, so "/a/..b" and "/..." pass, while "/a/../b" is refused although it
// would resolve below the root.
TEST(PathsTest, MountPathIsSafe) {
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"/", true},      {"/a", true},     {"/a/b/c", true},  {"/a/..b", true},   {"/a/b..", true},
        {"/...", true},   {"/a/./b", true}, {"//a//b/", true}, {"/a/../b", false}, {"/..", false},
        {"/../a", false}, {"/a/..", false}, {"/a/../", false}, {"//..//", false},  {"a/b", false},
        {"", false},      {"..", false},    {"./a", false},
    };
    for (const auto& tc : cases) EXPECT_EQ(mount_path_is_safe(tc.path), tc.safe) << tc.path;
    EXPECT_FALSE(mount_path_is_safe(nullptr));
}

class PathsTmp : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a string
        // literal.
        char tmpl[] = "/tmp/paths_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The error_code overload reports a failed cleanup through ec, not by throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_;
};

TEST_F(PathsTmp, MkdirP) {
    const std::string deep = dir_ + "/a/b//c/";
    EXPECT_EQ(mkdir_p(deep.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Group and other write bits are masked out on both sides, so 0755 and 0775 both pass.
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
    EXPECT_EQ(mkdir_p(deep.c_str()), 0);  // existing is fine
    EXPECT_EQ(mkdir_p(dir_.c_str()), 0);
    EXPECT_EQ(mkdir_p("/"), 0);

    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before mkdir_p looks at it.
    std::ofstream(dir_ + "/file") << "x";
    errno = 0;
    // Plain mkdir reports EEXIST for an existing file and an existing directory alike. mkdir_p has
    // to tell them apart: a directory counts as success, a file gives ENOTDIR.
    EXPECT_EQ(mkdir_p((dir_ + "/file").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    errno = 0;
    EXPECT_EQ(mkdir_p((dir_ + "/file/sub").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    errno = 0;
    EXPECT_EQ(mkdir_p(""), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The path must lie strictly below cachedir and have no ".." component. The prefix has to end at a
// component boundary, so "/cx/34/4660" is not inside "/c", and "/c/" is refused because it names
// the cache directory itself. Extra slashes at the end of cachedir are ignored.
TEST(PathsTest, CachePathIsSafe) {
    const struct {
        const char* cachedir;
        const char* path;
        bool safe;
    } cases[] = {
        {"/c", "/c/34/4660", true},
        {"/c/", "/c/34/4660", true},
        {"/c//", "/c/x", true},
        {"/", "/34/4660", true},
        {"/c", "/c/a..b", true},
        {"/c", "/c", false},
        {"/c", "/c/", false},
        {"/c", "/cx/34/4660", false},
        {"/c", "/etc/hostname", false},
        {"/c", "/c/../etc", false},
        {"/c", "/c/34/../../x", false},
        {"/c", "/c/..", false},
        {"/c", "c/34/4660", false},
        {"/c", "", false},
        {"", "/c/x", false},
        {"/", "/", false},
    };
    for (const auto& tc : cases) {
        errno = 0;
        EXPECT_EQ(cache_path_is_safe(tc.cachedir, tc.path), tc.safe)
            << tc.cachedir << " " << tc.path;
        if (!tc.safe) {
            EXPECT_EQ(errno, EINVAL) << tc.path;
        }
    }
    EXPECT_FALSE(cache_path_is_safe(nullptr, "/c/x"));
    EXPECT_FALSE(cache_path_is_safe("/c", nullptr));
}

// A mount with links that stay inside it and links that leave it.
int count_fds() {
    // The total includes ".", ".." and the descriptor opendir itself uses. These are the same on
    // each call, so only the difference between two counts means something.
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

TEST_F(PathsTmp, CommandResult) {
    const int fds_before = count_fds();
    char out[256];

    const char* echo[] = {"echo", "hello", "world", nullptr};
    // 5 + 1 + 5 + 1 = 12: the newline is counted, the terminating NUL is not.
    EXPECT_EQ(get_command_result(echo, out, sizeof out), 12);
    EXPECT_STREQ(out, "hello world\n");

    // Small buffer: truncated and NUL-terminated.
    char small[4];
    EXPECT_EQ(get_command_result(echo, small, sizeof small), 3);
    EXPECT_STREQ(small, "hel");
    char one[1];
    // Room for the NUL alone still counts as success, with 0 bytes stored.
    EXPECT_EQ(get_command_result(echo, one, sizeof one), 0);
    EXPECT_STREQ(one, "");

    // Much more output than the buffer: drained, so the child does not block.
    const char* seq[] = {"seq", "1", "300000", nullptr};
    // The command prints nearly 2 MB, far more than a pipe holds by default. The 15 bytes kept are
    // seven digit-and-newline pairs and the "8".
    EXPECT_EQ(get_command_result(seq, out, 16), 15);
    EXPECT_STREQ(out, "1\n2\n3\n4\n5\n6\n7\n8");

    // Non-zero exit status.
    const char* fail[] = {"false", nullptr};
    errno = 0;
    EXPECT_EQ(get_command_result(fail, out, sizeof out), -1);
    EXPECT_EQ(errno, EIO);

    // A program that cannot be started.
    for (const char* prog : {"zb-no-such-program-xyz", "/nonexistent/prog"}) {
        // One name goes through the PATH search, the other is used as it stands. Both end in the
        // same EIO as a failing exit status.
        const char* missing[] = {prog, nullptr};
        errno = 0;
        EXPECT_EQ(get_command_result(missing, out, sizeof out), -1) << prog;
        EXPECT_EQ(errno, EIO) << prog;
    }

    // Killed by a signal.
    const char* killed[] = {"sh", "-c", "kill -9 $$", nullptr};
    // The shell kills itself, so there is no exit status, and this must not be mistaken for status
    // 0.
    errno = 0;
    EXPECT_EQ(get_command_result(killed, out, sizeof out), -1);
    EXPECT_EQ(errno, EIO);

    // Shell metacharacters are passed literally: no shell is involved.
    const std::string marker = dir_ + "/x";
    // Had a shell parsed this, the substitutions would create the marker and the rm would delete
    // dir_; the two exists checks below look for exactly that.
    const std::string arg =
        "$(touch " + marker + "); rm -rf " + dir_ + " `touch " + marker + "` | cat";
    const char* print[] = {"printf", "%s", arg.c_str(), nullptr};
    EXPECT_EQ(get_command_result(print, out, sizeof out), static_cast<ssize_t>(arg.size()));
    EXPECT_EQ(std::string(out), arg);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(fs::exists(dir_));

    // Standard input is not the caller's.
    const char* cat[] = {"cat", nullptr};
    // Without arguments cat copies its standard input, so 0 bytes means it met end of file at
    // once. With the caller's input it could wait for ever.
    EXPECT_EQ(get_command_result(cat, out, sizeof out), 0);
    EXPECT_STREQ(out, "");

    errno = 0;
    EXPECT_EQ(get_command_result(nullptr, out, sizeof out), -1);
    EXPECT_EQ(errno, EINVAL);
    const char* empty[] = {nullptr};
    EXPECT_EQ(get_command_result(empty, out, sizeof out), -1);
    EXPECT_EQ(get_command_result(echo, out, 0), -1);

    // Covers the success and failure paths above together: a pipe end left open in one of them
    // raises the count.
    EXPECT_EQ(count_fds(), fds_before);
}

TEST_F(PathsTmp, CommandResultLeaksNoDescriptorIntoTheChild) {
    // Descriptors the child may inherit: the caller's ones without FD_CLOEXEC.
    std::set<std::string> inheritable;
    for (int fd = 0; fd < 1024; ++fd) {
        // F_GETFD fails on a number that is not open, which is how the scan skips the gaps.
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.insert(std::to_string(fd));
    }
    const char* ls[] = {"ls", "/proc/self/fd", nullptr};
    char out[4096];
    ASSERT_GE(get_command_result(ls, out, sizeof out), 0);
    std::istringstream lines(out);
    std::string line;
    int extra = 0;
    while (std::getline(lines, line))
        if (!inheritable.count(line)) ++extra;
    EXPECT_LE(extra, 1) << out;  // the descriptor ls reads the folder with
}

}  // namespace
