// The sync daemon's requests carried out on the filesystem: the real agent,
// the stand-in FUSE filesystem and its ordered command log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "agent_fixture.h"
#include "standins/gtest_fuse.h"
#include "standins/harness.h"
#include "zbcommon/status.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using namespace std::chrono_literals;

namespace {

struct Command {
    std::string call, path, name, value, result;
};

// Each test gets its own filesystem, agent and connection. Most tests prepare entries with
// create() or hook(), call clear_log(), send requests with ask(), then compare commands() with
// what the agent should have issued. Skipping clear_log() leaves the preparation in the log and
// breaks the counts.
class FsChannel : public testing::Test {
  protected:
    // The order matters: the filesystem is up before the agent starts, and the agent's socket must
    // exist before the client connects to it. A failed ASSERT returns from here early, so the
    // later members can still be null when TearDown runs.
    void SetUp() override {
        STANDINS_REQUIRE_FUSE();
        zbfs_standin_args_t fs = {setup.mnt.c_str(),
                                  setup.cache.c_str(),
                                  setup.sock.c_str(),
                                  log_path.c_str(),
                                  12,
                                  nullptr};
        standin_t* s = nullptr;
        ASSERT_EQ(zbfs_standin_start(&fs, 10000, &s), 0);
        zbfs.reset(s);
        agent = setup.start();
        ASSERT_TRUE(file_exists(setup.sock)) << agent->err();
        client = std::make_unique<PacketClient>(setup.sock);
    }
    // Undoes SetUp backwards: the agent must stop, with exit status 0, while its filesystem is
    // still there to answer it. The agent is null if SetUp gave up before starting it.
    void TearDown() override {
        client.reset();
        if (agent) {
            EXPECT_EQ(setup.stop(*agent), 0);
        }
        zbfs.reset();
    }

    // Sends a request as the sync daemon would and returns its answer.
    std::pair<int, std::string> ask(uint8_t op, const std::function<void(packet_t*)>& fill) {
        // Every request takes a fresh number and only one is outstanding, so an answer with
        // another number is a late or repeated one. An answer's error is an errno or 0, which
        // leaves -1 free to mean that none came within 20 seconds.
        PacketPtr p = make_packet(++req, op, fill);
        EXPECT_TRUE(client->send(p.get()));
        PacketPtr a(client->receive(20s));
        if (!a) return {-1, "no answer"};
        EXPECT_EQ(a->req, req);
        // The answer's op depends on who is asking: requests 51 to 66 are answered in the sync
        // daemon's form, the rest in the filesystem's.
        EXPECT_EQ(a->op, is_sync_op(op) ? KRPC_SYNC_API_RESPOND : KRPC_FUSE_API_FS_RESPOND);
        return answer_of(a.get());
    }
    static bool is_sync_op(uint8_t op) { return op > 50 && op < 67; }

    // Fields are read by position, so their order is fixed. The tests use type 0 for a folder and
    // 1 for a file. The constants 5, 6, 7 and 0 come back as the tail "/5/6/7/0" of the logged
    // value, which the create test relies on.
    int create(const std::string& path, uint8_t type, uint64_t size = 0) {
        return ask(KRPC_FS_API_META_CREATE_OR_UPDATE,
                   [&](packet_t* p) {
                       packet_add_string(p, path.c_str());
                       packet_add_uint8(p, type);
                       packet_add_uint64(p, size);
                       packet_add_int64(p, 5);
                       packet_add_int64(p, 6);
                       packet_add_uint8(p, 7);
                       packet_add_uint8(p, 0);
                   })
            .first;
    }

    // Reads the whole log again on each call, so it can be polled with wait_until. Commands keep
    // the order in which they were logged; a field missing from a line stays empty.
    std::vector<Command> commands() {
        std::vector<Command> out;
        std::istringstream in(read_file(log_path));
        std::string line;
        while (std::getline(in, line)) {
            Command c;
            std::istringstream fields(line);
            std::getline(fields, c.call, '\t');
            std::getline(fields, c.path, '\t');
            std::getline(fields, c.name, '\t');
            std::getline(fields, c.value, '\t');
            std::getline(fields, c.result, '\t');
            out.push_back(c);
        }
        return out;
    }
    // Commands logged from now on.
    void clear_log() {
        char buf[8];
        getxattr(setup.mnt.c_str(), "trusted.zb.test.clear_log", buf, sizeof buf);
    }
    // Uses lstat, so a link gives its own inode and not its target's. A missing entry gives 0,
    // which the tests take to mean "not there". The empty path is the mount point itself.
    uint64_t ino_of(const std::string& path) {
        struct stat st;
        return lstat((setup.mnt + path).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    void hook(const char* name, const std::string& value, const std::string& on = "") {
        ASSERT_EQ(setxattr((setup.mnt + on).c_str(), name, value.data(), value.size(), 0), 0);
    }

    // Must stay above log_path, whose initialiser reads setup.dir; members are initialised in the
    // order they are declared.
    AgentSetup setup;
    std::string log_path = setup.dir / "commands.log";
    standin_ptr zbfs;
    std::unique_ptr<Process> agent;
    std::unique_ptr<PacketClient> client;
    uint32_t req = 0;
};

// Fills a request made only of strings, in the order given. The lambda keeps its own copy of the
// values, because it runs after the argument list is gone.
std::function<void(packet_t*)> strings(std::vector<std::string> values) {
    return [values](packet_t* p) {
        for (const auto& v : values) packet_add_string(p, v.c_str());
    };
}

}  // namespace

TEST_F(FsChannel, CreateMakesMissingParentsTopDownThenTheEntry) {
    clear_log();
    ASSERT_EQ(create("/a/b/c.txt", 1, 10), 0);
    const auto log = commands();
    ASSERT_EQ(log.size(), 3u);
    // Inodes are looked up after the request, since the filesystem gives them out as it creates
    // the entries. A value reads parent inode, name, type, size, then the constants: for
    // /a/b/c.txt of size 10 the parents go out as type 0 and size 0, and only the last command
    // carries 1 and 10.
    const uint64_t root = ino_of("");
    EXPECT_EQ(log[0].value, std::to_string(root) + "/a/0/0/5/6/7/0");
    EXPECT_EQ(log[1].value, std::to_string(ino_of("/a")) + "/b/0/0/5/6/7/0");
    EXPECT_EQ(log[2].value, std::to_string(ino_of("/a/b")) + "/c.txt/1/10/5/6/7/0");
    for (const auto& c : log) {
        EXPECT_EQ(c.call, "setxattr");
        EXPECT_EQ(c.path, "/");
        EXPECT_EQ(c.name, "trusted.zb.meta_create_or_update");
    }
    EXPECT_NE(ino_of("/a/b/c.txt"), 0u);

    // The root itself takes the fixed parent 0 and the name "_".
    clear_log();
    ASSERT_EQ(create("/", 0), 0);
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(commands()[0].value, "0/_/0/0/5/6/7/0");
}

TEST_F(FsChannel, NameAndPathLimits) {
    clear_log();
    // A name of 255 bytes is the longest accepted. The single logged command belongs to it: the
    // name of 256 was refused without reaching the filesystem.
    EXPECT_EQ(create("/" + std::string(255, 'n'), 1), 0);
    EXPECT_EQ(create("/" + std::string(256, 'n'), 1), ENAMETOOLONG);
    EXPECT_EQ(commands().size(), 1u);
    // Grows by 201 bytes a turn until mount point and path together pass 4096. Each name is only
    // 200 long, so the refusal can come from the total length alone, and the total includes the
    // mount point.
    std::string deep;
    while (setup.mnt.size() + deep.size() <= 4096) deep += "/" + std::string(200, 'd');
    EXPECT_EQ(create(deep, 1), ENAMETOOLONG);
    // Paths that could leave the mount point, or no system call could take,
    // reach no command of any request that names one.
    ASSERT_EQ(create("/a/f", 1), 0);
    clear_log();
    // A path of the wrong form gives EINVAL, one that is too long ENAMETOOLONG. The last two rows
    // put the overlong name once at the end and once among the parents, as both places must be
    // checked.
    const struct {
        std::string path;
        int err;
    } refused[] = {
        {"/../etc/x", EINVAL},
        {"/a/../../b", EINVAL},
        {"relative", EINVAL},
        {"/a/", EINVAL},
        {"/a/f/", EINVAL},
        {"/" + std::string(5000, 'p'), ENAMETOOLONG},
        {"/a/" + std::string(300, 'n'), ENAMETOOLONG},
        {"/" + std::string(300, 'n') + "/f", ENAMETOOLONG},
    };
    for (const auto& bad : refused) {
        SCOPED_TRACE(bad.path.substr(0, 40));
        const char* path = bad.path.c_str();
        EXPECT_EQ(create(path, 1), bad.err);
        // The bad path is tried as the source here and as the target in the next request; each
        // side has to be checked by itself.
        EXPECT_EQ(ask(KRPC_FS_API_META_RENAME, strings({path, "/a/g"})).first, bad.err);
        EXPECT_EQ(ask(KRPC_FS_API_META_RENAME, strings({"/a/f", path})).first, bad.err);
        EXPECT_EQ(ask(KRPC_FS_API_META_DELETE, strings({path})).first, bad.err);
        EXPECT_EQ(ask(KRPC_FS_API_GET_CACHE_PATH, strings({path})).first, bad.err);
        EXPECT_EQ(
            ask(KRPC_FS_API_SETXATTR, strings({path, "trusted.zb.upload_progress", "1"})).first,
            bad.err);
        EXPECT_EQ(ask(KRPC_FS_API_REMOVEXATTR, strings({path, "user.x"})).first, bad.err);
        EXPECT_EQ(ask(KRPC_FS_API_GETXATTR_FROM_FUSE, strings({path, "trusted.zb.state"})).first,
                  bad.err);
    }
    // Checked once for all 64 requests, eight for each of the eight paths.
    EXPECT_TRUE(commands().empty());
}

TEST_F(FsChannel, RenameOnTheOldParentAndDeleteOnTheEntry) {
    ASSERT_EQ(create("/x/a", 1, 3), 0);
    ASSERT_EQ(create("/y", 0), 0);
    clear_log();
    // The old parent is named by the path the attribute is set on, the new one by its inode inside
    // the value. Moving /x/a to /y/b therefore sets "a/<inode of /y>/b" on /x.
    EXPECT_EQ(ask(KRPC_FS_API_META_RENAME, strings({"/x/a", "/y/b"})).first, 0);
    auto log = commands();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].call, "setxattr");
    EXPECT_EQ(log[0].path, "/x");
    EXPECT_EQ(log[0].name, "trusted.zb.meta_rename");
    EXPECT_EQ(log[0].value, "a/" + std::to_string(ino_of("/y")) + "/b");
    EXPECT_NE(ino_of("/y/b"), 0u);

    // Into a folder the filesystem does not know: refused, nothing sent.
    clear_log();
    EXPECT_EQ(ask(KRPC_FS_API_META_RENAME, strings({"/y/b", "/nowhere/b"})).first, ENOENT);
    EXPECT_TRUE(commands().empty());

    EXPECT_EQ(ask(KRPC_FS_API_META_DELETE, strings({"/y/b"})).first, 0);
    EXPECT_EQ(ino_of("/y/b"), 0u);
    EXPECT_EQ(ask(KRPC_FS_API_META_DELETE, strings({"/y/b"})).first, ENOENT);
}

TEST_F(FsChannel, CachePathForPresentAndMissingFiles) {
    ASSERT_EQ(create("/f.bin", 1, 42), 0);
    const uint64_t ino = ino_of("/f.bin");
    char hex[3];
    // Cache files are spread over folders named by the inode modulo 256, as two hex digits; the
    // file name is the inode in decimal. Inode 1234 gives 1234 % 256 = 210, so d2/1234. The buffer
    // holds the two digits and the terminator.
    snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(ino % 256));
    EXPECT_EQ(ask(KRPC_FS_API_GET_CACHE_PATH, strings({"/f.bin"})),
              std::make_pair(0, setup.cache + "/" + hex + "/" + std::to_string(ino)));
    EXPECT_EQ(ask(KRPC_FS_API_GET_CACHE_PATH, strings({"/missing"})),
              std::make_pair(int(ENOENT), std::string("")));
    // A path that could leave the mount is refused, not merely not found.
    for (const char* bad : {"/../etc/passwd", "/f.bin/../f.bin", "relative", "", "/f.bin/"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ask(KRPC_FS_API_GET_CACHE_PATH, strings({bad})),
                  std::make_pair(int(EINVAL), std::string("")));
    }
}

// Links in the mount: a command on a link acts on the link itself, and a link
// among the parent directories that leads out of the mount refuses the
// command before it is issued. A relative link that stays inside the mount is
// fine; an absolute one is refused even when it names a folder of the mount,
// as the walk beneath the mount point never starts again from the system's
// root.
TEST_F(FsChannel, LinksAreNeverFollowedOutOfTheMount) {
    // Lies beside the mount point, not beneath it, and holds a file whose content and attribute
    // would show if a command got there.
    const std::string outside = setup.dir / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    const std::string victim = outside + "/victim";
    write_file(victim, "keep");
    ASSERT_EQ(setxattr(victim.c_str(), "trusted.keep", "1", 1, 0), 0);
    ASSERT_EQ(create("/d/f", 1, 3), 0);
    const std::string m = setup.mnt;
    // The links are made on the mount directly, not through the agent. /ln, /out, /dangling and
    // /abs are absolute; /in and /sub/up are relative, and the latter climbs only from /sub to the
    // mount's own root before entering /d.
    ASSERT_EQ(symlink(victim.c_str(), (m + "/ln").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (m + "/out").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/x", (m + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink("d", (m + "/in").c_str()), 0);
    ASSERT_EQ(mkdir((m + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../d", (m + "/sub/up").c_str()), 0);
    ASSERT_EQ(symlink((m + "/d").c_str(), (m + "/abs").c_str()), 0);
    const uint64_t ln = ino_of("/ln");
    ASSERT_NE(ln, 0u);
    auto has_attr = [](const std::string& path, const char* name) {
        char buf[8];
        return lgetxattr(path.c_str(), name, buf, sizeof buf) >= 0;
    };

    // Refused before any command: nothing outside changes.
    clear_log();
    EXPECT_EQ(ask(KRPC_FS_API_REMOVEXATTR, strings({"/out/victim", "trusted.keep"})).first, EINVAL);
    EXPECT_EQ(ask(KRPC_FS_API_META_RENAME, strings({"/out/victim", "/moved"})).first, EINVAL);
    EXPECT_EQ(ask(KRPC_FS_API_META_DELETE, strings({"/out/victim"})).first, EINVAL);
    EXPECT_EQ(ask(KRPC_FS_API_GET_CACHE_PATH, strings({"/out/victim"})).first, EINVAL);
    EXPECT_EQ(ask(KRPC_FS_API_META_RENAME, strings({"/d/f", "/out/f"})).first, EINVAL);
    EXPECT_EQ(create("/out/new", 1), EINVAL);
    // A parent link whose target does not exist is refused like the others, with EINVAL and not
    // ENOENT: where it leads is never looked up outside.
    EXPECT_EQ(create("/dangling/new", 1), EINVAL);
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(has_attr(victim, "trusted.keep"));
    // A rename is issued as an attribute on the old parent, so one that had followed /out would
    // have left its mark on this folder.
    EXPECT_FALSE(has_attr(outside, "trusted.zb.meta_rename"));
    EXPECT_EQ(read_file(victim), "keep");

    // On a link: the link's own attribute, its own cache path, its own delete.
    EXPECT_EQ(ask(KRPC_FS_API_REMOVEXATTR, strings({"/ln", "trusted.keep"})).first, ENODATA);
    EXPECT_TRUE(has_attr(victim, "trusted.keep"));
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(ln % 256));
    EXPECT_EQ(ask(KRPC_FS_API_GET_CACHE_PATH, strings({"/ln"})),
              std::make_pair(0, setup.cache + "/" + hex + "/" + std::to_string(ln)));
    for (const char* link : {"/ln", "/dangling"}) {
        SCOPED_TRACE(link);
        EXPECT_EQ(ask(KRPC_FS_API_META_DELETE, strings({link})).first, 0);
        EXPECT_EQ(ino_of(link), 0u);
    }
    EXPECT_EQ(read_file(victim), "keep");

    // A link that resolves inside the mount still leads to its entries.
    const uint64_t f = ino_of("/d/f");
    snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(f % 256));
    for (const char* through : {"/in/f", "/sub/up/f"}) {
        SCOPED_TRACE(through);
        EXPECT_EQ(ask(KRPC_FS_API_GET_CACHE_PATH, strings({through})),
                  std::make_pair(0, setup.cache + "/" + hex + "/" + std::to_string(f)));
    }
    EXPECT_EQ(ask(KRPC_FS_API_GET_CACHE_PATH, strings({"/abs/f"})).first, EINVAL);
}

// A folder of the path swapped for a link out of the mount between the
// agent's check and its command: the command must still act inside the mount
// or be refused. Outside, a folder and a file carry attributes that would
// change (or answer oddly) if any command reached them.
TEST_F(FsChannel, AFolderSwappedForALinkNeverLeadsACommandOutOfTheMount) {
    // The tree outside mirrors /d/sub/victim, so the same path resolves whether /d is the folder
    // or the link. Only the traces set up here tell which file a command met.
    const std::string outside = setup.dir / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((outside + "/sub").c_str(), 0755), 0);
    const std::string victim = outside + "/sub/victim";
    write_file(victim, "keep");
    ASSERT_EQ(setxattr(victim.c_str(), "trusted.keep", "1", 1, 0), 0);
    // Longer than the delete command's buffer: a delete that reached it
    // would be answered ERANGE.
    const std::string long_value(300, 'v');
    ASSERT_EQ(
        setxattr(victim.c_str(), "trusted.zb.meta_delete", long_value.data(), long_value.size(), 0),
        0);
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    // The outside file's inode serves as its fingerprint: it is searched for in answers and in
    // command names. The ASSERT on the inner file's inode below makes sure the two can be told
    // apart.
    const std::string outside_ino = std::to_string(st.st_ino);

    const std::string m = setup.mnt;
    ASSERT_EQ(create("/d/sub/victim", 1, 3), 0);
    ASSERT_EQ(symlink(outside.c_str(), (m + "/lnk").c_str()), 0);
    ASSERT_NE(std::to_string(ino_of("/d/sub/victim")), outside_ino);

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    // Four renames make one swap: the folder steps aside to /d.real, the link becomes /d, then
    // both go back. In between there are moments without any /d, when a request may simply find
    // nothing. A failed rename ends the thread.
    std::thread swapper([&] {
        const std::string d = m + "/d", real = m + "/d.real", lnk = m + "/lnk";
        while (!stop) {
            if (rename(d.c_str(), real.c_str()) != 0 || rename(lnk.c_str(), d.c_str()) != 0 ||
                rename(d.c_str(), lnk.c_str()) != 0 || rename(real.c_str(), d.c_str()) != 0)
                break;
            ++swaps;
        }
    });

    int inside = 0, refused = 0;
    std::vector<std::string> reached_outside;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Runs at least 150 rounds, then on until a command has both succeeded inside and been refused
    // at the link, since the timing is left to chance. The deadline of 20 seconds ends it either
    // way.
    for (int round = 0; (round < 150 || inside == 0 || refused == 0) &&
                        std::chrono::steady_clock::now() < deadline;
         ++round) {
        clear_log();
        // EINVAL means the link was met, 0 that the command acted. ERANGE can be traced to the
        // long attribute outside, and the outside inode in an answer to the cache path of the
        // wrong file. Other errors, such as ENOENT between two renames, count for neither side.
        auto count = [&](const std::pair<int, std::string>& a, const char* what) {
            if (a.first == EINVAL) ++refused;
            if (a.first == 0) ++inside;
            if (a.first == ERANGE ||
                (!a.second.empty() && a.second.find(outside_ino) != std::string::npos))
                reached_outside.push_back(what);
        };
        // Renaming the file onto itself leaves it in place for the commands that follow; the
        // delete comes last for the same reason.
        count(ask(KRPC_FS_API_META_RENAME, strings({"/d/sub/victim", "/d/sub/victim"})), "rename");
        count(ask(KRPC_FS_API_REMOVEXATTR, strings({"/d/sub/victim", "trusted.keep"})), "remove");
        count(ask(KRPC_FS_API_GET_CACHE_PATH, strings({"/d/sub/victim"})), "cache path");
        count(ask(KRPC_FS_API_SETXATTR,
                  strings({"/d/sub/victim", "trusted.zb.upload_progress", "1"})),
              "upload progress");
        count(ask(KRPC_FS_API_META_DELETE, strings({"/d/sub/victim"})), "delete");
        // Some command names carry the inode between underscores, so the outside inode there means
        // the agent looked up the wrong file, even if the answer showed nothing.
        for (const Command& c : commands())
            if (c.name.find("_" + outside_ino + "_") != std::string::npos)
                reached_outside.push_back("command " + c.name);
        // The folder may bear either name at this moment, so both are tried. While /d is the link,
        // the first lookup finds the outside file and nothing is made; a later round catches up.
        // The result of create() is ignored, as it can meet the link too.
        if (ino_of("/d/sub/victim") == 0 && ino_of("/d.real/sub/victim") == 0)
            create("/d/sub/victim", 1, 3);  // deleted inside: a new one for the next round
    }
    // The thread uses this function's locals and must be joined before they go; destroying a
    // running std::thread would end the process. That is why nothing between its start and here
    // may return early, as an ASSERT would.
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(inside, 0) << "no command ever found the folder";
    EXPECT_GT(refused, 0) << "no command ever met the link";
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(reached_outside.empty())
        << reached_outside.size() << " times, first " << reached_outside.front();
    char buf[8];
    EXPECT_EQ(lgetxattr(victim.c_str(), "trusted.keep", buf, sizeof buf), 1) << "removed outside";
    EXPECT_LT(lgetxattr((outside + "/sub").c_str(), "trusted.zb.meta_rename", buf, sizeof buf), 0)
        << "renamed outside";
    EXPECT_EQ(read_file(victim), "keep");
}

// The sync daemon refuses a file's upload as filtered (EINVAL): the
// filesystem is told the upload is over, with the file's own time from the
// request.
TEST_F(FsChannel, AFilteredUploadCompletesWithTheFilesTime) {
    // The fixture starts no sync daemon; this one plays it and refuses the notice of the upload.
    // It is a local, so it is gone before TearDown stops the agent.
    SyncPeer peer(setup.sync_sock, setup.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_NOTIFY, {EINVAL, ""});
    ASSERT_EQ(create("/up.txt", 1, 3), 0);
    const uint64_t ino = ino_of("/up.txt");
    ASSERT_NE(ino, 0u);
    clear_log();
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(ino % 256));
    const std::string cache_path = setup.cache + "/" + hex + "/" + std::to_string(ino);
    // The time is -7 so that a sign lost on the way from the request to the command's name would
    // show.
    PacketPtr upload = make_packet(61, KRPC_FS_API_CACHE_UPLOAD, [&](packet_t* p) {
        packet_add_uint64(p, ino);
        packet_add_string(p, "/up.txt");
        packet_add_string(p, cache_path.c_str());
        packet_add_int64(p, -7);
        packet_add_uint32(p, 2);
    });
    ASSERT_TRUE(client->send(upload.get()));
    PacketPtr a(client->receive(20s));
    ASSERT_TRUE(a);
    // The filesystem's request succeeds although the daemon refused the file; the refusal travels
    // only in the status at the end of the command's name. The log is read once, without waiting,
    // so the command must have been issued before this answer.
    EXPECT_EQ(answer_of(a.get()).first, 0);
    const std::string expected = "trusted.zb.complete_upload." + std::to_string(ino) + ".-7." +
                                 std::to_string(ZB_STATUSIDX_EFILTEREDFILE);
    bool told = false;
    for (const Command& c : commands()) told = told || c.name == expected;
    EXPECT_TRUE(told) << "no " << expected;
}

TEST_F(FsChannel, StateAttributesAndTheirNames) {
    ASSERT_EQ(create("/doc", 1, 1), 0);
    // Five requests follow but only three commands: the unknown attribute name and the missing
    // file are turned down by the agent itself. The global error goes to the mount point whatever
    // path comes with it, hence "/ignored", while upload progress needs a real file for its inode.
    clear_log();
    EXPECT_EQ(ask(KRPC_FS_API_CHANGE_STATE, [](packet_t* p) { packet_add_uint8(p, 3); }).first, 0);
    EXPECT_EQ(
        ask(KRPC_FS_API_SETXATTR, strings({"/ignored", "trusted.zb.global_error", "oops!"})).first,
        0);
    EXPECT_EQ(
        ask(KRPC_FS_API_SETXATTR, strings({"/doc", "trusted.zb.upload_progress", "42"})).first, 0);
    EXPECT_EQ(ask(KRPC_FS_API_SETXATTR, strings({"/doc", "user.other", "v"})).first, EOPNOTSUPP);
    EXPECT_EQ(
        ask(KRPC_FS_API_SETXATTR, strings({"/gone", "trusted.zb.upload_progress", "1"})).first,
        ENOENT);
    auto log = commands();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].name, "trusted.zb.state");
    EXPECT_EQ(log[0].value, "3");
    EXPECT_EQ(log[1].path, "/");
    EXPECT_EQ(log[1].name, "trusted.zb.global_error");
    EXPECT_EQ(log[1].value, "oops!");
    EXPECT_EQ(log[2].call, "getxattr");
    EXPECT_EQ(log[2].name, "trusted.zb.upload_progress_" + std::to_string(ino_of("/doc")) + "_42");

    // Reads happen on the mount point; removals on the file's own path.
    EXPECT_EQ(ask(KRPC_FS_API_GETXATTR_FROM_FUSE, strings({"/", "trusted.zb.state"})),
              std::make_pair(0, std::string("3")));
    EXPECT_EQ(ask(KRPC_FS_API_GETXATTR_FROM_FUSE, strings({"/", "trusted.zb.absent"})),
              std::make_pair(int(ENODATA), std::string("")));
    hook("user.tag", "t", "/doc");
    clear_log();
    EXPECT_EQ(ask(KRPC_FS_API_REMOVEXATTR, strings({"/doc", "user.tag"})).first, 0);
    log = commands();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].call, "removexattr");
    EXPECT_EQ(log[0].path, "/doc");
}

TEST_F(FsChannel, ReadyTriggersAllRunEvenWhenEachFails) {
    // Each hook makes one command fail with errno 5, and the three add up. The request is still
    // answered 0, and a failed trigger must not keep the next from running.
    for (const char* name : {"trusted.zb.resync", "trusted.zb.resend", "trusted.zb.run_file_task"})
        hook("trusted.zb.test.fail", std::string(name) + "=5");
    clear_log();
    EXPECT_EQ(ask(KRPC_FS_API_SYNCAGENT_READY, nullptr).first, 0);
    const auto log = commands();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].name, "trusted.zb.resync");
    EXPECT_EQ(log[1].name, "trusted.zb.resend");
    EXPECT_EQ(log[2].name, "trusted.zb.run_file_task");
    for (const auto& c : log) EXPECT_EQ(c.result, "!5");
}

TEST_F(FsChannel, NoticesAreAcknowledgedBeforeTheirCommands) {
    // The name is given without its suffix, yet it also catches the full command
    // trusted.zb.complete_upload.1234.99.0.
    hook("trusted.zb.test.fail", "trusted.zb.complete_upload=5");
    clear_log();
    // Returns a filler for the given event. Of the cache path only the last part, 1234, reaches
    // the command's name; a completion adds the 99 and the final 0, a start adds neither.
    auto notice = [](uint8_t event) {
        return [event](packet_t* p) {
            packet_add_uint8(p, event);
            packet_add_string(p, "/cache/d2/1234");
            packet_add_int64(p, 0);
            packet_add_int64(p, 0);
            packet_add_int64(p, 99);
            packet_add_uint16(p, 0);
        };
    };
    // An answer of 0 says only that the notice was taken: the completion gets it too, though its
    // command fails. The commands may still be on their way after the answers, so the test waits
    // for all three before looking at the log.
    EXPECT_EQ(ask(KRPC_FS_API_NOTIFY, notice(START_UPLOAD)).first, 0);
    EXPECT_EQ(ask(KRPC_FS_API_NOTIFY, notice(COMPLETE_UPLOAD)).first, 0);
    EXPECT_EQ(ask(KRPC_FS_API_NOTIFY_DOWNLOAD_SPEED, [](packet_t* p) { packet_add_uint64(p, 777); })
                  .first,
              0);
    ASSERT_TRUE(wait_until([&] { return commands().size() == 3; }));
    const auto log = commands();
    EXPECT_EQ(log[0].name, "trusted.zb.start_upload.1234");
    EXPECT_EQ(log[1].name, "trusted.zb.complete_upload.1234.99.0");
    EXPECT_EQ(log[1].result, "!5");
    EXPECT_EQ(log[2].name, "trusted.zb.download_speed.777");
}

TEST_F(FsChannel, AnswersFromTheLoopAndTheWorkerNeverInterleave) {
    // Direct answers (written by the loop) and worker answers (written through
    // the connection table) share one connection; each must arrive whole.
    std::string burst;
    constexpr int kPairs = 60;
    // Both kinds are mixed in one run of bytes and sent at once, so the loop has direct answers to
    // write while the worker writes its own. Numbers 1000 to 1059 and 2000 to 2059 cannot collide.
    for (int i = 0; i < kPairs; ++i) {
        PacketPtr direct = make_packet(1000 + i, KRPC_FS_API_DUMP_QUEUES);
        PacketPtr worker = make_packet(2000 + i, KRPC_FS_API_GETXATTR_FROM_FUSE,
                                       strings({"/", "trusted.zb.absent"}));
        burst.append(direct->s->buf, direct->s->used);
        burst.append(worker->s->buf, worker->s->used);
    }
    ASSERT_TRUE(client->send_bytes(burst.data(), burst.size()));
    // A set, because the two kinds may overtake each other. A repeated answer would leave fewer
    // than 120 distinct numbers after 120 reads.
    std::set<uint32_t> seen;
    for (int i = 0; i < 2 * kPairs; ++i) {
        PacketPtr a(client->receive(20s));
        ASSERT_TRUE(a) << "answer " << i << " did not arrive whole";
        seen.insert(a->req);
    }
    EXPECT_EQ(seen.size(), 2u * kPairs);
}

TEST_F(FsChannel, ACompletionNoticeWakesTheWaiterBeforeTellingTheFilesystem) {
    ASSERT_EQ(create("/f", 1, 8192), 0);
    const uint64_t ino = ino_of("/f");
    // A chunk being downloaded by someone else: a blocking chunk read waits.
    hook("trusted.zb.test.chunk_state", "0-1=1", "/f");
    // Make the filesystem command fail so the agent logs when it issues it.
    hook("trusted.zb.test.fail", "trusted.zb.complete_download=5");
    // Has its own connection, so the parked request's answer cannot be taken for the answer to the
    // notice that ask() reads on the other one.
    PacketClient reader(setup.sock);
    PacketPtr wait = make_packet(700, KRPC_FS_API_CACHE_DOWNLOAD, [&](packet_t* p) {
        packet_add_uint64(p, ino);
        packet_add_string(p, "/f");
        packet_add_string(p, (setup.cache + "/00/" + std::to_string(ino)).c_str());
        packet_add_int64(p, 0);
        packet_add_int64(p, 4096);
        packet_add_uint8(p, 12);
        packet_add_uint8(p, 0);  // a chunk read, not the whole range
        packet_add_int64(p, 6);
        packet_add_uint8(p, 0);  // blocking
        packet_add_uint32(p, 0);
        packet_add_uint8(p, 0);
    });
    ASSERT_TRUE(reader.send(wait.get()));
    EXPECT_FALSE(PacketPtr(reader.receive(300ms)));  // parked
    // Differs from the cache path the reader sent, yet must wake it: what the two share is the
    // end, with the inode.
    const std::string cache_path = "/c/00/" + std::to_string(ino);
    EXPECT_EQ(ask(KRPC_FS_API_NOTIFY,
                  [&](packet_t* p) {
                      packet_add_uint8(p, COMPLETE_DOWNLOAD);
                      packet_add_string(p, cache_path.c_str());
                      packet_add_int64(p, 0);
                      packet_add_int64(p, 8192);
                      packet_add_int64(p, 6);
                      packet_add_uint16(p, 0);
                  })
                  .first,
              0);
    PacketPtr answer(reader.receive(10s));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->req, 700u);
    EXPECT_EQ(answer_of(answer.get()), std::make_pair(0, std::string("0")));
    const std::string told = "trusted.zb.complete_download." + std::to_string(ino) + ".0";
    // The notice is answered without regard to the filesystem's command, so the failure may reach
    // the agent's error output later. The test waits for it and then takes one copy, so both
    // positions come from the same text.
    ASSERT_TRUE(wait_until([&] { return agent->err().find(told) != std::string::npos; }));
    const std::string err = agent->err();
    // The 700 is the reader's request number. Its place in the output, before the failed command,
    // proves the order.
    const size_t woken = err.find(",107,700,0): respond back by");
    ASSERT_NE(woken, std::string::npos) << err;
    EXPECT_LT(woken, err.find(told));
}

TEST_F(FsChannel, RandomSyncDaemonRequestsAreEachAnsweredOnce) {
    // A fixed seed and plain modulo give the same requests on every run, so a failure can be
    // repeated.
    std::mt19937 rng(1218);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* const texts[] = {"/",
                                 "/a",
                                 "/a/b",
                                 "/../x",
                                 "rel",
                                 "",
                                 "/a/../b",
                                 "trusted.zb.global_error",
                                 "trusted.zb.upload_progress",
                                 "42"};
    for (int i = 0; i < 600; ++i) {
        // Gives 51 to 66, the range is_sync_op() accepts, so ask() can check the form of every
        // answer.
        const uint8_t op = static_cast<uint8_t>(51 + pick(16));
        const auto [err, text] = ask(op, [&](packet_t* q) {
            // From none to eight fields of random types, with no regard to what the op expects:
            // requests come out too short, too long or with the wrong fields.
            const int fields = pick(9);
            for (int f = 0; f < fields; ++f) {
                switch (pick(5)) {
                    case 0:
                        packet_add_uint8(q, static_cast<uint8_t>(pick(5)));
                        break;
                    case 1:
                        packet_add_uint64(q, rng() % 4096);
                        break;
                    case 2:
                        packet_add_int64(q, pick(100) - 50);
                        break;
                    case 3:
                        packet_add_uint16(q, static_cast<uint16_t>(pick(40)));
                        break;
                    default:
                        packet_add_string(q, texts[pick(10)]);
                        break;
                }
            }
        });
        // Any error will do as an answer; -1 is what ask() returns when there was none.
        ASSERT_NE(err, -1) << "op " << int(op) << " got no answer";
    }
    // A second answer to an earlier request would have upset the number check in the next ask();
    // this read catches one left over after the last.
    EXPECT_FALSE(PacketPtr(client->receive(300ms)));
}
