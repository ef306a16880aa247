// Lock rules the compiler checks: Clang's thread-safety attributes under
// short names, and the mutex types and scoped guard that carry them. Header
// only; no state of its own. Other compilers see no attributes, and the
// types are plain pthread mutexes for them too.
//
// A type marked ZB_CAPABILITY is a lock; data marked ZB_GUARDED_BY(lock) is
// touched only while it is held; a function marked ZB_REQUIRES(lock) is
// called only by a thread that holds it. Clang with -Wthread-safety reports
// every breach at compile time.
#pragma once

#include <pthread.h>

#if defined(__clang__)
#define ZB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZB_THREAD_ANNOTATION(x)
#endif

#define ZB_CAPABILITY(x) ZB_THREAD_ANNOTATION(capability(x))
#define ZB_SCOPED_CAPABILITY ZB_THREAD_ANNOTATION(scoped_lockable)
#define ZB_GUARDED_BY(x) ZB_THREAD_ANNOTATION(guarded_by(x))
#define ZB_PT_GUARDED_BY(x) ZB_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZB_ACQUIRED_BEFORE(...) ZB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ZB_ACQUIRED_AFTER(...) ZB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ZB_REQUIRES(...) ZB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZB_EXCLUDES(...) ZB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZB_ACQUIRE(...) ZB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZB_RELEASE(...) ZB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZB_RETURN_CAPABILITY(x) ZB_THREAD_ANNOTATION(lock_returned(x))
#define ZB_NO_THREAD_SAFETY_ANALYSIS ZB_THREAD_ANNOTATION(no_thread_safety_analysis)

// A pthread mutex the analysis knows (libstdc++'s std::mutex carries no
// attributes). Locking it is the pthread call and nothing more.
class ZB_CAPABILITY("mutex") zb_mutex {
  public:
    zb_mutex() noexcept = default;
    ~zb_mutex() { pthread_mutex_destroy(&mutex_); }
    zb_mutex(const zb_mutex&) = delete;
    zb_mutex& operator=(const zb_mutex&) = delete;

    void lock() ZB_ACQUIRE() { pthread_mutex_lock(&mutex_); }
    void unlock() ZB_RELEASE() { pthread_mutex_unlock(&mutex_); }

  private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// A pthread mutex that lives in a C record (a table's `lock`), as the
// analysis knows it; the record keeps owning it.
class ZB_CAPABILITY("mutex") zb_mutex_ref {
  public:
    explicit zb_mutex_ref(pthread_mutex_t* mutex) noexcept : mutex_(mutex) {}
    zb_mutex_ref(const zb_mutex_ref&) = delete;
    zb_mutex_ref& operator=(const zb_mutex_ref&) = delete;

    void lock() ZB_ACQUIRE() { pthread_mutex_lock(mutex_); }
    void unlock() ZB_RELEASE() { pthread_mutex_unlock(mutex_); }

  private:
    pthread_mutex_t* mutex_;
};

// Holds one of the mutexes above for a scope.
template <typename Mutex>
class ZB_SCOPED_CAPABILITY zb_lock_guard {
  public:
    explicit zb_lock_guard(Mutex& mutex) ZB_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~zb_lock_guard() ZB_RELEASE() { mutex_.unlock(); }
    zb_lock_guard(const zb_lock_guard&) = delete;
    zb_lock_guard& operator=(const zb_lock_guard&) = delete;

  private:
    Mutex& mutex_;
};
