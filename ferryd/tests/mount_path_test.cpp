// Peers' paths of the mount: the text check, and the walk beneath the mount
// point on a real folder tree with links that stay, leave, dangle and loop.
#include "mount-path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "agent.h"
#include "test_support.h"

using namespace ferry_test;
namespace fs = std::filesystem;

namespace {

// Gives each test a fresh mount folder, a folder beside it that must stay out of reach, and links
// between them, then points g_mountpoint at the mount. That global is a bare pointer into root's
// buffer, so a test must not change root while it is in use.
class MountPath : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root + "/a/b");
        fs::create_directories(dir / "outside/sub");
        write_file(root + "/a/file", "x");
        // A relative link's text is read from the folder that holds the link, so this one leads to
        // /a/b.
        fs::create_directory_symlink("a/b", root + "/in_rel");
        fs::create_directory_symlink("..", root + "/a/b/parent");     // relative, stays
        fs::create_directory_symlink(root + "/a", root + "/in_abs");  // absolute, into the mount
        fs::create_directory_symlink(dir / "outside", root + "/out");
        // From /a, the first step up reaches the mount point and the second leaves it.
        fs::create_directory_symlink("../../outside", root + "/a/up");  // relative, leaves
        fs::create_directory_symlink("/nonexistent/dir", root + "/dangling");
        fs::create_directory_symlink("gone", root + "/dangling_rel");
        // The link names itself, so following it never ends.
        fs::create_directory_symlink("loop", root + "/loop");
        saved_ = g_mountpoint;
        g_mountpoint = root.c_str();
    }
    // Runs before root is destroyed, so the global is not left pointing into freed memory.
    void TearDown() override { g_mountpoint = saved_; }

    TempDir dir;
    // Built from dir, so it has to be declared after it: members are initialised in order of
    // declaration.
    std::string root = dir / "mnt";
    const char* saved_ = nullptr;
};

// The check judges the string and its length, not what exists: /a/..b passes though the tree has
// no such entry.
TEST_F(MountPath, TheTextAlone) {
    const std::string longest_name(255, 'n');
    // Adds steps of 201 characters (a slash and 200 letters) while mount point and path together
    // still fit the limit. The final name fills the rest, so longest meets kMaxMountFullPath
    // exactly and one more letter is too much. That name stays under 255 letters, so the refusal
    // comes from the total length.
    std::string deep;
    while (root.size() + deep.size() + 201 <= kMaxMountFullPath)
        deep += "/" + std::string(200, 'd');
    const std::string longest =
        deep + "/" + std::string(kMaxMountFullPath - root.size() - deep.size() - 1, 'f');
    // Doubled slashes and a single dot are accepted inside a path, but a trailing slash is not.
    // Two dots are refused only as a whole name. A name may have 255 characters, and 256 is too
    // long wherever it stands.
    const struct {
        std::string path;
        int err;
    } cases[] = {
        {"/", 0},
        {"/a", 0},
        {"/a/./b", 0},
        {"//a//b", 0},
        {"/a/..b", 0},
        {"/" + longest_name, 0},
        {longest, 0},
        {"", EINVAL},
        {"a", EINVAL},
        {"/..", EINVAL},
        {"/a/../b", EINVAL},
        {"/a/", EINVAL},
        {"/a//", EINVAL},
        {"/" + longest_name + "n", ENAMETOOLONG},
        {"/" + longest_name + "n/x", ENAMETOOLONG},
        {longest + "f", ENAMETOOLONG},
        {"/" + std::string(5000, 'x'), ENAMETOOLONG},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(mount_path_check(tc.path.c_str()), tc.err) << tc.path.substr(0, 60);
    // Kept out of the table because a std::string cannot hold a null pointer.
    EXPECT_EQ(mount_path_check(nullptr), EINVAL);
}

TEST_F(MountPath, FoldersAreResolvedBeneathTheMountPoint) {
    struct stat a_st;
    ASSERT_EQ(stat((root + "/a").c_str(), &a_st), 0);
    // An absolute link is refused even when it points back into the mount, as /in_abs does. For
    // the same reason /dangling gives EINVAL and not ENOENT: its target is absolute, while
    // /dangling_rel stays beneath the mount and is merely missing.
    const struct {
        const char* dir;
        int open;  // mount_dir_open, and mount_entry_open of an entry in it
    } cases[] = {
        {"/", 0},
        {"/a", 0},
        {"/a/b", 0},
        {"/in_rel", 0},
        {"/a/b/parent", 0},
        {"/a/b/parent/b/parent", 0},
        // Missing folders: the lookup's error.
        {"/missing/deeper", ENOENT},
        {"/a/file", ENOTDIR},
        {"/dangling_rel", ENOENT},
        // Walks that leave the mount point, or loop.
        {"/in_abs", EINVAL},
        {"/out", EINVAL},
        {"/out/sub", EINVAL},
        {"/a/up", EINVAL},
        {"/a/up/sub", EINVAL},
        {"/dangling", EINVAL},
        {"/loop", EINVAL},
        {"/a/b/parent/up", EINVAL},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.dir);
        fd_closer d;
        EXPECT_EQ(mount_dir_open(tc.dir, &d), tc.open);
        EXPECT_EQ(d.valid(), tc.open == 0);
        // For the root, dir[1] is the terminator and the entry is /x, without a doubled slash. No
        // folder holds an x, so a result of 0 shows that opening an entry needs its parent alone.
        const std::string entry = std::string(tc.dir) + (tc.dir[1] ? "/x" : "x");
        mount_entry_t e;
        EXPECT_EQ(mount_entry_open(entry.c_str(), &e), tc.open);
    }
    // What a folder link leads to is what is opened.
    fd_closer through;
    ASSERT_EQ(mount_dir_open("/a/b/parent", &through), 0);
    struct stat st;
    ASSERT_EQ(fstat(through.get(), &st), 0);
    EXPECT_EQ(st.st_ino, a_st.st_ino);
}

TEST_F(MountPath, AnEntryIsReachedThroughItsParentNeverFollowed) {
    // The link's target is absolute and outside the mount, so the open below could not succeed if
    // the last name were followed. The folder links in_rel and parent before it are followed, and
    // lead to /a.
    fs::create_symlink(dir / "outside/sub", root + "/a/ln");
    mount_entry_t entry;
    ASSERT_EQ(mount_entry_open("/in_rel/parent/ln", &entry), 0);
    EXPECT_EQ(entry.name, "ln");
    struct stat own, via_path;
    ASSERT_EQ(mount_entry_stat(entry, &own), 0);
    EXPECT_TRUE(S_ISLNK(own.st_mode));
    ASSERT_EQ(lstat(mount_entry_path(entry).c_str(), &via_path), 0);
    EXPECT_EQ(via_path.st_ino, own.st_ino);
    struct stat a_st, parent_st;
    ASSERT_EQ(stat((root + "/a").c_str(), &a_st), 0);
    // lstat would report a link's own inode, so equal inodes show that the parent path names the
    // real folder /a and not a link to it.
    ASSERT_EQ(lstat(mount_parent_path(entry).c_str(), &parent_st), 0);
    EXPECT_EQ(parent_st.st_ino, a_st.st_ino);

    // The root is the mount point itself.
    mount_entry_t top;
    // The root has no parent inside the mount, so its entry is the name . in the mount point
    // itself.
    ASSERT_EQ(mount_entry_open("/", &top), 0);
    EXPECT_EQ(top.name, ".");
    struct stat root_st, top_st;
    ASSERT_EQ(stat(root.c_str(), &root_st), 0);
    ASSERT_EQ(mount_entry_stat(top, &top_st), 0);
    EXPECT_EQ(top_st.st_ino, root_st.st_ino);

    mount_entry_t refused;
    // The parent /out already leaves the mount, and a refused open must leave no folder open in
    // the entry.
    EXPECT_EQ(mount_entry_open("/out/sub", &refused), EINVAL);
    EXPECT_FALSE(refused.parent.valid());
    const std::string no_mount = dir / "no-mount";
    // The mount point itself is missing now, and its lookup error is passed on. TearDown puts the
    // former pointer back.
    g_mountpoint = no_mount.c_str();
    EXPECT_EQ(mount_entry_open("/a", &refused), ENOENT);
}

}  // namespace
