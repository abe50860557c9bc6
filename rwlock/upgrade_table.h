// upgrade_table.h - the shape of the table of waiting upgrades
// (rwlock/upgrade.cpp), for this project's tests: which stripe a lock's
// entry goes to, and how many entries a stripe holds. Not installed.
#ifndef RWLOCK_UPGRADE_TABLE_H
#define RWLOCK_UPGRADE_TABLE_H

#include <cstdint>

#include "rwlock/rwlock.h"

namespace rwlock {
namespace internal {

constexpr int kUpgradeStripeBits = 8;
constexpr int kUpgradeSlotsPerStripe = 8;

// The stripe (0 to 2^kUpgradeStripeBits - 1) that holds the entry of a
// waiting upgrade of lock: a multiplicative hash of the lock's address.
inline uint32_t UpgradeStripeOf(const RWLock *lock) {
  const uint64_t word = reinterpret_cast<uintptr_t>(lock) / sizeof(RWLock);
  return static_cast<uint32_t>((word * 0x9E3779B97F4A7C15ull) >> (64 - kUpgradeStripeBits));
}

}  // namespace internal
}  // namespace rwlock

#endif  // RWLOCK_UPGRADE_TABLE_H
