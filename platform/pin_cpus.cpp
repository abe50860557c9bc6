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

#include "platform/allowed_cpus.h"
#include "platform/platform.h"

namespace rwlock {
namespace platform {
namespace {

#if defined(_WIN32)
constexpr const char *kAffinityQuery = "GetProcessAffinityMask";

uint32_t pinnedCpus = 0;
void (*unpinnedSystemInfo)(SystemInfo *) = nullptr;

void PinnedSystemInfo(SystemInfo *info) {
  unpinnedSystemInfo(info);
  info->dwNumberOfProcessors = pinnedCpus;
}

int CurrentCpu() { return static_cast<int>(GetCurrentProcessorNumber()); }

// Pins the process to the processors chosen[0..count); the system call that
// refused, or null.
const char *SetAffinity(const int *chosen, int count) {
  DWORD_PTR mask = 0;
  for (int i = 0; i < count; ++i) mask |= static_cast<DWORD_PTR>(1) << chosen[i];
  if (!SetProcessAffinityMask(GetCurrentProcess(), mask)) return "SetProcessAffinityMask";
  // The wait-policy choice reads GetSystemInfo, which counts every
  // processor of the machine whatever the affinity: it sees the pinned
  // count through the services table.
  Services services = SwapServicesForTesting(RealServices());
  pinnedCpus = static_cast<uint32_t>(count);
  unpinnedSystemInfo = services.getSystemInfo;
  services.getSystemInfo = PinnedSystemInfo;
  SwapServicesForTesting(services);
  return nullptr;
}

#else
constexpr const char *kAffinityQuery = "sched_getaffinity";

int CurrentCpu() { return sched_getcpu(); }

const char *SetAffinity(const int *chosen, int count) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int i = 0; i < count; ++i) CPU_SET(chosen[i], &mask);
  return sched_setaffinity(0, sizeof mask, &mask) == 0 ? nullptr : "sched_setaffinity";
}
#endif

}  // namespace

int AllowedCpuCount() { return AllowedCpus(nullptr, 0); }

PinOutcome PinProcessToCpus(int count) {
  PinOutcome outcome;
  int allowed[kMaxAllowedCpus];
  outcome.allowed = AllowedCpus(allowed, kMaxAllowedCpus);
  if (outcome.allowed < 0) {
    outcome.failedCall = kAffinityQuery;
    return outcome;
  }
  if (outcome.allowed < count) return outcome;
  // The processor the process runs on now, or the next allowed one after
  // it, then the allowed ones after that, round past the last.
  const int listed = outcome.allowed < kMaxAllowedCpus ? outcome.allowed : kMaxAllowedCpus;
  const int here = CurrentCpu();
  int first = 0;
  while (first < listed && allowed[first] < here) ++first;
  int chosen[kMaxAllowedCpus];
  for (int i = 0; i < count; ++i) chosen[i] = allowed[(first + i) % listed];
  outcome.failedCall = SetAffinity(chosen, count);
  outcome.pinned = outcome.failedCall == nullptr;
  return outcome;
}

}  // namespace platform
}  // namespace rwlock

#endif  // RWLOCK_PLATFORM_CAN_PIN
