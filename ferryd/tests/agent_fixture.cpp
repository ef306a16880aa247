/*
 * Lays out a scratch mount with its JSON configuration, then runs ferryd on it as a child process
 * until SIGTERM ends it. The configuration is written at construction, so a path member changed
 * later needs another write_conf before start.
 */
#include "agent_fixture.h"

#include <sys/stat.h>

#include <unistd.h>
#include <cstdio>

namespace ferry_test {

AgentSetup::AgentSetup() {
    mkdir(mnt.c_str(), 0755);
    mkdir(cache.c_str(), 0755);
    write_conf();
}

// `extra` lands straight after the last member, so it must bring its own leading comma, as in `,
// "key": 1`.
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
    // ferryd renames its socket into place once it listens, so the file's presence means
    // connections work. An agent that exits early also ends the wait, and is still returned.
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

}  // namespace ferry_test
