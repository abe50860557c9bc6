// Argument lists for the multi-lock operations' listed form:
// RWLOCK_BENCH_ARGS_<n>(p, b) expands to the n entries p[b], ..., p[b + n - 1].
#ifndef RWLOCK_BENCH_LISTED_ARGUMENTS_H
#define RWLOCK_BENCH_LISTED_ARGUMENTS_H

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

#endif  // RWLOCK_BENCH_LISTED_ARGUMENTS_H
