/*
 * Runs helper programs as child processes for tests and follows them through a pipe on their
 * standard output. The start functions build an argument list, fork and exec the program, and
 * return a handle once a line beginning with "ready" has arrived. Waiting for a line is what reads
 * the pipe, and it also collects the child's wait status when the output ends. Stopping signals
 * the child, reaps it, closes the pipe and detaches a mount left behind. The remaining functions
 * look up or detach mounts and tell whether FUSE tests can run here.
 */
#include "standins/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// State of one child. The handle owns the read end of the pipe and the duty to reap pid;
// standin_destroy settles both before the memory goes.
struct standin {
    pid_t pid = -1;
    // Set to -1 once closed, which standin_wait_line takes as the end of the child's output.
    int out_fd = -1;
    // Once set, pid must not be signalled or waited for again, because the system may have given
    // the number to another process.
    bool reaped = false;
    int status = 0;
    std::string name;
    // Filled in by zbfs_standin_start alone; while it is empty, standin_stop looks for no mount.
    std::string mountpoint;
    std::string pending;  // output not yet ended by a newline
    std::vector<std::string> lines;
};

namespace {

using clock_type = std::chrono::steady_clock;

// Sets errno after printing, since fprintf may change it, and returns -1 so that callers can
// return its result directly.
int fail(int err, const std::string& what) {
    fprintf(stderr, "standin harness: %s: %s\n", what.c_str(), strerror(err));
    errno = err;
    return -1;
}

bool has_line(const standin_t* s, const char* prefix) {
    for (const std::string& line : s->lines)
        if (line.compare(0, strlen(prefix), prefix) == 0) return true;
    return false;
}

// Reads what the child wrote; false at its end of output.
bool read_output(standin_t* s) {
    char buf[4096];
    ssize_t n = read(s->out_fd, buf, sizeof(buf));
    // An interrupted read is not the end of output; the caller simply polls again.
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    s->pending.append(buf, static_cast<size_t>(n));
    // A read may end inside a line. If "rea" arrives first and "dy\nsyn" next, the line "ready" is
    // stored and "syn" waits in pending for its newline.
    for (size_t nl; (nl = s->pending.find('\n')) != std::string::npos;) {
        s->lines.push_back(s->pending.substr(0, nl));
        s->pending.erase(0, nl + 1);
    }
    return true;
}

// Collects the child's wait status once and remembers it, so that later calls return true without
// a system call. With block false it returns false while the child still runs.
bool reap(standin_t* s, bool block) {
    if (s->reaped) return true;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(s->pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // ECHILD means there is no such child left to wait for, so the wait is over as well; the
    // status then stays 0.
    if (r == s->pid || (r < 0 && errno == ECHILD)) {
        s->reaped = true;
        s->status = status;
    }
    return s->reaped;
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

// Returns 0 or a negative errno value; the handle is filled in only on success.
int spawn(const char* const argv[], standin_t* s) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of programs started later. The copy that dup2 makes
    // on standard output does not carry the flag and survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(fds[0]);
        close(fds[1]);
        return -e;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before prctl took effect would send no signal any more. The changed
        // parent pid reveals that case, and the child ends itself.
        if (getppid() != parent) _exit(127);
        if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    // The parent must give up its copy of the write end, or reading would not reach the end of
    // output when the child exits.
    close(fds[1]);
    s->pid = pid;
    s->out_fd = fds[0];
    return 0;
}

std::string command_text(const char* const argv[]) {
    std::string text;
    for (const char* const* a = argv; *a; ++a) text += (text.empty() ? "" : " ") + std::string(*a);
    return text;
}

}  // namespace

std::string standin_last_line(const standin_t* s, const char* prefix) {
    for (auto it = s->lines.rbegin(); it != s->lines.rend(); ++it)
        if (it->compare(0, strlen(prefix), prefix) == 0) return *it;
    return "";
}

const char* standin_program(const char* name) {
    static thread_local std::string path;
    path = std::string(FERRY_BIN_DIR) + "/" + name;
    return path.c_str();
}

// Alternates between searching the stored lines and reading more output. Since the search comes
// first, a line that has already arrived succeeds even with a timeout of 0.
int standin_wait_line(standin_t* s, const char* prefix, int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (!has_line(s, prefix)) {
        if (s->out_fd < 0)
            return fail(ECHILD,
                        s->name + " " + describe_status(s->status) + " before \"" + prefix + "\"");
        // Computed anew in each round from a fixed deadline, so that a child printing other lines
        // cannot stretch the wait.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now())
                .count();
        if (left <= 0) return fail(ETIMEDOUT, s->name + ": no \"" + prefix + "\" line");
        struct pollfd p = {s->out_fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno != EINTR) return fail(errno, "poll");
        // At the end of output the child is reaped here, so that the next round can report how it
        // ended. The lines read before are still searched first.
        if (n > 0 && !read_output(s)) {
            close(s->out_fd);
            s->out_fd = -1;
            reap(s, true);
        }
    }
    return 0;
}

int standin_start(const char* const argv[], int timeout_ms, standin_t** out) {
    auto s = std::make_unique<standin>();
    s->name = argv[0];
    if (int rc = spawn(argv, s.get())) return fail(-rc, "start " + command_text(argv));
    if (standin_wait_line(s.get(), "ready", timeout_ms) != 0) {
        // Kept aside because printing and destroying the handle may both change errno.
        int e = errno;
        fprintf(stderr, "standin harness: command was: %s\n", command_text(argv).c_str());
        standin_destroy(s.release());
        errno = e;
        return -1;
    }
    *out = s.release();
    return 0;
}

namespace {

// Leaves the option out when its value is null. The vector keeps the pointers without copying, so
// the strings must live until the exec.
void add(std::vector<const char*>* argv, const char* opt, const char* value) {
    if (!value) return;
    argv->push_back(opt);
    argv->push_back(value);
}

void add_extra(std::vector<const char*>* argv, const char* const* extra) {
    for (const char* const* e = extra; e && *e; ++e) argv->push_back(*e);
}

}  // namespace

int zbfs_standin_start(const zbfs_standin_args_t* a, int timeout_ms, standin_t** out) {
    if (!a || !a->mountpoint || !a->cachedir) return fail(EINVAL, "zbfs_standin_start");
    std::string power = std::to_string(a->chunk_power);
    // Copied into a local string, because the text behind standin_program's result changes with
    // the next call on this thread.
    std::string program = standin_program("zbfs-standin");
    std::vector<const char*> argv = {program.c_str()};
    add(&argv, "--mount", a->mountpoint);
    add(&argv, "--cache", a->cachedir);
    add(&argv, "--agent-sock", a->agent_sock);
    add(&argv, "--command-log", a->command_log);
    if (a->chunk_power >= 0) add(&argv, "--chunk-power", power.c_str());
    add_extra(&argv, a->extra);
    argv.push_back(nullptr);
    if (standin_start(argv.data(), timeout_ms, out) != 0) return -1;
    (*out)->mountpoint = a->mountpoint;
    return 0;
}

int syncagent_standin_start(const syncagent_standin_args_t* a, int timeout_ms, standin_t** out) {
    if (!a || !a->sock || !a->agent_sock || !a->cloud || (!a->pidfile && !a->sid))
        return fail(EINVAL, "syncagent_standin_start");
    std::string program = standin_program("zbsyncagent-standin");
    std::vector<const char*> argv = {program.c_str()};
    add(&argv, "--sock", a->sock);
    add(&argv, "--agent-sock", a->agent_sock);
    add(&argv, "--cloud", a->cloud);
    add(&argv, "--pidfile", a->pidfile);
    if (!a->pidfile) add(&argv, "--sid", a->sid);
    add(&argv, "--request-log", a->request_log);
    add_extra(&argv, a->extra);
    argv.push_back(nullptr);
    return standin_start(argv.data(), timeout_ms, out);
}

pid_t standin_pid(const standin_t* s) {
    return s ? s->pid : -1;
}

// Brings the child to its end in steps: look whether it has gone, ask with SIGTERM, poll every 5
// ms until the deadline, then SIGKILL and a blocking wait. A second call finds reaped set, out_fd
// at -1 and no mount, and returns the stored status again.
int standin_stop(standin_t* s, int timeout_ms, int* status) {
    if (!s) return fail(EINVAL, "standin_stop");
    if (!reap(s, false)) {
        kill(s->pid, SIGTERM);
        auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        while (!reap(s, false) && clock_type::now() < deadline) usleep(5000);
        // One more look after the deadline, so that a child that ended during the last sleep is
        // not reported as ignoring the signal.
        if (!reap(s, false)) {
            fprintf(stderr, "standin harness: %s ignored SIGTERM, killing it\n", s->name.c_str());
            kill(s->pid, SIGKILL);
            reap(s, true);
        }
    }
    if (s->out_fd >= 0) {
        close(s->out_fd);
        s->out_fd = -1;
    }
    if (!s->mountpoint.empty() && standin_is_mounted(s->mountpoint.c_str())) {
        fprintf(stderr, "standin harness: %s left %s mounted, detaching it\n", s->name.c_str(),
                s->mountpoint.c_str());
        standin_unmount(s->mountpoint.c_str());
    }
    if (status) *status = s->status;
    return 0;
}

void standin_destroy(standin_t* s) {
    std::unique_ptr<standin> owned(s);
    if (owned) standin_stop(owned.get(), 5000, nullptr);
}

bool standin_is_mounted(const char* mountpoint) {
    char resolved[PATH_MAX];
    // The kernel lists resolved paths, so symbolic links are resolved before comparing; if that
    // fails, the path is compared as given.
    std::string want = realpath(mountpoint, resolved) ? resolved : mountpoint;
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        // The fifth field of a mountinfo line is the mount point.
        fields >> id >> parent >> dev >> root >> point;
        if (point == want) return true;
    }
    return false;
}

int standin_unmount(const char* mountpoint) {
    const char* argv[] = {"fusermount3", "-u", "-z", mountpoint, nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        // Complaints of fusermount3 are hidden because umount2 is tried next.
        if (devnull >= 0) dup2(devnull, STDERR_FILENO);
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    // An exit status of 0 is not enough: the path must also be gone from the mount table,
    // otherwise umount2 gets its turn.
    if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !standin_is_mounted(mountpoint))
        return 0;
    // A path that is not mounted in the end counts as success, whichever step achieved it.
    if (umount2(mountpoint, MNT_DETACH) == 0 || !standin_is_mounted(mountpoint)) return 0;
    return fail(errno, std::string("unmount ") + mountpoint);
}

bool standin_fuse_usable(char* why, size_t n) {
    // Stores the reason, cut to the caller's buffer, and returns false so that each check can
    // return it directly.
    auto no = [&](const char* reason) {
        snprintf(why, n, "%s", reason);
        return false;
    };
    if (geteuid() != 0)
        return no("not running as root (the trusted.* attributes need CAP_SYS_ADMIN)");
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return no("/dev/fuse cannot be opened");
    close(fd);
    std::ifstream fs("/proc/filesystems");
    std::string line;
    bool known = false;
    while (std::getline(fs, line)) known = known || line.find("\tfuse") != std::string::npos;
    if (!known) return no("the kernel has no fuse file system type");
    if (access(standin_program("zbfs-standin"), X_OK) != 0)
        return no("zbfs-standin was not built (no libfuse3)");
    return true;
}

bool standin_privileged_required(void) {
    const char* v = getenv("FERRY_REQUIRE_PRIVILEGED");
    return v && strcmp(v, "1") == 0;
}
