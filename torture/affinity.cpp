#include "torture/affinity.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include "platform/platform.h"
#else
#include <sched.h>
#include <unistd.h>
#endif

namespace rwlock_torture {

#ifdef _WIN32
namespace {

int pinnedCpus = 0;
void (*realGetSystemInfo)(rwlock::platform::SystemInfo *) = nullptr;

void PinnedSystemInfo(rwlock::platform::SystemInfo *info) {
  realGetSystemInfo(info);
  info->dwNumberOfProcessors = static_cast<uint32_t>(pinnedCpus);
}

int CountBits(DWORD_PTR mask) {
  int count = 0;
  for (; mask != 0; mask &= mask - 1) ++count;
  return count;
}

}  // namespace

void PinToCpus(int count) {
  DWORD_PTR allowed = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &allowed, &system)) {
    std::fprintf(stderr, "rwlock_torture: GetProcessAffinityMask failed (%lu)\n", GetLastError());
    std::exit(3);
  }
  if (CountBits(allowed) < count) {
    std::fprintf(stderr, "rwlock_torture: --cpus %d, but the process may run on only %d\n", count,
                 CountBits(allowed));
    std::exit(3);
  }
  const int here = static_cast<int>(GetCurrentProcessorNumber()) % kMaxCpus;
  DWORD_PTR chosen = 0;
  int taken = 0;
  for (int step = 0; step < kMaxCpus && taken < count; ++step) {
    const DWORD_PTR bit = static_cast<DWORD_PTR>(1) << ((here + step) % kMaxCpus);
    if (allowed & bit) {
      chosen |= bit;
      ++taken;
    }
  }
  if (!SetProcessAffinityMask(GetCurrentProcess(), chosen)) {
    std::fprintf(stderr, "rwlock_torture: SetProcessAffinityMask failed (%lu)\n", GetLastError());
    std::exit(3);
  }
  pinnedCpus = count;
  rwlock::platform::Services services = rwlock::platform::RealServices();
  realGetSystemInfo = services.getSystemInfo;
  services.getSystemInfo = PinnedSystemInfo;
  rwlock::platform::SwapServicesForTesting(services);
}

int AllowedCpus() {
  DWORD_PTR allowed = 0, system = 0;
  return GetProcessAffinityMask(GetCurrentProcess(), &allowed, &system) ? CountBits(allowed) : -1;
}

uint64_t ProcessId() { return GetCurrentProcessId(); }

#else

void PinToCpus(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    std::perror("rwlock_torture: sched_getaffinity");
    std::exit(3);
  }
  if (CPU_COUNT(&allowed) < count) {
    std::fprintf(stderr, "rwlock_torture: --cpus %d, but the process may run on only %d\n", count,
                 CPU_COUNT(&allowed));
    std::exit(3);
  }
  const int here = std::max(sched_getcpu(), 0);
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int step = 0; step < CPU_SETSIZE && taken < count; ++step) {
    const int cpu = (here + step) % CPU_SETSIZE;
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
    std::perror("rwlock_torture: sched_setaffinity");
    std::exit(3);
  }
}

int AllowedCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  return sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : -1;
}

uint64_t ProcessId() { return static_cast<uint64_t>(getpid()); }

#endif

}  // namespace rwlock_torture
