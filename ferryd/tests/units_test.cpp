// The agent's pure pieces: routing classes, builders, answer bytes, the
// level toggle, time limits and the fault handler.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "agent-event.h"
#include "agent-util.h"
#include "agent.h"
#include "request.h"
#include "server.h"
#include "test_support.h"
#include "zbcommon/asevdb.h"

using namespace ferry_test;

TEST(Routing, EveryCodeGetsItsClass) {
    struct Case {
        uint8_t op;
        int event;  // field 0 as u8, -1 for none
        pktdirection_t dir;
    };
    const Case cases[] = {
        {51, -1, TO_FUSE},       {53, -1, TO_FUSE},         {54, -1, TO_UNKNOWN},
        {55, 1, TO_DIRECT_BACK}, {55, 2, TO_FUSE},          {55, 3, TO_FUSE},
        {55, 4, TO_FUSE},        {55, -1, TO_UNKNOWN},      {56, -1, TO_FUSE},
        {61, -1, TO_UNKNOWN},    {63, 0, TO_UNKNOWN},       {63, 1, TO_DIRECT_BACK},
        {63, 2, TO_FUSE},        {63, 3, TO_UNKNOWN},       {64, -1, TO_FUSE},
        {66, -1, TO_FUSE},       {67, -1, TO_UNKNOWN},      {101, -1, TO_SYNC},
        {105, -1, TO_SYNC},      {106, -1, TO_UNKNOWN},     {107, -1, TO_SYNC},
        {113, -1, TO_SYNC},      {114, -1, TO_DIRECT_BACK}, {115, -1, TO_DIRECT_BACK},
        {116, -1, TO_UNKNOWN},   {0, -1, TO_UNKNOWN},       {1, -1, TO_UNKNOWN},
        {203, -1, TO_UNKNOWN},   {255, -1, TO_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << int(c.op) << " event " << c.event);
        PacketPtr p = make_packet(1, c.op, [&](packet_t* q) {
            if (c.event >= 0) packet_add_uint8(q, static_cast<uint8_t>(c.event));
        });
        EXPECT_EQ(where_to_go(p.get()), c.dir);
    }
    EXPECT_TRUE(is_from_sync(65));
    EXPECT_FALSE(is_from_sync(50));
    EXPECT_FALSE(is_from_sync(109));
}

TEST(Builders, FieldLayouts) {
    PacketPtr d(create_sync_api_download(7, "/f", "/c/01/1", 0, 100, uint64_t{1} << 20, 2, -3));
    ASSERT_TRUE(d);
    packet_reparse(d.get());
    uint64_t interval = 0;
    int64_t mtime = 0;
    ASSERT_EQ(packet_get_uint64(d.get(), 4, &interval), 0);
    ASSERT_EQ(packet_get_int64(d.get(), 6, &mtime), 0);
    EXPECT_EQ(interval, 1048576u);
    EXPECT_EQ(mtime, -3);
    EXPECT_EQ(d->req, 7u);

    PacketPtr r(create_api_respond(9, KRPC_FUSE_API_FS_RESPOND, 0, nullptr));
    packet_reparse(r.get());
    EXPECT_EQ(answer_of(r.get()), std::make_pair(0, std::string("")));
    PacketPtr resync(create_sync_api_resync(4));
    EXPECT_EQ(resync->s->used, 14u);
}

TEST(Events, AcevDestroyKeepsErrno) {
    agent_client_event_t* acev = acev_create(1, 109, 2, packet_create(2, 6), -1);
    ASSERT_TRUE(acev);
    errno = ETIMEDOUT;
    acev_release(acev);
    EXPECT_EQ(errno, ETIMEDOUT);
    acev_release(nullptr);
}

namespace {

agent_server_event_t* connection_on_pair(int* peer) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    *peer = sv[1];
    return asev_create(sv[0], nullptr);
}

// Every answer on `peer` that has arrived, in order.
std::vector<uint32_t> answers_on(int peer) {
    std::vector<uint32_t> reqs;
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        bytes.append(buf, static_cast<size_t>(n));
    for (size_t at = 0; at + 4 <= bytes.size();) {
        uint32_t be;
        memcpy(&be, bytes.data() + at, 4);
        const uint32_t len = ntohl(be);
        PacketPtr p(packet_parse(bytes.data() + at, len));
        if (!p) break;
        reqs.push_back(p->req);
        at += len;
    }
    return reqs;
}

}  // namespace

// The loop is the one writer: answers made on another thread wait in its
// inbox and go out, whole and in the order they were made, when it runs;
// one for a connection that has gone meanwhile is dropped.
TEST(Events, AnswersOfOtherThreadsAreWrittenByTheLoopInOrder) {
    g_asevdb = file_open(nullptr, &asevdb_operations, "rw", 0, nullptr);
    ASSERT_TRUE(g_asevdb);
    struct ev_loop* loop = ev_loop_new(EVFLAG_AUTO);
    ASSERT_TRUE(loop);
    ASSERT_EQ(answer_path_start(loop), 0);
    int peer = -1, gone_peer = -1;
    agent_server_event_t* asev = connection_on_pair(&peer);
    agent_server_event_t* gone = connection_on_pair(&gone_peer);
    ASSERT_EQ(asevdb_insert(g_asevdb, static_cast<uint64_t>(asev->asevid), asev), 0);
    ASSERT_EQ(asevdb_insert(g_asevdb, static_cast<uint64_t>(gone->asevid), gone), 0);

    std::thread([&] {
        for (uint32_t req = 1; req <= 50; ++req) {
            agent_client_event_t* acev = acev_create(asev->asevid, 109, req, nullptr, -1);
            respond_back_by_acev(acev, 0, "42", "test");
            respond_back_by_acev(acev, 5, nullptr, "test");  // a second answer: dropped
            acev_release(acev);
        }
        agent_client_event_t* late = acev_create(gone->asevid, 109, 99, nullptr, -1);
        respond_back_by_acev(late, 0, nullptr, "test");
        acev_release(late);
    }).join();
    EXPECT_TRUE(answers_on(peer).empty());
    asev_stop(loop, gone);  // before the loop runs: its answer finds nobody
    EXPECT_FALSE(loop_inbox_empty());
    ev_run(loop, EVRUN_NOWAIT);
    std::vector<uint32_t> expected(50);
    for (uint32_t i = 0; i < 50; ++i) expected[i] = i + 1;
    EXPECT_EQ(answers_on(peer), expected);
    EXPECT_TRUE(loop_inbox_empty());

    answer_path_stop(loop);
    asev_stop(ev_default_loop(0), asev);
    close(peer);
    close(gone_peer);
    ev_loop_destroy(loop);
    file_close(g_asevdb);
    g_asevdb = nullptr;
}

TEST(Server, LevelToggleAndDefaultTimeLimit) {
    EXPECT_EQ(toggled_log_level(4), 5);
    EXPECT_EQ(toggled_log_level(5), 4);
    EXPECT_EQ(toggled_log_level(3), 3);
    request_client_t client{};
    EXPECT_EQ(sock_answer_timeout(&client), 60);
    client.timeout_sec = 7;
    EXPECT_EQ(sock_answer_timeout(&client), 7);
}

TEST(Server, OwnFaultEndsTheProcessAfterTheBacktrace) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipefd[1], STDERR_FILENO);
        install_fault_handler();
        volatile uintptr_t address = 8;                 // opaque to the compiler
        *reinterpret_cast<volatile int*>(address) = 1;  // must not come back here
        _exit(0);
    }
    close(pipefd[1]);
    int raw = 0;
    waitpid(child, &raw, 0);
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    ASSERT_TRUE(WIFSIGNALED(raw));
    EXPECT_EQ(WTERMSIG(raw), SIGSEGV);
    EXPECT_NE(err.find("SIGSEGV caught"), std::string::npos) << err;
}

namespace {

int count_threads() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Threads before any worker starts. A sanitizer runtime may start a thread
// of its own at the program's first thread (ThreadSanitizer does); one
// thread started and joined first puts it in the baseline, so differences
// from this count are the pool's workers alone.
int baseline_threads() {
    pid_t tid = 0;
    std::thread([&tid] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
    // A joined thread can linger in /proc for a moment: count once it is gone.
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    wait_until([&] { return !std::filesystem::exists(task); });
    return count_threads();
}

std::string thread_names() {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        names += read_file(entry.path().string() + "/comm");
    return names;
}

// The global state built in this process on a small configuration.
class GlobalState : public testing::Test {
  protected:
    void SetUp() override {
        write_file(dir / "c.json", "{\"syncagent-sock\": \"" + (dir / "sync.sock") +
                                       "\", \"cache\": \"" + dir.path() + "\"}");
        g_confs = confs_create((dir / "c.json").c_str(), 0, "u1", IAM_FERRYD);
        ASSERT_TRUE(g_confs);
    }
    TempDir dir;
};

}  // namespace

TEST_F(GlobalState, DestroyLeavesNoThreadAndNoDescriptor) {
    const int fds = count_open_fds();
    const int threads = baseline_threads();
    ASSERT_EQ(global_init(), 0);
    EXPECT_EQ(count_threads(), threads + 1);  // the filesystem queue's worker
    global_destroy();
    // A joined thread can linger in /proc for a moment after the join.
    EXPECT_TRUE(wait_until([&] { return count_threads() == threads; })) << thread_names();
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_EQ(g_downloaddb, nullptr);
    global_destroy();  // harmless once torn down
}

TEST_F(GlobalState, ARequestTheQueueRefusesIsAnsweredByTheRouter) {
    ASSERT_EQ(global_init(), 0);
    const int64_t saved = g_queue_max_jobs;
    g_queue_max_jobs = 0;  // a queue that takes no job
    PacketPtr p = make_packet(5, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT, [](packet_t* q) {
        packet_add_string(q, "/");
        packet_add_string(q, "trusted.zb.x");
    });
    errno = 0;
    EXPECT_EQ(request_sync(1, p.get()), -1);
    EXPECT_EQ(errno, EAGAIN);
    g_queue_max_jobs = saved;
    global_destroy();
}

TEST(GlobalStateHalfBuilt, DestroyTearsDownWhatAFailedInitBuilt) {
    TempDir dir;
    // No sync daemon socket: the filesystem queue exists, the sync queue not.
    write_file(dir / "c.json", "{\"cache\": \"" + dir.path() + "\"}");
    g_confs = confs_create((dir / "c.json").c_str(), 0, "u2", IAM_FERRYD);
    ASSERT_TRUE(g_confs);
    const int fds = count_open_fds();
    const int threads = baseline_threads();
    EXPECT_EQ(global_init(), -1);
    EXPECT_EQ(g_fuse_ctx.init_success, 1);
    EXPECT_EQ(g_syncagent_ctx.init_success, 0);
    global_destroy();
    EXPECT_TRUE(wait_until([&] { return count_threads() == threads; })) << thread_names();
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_EQ(g_confs, nullptr);
}
