// ferryctl entry: command line, one status request to the agent, output and
// exit status. Main thread only.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "send2ferryd.h"
#include "send2server.h"
#include "zbcommon/paths.h"
#include "zbcommon/raii.h"
#include "zbpacket/krpc.h"

namespace {

const char* const title = "Zenbrook:ferryctl";
// Replaced in main by the base name of argv[0] when there is one, so messages carry the name the
// program was started under.
const char* progname = "ferryctl";
// Set only by -S; there is no default socket.
const char* g_sock_path = nullptr;

// Attribute names used when -g or -G is given without -n, one for each option.
const char* const default_syncagent_xattr = "trusted.zb.processing_files_count";
const char* const default_fuse_xattr = "trusted.zb.mountopt";

void print_usage() {
    printf(
        "%s, %s\n"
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
        "\n",
        progname, title);
}

void print_version() {
    printf("%s v%s build %s (%s)\n", title, FERRY_VERSION, FERRY_BUILD_STAMP, FERRY_COMMIT);
}

// Each entry has a null flag pointer, so getopt_long returns the short letter and one switch in
// main serves both spellings. A new option needs its letter here, in the short option string and
// in the switch. The all-zero entry ends the table.
const struct option long_options[] = {
    {"sock", required_argument, nullptr, 'S'},
    {"dump-queues", no_argument, nullptr, 'q'},
    {"dump-downloaddb", no_argument, nullptr, 'd'},
    {"getxattr-from-zbsyncagent", no_argument, nullptr, 'g'},
    {"getxattr-from-zbfs", no_argument, nullptr, 'G'},
    {"xattr-name", required_argument, nullptr, 'n'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"metrics", no_argument, nullptr, 'm'},
    {"dump-inflight", no_argument, nullptr, 'D'},
    {"timeout", required_argument, nullptr, 't'},
    {nullptr, 0, nullptr, 0},
};

// The longest time limit -t takes, seconds (a day).
constexpr long kMaxTimeout = 86400;

// Seconds from the text of -t, or 0 when it is not a whole number from 1 to
// kMaxTimeout.
int parse_timeout(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long n = strtol(text, &end, 10);
    // errno is cleared beforehand because strtol sets it on overflow but doesn't reset it on
    // success. The pointer tests refuse empty text and trailing characters, so "30s" fails while
    // "30" gives 30. The upper bound also makes the narrowing to int lossless, and 0 stays free to
    // mean refusal.
    if (errno != 0 || end == text || *end != '\0' || n < 1 || n > kMaxTimeout) return 0;
    return static_cast<int>(n);
}

// What a failed exchange says about the agent behind `sock`, for the line
// that names the socket.
std::string explain_failure(const char* sock, int err, int seconds) {
    // Comes before the error number is looked at, since without a path no other explanation
    // applies; it also keeps a null pointer out of the stat and string code below.
    if (!sock || !*sock) return "no socket given: name the agent's socket with -S";
    std::string why;
    struct stat st;
    switch (err) {
        case ENOENT:
            why =
                "no agent: nothing at this path (is ferryd running, and is this its "
                "ferryd-sock?)";
            break;
        case ECONNREFUSED:
            // A refused connection can mean a path that isn't a socket or a socket nobody listens
            // on, and only the file type tells them apart. If stat itself fails, the second text
            // is used.
            if (stat(sock, &st) == 0 && !S_ISSOCK(st.st_mode))
                why = "not a socket";
            else
                why = "stale socket: no agent listens on it (the agent that made it has ended)";
            break;
        case ETIMEDOUT:
            why = "no answer within " + std::to_string(seconds) +
                  (seconds == 1 ? " second" : " seconds");
            break;
        case EACCES:
        case EPERM:
            why = "permission denied (root, the agent's user and its socket-group may connect)";
            break;
        case EBADMSG:
        case EINVAL:
            why = std::string("an answer that is not the agent's (") + strerror(err) + ")";
            break;
        case EMSGSIZE:
            why = "an answer larger than ferryctl takes";
            break;
        case ECONNRESET:
        case EPIPE:
            why =
                "the agent closed the connection without an answer (it refuses peers it does "
                "not serve: see its log)";
            break;
        default:
            why = strerror(err);
            break;
    }
    return std::string(sock) + ": " + why;
}

// The exchange is bounded by its own time limit; this bounds what that
// limit does not cover (a connect to an agent whose backlog is full waits on
// its own), a second later, with the same lines a time-out prints.
char g_alarm_lines[1024];
// Bytes of g_alarm_lines to write, without the terminating null. It is set before the alarm is
// armed, so the handler has nothing to compute.
size_t g_alarm_len = 0;

// Runs as a signal handler, possibly in the middle of a library call, so it uses only write and
// _exit, which are allowed there. Formatting, allocation or stdio could deadlock or corrupt state,
// which is why arm_backstop prepares the text in advance.
void on_alarm(int) {
    ssize_t w = write(STDERR_FILENO, g_alarm_lines, g_alarm_len);
    (void)w;
    _exit(EXIT_FAILURE);
}

// Builds the message, then installs the handler, then starts the timer; a signal before the first
// two steps were done would find no text or the default action. A null socket is fine, as
// explain_failure has a text for it.
void arm_backstop(int op, const char* sock, int seconds) {
    const int n =
        snprintf(g_alarm_lines, sizeof g_alarm_lines, "op=%d: %s\n%s: %s\n", op,
                 strerror(ETIMEDOUT), progname, explain_failure(sock, ETIMEDOUT, seconds).c_str());
    // snprintf returns the length the full text would need, not what it stored: a result of 1500
    // is cut to 1023, the characters that fit beside the null. A negative result means nothing is
    // written.
    g_alarm_len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof g_alarm_lines - 1);
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    // With the default limit of 180 the signal comes after 181 seconds, so the exchange's own
    // time-out gets to report first.
    alarm(static_cast<unsigned>(seconds) + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 0 && argv[0] && *argv[0]) progname = file_basename(argv[0]);

    int op = 0;  // none chosen: nothing is sent
    const char* xattr_name = nullptr;
    int seconds = SEND2SERVER_TIMEOUT;

    opterr = 0;  // the only diagnostic of a bad option is the hint below
    int c;
    // A colon after a letter marks an option that needs an argument. Request options just
    // overwrite op, so with several of them the last one wins and one request is sent.
    while ((c = getopt_long(argc, argv, "S:qdgGn:hvmDt:", long_options, nullptr)) != -1) {
        switch (c) {
            case 'S':
                g_sock_path = optarg;
                break;
            case 'q':
                op = KRPC_FS_API_DUMP_QUEUES;
                break;
            case 'd':
                op = KRPC_FS_API_DUMP_DOWNLOADDB;
                break;
            case 'm':
                op = KRPC_FERRY_API_METRICS;
                break;
            case 'D':
                op = KRPC_FERRY_API_DUMP_INFLIGHT;
                break;
            case 'g':
                op = KRPC_FS_API_GETXATTR_FROM_SYNCAGENT;
                break;
            case 'G':
                op = KRPC_FS_API_GETXATTR_FROM_FUSE;
                break;
            case 'n':
                xattr_name = optarg;
                break;
            case 't':
                // Zero is never a valid limit, so it can serve as the refusal value; parsing stops
                // before anything is sent.
                seconds = parse_timeout(optarg);
                if (seconds == 0) {
                    fprintf(stderr, "%s: -t %s: not a number of seconds from 1 to %ld\n", progname,
                            optarg, kMaxTimeout);
                    return EXIT_FAILURE;
                }
                break;
            case 'h':
                print_usage();
                return EXIT_FAILURE;
            case 'v':
                print_version();
                break;
            default:
                fprintf(stderr, "Try `%s --help' for more information.\n", progname);
                return EXIT_FAILURE;
        }
    }

    // The strings set below are literals or point into argv, so they outlive the exchange as the
    // request requires. Dump and metrics requests leave both null.
    send2ferryd_t request = {nullptr, nullptr};
    switch (op) {
        case KRPC_FS_API_GETXATTR_FROM_SYNCAGENT:
            // Both attribute reads ask about the root path; only the attribute name can be chosen
            // on the command line.
            request.file_path = "/";
            request.xattr_name = xattr_name ? xattr_name : default_syncagent_xattr;
            break;
        case KRPC_FS_API_GETXATTR_FROM_FUSE:
            request.file_path = "/";
            request.xattr_name = xattr_name ? xattr_name : default_fuse_xattr;
            break;
        case KRPC_FS_API_DUMP_DOWNLOADDB:
        case KRPC_FS_API_DUMP_QUEUES:
        case KRPC_FERRY_API_METRICS:
        case KRPC_FERRY_API_DUMP_INFLIGHT:
            break;
        default:
            // Reached when no request option was given, op still being 0. A new request also needs
            // a case above, or it would end here with success and nothing sent.
            return EXIT_SUCCESS;
    }

    int errno_out = 0;
    bool answered = false;
    // Must directly precede the exchange, with the same limit, so that the timer covers the
    // connect as well.
    arm_backstop(op, g_sock_path, seconds);
    cstring_ptr text(ferryd_sendrecv_within(g_sock_path, static_cast<uint8_t>(op), &request,
                                            seconds, &errno_out, &answered));
    // Cancels the backstop once the exchange has returned; otherwise a slow write of a large
    // answer could be cut off by the handler and end with a false time-out message.
    alarm(0);
    // Covers both an error number sent by the agent and a failed exchange. The first prints only
    // the op line, because the socket worked and explaining it would mislead.
    if (errno_out != 0) {
        fprintf(stderr, "op=%d: %s\n", op, strerror(errno_out));
        // An exchange that failed names the socket and what it tells.
        if (!answered)
            fprintf(stderr, "%s: %s\n", progname,
                    explain_failure(g_sock_path, errno_out, seconds).c_str());
        return EXIT_FAILURE;
    }

    // An answer without text prints as an empty one.
    const char* msg = text ? text.get() : "";
    // Attribute values are printed with the request number in front, while dumps go out as plain
    // text with a newline added by puts.
    if (op == KRPC_FS_API_GETXATTR_FROM_SYNCAGENT || op == KRPC_FS_API_GETXATTR_FROM_FUSE)
        printf("op=%d: msg=%s\n", op, msg);
    else if (op == KRPC_FERRY_API_METRICS)
        fputs(msg, stdout);  // the document ends in its own newline
    else
        puts(msg);
    return EXIT_SUCCESS;
}
