// Fuzz target: the agent's packet reader, router and download coordination
// in this process, on the real tables and queues. Each input is a stretch of
// traffic on one connection (layout in samples.h); the filesystem's answers
// to the extended-attribute commands come from the input (the link wraps
// getxattr, setxattr and removexattr), and a recording sync-daemon peer
// answers the sync queue with the error the input names. After each packet
// the loop runs until both queues are idle, so every answer due has been
// written; the answers must name requests that were sent, once each.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "agent-event.h"
#include "agent.h"
#include "fuzz_check.h"
#include "ledger.h"
#include "request.h"
#include "test_support.h"
#include "traffic.h"
#include "wait-download.h"
#include "zbcommon/asevdb.h"
#include "zbcommon/downloaddb.h"
#include "zbcommon/log.h"

using ferry_fuzz::traffic_reader;

namespace {

// ---- the filesystem's answers ---------------------------------------------------------------

std::mutex g_fs_mutex;
std::string g_fs_answers;
size_t g_fs_next = 0;

// The next answer byte; once the input's run out, "not cached" (1).
uint8_t next_fs_byte() {
    std::lock_guard<std::mutex> lock(g_fs_mutex);
    if (g_fs_next >= g_fs_answers.size()) return 1;
    return static_cast<uint8_t>(g_fs_answers[g_fs_next++]);
}

int fs_errno(uint8_t b) {
    static const int errors[] = {ENOENT, EIO,     ENODATA, EINVAL, ENOSPC, EACCES, ERANGE, ENOTCONN,
                                 EAGAIN, ENOTSUP, EPERM,   EROFS,  ESTALE, EINTR,  E2BIG,  EEXIST};
    return errors[b & 15];
}

// Odd texts a filesystem could answer with.
const char* odd_text(uint8_t b) {
    static const char* const texts[] = {
        "",     "99999999", "-2147483648", "abc",      "1\n", "4294967296",          "-1",
        "0x10", " 2",       "3.5",         "00000001", "+1",  "9223372036854775807", "\x01",
        "2 3",  "-0"};
    return texts[b & 15];
}

}  // namespace

extern "C" ssize_t __wrap_getxattr(const char*, const char*, void* value, size_t size) {
    const uint8_t b = next_fs_byte();
    if (b >= 0xf0) {
        errno = fs_errno(b);
        return -1;
    }
    std::string text = b >= 0xe0 ? odd_text(b) : std::to_string(static_cast<int>(b % 8) - 1);
    if (size == 0) return static_cast<ssize_t>(text.size());
    if (text.size() > size) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(value, text.data(), text.size());
    return static_cast<ssize_t>(text.size());
}

extern "C" int __wrap_setxattr(const char*, const char*, const void*, size_t, int) {
    const uint8_t b = next_fs_byte();
    if (b >= 0xf0) {
        errno = fs_errno(b);
        return -1;
    }
    return 0;
}

extern "C" int __wrap_removexattr(const char*, const char*) {
    const uint8_t b = next_fs_byte();
    if (b >= 0xf0) {
        errno = fs_errno(b);
        return -1;
    }
    return 0;
}

namespace {

// ---- the agent's state ----------------------------------------------------------------------

struct agent_state {
    std::unique_ptr<ferry_test::TempDir> dir;
    std::unique_ptr<ferry_test::SyncPeer> peer;
    std::string mount, sync_sock, sync_pid;
    struct ev_loop* loop = nullptr;
};

agent_state& state() {
    static agent_state* s = [] {
        static agent_state built;  // lives for the whole process
        agent_state* st = &built;
        g_zlog_level = KLOG_FATAL;
        st->dir = std::make_unique<ferry_test::TempDir>();
        st->mount = *st->dir / "mnt";
        st->sync_sock = *st->dir / "sync.sock";
        st->sync_pid = *st->dir / "sync.pid";
        FUZZ_CHECK(mkdir(st->mount.c_str(), 0755) == 0);
        const std::string conf = *st->dir / "conf.json";
        // The cache folder is only named, never used (the filesystem's side
        // is the input's), and it is the one the seeds' cache paths are in.
        ferry_test::write_file(conf,
                               "{\"syncagent-sock\": \"" + st->sync_sock +
                                   "\", \"cache\": \"/cache\", \"ferryd-socket-timeout\": 5}");
        st->peer = std::make_unique<ferry_test::SyncPeer>(st->sync_sock, st->sync_pid);
        g_confs = confs_create(conf.c_str(), 0, "fz", IAM_FERRYD);
        FUZZ_CHECK(g_confs != nullptr);
        g_zb_mode = ZB_CACHEMODE;
        g_mountpoint = st->mount.c_str();
        g_cachedir = confs_string(g_confs, OPT_CACHE);
        g_syncagent_pidfile = strdup(st->sync_pid.c_str());
        FUZZ_CHECK(global_init() == 0);
        st->loop = ev_default_loop(0);
        // The loop's side as run_server sets it up; this thread is its main thread.
        answer_path_start(st->loop);
        sync_link_start(st->loop);
        return st;
    }();
    return *s;
}

// Runs the loop until the sync link and the filesystem worker are idle and
// what the worker handed to the loop has run: every answer due is written.
void drain_queues(struct ev_loop* loop) {
    for (;;) {
        ev_run(loop, EVRUN_NOWAIT);
        if (sync_link_idle() && fs_queue_idle() && loop_inbox_empty()) break;
        usleep(50);
    }
}

void write_whole(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
}

// Reads every answer waiting on `fd` (non-blocking) into the ledger.
void collect_answers(int fd, ferry_fuzz::answer_ledger& ledger) {
    std::string buf;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
    }
    size_t at = 0;
    while (buf.size() - at >= 4) {
        uint32_t be;
        std::memcpy(&be, buf.data() + at, 4);
        const uint32_t len = ntohl(be);
        FUZZ_CHECK(len >= PACKET_HEADER_SIZE && len <= buf.size() - at);
        ferry_test::PacketPtr a(packet_parse(buf.data() + at, len));
        FUZZ_CHECK(a != nullptr);
        ledger.answered(a.get());
        at += len;
    }
    FUZZ_CHECK(at == buf.size());
}

// Ends the connection `asevid` unless the agent already has. A packet cut
// short leaves it waiting for the rest, and a refusal leaves it waiting for
// the loop to write its answer: in the running agent the peer's time limit
// and the loop end both, but no loop runs here.
void end_connection(struct ev_loop* loop, int64_t asevid) {
    asevdb_data_t row{};
    row.asevid = static_cast<uint64_t>(asevid);
    row.callback = [](file_t*, void*, asevdb_data_t*) { return 0; };
    if (asevdb_lookup(g_asevdb, &row) == 1)
        asev_stop(loop, static_cast<agent_server_event_t*>(row.address));
}

// Releases what the input left parked: a fresh download table, as at start.
void reset_download_table() {
    file_close(g_downloaddb);
    g_downloaddb = file_open(nullptr, &downloaddb_operations, "rw", 0, nullptr);
    FUZZ_CHECK(g_downloaddb != nullptr);
    downloaddb_set_release(g_downloaddb, release_download_event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    agent_state& st = state();
    traffic_reader in(data, size);
    {
        std::lock_guard<std::mutex> lock(g_fs_mutex);
        g_fs_answers = in.fs_answers;
        g_fs_next = 0;
    }
    for (uint8_t op = KRPC_SYNC_API_MIN; op < KRPC_SYNC_API_MAX; ++op)
        st.peer->set_answer(op, {in.sync_errno, "", 0, KRPC_FS_API_RESPOND});

    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    FUZZ_CHECK(fcntl(sv[1], F_SETFL, O_NONBLOCK) == 0);
    agent_server_event_t* asev = asev_create(sv[0], agent_server_read_cb);
    FUZZ_CHECK(asev != nullptr);
    const int64_t asevid = asev->asevid;
    FUZZ_CHECK(asevdb_insert(g_asevdb, static_cast<uint64_t>(asevid), asev) == 0);

    ferry_fuzz::answer_ledger ledger;
    bool open = true;
    std::string packet;
    for (uint32_t req = 1; open; ++req) {
        const auto kind = in.next(packet, 0, UINT32_MAX);
        if (kind == traffic_reader::END) break;
        if (kind == traffic_reader::WHOLE) {
            ferry_fuzz::set_req(packet, req);
            ferry_test::PacketPtr p(packet_parse(packet.data(), packet.size()));
            if (p) {
                ledger.sent(req, p->op, ferry_fuzz::answer_ledger::may_wait(p->op),
                            ferry_fuzz::answer_ledger::data_follows(p.get()));
            } else {
                ledger.sent(0, 0, false);  // refused with request number 0, then closed
                open = false;
            }
        } else {
            uint32_t be = 0;
            if (packet.size() >= 4) std::memcpy(&be, packet.data(), 4);
            const uint32_t len = ntohl(be);
            // The reader refuses a length no packet can have before reading on.
            if (packet.size() >= 4 && (len < PACKET_HEADER_SIZE || len > KRPC_MAX_PACKET_SIZE))
                ledger.sent(0, 0, false);
            open = false;
        }
        write_whole(sv[1], packet);
        if (!open) shutdown(sv[1], SHUT_WR);
        agent_server_read_cb(st.loop, &asev->io, EV_READ);
        drain_queues(st.loop);
        collect_answers(sv[1], ledger);
    }
    drain_queues(st.loop);
    collect_answers(sv[1], ledger);
    end_connection(st.loop, asevid);
    close(sv[1]);
    ledger.finish();
    reset_download_table();
    return 0;
}
