// rwlock_bench: our lock against the locks users would pick instead, every
// figure measured in the same process and run. Options are Google
// Benchmark's; sizes come from the environment (see config.h).
#include <benchmark/benchmark.h>

#if defined(__linux__)
#include <gnu/libc-version.h>
#include <sched.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "config.h"
#include "rwlock/rwlock.h"

#if RWLOCK_BENCH_HAVE_TBB
#include <oneapi/tbb/version.h>
#endif

namespace bench {
namespace {

int AllowedCpus() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// 1, 2, 4, ... below `cpus`, then `cpus` and twice `cpus`.
std::vector<int> ThreadCounts(int cpus) {
  std::vector<int> counts;
  for (int n = 1; n < cpus; n *= 2) counts.push_back(n);
  counts.push_back(cpus);
  counts.push_back(2 * cpus);
  return counts;
}

Config ReadConfig() {
  Config config;
  config.cpus = AllowedCpus();
  const char *smoke = std::getenv("RWLOCK_BENCH_SMOKE");
  config.smoke = smoke != nullptr && *smoke != '\0' && std::string(smoke) != "0";
  config.oversubCpus = std::min(2, config.cpus);
  if (config.smoke) {
    config.threadCounts = {1, 2};
    config.oversubThreads = {4};
    config.tableEntries = 4096;
    // Under ThreadSanitizer a thread may hold at most 64 mutexes of the C
    // library at once.
    config.manyLocks = 40;
    config.warmupMilliseconds = 1;
    config.runMilliseconds = 2;
  } else {
    config.threadCounts = ThreadCounts(config.cpus);
    config.oversubThreads = {2, 4, 8, 16, 32, 50};
  }
  if (const char *ms = std::getenv("RWLOCK_BENCH_MS")) {
    const int value = std::atoi(ms);
    if (value > 0) {
      config.runMilliseconds = value;
      config.warmupMilliseconds = std::max(1, value / 2);
    }
  }
  return config;
}

std::string Join(const std::vector<int> &values) {
  std::string text;
  for (const int value : values) text += (text.empty() ? "" : ",") + std::to_string(value);
  return text;
}

}  // namespace

const Config &GetConfig() {
  static const Config config = ReadConfig();
  return config;
}

}  // namespace bench

int main(int argc, char **argv) {
  // The first RWLockInit of the process chooses the wait policy; it comes
  // before any thread exists.
  RWLock first;
  RWLockInit(&first);

  const bench::Config &config = bench::GetConfig();
  bench::RegisterUncontended(config);
  bench::RegisterThreaded(config);

#if defined(__VERSION__)
#if defined(__clang__)
  benchmark::AddCustomContext("compiler", std::string("clang ") + __VERSION__);
#else
  benchmark::AddCustomContext("compiler", std::string("gcc ") + __VERSION__);
#endif
#endif
#if defined(__linux__)
  benchmark::AddCustomContext("libc", std::string("glibc ") + gnu_get_libc_version());
#endif
#if RWLOCK_BENCH_HAVE_TBB
  benchmark::AddCustomContext(
      "tbb", std::to_string(TBB_VERSION_MAJOR) + "." + std::to_string(TBB_VERSION_MINOR));
#else
  benchmark::AddCustomContext("tbb", "not built");
#endif
  benchmark::AddCustomContext("allowed_cpus", std::to_string(config.cpus));
  benchmark::AddCustomContext("thread_counts", bench::Join(config.threadCounts));
  benchmark::AddCustomContext("oversub_threads", bench::Join(config.oversubThreads));
  benchmark::AddCustomContext("oversub_cpus", std::to_string(config.oversubCpus));
  benchmark::AddCustomContext("table_entries", std::to_string(config.tableEntries));
  benchmark::AddCustomContext("run_ms", std::to_string(config.runMilliseconds));
  benchmark::AddCustomContext("warmup_ms", std::to_string(config.warmupMilliseconds));
  benchmark::AddCustomContext("smoke", config.smoke ? "yes" : "no");

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
