/* Correct uses of the C operations, which clang's thread-safety analysis
 * must accept without a warning when compiled as C (-Wthread-safety
 * -Werror). Compiled, never run. */
#include "rwlock/rwlock.h"

static RWLock tableLock = RWLOCK_INITIALIZER;
static int table[16] RWLOCK_GUARDED_BY(tableLock);

static int ReadCell(int i) RWLOCK_REQUIRES_SHARED(tableLock) { return table[i]; }
static void WriteCell(int i, int v) RWLOCK_REQUIRES(tableLock) { table[i] = v; }

int ThreadSafetyCorrectUseC(void) {
  int v;
  RWLockAcquireRead(&tableLock);
  v = ReadCell(0);
  RWLockReleaseRead(&tableLock);

  RWLockAcquireWrite(&tableLock);
  WriteCell(0, v + 1);
  RWLockDowngrade(&tableLock);
  v = ReadCell(0);
  RWLockRelease(&tableLock);

  if (RWLockTryAcquireWrite(&tableLock)) {
    WriteCell(1, v);
    RWLockReleaseWrite(&tableLock);
  }
  if (RWLockTryAcquireRead(&tableLock)) {
    v = ReadCell(1);
    RWLockReleaseRead(&tableLock);
  }
  RWLockAcquireRead(&tableLock);
  RWLockUpgrade(&tableLock);
  WriteCell(2, v);
  RWLockReleaseWrite(&tableLock);
  return v;
}
