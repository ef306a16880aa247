// Thread pool: std::thread workers taking jobs in order from one queue.
//
// A semaphore counts the jobs (and, at the end, the stop signals) that wait
// for a worker. Unlike a condition variable it lets a woken worker take the
// queue's mutex uncontended: a condition variable's wait returns with the
// mutex marked contended, so every hand-off to a sleeping worker paid one
// more futex call before the job could start.
#include "zbcommon/thpool.h"

#include <semaphore.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {
struct job_t {
    void (*function)(void*);
    void* arg;
};
}  // namespace

struct thpool_ {
    std::mutex mutex;
    sem_t ready;  // one post per queued job, and one per worker when stopping
    std::deque<job_t> queue;
    std::vector<std::thread> threads;
    bool stopping = false;          // under `mutex`
    void (*drop)(void*) = nullptr;  // releases the argument of a dropped job

    thpool_() { sem_init(&ready, 0, 0); }
    ~thpool_() { sem_destroy(&ready); }
    thpool_(const thpool_&) = delete;
    thpool_& operator=(const thpool_&) = delete;
};

namespace {

void wait_for_post(thpool_* pool) {
    while (sem_wait(&pool->ready) != 0 && errno == EINTR) {
    }
}

// After a post: false when the pool stops. Every other post stands for a
// queued job, so `job` is left empty only if that ever failed to hold.
bool take_job(thpool_* pool, job_t* job) {
    std::lock_guard<std::mutex> lock(pool->mutex);
    if (pool->stopping) return false;
    if (pool->queue.empty()) return true;
    *job = pool->queue.front();
    pool->queue.pop_front();
    return true;
}

void worker(thpool_* pool) {
    for (;;) {
        job_t job{nullptr, nullptr};
        wait_for_post(pool);
        if (!take_job(pool, &job)) return;
        if (job.function) job.function(job.arg);
    }
}

void stop_and_join(thpool_* pool) {
    std::deque<job_t> dropped;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->stopping = true;
        dropped.swap(pool->queue);  // queued jobs are dropped, never run
    }
    for (size_t i = 0; i < pool->threads.size(); ++i) sem_post(&pool->ready);
    for (auto& t : pool->threads)
        if (t.joinable()) t.join();
    if (pool->drop)
        for (const job_t& job : dropped) pool->drop(job.arg);
}

}  // namespace

threadpool thpool_init(int num_threads) {
    if (num_threads <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<thpool_> pool;
    try {
        pool = std::make_unique<thpool_>();
        pool->threads.reserve(static_cast<size_t>(num_threads));
        for (int i = 0; i < num_threads; i++) pool->threads.emplace_back(worker, pool.get());
    } catch (const std::system_error& e) {
        const int err = e.code().value() ? e.code().value() : EAGAIN;
        if (pool) stop_and_join(pool.get());
        errno = err;
        return nullptr;
    } catch (...) {
        if (pool) stop_and_join(pool.get());
        errno = ENOMEM;
        return nullptr;
    }
    return pool.release();  // owned by the caller until thpool_destroy
}

int thpool_add_work(threadpool pool, void (*function)(void*), void* arg) {
    if (!pool || !function) {
        errno = EINVAL;
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        if (pool->stopping) {
            errno = ESHUTDOWN;
            return -1;
        }
        try {
            pool->queue.push_back(job_t{function, arg});
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            return -1;
        }
    }
    sem_post(&pool->ready);
    return 0;
}

int thpool_num_waiting_jobs(threadpool pool) {
    if (!pool) return 0;
    std::lock_guard<std::mutex> lock(pool->mutex);
    return static_cast<int>(pool->queue.size());
}

void thpool_set_drop(threadpool pool, void (*drop)(void* arg)) {
    if (!pool) return;
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->drop = drop;
}

// Must not be called from one of the pool's own jobs.
void thpool_destroy(threadpool pool) {
    std::unique_ptr<thpool_> owned(pool);
    if (owned) stop_and_join(owned.get());
}
