/*
 * Exercises the client side of a request and answer protocol over Unix stream sockets. An answer
 * starts with a 4-byte big-endian length that counts itself, while requests go out without one.
 * Where a server is needed, a `peer` thread plays it: it reads the request, then writes scripted
 * bytes or closes, while the main thread runs the client call. One fixture uses a connected
 * socketpair, the other a socket file that clients reach by path. The blocking reads keep both
 * sides in step, so a script must match the requests in number and size.
 */
#include "zbcommon/sock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// frame("hello") is the bytes 0, 0, 0, 9 and the text, 9 bytes in all. The client leaves the
// length in the caller's buffer, so answers are compared with a whole frame.
std::string frame(const std::string& payload) {
    uint32_t be = htonl(static_cast<uint32_t>(payload.size() + 4));
    std::string f(reinterpret_cast<const char*>(&be), 4);
    return f + payload;
}

// ASSERT needs a function that returns void, and it leaves only this function: after a failure the
// calling script carries on.
void put(int fd, const std::string& s) {
    ASSERT_EQ(write_bytes(fd, s.data(), s.size()), (ssize_t)s.size());
}

// Blocks until n bytes have come. On failure the string still has n bytes, zeros where nothing
// arrived.
std::string get(int fd, size_t n) {
    std::string s(n, '\0');
    EXPECT_EQ(read_bytes(fd, s.data(), n), (ssize_t)n);
    return s;
}

class SockPair : public ::testing::Test {
  protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        client = sv[0];
        server = sv[1];
    }
    void TearDown() override {
        // Joined first, because the thread uses the descriptors closed below and destroying a
        // joinable std::thread ends the program. This also covers a test that an ASSERT left
        // early.
        if (peer.joinable()) peer.join();
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
    ssize_t exchange(const std::string& req, char* ans, size_t max, int seconds,
                     client_error_t* err = nullptr) {
        return client_sendrecv_v2(client, req.data(), req.size(), ans, max, seconds, err);
    }
    // -1 means closed. A test that closes an end itself sets this, so TearDown does not close a
    // number that may have been reused.
    int client = -1, server = -1;
    std::thread peer;
};

}  // namespace

TEST_F(SockPair, WholeAnswer) {
    peer = std::thread([this] {
        EXPECT_EQ(get(server, 5), "hello");
        put(server, frame("answer"));
    });
    char ans[64];
    client_error_t err = CLIENT_ERROR_T_INIT;
    // 4 bytes of length and 6 of payload.
    ASSERT_EQ(exchange("hello", ans, sizeof ans, 5, &err), 10);
    EXPECT_EQ(std::string(ans, 10), frame("answer"));
    EXPECT_EQ(err.phase, CLIENT_PHASE_NONE);
}

TEST_F(SockPair, AnswerInManySmallWrites) {
    std::string payload(3000, 'z');
    // A repeating alphabet shows lost, doubled or swapped bytes, which a run of one letter could
    // hide.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>('a' + i % 26);
    peer = std::thread([this, payload] {
        get(server, 3);
        std::string f = frame(payload);
        // The first piece holds the length and just three payload bytes. A pause after every
        // hundredth piece lets the client catch up and meet partial reads.
        for (size_t i = 0; i < f.size(); i += 7) {
            put(server, f.substr(i, 7));
            if (i % 700 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<char> ans(8192);
    ASSERT_EQ(exchange("req", ans.data(), ans.size(), 10), 3004);
    EXPECT_EQ(std::string(ans.data(), 3004), frame(payload));
}

// An exchange reads its answer and nothing more: whatever the peer wrote
// beyond it is the next exchange's, whole or in part.
TEST_F(SockPair, BytesPastAnAnswerBelongToTheNextExchange) {
    struct step {
        std::string now, later;  // written after the first and after the second request
        size_t first_max;        // buffer of the first exchange
        ssize_t first;           // its result
    };
    // The frames are 9, 11 and 304 bytes long. Cutting b at 6 splits its payload, cutting it at 2
    // splits the length itself.
    const std::string a = frame("first"), b = frame("second!"), big = frame(std::string(300, 'B'));
    const std::vector<std::pair<const char*, step>> cases = {
        {"two answers at once", {a + b, "", 64, 9}},
        {"an answer and a part of the next", {a + b.substr(0, 6), b.substr(6), 64, 9}},
        {"an answer and two bytes of the next length", {a + b.substr(0, 2), b.substr(2), 64, 9}},
        {"an oversized answer and the next", {big + b, "", 100, -1}},
        {"a buffer shorter than a length", {a + b, "", 2, -1}},
    };
    for (const auto& entry : cases) {
        const char* name = entry.first;
        const step& c = entry.second;
        // The step is captured by value, so the thread works on its own copy.
        peer = std::thread([this, c] {
            get(server, 2);
            put(server, c.now);
            get(server, 2);
            // Sent only after the second request, so the second exchange starts with part of its
            // answer already waiting and must wait for the rest.
            if (!c.later.empty()) put(server, c.later);
        });
        std::vector<char> ans(c.first_max);
        errno = 0;
        const ssize_t n = exchange("r1", ans.data(), ans.size(), 5);
        EXPECT_EQ(n, c.first) << name;
        if (n > 0)
            EXPECT_EQ(std::string(ans.data(), static_cast<size_t>(n)), a) << name;
        else
            EXPECT_EQ(errno, EMSGSIZE) << name;
        char next[64];
        // Holds after the failures too: the refused answer has been read to its end, so the next 4
        // bytes are again a length.
        ASSERT_EQ(exchange("r2", next, sizeof next, 5), 11) << name;
        EXPECT_EQ(std::string(next, 11), b) << name;
        // Needed inside the loop, since assigning to a std::thread that is still joinable
        // terminates the program.
        peer.join();
    }
}

TEST_F(SockPair, OversizedAnswerIsDroppedAndStreamStaysInStep) {
    peer = std::thread([this] {
        get(server, 2);
        // The frame is 20004 bytes against a buffer of 8192. If the rest were left unread, the
        // next exchange would take four 'B's for a length.
        put(server, frame(std::string(20000, 'B')));
        get(server, 2);
        put(server, frame("small"));
    });
    std::vector<char> ans(8192);
    client_error_t err = CLIENT_ERROR_T_INIT;
    errno = 0;
    EXPECT_EQ(exchange("r1", ans.data(), ans.size(), 5, &err), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(err.phase, CLIENT_PHASE_RECV);
    EXPECT_EQ(err.err, EMSGSIZE);
    ASSERT_EQ(exchange("r2", ans.data(), ans.size(), 5), 9);
    EXPECT_EQ(std::string(ans.data(), 9), frame("small"));
}

TEST_F(SockPair, AnswerExactlyTheBufferSize) {
    peer = std::thread([this] {
        get(server, 1);
        // 60 + 4 = 64 fills the buffer exactly: the limit is inclusive and no room is kept for a
        // terminator.
        put(server, frame(std::string(60, 'e')));
    });
    char ans[64];
    EXPECT_EQ(exchange("x", ans, sizeof ans, 5), 64);
}

TEST_F(SockPair, PeerClosesMidAnswer) {
    peer = std::thread([this] {
        get(server, 2);
        std::string f = frame(std::string(100, 'p'));
        // 30 of 104 bytes: the length and 26 bytes of payload.
        put(server, f.substr(0, 30));
        close(server);
        server = -1;
    });
    char ans[256];
    client_error_t err = CLIENT_ERROR_T_INIT;
    errno = 0;
    EXPECT_EQ(exchange("r1", ans, sizeof ans, 5, &err), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(err.phase, CLIENT_PHASE_RECV);
}

TEST_F(SockPair, PeerClosesBeforeAnyAnswer) {
    peer = std::thread([this] {
        get(server, 2);
        close(server);
        server = -1;
    });
    char ans[256];
    errno = 0;
    EXPECT_EQ(exchange("r1", ans, sizeof ans, 5), -1);
    // End of stream before the first byte is an error here because an answer is due; read_bytes
    // alone reports it as 0.
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(SockPair, SilentPeerTimesOut) {
    char ans[64];
    client_error_t err = CLIENT_ERROR_T_INIT;
    auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    // No peer runs. The request fits in the socket's buffer, so sending succeeds and the time runs
    // out while receiving.
    EXPECT_EQ(exchange("hello", ans, sizeof ans, 1, &err), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    auto elapsed = std::chrono::steady_clock::now() - t0;
    // The lower bound leaves 50 ms for rounding, the upper one leaves room for a busy machine.
    EXPECT_GE(elapsed, 950ms);
    EXPECT_LT(elapsed, 3s);
    EXPECT_EQ(err.phase, CLIENT_PHASE_RECV);
    EXPECT_EQ(err.err, ETIMEDOUT);
}

TEST_F(SockPair, SlowTrickleStillBoundedByLimit) {
    peer = std::thread([this] {
        get(server, 1);
        std::string f = frame(std::string(20, 's'));
        // 24 bytes at 200 ms each take about 4.8 s, yet no gap comes near the 1 s limit. A timeout
        // restarted on each read would never fire, so the limit has to cover the whole exchange.
        for (size_t i = 0; i < f.size() && server >= 0; i++) {
            // Once the client has shut down, send fails with EPIPE; without MSG_NOSIGNAL the
            // signal would kill the test program.
            if (send(server, f.data() + i, 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(200ms);
        }
    });
    char ans[64];
    auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(exchange("x", ans, sizeof ans, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    // Makes the peer's next send fail, so the join in TearDown does not wait for the remaining
    // bytes.
    shutdown(client, SHUT_RDWR);
}

TEST_F(SockPair, LengthBelowFourIsProtocolError) {
    peer = std::thread([this] {
        get(server, 1);
        // A length includes its own 4 bytes, so 2 is impossible, and subtracting 4 from it as an
        // unsigned number would wrap to a huge payload size.
        uint32_t be = htonl(2);
        put(server, std::string(reinterpret_cast<const char*>(&be), 4));
    });
    char ans[64];
    errno = 0;
    EXPECT_EQ(exchange("x", ans, sizeof ans, 5), -1);
    EXPECT_EQ(errno, EPROTO);
}

TEST_F(SockPair, SendToClosedPeerIsAnErrorNotASignal) {
    close(server);
    server = -1;
    char ans[64];
    client_error_t err = CLIENT_ERROR_T_INIT;
    errno = 0;
    EXPECT_EQ(exchange("hello", ans, sizeof ans, 2, &err), -1);
    // Either error is accepted and the phase is left open; what counts is that the call returns
    // and records one.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    EXPECT_NE(err.phase, CLIENT_PHASE_NONE);
}

TEST_F(SockPair, ReadBytesAndWriteBytes) {
    peer = std::thread([this] {
        const char* text = "abcdefgh";
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(write_bytes(server, text + i, 1), 1);
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_EQ(write_bytes(server, "xyz", 3), 3);
        close(server);
        server = -1;
    });
    char buf[16];
    // One call gathers eight separate one-byte writes.
    ASSERT_EQ(read_bytes(client, buf, 8), 8);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    errno = 0;
    // 3 of the 5 bytes arrive before the end, so the call fails, and those 3 are used up. The next
    // call finds nothing at all and returns 0.
    EXPECT_EQ(read_bytes(client, buf, 5), -1);  // end of stream after "xyz"
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(read_bytes(client, buf, 5), 0);  // clean end of stream
    EXPECT_EQ(read_bytes(client, buf, 0), 0);
}

TEST_F(SockPair, WriteBytesToPipeAndClosedSocket) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // send() works only on sockets, so write_bytes needs another way to write to a pipe.
    EXPECT_EQ(write_bytes(p[1], "pipe", 4), 4);
    char buf[4];
    EXPECT_EQ(read_bytes(p[0], buf, 4), 4);
    close(p[0]);
    close(p[1]);
    close(server);
    server = -1;
    errno = 0;
    EXPECT_EQ(write_bytes(client, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

namespace {

class UnixServer : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zbsockXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Only a name so far; bind_socket creates the file.
        path = (dir / "agent.sock").string();
    }
    void TearDown() override {
        // The thread accepts on lfd, so it must be finished before lfd is closed.
        if (peer.joinable()) peer.join();
        if (lfd >= 0) close(lfd);
        fs::remove_all(dir);
    }
    int bind_socket(bool do_listen) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        // The struct is zeroed and one byte is held back, so sun_path stays terminated.
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
        if (do_listen) {
            EXPECT_EQ(listen(fd, 4), 0);
        }
        return fd;
    }
    fs::path dir;
    std::string path;
    int lfd = -1;
    std::thread peer;
};

}  // namespace

TEST_F(UnixServer, ReconnectAndExchange) {
    lfd = bind_socket(true);
    peer = std::thread([this] {
        // Two connections: one from client_reconnect, and one that client_sendrecv opens for
        // itself from the path.
        for (int n = 0; n < 2; n++) {
            int c = accept(lfd, nullptr, nullptr);
            ASSERT_GE(c, 0);
            std::string req = get(c, 4);
            put(c, frame("re:" + req));
            close(c);
        }
    });
    client_error_t err = CLIENT_ERROR_T_INIT;
    int fd = client_reconnect(path.c_str(), &err);
    ASSERT_GE(fd, 0);
    char ans[64];
    ASSERT_EQ(client_sendrecv_v2(fd, "ping", 4, ans, sizeof ans, 5, &err), 11);
    EXPECT_EQ(std::string(ans, 11), frame("re:ping"));
    close(fd);
    ASSERT_EQ(client_sendrecv(path.c_str(), "pong", 4, ans, sizeof ans, 5, &err), 11);
    EXPECT_EQ(std::string(ans, 11), frame("re:pong"));
}

// Bytes an old connection left unread never reach a new connection that was
// given the same descriptor number.
TEST_F(UnixServer, ANewConnectionStartsWithNothingCarried) {
    lfd = bind_socket(true);
    peer = std::thread([this] {
        int c = accept(lfd, nullptr, nullptr);
        ASSERT_GE(c, 0);
        get(c, 4);
        put(c, frame("old") + frame("stale"));
        int d = accept(lfd, nullptr, nullptr);
        ASSERT_GE(d, 0);
        get(d, 4);
        put(d, frame("new"));
        close(d);
        close(c);
    });
    char ans[64];
    int fd = client_reconnect(path.c_str(), nullptr);
    ASSERT_GE(fd, 0);
    // 7 bytes are the "old" frame; the 9-byte "stale" frame is still unread when fd is closed.
    ASSERT_EQ(client_sendrecv_v2(fd, "ping", 4, ans, sizeof ans, 5, nullptr), 7);
    close(fd);
    int again = client_reconnect(path.c_str(), nullptr);
    ASSERT_EQ(again, fd);  // the number is reused: the lowest free one
    ASSERT_EQ(client_sendrecv_v2(again, "ping", 4, ans, sizeof ans, 5, nullptr), 7);
    EXPECT_EQ(std::string(ans, 7), frame("new"));
    close(again);
}

TEST_F(UnixServer, MissingSocket) {
    client_error_t err = CLIENT_ERROR_T_INIT;
    errno = 0;
    EXPECT_EQ(client_reconnect(path.c_str(), &err), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(err.phase, CLIENT_PHASE_CONNECT);
    EXPECT_EQ(err.err, ENOENT);
    char ans[16];
    errno = 0;
    // The one-call form passes on the connect error and accepts a null err.
    EXPECT_EQ(client_sendrecv(path.c_str(), "x", 1, ans, sizeof ans, 1, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(UnixServer, NobodyListening) {
    int fd = bind_socket(false);
    // Closing does not remove the name, so connecting finds a file but no listener. ECONNREFUSED
    // thus differs from the ENOENT of a path that was never bound.
    close(fd);  // the socket file stays, nobody listens
    errno = 0;
    EXPECT_EQ(client_reconnect(path.c_str(), nullptr), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(UnixServer, PathTooLong) {
    // 115 bytes do not fit in the 108 of sun_path. Cutting the name short would try a different
    // socket, so it is refused.
    std::string longp = "/tmp/" + std::string(110, 'l');
    errno = 0;
    EXPECT_EQ(client_reconnect(longp.c_str(), nullptr), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // With its NUL this fills sun_path exactly. ENOENT shows that the length was accepted and the
    // connect was tried.
    std::string p107 = "/tmp/" + std::string(102, 'l');  // 107 bytes: fits, but absent
    ASSERT_EQ(p107.size(), 107u);
    errno = 0;
    EXPECT_EQ(client_reconnect(p107.c_str(), nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}
