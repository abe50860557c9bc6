/*
 * thread_safety.h - annotations for clang's thread-safety analysis
 * (-Wthread-safety), from C and from C++.
 *
 * Under clang each macro is the attribute of its name; elsewhere (gcc,
 * MSVC, a C compiler without the attributes) it is nothing, so annotated
 * code builds everywhere and is checked where clang checks it. rwlock.h
 * and rwlock.hpp annotate the lock with them; use them for your own data
 * and functions:
 *
 *   static RWLock tableLock = RWLOCK_INITIALIZER;
 *   static int table[100] RWLOCK_GUARDED_BY(tableLock);
 *
 *   int Lookup(int i) RWLOCK_REQUIRES_SHARED(tableLock);   // caller holds it
 *
 * A capability is what a thread holds: an RWLock, a
 * rwlock::SharedSpinMutex. The analysis follows holds within a function,
 * through the annotations of the functions it calls; docs/thread-safety.md
 * says what it can and cannot follow in this library (upgrades, the
 * multi-lock calls).
 */
#ifndef RWLOCK_THREAD_SAFETY_H
#define RWLOCK_THREAD_SAFETY_H

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define RWLOCK_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef RWLOCK_THREAD_ANNOTATION
#define RWLOCK_THREAD_ANNOTATION(x)
#endif

/* On a type: its objects are capabilities, named `name` in messages. */
#define RWLOCK_CAPABILITY(name) RWLOCK_THREAD_ANNOTATION(capability(name))
/* On a class: an object that holds a capability from construction to
 * destruction (a holder, a guard). */
#define RWLOCK_SCOPED_CAPABILITY RWLOCK_THREAD_ANNOTATION(scoped_lockable)

/* On data: read only with the capability held, shared or exclusive;
 * written only with it held exclusive. PT_: the same for what a pointer
 * points to. */
#define RWLOCK_GUARDED_BY(x) RWLOCK_THREAD_ANNOTATION(guarded_by(x))
#define RWLOCK_PT_GUARDED_BY(x) RWLOCK_THREAD_ANNOTATION(pt_guarded_by(x))

/* On a capability: the order in which capabilities are taken. */
#define RWLOCK_ACQUIRED_BEFORE(...) RWLOCK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define RWLOCK_ACQUIRED_AFTER(...) RWLOCK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

/* On a function: its caller holds the capabilities (exclusive, or at least
 * shared), and still holds them when it returns. */
#define RWLOCK_REQUIRES(...) RWLOCK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define RWLOCK_REQUIRES_SHARED(...) \
  RWLOCK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

/* On a function: it returns holding the capabilities (exclusive or shared)
 * that its caller did not hold; with no argument, in a member function,
 * the object itself. */
#define RWLOCK_ACQUIRE(...) RWLOCK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RWLOCK_ACQUIRE_SHARED(...) RWLOCK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))

/* On a function: its caller holds the capabilities (exclusive, shared, or
 * either) and no longer holds them when it returns. */
#define RWLOCK_RELEASE(...) RWLOCK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RWLOCK_RELEASE_SHARED(...) RWLOCK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RWLOCK_RELEASE_GENERIC(...) \
  RWLOCK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

/* On a function: it holds the capabilities (exclusive or shared) when it
 * returns `result`, and nothing more otherwise. */
#define RWLOCK_TRY_ACQUIRE(...) RWLOCK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RWLOCK_TRY_ACQUIRE_SHARED(...) \
  RWLOCK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

/* On a function: its caller must not hold the capabilities (it takes them
 * itself, and the lock is not recursive). */
#define RWLOCK_EXCLUDES(...) RWLOCK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

/* On a function: it returns only if the calling thread holds the
 * capability (exclusive, or at least shared); the analysis takes it as
 * held from then on. */
#define RWLOCK_ASSERT_CAPABILITY(x) RWLOCK_THREAD_ANNOTATION(assert_capability(x))
#define RWLOCK_ASSERT_SHARED_CAPABILITY(x) RWLOCK_THREAD_ANNOTATION(assert_shared_capability(x))

/* On a function: it returns the capability (for accessors). */
#define RWLOCK_RETURN_CAPABILITY(x) RWLOCK_THREAD_ANNOTATION(lock_returned(x))

/* On a function: its body is not analysed. Every use in this library says
 * why beside it. */
#define RWLOCK_NO_THREAD_SAFETY_ANALYSIS RWLOCK_THREAD_ANNOTATION(no_thread_safety_analysis)

/*
 * RWLOCK_NODISCARD - on a function whose result must be looked at (the
 * try-operations): [[nodiscard]] in C++ (and in C23), which a cast to void
 * silences; in C, warn_unused_result where the compiler has it (gcc and
 * clang), which gcc does not let a cast to void silence (test the result
 * instead); elsewhere nothing.
 */
#if defined(__cplusplus) && __cplusplus >= 201703L
#define RWLOCK_NODISCARD [[nodiscard]]
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 202311L
#define RWLOCK_NODISCARD [[nodiscard]]
#elif defined(__GNUC__) || defined(__clang__)
#define RWLOCK_NODISCARD __attribute__((warn_unused_result))
#else
#define RWLOCK_NODISCARD
#endif

#endif /* RWLOCK_THREAD_SAFETY_H */
