// The processors this process may run on, read from its affinity mask. The
// one reader of that mask: the processor count of the POSIX services
// (platform_posix.cpp), the pinning of pin_cpus.cpp, the benchmarks, and
// rwlock_allowed_cpus, which the test scripts ask. Header-only and free of
// the C++ runtime, so that the library's own sources include it as well.
#ifndef RWLOCK_PLATFORM_ALLOWED_CPUS_H
#define RWLOCK_PLATFORM_ALLOWED_CPUS_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

namespace rwlock {
namespace platform {

// The most processors an affinity mask can hold.
#if defined(_WIN32)
constexpr int kMaxAllowedCpus = static_cast<int>(sizeof(DWORD_PTR) * 8);
#else
constexpr int kMaxAllowedCpus = CPU_SETSIZE;
#endif

// Writes the numbers of the processors this process may run on, in
// increasing order, to cpus[0], cpus[1], ..., at most `capacity` of them
// (`cpus` may be null when `capacity` is 0), and returns how many there
// are, which may be more than `capacity`; -1 when the system does not say.
inline int AllowedCpus(int *cpus, int capacity) {
  int count = 0;
#if defined(_WIN32)
  DWORD_PTR allowed = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &allowed, &system)) return -1;
  for (int cpu = 0; cpu < kMaxAllowedCpus; ++cpu) {
    if (((allowed >> cpu) & 1) == 0) continue;
    if (count < capacity) cpus[count] = cpu;
    ++count;
  }
#else
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  for (int cpu = 0; cpu < kMaxAllowedCpus; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (count < capacity) cpus[count] = cpu;
    ++count;
  }
#endif
  return count;
}

}  // namespace platform
}  // namespace rwlock

#endif  // RWLOCK_PLATFORM_ALLOWED_CPUS_H
