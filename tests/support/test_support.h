// Helpers shared by the test binaries: temporary folders, real processes,
// packet exchanges on Unix sockets and a small recording sync-daemon peer.
// Test threads only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zbpacket/packet.h"

namespace ferry_test {

// A temporary folder removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// Open descriptors of this process.
int count_open_fds();
// Polls `pred` until it holds or `timeout` passes.
// True when a thread of process `pid` waits on a FUSE request.
bool thread_in_fuse_call(pid_t pid);
// True when every thread of `pid` is stopped (SIGSTOP): none can take a
// FUSE request from the kernel's queue any more.
bool all_threads_stopped(pid_t pid);
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string bin_path(const std::string& program);

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program to its end with extra environment settings.
RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env = {},
                      std::chrono::seconds timeout = std::chrono::seconds(30));

// A program running in the background, its standard streams in files.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& log_dir);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    pid_t pid() const { return pid_; }
    void signal(int signum) const;
    // Exit status (or 128 + signal), -1 when it did not end within `timeout`.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();
    std::string out() const;
    std::string err() const;

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_path_, err_path_;
};

// One client connection exchanging whole packets.
class PacketClient {
  public:
    explicit PacketClient(const std::string& socket_path);
    ~PacketClient();
    PacketClient(const PacketClient&) = delete;
    PacketClient& operator=(const PacketClient&) = delete;
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send_bytes(const void* bytes, size_t len);
    bool send(const packet_t* p) { return send_bytes(p->s->buf, p->s->used); }
    // The next whole packet, or null at end of stream or after `timeout`.
    packet_t* receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the peer closed the connection (end of stream) within `timeout`.
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void close();

  private:
    int fd_ = -1;
};

using PacketPtr = packet_ptr;

// Builds a packet from a list of fields, for tests.
PacketPtr make_packet(uint32_t req, uint8_t op, const std::function<void(packet_t*)>& fill = {});
// Field 0 (u8) and field 1 (string) of an answer.
std::pair<int, std::string> answer_of(const packet_t* p);

// The fields of a download request (op 107) as the filesystem sends them;
// an empty cache path makes it a streaming download.
struct download_args {
    uint64_t ino = 9;
    std::string path = "/f";
    std::string cache = "/cache/09/9";
    int64_t offset = 0;
    int64_t len = 4096;
    uint8_t power = 12;
    uint8_t interval = 0;
    int64_t mtime = 200;
    uint8_t nonblocking = 0;
    uint32_t priority = 1;
    uint8_t falloc = 0;
};
PacketPtr download_request(const download_args& a, uint32_t req = 1);
// A streaming download of `len` bytes of `ino` from `offset`, named
// `path` (no file state is read for it).
download_args streaming_fields(uint64_t ino, const std::string& path, int64_t len = 8,
                               int64_t offset = 0);

// A recording sync-daemon peer: listens on `socket_path`, holds a flock on
// `pidfile` while running, answers every request with op 203, or misbehaves
// as told.
class SyncPeer {
  public:
    // What reaches the agent after the delay.
    enum class Shape {
        whole,           // the answer
        none,            // nothing; the connection stays open
        close,           // the connection is closed instead
        cut_then_close,  // the first half of the answer, then the close
        cut_then_stall,  // the first half of the answer, then nothing
        oversized,       // a well-formed answer of about 100 KiB
        over_cap,        // a length prefix past the packet size cap, then nothing
    };
    struct Answer {
        uint8_t errno_out = 0;
        std::string msg;
        int delay_ms = 0;
        uint8_t op = 203;
        Shape shape = Shape::whole;
        bool gated = false;  // held until the test opens the gate (open_gate)
    };
    SyncPeer(const std::string& socket_path, const std::string& pidfile, bool lock_pidfile = true);
    ~SyncPeer();
    SyncPeer(const SyncPeer&) = delete;
    SyncPeer& operator=(const SyncPeer&) = delete;
    // How to answer requests of `op` (the default for others: 0 and "").
    void set_answer(uint8_t op, Answer answer);
    // Copies of the requests received, in order.
    std::vector<PacketPtr> received();
    size_t received_count();
    // Lets the gated answers go, those held now and those to come, until
    // close_gate.
    void open_gate();
    void close_gate();
    void stop();

  private:
    void serve();
    void serve_client(int fd);
    // Sends what `answer` says on `fd`; false when the connection is to end.
    bool deliver(int fd, uint32_t req, const Answer& answer);
    std::string socket_path_, pidfile_;
    int listen_fd_ = -1, pid_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<uint8_t, Answer> answers_;
    std::condition_variable gate_cv_;
    bool gate_open_ = false;
    std::vector<std::vector<char>> received_;
    std::thread thread_;
};

}  // namespace ferry_test
