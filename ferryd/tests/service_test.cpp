// The agent as an operator runs it: a socket shared with a group, and the
// readiness and watchdog messages a service manager waits for.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "agent_fixture.h"
#include "standins/harness.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using namespace std::chrono_literals;

namespace {

// Runs the agent under the conditions a service manager sets up, and checks who may connect and
// what it announces. The socket tests look at the file's mode and group, then loosen the mode so
// that the agent's own check of the peer decides, and connect from children running under other
// ids. The readiness test binds a notification socket before starting the agent, then reads the
// messages in order. Checks that change ids need root and are left out or skipped without it.
constexpr gid_t kNogroup = 65534;
constexpr uid_t kNobody = 65534;
constexpr id_t kStranger = 42424;  // in no user or group database

struct Peer {
    const char* who;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> supplementary;
    bool served;
};

// Connects as `uid`/`gid` with the `supplementary` groups from a child and
// tells whether the agent answered.
bool served_as(const std::string& sock, uid_t uid, gid_t gid,
               const std::vector<gid_t>& supplementary = {}) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(supplementary.size(), supplementary.data()) != 0 || setgid(gid) != 0 ||
            setuid(uid) != 0)
            _exit(2);
        PacketClient c(sock);
        if (!c.connected()) _exit(3);
        c.send(make_packet(1, KRPC_FS_API_DUMP_QUEUES).get());
        PacketPtr r(c.receive(5s));
        _exit(r ? 0 : 1);
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) <= 1) << "child could not connect";
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

}  // namespace

TEST(SocketGroup, PeersRunningWithTheGroupAreServedAndOthersRefused) {
    if (geteuid() != 0) {
        if (standin_privileged_required()) FAIL() << "needs root (FERRY_REQUIRE_PRIVILEGED=1)";
        GTEST_SKIP() << "needs root to connect as other users";
    }
    struct group* g = getgrgid(kNogroup);
    if (!g) GTEST_SKIP() << "no group 65534 on this machine";
    const std::string group_name = g->gr_name;
    AgentSetup setup;
    setup.write_conf(",\n  \"socket-group\": \"" + group_name + "\"");
    auto agent = setup.start();
    ASSERT_TRUE(agent->running()) << agent->err();

    struct stat st;
    ASSERT_EQ(stat(setup.sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, kNogroup);

    // Let every peer reach the credential check, past the file mode.
    chmod(setup.dir.path().c_str(), 0711);
    chmod(setup.sock.c_str(), 0666);
    // The peer's own credentials decide, as they do for the kernel's check of
    // the socket's mode: not what the user database says of its user.
    const Peer peers[] = {
        {"a process with it among its supplementary groups",
         kStranger,
         kStranger,
         {kStranger + 1, kNogroup},
         true},
        {"a process running with the group", kStranger, kNogroup, {}, true},
        {"a user the database puts in the group, running without it",
         kNobody,
         kStranger,
         {},
         false},
        {"neither", kStranger, kStranger, {kStranger + 1}, false},
    };
    for (const Peer& p : peers)
        EXPECT_EQ(served_as(setup.sock, p.uid, p.gid, p.supplementary), p.served) << p.who;
    EXPECT_NE(agent->err().find("uid=42424 gid=42424 is not allowed"), std::string::npos)
        << agent->err();
    EXPECT_EQ(setup.stop(*agent), 0);
}

TEST(SocketGroup, WithoutTheKeyOnlyTheOwnerMayConnect) {
    AgentSetup setup;
    auto agent = setup.start();
    struct stat st;
    ASSERT_EQ(stat(setup.sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_gid, getegid());
    // served_as has to change ids, so without root only the mode and group above are checked.
    if (geteuid() == 0) {
        chmod(setup.dir.path().c_str(), 0711);
        chmod(setup.sock.c_str(), 0666);
        // The same user and group that the key admits in the test above are refused here.
        EXPECT_FALSE(served_as(setup.sock, kNobody, kNogroup));
    }
    EXPECT_EQ(setup.stop(*agent), 0);
}

TEST(SocketGroup, AnUnknownGroupStopsTheStartWithoutListening) {
    AgentSetup setup;
    setup.write_conf(",\n  \"socket-group\": \"no-such-group-x7\"");
    // Runs the agent to its end and does not leave it in the background, since the start is
    // expected to fail.
    RunResult r = run_program(setup.argv({"-d"}), setup.env(), 30s);
    EXPECT_NE(r.err.find("socket-group no-such-group-x7: no such group"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Listening..."), std::string::npos) << r.err;
    PacketClient c(setup.sock);
    EXPECT_FALSE(c.connected());
}

namespace {

// A service manager's notification socket: records what the agent sends.
class NotifySocket {
  public:
    // Datagrams keep message boundaries, so one recv yields one message. Failure to bind is only
    // recorded here, since ASSERT macros cannot be used in a constructor.
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() {
        close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // The next message, or "" after `timeout`.
    std::string next(std::chrono::milliseconds timeout) {
        struct pollfd pfd = {fd_, POLLIN, 0};
        // Covers both a timeout and a poll error; the caller sees "" either way.
        if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return "";
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace

// The next message of the manager's socket that starts with `prefix` (the
// others are passed over), or "" after `timeout`.
std::string next_of(NotifySocket& manager, const std::string& prefix,
                    std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        const std::string m = manager.next(left);
        if (m.empty() || m.rfind(prefix, 0) == 0) return m;
    }
}

TEST(Readiness, ReadyOnlyOnceListeningThenWatchdogPingsFromTheLoop) {
    AgentSetup setup;
    NotifySocket manager(setup.dir / "notify.sock");
    ASSERT_TRUE(manager.bound());
    auto env = setup.env();
    env["NOTIFY_SOCKET"] = setup.dir / "notify.sock";
    env["WATCHDOG_USEC"] = "200000";
    Process agent(setup.argv({"-d"}), env, setup.dir.path());

    ASSERT_EQ(manager.next(20s), "READY=1") << agent.err();
    // Ready means served: a client connecting now is answered.
    PacketClient c(setup.sock);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(make_packet(3, KRPC_FS_API_DUMP_QUEUES).get()));
    EXPECT_TRUE(PacketPtr(c.receive(5s)));
    EXPECT_EQ(next_of(manager, "WATCHDOG", 10s), "WATCHDOG=1");
    EXPECT_EQ(next_of(manager, "WATCHDOG", 10s), "WATCHDOG=1");
    EXPECT_EQ(setup.stop(agent), 0);
}

// The unit's status line follows the connections and the downloads in
// flight; the exit path starts by telling the manager the agent stops.
TEST(Readiness, StatusTellsConnectionsAndDownloadsThenStoppingComesFirst) {
    AgentSetup setup;
    SyncPeer peer(setup.sync_sock, setup.sync_pidfile);
    NotifySocket manager(setup.dir / "notify.sock");
    ASSERT_TRUE(manager.bound());
    auto env = setup.env();
    env["NOTIFY_SOCKET"] = setup.dir / "notify.sock";
    Process agent(setup.argv({"-d"}), env, setup.dir.path());
    ASSERT_EQ(manager.next(20s), "READY=1") << agent.err();
    EXPECT_EQ(manager.next(5s), "STATUS=0 connections, 0 downloads in flight");

    PacketClient a(setup.sock), b(setup.sock);
    ASSERT_TRUE(a.connected() && b.connected());
    EXPECT_EQ(next_of(manager, "STATUS=", 10s), "STATUS=2 connections, 0 downloads in flight");
    // A streaming download the sync daemon accepted and never completes.
    ASSERT_TRUE(a.send(download_request(streaming_fields(5, "/docs/5"), 4).get()));
    EXPECT_EQ(next_of(manager, "STATUS=", 10s), "STATUS=2 connections, 1 download in flight");
    b.close();
    EXPECT_EQ(next_of(manager, "STATUS=", 10s), "STATUS=1 connection, 1 download in flight");

    agent.signal(SIGTERM);
    EXPECT_EQ(next_of(manager, "STOPPING", 10s), "STOPPING=1");
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_NE(agent.err().find("ferryd exiting..."), std::string::npos) << agent.err();
}
