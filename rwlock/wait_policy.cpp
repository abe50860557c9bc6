// The process-wide wait policy: its two routine pointers and the spin-wait's
// cycle length, the routines they can point to, the one-time choice, and
// RWLockInit, which makes it.
#include "rwlock/wait_policy.h"

#include <atomic>

#include "platform/platform.h"
#include "rwlock/checked.h"

namespace {

// Null until the policy is chosen; never changed afterwards. Stored with
// release and read with acquire ordering, so that a thread that sees one
// filled sees what the choice wrote before it. YieldRoutine is filled last.
std::atomic<RWLockSpinWaitFn> SpinWaitRoutine{nullptr};
std::atomic<RWLockYieldFn> YieldRoutine{nullptr};

// Taken by the one thread that makes the choice.
std::atomic<bool> choiceTaken{false};

void ChoosePolicy() {
  rwlock::platform::SystemInfo system{};
  rwlock::platform::GetSystemInfo(&system);
  const bool oneCpu = system.dwNumberOfProcessors == 1;
  SpinWaitRoutine.store(oneCpu ? SpinWaitSingleCpu : SpinWaitMultiCpu, std::memory_order_release);
  // The inline waits read it alone, with no ordering: nothing else they
  // read depends on it, and before it is set they yield, which chooses.
  RWLockChosenSpinCycle.store(oneCpu ? 1 : RWLOCK_SPIN_CYCLE, std::memory_order_relaxed);

  // A failed query leaves the id at 0, which chooses YieldSwitchThread.
  rwlock::platform::VersionInfo version{};
  version.dwOSVersionInfoSize = rwlock::platform::kVersionInfoSize;
  (void)rwlock::platform::GetVersionExA(&version);
  YieldRoutine.store(version.dwPlatformId == rwlock::platform::kPlatformWindows9x
                         ? YieldSleep0
                         : YieldSwitchThread,
                     std::memory_order_release);
}

// Returns with the policy chosen: chooses it if nobody has, or waits for the
// thread that is choosing it (giving up the processor directly, as there is
// no yield routine yet).
void EnsurePolicy() {
  if (YieldRoutine.load(std::memory_order_acquire) != nullptr) return;
  if (!choiceTaken.exchange(true)) {
    ChoosePolicy();
    return;
  }
  while (YieldRoutine.load(std::memory_order_acquire) == nullptr)
    (void)rwlock::platform::SwitchToThread();
}

}  // namespace

extern "C" {

std::atomic<uint8_t> RWLockChosenSpinCycle{0};

void SpinWaitSingleCpu(RWLock *lock) {
  while (!RWLockGuardSpinCycle(lock, 1)) {
  }
}

void SpinWaitMultiCpu(RWLock *lock) {
  while (!RWLockGuardSpinCycle(lock, RWLOCK_SPIN_CYCLE)) {
  }
}

void YieldSleep0(void) { rwlock::platform::Sleep(0); }

void YieldSwitchThread(void) { (void)rwlock::platform::SwitchToThread(); }

RWLockSpinWaitFn RWLockChosenSpinWait(void) {
  return SpinWaitRoutine.load(std::memory_order_acquire);
}

RWLockYieldFn RWLockChosenYield(void) { return YieldRoutine.load(std::memory_order_acquire); }

void RWLockWaitForGuard(RWLock *lock) {
  EnsurePolicy();
  SpinWaitRoutine.load(std::memory_order_acquire)(lock);
}

void RWLockYield(void) {
#if RWLOCK_CHECKED
  RWLockCheckYield();
#endif
  EnsurePolicy();
  YieldRoutine.load(std::memory_order_acquire)();
}

int32_t RWLockWaitForGuardCycle(RWLock *lock) {
  EnsurePolicy();
  return RWLockGuardSpinCycle(lock, RWLockChosenSpinCycle.load(std::memory_order_relaxed));
}

void RWLockAfterFailedTry(void) {
  EnsurePolicy();
  // Failed tries of this thread since it last gave up the processor for
  // one, on several processors.
  static thread_local uint32_t failedTries = 0;
  if (SpinWaitRoutine.load(std::memory_order_acquire) == SpinWaitSingleCpu ||
      ++failedTries % RWLOCK_FAILED_TRIES_PER_YIELD == 0) {
    RWLockYield();
  }
}

void RWLockInit(RWLock *lock) {
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_INIT, lock);
  // Byte by byte: writer and readers are plain fields beside the atomic
  // guard. A retired record already holds 0 in both, and the guard's release
  // store publishes the idle record to the next thread that takes it.
  lock->writer = 0;
  lock->readers = 0;
  RWLockGuardRelease(lock);
  EnsurePolicy();
  RWLOCK_CHECK_AFTER(RWLOCK_CHECK_INIT, lock, 1);
}

}  // extern "C"
