// The services on Windows: the real kernel services, called as the callers
// expect them to be called.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/platform.h"

namespace rwlock {
namespace platform {
namespace {

void Win32GetSystemInfo(SystemInfo *info) {
  SYSTEM_INFO system;
  ::GetSystemInfo(&system);
  info->dwNumberOfProcessors = system.dwNumberOfProcessors;
}

bool Win32GetVersionExA(VersionInfo *info) {
  OSVERSIONINFOA version;
  ZeroMemory(&version, sizeof version);
  version.dwOSVersionInfoSize = info->dwOSVersionInfoSize;  // the caller's 148
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  const BOOL ok = ::GetVersionExA(&version);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  if (ok) info->dwPlatformId = version.dwPlatformId;
  return ok != FALSE;
}

void Win32Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

bool Win32SwitchToThread() { return ::SwitchToThread() != FALSE; }

static_assert(sizeof(OSVERSIONINFOA) == kVersionInfoSize, "OSVERSIONINFOA is 148 bytes");
static_assert(sizeof(ThreadResult) == sizeof(DWORD), "thread results are DWORDs");

bool Win32CreateThread(uint32_t stackSize, ThreadRoutine routine, void *parameter) {
  // No security attributes; `stackSize`, widened to the call's SIZE_T (64
  // bits in a 64-bit program), is the committed size (flags 0), the
  // reservation staying the program's default of 1 MiB (set at link time,
  // see CMakeLists.txt here), or the request rounded up to whole MiB when it
  // is larger; the thread runs at once. The handle is closed here: nothing
  // waits on it, and the thread runs on.
  DWORD id = 0;
  HANDLE thread = ::CreateThread(nullptr, stackSize, routine, parameter, 0, &id);
  if (thread == nullptr) return false;
  ::CloseHandle(thread);
  return true;
}

}  // namespace

void UseBinaryStandardOutput() { (void)_setmode(_fileno(stdout), _O_BINARY); }

Services RealServices() {
  return Services{Win32GetSystemInfo, Win32GetVersionExA, Win32Sleep, Win32SwitchToThread,
                  Win32CreateThread};
}

}  // namespace platform
}  // namespace rwlock
