// Thread-safety annotations, checked by clang's -Wthread-safety and empty for
// other compilers. A member GUARDED_BY(mu_) may be touched only with mu_ held;
// a function REQUIRES(mu_) is called with it held, EXCLUDES(mu_) without.
// See https://clang.llvm.org/docs/ThreadSafetyAnalysis.html.
#pragma once

#if defined(__clang__)
#define ULVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ULVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ULVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ULVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ULVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ULVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ULVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ULVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ULVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ULVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ULVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ULVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ULVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ULVANE_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ULVANE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ULVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
