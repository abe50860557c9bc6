/* Every inline operation of rwlock.h as a function of its own, so that
 * scripts/cross_test.sh can read what a target's compiler makes of them:
 * the guard's compare-and-exchange as an instruction or as a call. Nothing
 * calls these functions; they are compiled, never linked. */
#include "rwlock/rwlock.h"

#define RWLOCK_INSPECT(name, call) \
  __attribute__((noinline, used)) void rwlock_inspect_##name(RWLock *lock) { call; }

RWLOCK_INSPECT(try_acquire_read, (void)RWLockTryAcquireRead(lock))
RWLOCK_INSPECT(acquire_read, RWLockAcquireRead(lock))
RWLOCK_INSPECT(release_read, RWLockReleaseRead(lock))
RWLOCK_INSPECT(try_acquire_write, (void)RWLockTryAcquireWrite(lock))
RWLOCK_INSPECT(acquire_write, RWLockAcquireWrite(lock))
RWLOCK_INSPECT(release_write, RWLockReleaseWrite(lock))
RWLOCK_INSPECT(release, RWLockRelease(lock))
RWLOCK_INSPECT(downgrade, RWLockDowngrade(lock))
RWLOCK_INSPECT(try_upgrade, (void)RWLockTryUpgrade(lock))
RWLOCK_INSPECT(kill, RWLockKill(lock))
