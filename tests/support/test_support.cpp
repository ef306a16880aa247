// Test helpers: folders, processes, packet sockets and the sync-daemon peer.
#include "test_support.h"

#include "zbpacket/krpc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ferry_test {

namespace fs = std::filesystem;

// mkdtemp writes the unique name over the X's, so the template must be a writable array. Failing
// to create the folder throws, so that no test goes on with an empty path.
TempDir::TempDir() {
    char tmpl[] = "/tmp/ferry-test.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// The error_code form keeps a failed removal from throwing out of a destructor; what cannot be
// removed stays behind.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Replaces what the file held. The stream is a temporary, so it is flushed and closed before the
// function returns and another process can read the text at once.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string. The /proc checks below rely on that when
// a thread ends between being listed and being read.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Tells only that the path exists; for a socket it does not show that anyone is listening.
bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// With only 0, 1 and 2 open, the listing holds ".", "..", 0, 1, 2 and the 3 that opendir took: 6
// entries, so the result is 3.
int count_open_fds() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (readdir(dir)) ++n;
    closedir(dir);
    return n - 3;  // ".", ".." and the directory's own descriptor
}

// Looks at the kernel function each thread of the process sleeps in, as /proc names it, and is
// true as soon as one is waiting for a FUSE answer. A process that has gone gives false.
bool thread_in_fuse_call(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string wchan = read_file(tasks + "/" + e->d_name + "/wchan");
        if (wchan.find("fuse") != std::string::npos ||
            wchan.find("request_wait_answer") != std::string::npos)
            found = true;
    }
    closedir(dir);
    return found;
}

// A request already taken would leave the agent's thread in an
// uninterruptible wait, which no process can end: hence the wait for every
// thread of the filesystem to be stopped before freezing it counts.
bool all_threads_stopped(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return false;
    bool stopped = true;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string stat = read_file(tasks + "/" + e->d_name + "/stat");
        // The state letter comes two characters after the bracket that closes the program's name.
        // The name may itself hold spaces and brackets, so the last one is searched for: in "12
        // (a) b) T 1" that finds T. T is stopped by a signal, t by a tracer. A thread whose file
        // reads empty counts as not stopped.
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size() ||
            (stat[paren + 2] != 'T' && stat[paren + 2] != 't'))
            stopped = false;
    }
    closedir(dir);
    return stopped;
}

// The condition is tried before the clock is looked at, so one that already holds succeeds even
// with a timeout of zero. The deadline is checked only between tries, so a slow condition can
// overrun it.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string bin_path(const std::string& program) {
    // Another build's programs, to run the same tests against it (an older
    // build, to see a test fail before its fix).
    const char* other = getenv("FERRY_TEST_BIN_DIR");
    // A variable that is set but empty counts as not set.
    return std::string(other && *other ? other : FERRY_BIN_DIR) + "/" + program;
}

namespace {

// Returns the child's pid, or -1 if fork failed. argv[0] must be a path, since execv does not
// search PATH. dup2 gives the child copies without the close-on-exec flag, so its output stays
// open across the exec while the original descriptors close.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int out_fd, int err_fd) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv failed; 127 is the status a shell gives for a command not found. _exit
    // keeps the child from running the parent's exit handlers or flushing its copied buffers.
    _exit(127);
}

// Uses the shell's convention for signals: exit status 3 stays 3, and death by SIGKILL (9) gives
// 137.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// Polls every 5 ms and has three kinds of result: 0 or more is the decoded status, -1 means
// waitpid failed, and -2 means the child was still running at the deadline. Once a status has been
// returned the child is reaped, and its pid must not be waited for or signalled again.
int wait_pid(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid) return decode_status(raw);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// Output goes to files rather than pipes, so a program that prints a lot cannot block on a full
// pipe while this side only waits. The files are read before the temporary folder goes away on
// return.
RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, std::chrono::seconds timeout) {
    TempDir dir;
    const std::string out = dir / "out", err = dir / "err";
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = spawn(argv, env, out_fd, err_fd);
    close(out_fd);
    close(err_fd);
    RunResult result;
    result.status = wait_pid(pid, timeout);
    // Still running at the deadline: it is killed and then reaped, so no zombie is left, and the
    // caller sees -1.
    if (result.status == -2) {
        kill(pid, SIGKILL);
        wait_pid(pid, std::chrono::seconds(5));
        result.status = -1;
    }
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
}

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& log_dir) {
    // Shared by all objects, so several processes logging to one folder get names of their own:
    // proc0.out, proc1.out and so on.
    static std::atomic<int> counter{0};
    const std::string base = log_dir + "/proc" + std::to_string(counter++);
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    const int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = spawn(argv, env, out_fd, err_fd);
    close(out_fd);
    close(err_fd);
}

Process::~Process() {
    // A status other than -1 means the child has been reaped. Its pid may then belong to another
    // process, so it must not be killed.
    if (pid_ > 0 && status_ == -1) {
        kill(pid_, SIGKILL);
        wait_pid(pid_, std::chrono::seconds(5));
    }
}

void Process::signal(int signum) const {
    if (pid_ > 0) kill(pid_, signum);
}

// The status is kept because a child can be reaped only once; later calls return the stored value.
// A timeout gives -1 and stores nothing, so the caller may wait again.
int Process::wait(std::chrono::milliseconds timeout) {
    if (status_ != -1) return status_;
    const int s = wait_pid(pid_, timeout);
    if (s >= 0) status_ = s;
    return s >= 0 ? s : -1;
}

// Makes a single check without waiting. If the process has ended, this reaps it and stores its
// status for a later wait.
bool Process::running() {
    if (status_ != -1) return false;
    return wait(std::chrono::milliseconds(0)) == -1;
}

// May be called while the process still runs, and then gives what it has written so far.
std::string Process::out() const {
    return read_file(out_path_);
}
std::string Process::err() const {
    return read_file(err_path_);
}

// A failed connection does not throw; it leaves fd_ at -1.
PacketClient::PacketClient(const std::string& socket_path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

PacketClient::~PacketClient() {
    close();
}

// Resetting fd_ makes a second call, such as the destructor's, harmless: the number may by then
// belong to another open file.
void PacketClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into a false result instead of a SIGPIPE.
bool PacketClient::send_bytes(const void* bytes, size_t len) {
    const char* p = static_cast<const char*>(bytes);
    while (len > 0) {
        const ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Reads exactly n bytes before the deadline; false at end of stream or timeout.
bool read_exact(int fd, char* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
        // The time left is worked out anew on every turn, so a peer that sends one byte at a time
        // cannot stretch the wait beyond the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd pfd = {fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;  // a signal is no lost answer
        if (ready <= 0) return false;
        const ssize_t r = ::read(fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        buf += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One whole framed packet from `fd` (raw bytes), empty on failure.
std::vector<char> read_frame(int fd, std::chrono::steady_clock::time_point deadline) {
    char head[4];
    if (!read_exact(fd, head, 4, deadline)) return {};
    uint32_t be;
    memcpy(&be, head, 4);
    // The length is big-endian and counts its own four bytes: a header of 00 00 00 0a means 6
    // bytes follow.
    const uint32_t len = ntohl(be);
    // Below 4, the subtraction further down would wrap round to a huge count. The upper limit of
    // 64 MiB refuses a bad header before any memory is taken for it.
    if (len < 4 || len > (64u << 20)) return {};
    std::vector<char> frame(len);
    memcpy(frame.data(), head, 4);
    if (!read_exact(fd, frame.data() + 4, len - 4, deadline)) return {};
    return frame;
}

}  // namespace

// The caller owns the packet. Null covers a timeout, a closed stream and a bad length alike. Bytes
// already read when the time runs out are dropped, so the stream cannot be used for matching
// answers after that.
packet_t* PacketClient::receive(std::chrono::milliseconds timeout) {
    const auto frame = read_frame(fd_, std::chrono::steady_clock::now() + timeout);
    if (frame.empty()) return nullptr;
    return packet_parse(frame.data(), frame.size());
}

// Peeking leaves waiting data for a later receive. Only an orderly end of stream gives true;
// unread data, an error or a timeout gives false.
bool PacketClient::closed_by_peer(std::chrono::milliseconds timeout) {
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

// fill adds the fields in the order it calls for them and has run by the time this returns, so it
// may refer to the caller's locals. It may also be empty, for a request without fields.
PacketPtr make_packet(uint32_t req, uint8_t op, const std::function<void(packet_t*)>& fill) {
    PacketPtr p(packet_create(req, op));
    if (fill) fill(p.get());
    packet_reparse(p.get());
    return p;
}

PacketPtr download_request(const download_args& a, uint32_t req) {
    // Fields are found by position, so the order and the integer widths here are the layout of the
    // request and must change together with whatever reads it.
    return make_packet(req, KRPC_FS_API_CACHE_DOWNLOAD, [&](packet_t* p) {
        packet_add_uint64(p, a.ino);
        packet_add_string(p, a.path.c_str());
        packet_add_string(p, a.cache.c_str());
        packet_add_int64(p, a.offset);
        packet_add_int64(p, a.len);
        packet_add_uint8(p, a.power);
        packet_add_uint8(p, a.interval);
        packet_add_int64(p, a.mtime);
        packet_add_uint8(p, a.nonblocking);
        packet_add_uint32(p, a.priority);
        packet_add_uint8(p, a.falloc);
    });
}

download_args streaming_fields(uint64_t ino, const std::string& path, int64_t len, int64_t offset) {
    // Starts from the struct's defaults, so the fields not set below, such as power and priority,
    // keep them.
    download_args a;
    a.ino = ino;
    a.path = path;
    a.cache.clear();
    a.offset = offset;
    a.len = len;
    a.mtime = 0;
    return a;
}

std::pair<int, std::string> answer_of(const packet_t* p) {
    // Starts at 255 rather than 0, so that an answer without a readable code is not taken for
    // success.
    uint8_t err = 255;
    const char* msg = "";
    packet_get_uint8(p, 0, &err);
    if (packet_get_string(p, 1, &msg, nullptr) != 0) msg = "<no string>";
    return {err, msg};
}

SyncPeer::SyncPeer(const std::string& socket_path, const std::string& pidfile, bool lock_pidfile)
    : socket_path_(socket_path), pidfile_(pidfile) {
    // The lock lasts as long as pid_fd_ stays open, which is until stop closes it.
    if (lock_pidfile) {
        pid_fd_ = open(pidfile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // Locked and named, as a sync daemon's pidfile is.
        if (flock(pid_fd_, LOCK_EX | LOCK_NB) == 0) {
            const std::string pid = std::to_string(getpid()) + "\n";
            if (ftruncate(pid_fd_, 0) != 0 || write(pid_fd_, pid.data(), pid.size()) < 0) {
            }
        }
    }
    // A socket file left over from before would make bind fail.
    unlink(socket_path.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 16);
    // Started last, when the socket is already listening, so a client can connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
}

SyncPeer::~SyncPeer() {
    stop();
}

void SyncPeer::open_gate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = true;
    gate_cv_.notify_all();
}

// Holds back gated answers that reach the gate from now on; one already let through is not called
// back.
void SyncPeer::close_gate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = false;
}

void SyncPeer::stop() {
    // The exchange lets only the first call do the work, so the destructor may follow an explicit
    // stop.
    if (stop_.exchange(true)) return;
    {
        // Taking the mutex after setting stop_ closes a gap: serve could otherwise have found
        // stop_ still false, miss the notification sent before it began to wait, and leave the
        // join below hanging.
        std::lock_guard<std::mutex> lock(mutex_);
        gate_cv_.notify_all();
    }
    // The thread polls the listening socket, so it has to end before that descriptor is closed.
    thread_.join();
    ::close(listen_fd_);
    unlink(socket_path_.c_str());
    if (pid_fd_ >= 0) ::close(pid_fd_);
}

// Holds for requests read from now on; serve copies the answer under the same lock, so one being
// delivered is not changed.
void SyncPeer::set_answer(uint8_t op, Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[op] = std::move(answer);
}

// Parses fresh packets from the stored bytes, so the caller owns them and later traffic does not
// touch them.
std::vector<PacketPtr> SyncPeer::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<PacketPtr> out;
    for (const auto& frame : received_) out.emplace_back(packet_parse(frame.data(), frame.size()));
    return out;
}

size_t SyncPeer::received_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
}

bool SyncPeer::deliver(int fd, uint32_t req, const Answer& answer) {
    using Shape = SyncPeer::Shape;
    // The return value tells serve whether to keep the connection: staying silent keeps it, the
    // close shape ends it.
    if (answer.shape == Shape::none) return true;
    if (answer.shape == Shape::close) return false;
    if (answer.shape == Shape::over_cap) {
        // Sends only a header, announcing one byte more than the limit, with no body after it.
        const uint32_t be = htonl(KRPC_MAX_PACKET_SIZE + 1);
        ::send(fd, &be, sizeof be, MSG_NOSIGNAL);
        return true;
    }
    const std::string msg =
        answer.shape == Shape::oversized ? std::string(100 << 10, 'x') : answer.msg;
    PacketPtr reply = make_packet(req, answer.op, [&](packet_t* p) {
        packet_add_uint8(p, answer.errno_out);
        packet_add_string(p, msg.c_str());
    });
    // Both cut shapes send half the bytes: of a 40-byte reply, 20. One then closes the connection,
    // the other keeps it open so that the receiver goes on waiting for the rest.
    const bool cut = answer.shape == Shape::cut_then_close || answer.shape == Shape::cut_then_stall;
    const size_t len = cut ? reply->s->used / 2 : reply->s->used;
    ::send(fd, reply->s->buf, len, MSG_NOSIGNAL);
    return answer.shape != Shape::cut_then_close;
}

// One thread serves all clients in turn, so a gated or delayed answer holds up the others as well.
// The 50 ms poll bounds how long an idle thread takes to notice stop_.
void SyncPeer::serve() {
    std::vector<int> clients;
    while (!stop_) {
        // Rebuilt on every round with the listener at index 0. The loop below walks this copy, so
        // clients can be erased meanwhile, and a client accepted now is first polled in the next
        // round.
        std::vector<struct pollfd> fds{{listen_fd_, POLLIN, 0}};
        for (int c : clients) fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) clients.push_back(c);
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const auto frame =
                read_frame(fds[i].fd, std::chrono::steady_clock::now() + std::chrono::seconds(5));
            if (frame.empty()) {
                ::close(fds[i].fd);
                std::erase(clients, fds[i].fd);
                continue;
            }
            Answer answer;
            PacketPtr request(packet_parse(frame.data(), frame.size()));
            {
                // The request is recorded before it is answered, so a test can see it arrive while
                // its answer is still held at the gate. The lock is let go before that wait. A
                // frame that does not parse is recorded too, and an operation without a set answer
                // gets the default one.
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(frame);
                if (request) {
                    auto it = answers_.find(request->op);
                    if (it != answers_.end()) answer = it->second;
                }
            }
            if (answer.gated) {
                std::unique_lock<std::mutex> lock(mutex_);
                gate_cv_.wait(lock, [this] { return gate_open_ || stop_.load(); });
            }
            if (answer.delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
            if (!deliver(fds[i].fd, request ? request->req : 0, answer)) {
                ::close(fds[i].fd);
                std::erase(clients, fds[i].fd);
            }
        }
    }
    for (int c : clients) ::close(c);
}

}  // namespace ferry_test
