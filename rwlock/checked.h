// The checked build's hooks inside the library: those of the multi-lock
// operations, which take their entries as the operations do (a count and
// its variable arguments), the upgrade's give-up, and the yield. Only
// rwlock/ calls them, and only in a checked build.
#ifndef RWLOCK_CHECKED_H
#define RWLOCK_CHECKED_H

#include <cstdarg>
#include <cstdint>

#include "rwlock/rwlock.h"

#if RWLOCK_CHECKED
extern "C" {
// `entries` is the operation's own argument list after the count, started
// afresh by the caller for each hook.
void RWLockCheckManyBefore(int32_t operation, int32_t count, va_list entries);
void RWLockCheckManyAfter(int32_t operation, int32_t count, va_list entries);
// Under lock's guard, as an upgrade gives up the caller's read hold: from
// here on the thread has a claim on the lock, not a hold, until the upgrade
// returns with the write hold.
void RWLockCheckUpgradeGivesUp(RWLock *lock);
// At every RWLockYield: an operation that yields waits for other holders
// (or at a busy guard), and its first yield starts its wait.
void RWLockCheckYield(void);
}
#endif

#endif  // RWLOCK_CHECKED_H
