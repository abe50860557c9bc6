// What a run of the suite measures: sizes, thread counts and durations,
// read once from the environment before the benchmarks are registered.
//
//   RWLOCK_BENCH_SMOKE=1   tiny sizes, two thread counts, a few milliseconds
//                          per threaded run: for CI, where only "builds and
//                          runs" is checked
//   RWLOCK_BENCH_MS=N      milliseconds measured per threaded run (default
//                          100), after an uncounted warm-up of half that
//   RWLOCK_BENCH_PASS=K    which pass of the run this process is (default 0):
//                          it chooses the order of the benchmarks (see
//                          registry.h)
//   RWLOCK_BENCH_SEED=S    the run's seed for the order of the rows (default 1)
#ifndef RWLOCK_BENCH_CONFIG_H
#define RWLOCK_BENCH_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

struct Config {
  bool smoke = false;
  int cpus = 1;                     // processors this process may run on
  std::vector<int> threadCounts;    // hot lock and per-object table
  std::vector<int> oversubThreads;  // oversubscribed runs
  int oversubCpus = 2;              // processors the oversubscribed runs are pinned to
  // Per-object tables, in entries, the largest last: one that stays in the
  // caches, one about the size of the last-level cache, one well beyond it.
  std::vector<std::size_t> tableSizes{1000, 100000, 1000000};
  int manyLocks = 300;          // the larger multi-lock case (at most RWLOCK_MAX_MANY)
  int warmupMilliseconds = 50;  // one threaded run: uncounted start
  int runMilliseconds = 100;    // one threaded run: measured window
  // An oversubscribed run's window: many threads on a few processors take
  // turns by time slices of a few milliseconds, so twice as long.
  int oversubRunMilliseconds = 200;
  uint64_t pass = 0;       // this process's pass of the run
  uint64_t orderSeed = 1;  // the run's seed for the order of the rows
};

const Config &GetConfig();

void RegisterUncontended(const Config &config);
void RegisterThreaded(const Config &config);

}  // namespace bench

#endif  // RWLOCK_BENCH_CONFIG_H
