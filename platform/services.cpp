// Dispatch of the services the lock library reaches through the swappable
// table; the table starts out holding this system's real services.
#include "platform/platform.h"

namespace rwlock {
namespace platform {
namespace {

// The swapped-in table; all null (constant-initialized, so usable from the
// first instruction) while the real services are in use.
Services swapped{};

Services Installed() { return swapped.sleep != nullptr ? swapped : RealServices(); }

}  // namespace

void GetSystemInfo(SystemInfo *info) { Installed().getSystemInfo(info); }

bool GetVersionExA(VersionInfo *info) { return Installed().getVersionExA(info); }

void Sleep(uint32_t milliseconds) { Installed().sleep(milliseconds); }

bool SwitchToThread() { return Installed().switchToThread(); }

bool CreateThread(uint32_t stackSize, ThreadRoutine routine, void *parameter) {
  return Installed().createThread(stackSize, routine, parameter);
}

Services SwapServicesForTesting(const Services &services) {
  const Services previous = Installed();
  swapped = services;
  return previous;
}

}  // namespace platform
}  // namespace rwlock
