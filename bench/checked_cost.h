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
//
// Programs of the size users run, one whole run per iteration (the locks
// are made before it and forgotten after it, outside the time), so that
// the checker starts each run afresh:
//
//   address_order_pairs   64 threads, 100,000 locks, 640,000 random pairs,
//                         each taken for writing in address order
//   nested_rows           8 threads, 4,000 rows under a gate: 100 times
//                         each, 200 random rows nested in index order under
//                         a read hold on the gate, then 300 rows of its own
//                         in one multi-lock call under the gate's write hold
//   lists_sharing_one_lock  8 threads x 4,000 multi-lock calls on (journal,
//                         account), each thread with accounts of its own
#ifndef RWLOCK_BENCH_CHECKED_COST_H
#define RWLOCK_BENCH_CHECKED_COST_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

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

// Runs body(t) on `count` threads of its own, to their end.
template <class Body>
void OnThreads(int count, Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back(body, t);
  for (std::thread &thread : threads) thread.join();
}

// One whole run per iteration; `make` and `forget` run outside the time.
template <class Make, class Run, class Forget>
void WholeRuns(benchmark::State &state, Make make, Run run, Forget forget) {
  for (auto _ : state) {
    state.PauseTiming();
    make();
    state.ResumeTiming();
    run();
    state.PauseTiming();
    forget();
    state.ResumeTiming();
  }
}

constexpr int kPairThreads = 64;
constexpr int kPairLocks = 100000;
constexpr int kPairsPerThread = 10000;
RWLock pairLocks[kPairLocks];

void AddressOrderPairs(benchmark::State &state) {
  std::vector<std::vector<uint32_t>> pairs(kPairThreads);
  uint32_t random = 0x2545F491u;
  for (auto &mine : pairs) {
    for (int i = 0; i < kPairsPerThread; ++i) {
      uint32_t low = Next(random) % kPairLocks, high = Next(random) % kPairLocks;
      if (low == high) high = (high + 1) % kPairLocks;
      if (low > high) std::swap(low, high);
      mine.push_back(low);
      mine.push_back(high);
    }
  }
  WholeRuns(
      state,
      [] {
        for (RWLock &lock : pairLocks) RWLockInit(&lock);
      },
      [&] {
        OnThreads(kPairThreads, [&](int t) {
          const std::vector<uint32_t> &mine = pairs[t];
          for (std::size_t i = 0; i < mine.size(); i += 2) {
            RWLockAcquireWrite(&pairLocks[mine[i]]);
            RWLockAcquireWrite(&pairLocks[mine[i + 1]]);
            RWLockReleaseWrite(&pairLocks[mine[i + 1]]);
            RWLockReleaseWrite(&pairLocks[mine[i]]);
          }
        });
      },
      [] {
        for (RWLock &lock : pairLocks) RWLockForget(&lock);
      });
}

constexpr int kRowThreads = 8;
constexpr int kRows = 4000;
constexpr int kRowRounds = 100;
constexpr int kNested = 200;
constexpr int kListed = 300;
RWLock rows[kRows];
RWLock gate;

void NestedRows(benchmark::State &state) {
  // Each round of each thread: its nested rows in index order, then its
  // list from its own rows (those equal to it modulo kRowThreads).
  struct Round {
    uint32_t nested[kNested];
    RWLock *listed[kListed];
  };
  std::vector<std::vector<Round>> rounds(kRowThreads, std::vector<Round>(kRowRounds));
  uint32_t random = 0x9E3779B9u;
  for (int t = 0; t < kRowThreads; ++t) {
    for (Round &round : rounds[t]) {
      std::vector<uint32_t> all(kRows), own;
      for (uint32_t i = 0; i < kRows; ++i) all[i] = i;
      for (int i = 0; i < kNested; ++i) std::swap(all[i], all[i + Next(random) % (kRows - i)]);
      std::sort(all.begin(), all.begin() + kNested);
      std::copy(all.begin(), all.begin() + kNested, round.nested);
      for (uint32_t i = t; i < kRows; i += kRowThreads) own.push_back(i);
      for (int i = 0; i < kListed; ++i) std::swap(own[i], own[i + Next(random) % (own.size() - i)]);
      for (int i = 0; i < kListed; ++i) round.listed[i] = &rows[own[i]];
    }
  }
  WholeRuns(
      state,
      [] {
        RWLockInit(&gate);
        for (RWLock &row : rows) RWLockInit(&row);
      },
      [&] {
        OnThreads(kRowThreads, [&](int t) {
          for (const Round &round : rounds[t]) {
            RWLockAcquireRead(&gate);
            for (int i = 0; i < kNested; ++i) {
              if (round.nested[i] % 8 == 0)
                RWLockAcquireWrite(&rows[round.nested[i]]);
              else
                RWLockAcquireRead(&rows[round.nested[i]]);
            }
            for (int i = kNested; i-- > 0;) RWLockRelease(&rows[round.nested[i]]);
            RWLockReleaseRead(&gate);
            RWLockAcquireWrite(&gate);
            RWLockAcquireWriteMany(-kListed, round.listed);
            RWLockReleaseWriteMany(-kListed, round.listed);
            RWLockReleaseWrite(&gate);
          }
        });
      },
      [] {
        for (RWLock &row : rows) RWLockForget(&row);
        RWLockForget(&gate);
      });
}

constexpr int kJournalThreads = 8;
constexpr int kJournalCalls = 4000;
RWLock journal;
RWLock accounts[kJournalThreads * kJournalCalls];

void ListsSharingOneLock(benchmark::State &state) {
  WholeRuns(
      state,
      [] {
        RWLockInit(&journal);
        for (RWLock &account : accounts) RWLockInit(&account);
      },
      [] {
        OnThreads(kJournalThreads, [](int t) {
          for (int i = 0; i < kJournalCalls; ++i) {
            RWLock *account = &accounts[t * kJournalCalls + i];
            RWLockAcquireWriteMany(2, &journal, account);
            RWLockReleaseWriteMany(2, &journal, account);
          }
        });
      },
      [] {
        for (RWLock &account : accounts) RWLockForget(&account);
        RWLockForget(&journal);
      });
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
BENCHMARK(AddressOrderPairs)
    ->Name(RWLOCK_COST_NAME("address_order_pairs", RWLOCK_COST_BUILD))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(NestedRows)
    ->Name(RWLOCK_COST_NAME("nested_rows", RWLOCK_COST_BUILD))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ListsSharingOneLock)
    ->Name(RWLOCK_COST_NAME("lists_sharing_one_lock", RWLOCK_COST_BUILD))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace RWLOCK_COST_BUILD
}  // namespace bench_cost

#endif  // RWLOCK_BENCH_CHECKED_COST_H
