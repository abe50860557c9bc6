// Misuses of the lock, one per case: compiled with -DRWLOCK_MISUSE=<case>,
// each must be rejected (check.sh, which names the diagnostic each case
// must give). The cases up to 19 are for clang's thread-safety analysis;
// from 20 on, for [[nodiscard]], with gcc and clang alike.
#include "rwlock/rwlock.hpp"

namespace {

rwlock::SharedSpinMutex tableMutex;
int table[16] RWLOCK_GUARDED_BY(tableMutex);

[[maybe_unused]] RWLock countLock = RWLOCK_INITIALIZER;
[[maybe_unused]] int count RWLOCK_GUARDED_BY(countLock);

[[maybe_unused]] void WriteCell(int i, int v) RWLOCK_REQUIRES(tableMutex) { table[i] = v; }
[[maybe_unused]] int Sum() RWLOCK_EXCLUDES(tableMutex) {
  rwlock::ReadLock reading(tableMutex);
  return table[0];
}

}  // namespace

int ThreadSafetyMisuse() {
#if RWLOCK_MISUSE == 1  // data read with no hold
  return table[0];
#elif RWLOCK_MISUSE == 2   // data written under a read hold
  rwlock::ReadLock reading(tableMutex);
  table[0] = 1;
#elif RWLOCK_MISUSE == 3   // a function that needs the write hold, called without it
  WriteCell(0, 1);
#elif RWLOCK_MISUSE == 4   // a hold still taken at the end of the function
  tableMutex.lock();
#elif RWLOCK_MISUSE == 5   // a release of a hold never taken
  tableMutex.unlock();
#elif RWLOCK_MISUSE == 6   // a function that takes the lock, called with it held
  rwlock::WriteLock writing(tableMutex);
  return Sum();
#elif RWLOCK_MISUSE == 7   // the shared hold dropped as if it were the write hold
  tableMutex.lock_shared();
  tableMutex.unlock();
#elif RWLOCK_MISUSE == 8   // data written after a downgrade
  tableMutex.lock();
  tableMutex.downgrade();
  table[0] = 1;
  tableMutex.unlock_shared();
#elif RWLOCK_MISUSE == 9   // C record: data read with no hold
  return count;
#elif RWLOCK_MISUSE == 10  // C record: data written under a read hold
  RWLockAcquireRead(&countLock);
  count = 1;
  RWLockReleaseRead(&countLock);
#elif RWLOCK_MISUSE == 11  // C record: a hold still taken at the end
  RWLockAcquireWrite(&countLock);
#elif RWLOCK_MISUSE == 12  // C record: a release of a hold never taken
  RWLockReleaseRead(&countLock);
#elif RWLOCK_MISUSE == 13  // C record: data written after a failed try
  if (!RWLockTryAcquireWrite(&countLock)) count = 1;
#elif RWLOCK_MISUSE == 14  // the mutex's record taken, never dropped
  RWLockAcquireRead(tableMutex.native_handle());
#elif RWLOCK_MISUSE == 20  // a try whose result is not looked at
  tableMutex.try_lock();
#elif RWLOCK_MISUSE == 21  // a holder that is a temporary: the hold ends at once
  rwlock::WriteLock{tableMutex};
#elif RWLOCK_MISUSE == 22  // a C try whose result is not looked at
  RWLockTryAcquireRead(&countLock);
#elif RWLOCK_MISUSE == 23  // a timed try whose result is not looked at
  tableMutex.try_lock_shared_for(std::chrono::milliseconds(1));
#endif
  return 0;
}
