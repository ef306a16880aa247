// The agent's end of the stand-ins' sockets, played by a test: it listens on
// the agent socket, queues every packet received with the connection it came
// on, and answers when the test says so (or at once, with auto_answer).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standins/wire.h"

struct received {
    packet_ptr p;
    int fd = -1;
};

class fake_agent {
  public:
    // auto_answer: every packet is answered at once with error 0 (op 201 for
    // filesystem requests, 202 for the sync daemon's) and still queued.
    fake_agent(const std::string& sock_path, bool auto_answer);
    ~fake_agent();
    fake_agent(const fake_agent&) = delete;
    fake_agent& operator=(const fake_agent&) = delete;
    bool listening() const { return listen_fd_ >= 0 && stop_[0] >= 0; }

    // The next packet received, or null after timeout_ms.
    std::unique_ptr<received> next(int timeout_ms = 5000);
    // The next packet with this op, skipping (and dropping) others.
    std::unique_ptr<received> next_op(uint8_t op, int timeout_ms = 5000);
    void answer(const received& r, uint8_t err, const char* msg = "");

  private:
    void accept_loop();
    void read_loop(int fd);

    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    bool auto_answer_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<received>> queue_;
    std::vector<int> fds_;
    std::vector<std::thread> readers_;
    std::thread acceptor_;
};
