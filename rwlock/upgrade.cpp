// RWLockUpgrade: the read hold turned into the write hold, atomically where
// that can be had, and by a release and a write acquisition where waiting
// for it could deadlock. tests/model/rwlock.pml models this step for step;
// keep the two together.
#include <atomic>
#include <cstdint>

#include "rwlock/checked.h"
#include "rwlock/rwlock.h"
#include "rwlock/upgrade_table.h"

namespace {

// The locks on which an upgrade waits for other read holds to go, kept in
// slots grouped in stripes by lock address. Two upgrades of one lock would
// each wait for the other's read hold, and the record cannot tell an
// upgrader's read hold from a plain reader's: the slots tell a second
// upgrade that one already waits, and it makes way.
//
// A slot holds a lock's address from the moment an upgrade of that lock
// registers until it stops waiting, and both happen under that lock's
// guard. All upgrades of one lock take turns at its guard, so whether the
// lock is in its stripe, read under the guard, is exact; slots of other
// locks may change meanwhile, and only the compare-and-exchange that claims
// a free slot has to be atomic. Nothing but the guard orders the slots.
constexpr int kStripeBits = rwlock::internal::kUpgradeStripeBits;
constexpr int kSlotsPerStripe = rwlock::internal::kUpgradeSlotsPerStripe;

struct alignas(64) Stripe {
  std::atomic<RWLock *> slots[kSlotsPerStripe];
};
Stripe stripes[1 << kStripeBits];

Stripe &StripeOf(const RWLock *lock) { return stripes[rwlock::internal::UpgradeStripeOf(lock)]; }

// Under lock's guard: whether an upgrade of lock is registered as waiting.
bool UpgradeWaits(const Stripe &stripe, const RWLock *lock) {
  for (const std::atomic<RWLock *> &slot : stripe.slots)
    if (slot.load(std::memory_order_relaxed) == lock) return true;
  return false;
}

// Under lock's guard, with no upgrade of lock registered: registers one in
// a free slot and returns it, or null when every slot of the stripe is
// taken by other locks (or looked taken while they changed).
std::atomic<RWLock *> *Register(Stripe &stripe, RWLock *lock) {
  for (std::atomic<RWLock *> &slot : stripe.slots) {
    RWLock *expected = nullptr;
    if (slot.compare_exchange_strong(expected, lock, std::memory_order_relaxed)) return &slot;
  }
  return nullptr;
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
// the write hold as RWLockAcquireWrite does, except that it does not claim
// the lock while an upgrade of it waits: that upgrade would take the claim
// for a writer's and give up its read hold too. The read hold was not kept.
bool GiveUp(RWLock *lock) {
#if RWLOCK_CHECKED
  RWLockCheckUpgradeGivesUp(lock);
#endif
  lock->readers = static_cast<uint16_t>(lock->readers - 1);
  const Stripe &stripe = StripeOf(lock);
  while (lock->writer != 0 || UpgradeWaits(stripe, lock)) {
    RWLockGuardRelease(lock);
    RWLockYield();
    RWLockGuardAcquire(lock);
  }
  lock->writer = 1;  // claimed
  for (;;) {
    const bool drained = lock->readers == 0;
    RWLockGuardRelease(lock);
    if (drained) return false;
    RWLockYield();
    RWLockGuardAcquire(lock);
  }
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
  if (lock->writer != 0) return GiveUp(lock);

  // Other read holds and no claim. If another upgrade of this lock already
  // waits, each would wait for the other's read hold: this one, the later,
  // makes way. Else wait for the other read holds, changing nothing, once
  // registered (with no free slot, waiting unseen could deadlock with a
  // later upgrade of this lock: give up instead).
  Stripe &stripe = StripeOf(lock);
  if (UpgradeWaits(stripe, lock)) return GiveUp(lock);
  std::atomic<RWLock *> *const slot = Register(stripe, lock);
  if (slot == nullptr) return GiveUp(lock);
  for (;;) {
    RWLockGuardRelease(lock);
    RWLockYield();
    RWLockGuardAcquire(lock);
    if (ConvertIfSole(lock)) {
      slot->store(nullptr, std::memory_order_relaxed);
      RWLockGuardRelease(lock);
      return true;
    }
    if (lock->writer != 0) {
      slot->store(nullptr, std::memory_order_relaxed);
      return GiveUp(lock);
    }
  }
}

}  // namespace

extern "C" void RWLockUpgrade(RWLock *lock) {
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_UPGRADE, lock);
  (void)Upgrade(lock);
  RWLOCK_CHECK_AFTER(RWLOCK_CHECK_UPGRADE, lock, 1);
}

extern "C" int32_t RWLockUpgradeReport(RWLock *lock) {
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_UPGRADE_REPORT, lock);
  const int32_t kept = Upgrade(lock) ? 1 : 0;
  RWLOCK_CHECK_AFTER(RWLOCK_CHECK_UPGRADE_REPORT, lock, kept);
  return kept;
}
