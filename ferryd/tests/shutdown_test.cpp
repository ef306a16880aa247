// SIGTERM ends the agent, with status 0 and its pidfile removed last, even
// while a worker is stuck in a call to a peer that never answers.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "standins/gtest_fuse.h"
#include "standins/harness.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using namespace std::chrono_literals;

namespace {

// A sync daemon that reads requests but never answers: its pidfile is
// locked, it accepts and reads, it writes nothing.
class SilentSyncDaemon {
  public:
    // The order matters. The lock and the listening socket exist before the thread starts, so a
    // test can start the agent as soon as the constructor returns. The flock lasts as long as its
    // open descriptor, so pid_fd_ is held until the destructor; without the lock the agent may
    // refuse to talk to this peer.
    explicit SilentSyncDaemon(const AgentSetup& s) {
        pid_fd_ = open(s.sync_pidfile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(pid_fd_, 0);
        EXPECT_EQ(flock(pid_fd_, LOCK_EX | LOCK_NB), 0);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, s.sync_sock.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, 16), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // The join comes before the closes because serve() uses conns_ and fd_ without a mutex. It
    // waits at most about one poll round, 50 ms, for the flag to be seen.
    ~SilentSyncDaemon() {
        stop_ = true;
        thread_.join();
        for (int fd : conns_) close(fd);
        close(fd_);
        close(pid_fd_);
    }
    size_t bytes_read() const { return bytes_; }

  private:
    // The poll set is rebuilt each round with the listener at index 0 and the connections from 1
    // on. A connection accepted in this round goes into conns_ only, so it is first read in the
    // next one.
    void serve() {
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) conns_.push_back(c);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                char buf[4096];
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) bytes_ += static_cast<size_t>(n);
            }
        }
    }
    int fd_ = -1, pid_fd_ = -1;
    std::vector<int> conns_;
    // Written by the thread and polled by the test, hence atomic, as is stop_; conns_ belongs to
    // the thread until the join.
    std::atomic<size_t> bytes_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

PacketPtr sync_query(uint32_t req) {
    return make_packet(req, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT, [](packet_t* p) {
        packet_add_string(p, "/docs");
        packet_add_string(p, "trusted.zb.processing_files_count");
    });
}

// SIGTERM, then: the pidfile stays while the process lives, the process ends
// with status 0 once the bound passed, and the pidfile is gone.
void expect_bounded_exit(AgentSetup& s, Process& agent, int bound_seconds) {
    ASSERT_TRUE(file_exists(s.pidfile));
    agent.signal(SIGTERM);
    ASSERT_TRUE(
        wait_until([&] { return agent.err().find("ferryd exiting...") != std::string::npos; }, 20s))
        << agent.err();
    // Still waiting for the stuck worker: it names a live process.
    EXPECT_TRUE(file_exists(s.pidfile));
    // The extra 30 seconds are slack for a slow machine: a bound of 3 waits up to 33. That the
    // bound itself ended the wait is shown by the log line checked below, not by the time taken.
    EXPECT_EQ(agent.wait(std::chrono::seconds(bound_seconds + 30)), 0) << agent.err();
    EXPECT_FALSE(file_exists(s.pidfile));
    EXPECT_NE(agent.err().find("shutdown: workers still busy after " +
                               std::to_string(bound_seconds) + " seconds, exiting without them"),
              std::string::npos)
        << agent.err();
}

}  // namespace

TEST(FerrydShutdown, EndsWithinTheBoundWhileTheSyncDaemonNeverAnswers) {
    AgentSetup s;
    // This text is spliced into the JSON configuration, hence the leading comma. The 3 must match
    // the bound given to expect_bounded_exit, which looks for it in the log.
    s.write_conf(",\n  \"shutdown-timeout\": 3");
    // Declared before the agent, so it is destroyed after it: its connections stay open during the
    // shutdown, and no end of file frees the stuck worker early.
    SilentSyncDaemon silent(s);
    auto agent = s.start();
    ASSERT_TRUE(file_exists(s.sock)) << agent->err();
    PacketClient c(s.sock);
    ASSERT_TRUE(c.send(sync_query(1).get()));
    ASSERT_TRUE(c.send(sync_query(2).get()));  // queued behind it: dropped, answered
    // The worker is in its exchange once the silent daemon holds the request.
    ASSERT_TRUE(wait_until([&] { return silent.bytes_read() > 0; }, 20s)) << agent->err();
    expect_bounded_exit(s, *agent, 3);
}

TEST(FerrydShutdown, EndsWithinTheBoundWhileTheFilesystemIsFrozen) {
    STANDINS_REQUIRE_FUSE();
    AgentSetup s;
    s.write_conf(",\n  \"shutdown-timeout\": 3");
    zbfs_standin_args_t fs = {s.mnt.c_str(), s.cache.c_str(), s.sock.c_str(), nullptr, 12, nullptr};
    standin_t* raw = nullptr;
    ASSERT_EQ(zbfs_standin_start(&fs, 10000, &raw), 0);
    standin_ptr zbfs(raw);
    auto agent = s.start();
    ASSERT_TRUE(file_exists(s.sock)) << agent->err();
    PacketClient c(s.sock);

    const pid_t fs_pid = standin_pid(zbfs.get());
    ASSERT_EQ(kill(fs_pid, SIGSTOP), 0);
    // kill() returns before every thread has halted, and one still running could serve the request
    // and leave no worker stuck.
    ASSERT_TRUE(wait_until([&] { return all_threads_stopped(fs_pid); }, 20s));
    PacketPtr create = make_packet(1, KRPC_FS_API_META_CREATE_OR_UPDATE, [](packet_t* p) {
        packet_add_string(p, "/frozen");
        packet_add_uint8(p, 1);
        packet_add_uint64(p, 0);
        packet_add_int64(p, 5);
        packet_add_int64(p, 6);
        packet_add_uint8(p, 7);
        packet_add_uint8(p, 0);
    });
    ASSERT_TRUE(c.send(create.get()));
    // The result is kept rather than asserted at once, so that SIGCONT below is sent even when no
    // thread got stuck.
    const bool stuck = wait_until([&] { return thread_in_fuse_call(agent->pid()); }, 20s);
    if (stuck) expect_bounded_exit(s, *agent, 3);
    kill(fs_pid, SIGCONT);
    ASSERT_TRUE(stuck) << "no agent thread waited on the frozen filesystem";
}

// Many requests in flight and queued when SIGTERM comes: an orderly end.
TEST(FerrydShutdown, OrderlyUnderLoad) {
    AgentSetup s;
    SyncPeer peer(s.sync_sock, s.sync_pidfile);
    peer.set_answer(KRPC_SYNC_API_GETXATTR, {0, "1", 5});
    auto agent = s.start();
    ASSERT_TRUE(file_exists(s.sock)) << agent->err();
    std::vector<std::unique_ptr<PacketClient>> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<PacketClient>(s.sock));
    uint32_t req = 0;
    // 8 clients times 25 rounds gives 200 requests, numbered 1 to 200 across the connections.
    for (int round = 0; round < 25; ++round)
        for (auto& c : clients) ASSERT_TRUE(c->send(sync_query(++req).get()));
    // Three received requests show that forwarding is under way, so SIGTERM lands in the middle of
    // the work.
    ASSERT_TRUE(wait_until([&] { return peer.received_count() >= 3; }, 20s));
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(30s), 0) << agent->err();
    EXPECT_FALSE(file_exists(s.pidfile));
    // This peer does answer, so the workers must finish by themselves; the message would mean that
    // the exit had to abandon them.
    EXPECT_EQ(agent->err().find("workers still busy"), std::string::npos) << agent->err();
}
