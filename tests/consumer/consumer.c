/* A C program that uses the lock as the library's users do, with nothing
 * but <rwlock/rwlock.h> and the library. */
#include <rwlock/rwlock.h>
#include <stdio.h>

static RWLock lock;

int main(void) {
  RWLock *list[2] = {&lock, (RWLock *)0};
  RWLockInit(&lock);
  RWLockAcquireRead(&lock);
  RWLockUpgrade(&lock);
  RWLockDowngrade(&lock);
  RWLockRelease(&lock);
  RWLockAcquireWriteMany(1, &lock);
  RWLockReleaseWriteMany(1, &lock);
  RWLockAcquireWriteMany(-2, list);
  if (RWLockTryAcquireRead(&lock)) return 1; /* the write hold keeps readers out */
  RWLockReleaseWriteMany(-2, list);
  if (!RWLockTryAcquireWrite(&lock)) return 2;
  RWLockReleaseWrite(&lock);
  RWLockKill(&lock);
  RWLockInit(&lock);
  printf("consumer (C) ok: rwlock %d.%d.%d\n", RWLOCK_VERSION_MAJOR, RWLOCK_VERSION_MINOR,
         RWLOCK_VERSION_PATCH);
  return 0;
}
