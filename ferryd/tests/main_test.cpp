// The agent's start and exit, through the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "agent_fixture.h"

using namespace ferry_test;

namespace {

// The configuration summary in a log: the record "... confs_show {" and the
// lines up to the closing "}", with `lead` (the journal's "<6>") in front of
// each line; the JSON document they hold, members in order, or null.
nlohmann::ordered_json summary_in(const std::string& log, const std::string& lead = "") {
    // Lines before the record are skipped, and the first record found is the one returned. A log
    // with a second summary would still give the first.
    std::istringstream in(log);
    std::string json, line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside) {
            // The match ignores whatever stands in front of " confs_show {", so a time, a priority
            // and a source position may all differ. That header is not JSON, so the text collected
            // starts from a bare brace instead.
            const size_t at = line.find(" confs_show {");
            if (at == std::string::npos) continue;
            inside = true;
            json = "{";
            continue;
        }
        // With an empty lead, rfind finds a match at 0 on any line and this check passes. With
        // "<6>", one line lacking the priority makes the whole result null, so the caller's
        // is_object() check fails.
        if (line.rfind(lead, 0) != 0) return nullptr;
        json += "\n" + line.substr(lead.size());
        // Only a brace with nothing but the lead before it ends the document; an indented one
        // belongs to a nested member. The false argument turns off exceptions: malformed text
        // yields a discarded value, which is not an object either.
        if (line == lead + "}") return nlohmann::ordered_json::parse(json, nullptr, false);
    }
    // The log ended before a record began or before its closing brace.
    return nullptr;
}

// Compared byte for byte with standard output, so column spacing, option order and the last empty
// line all count. A change to the program's help needs the same change here.
const char kHelp[] =
    "ferryd, Zenbrook:ferryd\n"
    "\n"
    "required options:\n"
    "    -M   --mode                          mode\n"
    "    -m   --mountpoint                    mountpoint\n"
    "    -S   --sid                           sid\n"
    "    -W   --wait-refresh-folder-complete  wait for complete of refresh folder\n"
    "    -F   --config-file                   config file "
    "(/mnt/ext/opt/zenbrook/conf/cloud/<mode>_<sid>.json)\n"
    "    -y   --logging-latency               logging latency when the response is over the "
    "specified time interval (seconds)\n"
    "    -z   --log_size                      log: size\n"
    "    -k   --log_num_keeps                 log: number of keeps\n"
    "    -l   --log_level                     log: level\n"
    "general options:\n"
    "    -d   --foreground                    foreground\n"
    "    -t   --check-config                  check the configuration and exit\n"
    "    -h   --help                          this help text\n"
    "    -v   --version                       print version and exit\n"
    "\n";

// The whole of standard error when the options themselves are refused; standard output stays empty
// then.
const char kTry[] = "Try `ferryd --help' for more information.\n";

// Runs the program to its end with just the given options, without the configuration that
// AgentSetup supplies.
RunResult ferryd(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv{bin_path("ferryd")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env);
}

}  // namespace

TEST(FerrydOptions, HelpVersionAndRefusals) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // Options are handled from left to right: -h ends the run before a later -x is looked at,
    // while a leading -x is refused before -h is reached. A lone -S lacks its argument and gets
    // the same hint. Options that parse but leave out the sid or the mount point get a message of
    // their own, and so does the sid "..".
    const Case cases[] = {
        {{"-h"}, 0, kHelp, ""},
        {{"--help", "-x"}, 0, kHelp, ""},
        {{"-h", "-x"}, 0, kHelp, ""},
        {{"-x", "-h"}, 1, "", kTry},
        {{"--logging-latency", "5", "-S", "s", "-m", "/m"}, 1, "", kTry},
        {{"-S"}, 1, "", kTry},
        {{}, 1, "", "ferryd: sid or mountpoint is not given\n"},
        {{"-S", "s"}, 1, "", "ferryd: sid or mountpoint is not given\n"},
        {{"-m", "/m"}, 1, "", "ferryd: sid or mountpoint is not given\n"},
        {{"-S", "..", "-m", "/m"}, 1, "", "ferryd: zbsyncagent pidfile: Invalid argument\n"},
    };
    for (const Case& c : cases) {
        // Names the arguments in a failure message, since the cases share the same three checks.
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult r = ferryd(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // The version wins here because -v comes first, by the same left-to-right rule.
    const RunResult v = ferryd({"-v", "-h"});
    EXPECT_EQ(v.status, 0);
    // MatchesRegex must match the whole output, so an extra line before or after the version would
    // fail.
    EXPECT_THAT(v.out, testing::MatchesRegex("Zenbrook:ferryd v[0-9.]+ build [0-9]+ \\(.+\\)\n"));
}

// ferryd -t reads what a start would read, reports every problem a start
// would stop at (one line each), creates nothing and exits.
TEST(FerrydCheck, ReportsWhatAStartWouldStopAtAndCreatesNothing) {
    struct Case {
        const char* what;
        // Begins with a comma, because the text continues an object that already has members.
        std::string extra;              // members appended to the configuration
        std::vector<std::string> more;  // options after -t
        std::map<std::string, std::string> env;
        int status;
        std::string err;  // expected in standard error
    };
    AgentSetup s;
    // The file name alone has 120 characters, so the path exceeds the limit of 107 however short
    // the temporary folder's path is.
    const std::string long_sock = s.dir.path() + "/" + std::string(120, 's');
    // The status separates problems from warnings: a socket outside the runtime folder is
    // reported, yet the check still ends with 0.
    const Case cases[] = {
        {"a good configuration", "", {"-d"}, {}, 0, ""},
        {"without -d the log folders must exist", "", {}, {}, 0, ""},
        {"a log folder that does not exist",
         ",\n  \"log\": \"" + s.dir / "nolog/f.log" + "\"",
         {},
         {},
         1,
         "ferryd: log " + s.dir / "nolog/f.log" + ": folder " + s.dir / "nolog" +
             ": No such file or directory\n"},
        {"a socket path too long",
         ",\n  \"ferryd-sock\": \"" + long_sock + "\"",
         {"-d"},
         {},
         1,
         "ferryd: ferryd-sock " + long_sock + ": longer than 107 bytes\n"},
        {"a socket folder that does not exist",
         ",\n  \"ferryd-sock\": \"" + s.dir / "none/f.sock" + "\"",
         {"-d"},
         {},
         1,
         "ferryd: ferryd-sock " + s.dir / "none/f.sock" + ": folder " + s.dir / "none" +
             ": No such file or directory\n"},
        {"an unknown socket group",
         ",\n  \"socket-group\": \"no-such-group-x7\"",
         {"-d"},
         {},
         1,
         "ferryd: socket-group no-such-group-x7: no such group\n"},
        {"outside the unit's runtime folder",
         "",
         {"-d"},
         {{"RUNTIME_DIRECTORY", "/run/ferryd/0_t1"}},
         0,
         "ferryd: warning: ferryd-sock " + s.sock +
             " lies outside /run/ferryd/0_t1, the unit's runtime folder: a stop leaves it "
             "behind\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s.write_conf(c.extra);
        std::vector<std::string> args = s.argv({"-t"});
        args.insert(args.end(), c.more.begin(), c.more.end());
        // A copy, so a case's variables do not leak into the next one. The insert below adds names
        // but does not replace a value that is already present.
        auto env = s.env();
        env.insert(c.env.begin(), c.env.end());
        const RunResult r = run_program(args, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        // An empty expectation means that standard error must be empty, not that anything goes.
        // Otherwise the text only has to occur somewhere in it.
        if (c.err.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // The summary on standard output, then the verdict.
        EXPECT_EQ(
            nlohmann::ordered_json::parse(r.out.substr(0, r.out.find("\n}\n") + 2), nullptr, false)
                .value("sid", ""),
            "t1")
            << r.out;
        // Both sides are booleans, so this checks two things: the verdict is printed when the
        // status is 0, and is absent when it is 1.
        EXPECT_EQ(r.out.find("configuration ok: " + s.conf + "\n") != std::string::npos,
                  c.status == 0)
            << r.out;
        // The socket, pidfile and log are what a real start would leave; a check must leave none
        // of them, even for a good configuration.
        EXPECT_FALSE(file_exists(s.sock));
        EXPECT_FALSE(file_exists(s.pidfile));
        EXPECT_FALSE(file_exists(s.dir / "ferryd.log"));
    }
    // Several problems are each reported; the mount point is checked too.
    write_file(s.dir / "sparse.json", "{\"pidfile\": \"" + s.pidfile + "\"}");
    // This configuration holds only a pidfile and the mount point does not exist, which makes four
    // problems in one run.
    const RunResult r = run_program({bin_path("ferryd"), "-t", "-d", "-S", "t1", "-m",
                                     s.dir / "nomount", "-F", s.dir / "sparse.json"},
                                    s.env());
    EXPECT_EQ(r.status, 1);
    // An exact comparison, so the order of the four lines counts and a fifth would fail.
    EXPECT_EQ(r.err,
              "ferryd: cache is not given\nferryd: ferryd-sock is not given\n"
              "ferryd: syncagent-sock is not given\nferryd: mountpoint " +
                  s.dir / "nomount" + ": No such file or directory\n");
    // A configuration that does not parse stops as a start would.
    write_file(s.dir / "bad.json", "{\"cache\": ");
    EXPECT_EQ(
        run_program({bin_path("ferryd"), "-t", "-S", "t1", "-m", s.mnt, "-F", s.dir / "bad.json"},
                    s.env())
            .status,
        1);
}

TEST(FerrydStart, BadConfigurationsExitWithStatusOne) {
    AgentSetup s;
    struct Case {
        std::string name, text, expect_in_err;
    };
    // An empty text stands for no file at all. For a value of the wrong type, the message has to
    // name the offending key.
    const Case cases[] = {
        {"missing file", "", "create config: No such file or directory"},
        {"syntax error", "{ \"cache\": ", "create config: Invalid argument"},
        {"not an object", "[1, 2]", "create config: Invalid argument"},
        {"string key holding a number", "{\"cache\": 5}", "cache"},
        {"unsigned key negative", "{\"cache\": \"/c\", \"log-level\": -1}", "log-level"},
        {"no cache", "{\"pidfile\": \"/tmp/x.pid\"}", "cachedir is not given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string conf = s.dir / "bad.json";
        // The cases share one path, so the file of the previous case has to go first. The result
        // is ignored because there may be nothing to remove.
        unlink(conf.c_str());
        if (!c.text.empty()) write_file(conf, c.text);
        const RunResult r =
            run_program({bin_path("ferryd"), "-d", "-S", "t1", "-m", s.mnt, "-F", conf}, s.env());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.expect_in_err), std::string::npos) << r.err;
    }
    // Without a cache folder the exit path still runs, and nothing is created.
    write_file(s.dir / "nocache.json", "{\"pidfile\": \"" + (s.dir / "p.pid") + "\"}");
    // Here the exit message is what matters: a start that fails this early still goes through the
    // common exit code.
    const RunResult r = run_program(
        {bin_path("ferryd"), "-d", "-S", "t1", "-m", s.mnt, "-F", s.dir / "nocache.json"}, s.env());
    EXPECT_NE(r.err.find("ferryd exiting..."), std::string::npos);
    EXPECT_FALSE(file_exists(s.dir / "p.pid"));
}

// Unset values are listed too, as null, each in its place.
TEST(FerrydStart, SummaryListsUnsetMembersAsNull) {
    AgentSetup s;
    write_file(s.dir / "sparse.json",
               "{\"cache\": \"" + s.cache + "\", \"pidfile\": \"" + s.pidfile + "\"}");
    const RunResult r = run_program(
        {bin_path("ferryd"), "-d", "-S", "t1", "-m", s.mnt, "-F", s.dir / "sparse.json"}, s.env());
    EXPECT_EQ(r.status, 1);  // no sync daemon socket: the start stops after the summary
    const nlohmann::ordered_json summary = summary_in(r.err);
    // An assertion rather than an expectation, because the comparison below means nothing if no
    // summary was found.
    ASSERT_TRUE(summary.is_object()) << r.err;
    // ordered_json keeps the members in the order they were read, so comparing the dump checks
    // names, values and order together. Without -y the latency shows its default of 30.
    EXPECT_EQ(summary.dump(),
              "{\"sid\":\"t1\",\"mode\":0,\"wait-refresh-folder-complete\":0,"
              "\"ferryd-sock\":null,\"syncagent-sock\":null,\"cache\":\"" +
                  s.cache + "\",\"log\":null,\"logging latency (seconds)\":30}");
}

// Under systemd standard error is the journal's stream: every line, each
// line of the summary included, carries its priority, and the time is left
// to the journal.
TEST(FerrydStart, OnTheJournalsStreamEveryLineCarriesItsPriority) {
    AgentSetup s;
    write_file(s.dir / "sparse.json",
               "{\"cache\": \"" + s.cache + "\", \"pidfile\": \"" + s.pidfile + "\"}");
    const std::string journal = s.dir / "journal";
    // The file must exist before stat, since its device and inode numbers go into the environment.
    write_file(journal, "");
    struct stat st;
    ASSERT_EQ(stat(journal.c_str(), &st), 0);
    auto env = s.env();
    // systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected. Giving the numbers
    // of this plain file makes it pass for the journal once standard error points at it.
    env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // The shell is needed only to point standard error at the file. Appending keeps the inode
    // announced above. The first argument after the script becomes $0, here the program, and the
    // rest become "$@"; exec replaces the shell, so the status is the program's own.
    const RunResult r =
        run_program({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>" + journal, bin_path("ferryd"), "-d",
                     "-S", "t1", "-m", s.mnt, "-F", s.dir / "sparse.json"},
                    env);
    EXPECT_EQ(r.status, 1);
    // The redirection bypasses r.err, so the log has to be read from the file.
    const std::string log = read_file(journal);
    std::istringstream in(log);
    size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines)
        EXPECT_THAT(line, testing::MatchesRegex("<[2-7]>.*")) << line;
    // The loop above would pass on an empty log; this count makes sure it had lines to check.
    EXPECT_GT(lines, 10u) << log;
    EXPECT_THAT(log,
                testing::ContainsRegex("\n<6>INFO main:[0-9]+ main ferryd exiting\\.\\.\\.\n"));
    // The failed start must log at least one error, with priority 3 where ordinary information has
    // 6.
    EXPECT_THAT(log, testing::ContainsRegex("\n<3>ERROR [a-z-]+:[0-9]+ "));
    const nlohmann::ordered_json summary = summary_in(log, "<6>");
    ASSERT_TRUE(summary.is_object()) << log;
    EXPECT_EQ(summary["sid"], "t1");
}

TEST(FerrydStart, SyncSocketPathLimit) {
    AgentSetup s;
    // The sync daemon's socket path must fit a Unix socket address.
    const std::string base = s.dir.path() + "/";
    // Pads the name so that the full path has exactly 108 characters: a base of 20 gets 88 of
    // them. The base must be shorter than 108, or the unsigned subtraction would wrap around.
    const std::string p108 = base + std::string(108 - base.size(), 's');
    s.write_conf(",\n  \"syncagent-sock\": \"" + p108 + "\"");
    const RunResult r = run_program(s.argv({"-d"}), s.env());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Socket name too long"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("global_init: "), std::string::npos);
    // The refusal comes before the pidfile is created, or at least leaves none behind.
    EXPECT_FALSE(file_exists(s.pidfile));

    // The same path less one character. A Unix socket address on Linux has 108 bytes for the path,
    // so 107 leaves room for the terminating zero and the start must succeed.
    const std::string p107 = p108.substr(0, 107);
    s.write_conf(",\n  \"syncagent-sock\": \"" + p107 + "\"");
    auto agent = s.start();
    ASSERT_TRUE(file_exists(s.sock)) << agent->err();
    EXPECT_EQ(s.stop(*agent), 0);
}

TEST(FerrydStart, ForegroundRunAndOrderlyExit) {
    AgentSetup s;
    // A fraction of a second, to show below that the value is kept as 0.5 and not rounded to a
    // whole number.
    auto agent = s.start({"-y", "0.5"});
    ASSERT_TRUE(file_exists(s.sock)) << agent->err();
    ASSERT_TRUE(wait_until([&] { return file_exists(s.pidfile); }));
    // In the foreground the process that was started is the agent itself, so both numbers agree.
    // As a daemon they would differ.
    EXPECT_EQ(std::stoi(read_file(s.pidfile)), agent->pid());
    EXPECT_EQ(s.stop(*agent), 0);
    EXPECT_FALSE(file_exists(s.pidfile));
    // Read after the stop, so that the lines written on the way out are included.
    const std::string err = agent->err();
    // The summary is the JSON document it was serialised as, pretty layout
    // and all: members in order, numbers as numbers.
    const nlohmann::ordered_json summary = summary_in(err);
    ASSERT_TRUE(summary.is_object()) << err;
    EXPECT_EQ(summary.dump(),
              "{\"sid\":\"t1\",\"mode\":0,\"wait-refresh-folder-complete\":0,"
              "\"ferryd-sock\":\"" +
                  s.sock + "\",\"syncagent-sock\":\"" + s.sync_sock + "\",\"cache\":\"" + s.cache +
                  "\",\"log\":\"" + s.dir / "ferryd.log" + "\",\"logging latency (seconds)\":0.5}");
    // Parsing discards white space, so the indentation is checked on the raw text.
    EXPECT_NE(err.find("\n    \"sid\": \"t1\",\n    \"mode\": 0,\n"), std::string::npos) << err;
    // Milestones from start to exit, in the order they must appear. The search is case-sensitive,
    // so "Exiting..." is not satisfied by the later "ferryd exiting...".
    std::vector<std::string> order{"cache_path=",      "\"sid\"",
                                   "create pidfile: ", "ferryd is starting...",
                                   "Listening...",     "SIGTERM caught: exit",
                                   "Exiting...",       "ferryd exiting..."};
    size_t at = 0;
    for (const auto& line : order) {
        // Each search begins where the previous text was found, so a line that appears only
        // earlier in the log counts as missing.
        const size_t found = err.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << err;
        at = found;
    }
    // In the foreground the records go to standard error: no log file is made and no closing
    // banner is written.
    EXPECT_EQ(err.find("log stop"), std::string::npos);
    EXPECT_FALSE(file_exists(s.dir / "ferryd.log"));
    // Debug lines stay hidden at the default level.
    EXPECT_EQ(err.find("adjust rlimit"), std::string::npos);
}

TEST(FerrydStart, CrossedLongOptionsForLevelAndKeptFiles) {
    AgentSetup s;
    // --log_num_keeps takes the level: 5 shows debug lines.
    auto a = s.start({"--log_num_keeps", "5"});
    // The first agent must be gone before the second starts, because both use the same setup with
    // its one pidfile and socket.
    EXPECT_EQ(s.stop(*a), 0);
    EXPECT_NE(a->err().find("adjust rlimit: nofile and fsize"), std::string::npos);
    // --log_level takes the kept-file count: the level stays at info.
    auto b = s.start({"--log_level", "5"});
    EXPECT_EQ(s.stop(*b), 0);
    // The debug line serves as the probe for the level: it showed above with level 5 and must be
    // absent here.
    EXPECT_EQ(b->err().find("adjust rlimit: nofile and fsize"), std::string::npos);
}

TEST(FerrydStart, PidfileHeldByAnotherProcess) {
    AgentSetup s;
    auto first = s.start();
    // Without this wait the second start could get to the pidfile first, and the test would depend
    // on timing.
    ASSERT_TRUE(wait_until([&] { return file_exists(s.pidfile); }));
    const RunResult second = run_program(s.argv({"-d"}), s.env());
    EXPECT_EQ(second.status, 1);
    // The losing start must not remove the winner's pidfile.
    EXPECT_TRUE(file_exists(s.pidfile));
    // The first agent must have survived the attempt and still exit normally.
    EXPECT_EQ(s.stop(*first), 0);
}

TEST(FerrydDaemon, LogsAndPidfileOfTheDaemon) {
    AgentSetup s;
    // No -d here, so the program detaches and its records go to the log files.
    const RunResult r = run_program(s.argv(), s.env());
    ASSERT_EQ(r.status, 0) << r.err;  // the parent returns once daemon() forked
    // The daemon is still starting when the parent returns, so its files are polled for.
    ASSERT_TRUE(wait_until([&] { return file_exists(s.pidfile) && file_exists(s.sock); }));
    const pid_t pid = std::stoi(read_file(s.pidfile));
    // Must hold before the signal is sent: kill with 0 or a negative number addresses process
    // groups, which could include the test itself.
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    ASSERT_TRUE(wait_until([&] { return !file_exists(s.pidfile); }));
    // The pidfile can disappear while the process is still closing its logs. Signal 0 sends
    // nothing and only tells whether the process exists; once it fails, the logs are complete and
    // can be read.
    ASSERT_TRUE(wait_until([&] { return kill(pid, 0) != 0; }));
    const std::string log = read_file(s.dir / "ferryd.log");
    // Each of the three logs has its own pair of banners, so each must have been both opened and
    // closed in order.
    for (const char* file : {"ferryd.log", "latency.log", "config.log"}) {
        const std::string text = read_file(s.dir / file);
        EXPECT_NE(text.find("================= log start ================="), std::string::npos)
            << file;
        EXPECT_NE(text.find("================= log stop ================="), std::string::npos)
            << file;
    }
    EXPECT_NE(log.find("ferryd is starting..."), std::string::npos);
    EXPECT_NE(read_file(s.dir / "config.log").find("\"sid\": \"t1\""), std::string::npos);
    // Records carry the source file without extension. The entry's own lines
    // carry main's name and lines, not a helper's.
    EXPECT_THAT(log, testing::ContainsRegex(" main:[0-9]+ main "));
    for (const char* file : {"ferryd.log", "latency.log", "config.log"}) {
        const std::string text = read_file(s.dir / file);
        // The pattern also fixes the level and the source position, which the plain text search
        // above leaves open.
        for (const char* line : {"log start", "log stop"})
            EXPECT_THAT(text,
                        testing::ContainsRegex(std::string(" INFO main:[0-9]+ main =+ ") + line))
                << file;
    }
    EXPECT_THAT(log, testing::ContainsRegex(" INFO main:[0-9]+ main ferryd exiting\\.\\.\\."));
    EXPECT_THAT(read_file(s.dir / "config.log"),
                testing::ContainsRegex(" INFO main:[0-9]+ confs_show \\{"));
    // In both logs the summary stays a JSON document.
    for (const char* file : {"ferryd.log", "config.log"})
        EXPECT_EQ(summary_in(read_file(s.dir / file)).value("sid", ""), "t1") << file;
}
