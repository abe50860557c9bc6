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
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "build_info.h"
#include "config.h"
#include "cpu_list.h"
#include "platform/allowed_cpus.h"
#include "registry.h"
#include "rwlock/rwlock.h"

#if RWLOCK_BENCH_HAVE_TBB
#include <oneapi/tbb/version.h>
#endif

namespace bench {
namespace {

// Passing no buffer asks the platform layer for the count alone. A count of zero or less falls
// back to hardware_concurrency, which may itself return 0 when the number is unknown, so the floor
// of 1 keeps the result positive for ThreadCounts and the oversubscription sizes.
int AllowedCpus() {
  const int count = rwlock::platform::AllowedCpus(nullptr, 0);
  if (count > 0) return count;
  return std::max(1u, std::thread::hardware_concurrency());
}

// 1, 2, 4, ... below `cpus`, then `cpus` and twice `cpus`.
std::vector<int> ThreadCounts(int cpus) {
  std::vector<int> counts;
  // The strict comparison keeps `cpus` from being added twice when it is a power of two: 8 gives
  // 1, 2, 4, 8, 16, and 6 gives 1, 2, 4, 6, 12. With 1 the loop adds nothing and the result is 1,
  // 2.
  for (int n = 1; n < cpus; n *= 2) counts.push_back(n);
  counts.push_back(cpus);
  counts.push_back(2 * cpus);
  return counts;
}

// Builds the settings in layers, so the order matters: the smoke or full sizes first, then the
// overrides from the environment, then the value derived from them. A field not assigned on the
// path taken keeps the default that Config gives it.
Config ReadConfig() {
  Config config;
  config.cpus = AllowedCpus();
  const char *smoke = std::getenv("RWLOCK_BENCH_SMOKE");
  // Unset, empty and exactly "0" mean off; any other text turns smoke mode on, even "false" or
  // "00".
  config.smoke = smoke != nullptr && *smoke != '\0' && std::string(smoke) != "0";
  config.oversubCpus = std::min(2, config.cpus);
  if (config.smoke) {
    config.threadCounts = {1, 2};
    config.oversubThreads = {4};
    config.tableSizes = {1000, 4096};
    // Under ThreadSanitizer a thread may hold at most 64 mutexes of the C
    // library at once.
    config.manyLocks = 40;
    config.warmupMilliseconds = 1;
    config.runMilliseconds = 2;
  } else {
    config.threadCounts = ThreadCounts(config.cpus);
    config.oversubThreads = {2, 4, 8, 16, 32, 50};
  }
  // Comes after the smoke branch so that an explicit time wins in both modes. atoi gives 0 for
  // text that is no number, and such a value is ignored. The warm-up is half the run but at least
  // 1 ms: 5 gives 2, and 1 gives 1.
  if (const char *ms = std::getenv("RWLOCK_BENCH_MS")) {
    const int value = std::atoi(ms);
    if (value > 0) {
      config.runMilliseconds = value;
      config.warmupMilliseconds = std::max(1, value / 2);
    }
  }
  // Derived last so that it follows the override: RWLOCK_BENCH_MS=100 gives 200, and a smoke run
  // without it gives 4.
  config.oversubRunMilliseconds = 2 * config.runMilliseconds;
  if (const char *pass = std::getenv("RWLOCK_BENCH_PASS"))
    config.pass = std::strtoull(pass, nullptr, 10);
  if (const char *seed = std::getenv("RWLOCK_BENCH_SEED"))
    config.orderSeed = std::strtoull(seed, nullptr, 10);
  return config;
}

// The value of the first "key : value" line of /proc/cpuinfo whose key is
// `key`, or "" (not Linux, or no such line).
std::string CpuInfo(const std::string &key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Keys are padded with tabs before the colon. For a key of blanks only, find_last_not_of
    // returns npos, and npos + 1 wraps to 0, so the whole name is erased. The comparison below is
    // exact, so "model" does not stop at the "model name" line.
    name.erase(name.find_last_not_of(" \t") + 1);
    if (name != key) continue;
    const std::size_t value = line.find_first_not_of(' ', colon + 1);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "";
}

// The 1, 5 and 15 minute load averages, as the kernel gives them.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

std::string Join(const std::vector<int> &values) {
  std::string text;
  for (const int value : values) text += (text.empty() ? "" : ",") + std::to_string(value);
  return text;
}

}  // namespace

// The environment is read once, at the first call; later changes to it have no effect, and the
// reference stays valid until the program exits.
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
  // The catalog is a snapshot of the queue, so a benchmark queued after this line would run
  // without being listed in it.
  benchmark::AddCustomContext("catalog", bench::Catalog());
  // The run's filter, if any, so that the report expects only the
  // benchmarks it selects.
  for (int i = 1; i < argc; ++i) {
    // Read here because Initialize, further down, removes the options it recognizes from argv.
    // Only the form with "=" is matched, and only at the start of the argument.
    const std::string option = argv[i], prefix = "--benchmark_filter=";
    if (option.rfind(prefix, 0) == 0)
      benchmark::AddCustomContext("filter", option.substr(prefix.size()));
  }
  bench::RegisterQueued(config.pass, config.orderSeed);

#if defined(__VERSION__)
#if defined(__clang__)
  benchmark::AddCustomContext("compiler", std::string("clang ") + __VERSION__);
#else
  benchmark::AddCustomContext("compiler", std::string("gcc ") + __VERSION__);
#endif
#endif
#if defined(__linux__)
  // This is the version of the library loaded at run time, while the TBB version below is that of
  // the headers compiled against.
  benchmark::AddCustomContext("libc", std::string("glibc ") + gnu_get_libc_version());
#endif
#if RWLOCK_BENCH_HAVE_TBB
  benchmark::AddCustomContext(
      "tbb", std::to_string(TBB_VERSION_MAJOR) + "." + std::to_string(TBB_VERSION_MINOR));
#else
  benchmark::AddCustomContext("tbb", "not built");
#endif
  // Unlike the TBB macro, which is tested by the preprocessor, these two are used in expressions
  // and so must be defined even when the library is absent.
  benchmark::AddCustomContext("ck", RWLOCK_BENCH_HAVE_CK ? "built" : "not built");
  benchmark::AddCustomContext("absl", RWLOCK_BENCH_HAVE_ABSL ? "built" : "not built");
  benchmark::AddCustomContext("cpu_model", bench::CpuInfo("model name"));
  benchmark::AddCustomContext("cpu_family", bench::CpuInfo("cpu family"));
  benchmark::AddCustomContext("cpu_model_number", bench::CpuInfo("model"));
  // As CpuInfo stops at the first match, this is the clock of the first processor listed, read
  // before the benchmarks run.
  benchmark::AddCustomContext("cpu_mhz", bench::CpuInfo("cpu MHz"));
  benchmark::AddCustomContext("load_before", bench::LoadAverage());
  benchmark::AddCustomContext("build_type", RWLOCK_BENCH_BUILD_TYPE);
  benchmark::AddCustomContext("build_flags", RWLOCK_BENCH_CXX_FLAGS);
  benchmark::AddCustomContext("allowed_cpus", std::to_string(config.cpus));
  benchmark::AddCustomContext("allowed_cpu_list", bench::CpuList(bench::AllowedCpuNumbers()));
  benchmark::AddCustomContext("thread_counts", bench::Join(config.threadCounts));
  benchmark::AddCustomContext("oversub_threads", bench::Join(config.oversubThreads));
  benchmark::AddCustomContext("oversub_cpus", std::to_string(config.oversubCpus));
  std::vector<int> tableSizes(config.tableSizes.begin(), config.tableSizes.end());
  benchmark::AddCustomContext("table_entries", bench::Join(tableSizes));
  benchmark::AddCustomContext("run_ms", std::to_string(config.runMilliseconds));
  benchmark::AddCustomContext("oversub_run_ms", std::to_string(config.oversubRunMilliseconds));
  benchmark::AddCustomContext("warmup_ms", std::to_string(config.warmupMilliseconds));
  benchmark::AddCustomContext("thread_placement", "one-per-cpu");
  benchmark::AddCustomContext("smoke", config.smoke ? "yes" : "no");
  benchmark::AddCustomContext("pass", std::to_string(config.pass));
  benchmark::AddCustomContext("order_seed", std::to_string(config.orderSeed));

  benchmark::Initialize(&argc, argv);
  // Whatever Initialize left in argv is an unknown option: it is reported and the process ends
  // with status 1 before running a benchmark.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
