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

// The locks on which an upgrade waits for other read holds to go: a table
// of places, grouped by lock address, each holding a lock's address or
// null. Two upgrades of one lock would each wait for the other's read hold,
// and the record cannot tell an upgrader's read hold from a plain reader's:
// the table tells a second upgrade that one already waits, and it makes way.
//
// A place holds a lock's address from the moment an upgrade of that lock
// takes it until the upgrade stops waiting, and both happen under that
// lock's guard. All upgrades of one lock take turns at its guard, so
// whether the lock is in its group, read under the guard, is exact; places
// of other locks may change meanwhile, and only the compare-and-exchange
// that takes a free place has to be atomic. Nothing but the guard orders
// the places.
constexpr int kGroupBits = rwlock::internal::kUpgradeGroupBits;
constexpr int kPlacesPerGroup = rwlock::internal::kUpgradePlacesPerGroup;

struct alignas(64) PlaceGroup {
  std::atomic<RWLock *> places[kPlacesPerGroup];
};
PlaceGroup waitingUpgrades[1 << kGroupBits];

PlaceGroup &GroupOf(const RWLock *lock) {
  return waitingUpgrades[rwlock::internal::UpgradeGroupOf(lock)];
}

// Under lock's guard: whether an upgrade of lock waits in the table.
bool UpgradeWaits(const PlaceGroup &group, const RWLock *lock) {
  for (const std::atomic<RWLock *> &place : group.places)
    if (place.load(std::memory_order_relaxed) == lock) return true;
  return false;
}

// Under lock's guard, with no upgrade of lock in the table: takes a free
// place of lock's group for it and returns the place, or null when every
// place is taken by other locks (or looked taken while they changed).
std::atomic<RWLock *> *TakePlace(PlaceGroup &group, RWLock *lock) {
  for (std::atomic<RWLock *> &place : group.places) {
    RWLock *expected = nullptr;
    if (place.compare_exchange_strong(expected, lock, std::memory_order_relaxed)) return &place;
  }
  return nullptr;
}

// Under the guard, given writer and readers as this hold read them: whether
// the caller's read hold is the only one with no writer's claim, and if so
// converts it.
bool ConvertIfSole(RWLock *lock, uint8_t writer, uint16_t readers) {
  if (writer != 0 || readers != 1) return false;
  lock->readers = 0;
  lock->writer = 1;
  return true;
}

// Under the guard, which it frees, given writer and readers as this hold
// read them: drops the caller's read hold and takes the write hold as
// RWLockAcquireWrite does, except that it does not claim the lock while an
// upgrade of it waits: that upgrade would take the claim for a writer's and
// give up its read hold too. The read hold was not kept. Each hold of the
// guard reads writer and readers at most once each.
bool GiveUp(RWLock *lock, uint8_t writer, uint16_t readers) {
#if RWLOCK_CHECKED
  RWLockCheckUpgradeGivesUp(lock);
#endif
  uint16_t left = static_cast<uint16_t>(readers - 1);
  lock->readers = left;
  const PlaceGroup &group = GroupOf(lock);
  if (writer != 0 || UpgradeWaits(group, lock)) {
    do {
      RWLockGuardRelease(lock);
      RWLockYield();
      RWLockGuardAcquire(lock);
      writer = lock->writer;
    } while (writer != 0 || UpgradeWaits(group, lock));
    lock->writer = 1;  // claimed
    left = lock->readers;
  } else {
    lock->writer = 1;  // claimed, in the hold that dropped the read hold
  }
  for (;;) {
    RWLockGuardRelease(lock);
    if (left == 0) return false;
    RWLockYield();
    RWLockGuardAcquire(lock);
    left = lock->readers;
  }
}

// Returns true when the read hold was turned into the write hold atomically.
bool Upgrade(RWLock *lock) {
  RWLockGuardAcquire(lock);
  uint8_t writer = lock->writer;
  uint16_t readers = lock->readers;
  if (ConvertIfSole(lock, writer, readers)) {
    RWLockGuardRelease(lock);
    return true;
  }
  // A writer's claim waits for our read hold while we would wait for its
  // hold: give ours up at once.
  if (writer != 0) return GiveUp(lock, writer, readers);

  // Other read holds and no claim. If another upgrade of this lock already
  // waits, each would wait for the other's read hold: this one, the later,
  // makes way. Else wait for the other read holds, changing nothing, once
  // in the table (with no free place, waiting unseen could deadlock with a
  // later upgrade of this lock: give up instead).
  PlaceGroup &group = GroupOf(lock);
  if (UpgradeWaits(group, lock)) return GiveUp(lock, writer, readers);
  std::atomic<RWLock *> *const place = TakePlace(group, lock);
  if (place == nullptr) return GiveUp(lock, writer, readers);
  for (;;) {
    RWLockGuardRelease(lock);
    RWLockYield();
    RWLockGuardAcquire(lock);
    writer = lock->writer;
    readers = lock->readers;
    if (ConvertIfSole(lock, writer, readers)) {
      place->store(nullptr, std::memory_order_relaxed);
      RWLockGuardRelease(lock);
      return true;
    }
    if (writer != 0) {
      place->store(nullptr, std::memory_order_relaxed);
      return GiveUp(lock, writer, readers);
    }
  }
}

}  // namespace

// Not analysed for thread safety: the upgrade is the capability's own
// implementation, changing the hold through the record's fields.
extern "C" void RWLockUpgrade(RWLock *lock) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_UPGRADE, lock);
  (void)Upgrade(lock);
  RWLOCK_CHECK_AFTER(RWLOCK_CHECK_UPGRADE, lock, 1);
}

extern "C" int32_t RWLockUpgradeReport(RWLock *lock) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_UPGRADE_REPORT, lock);
  const int32_t kept = Upgrade(lock) ? 1 : 0;
  RWLOCK_CHECK_AFTER(RWLOCK_CHECK_UPGRADE_REPORT, lock, kept);
  return kept;
}
