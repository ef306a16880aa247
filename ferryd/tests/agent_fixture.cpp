/*
 * Prepares a temporary folder with a configuration and runs ferryd from it in one of two ways.
 * AgentSetup starts the agent as a direct child and ends it with SIGTERM. ManagedAgent starts it
 * under a manager process, steers that process with signals and follows it through the lines it
 * writes. Counters for agent starts and store queries go into the awaited prefixes, so an older
 * line is not taken for a new one.
 */
#include "agent_fixture.h"

#include <sys/stat.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ferry_test {

AgentSetup::AgentSetup() {
    mkdir(mnt.c_str(), 0755);
    mkdir(cache.c_str(), 0755);
    write_conf();
}

// `extra` lands right after the last member's value, so it must begin with a comma, as in `,\n
// "peer-io-timeout-ms": 1000`.
void AgentSetup::write_conf(const std::string& extra) {
    std::string text = "{\n  \"ferryd-sock\": \"" + sock + "\",\n  \"syncagent-sock\": \"" +
                       sync_sock + "\",\n  \"cache\": \"" + cache + "\",\n  \"pidfile\": \"" +
                       pidfile + "\",\n  \"log\": \"" + (dir / "ferryd.log") +
                       "\",\n  \"latency-log\": \"" + (dir / "latency.log") +
                       "\",\n  \"config-log\": \"" + (dir / "config.log") + "\"" + extra + "\n}\n";
    write_file(conf, text);
}

std::vector<std::string> AgentSetup::argv(std::vector<std::string> more) const {
    std::vector<std::string> args{bin_path("ferryd"), "-S", sid, "-m", mnt, "-F", conf};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::unique_ptr<Process> AgentSetup::start(std::vector<std::string> more) {
    more.insert(more.begin(), "-d");
    unlink(sock.c_str());  // a socket file left by an earlier run stays in place
    auto agent = std::make_unique<Process>(argv(more), env(), dir.path());
    // A leftover socket file would end this wait at once. An early exit ends it too, so the
    // returned agent may no longer be running.
    wait_until([&] { return file_exists(sock) || !agent->running(); });
    return agent;
}

int AgentSetup::stop(Process& agent) {
    agent.signal(SIGTERM);
    const int status = agent.wait();
    // A failed stop is easier to read with the agent's own account of it.
    if (status != 0)
        fprintf(stderr, "ferryd exited with %d; its log:\n%s\n", status, agent.err().c_str());
    return status;
}

ManagedAgent::ManagedAgent(AgentSetup& setup, std::vector<std::string> manager_args,
                           std::vector<std::string> agent_args)
    : log_(setup.dir / "agents.log") {
    unlink(setup.sock.c_str());
    std::vector<std::string> args{standin_program("servicemgr-standin"), "--notify-socket",
                                  setup.dir / "notify.sock", "--log", log_};
    args.insert(args.end(), manager_args.begin(), manager_args.end());
    args.push_back("--");
    // env execs the agent in its place: the manager's child is the agent.
    args.push_back("/usr/bin/env");
    args.push_back("ZB_RUN_DIR=" + setup.run_dir);
    agent_args.insert(agent_args.begin(), "-d");
    for (const std::string& a : setup.argv(agent_args)) args.push_back(a);
    // These pointers borrow from the strings in `args`, which must not change from here on.
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    standin_t* m = nullptr;
    // On failure `manager_` stays null, and the other methods then report false, -1 or SIZE_MAX.
    if (standin_start(argv.data(), 20000, &m) == 0) manager_.reset(m);
}

pid_t ManagedAgent::manager_pid() const {
    return manager_ ? standin_pid(manager_.get()) : -1;
}

bool ManagedAgent::saw(const std::string& prefix, std::chrono::milliseconds timeout) {
    return manager_ && standin_wait_line(manager_.get(), prefix.c_str(),
                                         static_cast<int>(timeout.count())) == 0;
}

bool ManagedAgent::next_ready() {
    // Counts from 1, the first agent, so the first call waits for "ready 2 pid=".
    ++generation_;
    return saw("ready " + std::to_string(generation_) + " pid=");
}

bool ManagedAgent::restart() {
    // Without this check the pid would be -1, and kill would signal every process it may.
    if (!manager_) return false;
    kill(manager_pid(), SIGHUP);
    return next_ready();
}

bool ManagedAgent::kill_agent() {
    if (!manager_) return false;
    kill(manager_pid(), SIGUSR1);
    return next_ready();
}

int ManagedAgent::stop() {
    if (!manager_) return -1;
    int status = -1;
    standin_stop(manager_.get(), 30000, &status);
    manager_.reset();
    return status;
}

size_t ManagedAgent::stored() {
    if (!manager_) return SIZE_MAX;
    kill(manager_pid(), SIGUSR2);
    const std::string prefix = "store " + std::to_string(++queries_) + " n=";
    if (!saw(prefix, std::chrono::seconds(10))) return SIZE_MAX;
    const std::string line = standin_last_line(manager_.get(), prefix.c_str());
    // "store 2 n=5" gives 5; SIZE_MAX means no answer, 0 an empty store.
    return std::strtoul(line.c_str() + prefix.size(), nullptr, 10);
}

}  // namespace ferry_test
