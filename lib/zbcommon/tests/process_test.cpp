// Pidfiles, lock probes, the sync daemon's pidfile path, rlimits, backtraces.
#include "zbcommon/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A missing file reads as "", the same as an empty one.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A child process that takes a lock on `path` and holds it until released.
class LockHolder {
  public:
    // On a local Linux filesystem flock and fcntl locks do not see each other, so each probe needs
    // a holder of its own kind. The holder is a separate process because fcntl locks belong to a
    // process and never conflict with its own.
    enum Kind { FLOCK, FCNTL };
    // `names`: what the child writes into the file once locked (nothing
    // when empty; "self" for its own pid).
    LockHolder(const std::string& path, Kind kind, const std::string& names = "") {
        // The child sends one byte through ready once its lock attempt is over. Nothing is ever
        // written to hold: closing its write end is the signal to let go.
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // Without this the child would keep a write end of hold open itself, never see end of
            // file, and leave release() stuck in waitpid.
            close(hold[1]);
            const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            int ok = fd >= 0;
            // LOCK_NB makes a lock that is already taken come back as 'n'; a blocking call would
            // hang the constructor.
            if (ok && kind == FLOCK) ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (ok && kind == FCNTL) {
                struct flock fl;
                // Zero l_start and l_len cover the file from its beginning to its end, however far
                // it grows.
                memset(&fl, 0, sizeof fl);
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                ok = fcntl(fd, F_SETLK, &fl) == 0;
            }
            if (ok && !names.empty()) {
                const std::string text =
                    (names == "self" ? std::to_string(getpid()) : names) + "\n";
                // Truncating first keeps the tail of longer old content from surviving. This comes
                // before the ready byte, so the text is complete when the constructor returns.
                ok = ftruncate(fd, 0) == 0 &&
                     pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
            }
            const char c = ok ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(2);
            char buf;
            // Blocks until the parent closes its end, then read returns 0. The lock is dropped by
            // the exit, and _exit skips the atexit handlers and stdio buffers inherited from the
            // test process.
            while (read(hold[0], &buf, 1) > 0) {
            }
            _exit(ok ? 0 : 1);
        }
        // With the parent's copy closed, a child that dies early gives end of file on ready, and
        // locked_ stays false.
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        char c = 0;
        locked_ = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~LockHolder() { release(); }
    bool locked() const { return locked_; }
    pid_t pid() const { return pid_; }
    // Can be called again, as the destructor does after an explicit release, because hold_ doubles
    // as the "still held" flag. The close must come before waitpid, or both sides would wait for
    // each other. Once waitpid returns the child is gone and so is its lock.
    void release() {
        if (hold_ < 0) return;
        close(hold_);
        hold_ = -1;
        int status;
        waitpid(pid_, &status, 0);
    }

  private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool locked_ = false;
};

class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/process_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Only the name is set; each test decides whether the file exists beforehand.
        path_ = dir_ + "/ferryd.pid";
    }
    void TearDown() override {
        // The environment belongs to the whole process, so a value set by one test would otherwise
        // reach the next.
        unsetenv("ZB_RUN_DIR");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_, path_;
};

TEST_F(ProcessTest, PidfileLifecycle) {
    // Longer than the new content on purpose: an overwrite without truncation would leave part of
    // this line behind.
    std::ofstream(path_) << "999999999 stale and longer than a pid\n";
    const int fd = pidfile_create(path_.c_str());
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(slurp(path_), std::to_string(getpid()) + "\n");
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);  // 0644 (from the stale file's umask here)
    // A program started later would otherwise inherit the open file, and with it the flock, and
    // keep the pidfile locked after this process ends.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(pidfile_flock_locked(path_.c_str()));

    // A second create, even in this process, does not get the lock.
    errno = 0;
    // flock belongs to the open file description, so a second open conflicts even within one
    // process. The loser must also leave the content alone, which the slurp below checks.
    EXPECT_EQ(pidfile_create(path_.c_str()), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(slurp(path_), std::to_string(getpid()) + "\n");

    EXPECT_EQ(pidfile_delete(path_.c_str(), fd), 0);
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
    EXPECT_FALSE(pidfile_flock_locked(path_.c_str()));

    // Deleting again: the descriptor is no longer ours.
    errno = 0;
    EXPECT_EQ(pidfile_delete(path_.c_str(), fd), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(ProcessTest, NewPidfileHasMode0644) {
    // With no umask the file shows the mode that was asked for. The old mask is put back before
    // the assertions, since a failing ASSERT leaves the test at once.
    const mode_t old = umask(0);
    const int fd = pidfile_create(path_.c_str());
    umask(old);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(pidfile_delete(path_.c_str(), fd), 0);
}

TEST_F(ProcessTest, PidfileHeldByAnotherProcess) {
    std::ofstream(path_) << "12345\n";
    LockHolder holder(path_, LockHolder::FLOCK);
    ASSERT_TRUE(holder.locked());

    errno = 0;
    EXPECT_EQ(pidfile_create(path_.c_str()), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(slurp(path_), "12345\n");  // not truncated
    EXPECT_TRUE(pidfile_flock_locked(path_.c_str()));

    // Descriptors this process did not lock through pidfile_create.
    const int foreign = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(foreign, 0);
    // 0 is normally open but is no pidfile, -1 is invalid, 12345 is normally not open, and foreign
    // refers to the very file in question. Even that last one is refused: only a descriptor handed
    // out by pidfile_create counts.
    for (int fd : {0, -1, foreign, 12345}) {
        errno = 0;
        EXPECT_EQ(pidfile_delete(path_.c_str(), fd), -1) << fd;
        EXPECT_EQ(errno, EBADF) << fd;
        EXPECT_TRUE(fs::exists(path_));
    }
    EXPECT_GE(fcntl(foreign, F_GETFD), 0);  // left open
    close(foreign);

    holder.release();
    // No wait is needed here, because release() has already reaped the child.
    EXPECT_FALSE(pidfile_flock_locked(path_.c_str()));
    const int fd = pidfile_create(path_.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(slurp(path_), std::to_string(getpid()) + "\n");
    EXPECT_EQ(pidfile_delete(path_.c_str(), fd), 0);
}

// After the unlink the name refers to a new file, while fd still holds the old one. Deletion then
// succeeds and closes fd, but must not remove a pidfile that belongs to someone else.
TEST_F(ProcessTest, DeleteLeavesAFileThatReplacedOurs) {
    const int fd = pidfile_create(path_.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    std::ofstream(path_) << "other\n";
    EXPECT_EQ(pidfile_delete(path_.c_str(), fd), 0);
    EXPECT_EQ(slurp(path_), "other\n");
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(ProcessTest, CreateFailures) {
    errno = 0;
    EXPECT_EQ(pidfile_create(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // A missing parent directory is not created.
    EXPECT_EQ(pidfile_create((dir_ + "/missing/x.pid").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(pidfile_delete(nullptr, 0), -1);
    // With a null path and a descriptor that is not ours, it is the descriptor that is reported.
    EXPECT_EQ(errno, EBADF);
}

TEST_F(ProcessTest, FlockProbe) {
    EXPECT_FALSE(pidfile_flock_locked(path_.c_str()));  // missing
    // Missing and null paths count as "not locked", so the result alone does not say whether a
    // pidfile exists.
    EXPECT_FALSE(pidfile_flock_locked(nullptr));
    std::ofstream(path_) << "1\n";
    EXPECT_FALSE(pidfile_flock_locked(path_.c_str()));
    {
        // The inner scope matters: the destructor at its closing brace releases the lock before
        // the next probe.
        LockHolder holder(path_, LockHolder::FLOCK);
        ASSERT_TRUE(holder.locked());
        EXPECT_TRUE(pidfile_flock_locked(path_.c_str()));
        EXPECT_FALSE(pidfile_fctnl_locked(path_.c_str()));
    }
    EXPECT_FALSE(pidfile_flock_locked(path_.c_str()));
    // The probe leaves no lock behind.
    const int fd = pidfile_create(path_.c_str());
    // Had a probe kept the lock it tried, this create would fail with EWOULDBLOCK.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pidfile_delete(path_.c_str(), fd), 0);
}

TEST_F(ProcessTest, FcntlProbe) {
    EXPECT_FALSE(pidfile_fctnl_locked(path_.c_str()));  // missing
    EXPECT_FALSE(pidfile_fctnl_locked(nullptr));
    std::ofstream(path_) << "1\n";
    EXPECT_FALSE(pidfile_fctnl_locked(path_.c_str()));
    {
        // The mirror image of the flock case: the fcntl probe sees this lock and the flock probe
        // does not.
        LockHolder holder(path_, LockHolder::FCNTL);
        ASSERT_TRUE(holder.locked());
        EXPECT_TRUE(pidfile_fctnl_locked(path_.c_str()));
        EXPECT_FALSE(pidfile_flock_locked(path_.c_str()));
    }
    EXPECT_FALSE(pidfile_fctnl_locked(path_.c_str()));
}

// The holder is found from what the file names when that is a live
// process, from the kernel's lock list otherwise.
TEST_F(ProcessTest, LockHolderOfEachKindOfLock) {
    EXPECT_EQ(pidfile_lock_holder(path_.c_str()), 0);  // missing
    std::ofstream(path_) << getpid() << "\n";
    // A live pid in the file is not enough; without a lock the answer is 0.
    EXPECT_EQ(pidfile_lock_holder(path_.c_str()), 0);  // named, but not locked
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    // Reaping matters: until then the child is a zombie and its pid still counts as existing.
    waitpid(dead, nullptr, 0);
    // "12ab" starts with digits, and taking it as pid 12 would name an unrelated process. In the
    // rows other than "self" the file gives no usable pid, so the answer has to come from the lock
    // itself.
    const struct {
        LockHolder::Kind kind;
        std::string names;
    } cases[] = {
        {LockHolder::FLOCK, "self"},
        {LockHolder::FLOCK, ""},                    // not written yet
        {LockHolder::FLOCK, std::to_string(dead)},  // stale
        {LockHolder::FLOCK, "12ab"},
        {LockHolder::FCNTL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names + (c.kind == LockHolder::FLOCK ? " flock" : " fcntl"));
        // Where the child writes a name, the "1" is gone before the probe runs; where it writes
        // none, the file starts and stays empty.
        std::ofstream(path_, std::ios::trunc) << (c.names.empty() ? "" : "1\n");
        LockHolder holder(path_, c.kind, c.names);
        ASSERT_TRUE(holder.locked());
        EXPECT_EQ(pidfile_lock_holder(path_.c_str()), holder.pid());
    }
}

// The path is the run directory, "/zbsyncagent_", the sid and ".pid". An empty ZB_RUN_DIR counts
// as unset and falls back to /var/run. The sid has to be a single usable path component, so "",
// ".", ".." and anything with a slash are refused, while "..a" is an ordinary name. Kinds 1 and -1
// are refused too.
TEST_F(ProcessTest, SyncagentPidfilePath) {
    const struct {
        const char* run_dir;  // null: unset
        int kind;
        const char* sid;
        const char* path;  // null: refused with EINVAL
    } cases[] = {
        {nullptr, ZB_MOUNT, "abc", "/var/run/zbsyncagent_abc.pid"},
        {"/tmp/run", ZB_MOUNT, "abc", "/tmp/run/zbsyncagent_abc.pid"},
        {"", ZB_MOUNT, "abc", "/var/run/zbsyncagent_abc.pid"},
        {"/tmp/run", ZB_MOUNT, "..a", "/tmp/run/zbsyncagent_..a.pid"},
        {"/tmp/run", ZB_MOUNT, ".hidden", "/tmp/run/zbsyncagent_.hidden.pid"},
        {"/tmp/run", ZB_MOUNT, "", nullptr},
        {"/tmp/run", ZB_MOUNT, "a/b", nullptr},
        {"/tmp/run", ZB_MOUNT, "/", nullptr},
        {"/tmp/run", ZB_MOUNT, ".", nullptr},
        {"/tmp/run", ZB_MOUNT, "..", nullptr},
        {"/tmp/run", ZB_MOUNT, nullptr, nullptr},
        {"/tmp/run", 1, "abc", nullptr},
        {"/tmp/run", -1, "abc", nullptr},
    };
    for (const auto& tc : cases) {
        if (tc.run_dir)
            setenv("ZB_RUN_DIR", tc.run_dir, 1);
        else
            unsetenv("ZB_RUN_DIR");
        errno = 0;
        char* got = get_syncagent_pidfile(tc.kind, tc.sid);
        if (tc.path) {
            ASSERT_NE(got, nullptr) << (tc.sid ? tc.sid : "(null)");
            EXPECT_STREQ(got, tc.path);
        } else {
            EXPECT_EQ(got, nullptr) << (tc.sid ? tc.sid : "(null)");
            EXPECT_EQ(errno, EINVAL);
        }
        // Also reached with null after a refusal, where free does nothing.
        free(got);
    }
}

// Raising a soft limit up to the hard one needs no privilege. The change lasts for the rest of the
// process, so tests that run later see it too.
TEST(ProcessLimits, MaxoutRaisesSoftToHard) {
    EXPECT_EQ(maxout_rlimit_nofile(), 0);
    EXPECT_EQ(maxout_rlimit_fsize(), 0);
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &rl), 0);
    EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
}

// A signal handler receives just the signal number, so the descriptor has to reach it through a
// global.
int g_backtrace_fd = -1;
void on_usr1(int) {
    dump_backtrace_fd(g_backtrace_fd);
}

// Reads until end of file, so the write ends of the pipe must be closed beforehand or this blocks.
std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

TEST(ProcessBacktrace, ToStandardError) {
    testing::internal::CaptureStderr();
    dump_backtrace();
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 is a "starts with" test: it can match only at the very beginning.
    EXPECT_EQ(err.rfind("backtrace of pid " + std::to_string(getpid()) + ", thread ", 0), 0u)
        << err;
    EXPECT_GE(std::count(err.begin(), err.end(), '\n'), 3) << err;
}

TEST(ProcessBacktrace, FromASignalHandler) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Set before the handler is installed, so the handler never runs with -1.
    g_backtrace_fd = fds[1];
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    // raise returns after the handler has finished, so the whole trace is in the pipe by then.
    // Nobody reads during the call, which means the trace has to fit in the pipe's buffer.
    raise(SIGUSR1);
    sigaction(SIGUSR1, &old, nullptr);
    close(fds[1]);
    g_backtrace_fd = -1;
    const std::string text = read_all(fds[0]);
    close(fds[0]);
    EXPECT_EQ(text.rfind("backtrace of pid ", 0), 0u) << text;
    // The heading and at least two more lines.
    EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

}  // namespace
