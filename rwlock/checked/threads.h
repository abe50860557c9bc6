// The checked build's record of each thread: its holds and claims, the lock
// it waits for, and the lock orders it already knows to be in the graph.
// Each thread changes its own record under the record's own lock, which
// other threads take only to read it (RWLockInit, RWLockForget and the
// wait-for search), so the operations of different threads share nothing
// here.
#ifndef RWLOCK_CHECKED_THREADS_H
#define RWLOCK_CHECKED_THREADS_H

#include <atomic>
#include <cstdint>

#include "rwlock/checked/growable.h"
#include "rwlock/checked/spin_lock.h"
#include "rwlock/rwlock.h"

namespace rwlock {
namespace checked {

enum Kind : uint8_t { kRead = 1, kWrite = 2, kClaim = 3 };

const char *KindName(uint8_t kind);
// The name of an RWLOCK_CHECK_ operation.
const char *OperationName(int32_t operation);

struct Hold {
  RWLock *lock;
  uint8_t kind;
  uint8_t operation;   // the operation that took it
  const void *caller;  // where that operation was called from, or null
};

// On cache lines of its own: each thread writes its record at every
// operation.
struct alignas(128) ThreadState {
  SpinLock recordLock;  // around changes of holds and the wait, and every other thread's reads
  uint32_t serial;      // given at the thread's first call, never reused
  int32_t depth;        // checked operations under way (one may run inside another)
  bool exited;          // the thread has ended (its record stays while it holds locks)
  bool counted;         // counted in WaitingHolders()
  // The single-lock operation it waits in, if any.
  RWLock *waitingFor;
  int32_t waitOperation;
  const void *waitCaller;
  bool inMany;  // inside RWLockAcquireWriteMany: its claims from it are what it waits for
  const void *manyCaller;
  // The wait recorded by the operation, for its first yield (waits.h).
  bool waitHoldsOthers;
  bool waitClaims;
  bool waitStarted;
  RWLock *waitFirst;
  Vector<Hold> holds;  // in the order taken
  // Lock orders this thread knows to be in the graph, while the graph's
  // forget count is `knownEpoch`.
  HashMap<LockPair, uint8_t> knownOrders;
  uint64_t knownEpoch;
  uint32_t searchMark;  // used by the wait-for search, under its lock
};

#if defined(__GNUC__) || defined(__clang__)
#define RWLOCK_CHECKED_THREAD_LOCAL __thread
#else
#define RWLOCK_CHECKED_THREAD_LOCAL thread_local
#endif

// The calling thread's record, or null before its first call.
extern RWLOCK_CHECKED_THREAD_LOCAL ThreadState *self;
ThreadState &MakeSelf();

// The calling thread's record, made at its first call.
inline ThreadState &Self() { return self != nullptr ? *self : MakeSelf(); }

// The records of every thread that has called and not ended (or ended with
// holds), under their registry lock: visit(ThreadState &) for each.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry &) = delete;
  Registry &operator=(const Registry &) = delete;
  std::size_t size() const;
  ThreadState &operator[](std::size_t i) const;
};

// Threads that wait now while they hold or claim another lock (or are in a
// multi-lock acquisition): while there are none, a thread that starts a wait
// holding nothing else cannot close a cycle of waits.
std::atomic<uint32_t> &WaitingHolders();

// t's hold or claim on `lock`, or null. The latest first: holds are mostly
// dropped in the reverse order.
inline Hold *FindHold(ThreadState &t, const RWLock *lock) {
  for (std::size_t i = t.holds.size(); i-- > 0;)
    if (t.holds[i].lock == lock) return &t.holds[i];
  return nullptr;
}

// Appends a hold, under the thread's record lock.
inline void AddHold(ThreadState &t, RWLock *lock, uint8_t kind, int32_t operation,
                    const void *caller) {
  const Locked record(t.recordLock);
  t.holds.push_back(Hold{lock, kind, static_cast<uint8_t>(operation), caller});
}

// Removes one, under the thread's record lock.
inline void RemoveHold(ThreadState &t, Hold *hold) {
  const Locked record(t.recordLock);
  t.holds.erase(static_cast<std::size_t>(hold - t.holds.begin()));
}

}  // namespace checked
}  // namespace rwlock

#endif  // RWLOCK_CHECKED_THREADS_H
