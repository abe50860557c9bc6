// Process pinning and processor time for the test support and the torture
// tool (pin_cpus.h).
#include "platform/pin_cpus.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

#include <cstdint>

namespace rwlock {
namespace platform {

#if defined(_WIN32)
double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
  const auto ticks = [](const FILETIME &t) {  // 100 ns each
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;
}
#else
double ProcessCpuSeconds() {
  timespec now{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return 0.0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
#endif

}  // namespace platform
}  // namespace rwlock

#if RWLOCK_PLATFORM_CAN_PIN

#include "platform/platform.h"

namespace rwlock {
namespace platform {

#if defined(_WIN32)
static_assert(sizeof(DWORD_PTR) * 8 == kMaxPinnableCpus, "an affinity mask's bits");

namespace {

uint32_t pinnedCpus = 0;
void (*unpinnedSystemInfo)(SystemInfo *) = nullptr;

void PinnedSystemInfo(SystemInfo *info) {
  unpinnedSystemInfo(info);
  info->dwNumberOfProcessors = pinnedCpus;
}

int CountBits(DWORD_PTR mask) {
  int count = 0;
  for (; mask != 0; mask &= mask - 1) ++count;
  return count;
}

}  // namespace

int AllowedCpuCount() {
  DWORD_PTR allowed = 0, system = 0;
  return GetProcessAffinityMask(GetCurrentProcess(), &allowed, &system) ? CountBits(allowed) : -1;
}

PinOutcome PinProcessToCpus(int count) {
  PinOutcome outcome;
  DWORD_PTR allowed = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &allowed, &system)) {
    outcome.failedCall = "GetProcessAffinityMask";
    return outcome;
  }
  outcome.allowed = CountBits(allowed);
  if (outcome.allowed < count) return outcome;
  const int start = static_cast<int>(GetCurrentProcessorNumber()) % kMaxPinnableCpus;
  DWORD_PTR chosen = 0;
  int taken = 0;
  for (int step = 0; step < kMaxPinnableCpus && taken < count; ++step) {
    const DWORD_PTR bit = static_cast<DWORD_PTR>(1) << ((start + step) % kMaxPinnableCpus);
    if (allowed & bit) {
      chosen |= bit;
      ++taken;
    }
  }
  if (!SetProcessAffinityMask(GetCurrentProcess(), chosen)) {
    outcome.failedCall = "SetProcessAffinityMask";
    return outcome;
  }
  Services services = SwapServicesForTesting(RealServices());
  pinnedCpus = static_cast<uint32_t>(count);
  unpinnedSystemInfo = services.getSystemInfo;
  services.getSystemInfo = PinnedSystemInfo;
  SwapServicesForTesting(services);
  outcome.pinned = true;
  return outcome;
}

#else

int AllowedCpuCount() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  return sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : -1;
}

PinOutcome PinProcessToCpus(int count) {
  PinOutcome outcome;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    outcome.failedCall = "sched_getaffinity";
    return outcome;
  }
  outcome.allowed = CPU_COUNT(&allowed);
  if (outcome.allowed < count) return outcome;
  const int here = sched_getcpu();
  const int start = here < 0 ? 0 : here;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int step = 0; step < CPU_SETSIZE && taken < count; ++step) {
    const int cpu = (start + step) % CPU_SETSIZE;
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
    outcome.failedCall = "sched_setaffinity";
    return outcome;
  }
  outcome.pinned = true;
  return outcome;
}

#endif

}  // namespace platform
}  // namespace rwlock

#endif  // RWLOCK_PLATFORM_CAN_PIN
