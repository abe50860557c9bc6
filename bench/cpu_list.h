// The CPUs a process may run on, and their text as the benchmarks write it
// into their results: ranges, "0-3,8".
#ifndef RWLOCK_BENCH_CPU_LIST_H
#define RWLOCK_BENCH_CPU_LIST_H

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/allowed_cpus.h"

namespace bench {

// The allowed CPUs in ascending order; empty where they cannot be read.
inline std::vector<int> AllowedCpuNumbers() {
  std::vector<int> cpus(rwlock::platform::kMaxAllowedCpus);
  const int count = rwlock::platform::AllowedCpus(cpus.data(), rwlock::platform::kMaxAllowedCpus);
  cpus.resize(static_cast<std::size_t>(std::max(0, count)));
  return cpus;
}

// `cpus` (ascending) as ranges, "0-3,8"; "unknown" for none.
inline std::string CpuList(const std::vector<int> &cpus) {
  std::string text;
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    std::size_t last = i;
    while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) ++last;
    text += (text.empty() ? "" : ",") + std::to_string(cpus[i]);
    if (last > i) text += "-" + std::to_string(cpus[last]);
    i = last;
  }
  return text.empty() ? "unknown" : text;
}

}  // namespace bench

#endif  // RWLOCK_BENCH_CPU_LIST_H
