// A mount's worth of files for running the real ferryd in a test: folders,
// a configuration, and the agent started in the foreground.
#pragma once

#include <signal.h>

#include <memory>
#include <string>

#include "standins/harness.h"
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

// `ferryd -d` of an AgentSetup run by the service manager stand-in (with a
// descriptor store unless its arguments say otherwise), as systemd runs the
// unit. Its agents' standard error goes to `log()`.
class ManagedAgent {
  public:
    ManagedAgent(AgentSetup& setup, std::vector<std::string> manager_args = {},
                 std::vector<std::string> agent_args = {});
    // Whether the first agent told the manager it is ready.
    bool started() const { return manager_ != nullptr; }
    pid_t manager_pid() const;
    // The agent's starts so far (1 for the first).
    int generation() const { return generation_; }
    // As `systemctl restart`: true once the next agent is ready.
    bool restart();
    // The agent killed with SIGKILL; with --restart-on-failure, true once
    // the next one is ready.
    bool kill_agent();
    // As `systemctl stop`: the manager's exit status.
    int stop();
    // Waits for a line of the manager's that begins with `prefix`.
    bool saw(const std::string& prefix,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The descriptors the store holds now.
    size_t stored();
    std::string log() const { return read_file(log_); }

  private:
    bool next_ready();
    std::string log_;
    standin_ptr manager_;
    int generation_ = 1;
    int queries_ = 0;
};

}  // namespace ferry_test
