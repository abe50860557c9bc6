// Correct uses of the lock, which clang's thread-safety analysis must
// accept without a warning (-Wthread-safety -Werror): data guarded by a
// mutex and by a C record, functions that require a hold, the holders,
// direct lock()/unlock(), tries, the C operations. Compiled, never run.
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "rwlock/rwlock.hpp"

namespace {

rwlock::SharedSpinMutex tableMutex;
int table[16] RWLOCK_GUARDED_BY(tableMutex);

RWLock countLock = RWLOCK_INITIALIZER;
int count RWLOCK_GUARDED_BY(countLock);

int *cells RWLOCK_PT_GUARDED_BY(tableMutex);

rwlock::SharedSpinMutex outer;
rwlock::SharedSpinMutex inner RWLOCK_ACQUIRED_AFTER(outer);
int nested RWLOCK_GUARDED_BY(inner);

rwlock::SharedSpinMutex shards[4];
std::vector<rwlock::SharedSpinMutex> shardList(4);

int ReadCell(int i) RWLOCK_REQUIRES_SHARED(tableMutex) { return table[i] + cells[i]; }
void WriteCell(int i, int v) RWLOCK_REQUIRES(tableMutex) {
  table[i] = v;
  cells[i] = v;
}

// Takes the lock itself, so its caller must not hold it.
int Sum() RWLOCK_EXCLUDES(tableMutex) {
  rwlock::ReadLock reading(tableMutex);
  int sum = 0;
  for (int i = 0; i < 16; ++i) sum += ReadCell(i);
  return sum;
}

void Holders() {
  {
    rwlock::WriteLock writing(tableMutex);
    WriteCell(1, 2);
  }
  {
    rwlock::ReadLock reading(tableMutex);
    (void)ReadCell(1);
  }
  {
    rwlock::WriteLock writing(&countLock);
    ++count;
  }
  {
    rwlock::ReadLock reading(&countLock);
    (void)count;
  }
  {
    rwlock::SharedSpinMutex::scoped_lock hold(tableMutex);
    WriteCell(2, 3);
  }
  {
    rwlock::WriteLockAll all(outer, inner, tableMutex);
    nested = 1;
    WriteCell(3, 4);
  }
  // The forms the analysis does not follow must not be reported either.
  {
    rwlock::WriteLockAll all(shards);
    rwlock::WriteLockAll some{&outer, nullptr};
  }
  {
    rwlock::WriteLockAll all(shardList.data(), shardList.size());
    rwlock::WriteLockAll range(shardList);
  }
  {
    rwlock::SharedSpinMutex::scoped_lock empty;
    rwlock::SharedSpinMutex::scoped_lock later;
    later.acquire(outer, /*write=*/false);
  }
}

void Direct() {
  tableMutex.lock();
  WriteCell(4, 5);
  tableMutex.downgrade();
  (void)ReadCell(4);
  tableMutex.unlock_shared();

  tableMutex.lock_shared();
  (void)ReadCell(5);
  if (tableMutex.upgrade()) WriteCell(5, 6);
  tableMutex.unlock();
}

// try_upgrade() changes the hold's kind only when it returns true, which the
// analysis cannot express: the branch that writes is not analysed.
void TryUpgrade() RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  tableMutex.lock_shared();
  if (tableMutex.try_upgrade()) {
    WriteCell(6, 7);
    tableMutex.unlock();
  } else {
    tableMutex.unlock_shared();
  }
}

void Tries() {
  if (tableMutex.try_lock()) {
    WriteCell(7, 8);
    tableMutex.unlock();
  }
  if (tableMutex.try_lock_shared()) {
    (void)ReadCell(7);
    tableMutex.unlock_shared();
  }
  if (tableMutex.try_lock_for(std::chrono::milliseconds(1))) {
    WriteCell(8, 9);
    tableMutex.unlock();
  }
  if (tableMutex.try_lock_shared_until(std::chrono::steady_clock::now())) {
    (void)ReadCell(8);
    tableMutex.unlock_shared();
  }
}

void COperations() {
  RWLockAcquireWrite(&countLock);
  ++count;
  RWLockDowngrade(&countLock);
  (void)count;
  RWLockReleaseRead(&countLock);

  RWLockAcquireRead(&countLock);
  RWLockUpgrade(&countLock);
  ++count;
  RWLockRelease(&countLock);

  if (RWLockTryAcquireWrite(&countLock)) {
    ++count;
    RWLockReleaseWrite(&countLock);
  }
  if (RWLockTryAcquireRead(&countLock)) {
    (void)count;
    RWLockRelease(&countLock);
  }

  // The C operations on a mutex's record count as the mutex's.
  RWLockAcquireWrite(tableMutex.native_handle());
  WriteCell(9, 10);
  RWLockReleaseWrite(tableMutex.native_handle());
}

// A hold taken where the analysis cannot see it, asserted where it is used.
void AlreadyHeld() {
  RWLockAssertReaderHeld(&countLock);
  (void)count;
}

}  // namespace

int ThreadSafetyCorrectUse() {
  Holders();
  Direct();
  TryUpgrade();
  Tries();
  COperations();
  AlreadyHeld();
  return Sum();
}
