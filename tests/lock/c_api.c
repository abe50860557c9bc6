/* The header used from C11: the record's layout and one pass through the
 * operations, checked by record_test. */
#include <rwlock/rwlock.h>
#include <stddef.h>

_Static_assert(sizeof(RWLock) == 4, "four bytes in C too");
_Static_assert(_Alignof(RWLock) == 4, "four-byte boundary in C too");

static RWLock zeroStatic; /* zero-initialized: an idle lock */

/* Returns 0 when every step behaved, else the number of the first step that
 * did not. Not analysed for thread safety: the thread plays a second reader
 * and a refused writer beside its own read hold on purpose, and the early
 * returns of a failed step leave holds behind. */
int RWLockExerciseFromC(void) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLock *lock = &zeroStatic;
  RWLock *list[3] = {&zeroStatic, (RWLock *)0, NULL};
  RWLock other = {0};
  if (!RWLockTryAcquireWrite(lock)) return 1; /* idle before any RWLockInit */
  RWLockReleaseWrite(lock);
  RWLockInit(lock);
  RWLockInit(&other);
  RWLockAcquireRead(lock);
  if (RWLockTryAcquireWrite(lock)) return 2;
#if !RWLOCK_CHECKED /* a second read hold of one thread, which that build stops */
  if (!RWLockTryAcquireRead(lock)) return 3;
  RWLockReleaseRead(lock);
#endif
  RWLockUpgrade(lock);
  if (lock->writer != 1 || lock->readers != 0) return 4;
  RWLockDowngrade(lock);
  RWLockRelease(lock);
  RWLockAcquireWrite(lock);
  RWLockRelease(lock);
  RWLockAcquireWriteMany(2, lock, &other);
  RWLockReleaseWriteMany(2, lock, &other);
  RWLockAcquireWriteMany(-3, list);
  RWLockReleaseWriteMany(-3, list);
  if (lock->writer != 0 || lock->readers != 0 || other.writer != 0) return 5;
  RWLockKill(lock);
  RWLockInit(lock);
  return 0;
}
