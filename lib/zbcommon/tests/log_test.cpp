/*
 * Checks the logger's observable behaviour by logging through its macros and then reading back
 * what reached a file or captured standard error. Tests on the LogTest fixture create categories
 * in a fresh temporary folder, log, normally destroy the logger, and compare the lines with
 * regular expressions built by line_re. The logger's state is global (the category pointers and
 * the g_zlog_ options), so the fixture resets the options around each test and destroys the
 * categories afterwards. Source naming is tested without the fixture, as it needs no logger state.
 * StderrToFile serves the one case where the identity of the standard error stream matters.
 */
#include "zbcommon/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// POSIX extended expressions (gtest's regex on Linux).
const char* kStamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";

// getline strips the line end, so "a\nb\n" gives two entries and not a third empty one; a last
// line without a newline still counts. An empty stream gives an empty vector, which the tests use
// to mean that nothing was written.
std::vector<std::string> lines_in(std::istream& in) {
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A file that cannot be opened yields an empty vector, just like an empty file, so an emptiness
// check alone does not prove that the file exists.
std::vector<std::string> read_lines(const fs::path& p) {
    std::ifstream in(p);
    return lines_in(in);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::istringstream in(text);
    return lines_in(in);
}

// Anchors one whole record: stamp, level, source name with line number, function, message. The
// func and msg arguments go into the expression unescaped, so callers must escape characters such
// as parentheses, braces and backslashes themselves, and may pass patterns like x{10000}. The
// source line is left as [0-9]+ so that edits to the tests do not break the expectations.
std::string line_re(const std::string& level, const std::string& func, const std::string& msg) {
    return std::string("^") + kStamp + " " + level + " log_test:[0-9]+ " + func + " " + msg + "$";
}

// Turns the gmock matcher into a plain bool, so it can be used in EXPECT_TRUE and ASSERT_TRUE with
// the offending line streamed after it. MatchesRegex requires the whole string to match, not a
// part of it.
bool matches(const std::string& s, const std::string& re) {
    return testing::Matches(testing::MatchesRegex(re))(s);
}

// Gives each test its own folder and the options in their unset state: -1 for the level and 0 for
// size and file count let the arguments of zb_log_create take effect. A test that wants an option
// to win sets it before creating the category.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the six X characters, so this has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/zblogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        g_zlog_level = -1;
        g_zlog_size = 0;
        g_zlog_num_keep_logs = 0;
    }
    void TearDown() override {
        // Comes before the folder is removed, and also covers tests that left early on a failed
        // ASSERT with categories still open. Calling it after a test's own destroy is fine, as
        // DestroyTwiceAndWithoutCreate checks.
        zb_log_destroy();
        g_zlog_level = -1;
        g_zlog_size = 0;
        g_zlog_num_keep_logs = 0;
        fs::remove_all(dir);
    }
    fs::path dir;
};

int g_side_effects = 0;
// Counts its calls, so a test can tell whether a log macro evaluated its arguments at all.
int side_effect() {
    ++g_side_effects;
    return 7;
}

}  // namespace

TEST(LogSourceName, Table) {
    // The pairs pin the naming rule: the top folder goes, and for lib so do the library name and
    // src; deeper folders stay, as in cache/handler. An absolute path outside the tree shrinks to
    // its base name. Only a dot in the last component starts an extension, so dir.v2/file keeps
    // its folder whole.
    struct {
        const char* file;
        const char* name;
    } cases[] = {
        {"ferryd/agent-server.cpp", "agent-server"},
        {"storemend/cache/handler.cpp", "cache/handler"},
        {"ferryd/cache/handler.cpp", "cache/handler"},
        {"lib/zbcommon/src/sqldb.cpp", "sqldb"},
        {"lib/zbpacket/src/packet.cpp", "packet"},
        {"/usr/src/other/thing.cc", "thing"},
        {"main.cpp", "main"},
        {"ferryd/noext", "noext"},
        {"ferryd/dir.v2/file", "dir.v2/file"},
    };
    for (const auto& c : cases) {
        char buf[128];
        EXPECT_STREQ(zb_log_source_name(c.file, buf, sizeof buf), c.name) << c.file;
    }
    // Four bytes hold three characters and the terminating zero, so "agent-server" is cut to "age"
    // instead of running past the buffer.
    char small[4];
    EXPECT_STREQ(zb_log_source_name("ferryd/agent-server.cpp", small, sizeof small), "age");
}

// However the compiler spells the files of the tree (our own prefix map,
// Debian's "-ffile-prefix-map=<source>=.", no map at all, or a map to another
// folder), records carry the same names: the build's own spelling is taken
// from the logging wrapper's own __FILE__.
TEST(LogSourceName, OneNameHoweverTheCompilerSpellsThePath) {
    // Paths relative to the top of the tree. Each is joined to every prefix below and must come
    // out with the same name, so 5 files times 5 prefixes make 25 checks.
    const char* const files[][2] = {
        {"ferryd/main.cpp", "main"},
        {"storemend/cache/handler.cpp", "cache/handler"},
        {"lib/zbcommon/src/sqldb.cpp", "sqldb"},
        {"standins/include/standins/harness.h", "include/standins/harness"},
        {"tests/support/test_support.cpp", "support/test_support"},
    };
    // Every non-empty prefix ends in a slash because the file path is appended directly;
    // FERRY_SOURCE_DIR gets its slash added here.
    const std::string tops[] = {"", "./", std::string(FERRY_SOURCE_DIR) + "/",
                                "/usr/src/debug/ferry-1.0/", "/home/ferryd/checkout/"};
    for (const auto& [file, name] : files)
        for (const std::string& top : tops) {
            const std::string spelled = top + file;
            char buf[128];
            EXPECT_STREQ(zb_log_source_name_below(spelled.c_str(), top.c_str(), buf, sizeof buf),
                         name)
                << spelled;
        }
    // This build's spelling: the test is compiled with the same flags.
    const std::string here = __FILE__;
    // Cuts this test's own relative path off __FILE__ to get the prefix the build used:
    // "/src/lib/zbcommon/tests/log_test.cpp" would leave "/src/", and a fully relative spelling
    // leaves an empty string. The literal must follow if the test is moved or renamed.
    const std::string top = here.substr(0, here.size() - strlen("lib/zbcommon/tests/log_test.cpp"));
    char buf[128];
    EXPECT_STREQ(zb_log_source_name(__FILE__, buf, sizeof buf), "log_test");
    EXPECT_STREQ(zb_log_source_name((top + "storemend/cache/handler.cpp").c_str(), buf, sizeof buf),
                 "cache/handler");
    EXPECT_STREQ(zb_log_source_name("./ferryd/main.cpp", buf, sizeof buf), "main");
}

TEST_F(LogTest, LineLayout) {
    fs::path p = dir / "ferryd.log";
    // With the option level unset, the level passed here becomes g_zlog_level, as the next check
    // confirms. The limit of 1 << 20 bytes is far above what five short records need, so no
    // rotation interferes.
    ASSERT_EQ(zb_log_create(p.c_str(), KLOG_INFO, 1 << 20, 3, KLOG_TYPE_GENERAL), 0);
    EXPECT_EQ(g_zlog_level, KLOG_INFO);
    ASSERT_NE(g_zc, nullptr);
    log_info("hello %d %s", 42, "world");
    // The message's own trailing newline is dropped: the record must read "failed: boom" and be
    // followed directly by the next one, without a blank line.
    log_error("failed: %s", "boom\n");
    log_fatal("fatal");
    log_warn("warn");
    log_notice("notice");
    log_debug("not written");
    zb_log_destroy();
    EXPECT_EQ(g_zc, nullptr);

    // Six records were logged but the debug one lies below the INFO threshold, leaving five in
    // call order. The function name is TestBody because gtest compiles the body of a TEST into a
    // method of that name.
    auto lines = read_lines(p);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(matches(lines[0], line_re("INFO", "TestBody", "hello 42 world"))) << lines[0];
    EXPECT_TRUE(matches(lines[1], line_re("ERROR", "TestBody", "failed: boom"))) << lines[1];
    EXPECT_TRUE(matches(lines[2], line_re("FATAL", "TestBody", "fatal"))) << lines[2];
    EXPECT_TRUE(matches(lines[3], line_re("WARN", "TestBody", "warn"))) << lines[3];
    EXPECT_TRUE(matches(lines[4], line_re("NOTICE", "TestBody", "notice"))) << lines[4];
}

// A separate function, so that the record carries a name other than TestBody and shows that the
// name comes from the place of the call.
static void named_function() {
    log_info("from %s", "a function");
}

TEST_F(LogTest, FunctionNameAndLongMessage) {
    fs::path p = dir / "ferryd.log";
    ASSERT_EQ(zb_log_create(p.c_str(), KLOG_DEBUG, 1 << 20, 3, KLOG_TYPE_GENERAL), 0);
    named_function();
    // A message of over 10000 characters must arrive whole and on one line; the x{10000} in the
    // expression fails if even one character is lost.
    std::string big(10000, 'x');
    log_info("big %s end", big.c_str());
    zb_log_destroy();
    auto lines = read_lines(p);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(matches(lines[0], line_re("INFO", "named_function", "from a function")))
        << lines[0];
    EXPECT_TRUE(matches(lines[1], line_re("INFO", "TestBody", "big x{10000} end")));
}

TEST_F(LogTest, OptionLevelWinsAndThresholdFilters) {
    // Set before creation, so it beats the KLOG_DEBUG argument below. The threshold itself is
    // included: WARN passes, while NOTICE, the next level down, does not.
    g_zlog_level = KLOG_WARN;
    fs::path p = dir / "ferryd.log";
    ASSERT_EQ(zb_log_create(p.c_str(), KLOG_DEBUG, 1 << 20, 3, KLOG_TYPE_GENERAL), 0);
    EXPECT_EQ(g_zlog_level, KLOG_WARN);
    EXPECT_TRUE(zb_log_enabled(g_zc, KLOG_WARN));
    EXPECT_FALSE(zb_log_enabled(g_zc, KLOG_NOTICE));
    log_info("dropped info");
    log_warn("kept warn");
    // The threshold is looked up for each record, so a change applies to the very next call
    // without recreating the category. The debug record written here and the one dropped after the
    // switch to INFO show both directions.
    g_zlog_level = KLOG_DEBUG;  // SIGUSR2 toggling
    log_debug("kept debug");
    g_zlog_level = KLOG_INFO;
    log_debug("dropped debug");
    zb_log_destroy();
    auto lines = read_lines(p);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("WARN"), std::string::npos);
    EXPECT_NE(lines[0].find("kept warn"), std::string::npos);
    EXPECT_NE(lines[1].find("DEBUG"), std::string::npos);
    EXPECT_NE(lines[1].find("kept debug"), std::string::npos);
}

TEST_F(LogTest, OtherCategoriesKeepTheirLevel) {
    fs::path gen = dir / "ferryd.log", lat = dir / "latency.log", conf = dir / "config.log";
    ASSERT_EQ(zb_log_create(gen.c_str(), KLOG_DEBUG, 1 << 20, 1, KLOG_TYPE_GENERAL), 0);
    // Each of these two categories filters by the level given at its own creation. At this point
    // g_zlog_level is already KLOG_DEBUG, yet the latency category must still drop INFO.
    ASSERT_EQ(zb_log_create(lat.c_str(), KLOG_NOTICE, 1 << 20, 1, KLOG_TYPE_LATENCY), 0);
    ASSERT_EQ(zb_log_create(conf.c_str(), KLOG_INFO, 1 << 20, 1, KLOG_TYPE_CONFIG), 0);
    EXPECT_EQ(g_zlog_level, KLOG_DEBUG);
    ZB_LOG(g_latency_zc, KLOG_INFO, "latency info dropped");
    ZB_LOG(g_latency_zc, KLOG_NOTICE, "latency notice");
    ZB_LOG(g_config_zc, KLOG_INFO, "config info");
    ZB_LOG(g_config_zc, KLOG_DEBUG, "config debug dropped");
    // If the latency category consulted this variable, the notice that follows would be dropped
    // and its file would hold one line instead of two.
    g_zlog_level = KLOG_FATAL;  // does not touch the others
    ZB_LOG(g_latency_zc, KLOG_NOTICE, "latency notice 2");
    zb_log_destroy();
    EXPECT_EQ(read_lines(lat).size(), 2u);
    auto c = read_lines(conf);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(matches(c[0], line_re("INFO", "TestBody", "config info"))) << c[0];
    EXPECT_TRUE(read_lines(gen).empty());
}

TEST_F(LogTest, DroppedRecordIsNotEvaluated) {
    fs::path p = dir / "ferryd.log";
    ASSERT_EQ(zb_log_create(p.c_str(), KLOG_INFO, 1 << 20, 1, KLOG_TYPE_GENERAL), 0);
    g_side_effects = 0;
    // The level test must come before the arguments are evaluated, so a dropped record costs no
    // work and has no side effects. The counter stays 0 here and reaches 1 only with the info
    // record.
    log_debug("value %d", side_effect());
    EXPECT_EQ(g_side_effects, 0);
    log_info("value %d", side_effect());
    EXPECT_EQ(g_side_effects, 1);
    // The same on standard error for a category never created.
    testing::internal::CaptureStderr();
    ZB_LOG(g_latency_zc, KLOG_DEBUG, "value %d", side_effect());
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_side_effects, 1);
    EXPECT_TRUE(out.empty()) << out;
}

TEST_F(LogTest, NeverCreatedGoesToStderr) {
    // Precondition of the test: with no category created, the macros get a null pointer and must
    // fall back to standard error in the same layout as a file.
    ASSERT_EQ(g_zc, nullptr);
    testing::internal::CaptureStderr();
    log_error("boom %s", "x");
    log_debug("dropped at the default threshold");
    ZB_LOG(g_config_zc, KLOG_NOTICE, "config %d", 3);
    std::string out = testing::internal::GetCapturedStderr();
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_TRUE(matches(lines[0], line_re("ERROR", "TestBody", "boom x"))) << lines[0];
    EXPECT_TRUE(matches(lines[1], line_re("NOTICE", "TestBody", "config 3"))) << lines[1];

    // The option also governs records that have no category: at -1 the debug record was dropped,
    // at KLOG_DEBUG the same call appears.
    g_zlog_level = KLOG_DEBUG;
    testing::internal::CaptureStderr();
    log_debug("now shown");
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(" DEBUG log_test:"), std::string::npos) << out;
}

// Text from a peer may hold any byte: no record spans two lines, so none can
// pose as another; ordinary text (UTF-8 included) is written as it came.
TEST_F(LogTest, ControlCharactersInAMessageAreEscaped) {
    struct Case {
        std::string arg;
        std::string shown;  // as a regex
    };
    // Shaped like a complete record, so that if a raw newline got through, the text after it would
    // read as a genuine FATAL line. Its dots are regex wildcards in the expected text, which still
    // match themselves.
    const std::string forged = "2026-01-01 00:00:00.000 FATAL agent-server:1 main forged";
    // The expected texts pass through two layers of escaping: "\\\\n" in the source is the
    // expression \\n, which matches a backslash followed by n. Newline, tab and carriage return
    // get letters, other control bytes get \x and two hex digits, and a backslash already in the
    // text is not doubled. The literal before "9" is split because a hex escape would otherwise
    // swallow the digit.
    const std::vector<Case> cases = {
        {"/a\n" + forged, "/a\\\\n" + forged},
        {"tab\there\rcr", "tab\\\\there\\\\rcr"},
        {std::string("nul-free \x01\x1b[31m\x7f end"), "nul-free \\\\x01\\\\x1b\\[31m\\\\x7f end"},
        {"caf\xc3\xa9 \"q\" \\ plain", "caf\xc3\xa9 \"q\" \\\\ plain"},
        {std::string(5000, 'y') + "\n" + forged, "y{5000}\\\\n" + forged},
        // Wherever a control byte falls in a word of eight, and beside bytes
        // that come close to one (space, '~', 0x80 and up), it is found.
        {"1234567\x1f and text past it", "1234567\\\\x1f and text past it"},
        {"12345678\x1f"
         "9",
         "12345678\\\\x1f9"},
        {"123456789abcdefg\x7f and text past it", "123456789abcdefg\\\\x7f and text past it"},
        {"\xff\xfe\x80 ~~~~~\x7f! and text past it", "\xff\xfe\x80 ~~~~~\\\\x7f! and text past it"},
        {" ~\x80\xa0\xff ~\x80\xa0\xff ~", " ~\x80\xa0\xff ~\x80\xa0\xff ~"},
    };
    fs::path p = dir / "ferryd.log";
    ASSERT_EQ(zb_log_create(p.c_str(), KLOG_INFO, 1 << 20, 3, KLOG_TYPE_GENERAL), 0);
    for (const Case& c : cases) log_info("path=%s", c.arg.c_str());
    zb_log_destroy();
    auto lines = read_lines(p);
    // One line per case is itself the main check: a single unescaped newline would raise the count
    // and shift every later comparison.
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_TRUE(matches(lines[i], line_re("INFO", "TestBody", "path=" + cases[i].shown)))
            << lines[i];

    // The category has been destroyed, so the same text now takes the standard error path, which
    // must escape it too.
    testing::internal::CaptureStderr();
    log_error("%s", cases[0].arg.c_str());
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("/a\\n2026-01-01"), std::string::npos) << out;
}

TEST_F(LogTest, PreservesErrno) {
    testing::internal::CaptureStderr();
    // Set after the capture has started, since the system calls behind the capture could change
    // errno. The value is also passed as an argument, and must survive the formatting and the
    // write.
    errno = ENOSPC;
    log_error("failure: errno=%d", errno);
    EXPECT_EQ(errno, ENOSPC);
    // The text is not needed, but the capture has to be ended: gtest allows only one at a time,
    // and the next test to start one would abort.
    testing::internal::GetCapturedStderr();
}

TEST_F(LogTest, RotationKeepsNFiles) {
    fs::path p = dir / "ferryd.log";
    ASSERT_EQ(zb_log_create(p.c_str(), KLOG_INFO, 2048, 2, KLOG_TYPE_GENERAL), 0);
    std::string filler(80, 'r');
    // The filler alone comes to 300 * 80 = 24000 bytes, against at most 3 * 2048 = 6144 in the
    // files that may remain, so rotation happens often enough for old files to be discarded.
    for (int i = 0; i < 300; i++) log_info("%d %s", i, filler.c_str());
    zb_log_destroy();
    EXPECT_TRUE(fs::exists(dir / "ferryd.log"));
    EXPECT_TRUE(fs::exists(dir / "ferryd.1.log"));
    EXPECT_TRUE(fs::exists(dir / "ferryd.2.log"));
    // A keep count of 2 means the current file plus two older ones, numbered before the extension;
    // a third must never appear.
    EXPECT_FALSE(fs::exists(dir / "ferryd.3.log"));
    for (const char* n : {"ferryd.log", "ferryd.1.log", "ferryd.2.log"})
        EXPECT_LE(fs::file_size(dir / n), 2048u) << n;
    // The newest record is in the current file.
    auto lines = read_lines(p);
    ASSERT_FALSE(lines.empty());
    // The spaces on both sides tie the match to the record's number: the source line number
    // follows a colon, so it cannot match by chance.
    EXPECT_NE(lines.back().find(" 299 "), std::string::npos);
}

TEST_F(LogTest, OptionsOverrideSizeAndKeep) {
    // Non-zero options replace the size and count passed to zb_log_create. With the arguments of 1
    // << 20 bytes and 5 files, a hundred records would not rotate even once, so the existence of
    // ferryd.1.log proves the size option, and the absence of ferryd.2.log the count.
    g_zlog_size = 1024;
    g_zlog_num_keep_logs = 1;
    fs::path p = dir / "ferryd.log";
    ASSERT_EQ(zb_log_create(p.c_str(), KLOG_INFO, 1 << 20, 5, KLOG_TYPE_GENERAL), 0);
    std::string filler(80, 'o');
    for (int i = 0; i < 100; i++) log_info("%d %s", i, filler.c_str());
    zb_log_destroy();
    EXPECT_TRUE(fs::exists(dir / "ferryd.1.log"));
    EXPECT_FALSE(fs::exists(dir / "ferryd.2.log"));
    EXPECT_LE(fs::file_size(p), 1024u);
}

TEST_F(LogTest, CreateFailures) {
    fs::path p = dir / "missing" / "ferryd.log";
    // Cleared before each call, so that a value left by an earlier failure cannot satisfy the
    // check.
    errno = 0;
    EXPECT_EQ(zb_log_create(p.c_str(), KLOG_INFO, 1 << 20, 1, KLOG_TYPE_GENERAL), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(g_zc, nullptr);
    // Creation reports the missing folder through ENOENT and leaves it missing, rather than making
    // it on the way.
    EXPECT_FALSE(fs::exists(dir / "missing"));
    errno = 0;
    // KLOG_TYPE_MAX is the first value past the valid types and -1 lies below them; both ends of
    // the range must be refused with EINVAL.
    EXPECT_EQ(zb_log_create((dir / "x.log").c_str(), KLOG_INFO, 1 << 20, 1, KLOG_TYPE_MAX), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(zb_log_create((dir / "x.log").c_str(), KLOG_INFO, 1 << 20, 1, -1), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(LogTest, DestroyTwiceAndWithoutCreate) {
    // Nothing has been created yet, so this must do nothing. Further down, two calls in a row
    // check the same for a logger already torn down, with the pointers of all three categories
    // back at null.
    zb_log_destroy();
    fs::path p = dir / "ferryd.log";
    ASSERT_EQ(zb_log_create(p.c_str(), KLOG_INFO, 1 << 20, 1, KLOG_TYPE_GENERAL), 0);
    ASSERT_EQ(zb_log_create((dir / "l.log").c_str(), KLOG_INFO, 1 << 20, 1, KLOG_TYPE_LATENCY), 0);
    log_info("one");
    zb_log_destroy();
    zb_log_destroy();
    EXPECT_EQ(g_zc, nullptr);
    EXPECT_EQ(g_latency_zc, nullptr);
    EXPECT_EQ(g_config_zc, nullptr);
    EXPECT_EQ(read_lines(p).size(), 1u);
    // Recreating appends to the same file.
    ASSERT_EQ(zb_log_create(p.c_str(), KLOG_INFO, 1 << 20, 1, KLOG_TYPE_GENERAL), 0);
    log_info("two");
    zb_log_destroy();
    // The count of two shows that opening an existing file keeps its content; truncating it would
    // leave only the second record.
    EXPECT_EQ(read_lines(p).size(), 2u);
}

TEST_F(LogTest, ConcurrentRecordsStayWhole) {
    fs::path p = dir / "ferryd.log";
    // 64 MiB is far more than 4000 short records fill, so no rotation can move lines out of the
    // file that is read back.
    ASSERT_EQ(zb_log_create(p.c_str(), KLOG_INFO, 64 << 20, 1, KLOG_TYPE_GENERAL), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; i++) log_info("thread %d record %d", t, i);
        });
    for (auto& th : threads) th.join();
    zb_log_destroy();
    auto lines = read_lines(p);
    ASSERT_EQ(lines.size(), 4000u);
    // The records come from a lambda, whose function name is operator(), with the parentheses
    // escaped for the expression. Only the shape of each line is checked, not the order, which is
    // up to the scheduler.
    std::string re = std::string("^") + kStamp +
                     " INFO log_test:[0-9]+ operator\\(\\) thread [0-7] record [0-9]+$";
    // ASSERT stops at the first broken line, where EXPECT could report thousands.
    for (const auto& l : lines) ASSERT_TRUE(matches(l, re)) << l;
}

// A thread that holds its records writes them when it flushes, when an error
// comes (after them, in order) and when it stops holding; a thread that
// does not hold writes each record at once, even into a file another thread
// holds records for.
TEST_F(LogTest, HeldRecordsWaitForAFlushAnErrorOrTheEndOfHolding) {
    fs::path p = dir / "ferryd.log";
    ASSERT_EQ(zb_log_create(p.c_str(), KLOG_INFO, 1 << 20, 3, KLOG_TYPE_GENERAL), 0);
    // Holding applies to the calling thread only. The two records below stay in memory, so the
    // file must still read as empty although they passed the threshold.
    zb_log_hold(true);
    log_info("held %d", 1);
    log_notice("held %d", 2);
    EXPECT_TRUE(read_lines(p).empty());
    // Joined at once, so the record is complete before the file is read. Only the last line is
    // checked, which leaves open whether the held records are written ahead of it.
    std::thread([] { log_info("%s", "other thread"); }).join();
    auto lines = read_lines(p);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(matches(lines.back(), line_re("INFO", "operator\\(\\)", "other thread")))
        << lines.back();

    zb_log_flush();
    log_info("held %d", 3);
    log_error("error %d", 4);
    log_info("held %d", 5);
    // Read before holding ends and compared later with 5: held 1 and 2, the other thread's record,
    // held 3, and error 4. "held 5" is still in memory, because the error flushed what came before
    // it but did not end the holding.
    const size_t before_end = read_lines(p).size();
    zb_log_hold(false);
    log_info("not held %d", 6);
    // Read before zb_log_destroy, so that the last two records are shown to be written by the end
    // of holding and by the unheld call, not by the teardown.
    lines = read_lines(p);
    zb_log_destroy();

    EXPECT_EQ(before_end, 5u);
    std::vector<std::string> mine;
    for (const std::string& l : lines)
        if (l.find("other thread") == std::string::npos) mine.push_back(l);
    ASSERT_EQ(mine.size(), 6u);
    const char* expected[] = {"held 1", "held 2", "held 3", "error 4", "held 5", "not held 6"};
    for (size_t i = 0; i < mine.size(); ++i)
        EXPECT_NE(mine[i].find(expected[i]), std::string::npos) << i << ": " << mine[i];
}

TEST_F(LogTest, HeldRecordsForStandardErrorGoOutTogether) {
    ASSERT_EQ(g_zc, nullptr);
    testing::internal::CaptureStderr();
    // Holding works without any category too. The flush writes the first two records and the end
    // of holding the third; both happen while the capture is on, otherwise the text would go to
    // the real standard error.
    zb_log_hold(true);
    log_notice("first");
    log_notice("second");
    zb_log_flush();
    log_notice("third");
    zb_log_hold(false);
    std::string out = testing::internal::GetCapturedStderr();
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_TRUE(matches(lines[0], line_re("NOTICE", "TestBody", "first"))) << lines[0];
    EXPECT_TRUE(matches(lines[2], line_re("NOTICE", "TestBody", "third"))) << lines[2];
}

// The program's own text of several lines keeps its layout: a pretty
// summary stays a JSON document an operator can read and parse. Its other
// control characters are still escaped.
TEST_F(LogTest, ALinesRecordKeepsTheProgramsOwnLayout) {
    fs::path p = dir / "config.log";
    ASSERT_EQ(zb_log_create(p.c_str(), KLOG_INFO, 1 << 20, 3, KLOG_TYPE_CONFIG), 0);
    // The \\n inside "a\\nb" is a backslash and an n, a JSON escape, and must pass through
    // unchanged; the real newlines between the members must remain line breaks.
    const std::string summary = "{\n    \"sid\": \"a\\nb\",\n    \"mode\": 0\n}";
    ZB_LOG_LINES(g_config_zc, KLOG_INFO, "summary: %s", summary.c_str());
    // Mixes the cases: the inner newline splits the record, the tab and the bell are escaped, and
    // the final newline adds no empty line. That makes two lines, which with the four of the
    // summary gives the six expected below.
    ZB_LOG_LINES(g_config_zc, KLOG_INFO, "%s", "tab\there\nbell\x07\n");
    ZB_LOG_LINES(g_config_zc, KLOG_DEBUG, "%s", "dropped\nlines");
    zb_log_destroy();
    const auto lines = read_lines(p);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(matches(lines[0], line_re("INFO", "TestBody", "summary: \\{"))) << lines[0];
    // The first line holds the header and the message prefix before the opening brace, so the
    // document is rebuilt from a bare brace and the next three lines, which must carry no header
    // of their own.
    std::string json = "{";
    for (size_t i = 1; i < 4; ++i) json += "\n" + lines[i];
    EXPECT_EQ(json, summary);
    EXPECT_TRUE(matches(lines[4], line_re("INFO", "TestBody", "tab\\\\there"))) << lines[4];
    EXPECT_EQ(lines[5], "bell\\x07");
}

namespace {

// Standard error pointed at a file for the length of a test; with
// `journal`, JOURNAL_STREAM names that file as the journal's stream would.
class StderrToFile {
  public:
    // Redirects descriptor 2 itself, so output written straight to the descriptor is caught as
    // well as stdio's. The file is truncated, so each object starts with no lines.
    StderrToFile(const fs::path& path, bool journal) : path_(path) {
        // Pushes out anything stdio still buffers, so that it reaches the old target and not the
        // test's file.
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
        struct stat st;
        fstat(STDERR_FILENO, &st);
        // systemd sets JOURNAL_STREAM to the device and inode numbers of the stream, joined by a
        // colon. Adding 1 to the inode gives a well-formed value that names some other file, as
        // when a unit's standard error has been redirected.
        const std::string named =
            std::to_string(st.st_dev) + ":" + std::to_string(journal ? st.st_ino : st.st_ino + 1);
        setenv("JOURNAL_STREAM", named.c_str(), 1);
        // Comes last, when both the descriptor and the variable are in their new state, so the
        // logger does not judge the stream by a mix of old and new. The destructor keeps the same
        // order.
        zb_log_stderr_changed();
    }
    // Runs as well when a failed ASSERT leaves the block early, so later tests get the real
    // standard error back.
    ~StderrToFile() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        unsetenv("JOURNAL_STREAM");
        zb_log_stderr_changed();
    }
    std::vector<std::string> lines() const { return read_lines(path_); }

  private:
    fs::path path_;
    // Duplicate of the original standard error, kept open until the destructor puts it back.
    int saved_ = -1;
};

}  // namespace

// Under systemd, standard error is the journal: each record (each line of a
// record of several) starts with its syslog priority and carries no time, so
// `journalctl -p err` finds the errors. Files keep their layout.
TEST_F(LogTest, OnTheJournalsStreamRecordsStartWithTheirPriority) {
    // Lowest threshold, so that each of the six levels produces a record and its priority can be
    // checked.
    g_zlog_level = KLOG_DEBUG;
    fs::path file = dir / "ferryd.log";
    std::vector<std::string> lines;
    {
        StderrToFile journal(dir / "stderr", true);
        log_fatal("fatal");
        log_error("error %d", 1);
        log_warn("warn");
        log_notice("notice");
        log_info("info with a line end\nescaped");
        log_debug("debug");
        ZB_LOG_LINES(g_config_zc, KLOG_INFO, "%s", "{\n    \"sid\": \"x\"\n}");
        // Gives the general category a file while standard error still counts as the journal. The
        // next record must go to the file with a time stamp and without a priority, so the choice
        // of layout belongs to the destination, not the process.
        ASSERT_EQ(zb_log_create(file.c_str(), KLOG_INFO, 1 << 20, 1, KLOG_TYPE_GENERAL), 0);
        log_error("to the file");
        zb_log_destroy();
        // Copied out before the closing brace, because the object and its redirection end there.
        lines = journal.lines();
    }
    // The prefixes are syslog severities, from 2 (critical) for FATAL to 7 for DEBUG. An escaped
    // line end stays inside one record with one prefix, while a record of several lines repeats
    // the prefix on each, since the journal stores every line as its own entry. The header still
    // appears on the first line only.
    const std::vector<std::string> expected = {
        "<2>FATAL log_test:[0-9]+ TestBody fatal",
        "<3>ERROR log_test:[0-9]+ TestBody error 1",
        "<4>WARN log_test:[0-9]+ TestBody warn",
        "<5>NOTICE log_test:[0-9]+ TestBody notice",
        "<6>INFO log_test:[0-9]+ TestBody info with a line end\\\\nescaped",
        "<7>DEBUG log_test:[0-9]+ TestBody debug",
        "<6>INFO log_test:[0-9]+ TestBody \\{",
        "<6>    \"sid\": \"x\"",
        "<6>\\}",
    };
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(matches(lines[i], "^" + expected[i] + "$")) << lines[i];
    const auto in_file = read_lines(file);
    ASSERT_EQ(in_file.size(), 1u);
    EXPECT_TRUE(matches(in_file[0], line_re("ERROR", "TestBody", "to the file"))) << in_file[0];

    // JOURNAL_STREAM naming another stream (standard error redirected in a
    // unit): the ordinary layout.
    {
        StderrToFile other(dir / "stderr2", false);
        log_error("plain");
        ZB_LOG_LINES(g_zc, KLOG_INFO, "%s", "a\nb");
        lines = other.lines();
    }
    // One line for the plain error and two for "a\nb". The second of those is a bare "b", with
    // neither header nor priority.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(matches(lines[0], line_re("ERROR", "TestBody", "plain"))) << lines[0];
    EXPECT_TRUE(matches(lines[1], line_re("INFO", "TestBody", "a"))) << lines[1];
    EXPECT_EQ(lines[2], "b");
}

// A lone "%s" is copied rather than formatted: the same record as printf's,
// a null argument included, and text longer than the stack buffer whole.
TEST_F(LogTest, ALoneStringFormatWritesTheSameRecord) {
    fs::path p = dir / "ferryd.log";
    ASSERT_EQ(zb_log_create(p.c_str(), KLOG_INFO, 1 << 20, 3, KLOG_TYPE_GENERAL), 0);
    // Being volatile, the pointer's value has to be read at run time, so the compiler cannot see
    // the null and warn about it or replace the call. The record must then read "(null)", as
    // glibc's printf writes it.
    const char* volatile none = nullptr;  // unknown to the compiler
    std::string big(5000, 'y');
    log_info("%s", "plain text");
    log_info("%s", none);
    log_info("%s", big.c_str());
    // The copying path has to drop a trailing newline just as the formatting path does; otherwise
    // a blank line would make the count five.
    log_info("%s", "ends in a newline\n");
    zb_log_destroy();
    auto lines = read_lines(p);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(matches(lines[0], line_re("INFO", "TestBody", "plain text"))) << lines[0];
    EXPECT_TRUE(matches(lines[1], line_re("INFO", "TestBody", "\\(null\\)"))) << lines[1];
    EXPECT_TRUE(matches(lines[2], line_re("INFO", "TestBody", "y{5000}")));
    EXPECT_TRUE(matches(lines[3], line_re("INFO", "TestBody", "ends in a newline"))) << lines[3];
}
