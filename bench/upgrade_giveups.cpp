// BM_UpgradeGiveUps: how often RWLockUpgradeReport gives up its read hold
// when nothing on its own lock stood in its way.
//
// 10^6 locks (4,096 in the smoke run), each thread a fixed number of
// operations (200,000; 300 in the smoke run), each one of:
//   read     (55 %)  a read hold on any lock, kept for a stretch of work
//   upgrade  (40 %)  a read hold, then RWLockUpgradeReport, then RWLockRelease
//   write     (5 %)  RWLockAcquireWrite, then RWLockReleaseWrite
// An upgrade or a write takes, 7 times in 8, the lock that a thread picked
// at random is reading at that moment (so that upgrades wait for other read
// holds, on many different locks at once), else any lock.
// Around every upgrade and write the benchmark keeps, per lock, the number of
// upgrades and writes in progress and a count of arrivals. An upgrade is
// "alone" when none was in progress on its lock as it began and none began
// while it ran; an upgrade that reports 0 while alone gave up needlessly:
// no claim and no other upgrade on its lock could have made waiting
// deadlock.
//
// Counters: upgrades, gave_up (reported 0), needless (reported 0 while
// alone) and needless_pct (needless as a percentage of upgrades).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "random.h"
#include "registry.h"
#include "rwlock/rwlock.h"

namespace bench {
namespace {

constexpr uint32_t kNone = UINT32_MAX;

// What the benchmark watches on one lock, in one word so that every change
// falls in one order: the upgrades and writes begun (high half) and, of
// those, the ones not yet released (low half).
class Watch {
 public:
  // Returns the word as it was: what had begun before this one.
  uint64_t Begin() { return word_.fetch_add(kArrival + 1); }
  void End() { word_.fetch_sub(1); }
  uint64_t Now() const { return word_.load(); }

  // No upgrade or write was in progress when `before` was taken, and none
  // has begun since: `now` shows one arrival more than `before`.
  static bool Alone(uint64_t before, uint64_t now) {
    return (before & kInProgress) == 0 && (now >> 32) == (before >> 32) + 1;
  }

 private:
  static constexpr uint64_t kArrival = uint64_t{1} << 32;
  static constexpr uint64_t kInProgress = kArrival - 1;
  std::atomic<uint64_t> word_{0};
};

// The lock a thread holds for reading, or kNone.
struct alignas(64) Reading {
  std::atomic<uint32_t> index{kNone};
};

struct Tally {
  uint64_t upgrades = 0;
  uint64_t gaveUp = 0;
  uint64_t needless = 0;
};

struct Setup {
  std::size_t locks;
  int operationsPerThread;
};

Setup GetSetup() {
  const Config &config = GetConfig();
  return config.smoke ? Setup{4096, 300} : Setup{1000000, 200000};
}

inline void Work(uint64_t &sink, int rounds) {
  uint64_t x = sink;
  for (int i = 0; i < rounds; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  benchmark::DoNotOptimize(x);
  sink = x;
}

class Run {
 public:
  Run(std::size_t locks, int threads)
      : locks_(new RWLock[locks]), watches_(new Watch[locks]), reading_(threads), size_(locks) {
    for (std::size_t i = 0; i < locks; ++i) RWLockInit(&locks_[i]);
  }

  void Thread(int self, int operations, Tally &tally) {
    Random random(static_cast<uint64_t>(self) + 17);
    uint64_t sink = 0;
    const std::size_t threads = reading_.size();
    for (int op = 0; op < operations; ++op) {
      const uint64_t kind = random.Below(100);
      // Reads take any lock; upgrades and writes mostly one that another
      // thread reads at the moment.
      uint32_t index = kNone;
      if (kind < 45 && threads > 1 && random.Below(8) != 0)
        index = reading_[random.Below(threads)].index.load(std::memory_order_relaxed);
      if (index == kNone) index = static_cast<uint32_t>(random.Below(size_));
      RWLock *lock = &locks_[index];
      Watch &watch = watches_[index];
      if (kind < 5) {
        watch.Begin();
        RWLockAcquireWrite(lock);
        Work(sink, 32);
        RWLockReleaseWrite(lock);
        watch.End();
      } else if (kind < 45) {
        RWLockAcquireRead(lock);
        Work(sink, 16);
        const uint64_t before = watch.Begin();
        const int32_t kept = RWLockUpgradeReport(lock);
        const bool alone = Watch::Alone(before, watch.Now());
        ++tally.upgrades;
        if (kept == 0) {
          ++tally.gaveUp;
          if (alone) ++tally.needless;
        }
        Work(sink, 32);
        RWLockRelease(lock);
        watch.End();
      } else {
        RWLockAcquireRead(lock);
        reading_[self].index.store(index, std::memory_order_relaxed);
        Work(sink, 512);
        reading_[self].index.store(kNone, std::memory_order_relaxed);
        RWLockReleaseRead(lock);
      }
    }
    benchmark::DoNotOptimize(sink);
  }

 private:
  std::unique_ptr<RWLock[]> locks_;
  std::unique_ptr<Watch[]> watches_;
  std::vector<Reading> reading_;
  std::size_t size_;
};

void BM_UpgradeGiveUps(benchmark::State &state) {
  const int threads = static_cast<int>(state.range(0));
  const Setup setup = GetSetup();
  Tally total;
  for (auto _ : state) {
    Run run(setup.locks, threads);
    std::vector<Tally> tallies(static_cast<std::size_t>(threads));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        run.Thread(t, setup.operationsPerThread, tallies[static_cast<std::size_t>(t)]);
      });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread &thread : pool) thread.join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (const Tally &tally : tallies) {
      total.upgrades += tally.upgrades;
      total.gaveUp += tally.gaveUp;
      total.needless += tally.needless;
    }
  }
  state.counters["threads"] = threads;
  state.counters["upgrades"] = static_cast<double>(total.upgrades);
  state.counters["gave_up"] = static_cast<double>(total.gaveUp);
  state.counters["needless"] = static_cast<double>(total.needless);
  state.counters["needless_pct"] =
      total.upgrades != 0
          ? 100.0 * static_cast<double>(total.needless) / static_cast<double>(total.upgrades)
          : 0.0;
}

// 1, 2, 4 and 8 threads, none above twice the processors, and twice the
// processors where that is more than 8; the smoke run takes 1 and 2.
const bool registered = [] {
  const Config &config = GetConfig();
  benchmark::internal::Benchmark *family =
      benchmark::RegisterBenchmark("BM_UpgradeGiveUps", BM_UpgradeGiveUps);
  std::vector<int> threads{1, 2};
  if (!config.smoke) {
    for (int n = 4; n <= 8 && n <= 2 * config.cpus; n *= 2) threads.push_back(n);
    if (2 * config.cpus > 8) threads.push_back(2 * config.cpus);
  }
  for (const int n : threads) family->Arg(n);
  DescribeWorkload("BM_UpgradeGiveUps", "upgrade give-ups", "needless_pct", threads);
  family->ArgName("threads")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace bench
