// Clang thread-safety annotations (checked by the clang build with
// -Wthread-safety); empty under other compilers.
#pragma once

#if defined(__clang__)
#define BASE_TSA(x) __attribute__((x))
#else
#define BASE_TSA(x)
#endif

#define CAPABILITY(x) BASE_TSA(capability(x))
#define SCOPED_CAPABILITY BASE_TSA(scoped_lockable)
#define GUARDED_BY(x) BASE_TSA(guarded_by(x))
// Covers the data pointed to, not the pointer itself, which needs GUARDED_BY as well.
#define PT_GUARDED_BY(x) BASE_TSA(pt_guarded_by(x))
#define REQUIRES(...) BASE_TSA(requires_capability(__VA_ARGS__))
// For functions that take the lock themselves: a caller already holding a non-recursive mutex
// would deadlock.
#define EXCLUDES(...) BASE_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) BASE_TSA(acquire_capability(__VA_ARGS__))
// The first argument is the return value that means success, as in TRY_ACQUIRE(true).
#define TRY_ACQUIRE(...) BASE_TSA(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) BASE_TSA(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BASE_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS BASE_TSA(no_thread_safety_analysis)
