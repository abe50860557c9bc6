// Every operation, at random, from several threads on one lock (and a
// multi-lock caller over three), with a shadow count of who is inside: no
// writer beside anyone, and data that only a writer changes stays whole.
// Under ThreadSanitizer a broken exclusion also shows as a data race on the
// guarded data.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "rwlock/rwlock.h"
#include "support/test_support.h"

namespace {

using rwlock_test::Look;
using rwlock_test::State;
using rwlock_test::Watchdog;

constexpr int kThreads = 4;
constexpr int kOperationsPerThread = 30000;

// Lets threads go only once all have started, so that they overlap.
void StartTogether(std::atomic<int> &started, int threads) {
  started.fetch_add(1);
  while (started.load() < threads) std::this_thread::yield();
}

// One lock, its guarded data and the shadow of its holders.
struct Guarded {
  RWLock lock{};
  uint64_t words[4] = {};  // every word equal, outside a write hold
  std::atomic<int> readersInside{0};
  std::atomic<int> writersInside{0};
  std::atomic<int> faults{0};

  void Read() {
    readersInside.fetch_add(1);
    if (writersInside.load() != 0) faults.fetch_add(1);
    const uint64_t first = words[0];
    for (const uint64_t word : words)
      if (word != first) faults.fetch_add(1);
    readersInside.fetch_sub(1);
  }
  void Write(uint64_t value) {
    if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) faults.fetch_add(1);
    for (uint64_t &word : words) word = value;
    writersInside.fetch_sub(1);
  }
};

// Not analysed: it drops write holds by RWLockReleaseWriteMany, whose
// variable list the analysis cannot name, and takes a second read hold of
// one thread on purpose.
void RandomOperation(Guarded &g, std::mt19937 &random,
                     uint64_t stamp) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  switch (random() % 11) {
    case 0:
      RWLockAcquireRead(&g.lock);
      g.Read();
      RWLockReleaseRead(&g.lock);
      break;
    case 1:
      if (RWLockTryAcquireRead(&g.lock)) {
        g.Read();
        RWLockRelease(&g.lock);
      }
      break;
    case 2:
      RWLockAcquireWrite(&g.lock);
      g.Write(stamp);
      RWLockReleaseWrite(&g.lock);
      break;
    case 3:
      if (RWLockTryAcquireWrite(&g.lock)) {
        g.Write(stamp);
        RWLockRelease(&g.lock);
      }
      break;
    case 4:
    case 5:  // upgrades are the case with the most interleavings
      RWLockAcquireRead(&g.lock);
      g.Read();
      RWLockUpgrade(&g.lock);
      g.Write(stamp);
      RWLockRelease(&g.lock);
      break;
    case 6:
      RWLockAcquireWrite(&g.lock);
      g.Write(stamp);
      RWLockDowngrade(&g.lock);
      g.Read();
      RWLockReleaseRead(&g.lock);
      break;
    case 7: {
      RWLock *one = &g.lock;
      RWLockAcquireWriteMany(-1, &one);
      g.Write(stamp);
      RWLockReleaseWriteMany(1, one);
      break;
    }
    case 8:
      RWLockAcquireWrite(&g.lock);
      g.Write(stamp);
      RWLockReleaseWriteMany(1, &g.lock);
      break;
    default:
      // A second read hold of one thread: only as a try, since a writer
      // that claimed the lock in between waits for the first. (The checked
      // build stops at any second hold, so there the try is left out.)
      RWLockAcquireRead(&g.lock);
#if !RWLOCK_CHECKED
      if (RWLockTryAcquireRead(&g.lock)) RWLockRelease(&g.lock);
#endif
      g.Read();
      RWLockRelease(&g.lock);
      break;
  }
}

TEST(Mixed, EveryOperationFromSeveralThreadsKeepsExclusion) {
  Watchdog watchdog("the mixed run");
  Guarded g;
  RWLockInit(&g.lock);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&g, &started, t] {
      StartTogether(started, kThreads);
      std::mt19937 random(1234u + static_cast<unsigned>(t));
      for (int i = 0; i < kOperationsPerThread; ++i)
        RandomOperation(g, random, static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(i));
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(g.faults.load(), 0);
  EXPECT_EQ(Look(&g.lock), (State{0, 0}));
  RWLockKill(&g.lock);  // idle: retires at once
  RWLockInit(&g.lock);
}

// One multi-lock caller over three locks while other threads work on each
// lock alone.
TEST(Mixed, MultiLockBesideSingleLockCallers) {
  Watchdog watchdog("the multi-lock run");
  Guarded g[3];
  for (Guarded &one : g) RWLockInit(&one.lock);
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads - 1; ++t) {
    threads.emplace_back([&, t] {
      StartTogether(started, kThreads);
      std::mt19937 random(99u + static_cast<unsigned>(t));
      for (uint64_t i = 0; !stop.load(); ++i) RandomOperation(g[i % 3], random, i);
    });
  }
  RWLock *array[4] = {&g[0].lock, nullptr, &g[1].lock, &g[2].lock};
  StartTogether(started, kThreads);
  for (uint64_t round = 0; round < 5000; ++round) {
    if (round % 2 == 0)
      RWLockAcquireWriteMany(3, &g[0].lock, &g[1].lock, &g[2].lock);
    else
      RWLockAcquireWriteMany(-4, array);
    for (Guarded &one : g) one.Write(~round);
    RWLockReleaseWriteMany(-4, array);
  }
  stop.store(true);
  for (std::thread &t : threads) t.join();
  for (Guarded &one : g) {
    EXPECT_EQ(one.faults.load(), 0);
    EXPECT_EQ(Look(&one.lock), (State{0, 0}));
  }
}

}  // namespace
