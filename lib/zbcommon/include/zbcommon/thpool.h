// A pool of worker threads running queued jobs in the order they were added.
// Any thread may add work or count waiting jobs; one thread creates and
// destroys the pool.
#pragma once

struct thpool_;
typedef struct thpool_* threadpool;

// Null with errno when the threads cannot be started.
threadpool thpool_init(int num_threads);
// 0 when queued; -1 with errno when the pool is stopping (ESHUTDOWN) or
// memory is short.
int thpool_add_work(threadpool pool, void (*function)(void*), void* arg);
// Jobs queued and not yet started.
int thpool_num_waiting_jobs(threadpool pool);
// Called by thpool_destroy, after the threads are joined, with the argument
// of each job it dropped, so that nothing a queued job owned leaks.
void thpool_set_drop(threadpool pool, void (*drop)(void* arg));
// Lets running jobs finish, drops queued ones (never run; their arguments go
// to the drop function when one is set), joins the threads, frees. Not from
// one of the pool's own jobs.
void thpool_destroy(threadpool pool);
