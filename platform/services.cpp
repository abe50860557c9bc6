// Dispatch of the services the lock library reaches through the swappable
// table; the table starts out holding this system's real services.
#include "platform/platform.h"

namespace platform {
namespace {

Services &Installed() {
  static Services services = RealServices();
  return services;
}

}  // namespace

void GetSystemInfo(SystemInfo *info) { Installed().getSystemInfo(info); }

bool GetVersionExA(VersionInfo *info) { return Installed().getVersionExA(info); }

void Sleep(uint32_t milliseconds) { Installed().sleep(milliseconds); }

bool SwitchToThread() { return Installed().switchToThread(); }

Services SwapServicesForTesting(const Services &services) {
  Services previous = Installed();
  Installed() = services;
  return previous;
}

}  // namespace platform
