// The configuration summary and `ferryd -t`, the check a unit runs before
// it starts the agent (ExecStartPre=): parse, report, exit.
#include "config-check.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent.h"
#include "zbcommon/json.h"
#include "zbcommon/paths.h"
#include "zbcommon/raii.h"

namespace {

// The longest socket path that fits in sockaddr_un.
constexpr size_t kMaxSocketPath = 107;

const char* opt_string(int opt) {
    return confs_string(g_confs, opt);
}

class checker {
  public:
    explicit checker(const char* progname) : progname_(progname) {}
    int problems() const { return problems_; }

    void problem(const std::string& text) {
        fprintf(stderr, "%s: %s\n", progname_, text.c_str());
        ++problems_;
    }
    void warning(const std::string& text) {
        fprintf(stderr, "%s: warning: %s\n", progname_, text.c_str());
    }

    // A string key the start needs; its value or null.
    const char* required(int opt) {
        const char* value = opt_string(opt);
        if (!value) problem(std::string(confs_key(opt)) + " is not given");
        return value;
    }

    // The folder of a file the start creates must exist.
    void folder_exists(int opt, const char* path) {
        cstring_ptr dir(file_dirname(path));
        struct stat st;
        if (!dir || stat(dir.get(), &st) != 0)
            problem(std::string(confs_key(opt)) + " " + path + ": folder " +
                    (dir ? dir.get() : "?") + ": " + strerror(errno));
        else if (!S_ISDIR(st.st_mode))
            problem(std::string(confs_key(opt)) + " " + path + ": " + dir.get() +
                    " is not a folder");
    }

    void socket_path(int opt, bool created) {
        const char* path = required(opt);
        if (!path) return;
        if (strlen(path) > kMaxSocketPath) {
            problem(std::string(confs_key(opt)) + " " + path + ": longer than " +
                    std::to_string(kMaxSocketPath) + " bytes");
            return;
        }
        if (created) folder_exists(opt, path);
    }

    void socket_group() {
        const char* name = opt_string(OPT_SOCKET_GROUP);
        if (name && !getgrnam(name))
            problem(std::string("socket-group ") + name + ": no such group");
    }

    // The agent's commands write attributes on the mount point.
    void mount_point() {
        struct stat st;
        if (stat(g_mountpoint, &st) != 0) {
            problem(std::string("mountpoint ") + g_mountpoint + ": " + strerror(errno));
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            problem(std::string("mountpoint ") + g_mountpoint + ": not a folder");
            return;
        }
        struct statvfs fs;
        if (statvfs(g_mountpoint, &fs) == 0 && (fs.f_flag & ST_RDONLY))
            problem(std::string("mountpoint ") + g_mountpoint +
                    ": read-only here (the filesystem commands would fail)");
    }

    // Under a service manager the socket and the pidfile belong in the
    // unit's runtime folder, which goes with the unit's stop.
    void inside_runtime_directory(int opt) {
        const char* runtime = getenv("RUNTIME_DIRECTORY");
        const char* path = opt_string(opt);
        if (!runtime || !*runtime || !path) return;
        const std::string dir = std::string(runtime) + "/";
        if (strncmp(path, dir.c_str(), dir.size()) != 0)
            warning(std::string(confs_key(opt)) + " " + path + " lies outside " + runtime +
                    ", the unit's runtime folder: a stop leaves it behind");
    }

  private:
    const char* progname_;
    int problems_ = 0;
};

}  // namespace

char* configuration_summary(void) {
    json_value_ptr value(parson_value_init_object());
    if (!value) return nullptr;
    parson_object_t* o = parson_value_get_object(value.get());
    parson_object_set_string(o, "sid", g_sid);
    parson_object_set_number(o, "mode", g_zb_mode);
    parson_object_set_number(o, "wait-refresh-folder-complete", g_wait_refresh_folder_complete);
    // Every member is listed; an unset value shows as null.
    auto set_string = [o](const char* key, const char* s) {
        if (s)
            parson_object_set_string(o, key, s);
        else
            parson_object_set_null(o, key);
    };
    set_string("ferryd-sock", opt_string(OPT_FERRYD_SOCKET));
    set_string("syncagent-sock", opt_string(OPT_SYNCAGENT_SOCKET));
    set_string("cache", opt_string(OPT_CACHE));
    set_string("log", opt_string(OPT_LOG));
    parson_object_set_number(o, "logging latency (seconds)", g_logging_latency);
    return parson_serialize_to_string_pretty(value.get());
}

int check_configuration(const char* progname, bool foreground) {
    if (char* text = configuration_summary()) {
        printf("%s\n", text);
        free(text);
    }
    checker c(progname);
    c.required(OPT_CACHE);
    c.socket_path(OPT_FERRYD_SOCKET, true);
    c.socket_path(OPT_SYNCAGENT_SOCKET, false);
    if (const char* pidfile = c.required(OPT_PIDFILE)) c.folder_exists(OPT_PIDFILE, pidfile);
    c.socket_group();
    c.mount_point();
    if (!foreground)
        for (int opt : {OPT_LOG, OPT_LATENCY_LOG, OPT_CONFIG_LOG})
            if (const char* path = c.required(opt)) c.folder_exists(opt, path);
    c.inside_runtime_directory(OPT_FERRYD_SOCKET);
    c.inside_runtime_directory(OPT_PIDFILE);
    fflush(stdout);
    if (c.problems() > 0) return 1;
    printf("configuration ok: %s\n", g_confs && g_confs->path ? g_confs->path : "?");
    return 0;
}
