// upgrade_table.h - the shape of the table of waiting upgrades
// (rwlock/upgrade.cpp), for this project's tests: which group of places a
// lock's entry goes to, and how many places a group has. Not installed.
#ifndef RWLOCK_UPGRADE_TABLE_H
#define RWLOCK_UPGRADE_TABLE_H

#include <cstdint>

#include "rwlock/rwlock.h"

namespace rwlock {
namespace internal {

constexpr int kUpgradeGroupBits = 8;
constexpr int kUpgradePlacesPerGroup = 8;

// The group (0 to 2^kUpgradeGroupBits - 1) whose places an upgrade of lock
// that waits takes one of: a multiplicative hash of the lock's address.
inline uint32_t UpgradeGroupOf(const RWLock *lock) {
  const uint64_t word = reinterpret_cast<uintptr_t>(lock) / sizeof(RWLock);
  return static_cast<uint32_t>((word * 0x9E3779B97F4A7C15ull) >> (64 - kUpgradeGroupBits));
}

}  // namespace internal
}  // namespace rwlock

#endif  // RWLOCK_UPGRADE_TABLE_H
