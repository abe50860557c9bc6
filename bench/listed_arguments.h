// The multi-lock operations' listed form on p[0], ..., p[kCount - 1], for
// the counts the benchmarks use (3, 30 and 300): one call with kCount
// arguments after the count; and the same 300 arguments passed to a call
// that only reads them.
#ifndef RWLOCK_BENCH_LISTED_ARGUMENTS_H
#define RWLOCK_BENCH_LISTED_ARGUMENTS_H

#include <cstdint>

#include "rwlock/rwlock.h"

#define RWLOCK_BENCH_ARGS_10(p, b)                                                                \
  p[(b) + 0], p[(b) + 1], p[(b) + 2], p[(b) + 3], p[(b) + 4], p[(b) + 5], p[(b) + 6], p[(b) + 7], \
      p[(b) + 8], p[(b) + 9]
#define RWLOCK_BENCH_ARGS_30(p, b) \
  RWLOCK_BENCH_ARGS_10(p, b), RWLOCK_BENCH_ARGS_10(p, (b) + 10), RWLOCK_BENCH_ARGS_10(p, (b) + 20)
#define RWLOCK_BENCH_ARGS_100(p, b)                              \
  RWLOCK_BENCH_ARGS_30(p, b), RWLOCK_BENCH_ARGS_30(p, (b) + 30), \
      RWLOCK_BENCH_ARGS_30(p, (b) + 60), RWLOCK_BENCH_ARGS_10(p, (b) + 90)
#define RWLOCK_BENCH_ARGS_300(p, b)                                 \
  RWLOCK_BENCH_ARGS_100(p, b), RWLOCK_BENCH_ARGS_100(p, (b) + 100), \
      RWLOCK_BENCH_ARGS_100(p, (b) + 200)

namespace bench {

template <int kCount>
void AcquireListed(RWLock *const *p);
template <int kCount>
void ReleaseListed(RWLock *const *p);

template <>
inline void AcquireListed<3>(RWLock *const *p) {
  RWLockAcquireWriteMany(3, p[0], p[1], p[2]);
}
template <>
inline void AcquireListed<300>(RWLock *const *p) {
  RWLockAcquireWriteMany(300, RWLOCK_BENCH_ARGS_300(p, 0));
}

template <>
inline void ReleaseListed<3>(RWLock *const *p) {
  RWLockReleaseWriteMany(3, p[0], p[1], p[2]);
}
template <>
inline void ReleaseListed<30>(RWLock *const *p) {
  RWLockReleaseWriteMany(30, RWLOCK_BENCH_ARGS_30(p, 0));
}
template <>
inline void ReleaseListed<300>(RWLock *const *p) {
  RWLockReleaseWriteMany(300, RWLOCK_BENCH_ARGS_300(p, 0));
}

// A variadic call with `count` pointer arguments that reads each once and
// returns them combined, touching nothing else (argument_floor.cpp): what
// passing and walking a listed form's arguments costs by itself.
uintptr_t WalkArguments(int32_t count, ...);

inline uintptr_t WalkListed300(RWLock *const *p) {
  return WalkArguments(300, RWLOCK_BENCH_ARGS_300(p, 0));
}

}  // namespace bench

#undef RWLOCK_BENCH_ARGS_300
#undef RWLOCK_BENCH_ARGS_100
#undef RWLOCK_BENCH_ARGS_30
#undef RWLOCK_BENCH_ARGS_10

#endif  // RWLOCK_BENCH_LISTED_ARGUMENTS_H
