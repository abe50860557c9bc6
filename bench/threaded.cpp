// Workloads 2 to 4: many threads, measured as throughput over a fixed time.
//
// Each run starts its threads and lets them all go at once; after a warm-up
// of Config::warmupMilliseconds (every thread running, the table in the
// caches) it reads every thread's operation count, and again
// Config::runMilliseconds later; throughput is the difference over that
// window.
// A run with a fixed time, rather than a fixed number of iterations per
// thread, keeps threads that an unfair lock favours from finishing early and
// leaving the rest to run uncontended.
//
//   hot/w<P>/<lock>/<threads>      one hot lock, P % writes
//   table/r90-<N>/<lock>/<threads> a table of N per-object locks, 90 % reads
//                                  (N from Config::tableSizes)
//   oversub/w<P>/<lock>/<threads>  one hot lock, P % writes (10, and 0 to
//                                  tell the write path's share), every
//                                  thread pinned to Config::oversubCpus
//                                  processors
//
// Counters: ops_per_s (all threads), threads, min_share (the least any
// thread did, as a fraction of the mean: 0 means a thread was starved for
// the whole run), and for the table lock_bytes, entry_bytes and
// table_line_offset (where the table starts within a cache line: 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "locks.h"
#include "random.h"
#include "registry.h"
#include "run_threads.h"

namespace bench {
namespace {

// The work a thread does between two operations: a short chain of
// multiply-adds that the compiler cannot drop.
inline void OutsideWork(uint64_t &sink) {
  uint64_t x = sink;
  for (int i = 0; i < 16; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  benchmark::DoNotOptimize(x);
  sink = x;
}

// ---------------------------------------------------------------------------
// Hot lock: one lock and sixteen words that writers increment together and
// readers add up and check.

constexpr int kHotWords = 16;

template <class L>
struct alignas(64) HotObject {
  typename L::Type lock;
  uint64_t words[kHotWords];
};

template <class L>
void HotThread(HotObject<L> *object, int index, uint64_t writesPercent,
               const std::atomic<bool> &stop, ThreadResult &result) {
  Random random(static_cast<uint64_t>(index) + 1);
  uint64_t sink = 0;
  uint64_t ops = 0, torn = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    if (random.Below(100) < writesPercent) {
      L::Lock(&object->lock);
      for (uint64_t &word : object->words) ++word;
      L::Unlock(&object->lock);
    } else {
      L::LockShared(&object->lock);
      const uint64_t first = object->words[0];
      uint64_t sum = 0;
      for (const uint64_t word : object->words) sum += word;
      L::UnlockShared(&object->lock);
      torn += sum != first * kHotWords;
      sink += sum;
    }
    result.ops.store(++ops, std::memory_order_relaxed);
    OutsideWork(sink);
  }
  benchmark::DoNotOptimize(sink);
  result.torn = torn;
}

template <class L>
void Hot(benchmark::State &state, int threads, int writesPercent, int pinCpus) {
  for (auto _ : state) {
    auto object = std::make_unique<HotObject<L>>();
    L::Init(&object->lock);
    for (uint64_t &word : object->words) word = 0;
    const RunResult run = RunThreads(
        threads, pinCpus, [&](int index, const std::atomic<bool> &stop, ThreadResult &result) {
          HotThread<L>(object.get(), index, static_cast<uint64_t>(writesPercent), stop, result);
        });
    L::Destroy(&object->lock);
    Report(state, run, threads);
  }
}

// ---------------------------------------------------------------------------
// Per-object locks: a table of (lock, payload) entries, every lock type in
// the same layout, each thread picking entries at random.

template <class L>
struct Entry {
  typename L::Type lock;
  uint32_t payload[2];  // writers increment both; readers check they agree
};

template <class L>
void TableThread(Entry<L> *table, uint64_t entries, int index, const std::atomic<bool> &stop,
                 ThreadResult &result) {
  Random random(static_cast<uint64_t>(index) + 101);
  uint64_t sink = 0;
  uint64_t ops = 0, torn = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    Entry<L> &entry = table[random.Below(entries)];
    if (random.Below(100) < 10) {
      L::Lock(&entry.lock);
      ++entry.payload[0];
      ++entry.payload[1];
      L::Unlock(&entry.lock);
    } else {
      L::LockShared(&entry.lock);
      const uint32_t a = entry.payload[0];
      const uint32_t b = entry.payload[1];
      L::UnlockShared(&entry.lock);
      torn += a != b;
      sink += a;
    }
    result.ops.store(++ops, std::memory_order_relaxed);
    OutsideWork(sink);
  }
  benchmark::DoNotOptimize(sink);
  result.torn = torn;
}

std::size_t LargestEntry() {
  return std::max({
    sizeof(Entry<Ours>), sizeof(Entry<StdSharedMutex>), sizeof(Entry<PthreadRwlock>),
#if RWLOCK_BENCH_HAVE_TBB
        sizeof(Entry<TbbSpinRw>),
#endif
#if RWLOCK_BENCH_HAVE_CK
        sizeof(Entry<CkRwlock>),
#endif
#if RWLOCK_BENCH_HAVE_ABSL
        sizeof(Entry<AbslMutex>),
#endif
        sizeof(Entry<Floor>), sizeof(Entry<Transcription>)
  });
}

constexpr std::size_t kTableAlignment = 64;  // a cache line

// The memory every table is built in: allocated and touched once, then
// reused by every lock type and run, so that all of them work on the same
// pages (on a virtual machine, how fresh pages are backed varies from one
// allocation to the next, and with it the cost of a random access). Every
// table starts at its first byte, on a cache line, and lays its entries out
// back to back: entry i of every lock type starts at i times its size.
unsigned char *TableArena() {
  struct Arena {
    std::size_t bytes = GetConfig().tableSizes.back() * LargestEntry();
    unsigned char *memory =
        static_cast<unsigned char *>(::operator new (bytes, std::align_val_t{kTableAlignment}));
    Arena() { std::fill(memory, memory + bytes, static_cast<unsigned char>(0)); }
    ~Arena() { ::operator delete (memory, std::align_val_t{kTableAlignment}); }
  };
  static const Arena arena;
  return arena.memory;
}

template <class L>
void Table(benchmark::State &state, int threads, std::size_t entries) {
  static_assert(alignof(Entry<L>) <= kTableAlignment, "the arena's alignment");
  Entry<L> *const table = reinterpret_cast<Entry<L> *>(TableArena());
  for (auto _ : state) {
    for (std::size_t i = 0; i < entries; ++i) {
      new (&table[i]) Entry<L>();
      L::Init(&table[i].lock);
    }
    const RunResult run =
        RunThreads(threads, 0, [&](int index, const std::atomic<bool> &stop, ThreadResult &result) {
          TableThread<L>(table, entries, index, stop, result);
        });
    for (std::size_t i = 0; i < entries; ++i) {
      L::Destroy(&table[i].lock);
      table[i].~Entry<L>();
    }
    Report(state, run, threads);
  }
  state.counters["table_entries"] = static_cast<double>(entries);
  state.counters["lock_bytes"] = sizeof(typename L::Type);
  state.counters["entry_bytes"] = sizeof(Entry<L>);
  // Where the table starts within its cache line: 0 for every lock type.
  state.counters["table_line_offset"] =
      static_cast<double>(reinterpret_cast<std::uintptr_t>(table) % kTableAlignment);
}

// ---------------------------------------------------------------------------

template <class L>
void AddThreaded(const Config &config) {
  const std::string lock = L::kName;
  DescribeLock(lock, L::kRole);
  for (const int writes : {1, 10, 50}) {
    for (const int threads : config.threadCounts) {
      const std::string name =
          "hot/w" + std::to_string(writes) + "/" + lock + "/" + std::to_string(threads);
      AddTimed(name, Hot<L>, threads, writes, 0);
    }
  }
  for (const std::size_t entries : config.tableSizes) {
    for (const int threads : config.threadCounts) {
      const std::string name =
          "table/r90-" + std::to_string(entries) + "/" + lock + "/" + std::to_string(threads);
      AddTimed(name, Table<L>, threads, entries);
    }
  }
  for (const int writes : {0, 10}) {
    for (const int threads : config.oversubThreads) {
      const std::string name =
          "oversub/w" + std::to_string(writes) + "/" + lock + "/" + std::to_string(threads);
      AddTimed(name, Hot<L>, threads, writes, config.oversubCpus);
    }
  }
}

// The spin-shape variant of the transcription (locks.h), in the hot-lock
// rows that the report compares it on.
void AddLoadFirst(const Config &config) {
  DescribeLock(LoadFirst::kName, LoadFirst::kRole);
  for (const int writes : {1, 10}) {
    for (const int threads : config.threadCounts) {
      const std::string name =
          "hot/w" + std::to_string(writes) + "/" + LoadFirst::kName + "/" + std::to_string(threads);
      AddTimed(name, Hot<LoadFirst>, threads, writes, 0);
    }
  }
}

void DescribeThreaded(const Config &config) {
  DescribeWorkload("hot", "one hot lock", "ops_per_s", config.threadCounts);
  for (const int writes : {1, 10, 50})
    DescribeCase("hot", "w" + std::to_string(writes), std::to_string(writes) + " % writes");
  DescribeWorkload("table", "per-object locks", "ops_per_s", config.threadCounts);
  for (const std::size_t entries : config.tableSizes)
    DescribeCase("table", "r90-" + std::to_string(entries),
                 Grouped(entries) + " entries, 90 % reads");
  DescribeWorkload("oversub", "oversubscribed on " + std::to_string(config.oversubCpus) + " CPUs",
                   "ops_per_s", config.oversubThreads);
  DescribeCase("oversub", "w10", "10 % writes");
  DescribeCase("oversub", "w0", "no writes");
}

}  // namespace

void RegisterThreaded(const Config &config) {
  DescribeThreaded(config);
  AddThreaded<Ours>(config);
  AddThreaded<StdSharedMutex>(config);
  AddThreaded<PthreadRwlock>(config);
#if RWLOCK_BENCH_HAVE_TBB
  AddThreaded<TbbSpinRw>(config);
#endif
#if RWLOCK_BENCH_HAVE_CK
  AddThreaded<CkRwlock>(config);
#endif
#if RWLOCK_BENCH_HAVE_ABSL
  AddThreaded<AbslMutex>(config);
#endif
  AddThreaded<Floor>(config);
  AddThreaded<Transcription>(config);
  AddLoadFirst(config);
}

}  // namespace bench
