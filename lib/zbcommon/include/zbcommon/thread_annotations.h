// Lock rules the compiler checks: Clang's thread-safety attributes under
// short names. Other compilers see nothing. Header only; no state.
//
// A type marked ZB_CAPABILITY is a lock; data marked ZB_GUARDED_BY(lock) is
// touched only while it is held; a function marked ZB_REQUIRES(lock) is
// called only by a thread that holds it. Clang with -Wthread-safety reports
// every breach at compile time.
#pragma once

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
