#include "zbcommon/thpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A job that signals it started and then waits to be released.
struct gate_t {
    std::latch started{1};
    std::latch release{1};
    std::atomic<bool> finished{false};
    // Needed only when add_after_release is set, because the job then calls back into its own
    // pool.
    threadpool pool = nullptr;
    std::atomic<int> add_result{0};
    std::atomic<int> add_errno{0};
    bool add_after_release = false;
};

// Occupies a worker from the started signal until the release. On request it then tries to queue
// another job from inside the pool and keeps the result and errno for the test. finished is set
// last, so once it is true the other results are in place.
void gate_job(void* arg) {
    auto* g = static_cast<gate_t*>(arg);
    g->started.count_down();
    g->release.wait();
    if (g->add_after_release) {
        errno = 0;
        g->add_result = thpool_add_work(
            g->pool, [](void*) {}, nullptr);
        g->add_errno = errno;
    }
    g->finished = true;
}

struct order_t {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> seen;
};

// The pool is given a pointer to this pair, so it has to stay in place until its job has run.
struct order_job_t {
    order_t* o;
    int n;
};

// Appends its number under the lock, so seen lists the jobs in the order in which they ran.
void order_job(void* arg) {
    auto* j = static_cast<order_job_t*>(arg);
    std::lock_guard<std::mutex> lock(j->o->m);
    j->o->seen.push_back(j->n);
    j->o->cv.notify_all();
}

void count_job(void* arg) {
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
}

}  // namespace

TEST(Thpool, InitRefusesNoThreads) {
    errno = 0;
    EXPECT_EQ(thpool_init(0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Thpool, NullSafe) {
    thpool_destroy(nullptr);
    EXPECT_EQ(thpool_num_waiting_jobs(nullptr), 0);
    errno = 0;
    EXPECT_EQ(thpool_add_work(nullptr, count_job, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Thpool, OneWorkerRunsInOrder) {
    threadpool pool = thpool_init(1);
    ASSERT_NE(pool, nullptr);
    order_t o;
    // Sized up front, because growing the vector later would move the elements and invalidate the
    // pointers already queued.
    std::vector<order_job_t> jobs(200);
    for (int i = 0; i < 200; i++) {
        jobs[i] = {&o, i};
        ASSERT_EQ(thpool_add_work(pool, order_job, &jobs[i]), 0);
    }
    {
        std::unique_lock<std::mutex> lock(o.m);
        ASSERT_TRUE(
            o.cv.wait_for(lock, std::chrono::seconds(10), [&] { return o.seen.size() == 200; }));
    }
    for (int i = 0; i < 200; i++) EXPECT_EQ(o.seen[i], i);
    thpool_destroy(pool);
}

TEST(Thpool, ManyWorkersRunEverything) {
    threadpool pool = thpool_init(4);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> done{0};
    for (int i = 0; i < 1000; i++) ASSERT_EQ(thpool_add_work(pool, count_job, &done), 0);
    // Polls for at most 1000 * 10 ms, about ten seconds, and stops early once all jobs are done.
    for (int i = 0; i < 1000 && done < 1000; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(done.load(), 1000);
    EXPECT_EQ(thpool_num_waiting_jobs(pool), 0);
    thpool_destroy(pool);
}

TEST(Thpool, WaitingCountExcludesRunningJob) {
    threadpool pool = thpool_init(1);
    ASSERT_NE(pool, nullptr);
    gate_t gate;
    std::atomic<int> done{0};
    ASSERT_EQ(thpool_add_work(pool, gate_job, &gate), 0);
    // Once the gate job has started it has left the queue, which makes the counts below exact and
    // not a matter of timing.
    gate.started.wait();
    EXPECT_EQ(thpool_num_waiting_jobs(pool), 0);
    for (int i = 0; i < 3; i++) ASSERT_EQ(thpool_add_work(pool, count_job, &done), 0);
    EXPECT_EQ(thpool_num_waiting_jobs(pool), 3);
    gate.release.count_down();
    for (int i = 0; i < 1000 && done < 3; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(thpool_num_waiting_jobs(pool), 0);
    thpool_destroy(pool);
}

TEST(Thpool, DestroyFinishesRunningDropsQueuedAndJoins) {
    threadpool pool = thpool_init(1);
    ASSERT_NE(pool, nullptr);
    gate_t gate;
    gate.pool = pool;
    gate.add_after_release = true;
    // Static so that the lambda can reach it without a capture, which would keep it from
    // converting to a plain function pointer.
    static std::atomic<int> dropped{0};
    thpool_set_drop(pool, [](void* arg) {
        if (arg) dropped.fetch_add(1);
    });
    std::atomic<int> done{0};
    ASSERT_EQ(thpool_add_work(pool, gate_job, &gate), 0);
    gate.started.wait();
    for (int i = 0; i < 5; i++) ASSERT_EQ(thpool_add_work(pool, count_job, &done), 0);
    std::thread releaser([&] {
        // The delay lets thpool_destroy begin while the gate is still closed. Were the gate opened
        // first, the worker could run the queued jobs and they would not be dropped.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gate.release.count_down();
    });
    thpool_destroy(pool);  // returns only after the running job finished
    EXPECT_TRUE(gate.finished.load());
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(dropped.load(), 5);  // each dropped job's argument is handed back
    // A job still running during the shutdown cannot queue more work: its attempt is refused with
    // ESHUTDOWN.
    EXPECT_EQ(gate.add_result.load(), -1);
    EXPECT_EQ(gate.add_errno.load(), ESHUTDOWN);
    releaser.join();
}
