// The C++ interface (rwlock/rwlock.hpp) beside the C calls it wraps, in the
// same run:
//
//   uncontended/<case>/rwlock::SharedSpinMutex   the pairs of uncontended.cpp,
//       through std::shared_lock and std::unique_lock (the try pairs with
//       std::try_to_lock), and the upgrade cycle through the oneTBB-style
//       scoped_lock; compare with uncontended/<case>/rwlock
//   uncontended/multi_<n>/rwlock::WriteLockAll   the multi-lock guard over 3
//       locks given by reference and over Config::manyLocks given as a range;
//       compare with uncontended/multi_<n>/rwlock (the C call) and
//       uncontended/multi_<n>/rwlock-loop (one write acquisition at a time)
//   chmap/mixed/<lock>/<threads>                 oneTBB's concurrent_hash_map
//       with rwlock::SharedSpinMutex as its mutex, and with its default,
//       tbb::spin_rw_mutex: the same workload in the same run (built when
//       oneTBB is found)
//
// Queued from a static initializer (registry.h); sizes come from GetConfig().
#if RWLOCK_BENCH_HAVE_TBB
#define TBB_PREVIEW_CONCURRENT_HASH_MAP_EXTENSIONS 1
#include <oneapi/tbb/concurrent_hash_map.h>
#include <oneapi/tbb/spin_rw_mutex.h>
#endif

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "random.h"
#include "registry.h"
#include "run_threads.h"
#include "rwlock/rwlock.hpp"

namespace bench {
namespace {

using rwlock::SharedSpinMutex;

constexpr std::size_t kLine = 64;
const std::string kMutexName = "rwlock::SharedSpinMutex";

// Mutexes on cache lines of their own, as uncontended.cpp lays out its locks.
struct alignas(kLine) LineMutex {
  SharedSpinMutex mutex;
};

void ReadPair(benchmark::State &state) {
  auto line = std::make_unique<LineMutex>();
  SharedSpinMutex &mutex = line->mutex;
  for (auto _ : state) {
    std::shared_lock<SharedSpinMutex> hold(mutex);
  }
}

void WritePair(benchmark::State &state) {
  auto line = std::make_unique<LineMutex>();
  SharedSpinMutex &mutex = line->mutex;
  for (auto _ : state) {
    std::unique_lock<SharedSpinMutex> hold(mutex);
  }
}

void TryReadPair(benchmark::State &state) {
  auto line = std::make_unique<LineMutex>();
  SharedSpinMutex &mutex = line->mutex;
  for (auto _ : state) {
    std::shared_lock<SharedSpinMutex> hold(mutex, std::try_to_lock);
    if (!hold.owns_lock()) {
      state.SkipWithError("a try-read on an idle lock failed");
      break;
    }
  }
}

void TryWritePair(benchmark::State &state) {
  auto line = std::make_unique<LineMutex>();
  SharedSpinMutex &mutex = line->mutex;
  for (auto _ : state) {
    std::unique_lock<SharedSpinMutex> hold(mutex, std::try_to_lock);
    if (!hold.owns_lock()) {
      state.SkipWithError("a try-write on an idle lock failed");
      break;
    }
  }
}

// Read, upgrade to write, downgrade to read, release: the cycle of
// uncontended/upgrade_cycle, through the scoped_lock.
void UpgradeCycle(benchmark::State &state) {
  auto line = std::make_unique<LineMutex>();
  SharedSpinMutex &mutex = line->mutex;
  for (auto _ : state) {
    SharedSpinMutex::scoped_lock hold(mutex, /*write=*/false);
    benchmark::DoNotOptimize(hold.upgrade_to_writer());
    benchmark::DoNotOptimize(hold.downgrade_to_reader());
    hold.release();
  }
}

void Guard3(benchmark::State &state) {
  std::vector<LineMutex> lines(3);
  SharedSpinMutex &a = lines[0].mutex, &b = lines[1].mutex, &c = lines[2].mutex;
  for (auto _ : state) {
    rwlock::WriteLockAll all(a, b, c);
  }
}

// Not analysed for thread safety: the analysis is told what only the
// reference forms of WriteLockAll take, so it cannot pair the holds of a
// range's guard with the release its destructor is annotated with.
void GuardMany(benchmark::State &state, int count) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  std::vector<LineMutex> lines(static_cast<std::size_t>(count));
  std::vector<SharedSpinMutex *> mutexes;
  for (LineMutex &line : lines) mutexes.push_back(&line.mutex);
  for (auto _ : state) {
    rwlock::WriteLockAll all(mutexes);
  }
}

#if RWLOCK_BENCH_HAVE_TBB
// ---------------------------------------------------------------------------
// concurrent_hash_map: keys drawn at random from [0, 2 * keys); 80 % finds
// through a const_accessor, 10 % inserts through an accessor that increments
// the value (found or new), 10 % erases. The map starts with every even key
// and settles at about two thirds of the range. Measured as throughput over
// a fixed window after a warm-up, by the threaded workloads' harness.

template <class Mutex>
using Map =
    tbb::concurrent_hash_map<uint64_t, uint64_t, tbb::tbb_hash_compare<uint64_t>,
                             tbb::tbb_allocator<std::pair<const uint64_t, uint64_t>>, Mutex>;

template <class Mutex>
void MapThread(Map<Mutex> &map, uint64_t range, int index, const std::atomic<bool> &stop,
               ThreadResult &result) {
  Random random(static_cast<uint64_t>(index) + 7);
  uint64_t ops = 0, sink = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const uint64_t key = random.Below(range);
    const uint64_t choice = random.Below(100);
    if (choice < 80) {
      typename Map<Mutex>::const_accessor reader;
      if (map.find(reader, key)) sink += reader->second;
    } else if (choice < 90) {
      typename Map<Mutex>::accessor writer;
      map.insert(writer, key);
      ++writer->second;
    } else {
      sink += map.erase(key) ? 1 : 0;
    }
    result.ops.store(++ops, std::memory_order_relaxed);
  }
  benchmark::DoNotOptimize(sink);
}

template <class Mutex>
void MapMixed(benchmark::State &state, int threads) {
  const Config &config = GetConfig();
  const uint64_t keys = config.smoke ? 1024 : 100000;
  for (auto _ : state) {
    Map<Mutex> map;
    for (uint64_t key = 0; key < 2 * keys; key += 2) map.insert(std::make_pair(key, uint64_t{0}));
    const RunResult run =
        RunThreads(threads, 0, [&](int index, const std::atomic<bool> &stop, ThreadResult &result) {
          MapThread<Mutex>(map, 2 * keys, index, stop, result);
        });
    Report(state, run, threads);
    state.counters["map_size"] = static_cast<double>(map.size());
  }
}

template <class Mutex>
void AddMap(const Config &config, const std::string &name) {
  DescribeWorkload("chmap", "tbb::concurrent_hash_map", "ops_per_s", config.threadCounts);
  DescribeCase("chmap", "mixed", "80 % finds, 10 % inserts that increment the value, 10 % erases");
  for (const int threads : config.threadCounts) {
    const std::string full = "chmap/mixed/" + name + "/" + std::to_string(threads);
    AddTimed(full, MapMixed<Mutex>, threads);
  }
}
#endif  // RWLOCK_BENCH_HAVE_TBB

bool RegisterCxxInterface() {
  const Config &config = GetConfig();
  DescribeLock(kMutexName, "cxx-mutex");
  DescribeLock("rwlock::WriteLockAll", "cxx-guard");
  Add("uncontended/read_pair/" + kMutexName, ReadPair);
  Add("uncontended/write_pair/" + kMutexName, WritePair);
  Add("uncontended/try_read_pair/" + kMutexName, TryReadPair);
  Add("uncontended/try_write_pair/" + kMutexName, TryWritePair);
  Add("uncontended/upgrade_cycle/" + kMutexName, UpgradeCycle);
  Add("uncontended/multi_3/rwlock::WriteLockAll", Guard3);
  Add("uncontended/multi_" + std::to_string(config.manyLocks) + "/rwlock::WriteLockAll", GuardMany,
      config.manyLocks);
#if RWLOCK_BENCH_HAVE_TBB
  AddMap<SharedSpinMutex>(config, kMutexName);
  AddMap<tbb::spin_rw_mutex>(config, "tbb::spin_rw_mutex");
#endif
  return true;
}

[[maybe_unused]] const bool registered = RegisterCxxInterface();

}  // namespace
}  // namespace bench
