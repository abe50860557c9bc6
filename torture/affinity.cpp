/*
 * Ends the process with a message when a pin fails, and passes on the processor count and process
 * id, so that callers need no platform code.
 */
#include "torture/affinity.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/pin_cpus.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace rwlock_torture {

void PinToCpus(int count) {
  const rwlock::platform::PinOutcome outcome = rwlock::platform::PinProcessToCpus(count);
  if (outcome.pinned) return;
  // A non-null failedCall names the system call that failed; null here means that more processors
  // were asked for than outcome.allowed.
  if (outcome.failedCall != nullptr) {
#ifdef _WIN32
    std::fprintf(stderr, "rwlock_torture: %s failed (%lu)\n", outcome.failedCall, GetLastError());
#else
    std::perror((std::string("rwlock_torture: ") + outcome.failedCall).c_str());
#endif
  } else {
    std::fprintf(stderr, "rwlock_torture: --cpus %d, but the process may run on only %d\n", count,
                 outcome.allowed);
  }
  std::exit(3);
}

int AllowedCpus() { return rwlock::platform::AllowedCpuCount(); }

#ifdef _WIN32
uint64_t ProcessId() { return GetCurrentProcessId(); }
#else
uint64_t ProcessId() { return static_cast<uint64_t>(getpid()); }
#endif

}  // namespace rwlock_torture
