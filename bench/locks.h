// The lock types the benchmarks compare, each behind the same small set of
// static functions so that every workload is written once, as a template:
//
//   Type                          the lock object
//   kName                         its name in benchmark names and the report
//   kRole                         what it is to the report: "ours", "peer",
//                                 "floor", "transcription", ... (registry.h)
//   Init(Type *) / Destroy(Type *)
//   LockShared / UnlockShared / TryLockShared
//   Lock / Unlock / TryLock
//
// Init is called on every lock before use and Destroy after the last use.
#ifndef RWLOCK_BENCH_LOCKS_H
#define RWLOCK_BENCH_LOCKS_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <thread>

#include "rwlock/rwlock.h"

#include "rwlock/spin_wait.hpp"
#include "rwlock/wait_policy.h"

#if RWLOCK_BENCH_HAVE_TBB
#include <oneapi/tbb/spin_rw_mutex.h>
#endif
#if RWLOCK_BENCH_HAVE_CK
#include <ck_rwlock.h>
#endif
#if RWLOCK_BENCH_HAVE_ABSL
#include <absl/synchronization/mutex.h>
#endif

namespace bench {

// Our lock, through its inline single-lock operations.
struct Ours {
  using Type = RWLock;
  static constexpr const char *kName = "rwlock";
  static constexpr const char *kRole = "ours";
  static void Init(Type *lock) { RWLockInit(lock); }
  static void Destroy(Type *) {}
  static void LockShared(Type *lock) RWLOCK_ACQUIRE_SHARED(lock) { RWLockAcquireRead(lock); }
  static void UnlockShared(Type *lock) RWLOCK_RELEASE_SHARED(lock) { RWLockReleaseRead(lock); }
  static bool TryLockShared(Type *lock) RWLOCK_TRY_ACQUIRE_SHARED(true, lock) {
    return RWLockTryAcquireRead(lock) != 0;
  }
  static void Lock(Type *lock) RWLOCK_ACQUIRE(lock) { RWLockAcquireWrite(lock); }
  static void Unlock(Type *lock) RWLOCK_RELEASE(lock) { RWLockReleaseWrite(lock); }
  static bool TryLock(Type *lock) RWLOCK_TRY_ACQUIRE(true, lock) {
    return RWLockTryAcquireWrite(lock) != 0;
  }
};

// A lock with the standard library's member functions, under its own name.
template <class T>
struct MemberLock {
  using Type = T;
  static void Init(Type *) {}
  static void Destroy(Type *) {}
  static void LockShared(Type *lock) { lock->lock_shared(); }
  static void UnlockShared(Type *lock) { lock->unlock_shared(); }
  static bool TryLockShared(Type *lock) { return lock->try_lock_shared(); }
  static void Lock(Type *lock) { lock->lock(); }
  static void Unlock(Type *lock) { lock->unlock(); }
  static bool TryLock(Type *lock) { return lock->try_lock(); }
};

struct StdSharedMutex : MemberLock<std::shared_mutex> {
  static constexpr const char *kName = "std::shared_mutex";
  static constexpr const char *kRole = "peer";
};

// Default attributes: the C library's default preference for readers.
struct PthreadRwlock {
  using Type = pthread_rwlock_t;
  static constexpr const char *kName = "pthread_rwlock_t";
  static constexpr const char *kRole = "peer";
  static void Init(Type *lock) { pthread_rwlock_init(lock, nullptr); }
  static void Destroy(Type *lock) { pthread_rwlock_destroy(lock); }
  static void LockShared(Type *lock) { pthread_rwlock_rdlock(lock); }
  static void UnlockShared(Type *lock) { pthread_rwlock_unlock(lock); }
  static bool TryLockShared(Type *lock) { return pthread_rwlock_tryrdlock(lock) == 0; }
  static void Lock(Type *lock) { pthread_rwlock_wrlock(lock); }
  static void Unlock(Type *lock) { pthread_rwlock_unlock(lock); }
  static bool TryLock(Type *lock) { return pthread_rwlock_trywrlock(lock) == 0; }
};

#if RWLOCK_BENCH_HAVE_TBB
struct TbbSpinRw : MemberLock<tbb::spin_rw_mutex> {
  static constexpr const char *kName = "tbb::spin_rw_mutex";
  static constexpr const char *kRole = "peer";
};
#endif

#if RWLOCK_BENCH_HAVE_CK
// Concurrency Kit's reader-writer spin lock: eight bytes, a writer word and
// a reader count, each changed by one atomic step.
struct CkRwlock {
  using Type = ck_rwlock_t;
  static constexpr const char *kName = "ck_rwlock_t";
  static constexpr const char *kRole = "peer";
  static void Init(Type *lock) { ck_rwlock_init(lock); }
  static void Destroy(Type *) {}
  static void LockShared(Type *lock) { ck_rwlock_read_lock(lock); }
  static void UnlockShared(Type *lock) { ck_rwlock_read_unlock(lock); }
  static bool TryLockShared(Type *lock) { return ck_rwlock_read_trylock(lock); }
  static void Lock(Type *lock) { ck_rwlock_write_lock(lock); }
  static void Unlock(Type *lock) { ck_rwlock_write_unlock(lock); }
  static bool TryLock(Type *lock) { return ck_rwlock_write_trylock(lock); }
};
#endif

#if RWLOCK_BENCH_HAVE_ABSL
// Abseil's mutex, in its reader and writer modes: one pointer-sized word,
// with a queue of waiters that sleep. Its lock-order tracking is on by default
// in a library built without NDEBUG (as Debian's is), and then records every
// acquisition in a graph of all the mutexes a thread has held: set off here,
// once for the process, as a release build of the library has it.
inline const bool kAbslOrderTrackingOff = [] {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  return true;
}();
struct AbslMutex {
  using Type = absl::Mutex;
  static constexpr const char *kName = "absl::Mutex";
  static constexpr const char *kRole = "peer";
  static void Init(Type *) {}
  static void Destroy(Type *) {}
  static void LockShared(Type *lock) { lock->ReaderLock(); }
  static void UnlockShared(Type *lock) { lock->ReaderUnlock(); }
  static bool TryLockShared(Type *lock) { return lock->ReaderTryLock(); }
  static void Lock(Type *lock) { lock->Lock(); }
  static void Unlock(Type *lock) { lock->Unlock(); }
  static bool TryLock(Type *lock) { return lock->TryLock(); }
};
#endif

// The floor: a guard byte and nothing else. One guard step, the least any
// guard protocol costs per acquire or per release, is one byte-wide
// sequentially consistent compare-and-exchange and one release store
// (GuardStep). As a lock for the threaded workloads the byte is held for the
// whole critical section, shared or not, so it is an exclusive spin lock; it
// waits the way our guard does (rwlock/spin_wait.hpp's loop, cycles of
// RWLOCK_SPIN_CYCLE attempts), so that the difference from ours is the
// reader bookkeeping and not the spin-wait.
struct Floor {
  struct Type {
    std::atomic<uint8_t> guard{0};
  };
  static constexpr const char *kName = "floor";
  static constexpr const char *kRole = "floor";

  static bool TryAcquireGuard(Type *lock) {
    uint8_t expected = 0;
    return lock->guard.compare_exchange_strong(expected, 1, std::memory_order_seq_cst);
  }
  static void ReleaseGuard(Type *lock) { lock->guard.store(0, std::memory_order_release); }
  static void AcquireGuard(Type *lock) {
    if (TryAcquireGuard(lock)) return;
    rwlock::detail::SpinWaitMultiCpuLoop(
        RWLOCK_SPIN_CYCLE, [lock] { return TryAcquireGuard(lock); }, rwlock::detail::SpinPause,
        [] { std::this_thread::yield(); });
  }
  // One acquire or release step of a guard protocol around nothing.
  static void GuardStep(Type *lock) {
    AcquireGuard(lock);
    ReleaseGuard(lock);
  }

  static void Init(Type *lock) { lock->guard.store(0, std::memory_order_relaxed); }
  static void Destroy(Type *) {}
  static void LockShared(Type *lock) { AcquireGuard(lock); }
  static void UnlockShared(Type *lock) { ReleaseGuard(lock); }
  static bool TryLockShared(Type *lock) { return TryAcquireGuard(lock); }
  static void Lock(Type *lock) { AcquireGuard(lock); }
  static void Unlock(Type *lock) { ReleaseGuard(lock); }
  static bool TryLock(Type *lock) { return TryAcquireGuard(lock); }
};

// Not offered by the library: our record and our operations written out
// bare, step for step, inline, with nothing of the library's own around
// them: no wait policy (the several-processor spin-wait of
// rwlock/spin_wait.hpp with the process's yield, std::this_thread::yield),
// no check points, no out-of-line part. Ours ÷ this is what the library
// costs beyond its protocol, and this ÷ a peer what the protocol costs.
//
// With kLookFirst, one change to the guard's spin-wait: before each
// attempt it reads the guard with a plain load and makes the
// compare-and-exchange only when the guard looks free (a waiter then spins
// on its own cached copy of the line instead of taking it from the holder at
// every attempt). Every attempt of our spin-wait is a full
// compare-and-exchange; the hot-lock rows run this variant beside ours to
// show what that costs under contention.
template <bool kLookFirst>
struct Protocol {
  struct Type {
    std::atomic<uint8_t> guard{0};
    volatile uint8_t writer = 0;
    volatile uint16_t readers = 0;
  };
  static constexpr const char *kName = kLookFirst ? "rwlock-load-first" : "transcription";
  static constexpr const char *kRole = kLookFirst ? "load-first" : "transcription";

  static bool Attempt(Type *lock) {
    if (kLookFirst && lock->guard.load(std::memory_order_relaxed) != 0) return false;
    uint8_t expected = 0;
    return lock->guard.compare_exchange_strong(expected, 1, std::memory_order_seq_cst);
  }
  static void AcquireGuard(Type *lock) {
    uint8_t expected = 0;
    if (lock->guard.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) return;
    rwlock::detail::SpinWaitMultiCpuLoop(
        RWLOCK_SPIN_CYCLE, [lock] { return Attempt(lock); }, rwlock::detail::SpinPause,
        [] { std::this_thread::yield(); });
  }
  static void ReleaseGuard(Type *lock) { lock->guard.store(0, std::memory_order_release); }

  static bool TryReadStep(Type *lock) {
    bool taken = false;
    AcquireGuard(lock);
    if (lock->writer == 0) {
      const uint16_t readers = lock->readers;
      if (readers < RWLOCK_MAX_READERS) {
        lock->readers = static_cast<uint16_t>(readers + 1);
        taken = true;
      }
    }
    ReleaseGuard(lock);
    return taken;
  }
  static bool TryWriteStep(Type *lock) {
    bool taken = false;
    AcquireGuard(lock);
    if (lock->writer == 0 && lock->readers == 0) {
      lock->writer = 1;
      taken = true;
    }
    ReleaseGuard(lock);
    return taken;
  }

  static void Init(Type *lock) {
    lock->guard.store(0, std::memory_order_relaxed);
    lock->writer = 0;
    lock->readers = 0;
  }
  static void Destroy(Type *) {}
  static void LockShared(Type *lock) {
    while (!TryReadStep(lock)) std::this_thread::yield();
  }
  static void UnlockShared(Type *lock) {
    AcquireGuard(lock);
    lock->readers = static_cast<uint16_t>(lock->readers - 1);
    ReleaseGuard(lock);
  }
  static bool TryLockShared(Type *lock) { return TryReadStep(lock); }
  static void Lock(Type *lock) {
    AcquireGuard(lock);
    while (lock->writer != 0) {
      ReleaseGuard(lock);
      std::this_thread::yield();
      AcquireGuard(lock);
    }
    lock->writer = 1;
    for (;;) {
      const bool drained = lock->readers == 0;
      ReleaseGuard(lock);
      if (drained) return;
      std::this_thread::yield();
      AcquireGuard(lock);
    }
  }
  static void Unlock(Type *lock) {
    AcquireGuard(lock);
    lock->writer = 0;
    ReleaseGuard(lock);
  }
  static bool TryLock(Type *lock) { return TryWriteStep(lock); }
};

using Transcription = Protocol<false>;
using LoadFirst = Protocol<true>;

}  // namespace bench

#endif  // RWLOCK_BENCH_LOCKS_H
