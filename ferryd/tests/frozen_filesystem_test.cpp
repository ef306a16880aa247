// The real agent over a stand-in filesystem that stops answering (SIGSTOP):
// only the filesystem worker waits on it. The loop goes on answering status
// requests and start notices, and completion notices are never refused for
// lack of room while their readers wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "standins/gtest_fuse.h"
#include "standins/harness.h"
#include "zbcommon/status.h"
#include "zbpacket/krpc.h"

using namespace ferry_test;
using namespace std::chrono_literals;

namespace {

PacketPtr meta_create(uint32_t req, const std::string& path) {
    return make_packet(req, KRPC_FS_API_META_CREATE_OR_UPDATE, [&](packet_t* p) {
        packet_add_string(p, path.c_str());
        packet_add_uint8(p, 1);
        packet_add_uint64(p, 0);
        packet_add_int64(p, 5);
        packet_add_int64(p, 6);
        packet_add_uint8(p, 7);
        packet_add_uint8(p, 0);
    });
}

PacketPtr whole_range_download(uint32_t req, const AgentSetup& s) {
    download_args d;
    d.ino = 7;
    d.path = "/docs/7";
    d.cache = s.cache + "/07/7";
    d.len = 1 << 20;
    d.interval = 1;
    d.mtime = 100;
    return download_request(d, req);
}

PacketPtr streaming_download(uint32_t req, uint64_t ino) {
    return download_request(streaming_fields(ino, "/f"), req);
}

PacketPtr streaming_complete(uint32_t req, uint64_t ino, const std::string& data) {
    return make_packet(req, KRPC_FS_API_NOTIFY_STREAMING_DOWNLOAD, [&](packet_t* p) {
        packet_add_uint8(p, COMPLETE_STREAMING_DOWNLOAD);
        packet_add_uint64(p, ino);
        packet_add_int64(p, 0);
        packet_add_int64(p, static_cast<int64_t>(data.size()));
        packet_add_uint16(p, 0);
        packet_add_void(p, data.data(), static_cast<uint32_t>(data.size()));
    });
}

int64_t waiting(const std::string& sock) {
    PacketClient c(sock);
    PacketPtr q = make_packet(1, KRPC_FS_API_DUMP_DOWNLOADDB);
    if (!c.send(q.get())) return -1;
    PacketPtr a(c.receive(5s));
    if (!a) return -1;
    const auto json = nlohmann::json::parse(answer_of(a.get()).second, nullptr, false);
    return json.is_object() ? json.value("number of waiting events", int64_t{-1}) : -1;
}

// Jobs waiting for the filesystem worker (op 115), -1 without an answer.
int64_t fs_jobs_waiting(const std::string& sock) {
    PacketClient c(sock);
    if (!c.send(make_packet(1, KRPC_FS_API_DUMP_QUEUES).get())) return -1;
    PacketPtr a(c.receive(5s));
    if (!a) return -1;
    const auto json = nlohmann::json::parse(answer_of(a.get()).second, nullptr, false);
    if (!json.is_object() || !json.contains("fuse_queue")) return -1;
    return json["fuse_queue"]["num_waiting_jobs"].get<int64_t>();
}

class FrozenFilesystem : public testing::Test {
  protected:
    void SetUp() override { STANDINS_REQUIRE_FUSE(); }
    void start(const std::string& conf_extra) {
        s.write_conf(conf_extra);
        peer = std::make_unique<SyncPeer>(s.sync_sock, s.sync_pidfile);
        zbfs_standin_args_t fs = {s.mnt.c_str(), s.cache.c_str(), s.sock.c_str(), nullptr, 12,
                                  nullptr};
        standin_t* raw = nullptr;
        ASSERT_EQ(zbfs_standin_start(&fs, 10000, &raw), 0);
        zbfs.reset(raw);
        agent = s.start();
        ASSERT_TRUE(file_exists(s.sock)) << agent->err();
    }
    // Stops the filesystem and makes the agent's filesystem worker wait on
    // it inside a command.
    void freeze_with_the_worker_inside() {
        const pid_t fs_pid = standin_pid(zbfs.get());
        ASSERT_EQ(kill(fs_pid, SIGSTOP), 0);
        frozen = true;
        ASSERT_TRUE(wait_until([&] { return all_threads_stopped(fs_pid); }));
        stuck = std::make_unique<PacketClient>(s.sock);
        ASSERT_TRUE(stuck->send(meta_create(1, "/frozen").get()));
        ASSERT_TRUE(wait_until([&] { return thread_in_fuse_call(agent->pid()); }))
            << "no agent thread waited on the frozen filesystem";
    }
    void thaw() {
        if (!frozen) return;
        kill(standin_pid(zbfs.get()), SIGCONT);
        frozen = false;
    }
    // A streaming download of ino 50 the sync daemon accepted, then the
    // filesystem frozen with the worker inside a command: what reads it
    // next waits for registration.
    void park_a_download_and_freeze() {
        owner = std::make_unique<PacketClient>(s.sock);
        ASSERT_TRUE(owner->send(streaming_download(4, 50).get()));
        ASSERT_TRUE(
            wait_until([&] { return waiting(s.sock) == 1 && peer->received_count() == 1; }));
        freeze_with_the_worker_inside();
    }
    // Completes that download.
    void complete_the_download() {
        PacketClient notices(s.sock);
        ASSERT_TRUE(notices.send(streaming_complete(20, 50, "abcdefgh").get()));
        EXPECT_TRUE(PacketPtr(notices.receive(20s)));
    }
    // Each of the next `count` answers on `reader` carries data.
    static void expect_data(PacketClient& reader, uint32_t count = 1) {
        for (uint32_t i = 0; i < count; ++i) {
            PacketPtr a(reader.receive(20s));
            ASSERT_TRUE(a) << i;
            EXPECT_EQ(a->op, KRPC_FUSE_API_REPLY_BUF);
        }
    }
    void TearDown() override {
        thaw();
        if (agent && agent->running()) {
            EXPECT_EQ(s.stop(*agent), 0) << agent->err();
        }
        zbfs.reset();
    }
    AgentSetup s;
    std::unique_ptr<SyncPeer> peer;
    standin_ptr zbfs;
    std::unique_ptr<Process> agent;
    std::unique_ptr<PacketClient> stuck;
    std::unique_ptr<PacketClient> owner;
    bool frozen = false;
};

}  // namespace

// Downloads that need the filesystem wait for it on the worker; the loop
// answers every status request meanwhile.
TEST_F(FrozenFilesystem, StatusRequestsAreAnsweredWhileDownloadsWaitOnIt) {
    start("");
    freeze_with_the_worker_inside();
    PacketClient reader(s.sock);
    ASSERT_TRUE(reader.send(whole_range_download(2, s).get()));
    for (uint8_t op : {KRPC_FS_API_DUMP_DOWNLOADDB, KRPC_FS_API_DUMP_QUEUES, KRPC_FERRY_API_METRICS,
                       KRPC_FERRY_API_DUMP_INFLIGHT}) {
        SCOPED_TRACE(static_cast<int>(op));
        PacketClient c(s.sock);
        ASSERT_TRUE(c.send(make_packet(3, op).get()));
        PacketPtr a(c.receive(5s));
        ASSERT_TRUE(a) << "the loop waited on the filesystem";
        EXPECT_EQ(answer_of(a.get()).first, 0);
    }
    thaw();
    EXPECT_TRUE(PacketPtr(stuck->receive(20s)));
    EXPECT_TRUE(PacketPtr(reader.receive(20s)));  // refused or parked, never lost
}

// A completion notice waits for the worker like any job, but is never
// refused for room: its readers would wait for ever. Work a peer can ask
// again still is.
TEST_F(FrozenFilesystem, ACompletionNoticeIsNeverRefusedForRoom) {
    start(",\n  \"queue-max-jobs\": 2");
    PacketClient reader(s.sock);
    ASSERT_TRUE(reader.send(streaming_download(4, 50).get()));
    ASSERT_TRUE(wait_until([&] { return waiting(s.sock) == 1 && peer->received_count() == 1; }));

    freeze_with_the_worker_inside();
    PacketClient queued(s.sock);
    ASSERT_TRUE(queued.send(meta_create(5, "/one").get()));
    ASSERT_TRUE(queued.send(meta_create(6, "/two").get()));
    ASSERT_TRUE(wait_until([&] { return fs_jobs_waiting(s.sock) == 2; }));
    PacketClient refused(s.sock);
    ASSERT_TRUE(refused.send(meta_create(7, "/three").get()));
    PacketPtr a(refused.receive(5s));
    ASSERT_TRUE(a);
    EXPECT_EQ(answer_of(a.get()).first, EAGAIN);

    PacketClient notices(s.sock);
    ASSERT_TRUE(notices.send(streaming_complete(8, 50, "abcdefgh").get()));
    EXPECT_FALSE(PacketPtr(notices.receive(300ms))) << "refused while its reader waits";
    thaw();
    a.reset(notices.receive(20s));
    ASSERT_TRUE(a);
    EXPECT_EQ(answer_of(a.get()).first, 0);
    a.reset(reader.receive(20s));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->op, KRPC_FUSE_API_REPLY_BUF);
    EXPECT_TRUE(wait_until([&] { return waiting(s.sock) == 0; }));
}

// A reader's download request is registered by the worker, but is never
// refused for room in its queue: a burst of readers joining one download
// all park, as they would if registering took no queue at all.
TEST_F(FrozenFilesystem, ReadersJoiningADownloadAreNeverRefusedForRoom) {
    start(",\n  \"queue-max-jobs\": 2");
    park_a_download_and_freeze();
    std::vector<std::unique_ptr<PacketClient>> joiners;
    for (uint32_t req = 10; req < 16; ++req) {
        joiners.push_back(std::make_unique<PacketClient>(s.sock));
        ASSERT_TRUE(joiners.back()->send(streaming_download(req, 50).get()));
    }
    ASSERT_TRUE(wait_until([&] { return fs_jobs_waiting(s.sock) == 6; }));
    for (auto& j : joiners) EXPECT_FALSE(PacketPtr(j->receive(50ms))) << "refused for room";
    thaw();
    EXPECT_TRUE(wait_until([&] { return waiting(s.sock) == 7; }));
    EXPECT_EQ(peer->received_count(), 1u);

    complete_the_download();
    for (auto& j : joiners) expect_data(*j);
}

// A sender whose requests fill the registration backlog is not read until
// half of it is done: the burst waits in its socket, and every request is
// carried out in the end.
TEST_F(FrozenFilesystem, ABurstOfReadersWaitsInItsSocketNotInTheQueue) {
    start(",\n  \"queue-max-jobs\": 4");
    park_a_download_and_freeze();
    PacketClient burst(s.sock);
    constexpr uint32_t kBurst = 40;
    for (uint32_t req = 100; req < 100 + kBurst; ++req)
        ASSERT_TRUE(burst.send(streaming_download(req, 50).get()));
    ASSERT_TRUE(wait_until([&] { return fs_jobs_waiting(s.sock) == 4; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fs_jobs_waiting(s.sock), 4) << "read past the backlog's bound";
    thaw();
    EXPECT_TRUE(wait_until([&] { return waiting(s.sock) == 1 + kBurst; }));

    complete_the_download();
    expect_data(burst, kBurst);
}

// A held sender's packet in hand is no delay of its: the pause does not
// count against the packet time limit.
TEST_F(FrozenFilesystem, AHeldSendersPartPacketOutlivesThePause) {
    start(",\n  \"queue-max-jobs\": 2,\n  \"peer-io-timeout-ms\": 200");
    park_a_download_and_freeze();
    PacketClient burst(s.sock);
    for (uint32_t req = 100; req < 102; ++req)
        ASSERT_TRUE(burst.send(streaming_download(req, 50).get()));
    PacketPtr last = streaming_download(102, 50);
    ASSERT_TRUE(burst.send_bytes(last->s->buf, 2));
    ASSERT_TRUE(wait_until([&] { return fs_jobs_waiting(s.sock) == 2; }));
    std::this_thread::sleep_for(600ms);  // three time limits, paused
    thaw();
    ASSERT_TRUE(wait_until([&] { return waiting(s.sock) == 3; }));
    ASSERT_TRUE(burst.send_bytes(last->s->buf + 2, last->s->used - 2));
    EXPECT_TRUE(wait_until([&] { return waiting(s.sock) == 4; })) << agent->err();
}
