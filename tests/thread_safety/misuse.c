/* Misuses of the C operations, compiled as C with -DRWLOCK_MISUSE=<case>;
 * each must be rejected (check.sh names the diagnostic). Up to 19 for
 * clang's thread-safety analysis; from 20 on, the tries' RWLOCK_NODISCARD,
 * with gcc and clang alike. */
#include "rwlock/rwlock.h"

static RWLock tableLock = RWLOCK_INITIALIZER;
static int table[16] RWLOCK_GUARDED_BY(tableLock);

int ThreadSafetyMisuseC(void) {
#if RWLOCK_MISUSE == 1 /* data read with no hold */
  return table[0];
#elif RWLOCK_MISUSE == 2  /* data written under a read hold */
  RWLockAcquireRead(&tableLock);
  table[0] = 1;
  RWLockReleaseRead(&tableLock);
#elif RWLOCK_MISUSE == 3  /* a hold still taken at the end of the function */
  RWLockAcquireWrite(&tableLock);
#elif RWLOCK_MISUSE == 4  /* a release of a hold never taken */
  RWLockReleaseWrite(&tableLock);
#elif RWLOCK_MISUSE == 20 /* a try whose result is not looked at */
  RWLockTryAcquireWrite(&tableLock);
#else
  (void)table;
  (void)tableLock;
#endif
  return 0;
}
