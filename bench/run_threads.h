// The threaded workloads' harness: threads started together, measured over
// a fixed window after a warm-up (see threaded.cpp), and the counters every
// threaded benchmark reports.
#ifndef RWLOCK_BENCH_RUN_THREADS_H
#define RWLOCK_BENCH_RUN_THREADS_H

#include <benchmark/benchmark.h>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "config.h"
#include "platform/allowed_cpus.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// Written by its thread: `ops` after every operation (read by the main
// thread at the edges of the window), `torn` once at the end.
struct alignas(64) ThreadResult {
  std::atomic<uint64_t> ops{0};
  uint64_t torn = 0;  // reads that saw a half-done write: must stay 0
};

struct RunResult {
  double seconds = 0;
  uint64_t total = 0;
  uint64_t least = 0;
  uint64_t torn = 0;
};

#if defined(__linux__)
// The processors of this process's affinity mask, in order.
inline std::vector<int> AllowedCpus() {
  std::vector<int> cpus(rwlock::platform::kMaxAllowedCpus);
  const int count = rwlock::platform::AllowedCpus(cpus.data(), rwlock::platform::kMaxAllowedCpus);
  cpus.resize(static_cast<std::size_t>(std::max(0, count)));
  return cpus;
}
#endif

// Runs body(index, stop, result) on `threads` threads and measures the
// window described at the top. Every thread is pinned before it starts, so
// that every lock type runs with the same placement: with pinCpus > 0 all
// of them to the first pinCpus processors the process may use (the
// oversubscribed runs), otherwise thread t to the t-th of those processors,
// round robin past the last (left to the scheduler, a thread that moves to
// another core leaves its cached part of the table behind, and one run of a
// lock type can differ from the next by half). The body returns when it
// sees `stop`.
template <class Body>
RunResult RunThreads(int threads, int pinCpus, Body body) {
  const Config &config = GetConfig();
  const int window = pinCpus > 0 ? config.oversubRunMilliseconds : config.runMilliseconds;
  std::vector<ThreadResult> results(static_cast<std::size_t>(threads));
  std::vector<uint64_t> before(results.size());
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
#if defined(__linux__)
  // Thread t's CPUs: the first pinCpus allowed ones, or the t-th allowed one.
  const std::vector<int> cpus = AllowedCpus();
  const auto pinnedSet = [&](int t) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pinCpus > 0) {
      for (std::size_t i = 0; i < cpus.size() && i < static_cast<std::size_t>(pinCpus); ++i)
        CPU_SET(cpus[i], &set);
    } else {
      CPU_SET(cpus[static_cast<std::size_t>(t) % cpus.size()], &set);
    }
    return set;
  };
#else
  (void)pinCpus;
#endif

  std::vector<std::thread> pool;
  pool.reserve(results.size());
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
#if defined(__linux__)
      if (!cpus.empty()) {
        const cpu_set_t set = pinnedSet(t);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
      }
#endif
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      body(t, stop, results[static_cast<std::size_t>(t)]);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();

  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::milliseconds(config.warmupMilliseconds));
  const Clock::time_point start = Clock::now();
  for (std::size_t t = 0; t < results.size(); ++t)
    before[t] = results[t].ops.load(std::memory_order_relaxed);
  std::this_thread::sleep_for(std::chrono::milliseconds(window));
  const Clock::time_point end = Clock::now();
  RunResult run;
  run.least = UINT64_MAX;
  for (std::size_t t = 0; t < results.size(); ++t) {
    const uint64_t done = results[t].ops.load(std::memory_order_relaxed) - before[t];
    run.total += done;
    run.least = std::min(run.least, done);
  }
  stop.store(true);
  for (std::thread &thread : pool) thread.join();
  for (const ThreadResult &result : results) run.torn += result.torn;
  run.seconds = std::chrono::duration<double>(end - start).count();
  return run;
}

inline void Report(benchmark::State &state, const RunResult &run, int threads) {
  state.SetIterationTime(run.seconds);
  const double mean = static_cast<double>(run.total) / threads;
  state.counters["ops_per_s"] = static_cast<double>(run.total) / run.seconds;
  state.counters["threads"] = threads;
  state.counters["min_share"] = mean > 0 ? static_cast<double>(run.least) / mean : 0.0;
  if (run.torn != 0) state.SkipWithError("a reader saw a half-done write");
}

}  // namespace bench

#endif  // RWLOCK_BENCH_RUN_THREADS_H
