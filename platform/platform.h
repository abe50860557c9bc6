// The operating-system services that the lock library and the stress program
// use, and nothing else: a processor count and a platform id (for the lock's
// wait policy), two ways to give up the processor, a pause, and thread
// creation.
//
// Each function mirrors the kernel service of the same name, as far as the
// callers rely on it. The Windows builds, 32-bit and 64-bit, call the real
// services (platform_win32.cpp); other systems get the same effects from POSIX
// (platform_posix.cpp). The build picks one of the two; nothing outside this
// folder depends on which.
#ifndef RWLOCK_PLATFORM_PLATFORM_H
#define RWLOCK_PLATFORM_PLATFORM_H

#include <cstdint>

#if defined(_WIN32)
#define RWLOCK_PLATFORM_THREAD_API __stdcall
#else
#define RWLOCK_PLATFORM_THREAD_API
#endif

namespace rwlock {
namespace platform {

// What the callers read of the system information.
struct SystemInfo {
  // Processors this process may run on. On POSIX systems this is the size of
  // the process's affinity mask, so a run under `taskset -c 0` sees 1.
  uint32_t dwNumberOfProcessors;
};

// What the callers pass and read of the version information.
struct VersionInfo {
  // Set by the caller to kVersionInfoSize before the query.
  uint32_t dwOSVersionInfoSize;
  // 0 Win32s, 1 the Windows 9x family, 2 the NT family. POSIX systems report 2.
  uint32_t dwPlatformId;
};

// The size of the version record the query expects (OSVERSIONINFOA).
constexpr uint32_t kVersionInfoSize = 148;

// Platform ids of the version query.
constexpr uint32_t kPlatformWin32s = 0;
constexpr uint32_t kPlatformWindows9x = 1;
constexpr uint32_t kPlatformNT = 2;

// Fills info->dwNumberOfProcessors.
void GetSystemInfo(SystemInfo *info);

// Fills info->dwPlatformId and returns true, provided the caller set
// info->dwOSVersionInfoSize to kVersionInfoSize; otherwise returns false and
// leaves dwPlatformId as it was.
bool GetVersionExA(VersionInfo *info);

// Pauses the calling thread for about `milliseconds`; with 0 it only gives
// the processor to another ready thread, if there is one.
void Sleep(uint32_t milliseconds);

// Gives the processor to another ready thread, if there is one. Returns
// whether the system reported a switch (callers ignore it).
bool SwitchToThread();

// Makes standard output take bytes as they are written. A Windows program's
// C runtime would otherwise write every LF as CR LF (and CR LF as CR CR LF).
void UseBinaryStandardOutput();

// A thread routine in the system's own shape: one pointer-sized parameter and
// a 32-bit result that nothing reads.
#if defined(_WIN32)
using ThreadResult = unsigned long;
#else
using ThreadResult = uint32_t;
#endif
using ThreadRoutine = ThreadResult(RWLOCK_PLATFORM_THREAD_API *)(void *parameter);

// Starts a detached thread that runs routine(parameter) at once, concurrently
// with the caller; nothing can wait for it or join it. `stackSize` is the
// size first committed to the new stack; the reservation is 1 MiB, or the
// request rounded up to whole MiB when it is larger. Returns false when the
// thread could not be started.
bool CreateThread(uint32_t stackSize, ThreadRoutine routine, void *parameter);

// Test seam. Every service above goes through this table, which holds the
// real services until a test swaps it. Swap it only while no other thread
// runs, and always with a full table (start from RealServices()).
struct Services {
  void (*getSystemInfo)(SystemInfo *info);
  bool (*getVersionExA)(VersionInfo *info);
  void (*sleep)(uint32_t milliseconds);
  bool (*switchToThread)();
  bool (*createThread)(uint32_t stackSize, ThreadRoutine routine, void *parameter);
};

// The real services of this system.
Services RealServices();

// Installs `services` and returns the table that was installed before.
Services SwapServicesForTesting(const Services &services);

}  // namespace platform
}  // namespace rwlock

#endif  // RWLOCK_PLATFORM_PLATFORM_H
