// RWLockUpgrade: the read hold turned into the write hold, atomically where
// that can be had, and by a release and a write acquisition where waiting
// for it would deadlock. tests/model/rwlock.pml models this step for step;
// keep the two together.
#include <atomic>
#include <cstdint>

#include "rwlock/rwlock.h"

namespace {

// Upgrades that wait for other read holds to go, counted per stripe of lock
// addresses. Two upgrades on one lock each wait for the other's read hold,
// and the record cannot tell an upgrader's read hold from a plain reader's;
// an upgrade that finds another waiting in its stripe therefore gives up.
// Locks that share a stripe only make that happen more often than needed.
constexpr uintptr_t kStripes = 64;
std::atomic<uint32_t> waitingUpgrades[kStripes];

std::atomic<uint32_t> &StripeOf(const RWLock *lock) {
  return waitingUpgrades[(reinterpret_cast<uintptr_t>(lock) / sizeof(RWLock)) % kStripes];
}

// Under the guard: converts the caller's sole read hold if no writer has
// claimed the lock.
bool ConvertIfSole(RWLock *lock) {
  if (lock->writer != 0 || lock->readers != 1) return false;
  lock->readers = 0;
  lock->writer = 1;
  return true;
}

// Under the guard, which it frees: drops the caller's read hold and takes
// the write hold the ordinary way. The read hold was not kept.
bool ReleaseAndAcquireWrite(RWLock *lock) {
  lock->readers = static_cast<uint16_t>(lock->readers - 1);
  RWLockGuardRelease(lock);
  RWLockAcquireWrite(lock);
  return false;
}

// Returns true when the read hold was turned into the write hold atomically.
bool Upgrade(RWLock *lock) {
  RWLockGuardAcquire(lock);
  if (ConvertIfSole(lock)) {
    RWLockGuardRelease(lock);
    return true;
  }
  // A writer's claim waits for our read hold while we would wait for its
  // hold: give ours up at once.
  if (lock->writer != 0) return ReleaseAndAcquireWrite(lock);

  // Other read holds and no claim: wait for them, changing nothing, while
  // we are the only upgrade waiting.
  std::atomic<uint32_t> &waiting = StripeOf(lock);
  if (waiting.fetch_add(1) == 0) {
    for (;;) {
      RWLockGuardRelease(lock);
      RWLockYield();
      RWLockGuardAcquire(lock);
      if (ConvertIfSole(lock)) {
        waiting.fetch_sub(1);
        RWLockGuardRelease(lock);
        return true;
      }
      if (lock->writer != 0 || waiting.load() > 1) break;
    }
  }
  waiting.fetch_sub(1);
  return ReleaseAndAcquireWrite(lock);
}

}  // namespace

extern "C" void RWLockUpgrade(RWLock *lock) {
#if RWLOCK_CHECKED
  RWLockCheckBefore(RWLOCK_CHECK_UPGRADE, lock);
#endif
  (void)Upgrade(lock);
#if RWLOCK_CHECKED
  RWLockCheckAfter(RWLOCK_CHECK_UPGRADE, lock, 1);
#endif
}

extern "C" int32_t RWLockUpgradeReport(RWLock *lock) {
#if RWLOCK_CHECKED
  RWLockCheckBefore(RWLOCK_CHECK_UPGRADE_REPORT, lock);
  const int32_t kept = Upgrade(lock) ? 1 : 0;
  RWLockCheckAfter(RWLOCK_CHECK_UPGRADE_REPORT, lock, kept);
  return kept;
#else
  return Upgrade(lock) ? 1 : 0;
#endif
}
