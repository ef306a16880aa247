// ferryctl entry: command line, one status request to the agent, output and
// exit status. Main thread only.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "send2ferryd.h"
#include "zbcommon/paths.h"
#include "zbcommon/raii.h"
#include "zbpacket/krpc.h"

namespace {

// Turns the command line into at most one status request and prints its answer. The option loop
// only records choices: each request option overwrites `op`, so the last one given wins, while
// help and a bad option end the program at once. After the loop, `op` decides which strings the
// request carries, and with none chosen the program ends before any exchange. ferryd_sendrecv then
// does the whole exchange, and its error number alone decides between a message on standard error
// with status 1 and the text on standard output with status 0.
const char* const title = "Zenbrook:ferryctl";
// Replaced in main by the last part of argv[0]; this name stays when argv[0] is missing or empty.
const char* progname = "ferryctl";
// Set only by -S; there is no default socket.
const char* g_sock_path = nullptr;

// Attribute names used when -n is not given: the first for -g, the second for -G.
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
        "    -h   --help                        this help text\n"
        "    -v   --version                     print version and exit\n"
        "\n",
        progname, title);
}

void print_version() {
    printf("%s v%s build %s (%s)\n", title, FERRY_VERSION, FERRY_BUILD_STAMP, FERRY_COMMIT);
}

// A null flag makes getopt_long return the letter, so long and short spellings reach the same case
// in main. A new option needs its entry here, its letter in the short option string and a case.
// The all-zero entry ends the table.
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
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int main(int argc, char** argv) {
    // Done before parsing, because the help text and the hint both print this name.
    if (argc > 0 && argv[0] && *argv[0]) progname = file_basename(argv[0]);

    int op = 0;  // none chosen: nothing is sent
    // Points into argv, so it outlives the request. It is applied after the loop, which lets -n
    // stand before or after -g.
    const char* xattr_name = nullptr;

    opterr = 0;  // the only diagnostic of a bad option is the hint below
    int c;
    // A colon marks a required argument. If it is missing, getopt_long returns '?', which lands in
    // the default case like an unknown option.
    while ((c = getopt_long(argc, argv, "S:qdgGn:hvmD", long_options, nullptr)) != -1) {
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
            case 'h':
                print_usage();
                return EXIT_FAILURE;
            case 'v':
                // Parsing goes on: "-v -q" prints the version and then the dump, and "-v" alone
                // leaves `op` at 0 and ends with status 0.
                print_version();
                break;
            default:
                fprintf(stderr, "Try `%s --help' for more information.\n", progname);
                return EXIT_FAILURE;
        }
    }

    send2ferryd_t request = {nullptr, nullptr};
    switch (op) {
        case KRPC_FS_API_GETXATTR_FROM_SYNCAGENT:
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
        // Reached with `op` still 0, also when only -S or -n was given.
        default:
            return EXIT_SUCCESS;
    }

    int errno_out = 0;
    cstring_ptr text(ferryd_sendrecv(g_sock_path, static_cast<uint8_t>(op), &request, &errno_out));
    // The error number is checked before the text, so a text that came with an error is not
    // printed.
    if (errno_out != 0) {
        fprintf(stderr, "op=%d: %s\n", op, strerror(errno_out));
        return EXIT_FAILURE;
    }

    // An answer without text prints as an empty one.
    const char* msg = text ? text.get() : "";
    // Attribute values get a prefix, as in "op=109: msg=17"; dumps and metrics are printed without
    // one, so their output stays plain JSON or metrics text.
    if (op == KRPC_FS_API_GETXATTR_FROM_SYNCAGENT || op == KRPC_FS_API_GETXATTR_FROM_FUSE)
        printf("op=%d: msg=%s\n", op, msg);
    else if (op == KRPC_FERRY_API_METRICS)
        fputs(msg, stdout);  // the document ends in its own newline
    else
        puts(msg);
    return EXIT_SUCCESS;
}
