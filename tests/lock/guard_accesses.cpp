// Each inline operation on its own, out of line, compiled as a user's code
// is, so that guard_accesses.py can read its machine code and count the
// record accesses made while the guard is held. Nothing calls them.
#include <chrono>

#include "rwlock/rwlock.h"
#include "rwlock/rwlock.hpp"

#define RWLOCK_OUT_OF_LINE extern "C" __attribute__((noinline, used))

RWLOCK_OUT_OF_LINE int32_t RWLockAccessesTryAcquireRead(RWLock *lock) {
  return RWLockTryAcquireRead(lock);
}
RWLOCK_OUT_OF_LINE void RWLockAccessesAcquireRead(RWLock *lock) RWLOCK_ACQUIRE_SHARED(lock) {
  RWLockAcquireRead(lock);
}
RWLOCK_OUT_OF_LINE void RWLockAccessesReleaseRead(RWLock *lock) RWLOCK_RELEASE_SHARED(lock) {
  RWLockReleaseRead(lock);
}
RWLOCK_OUT_OF_LINE int32_t RWLockAccessesTryAcquireWrite(RWLock *lock) {
  return RWLockTryAcquireWrite(lock);
}
RWLOCK_OUT_OF_LINE void RWLockAccessesAcquireWrite(RWLock *lock) RWLOCK_ACQUIRE(lock) {
  RWLockAcquireWrite(lock);
}
RWLOCK_OUT_OF_LINE void RWLockAccessesReleaseWrite(RWLock *lock) RWLOCK_RELEASE(lock) {
  RWLockReleaseWrite(lock);
}
RWLOCK_OUT_OF_LINE void RWLockAccessesRelease(RWLock *lock) RWLOCK_RELEASE_GENERIC(lock) {
  RWLockRelease(lock);
}
RWLOCK_OUT_OF_LINE void RWLockAccessesDowngrade(RWLock *lock) RWLOCK_RELEASE(lock)
    RWLOCK_ACQUIRE_SHARED(lock) {
  RWLockDowngrade(lock);
}
RWLOCK_OUT_OF_LINE int32_t RWLockAccessesTryUpgrade(RWLock *lock) RWLOCK_REQUIRES_SHARED(lock) {
  return RWLockTryUpgrade(lock);
}
RWLOCK_OUT_OF_LINE void RWLockAccessesKill(RWLock *lock) { RWLockKill(lock); }
RWLOCK_OUT_OF_LINE bool RWLockAccessesTryLockSharedFor(rwlock::SharedSpinMutex *mutex) {
  return mutex->try_lock_shared_for(std::chrono::milliseconds(1));
}
RWLOCK_OUT_OF_LINE bool RWLockAccessesTryLockFor(rwlock::SharedSpinMutex *mutex) {
  return mutex->try_lock_for(std::chrono::milliseconds(1));
}
