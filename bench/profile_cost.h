// What the profile build costs: the same workloads compiled twice into one
// program, once plain (profile_cost_plain.cpp) and once with RWLOCK_PROFILE=1
// (profile_cost_profile.cpp, whose inline operations call the profile's
// hooks compiled into the program), so that both run on the same machine at
// the same moment. Names: profile_cost/<workload>/<build>; profile ÷ plain
// is the ratio of the two rows' times (bench/profile_cost.py writes them).
//
//   uncontended_read, uncontended_write  one thread, one lock: an acquire
//                                        and its release per iteration
//   failed_try                           one thread: a try for the write
//                                        hold on a lock it holds for reading
//   hot_lock/threads:N                   N threads on one lock, one
//                                        operation per iteration (one in ten
//                                        a write)
#ifndef RWLOCK_BENCH_PROFILE_COST_H
#define RWLOCK_BENCH_PROFILE_COST_H

#include <benchmark/benchmark.h>

#include <cstdint>

#include "rwlock/rwlock.h"

#if RWLOCK_PROFILE
#define RWLOCK_PROFILE_COST_BUILD profile
#else
#define RWLOCK_PROFILE_COST_BUILD plain
#endif
#define RWLOCK_PROFILE_COST_TEXT(x) #x
#define RWLOCK_PROFILE_COST_NAME(workload, build) \
  "profile_cost/" workload "/" RWLOCK_PROFILE_COST_TEXT(build)

namespace bench_profile_cost {
namespace RWLOCK_PROFILE_COST_BUILD {

struct alignas(64) Padded {
  RWLock lock;
  uint32_t value;
};
Padded single;
Padded tried;
Padded hot;

void UncontendedRead(benchmark::State &state) {
  for (auto _ : state) {
    RWLockAcquireRead(&single.lock);
    RWLockReleaseRead(&single.lock);
  }
}

void UncontendedWrite(benchmark::State &state) {
  for (auto _ : state) {
    RWLockAcquireWrite(&single.lock);
    RWLockReleaseWrite(&single.lock);
  }
}

void FailedTry(benchmark::State &state) {
  RWLockName(&tried.lock, "tried lock");
  RWLockAcquireRead(&tried.lock);
  for (auto _ : state) benchmark::DoNotOptimize(RWLockTryAcquireWrite(&tried.lock));
  RWLockReleaseRead(&tried.lock);
}

void HotLock(benchmark::State &state) {
  // Named for the profile build's rows (docs/profile.md shows this one's);
  // nothing in the plain build.
  if (state.thread_index() == 0) RWLockName(&hot.lock, "hot lock");
  uint32_t random = 0x9E3779B9u * static_cast<uint32_t>(state.thread_index() + 1);
  for (auto _ : state) {
    random ^= random << 13;
    random ^= random >> 17;
    random ^= random << 5;
    if (random % 10 == 0) {
      RWLockAcquireWrite(&hot.lock);
      hot.value = hot.value + 1;
      RWLockReleaseWrite(&hot.lock);
    } else {
      RWLockAcquireRead(&hot.lock);
      benchmark::DoNotOptimize(hot.value);
      RWLockReleaseRead(&hot.lock);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(UncontendedRead)
    ->Name(RWLOCK_PROFILE_COST_NAME("uncontended_read", RWLOCK_PROFILE_COST_BUILD));
BENCHMARK(UncontendedWrite)
    ->Name(RWLOCK_PROFILE_COST_NAME("uncontended_write", RWLOCK_PROFILE_COST_BUILD));
BENCHMARK(FailedTry)->Name(RWLOCK_PROFILE_COST_NAME("failed_try", RWLOCK_PROFILE_COST_BUILD));
BENCHMARK(HotLock)
    ->Name(RWLOCK_PROFILE_COST_NAME("hot_lock", RWLOCK_PROFILE_COST_BUILD))
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime();

}  // namespace RWLOCK_PROFILE_COST_BUILD
}  // namespace bench_profile_cost

#endif  // RWLOCK_BENCH_PROFILE_COST_H
