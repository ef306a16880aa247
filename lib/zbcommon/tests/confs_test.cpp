// confs_create: keys and kinds, defaults, refusals, relative paths and the
// default file location.
#include "zbcommon/confs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh folder under /tmp and may change g_zb_mode and ZB_CONF_DIR freely. Both
// are process-wide and steer where confs_create looks when it is given no path, so TearDown puts
// the mode back and unsets the variable. Otherwise one test's choice would leak into the next.
class ConfsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array, not a pointer to a literal.
        char tmpl[] = "/tmp/confs_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        saved_mode_ = g_zb_mode;
    }
    void TearDown() override {
        g_zb_mode = saved_mode_;
        unsetenv("ZB_CONF_DIR");
        // With an error_code, remove_all reports trouble instead of throwing, so a leftover folder
        // does not turn into a test failure.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Takes a name relative to the test's folder and creates missing parent folders, which lets
    // "sub/conf.json" work. Opening the stream truncates, so loops can reuse one name for document
    // after document. The stream is a temporary: it is flushed and closed at the end of its
    // statement, before the path is returned for reading.
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
        return path;
    }

    std::string dir_;
    int saved_mode_ = 0;
};

// Counts newline characters, not text runs: a message without its final newline counts 0.
// Comparing with 1 therefore demands exactly one line that is also terminated.
size_t count_lines(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// Ties each option number to its key in the file. The position in the table is the number: keys[9]
// is "sid", so confs_key(9) must return "sid". A new option needs its key at the same position
// here. Too few entries leave a null at the end, which does not match a real key, and too many do
// not compile.
TEST(ConfsKeys, TableMatchesContract) {
    const char* const keys[OPT_MAX] = {
        "ferryd-sock",
        "syncagent-sock",
        "metadata",
        "cache",
        "filedb",
        "cachedb",
        "dirpriodb",
        "filetaskdb",
        "dirtaskdb",
        "sid",
        "fuse-socket-timeout",
        "ferryd-socket-timeout",
        "chunk-download-timeout",
        "refresh-folder-timeout",
        "latency-log",
        "latency-log-level",
        "latency-log-size",
        "latency-num-keep-logs",
        "config-log",
        "config-log-level",
        "config-log-size",
        "config-num-keep-logs",
        "log",
        "log-level",
        "log-size",
        "num-keep-logs",
        "pidfile",
        "auto-update",
        "pre-download",
        "dirty-data-ratio",
        "pin-data-ratio",
        "cache-watermark",
        "writecache-low-watermark",
        "peer-io-timeout-ms",
        "answer-queue-limit",
        "download-progress-timeout",
        "max-download-chunks",
        "queue-max-jobs",
        "queue-max-bytes",
        "socket-group",
        "shutdown-timeout",
        "answer-total-limit",
    };
    for (int i = 0; i < OPT_MAX; ++i) EXPECT_STREQ(confs_key(i), keys[i]) << i;
    // Both neighbours of the valid range 0 to OPT_MAX - 1 give null instead of reading outside the
    // table.
    EXPECT_EQ(confs_key(-1), nullptr);
    EXPECT_EQ(confs_key(OPT_MAX), nullptr);
}

// Loads 33 of the 42 options with mostly distinct values, so a value stored under the wrong option
// shows up. The document also fixes some finer rules: 15.0 and 1e3 are whole numbers and pass as
// 15 and 1000, an explicit 0 for "config-log-level" replaces the default of 4, 4294967295 still
// fits 32 bits, and an unknown key is ignored whatever it holds.
TEST_F(ConfsTest, ValidFileWithEveryKind) {
    const std::string path = write("all.json", R"({
        "ferryd-sock": "/run/ferryd.sock",
        "syncagent-sock": "/run/syncagent.sock",
        "metadata": "/m",
        "cache": "/c",
        "filedb": "/db/file.db",
        "cachedb": "/db/cache.db",
        "dirpriodb": "/db/dirprio.db",
        "filetaskdb": "/db/filetask.db",
        "dirtaskdb": "/db/dirtask.db",
        "sid": "rel-sid",
        "fuse-socket-timeout": 1,
        "ferryd-socket-timeout": 2,
        "chunk-download-timeout": 3,
        "refresh-folder-timeout": 4,
        "latency-log": "/l/latency.log",
        "latency-log-level": 5,
        "latency-log-size": 6,
        "latency-num-keep-logs": 7,
        "config-log": "/l/config.log",
        "config-log-level": 0,
        "config-log-size": 9,
        "config-num-keep-logs": 10,
        "log": "/l/general.log",
        "log-level": 3,
        "log-size": 4294967295,
        "num-keep-logs": 13,
        "pidfile": "/run/ferryd.pid",
        "auto-update": 14,
        "pre-download": 15.0,
        "dirty-data-ratio": 80,
        "pin-data-ratio": 50,
        "cache-watermark": 1e3,
        "writecache-low-watermark": 19,
        "unknown-key": {"ignored": [1, 2]}
    })");
    // The argument "sid" differs from the file's "rel-sid" on purpose: the option read back
    // further down has to be the one from the file.
    confs_t* c = confs_create(path.c_str(), 0, "sid", IAM_FERRYD);
    ASSERT_NE(c, nullptr) << strerror(errno);
    EXPECT_EQ(std::string(c->path), path);
    EXPECT_STREQ(confs_string(c, OPT_FERRYD_SOCKET), "/run/ferryd.sock");
    EXPECT_STREQ(confs_string(c, OPT_SYNCAGENT_SOCKET), "/run/syncagent.sock");
    EXPECT_STREQ(confs_string(c, OPT_METADATA), "/m");
    EXPECT_STREQ(confs_string(c, OPT_CACHE), "/c");
    EXPECT_STREQ(confs_string(c, OPT_FILEDB), "/db/file.db");
    EXPECT_STREQ(confs_string(c, OPT_CACHEDB), "/db/cache.db");
    EXPECT_STREQ(confs_string(c, OPT_DIRPRIODB), "/db/dirprio.db");
    EXPECT_STREQ(confs_string(c, OPT_FILETASKDB), "/db/filetask.db");
    EXPECT_STREQ(confs_string(c, OPT_DIRTASKDB), "/db/dirtask.db");
    EXPECT_STREQ(confs_string(c, OPT_SID), "rel-sid");  // not a path: kept as is
    EXPECT_STREQ(confs_string(c, OPT_LATENCY_LOG), "/l/latency.log");
    EXPECT_STREQ(confs_string(c, OPT_CONFIG_LOG), "/l/config.log");
    EXPECT_STREQ(confs_string(c, OPT_LOG), "/l/general.log");
    EXPECT_STREQ(confs_string(c, OPT_PIDFILE), "/run/ferryd.pid");
    const struct {
        int opt;
        uint32_t value;
    } unsigneds[] = {
        {OPT_FUSE_SOCKET_TIMEOUT, 1},
        {OPT_FERRYD_SOCKET_TIMEOUT, 2},
        {OPT_CHUNK_DOWNLOAD_TIMEOUT, 3},
        {OPT_REFRESH_FOLDER_TIMEOUT, 4},
        {OPT_LATENCY_LOG_LEVEL, 5},
        {OPT_LATENCY_LOG_SIZE, 6},
        {OPT_LATENCY_NUM_KEEP_LOGS, 7},
        {OPT_CONFIG_LOG_LEVEL, 0},
        {OPT_CONFIG_LOG_SIZE, 9},
        {OPT_CONFIG_NUM_KEEP_LOGS, 10},
        {OPT_LOG_LEVEL, 3},
        {OPT_LOG_SIZE, 4294967295u},
        {OPT_NUM_KEEP_LOGS, 13},
        {OPT_AUTO_UPDATE, 14},
        {OPT_PRE_DOWNLOAD, 15},
        {OPT_DIRTY_DATA_RATIO, 80},
        {OPT_PIN_DATA_RATIO, 50},
        {OPT_CACHE_WATERMARK, 1000},
        {OPT_WRITECACHE_LOW_WATERMARK, 19},
    };
    // Reads each number twice, through the accessor and straight from its slot in opts, so that an
    // accessor hiding a wrongly stored value or kind is caught.
    for (const auto& u : unsigneds) {
        EXPECT_EQ(confs_unsigned(c, u.opt), u.value) << confs_key(u.opt);
        EXPECT_EQ(c->opts[u.opt].u, u.value);
        EXPECT_EQ(c->opts[u.opt].kind, CONF_UNSIGNED);
    }
    // All slots carry their key, including those of the nine options this document leaves out.
    for (int i = 0; i < OPT_MAX; ++i) EXPECT_STREQ(c->opts[i].key, confs_key(i));
    // Kind mismatches through the accessors.
    EXPECT_EQ(confs_string(c, OPT_LOG_LEVEL), nullptr);
    // Zero is also a legitimate value ("config-log-level" above), so a caller cannot tell a wrong
    // kind from a stored 0 by the result alone.
    EXPECT_EQ(confs_unsigned(c, OPT_CACHE), 0u);
    // An index outside the table is answered like a wrong kind: null for a string, 0 for a number.
    EXPECT_EQ(confs_string(c, OPT_MAX), nullptr);
    EXPECT_EQ(confs_unsigned(c, -1), 0u);
    confs_destroy(c);
}

// An empty object is a valid configuration. It leaves the strings null and gives numbers their
// built-in values: for the three logs, level 4, size 10485760 (10 * 1024 * 1024) and 5 kept files,
// and 0 for the rest of the table below.
TEST_F(ConfsTest, Defaults) {
    const std::string path = write("empty.json", "{}");
    confs_t* c = confs_create(path.c_str(), 0, "sid", IAM_FERRYD);
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < OPT_MAX; ++i) {
        // Relies on the kind being set even for options the file does not mention. Null means "not
        // given" and stays distinct from an empty string, which BoundaryValuesAccepted checks.
        if (c->opts[i].kind == CONF_STRING) {
            EXPECT_EQ(c->opts[i].s, nullptr) << confs_key(i);
        }
    }
    const struct {
        int opt;
        uint32_t value;
    } defaults[] = {
        {OPT_FUSE_SOCKET_TIMEOUT, 0},
        {OPT_FERRYD_SOCKET_TIMEOUT, 0},
        {OPT_CHUNK_DOWNLOAD_TIMEOUT, 0},
        {OPT_REFRESH_FOLDER_TIMEOUT, 0},
        {OPT_LATENCY_LOG_LEVEL, 4},
        {OPT_LATENCY_LOG_SIZE, 10485760},
        {OPT_LATENCY_NUM_KEEP_LOGS, 5},
        {OPT_CONFIG_LOG_LEVEL, 4},
        {OPT_CONFIG_LOG_SIZE, 10485760},
        {OPT_CONFIG_NUM_KEEP_LOGS, 5},
        {OPT_LOG_LEVEL, 4},
        {OPT_LOG_SIZE, 10485760},
        {OPT_NUM_KEEP_LOGS, 5},
        {OPT_AUTO_UPDATE, 0},
        {OPT_PRE_DOWNLOAD, 0},
        {OPT_DIRTY_DATA_RATIO, 0},
        {OPT_PIN_DATA_RATIO, 0},
        {OPT_CACHE_WATERMARK, 0},
        {OPT_WRITECACHE_LOW_WATERMARK, 0},
    };
    for (const auto& d : defaults) EXPECT_EQ(confs_unsigned(c, d.opt), d.value) << confs_key(d.opt);
    confs_destroy(c);
}

// One bad value refuses the whole file, even when the other keys are fine. The limits are tested
// one step beyond: 4294967296 is 2^32, the first number an unsigned 32-bit option cannot hold, and
// 2147483648 is 2^31, the first that an int cannot. For a number nested inside another value the
// message names the top-level key: {"x": {"y": 1e400}} is reported under "x", although unknown
// keys are otherwise ignored.
TEST_F(ConfsTest, RefusedValuesNameFileAndKey) {
    const struct {
        const char* doc;
        const char* key;
        // Cases that expect no particular wording keep the empty string, which find() locates in
        // any text, so their check passes.
        const char* says = "";
    } cases[] = {
        {R"({"cache": 5})", "cache"},
        {R"({"cache": null})", "cache"},
        {R"({"cache": ["/c"]})", "cache"},
        {R"({"cache": {"a": 1}})", "cache"},
        {R"({"sid": true})", "sid"},
        {R"({"pidfile": 1.5})", "pidfile"},
        {R"({"log-level": -1})", "log-level"},
        {R"({"log-level": -0.5})", "log-level"},
        {R"({"log-size": 2.5})", "log-size"},
        {R"({"num-keep-logs": "5"})", "num-keep-logs"},
        {R"({"auto-update": true})", "auto-update"},
        {R"({"pre-download": null})", "pre-download"},
        {R"({"dirty-data-ratio": [80]})", "dirty-data-ratio"},
        {R"({"cache-watermark": 4294967296})", "cache-watermark"},
        {R"({"cache-watermark": 18446744073709551616})", "cache-watermark"},
        {R"({"writecache-low-watermark": 1e20})", "writecache-low-watermark"},
        {R"({"cache": "/c", "fuse-socket-timeout": -3000000000})", "fuse-socket-timeout"},
        // Time limits kept in an int would wrap negative and turn off.
        {R"({"peer-io-timeout-ms": 2147483648})", "peer-io-timeout-ms", "0 to 2147483647"},
        {R"({"download-progress-timeout": 4294967295})", "download-progress-timeout",
         "0 to 2147483647"},
        {R"({"ferryd-socket-timeout": 3e9})", "ferryd-socket-timeout", "0 to 2147483647"},
        // Beyond a double: the parser itself refuses the number.
        {R"({"cache": "/c", "log-size": 1e400})", "log-size", "out of range: 1e400"},
        {R"({"cache": "/c", "log": [-1e999]})", "log", "out of range: -1e999"},
        {R"({"x": {"y": 1e400}, "cache": "/c"})", "x", "out of range"},
    };
    for (const auto& tc : cases) {
        const std::string path = write("bad.json", tc.doc);
        testing::internal::CaptureStderr();
        // Cleared so that an EINVAL left by the previous case cannot satisfy this one.
        errno = 0;
        confs_t* c = confs_create(path.c_str(), 0, "sid", IAM_FERRYD);
        // Saved before the captured text is fetched, because that reads a file and may change
        // errno.
        const int e = errno;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c, nullptr) << tc.doc;
        EXPECT_EQ(e, EINVAL) << tc.doc;
        EXPECT_NE(err.find(path), std::string::npos) << err;
        // The quotes are part of the search: without them "log" would also be found inside
        // "log-size".
        EXPECT_NE(err.find(std::string("\"") + tc.key + "\""), std::string::npos) << err;
        EXPECT_NE(err.find(tc.says), std::string::npos) << err;
        EXPECT_EQ(count_lines(err), 1u) << err;
        // Normally null, which confs_destroy accepts. If a case is wrongly accepted, its object is
        // still released.
        confs_destroy(c);
    }
}

// The last values on the accepted side of the limits in RefusedValuesNameFileAndKey: 4294967295
// for a plain number and 2147483647 for a time limit. A whole number may carry a fraction of zero
// (7.0), and -0.0 equals 0, so it must not be caught by the check that refuses -0.5.
TEST_F(ConfsTest, BoundaryValuesAccepted) {
    const std::string path = write("edge.json",
                                   R"({"log-size": 4294967295, "log-level": 0, "num-keep-logs": 7.0,
                                       "auto-update": -0.0, "cache": "",
                                       "peer-io-timeout-ms": 2147483647,
                                       "download-progress-timeout": 2147483647,
                                       "ferryd-socket-timeout": 2147483647})");
    confs_t* c = confs_create(path.c_str(), 0, "sid", IAM_FERRYD);
    ASSERT_NE(c, nullptr);
    for (int opt :
         {OPT_PEER_IO_TIMEOUT_MS, OPT_DOWNLOAD_PROGRESS_TIMEOUT, OPT_FERRYD_SOCKET_TIMEOUT})
        EXPECT_EQ(confs_unsigned(c, opt), 2147483647u) << confs_key(opt);
    EXPECT_EQ(confs_unsigned(c, OPT_LOG_SIZE), 4294967295u);
    EXPECT_EQ(confs_unsigned(c, OPT_LOG_LEVEL), 0u);
    EXPECT_EQ(confs_unsigned(c, OPT_NUM_KEEP_LOGS), 7u);
    EXPECT_EQ(confs_unsigned(c, OPT_AUTO_UPDATE), 0u);
    EXPECT_STREQ(confs_string(c, OPT_CACHE), "");  // empty stays empty, not the folder
    confs_destroy(c);
}

// These documents are well-formed JSON, so the parser has no complaint and the refusal has to come
// from looking at the top-level value.
TEST_F(ConfsTest, NotAnObject) {
    for (const char* doc : {"[]", "[1, 2]", "5", "\"text\"", "null", "true"}) {
        const std::string path = write("notobj.json", doc);
        testing::internal::CaptureStderr();
        errno = 0;
        confs_t* c = confs_create(path.c_str(), 0, "sid", IAM_FERRYD);
        const int e = errno;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c, nullptr) << doc;
        EXPECT_EQ(e, EINVAL) << doc;
        EXPECT_NE(err.find(path), std::string::npos) << err;
        EXPECT_EQ(count_lines(err), 1u) << err;
    }
}

TEST_F(ConfsTest, SyntaxErrorGivesLineAndColumn) {
    const struct {
        const char* doc;
        const char* position;
    } cases[] = {
        {"{\n  \"cache\": \"/c\",\n  \"log\": ,\n}\n", ":3:10:"},
        {"{\"cache\": x}", ":1:11:"},
        {"", ":1:1:"},
        // The position is that of the offending token's last byte.
        {"{\n\t\"a\": 1\n\t\"b\": 2\n}", ":3:4:"},
        {"\n\n  tru", ":3:6:"},
        {"{\"a\": \"\xff\"}", ":1:8:"},
        {"{\"cache\": \"/c\"", ":1:15:"},
    };
    for (const auto& tc : cases) {
        const std::string path = write("syntax.json", tc.doc);
        testing::internal::CaptureStderr();
        errno = 0;
        confs_t* c = confs_create(path.c_str(), 0, "sid", IAM_FERRYD);
        const int e = errno;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(e, EINVAL);
        // Searching backwards from position 0 can match at the very start and nowhere else, so
        // this is a "starts with" test.
        EXPECT_EQ(err.rfind(path + tc.position, 0), 0u) << err;
        EXPECT_NE(err.find("syntax error"), std::string::npos) << err;
        EXPECT_EQ(count_lines(err), 1u) << err;
    }
}

TEST_F(ConfsTest, MissingAndUnreadableFiles) {
    const std::string missing = dir_ + "/none.json";
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(confs_create(missing.c_str(), 0, "sid", IAM_FERRYD), nullptr);
    EXPECT_EQ(errno, ENOENT);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(missing), std::string::npos);

    testing::internal::CaptureStderr();
    errno = 0;
    // A folder gets EISDIR, unlike the other kinds that are not regular files: the FIFO and the
    // device in OnlyARegularFileOfBoundedSizeIsRead get EINVAL.
    EXPECT_EQ(confs_create(dir_.c_str(), 0, "sid", IAM_FERRYD), nullptr);  // a folder
    EXPECT_EQ(errno, EISDIR);
    // The text is not examined, but the capture must end, because gtest allows one stderr capture
    // at a time.
    testing::internal::GetCapturedStderr();
}

// Caps this process's address space, so that a reader that tried to take an
// endless device whole fails instead of exhausting the machine. Not under a
// sanitizer, whose shadow memory needs far more.
void bound_address_space() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    // Clang reports sanitizers through __has_feature. The check is nested because a preprocessor
    // without that macro could not parse the call within the same condition.
    return;
#endif
#endif
    // Soft and hard limit are both 1 GiB (2^30 bytes). An ordinary process cannot raise its hard
    // limit again, so this belongs in a child process, not in the test runner.
    const struct rlimit cap = {1u << 30, 1u << 30};
    setrlimit(RLIMIT_AS, &cap);
}

// What confs_create made of `path`: errno and standard error.
struct Outcome {
    bool loaded;
    int err;
    std::string said;
};
// Braced initialisers are evaluated left to right, so errno is read before GetCapturedStderr can
// change it. Keep the field order of Outcome for that reason. The configuration itself is
// destroyed here, and `loaded` remembers whether there was one.
Outcome load_outcome(const std::string& path) {
    testing::internal::CaptureStderr();
    errno = 0;
    confs_t* c = confs_create(path.c_str(), 0, "sid", IAM_FERRYD);
    Outcome o{c != nullptr, errno, testing::internal::GetCapturedStderr()};
    confs_destroy(c);
    return o;
}

TEST_F(ConfsTest, OnlyARegularFileOfBoundedSizeIsRead) {
    // A FIFO nobody writes would hold the start for ever.
    const std::string fifo = dir_ + "/fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Runs on its own thread so that an open or read that blocks on the FIFO shows as a timeout
    // instead of hanging the test.
    auto result = std::async(std::launch::async, [&] { return load_outcome(fifo); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "reading a FIFO does not return";
        // Opening the write end releases a reader stuck in open, and closing it gives that reader
        // end of file. Without this, result.get() below would wait for ever. O_NONBLOCK keeps this
        // open from blocking in turn when there is no reader.
        const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) close(unblock);
    }
    const Outcome from_fifo = result.get();
    EXPECT_FALSE(from_fifo.loaded);
    EXPECT_EQ(from_fifo.err, EINVAL);
    EXPECT_EQ(from_fifo.said, fifo + ": not a regular file\n");

    // A device that never ends is refused by its kind (in a child whose
    // memory is bounded).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bound_address_space();
        const Outcome o = load_outcome("/dev/zero");
        // _exit leaves at once, without the exit handlers and buffered output inherited from the
        // parent, and keeps the child from running on into the remaining tests. The verdict
        // travels in the exit status: 0 if all three conditions hold.
        _exit(!o.loaded && o.err == EINVAL && o.said == "/dev/zero: not a regular file\n" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED is false for a child killed by a signal, so a crash fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "/dev/zero, status " << status;

    // At most 1 MiB, whatever its content.
    std::string text = "{\"cache\": \"/c\"}";
    // Trailing spaces are legal JSON, so padding to exactly 1048576 bytes changes the size and not
    // the meaning. One more space is refused, which shows that size alone decides.
    text.resize(1 << 20, ' ');
    const std::string largest = write("largest.json", text);
    EXPECT_TRUE(load_outcome(largest).loaded);
    const std::string over = write("over.json", text + " ");
    const Outcome refused = load_outcome(over);
    EXPECT_FALSE(refused.loaded);
    EXPECT_EQ(refused.err, EINVAL);
    EXPECT_EQ(refused.said, over + ": larger than 1048576 bytes, not a configuration\n");
    const std::string sparse = dir_ + "/sparse.json";
    // Extends the file to 2^40 bytes without writing them. The cast to off_t comes before the
    // shift, since an int cannot hold the result.
    ASSERT_EQ(truncate(write("sparse.json", "{}").c_str(), off_t{1} << 40), 0);
    EXPECT_EQ(load_outcome(sparse).err, EINVAL);
}

TEST_F(ConfsTest, BadArguments) {
    const std::string path = write("ok.json", "{}");
    errno = 0;
    // The file is good, so the refusal is due to the second argument, which is 0 in the other
    // calls.
    EXPECT_EQ(confs_create(path.c_str(), 1, "sid", IAM_FERRYD), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // Without a path the sid becomes part of a file name, so a null, an empty string, a slash and
    // the two dot names are refused. The cast on nullptr gives the braced list a single element
    // type.
    for (const char* sid : {static_cast<const char*>(nullptr), "", "a/b", ".", ".."}) {
        errno = 0;
        EXPECT_EQ(confs_create(nullptr, 0, sid, IAM_FERRYD), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    confs_destroy(nullptr);
}

// A relative path value is joined to the folder of the file as plain text: "../logs/general.log"
// in sub/ becomes sub/../logs/general.log, with the dots left in. Absolute values stay as they
// are, and so does "sid", which is not a path.
TEST_F(ConfsTest, RelativePathsFollowTheFilesFolder) {
    const std::string path = write("sub/conf.json", R"({
        "cache": "cache",
        "log": "../logs/general.log",
        "pidfile": "./run/ferryd.pid",
        "ferryd-sock": "/abs/ferryd.sock",
        "sid": "relative/sid"
    })");
    confs_t* c = confs_create(path.c_str(), 0, "sid", IAM_FERRYD);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(confs_string(c, OPT_CACHE)), dir_ + "/sub/cache");
    EXPECT_EQ(std::string(confs_string(c, OPT_LOG)), dir_ + "/sub/../logs/general.log");
    EXPECT_EQ(std::string(confs_string(c, OPT_PIDFILE)), dir_ + "/sub/./run/ferryd.pid");
    EXPECT_STREQ(confs_string(c, OPT_FERRYD_SOCKET), "/abs/ferryd.sock");
    EXPECT_STREQ(confs_string(c, OPT_SID), "relative/sid");
    confs_destroy(c);

    // A relative file name: values become absolute through the working folder.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The working folder belongs to the whole process. The results of the loads are kept and
    // checked after the old folder is back, so that a failed check cannot leave later tests in a
    // folder about to be deleted.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    c = confs_create("sub/conf.json", 0, "sid", IAM_FERRYD);
    confs_t* c2 = confs_create("conf.json", 0, "sid", IAM_FERRYD);  // missing here
    // Saved at once, since the chdir and the load that follow may change errno.
    const int e2 = errno;
    ASSERT_EQ(chdir((dir_ + "/sub").c_str()), 0);
    // The name has no folder part, so the working folder itself, now sub/, is the base for the
    // values.
    confs_t* c3 = confs_create("conf.json", 0, "sid", IAM_FERRYD);
    ASSERT_EQ(chdir(old), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(confs_string(c, OPT_CACHE)), dir_ + "/sub/cache");
    EXPECT_EQ(c2, nullptr);
    EXPECT_EQ(e2, ENOENT);
    ASSERT_NE(c3, nullptr);
    EXPECT_EQ(std::string(confs_string(c3, OPT_CACHE)), dir_ + "/sub/cache");
    confs_destroy(c);
    confs_destroy(c3);
}

// With no path, the file is <g_zb_mode>_<sid>.json in ZB_CONF_DIR. Files for both modes exist with
// different cache values, so choosing the wrong one shows in the result.
TEST_F(ConfsTest, DefaultLocation) {
    write("1_abc.json", R"({"cache": "/c1"})");
    write("0_abc.json", R"({"cache": "c0"})");
    setenv("ZB_CONF_DIR", dir_.c_str(), 1);
    g_zb_mode = 1;
    confs_t* c = confs_create(nullptr, 0, "abc", IAM_FERRYD);
    ASSERT_NE(c, nullptr) << strerror(errno);
    EXPECT_EQ(std::string(c->path), dir_ + "/1_abc.json");
    EXPECT_STREQ(confs_string(c, OPT_CACHE), "/c1");
    confs_destroy(c);

    g_zb_mode = 0;
    c = confs_create(nullptr, 0, "abc", IAM_SYNCAGENT);
    ASSERT_NE(c, nullptr);
    // A relative value in a file found by default follows that file's folder too.
    EXPECT_EQ(std::string(confs_string(c, OPT_CACHE)), dir_ + "/c0");
    confs_destroy(c);

    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(confs_create(nullptr, 0, "other", IAM_FERRYD), nullptr);
    EXPECT_EQ(errno, ENOENT);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(dir_ + "/0_other.json"), std::string::npos) << err;

    // Without the variable the built-in folder applies. The sid is one that should have no file
    // there, so the test can read the folder in use from the error message.
    unsetenv("ZB_CONF_DIR");
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(confs_create(nullptr, 0, "zz-no-such-sid", IAM_FERRYD), nullptr);
    EXPECT_EQ(errno, ENOENT);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(ZB_DEFAULT_CONF_DIR "/0_zz-no-such-sid.json"), std::string::npos) << err;
}

}  // namespace
