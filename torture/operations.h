// The operations that the torture threads call, as they are counted and
// shown, and the listed form of the two multi-lock calls for any entry count
// the threads use.
#ifndef RWLOCK_TORTURE_OPERATIONS_H
#define RWLOCK_TORTURE_OPERATIONS_H

#include <cstdint>

#include "rwlock/rwlock.h"

namespace rwlock_torture {

enum Op : int {
  kAcquireRead,
  kAcquireWrite,
  kTryAcquireRead,
  kTryAcquireWrite,
  kUpgrade,
  kUpgradeReport,
  kTryUpgrade,
  kDowngrade,
  kReleaseRead,
  kReleaseWrite,
  kReleaseAfterRead,
  kReleaseAfterWrite,
  kAcquireManyListed,
  kAcquireManyArray,
  kReleaseManyListed,
  kReleaseManyArray,
  kKill,
  kInit,
  kOpCount,
  // Not operations: what a thread may be doing between them.
  kBetween = kOpCount,
  kWaitGroupTurn,
  kWaitRetireTurn,
  kFinished,
  kStateCount,
};

// The name of an operation or state, as the report and the watchdog show it.
const char *OpName(int op);

// The most entries of a listed multi-lock call.
constexpr int kListedMost = 8;

// RWLockAcquireWriteMany or RWLockReleaseWriteMany on the first n (1 to
// kListedMost) entries, listed.
void AcquireListed(RWLock *const *entries, int n);
void ReleaseListed(RWLock *const *entries, int n);

}  // namespace rwlock_torture

#endif  // RWLOCK_TORTURE_OPERATIONS_H
