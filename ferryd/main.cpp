// ferryd entry: command line, configuration, logs, daemon, pidfile, global
// state, server loop, and the one exit path. Runs on the main thread, except
// the shutdown watchdog, a thread of its own during the teardown.
#include <getopt.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "agent.h"
#include "config-check.h"
#include "handover.h"
#include "notify.h"
#include "zbcommon/log.h"
#include "zbcommon/paths.h"
#include "zbcommon/process.h"

namespace {

// Brings the daemon up in a fixed order, serves until run_server returns, and takes it down again.
// main turns the command line into globals, loads the configuration from them, and only then opens
// logs, goes into the background, creates the pidfile and initialises the global state, because
// each step uses what the earlier ones set. Once the configuration exists, main leaves only
// through exit_path, which reads its settings before global_destroy and runs that call under a
// shutdown_watchdog. Either the main thread finishes the teardown, or the watchdog's thread ends
// the process at the deadline.
const char* progname = "ferryd";

void print_usage() {
    printf(
        "%s, %s\n"
        "\n"
        "required options:\n"
        "    -M   --mode                          mode\n"
        "    -m   --mountpoint                    mountpoint\n"
        "    -S   --sid                           sid\n"
        "    -W   --wait-refresh-folder-complete  wait for complete of refresh folder\n"
        "    -F   --config-file                   config file (%s/conf/cloud/<mode>_<sid>.json)\n"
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
        "\n",
        progname, FERRYD_DAEMONNAME, FERRYD_INSTALL_ROOT);
}

void print_version() {
    printf("%s v%s build %s (%s)\n", FERRYD_DAEMONNAME, FERRY_VERSION, FERRY_BUILD_STAMP,
           FERRY_COMMIT);
}

// The long forms of -k and -l are crossed on purpose: deployed scripts pass
// them that way.
const struct option long_options[] = {
    {"foreground", no_argument, nullptr, 'd'},
    {"mode", required_argument, nullptr, 'M'},
    {"wait-refresh-folder-complete", no_argument, nullptr, 'W'},
    {"mountpoint", required_argument, nullptr, 'm'},
    {"sid", required_argument, nullptr, 'S'},
    {"config-file", required_argument, nullptr, 'F'},
    {"log_size", required_argument, nullptr, 'z'},
    {"log_level", required_argument, nullptr, 'k'},
    {"log_num_keeps", required_argument, nullptr, 'l'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"check-config", no_argument, nullptr, 't'},
    {nullptr, 0, nullptr, 0},
};

struct run_options {
    bool foreground = false;
    bool check_only = false;  // -t: check the configuration, start nothing
};

// 0 when the options were read, 1 for an option not in the table.
int parse_options(int argc, char** argv, run_options* run) {
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "M:WS:F:y:m:z:k:l:dthv", long_options, nullptr)) != -1) {
        switch (c) {
            case 'M':
                g_zb_mode = static_cast<int>(strtol(optarg, nullptr, 10));
                break;
            case 'W':
                g_wait_refresh_folder_complete = 1;
                break;
            case 'S':
                g_sid = optarg;
                break;
            case 'm':
                g_mountpoint = optarg;
                break;
            case 'F':
                g_conffile = optarg;
                break;
            case 'y':
                g_logging_latency = strtod(optarg, nullptr);
                break;
            case 'z':
                g_zlog_size = strtol(optarg, nullptr, 10);
                break;
            case 'k':
                g_zlog_num_keep_logs = static_cast<int>(strtol(optarg, nullptr, 10));
                break;
            case 'l':
                g_zlog_level = static_cast<int>(strtol(optarg, nullptr, 10));
                break;
            case 'd':
                run->foreground = true;
                break;
            case 't':
                run->check_only = true;
                break;
            case 'h':
                print_usage();
                exit(0);
            case 'v':
                print_version();
                exit(0);
            default:
                fprintf(stderr, "Try `%s --help' for more information.\n", progname);
                return 1;
        }
    }
    return 0;
}

// May return null for an unset option, which callers have to handle. The text belongs to the
// configuration, so a caller that needs it beyond global_destroy must copy it, as exit_path does
// with the pidfile.
const char* opt_string(int opt) {
    return confs_string(g_confs, opt);
}

// Sizes come as 32-bit option values and are passed on sign-extended.
int64_t opt_size(int opt) {
    // The narrowing to 32 bits comes first so that the sign bit counts: 4294967295 becomes -1,
    // while 1048576 stays as it is. A direct cast to 64 bits would turn the first into a huge
    // positive size.
    return static_cast<int64_t>(static_cast<int32_t>(confs_unsigned(g_confs, opt)));
}

// Creates one log per row of the table and stops at the first failure, with -1. Logs created
// before that are not undone here; main goes to exit_path, whose zb_log_destroy runs in background
// mode, the only mode that calls this.
int create_logs() {
    struct category {
        int log, level, size, keep, type;
    };
    static const category categories[] = {
        {OPT_LOG, OPT_LOG_LEVEL, OPT_LOG_SIZE, OPT_NUM_KEEP_LOGS, KLOG_TYPE_GENERAL},
        {OPT_LATENCY_LOG, OPT_LATENCY_LOG_LEVEL, OPT_LATENCY_LOG_SIZE, OPT_LATENCY_NUM_KEEP_LOGS,
         KLOG_TYPE_LATENCY},
        {OPT_CONFIG_LOG, OPT_CONFIG_LOG_LEVEL, OPT_CONFIG_LOG_SIZE, OPT_CONFIG_NUM_KEEP_LOGS,
         KLOG_TYPE_CONFIG},
    };
    for (const category& c : categories) {
        if (zb_log_create(opt_string(c.log), static_cast<int>(confs_unsigned(g_confs, c.level)),
                          opt_size(c.size), static_cast<int>(confs_unsigned(g_confs, c.keep)),
                          c.type) != 0) {
            log_error("zb_log_create: %s", strerror(errno));
            return -1;
        }
    }
    return 0;
}

// Where a record of the entry is written in an operator's eyes: the line of
// main that asked for it, not the helper that writes it.
struct call_site {
    int line;
    const char* func;
};
// A macro, because __LINE__ and __func__ must expand where main writes it. Inside a helper
// function they would name the helper.
#define HERE (call_site{__LINE__, __func__})

// The message arguments are evaluated only when the handle lets INFO through, but the handle
// itself is evaluated twice, so pass one without side effects. The do-while makes the expansion a
// single statement, usable after an unbraced if.
#define log_info_at(site, handle, ...)                                                        \
    do {                                                                                      \
        if (zb_log_enabled((handle), KLOG_INFO))                                              \
            zb_log_msg((handle), KLOG_INFO, __FILE__, (site).line, (site).func, __VA_ARGS__); \
    } while (0)

void log_on_all_categories(call_site site, const char* text) {
    log_info_at(site, g_zc, "%s", text);
    log_info_at(site, g_latency_zc, "%s", text);
    log_info_at(site, g_config_zc, "%s", text);
}

void confs_show() {
    // The program's own text, laid out on several lines: it stays JSON.
    if (char* text = configuration_summary()) {
        ZB_LOG_LINES(g_zc, KLOG_INFO, "%s", text);
        ZB_LOG_LINES(g_config_zc, KLOG_INFO, "%s", text);
        free(text);
    }
}

// Bounds the teardown: a worker stuck in a call into a frozen filesystem or
// an exchange with a sync daemon that never answers cannot be waited for, so
// past the deadline the process ends without it. The pidfile goes last
// either way, so that it names a process for exactly as long as one is
// running.
class shutdown_watchdog {
  public:
    shutdown_watchdog(call_site site, unsigned seconds, int status, bool foreground,
                      const char* pidfile, int pidfd)
        : site_(site),
          seconds_(seconds),
          status_(status),
          foreground_(foreground),
          pidfile_(pidfile ? pidfile : ""),
          has_pidfile_(pidfile != nullptr),
          pidfd_(pidfd) {}
    ~shutdown_watchdog() { disarm(); }
    shutdown_watchdog(const shutdown_watchdog&) = delete;
    shutdown_watchdog& operator=(const shutdown_watchdog&) = delete;

    const char* pidfile() const { return has_pidfile_ ? pidfile_.c_str() : nullptr; }

    // Starts the deadline once; later calls change nothing.
    void arm() {
        if (seconds_ == 0 || thread_.joinable()) return;  // no bound, or running
        try {
            thread_ = std::thread([this] { watch(); });
        } catch (...) {
            log_error("shutdown watchdog not started: the teardown is unbounded");
        }
    }

    void disarm() {
        {
            // The flag changes under the mutex so that the wake-up cannot fall between the
            // watcher's check of done_ and its going to sleep. Without that, the join below could
            // last until the deadline.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cond_.notify_all();
        if (thread_.joinable()) thread_.join();  // returns unless the deadline fired
    }

  private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (cond_.wait_for(lock, std::chrono::seconds(seconds_), [this] { return done_; })) return;
        log_error("shutdown: workers still busy after %u seconds, exiting without them", seconds_);
        if (!foreground_)
            log_on_all_categories(site_, "================= log stop =================");
        pidfile_delete(pidfile(), pidfd_);
        // Straight to the kernel: the stuck threads hold state that must not be
        // freed under them, and no exit hook may run that waits for every
        // thread to stop (a leak checker would wait for ever on this one).
        syscall(SYS_exit_group, status_);
    }

    call_site site_;
    unsigned seconds_;
    int status_;
    bool foreground_;
    std::string pidfile_;
    bool has_pidfile_;
    int pidfd_;
    std::mutex mutex_;
    std::condition_variable cond_;
    // Guarded by mutex_; set once by disarm and not cleared again.
    bool done_ = false;
    std::thread thread_;
};

int exit_path(call_site site, int status, int pidfd, bool foreground) {
    notify_stopping();
    log_info_at(site, g_zc, "ferryd exiting...");
    // Read before global_destroy releases the configuration.
    const unsigned seconds = static_cast<unsigned>(confs_unsigned(g_confs, OPT_SHUTDOWN_TIMEOUT));
    shutdown_watchdog watchdog(site, seconds, status, foreground, opt_string(OPT_PIDFILE), pidfd);
    watchdog.arm();
    global_destroy();
    watchdog.disarm();
    if (!foreground) {
        log_on_all_categories(site, "================= log stop =================");
        zb_log_destroy();
    }
    pidfile_delete(watchdog.pidfile(), pidfd);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    progname = file_basename(argv[0]);
    g_logging_latency = 30.0;
    run_options run;

    if (parse_options(argc, argv, &run) != 0) return 1;
    const bool foreground = run.foreground;
    if (!g_sid || !g_mountpoint) {
        fprintf(stderr, "%s: sid or mountpoint is not given\n", progname);
        return 1;
    }
    g_syncagent_pidfile = get_syncagent_pidfile(ZB_MOUNT, g_sid);
    if (!g_syncagent_pidfile) {
        fprintf(stderr, "%s: zbsyncagent pidfile: %s\n", progname, strerror(errno));
        return 1;
    }
    g_confs = confs_create(g_conffile, 0, g_sid, IAM_FERRYD);
    if (!g_confs) {
        log_error("create config: %s", strerror(errno));
        return 1;
    }
    if (run.check_only) {
        const int status = check_configuration(progname, foreground);
        confs_destroy(g_confs);
        g_confs = nullptr;
        return status;
    }
    // What a service manager passed names this process: taken before a
    // daemon's fork could change that.
    handover_adopt_descriptors();
    g_cachedir = opt_string(OPT_CACHE);
    if (!g_cachedir) {
        errno = EINVAL;
        log_error("cachedir is not given: %s", strerror(errno));
        return exit_path(HERE, 1, 0, foreground);
    }
    log_info("cache_path=%s", g_cachedir);

    if (!foreground) {
        if (create_logs() != 0) return exit_path(HERE, 1, 0, foreground);
        log_on_all_categories(HERE, "================= log start =================");
        if (daemon(1, 1) != 0) {
            log_error("daemon: %s", strerror(errno));
            return exit_path(HERE, 1, 0, foreground);
        }
    }
    confs_show();

    log_debug("adjust rlimit: nofile and fsize");
    maxout_rlimit_nofile();
    maxout_rlimit_fsize();

    const char* pidfile = opt_string(OPT_PIDFILE);
    log_info("create pidfile: %s", pidfile ? pidfile : "(null)");
    int pidfd = pidfile_create(pidfile);
    if (pidfd < 0) {
        log_error("pidfile_create: %s", strerror(errno));
        return exit_path(HERE, 1, pidfd, foreground);
    }
    log_info("ferryd is starting...");
    if (global_init() != 0) {
        log_error("global_init: %s", strerror(errno));
        return exit_path(HERE, 1, pidfd, foreground);
    }
    run_server(opt_string(OPT_FERRYD_SOCKET));
    return exit_path(HERE, 0, pidfd, foreground);
}
