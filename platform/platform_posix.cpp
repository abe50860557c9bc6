// The services on POSIX systems, with the effects the callers rely on.
#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/allowed_cpus.h"
#include "platform/platform.h"

namespace rwlock {
namespace platform {
namespace {

constexpr uint32_t kStackReservation = 1u << 20;  // 1 MiB

void PosixGetSystemInfo(SystemInfo *info) {
  // Count the processors this process may run on, not those the machine has.
  const int count = AllowedCpus(nullptr, 0);
  info->dwNumberOfProcessors = count > 0 ? static_cast<uint32_t>(count) : 1u;
}

bool PosixGetVersionExA(VersionInfo *info) {
  if (info->dwOSVersionInfoSize != kVersionInfoSize) return false;
  info->dwPlatformId = kPlatformNT;
  return true;
}

void PosixSleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool PosixSwitchToThread() { return sched_yield() == 0; }

struct StartRecord {
  ThreadRoutine routine;
  void *parameter;
};

bool PosixCreateThread(uint32_t stackSize, ThreadRoutine routine, void *parameter) {
  // The request is what the new stack first commits; POSIX threads have no
  // such notion and refuse stacks that small, so reserve the full 1 MiB (or
  // the request rounded up to whole MiB) and let the system commit on use.
  size_t reservation = kStackReservation;
  if (stackSize > kStackReservation)
    reservation = (static_cast<size_t>(stackSize) + kStackReservation - 1) / kStackReservation *
                  kStackReservation;

  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attributes, reservation) == 0 &&
            pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0;
  pthread_t thread;
  // pthread routines return a pointer, so the new thread starts in a
  // trampoline that takes the routine and its parameter from a small record,
  // frees it, and drops the routine's result.
  auto *start = static_cast<StartRecord *>(ok ? std::malloc(sizeof(StartRecord)) : nullptr);
  ok = start != nullptr;
  if (ok) {
    *start = StartRecord{routine, parameter};
    ok = pthread_create(
             &thread, &attributes,
             [](void *raw) -> void * {
               const StartRecord record = *static_cast<StartRecord *>(raw);
               std::free(raw);
               record.routine(record.parameter);
               return nullptr;
             },
             start) == 0;
    if (!ok) std::free(start);
  }
  pthread_attr_destroy(&attributes);
  return ok;
}

}  // namespace

void UseBinaryStandardOutput() {}  // POSIX streams never translate line ends

Services RealServices() {
  return Services{PosixGetSystemInfo, PosixGetVersionExA, PosixSleep, PosixSwitchToThread,
                  PosixCreateThread};
}

}  // namespace platform
}  // namespace rwlock
