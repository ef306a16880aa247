// ferryctl through its real binary: options, help and version texts, exit
// statuses, and each request kind against a one-shot fake agent listening on
// a Unix socket in a temporary folder.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zbpacket/krpc.h"
#include "zbpacket/packet.h"

using namespace ferry_test;

namespace {

// Compared with the program's standard output character for character, so a change of spacing or
// wording in the program's help has to be made here too. The text has no entry for -d, which later
// cases still pass as a request option.
const char* const kHelp =
    "ferryctl, Zenbrook:ferryctl\n"
    "options:\n"
    "    -S   --sock                        socket path of zbferryd\n"
    "    -q   --dump-queues                 dump status of queues\n"
    "    -m   --metrics                     print the agent's metrics (Prometheus text)\n"
    "    -D   --dump-inflight               dump the downloads in flight (JSON)\n"
    "    -g   --getxattr-from-zbsyncagent   get extended attribute from zbsyncagent\n"
    "                                       - trusted.zb.processing_files_count\n"
    "                                       - trusted.zb.failed_files_count\n"
    "                                       - trusted.zb.cloud_usage\n"
    "    -G   --getxattr-from-zbfs          get extended attribute from zbfs\n"
    "    -n   --xattr-name                  extended attribute name\n"
    "    -t   --timeout                     seconds to wait for the agent (default 180)\n"
    "    -h   --help                        this help text\n"
    "    -v   --version                     print version and exit\n"
    "\n";

// Put together from the same build macros the program prints, so the test and the binary must be
// built with equal values or the version checks fail.
const std::string kVersion = std::string("Zenbrook:ferryctl v") + FERRY_VERSION + " build " +
                             FERRY_BUILD_STAMP + " (" + FERRY_COMMIT + ")\n";

const char* const kTryHelp = "Try `ferryctl --help' for more information.\n";

// The number expected in each request packet. The fake answers carry it too, though
// ferryd_sendrecv_within compares neither the number nor the op of a reply: it reads fields 0 and
// 1, which is why ops 201, 202 and 205 can serve here alike.
constexpr uint32_t kReq = 98765;

// Takes the arguments by value, so putting the program's path in front leaves the caller's list as
// it was.
RunResult ferryctl(std::vector<std::string> args) {
    args.insert(args.begin(), bin_path("ferryctl"));
    return run_program(args);
}

std::string bytes_of(const PacketPtr& p) {
    // The count is passed because a packet holds zero bytes, starting with its length prefix;
    // built from the pointer alone the string would end at the first of them.
    return std::string(p->s->buf, p->s->used);
}

// Answer with an error number and a text (ops 201 and 202).
std::string respond(uint8_t op, uint8_t err, const std::string& msg) {
    return bytes_of(make_packet(kReq, op, [&](packet_t* p) {
        packet_add_uint8(p, err);
        // Passed as a C string, so a text with a zero byte inside would be cut there; reply_buf
        // passes a count instead.
        packet_add_string(p, msg.c_str());
    }));
}

// Answer with an error number and a byte block (op 205).
std::string reply_buf(uint8_t err, const std::string& content) {
    return bytes_of(make_packet(kReq, KRPC_FUSE_API_REPLY_BUF, [&](packet_t* p) {
        packet_add_uint8(p, err);
        packet_add_void(p, content.data(), static_cast<uint32_t>(content.size()));
    }));
}

std::string json_dump(const std::string& key, int value) {
    // For ("number of waiting events", 3) this gives three lines, the middle one being `"number of
    // waiting events": 3` indented by four spaces. No newline follows the closing brace, so the
    // expected outputs add one.
    return "{\n    \"" + key + "\": " + std::to_string(value) + "\n}";
}

// Accepts one connection on `path`, reads one framed request, writes `reply`
// (nothing when it is empty) and closes. Listens from construction on, so
// the client can connect at once.
class FakeAgent {
  public:
    FakeAgent(const std::string& path, std::string reply) : reply_(std::move(reply)) {
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        // A path longer than sun_path is cut here rather than refused; the agent would then listen
        // at another name than the client is given, so socket paths must stay short.
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        // EXPECT rather than ASSERT: gtest's fatal checks return from the function, which a
        // constructor does not allow. The test goes on after a failed bind and fails again at the
        // exchange.
        EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
            << strerror(errno);
        EXPECT_EQ(listen(listen_fd_, 4), 0) << strerror(errno);
        // Started last, when the descriptor is already listening. A client that connects before
        // the thread gets to accept waits in the kernel's backlog.
        thread_ = std::thread([this] { serve(); });
    }
    // Covers a test that leaves early through an ASSERT: destroying a std::thread that was not
    // joined ends the whole program. After an explicit finish() this second call finds nothing to
    // join or close.
    ~FakeAgent() { finish(); }
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    // Stops listening; afterwards `connected` and `request` are final.
    void finish() {
        stop_ = true;
        // The join comes before the close because serve() may still be polling or accepting on the
        // descriptor; closed earlier, its number could already belong to another file.
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) close(listen_fd_);
        listen_fd_ = -1;
    }
    bool connected() const { return connected_; }
    // The request as it came on the wire (length prefix included).
    const std::string& request() const { return request_; }

  private:
    // Waits in steps of 50 ms so that a stop is noticed, then handles a single connection and
    // returns. A second client would sit in the backlog unanswered until finish() closes the
    // listener.
    void serve() {
        for (;;) {
            struct pollfd pf = {listen_fd_, POLLIN, 0};
            // Read before the poll, not after it. When the stop arrives during a 50 ms wait, the
            // loop goes round once more with a wait of 0, so a client that connected just before
            // the stop is still accepted and recorded. The checks that nobody connected depend on
            // this.
            const bool last = stop_;
            if (poll(&pf, 1, last ? 0 : 50) > 0) break;
            if (last) return;
        }
        const int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        // Set before the request is read, so a client that connects and sends nothing counts as
        // well.
        connected_ = true;
        unsigned char head[4];
        if (read_bytes(fd, head, 4) == 4) {
            uint32_t be;
            memcpy(&be, head, 4);
            // The prefix is big-endian and counts its own four bytes: 00 00 00 0a means 10 bytes
            // in total, 6 of them still to read.
            const uint32_t len = ntohl(be);
            // Below 4 the subtraction on the next line would wrap round to a huge size; the upper
            // bound of 1 MiB keeps a broken prefix from asking for a large allocation.
            if (len >= 4 && len < (1u << 20)) {
                std::string body(len - 4, '\0');
                // The request is kept when the whole body has come; after a short read request_
                // stays empty.
                if (len == 4 ||
                    read_bytes(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()))
                    request_ = std::string(reinterpret_cast<char*>(head), 4) + body;
            }
        }
        // Sent even when the request could not be read. With an empty reply the client sees the
        // connection close without a byte, which send2server_within turns into ECONNRESET when no
        // other error is set.
        if (!reply_.empty()) write_bytes(fd, reply_.data(), reply_.size());
        close(fd);
    }

    // Gives all `n` bytes or -1: a peer that closes halfway counts as a failure, not as a short
    // read. The 10 seconds apply to each wait, so a slow peer that keeps sending can take longer
    // in total.
    static ssize_t read_bytes(int fd, void* buf, size_t n) {
        size_t got = 0;
        while (got < n) {
            struct pollfd pf = {fd, POLLIN, 0};
            if (poll(&pf, 1, 10000) <= 0) return -1;
            const ssize_t r = read(fd, static_cast<char*>(buf) + got, n - got);
            if (r <= 0) return -1;
            got += static_cast<size_t>(r);
        }
        return static_cast<ssize_t>(n);
    }
    static void write_bytes(int fd, const char* buf, size_t n) {
        size_t done = 0;
        while (done < n) {
            // Without MSG_NOSIGNAL, a client that has already closed would raise SIGPIPE and end
            // the test program. One send may take just part of a large reply, hence the loop.
            const ssize_t w = send(fd, buf + done, n - done, MSG_NOSIGNAL);
            if (w <= 0) return;  // the client may drop an answer it cannot take
            done += static_cast<size_t>(w);
        }
    }

    std::string reply_;
    int listen_fd_ = -1;
    // Atomic because the test's thread sets it while serve() reads it.
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    // A plain string written by the agent's thread: read it after finish(), whose join makes the
    // write visible to the test.
    std::string request_;
    std::thread thread_;
};

class FerryctlTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Built from `dir`, which therefore has to be declared first: members are initialised in the
    // order of their declaration.
    std::string sock = dir / "ferryd.sock";
};

// ---------------------------------------------------------------------------
// Options, help and version

TEST_F(FerryctlTest, HelpPrintsTheUsageAndExitsWithOne) {
    const std::vector<std::vector<std::string>> cases = {
        {"-h"},
        {"--help"},
        // -h ends parsing at once: the request after it is never sent
        {"-h", "-S", sock, "-q"},
        {"-S", sock, "-q", "-h"},
    };
    // One agent stands behind all the runs of the loop. It is ready to give a good answer, so a
    // request sent by mistake would be seen as a connection at the end.
    FakeAgent agent(sock, respond(KRPC_FUSE_API_FS_RESPOND, 0, "{}"));
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const RunResult r = ferryctl(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kHelp);
        EXPECT_EQ(r.err, "");
    }
    agent.finish();
    EXPECT_FALSE(agent.connected());
}

TEST_F(FerryctlTest, VersionPrintsTheLineAndParsingGoesOn) {
    for (const char* opt : {"-v", "--version"}) {
        SCOPED_TRACE(opt);
        const RunResult r = ferryctl({opt});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kVersion);
        EXPECT_EQ(r.err, "");
    }
    // The version does not end the parsing, so the help follows it on the same output, and the
    // exit status is that of -h, not the 0 of -v alone.
    const RunResult r = ferryctl({"-v", "-h"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersion + kHelp);
}

TEST_F(FerryctlTest, OptionErrorsPrintTheHintAndExitWithOne) {
    // Unknown options, options without their value, and a value given to an option that takes
    // none. In `-q -n` a valid request comes before the error and still must not be sent.
    const std::vector<std::vector<std::string>> cases = {
        {"-x"},       {"--bogus"},      {"-S"},         {"--sock"},
        {"-q", "-n"}, {"--xattr-name"}, {"--help=yes"}, {"-v", "-Z", "-q"},
    };
    FakeAgent agent(sock, respond(KRPC_FUSE_API_FS_RESPOND, 0, "{}"));
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        std::vector<std::string> full = args;
        // The socket goes in front so that the faulty option keeps its place at the end: `-S`
        // becomes `-S <sock> -S`, where the second one has no value.
        full.insert(full.begin(), {"-S", sock});
        const RunResult r = ferryctl(full);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kTryHelp);
        // Options take effect in order: in `-v -Z -q` the version is already printed when -Z
        // fails.
        EXPECT_EQ(r.out, args.front() == "-v" ? kVersion : "");
    }
    agent.finish();
    EXPECT_FALSE(agent.connected());
}

TEST_F(FerryctlTest, WithoutARequestNothingIsSentAndTheStatusIsZero) {
    FakeAgent agent(sock, respond(KRPC_FUSE_API_FS_RESPOND, 0, "{}"));
    // The last list gives an attribute name without -g or -G, which does not make a request by
    // itself.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"-S", sock}, {"-S", sock, "-n", "trusted.zb.cloud_usage"}}) {
        const RunResult r = ferryctl(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    agent.finish();
    EXPECT_FALSE(agent.connected());
}

// ---------------------------------------------------------------------------
// Failed exchanges

TEST_F(FerryctlTest, WithoutASocketEveryRequestFailsCleanly) {
    // Each request option with the op number that the first line of the error must show.
    const std::vector<std::pair<std::string, int>> cases = {{"-q", 115}, {"-d", 114}, {"-g", 109},
                                                            {"-G", 65},  {"-m", 150}, {"-D", 151}};
    for (const auto& [opt, op] : cases) {
        SCOPED_TRACE(opt);
        const RunResult r = ferryctl({opt});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // EDESTADDRREQ comes from send2server_within, which refuses a null or empty path before it
        // opens a connection.
        EXPECT_EQ(r.err, "op=" + std::to_string(op) + ": " + strerror(EDESTADDRREQ) +
                             "\nferryctl: no socket given: name the agent's socket with -S\n");
    }
    // An empty path is no path either.
    const RunResult r = ferryctl({"-S", "", "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("op=115: ") + strerror(EDESTADDRREQ) +
                         "\nferryctl: no socket given: name the agent's socket with -S\n");
}

// The line of the Part comes first, then one that names the socket and
// tells what it found there: no agent at all, a socket nobody listens on any
// more (an agent that ended without removing it), something else.
TEST_F(FerryctlTest, UnreachableAgentReportsTheSystemErrorAndNamesTheSocket) {
    // A socket file that nobody listens on any more.
    const std::string stale = dir / "stale.sock";
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Closing a bound Unix socket leaves its file in place, which is what makes the path
        // stale: connecting to it is refused.
        close(fd);
    }
    const std::string plain = dir / "plain.sock";
    // Connecting to an ordinary file gives ECONNREFUSED, just as the stale socket does. The two
    // explanations below differ, so the error number alone cannot tell them apart.
    write_file(plain, "not a socket");
    const std::string missing = dir / "missing.sock";
    // More than 200 characters do not fit the 108 bytes that a socket address has for its path on
    // Linux.
    const std::string too_long = dir.path() + "/" + std::string(200, 'x') + ".sock";
    struct Case {
        std::string path;
        int err;
        std::string why;
    };
    const std::vector<Case> cases = {
        {missing, ENOENT,
         "no agent: nothing at this path (is ferryd running, and is this its ferryd-sock?)"},
        {stale, ECONNREFUSED,
         "stale socket: no agent listens on it (the agent that made it has ended)"},
        {plain, ECONNREFUSED, "not a socket"},
        {too_long, ENAMETOOLONG, strerror(ENAMETOOLONG)},
    };
    for (const Case& c : cases) {
        // The first element spells out std::pair so that the type of the list can be deduced; the
        // braces after it then convert to that type.
        for (const auto& [opt, op] : {std::pair{"-d", 114}, {"-m", 150}, {"-D", 151}}) {
            SCOPED_TRACE(std::string(strerror(c.err)) + " " + opt);
            const RunResult r = ferryctl({"-S", c.path, opt});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "op=" + std::to_string(op) + ": " + strerror(c.err) +
                                 "\nferryctl: " + c.path + ": " + c.why + "\n");
        }
    }
}

// An agent that accepts and never answers holds a scrape no longer than
// its time limit.
TEST_F(FerryctlTest, TimeLimitEndsAnExchangeTheAgentNeverAnswers) {
    const int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing here calls accept, so both clients stay in the backlog, and its 4 places must hold
    // them. The kernel completes their connections all the same, so they wait for an answer and
    // not for a connection.
    ASSERT_EQ(listen(listen_fd, 4), 0);
    // Accepted by the kernel, never read nor answered.
    for (const auto& [args, seconds] : {std::pair{std::vector<std::string>{"-t", "1", "-m"}, 1},
                                        {std::vector<std::string>{"--timeout", "2", "-q"}, 2}}) {
        SCOPED_TRACE(args[1]);
        std::vector<std::string> full = {"-S", sock};
        full.insert(full.end(), args.begin(), args.end());
        const RunResult r = ferryctl(full);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string op = args.back() == "-m" ? "150" : "115";
        // The message repeats the limit as it was given, with the singular for 1: "no answer
        // within 1 second", but "within 2 seconds".
        EXPECT_EQ(r.err, "op=" + op + ": " + strerror(ETIMEDOUT) + "\nferryctl: " + sock +
                             ": no answer within " + args[1] +
                             (seconds == 1 ? " second\n" : " seconds\n"));
    }
    // With the listener gone, a request that was sent in spite of a bad limit would fail with a
    // connection error instead of the message expected below.
    close(listen_fd);
    // A time limit that is no whole number of seconds from 1 to a day is
    // refused before anything is sent.
    for (const char* bad : {"0", "-1", "x", "1.5", "86401", ""}) {
        SCOPED_TRACE(bad);
        const RunResult r = ferryctl({"-S", sock, "-t", bad, "-q"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("ferryctl: -t ") + bad +
                             ": not a number of seconds from 1 to 86400\n");
    }
}

// ---------------------------------------------------------------------------
// Requests and answers

struct RequestCase {
    const char* name;
    std::vector<std::string> args;  // "-S <sock>" is put in front
    int op;                         // expected request op
    const char* xattr;              // expected attribute name on "/", null for the dumps
    // The complete bytes the agent sends, length prefix included.
    std::string reply;
    std::string out;
};

// Checks both directions of an exchange: what the program prints for a given answer, then the
// packet the agent received for the given options. When several request options are given, the
// last one decides the op. Without -n, -g and -G each ask for a default attribute of their own.
TEST_F(FerryctlTest, EachRequestKindSendsItsPacketAndPrintsTheAnswer) {
    const std::string queues =
        "{\n    \"fuse_queue\": {\n        \"num_waiting_jobs\": 0\n    },\n"
        "    \"syncagent_queue\": {\n        \"num_waiting_jobs\": 2\n    }\n}";
    const std::string table = json_dump("number of waiting events", 3);
    // Ends in a newline, unlike the JSON texts, so its expected output is the text unchanged.
    const std::string metrics = "# TYPE ferry_parked_records gauge\nferry_parked_records 3\n";
    const std::string inflight = "[\n  {\"ino\": 12, \"waiters\": 2}\n]";
    const std::vector<RequestCase> cases = {
        {"queues", {"-q"}, 115, nullptr, respond(201, 0, queues), queues + "\n"},
        {"queues long", {"--dump-queues"}, 115, nullptr, respond(201, 0, queues), queues + "\n"},
        {"table", {"-d"}, 114, nullptr, respond(201, 0, table), table + "\n"},
        {"table long", {"--dump-downloaddb"}, 114, nullptr, respond(201, 0, table), table + "\n"},
        // the metrics end in their own newline; nothing is added
        {"metrics", {"-m"}, 150, nullptr, respond(201, 0, metrics), metrics},
        {"metrics long", {"--metrics"}, 150, nullptr, respond(201, 0, metrics), metrics},
        {"in flight", {"-D"}, 151, nullptr, respond(201, 0, inflight), inflight + "\n"},
        {"in flight long",
         {"--dump-inflight"},
         151,
         nullptr,
         respond(201, 0, inflight),
         inflight + "\n"},
        {"-D -m", {"-D", "-m"}, 150, nullptr, respond(201, 0, metrics), metrics},
        {"-m -d", {"-m", "-d"}, 114, nullptr, respond(201, 0, table), table + "\n"},
        // of -q and -d the last one given wins
        {"-q -d", {"-q", "-d"}, 114, nullptr, respond(201, 0, table), table + "\n"},
        {"-d -q", {"-d", "-q"}, 115, nullptr, respond(201, 0, queues), queues + "\n"},
        {"-g -q", {"-g", "-q"}, 115, nullptr, respond(201, 0, queues), queues + "\n"},
        {"version then dump",
         {"-v", "-q"},
         115,
         nullptr,
         respond(201, 0, queues),
         kVersion + queues + "\n"},
        {"sync attr default",
         {"-g"},
         109,
         "trusted.zb.processing_files_count",
         respond(201, 0, "17"),
         "op=109: msg=17\n"},
        {"sync attr named",
         {"--getxattr-from-zbsyncagent", "-n", "trusted.zb.cloud_usage"},
         109,
         "trusted.zb.cloud_usage",
         respond(201, 0, "1024"),
         "op=109: msg=1024\n"},
        {"name before op",
         {"--xattr-name", "trusted.zb.failed_files_count", "-g"},
         109,
         "trusted.zb.failed_files_count",
         respond(201, 0, "0"),
         "op=109: msg=0\n"},
        {"fs attr default",
         {"-G"},
         65,
         "trusted.zb.mountopt",
         respond(202, 0, "cache,rw"),
         "op=65: msg=cache,rw\n"},
        {"fs attr named",
         {"--getxattr-from-zbfs", "-n", "user.x"},
         65,
         "user.x",
         respond(202, 0, "v"),
         "op=65: msg=v\n"},
        {"fs attr in a byte block",
         {"-G"},
         65,
         "trusted.zb.mountopt",
         reply_buf(0, "cache"),
         "op=65: msg=cache\n"},
        {"-G -g",
         {"-G", "-g"},
         109,
         "trusted.zb.processing_files_count",
         reply_buf(0, "5"),
         "op=109: msg=5\n"},
        // success without a text prints an empty one
        {"empty dump", {"-q"}, 115, nullptr, respond(201, 0, ""), "\n"},
        {"empty byte block", {"-d"}, 114, nullptr, reply_buf(0, ""), "\n"},
        {"empty attr",
         {"-g"},
         109,
         "trusted.zb.processing_files_count",
         respond(201, 0, ""),
         "op=109: msg=\n"},
        {"answer without text",
         {"-G"},
         65,
         "trusted.zb.mountopt",
         bytes_of(make_packet(kReq, 201, [](packet_t* p) { packet_add_uint8(p, 0); })),
         "op=65: msg=\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new path for each case: finish() closes the socket but leaves its file, and a second
        // bind to the same path would fail.
        const std::string path = dir / ("agent" + std::to_string(n++) + ".sock");
        FakeAgent agent(path, c.reply);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--sock", path});
        const RunResult r = ferryctl(args);
        // Must come before request() is read, as the agent's thread may still be at work when the
        // program has ended.
        agent.finish();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");

        PacketPtr req(packet_parse(agent.request().data(), agent.request().size()));
        // Fatal, since the packet is used right after; it ends the whole test, so the cases after
        // the failing one do not run.
        ASSERT_TRUE(req) << "no well-formed request arrived";
        EXPECT_EQ(req->req, kReq);
        EXPECT_EQ(req->op, c.op);
        if (!c.xattr) {
            EXPECT_EQ(req->num_fields, 0);
            continue;
        }
        // The order is that of the two packet_add_string calls in ferryd_sendrecv_within: the file
        // path first, the attribute name second.
        ASSERT_EQ(req->num_fields, 2);
        const char* file = nullptr;
        const char* name = nullptr;
        ASSERT_EQ(packet_get_string(req.get(), 0, &file, nullptr), 0);
        ASSERT_EQ(packet_get_string(req.get(), 1, &name, nullptr), 0);
        EXPECT_STREQ(file, "/");
        EXPECT_STREQ(name, c.xattr);
    }
}

// `err` is the first line of the error output with its newline. `why` holds only the words after
// the socket's path, because the path differs from case to case.
struct FailureCase {
    const char* name;
    std::vector<std::string> args;
    std::string reply;
    std::string err;
    std::string why = "";  // a failed exchange: what the line naming the socket says
};

TEST_F(FerryctlTest, ErrorAndMalformedAnswersExitWithOne) {
    auto line = [](int op, int e) {
        return "op=" + std::to_string(op) + ": " + strerror(e) + "\n";
    };
    auto not_ours = [](int e) {
        return std::string("an answer that is not the agent's (") + strerror(e) + ")";
    };
    const std::string closed =
        "the agent closed the connection without an answer (it refuses peers it does not "
        "serve: see its log)";
    // The count of 4 is needed: the prefix starts with a zero byte, and without the count the
    // string would be empty. Its value 10 matches the 4 + 6 bytes that follow, so the framing is
    // right and it is the content that fails to parse. The letters stand in a literal of their own
    // because `\x0a` would take a following "abcdef" as more hex digits.
    std::string garbage = std::string("\x00\x00\x00\x0a", 4) + "abcdef";
    // The first four rows are well-formed answers that carry an error number, so they leave `why`
    // empty. In the others the exchange itself fails: no usable packet, no u8 in field 0, a
    // connection closed too early, or 5000 characters of text for a buffer of 4096 bytes.
    const std::vector<FailureCase> cases = {
        // the agent's error number, whatever the text says
        {"error with text", {"-g"}, respond(201, ENOENT, "not here"), line(109, ENOENT)},
        {"error without text", {"-q"}, respond(201, EINVAL, ""), line(115, EINVAL)},
        {"error in a byte block", {"-G"}, reply_buf(EIO, "partial"), line(65, EIO)},
        {"error number unknown to the system",
         {"-d"},
         respond(201, 200, ""),
         std::string("op=114: ") + strerror(200) + "\n"},
        // answers that are not packets, or not answers
        {"not a packet", {"-q"}, garbage, line(115, EINVAL), not_ours(EINVAL)},
        {"no fields",
         {"-d"},
         bytes_of(make_packet(kReq, 201)),
         line(114, EBADMSG),
         not_ours(EBADMSG)},
        {"error number not a u8",
         {"-g"},
         bytes_of(make_packet(kReq, 201,
                              [](packet_t* p) {
                                  // The value 0 would mean success, but the field has the wrong
                                  // type: packet_get_uint8 fails on it and the client reports
                                  // EBADMSG.
                                  packet_add_uint32(p, 0);
                                  packet_add_string(p, "x");
                              })),
         line(109, EBADMSG),
         not_ours(EBADMSG)},
        {"closed without answering", {"-q"}, "", line(115, ECONNRESET), closed},
        {"truncated answer",
         {"-q"},
         respond(201, 0, "{}").substr(0, 12),
         line(115, ECONNRESET),
         closed},
        {"answer above 4096 bytes",
         {"-q"},
         respond(201, 0, std::string(5000, 'j')),
         line(115, EMSGSIZE),
         "an answer larger than ferryctl takes"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / ("agent" + std::to_string(n++) + ".sock");
        FakeAgent agent(path, c.reply);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"-S", path});
        const RunResult r = ferryctl(args);
        agent.finish();
        // Shows that the failure came from the answer and not from an agent that was never
        // reached.
        EXPECT_TRUE(agent.connected());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The + binds tighter than the ?:, so both lines are expected when `why` is set and the
        // first alone otherwise. An error the agent itself reports is a completed exchange, so the
        // socket is not named for it.
        EXPECT_EQ(r.err, c.why.empty() ? c.err : c.err + "ferryctl: " + path + ": " + c.why + "\n");
    }
}

// The metrics and in-flight documents grow with what the agent holds: they
// are taken far above the 4096 bytes of the other answers.
TEST_F(FerryctlTest, LargeDocumentsAreTakenWhole) {
    // 1 MiB of text, 256 times the 4096 bytes the other answers may have.
    const std::string text(1 << 20, 'm');
    for (const char* opt : {"-m", "-D"}) {
        SCOPED_TRACE(opt);
        const std::string path = dir / (std::string("big") + opt + ".sock");
        FakeAgent agent(path, respond(201, 0, text));
        const RunResult r = ferryctl({"-S", path, opt});
        EXPECT_EQ(r.status, 0);
        // -D adds a newline, giving 1048577 bytes. -m prints the text as it came, even though this
        // one does not end in a newline.
        EXPECT_EQ(r.out.size(), text.size() + (opt[1] == 'D' ? 1 : 0));
        EXPECT_EQ(r.err, "");
    }
}

// The largest answer that fits the client's buffer is taken whole.
TEST_F(FerryctlTest, AnswerOfExactly4096BytesIsTaken) {
    // The size of an answer with an empty text, which is the framing and the error number. Taking
    // it from 4096 leaves the text that fills the buffer exactly: with an overhead of 20 bytes,
    // say, the text would be 4076 long. Measuring it keeps the test right if the packet layout
    // changes.
    const size_t overhead = respond(201, 0, "").size();
    const std::string text(4096 - overhead, 'k');
    FakeAgent agent(sock, respond(201, 0, text));
    const RunResult r = ferryctl({"-S", sock, "-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, text + "\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
