// What the checked build costs: the same workloads compiled twice into one
// program, once plain (checked_cost_plain.cpp) and once with RWLOCK_CHECKED=1
// (checked_cost_checked.cpp, whose inline operations report to the checker
// compiled into the program), so that both run on the same machine at the
// same moment. Names: checked_cost/<workload>/<build>; checked ÷ plain is
// the ratio of the two rows' times.
//
//   uncontended_read, uncontended_write  one thread, one lock: an acquire
//                                        and its release per iteration
//   per_object/threads:8                 8 threads on a table of 4,096 locks,
//                                        one operation per iteration on a
//                                        random lock (one in eight a write)
//   nested/threads:8                     the same, each operation under a
//                                        read hold on one of 8 outer locks
//                                        (orders the threads know already)
#ifndef RWLOCK_BENCH_CHECKED_COST_H
#define RWLOCK_BENCH_CHECKED_COST_H

#include <benchmark/benchmark.h>

#include <cstdint>

#include "rwlock/rwlock.h"

#if RWLOCK_CHECKED
#define RWLOCK_COST_BUILD checked
#else
#define RWLOCK_COST_BUILD plain
#endif
#define RWLOCK_COST_TEXT(x) #x
#define RWLOCK_COST_NAME(workload, build) "checked_cost/" workload "/" RWLOCK_COST_TEXT(build)

namespace bench_cost {
namespace RWLOCK_COST_BUILD {

constexpr uint32_t kTable = 4096;
constexpr uint32_t kOuter = 8;

struct alignas(64) Padded {
  RWLock lock;
};
Padded table[kTable];
Padded outer[kOuter];

uint32_t Next(uint32_t &state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

void UncontendedRead(benchmark::State &state) {
  RWLock *lock = &table[0].lock;
  for (auto _ : state) {
    RWLockAcquireRead(lock);
    RWLockReleaseRead(lock);
  }
}

void UncontendedWrite(benchmark::State &state) {
  RWLock *lock = &table[0].lock;
  for (auto _ : state) {
    RWLockAcquireWrite(lock);
    RWLockReleaseWrite(lock);
  }
}

void Operate(RWLock *lock, uint32_t draw) {
  if (draw % 8 == 0) {
    RWLockAcquireWrite(lock);
    RWLockReleaseWrite(lock);
  } else {
    RWLockAcquireRead(lock);
    RWLockReleaseRead(lock);
  }
}

void PerObject(benchmark::State &state) {
  uint32_t random = 0x9E3779B9u * static_cast<uint32_t>(state.thread_index() + 1);
  for (auto _ : state) {
    const uint32_t draw = Next(random);
    Operate(&table[(draw >> 8) % kTable].lock, draw);
  }
  state.SetItemsProcessed(state.iterations());
}

void Nested(benchmark::State &state) {
  uint32_t random = 0x9E3779B9u * static_cast<uint32_t>(state.thread_index() + 1);
  for (auto _ : state) {
    const uint32_t draw = Next(random);
    RWLock *around = &outer[draw % kOuter].lock;
    RWLockAcquireRead(around);
    Operate(&table[(draw >> 8) % kTable].lock, draw >> 3);
    RWLockReleaseRead(around);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(UncontendedRead)->Name(RWLOCK_COST_NAME("uncontended_read", RWLOCK_COST_BUILD));
BENCHMARK(UncontendedWrite)->Name(RWLOCK_COST_NAME("uncontended_write", RWLOCK_COST_BUILD));
BENCHMARK(PerObject)
    ->Name(RWLOCK_COST_NAME("per_object", RWLOCK_COST_BUILD))
    ->Threads(1)
    ->Threads(2)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(Nested)->Name(RWLOCK_COST_NAME("nested", RWLOCK_COST_BUILD))->Threads(8)->UseRealTime();

}  // namespace RWLOCK_COST_BUILD
}  // namespace bench_cost

#endif  // RWLOCK_BENCH_CHECKED_COST_H
