// Pinning the whole process to some of the processors it may run on, for the
// tests and tools that must run the wait policy on one processor or on a
// few, and the processor time the process has had, by which their
// watchdogs tell a stall from a busy machine. Not part of the library:
// pin_cpus.cpp is compiled into the test support and the torture tool, and
// neither file is installed.
//
// Linux (sched_setaffinity) and Windows (SetProcessAffinityMask). On
// Windows, whose GetSystemInfo counts every processor of the machine
// whatever the affinity (Wine's too), pinning also has the wait-policy
// choice see the pinned count, through the services table.
#ifndef RWLOCK_PLATFORM_PIN_CPUS_H
#define RWLOCK_PLATFORM_PIN_CPUS_H

#if defined(__linux__) || defined(_WIN32)
#define RWLOCK_PLATFORM_CAN_PIN 1
#else
#define RWLOCK_PLATFORM_CAN_PIN 0
#endif

#if RWLOCK_PLATFORM_CAN_PIN

namespace rwlock {
namespace platform {

// What PinProcessToCpus did.
struct PinOutcome {
  bool pinned = false;
  // The processors the process was allowed before, or -1 if unknown.
  int allowed = -1;
  // When not pinned: the system call that refused (errno or GetLastError
  // says why), or null if the process is allowed fewer than were asked for.
  const char *failedCall = nullptr;
};

// The number of processors the process may run on, or -1 if unknown.
int AllowedCpuCount();

// Pins the process to `count` of the processors it may run on, the one it
// runs on now and the next allowed ones after it. Comes before the first
// RWLockInit, which chooses the wait policy from the processor count. On
// Windows the services table installed keeps every entry but the system
// query.
PinOutcome PinProcessToCpus(int count);

}  // namespace platform
}  // namespace rwlock

#endif  // RWLOCK_PLATFORM_CAN_PIN

namespace rwlock {
namespace platform {

// The processor time the whole process has had so far, in seconds, all its
// threads together (user and system time). On every platform.
double ProcessCpuSeconds();

}  // namespace platform
}  // namespace rwlock

#endif  // RWLOCK_PLATFORM_PIN_CPUS_H
