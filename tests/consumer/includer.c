/* Includes the header and uses every inline operation, from C; the names
 * this object defines and uses are checked by check_symbols.sh. */
#include <rwlock/rwlock.h>

/* Not analysed for thread safety: it calls each operation once, in a row,
 * for the names it leaves in the object, whatever the tries return. */
int RWLockIncluderFromC(RWLock *lock) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  int32_t taken = 0;
  RWLockInit(lock);
  RWLockAcquireRead(lock);
  RWLockReleaseRead(lock);
  taken += RWLockTryAcquireRead(lock);
  RWLockRelease(lock);
  RWLockAcquireWrite(lock);
  RWLockDowngrade(lock);
  taken += RWLockTryUpgrade(lock);
  RWLockReleaseWrite(lock);
  taken += RWLockTryAcquireWrite(lock);
  RWLockReleaseWrite(lock);
  RWLockKill(lock);
  return taken;
}
