// Lock annotations checked by clang's -Wthread-safety; no-ops elsewhere.
#pragma once

#if defined(__clang__)
#define HX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) HX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY HX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) HX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) HX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) HX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) HX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) HX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) HX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS HX_THREAD_ANNOTATION(no_thread_safety_analysis)
