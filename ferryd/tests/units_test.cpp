// The agent's pure pieces: routing classes, builders, answer bytes, the
// level toggle, time limits and the fault handler.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "agent-event.h"
#include "agent-util.h"
#include "agent.h"
#include "request.h"
#include "server.h"
#include "test_support.h"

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

// True once the peer of `fd` sees the end of the stream (its end closed).
bool peer_closed(int peer) {
    pollfd pfd{peer, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLIN | POLLHUP)) != 0;
}

agent_server_event_t* connection_on_pair(int* peer) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    *peer = sv[1];
    return asev_create(sv[0], nullptr);
}

}  // namespace

// A worker releasing a connection last must leave the close to the loop: the
// loop may still have epoll work pending for that descriptor number.
TEST(Events, OnlyTheLoopClosesAConnectionAWorkerReleasedLast) {
    struct ev_loop* loop = ev_loop_new(EVFLAG_AUTO);
    ASSERT_TRUE(loop);
    ASSERT_EQ(answer_path_start(loop), 0);

    int peer_run = -1, peer_stop = -1;
    agent_server_event_t* run = connection_on_pair(&peer_run);
    agent_server_event_t* stop = connection_on_pair(&peer_stop);
    ASSERT_TRUE(run && stop);
    std::thread([&] {
        asev_destroy(run);
        asev_destroy(stop);
    }).join();
    EXPECT_FALSE(peer_closed(peer_run));
    EXPECT_FALSE(peer_closed(peer_stop));

    ev_run(loop, EVRUN_NOWAIT);
    EXPECT_TRUE(peer_closed(peer_run));

    // What the loop never got to is closed when the answer path stops, and
    // with no loop running a worker's last reference closes at once.
    answer_path_stop(loop);
    EXPECT_TRUE(peer_closed(peer_stop));
    int peer_late = -1;
    agent_server_event_t* late = connection_on_pair(&peer_late);
    std::thread([&] { asev_destroy(late); }).join();
    EXPECT_TRUE(peer_closed(peer_late));

    for (int fd : {peer_run, peer_stop, peer_late}) close(fd);
    ev_loop_destroy(loop);
}

// A worker whose pool has more jobs waiting leaves its answer to the loop,
// which writes it whole as soon as it wakes; an idle worker writes its own.
TEST(Events, ABusyWorkersAnswerIsWrittenByTheLoopAtOnce) {
    struct ev_loop* loop = ev_loop_new(EVFLAG_AUTO);
    ASSERT_TRUE(loop);
    ASSERT_EQ(answer_path_start(loop), 0);
    threadpool pool = thpool_init(1);
    ASSERT_TRUE(pool);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto block = [](void* f) { static_cast<std::shared_future<void>*>(f)->wait(); };
    ASSERT_EQ(thpool_add_work(pool, block, &released), 0);
    ASSERT_EQ(thpool_add_work(pool, block, &released), 0);  // stays waiting

    int peer = -1;
    agent_server_event_t* asev = connection_on_pair(&peer);
    ASSERT_TRUE(asev);
    auto answer_from = [&](threadpool bound, uint32_t req) {
        std::thread([&] {
            answer_path_bind_worker(bound);
            respond_back(asev, 109, req, 0, "42", "test");
        }).join();
    };
    auto next_answer = [&]() -> PacketPtr {
        char buf[256];
        pollfd pfd{peer, POLLIN, 0};
        if (poll(&pfd, 1, 0) != 1) return nullptr;
        const ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? PacketPtr(packet_parse(buf, static_cast<size_t>(n))) : nullptr;
    };

    answer_from(pool, 7);
    EXPECT_FALSE(next_answer());
    ev_run(loop, EVRUN_NOWAIT);
    PacketPtr a = next_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->req, 7u);
    EXPECT_EQ(answer_of(a.get()), std::make_pair(0, std::string("42")));

    answer_from(nullptr, 8);
    PacketPtr b = next_answer();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->req, 8u);

    release.set_value();
    thpool_destroy(pool);
    answer_path_stop(loop);
    asev_destroy(asev);
    close(peer);
    ev_loop_destroy(loop);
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
    EXPECT_EQ(count_threads(), threads + 2);  // one worker per queue
    global_destroy();
    // A joined thread can linger in /proc for a moment after the join.
    EXPECT_TRUE(wait_until([&] { return count_threads() == threads; })) << thread_names();
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_EQ(g_downloaddb, nullptr);
    global_destroy();  // harmless once torn down
}

TEST_F(GlobalState, ARequestThePoolRefusesIsAnsweredByTheRouter) {
    ASSERT_EQ(global_init(), 0);
    threadpool pool = g_syncagent_ctx.thpool;
    g_syncagent_ctx.thpool = nullptr;  // a pool that takes no job
    PacketPtr p = make_packet(5, KRPC_FS_API_GETXATTR_FROM_SYNCAGENT, [](packet_t* q) {
        packet_add_string(q, "/");
        packet_add_string(q, "trusted.zb.x");
    });
    errno = 0;
    EXPECT_EQ(request_sync(1, p.get()), -1);
    EXPECT_NE(errno, 0);
    g_syncagent_ctx.thpool = pool;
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
