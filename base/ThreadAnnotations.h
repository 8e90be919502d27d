#pragma once

// Clang's thread-safety attributes (checked with -Wthread-safety in the `clang` preset); nothing for other
// compilers. Names as in clang's documentation.
#if defined(__clang__)
#define KESTRUNE_TSA(x) __attribute__((x))
#else
#define KESTRUNE_TSA(x)
#endif

#define CAPABILITY(x) KESTRUNE_TSA(capability(x))
#define SCOPED_CAPABILITY KESTRUNE_TSA(scoped_lockable)
#define GUARDED_BY(x) KESTRUNE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KESTRUNE_TSA(pt_guarded_by(x))
#define REQUIRES(...) KESTRUNE_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KESTRUNE_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTRUNE_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESTRUNE_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTRUNE_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KESTRUNE_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS KESTRUNE_TSA(no_thread_safety_analysis)
