// Lock annotations for clang's thread-safety analysis (-Wthread-safety);
// other compilers see nothing. The clang builds turn its warnings into
// errors, so "guarded by" is checked, not only written.
#ifndef VORLAN_RUNTIME_THREADANNOTATIONS_H
#define VORLAN_RUNTIME_THREADANNOTATIONS_H

#if defined(__clang__)
#define VORLAN_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define VORLAN_THREAD_ANNOTATION_(x)
#endif

#define CAPABILITY(x) VORLAN_THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY VORLAN_THREAD_ANNOTATION_(scoped_lockable)
#define GUARDED_BY(x) VORLAN_THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) VORLAN_THREAD_ANNOTATION_(pt_guarded_by(x))
#define REQUIRES(...) \
  VORLAN_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VORLAN_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VORLAN_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) \
  VORLAN_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define ACQUIRED_AFTER(...) \
  VORLAN_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define EXCLUDES(...) VORLAN_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VORLAN_THREAD_ANNOTATION_(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS \
  VORLAN_THREAD_ANNOTATION_(no_thread_safety_analysis)

#endif
