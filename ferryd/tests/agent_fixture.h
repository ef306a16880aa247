// A mount's worth of files for running the real ferryd in a test: folders,
// a configuration, and the agent started in the foreground.
#pragma once

#include <signal.h>

#include <memory>
#include <string>

#include "test_support.h"

namespace ferry_test {

struct AgentSetup {
    TempDir dir;
    std::string sid = "t1";
    std::string conf = dir / "conf.json";
    std::string sock = dir / "ferryd.sock";
    std::string sync_sock = dir / "sync.sock";
    std::string pidfile = dir / "ferryd.pid";
    std::string run_dir = dir.path();
    std::string sync_pidfile = dir / ("zbsyncagent_" + sid + ".pid");
    std::string mnt = dir / "mnt";
    std::string cache = dir / "cache";

    AgentSetup();
    // Writes the configuration with `extra` JSON members appended.
    void write_conf(const std::string& extra = "");
    std::map<std::string, std::string> env() const { return {{"ZB_RUN_DIR", run_dir}}; }
    std::vector<std::string> argv(std::vector<std::string> more = {}) const;
    // Starts `ferryd -d` and waits for its socket.
    std::unique_ptr<Process> start(std::vector<std::string> more = {});
    // SIGTERM and the exit status.
    int stop(Process& agent);
};

}  // namespace ferry_test
