// The process-wide wait policy: its two slots, the routines that can fill
// them, the one-time choice, and RWLockInit, which makes it.
#include "rwlock/wait_policy.h"

#include <atomic>

#include "platform/platform.h"
#include "rwlock/checked.h"
#include "rwlock/spin_wait.hpp"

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
  SpinWaitRoutine.store(system.dwNumberOfProcessors == 1 ? SpinWaitSingleCpu : SpinWaitMultiCpu,
                        std::memory_order_release);

  // A failed query leaves the id at 0, which chooses YieldSwitchThread.
  rwlock::platform::VersionInfo version{};
  version.dwOSVersionInfoSize = rwlock::platform::kVersionInfoSize;
  (void)rwlock::platform::GetVersionExA(&version);
  YieldRoutine.store(version.dwPlatformId == rwlock::platform::kPlatformWindows9x
                         ? YieldSleep0
                         : YieldSwitchThread,
                     std::memory_order_release);
}

// Returns with both slots filled: chooses the policy if nobody has, or waits
// for the thread that is choosing it (giving up the processor directly, as
// there is no yield routine yet).
void EnsurePolicy() {
  if (YieldRoutine.load(std::memory_order_acquire) != nullptr) return;
  if (!choiceTaken.exchange(true)) {
    ChoosePolicy();
    return;
  }
  while (YieldRoutine.load(std::memory_order_acquire) == nullptr)
    (void)rwlock::platform::SwitchToThread();
}

// Four no-operation instructions that the compiler keeps, and no spin-wait
// hint.
inline void Pause() { __asm__ __volatile__("nop\n\tnop\n\tnop\n\tnop" ::: "memory"); }

}  // namespace

extern "C" {

void SpinWaitSingleCpu(RWLock *lock) {
  rwlock::detail::SpinWaitSingleCpuLoop([lock] { return RWLockGuardTryAcquire(lock) != 0; },
                                        RWLockYield);
}

void SpinWaitMultiCpu(RWLock *lock) {
  rwlock::detail::SpinWaitMultiCpuLoop(
      RWLOCK_SPIN_CYCLE, [lock] { return RWLockGuardTryAcquire(lock) != 0; }, Pause, RWLockYield);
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
  const auto attempt = [lock] { return RWLockGuardTryAcquire(lock) != 0; };
  if (SpinWaitRoutine.load(std::memory_order_acquire) == SpinWaitSingleCpu)
    return rwlock::detail::SpinWaitSingleCpuCycle(attempt, RWLockYield);
  return rwlock::detail::SpinWaitMultiCpuCycle(RWLOCK_SPIN_CYCLE, attempt, Pause, RWLockYield);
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
