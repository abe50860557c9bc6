/* A C program that uses the lock as a subproject's user would. */
#include <rwlock/rwlock.h>
#include <stdio.h>

static RWLock lock;

int main(void) {
  RWLockInit(&lock);
  RWLockAcquireRead(&lock);
  RWLockUpgrade(&lock);
  RWLockDowngrade(&lock);
  RWLockRelease(&lock);
  RWLockAcquireWriteMany(1, &lock);
  RWLockReleaseWriteMany(1, &lock);
  if (!RWLockTryAcquireWrite(&lock)) return 1;
  RWLockReleaseWrite(&lock);
  puts("consumer ok");
  return 0;
}
