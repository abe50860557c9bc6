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

// The operations that wait for other holders (the rest wait, if at all, at
// the lock's guard only).
inline bool IsWait(int32_t operation) {
  return operation == RWLOCK_CHECK_ACQUIRE_READ || operation == RWLOCK_CHECK_ACQUIRE_WRITE ||
         operation == RWLOCK_CHECK_UPGRADE || operation == RWLOCK_CHECK_UPGRADE_REPORT ||
         operation == RWLOCK_CHECK_KILL;
}

// On cache lines of its own: each thread writes its record at every
// operation. The fields above `holds` that other threads read are written
// under recordLock; the rest belong to the thread alone.
struct alignas(128) ThreadState {
  SpinLock recordLock;  // around changes of holds and the wait, and every other thread's reads
  uint32_t serial;      // given at the thread's first call, never reused
  int32_t depth;        // checked operations under way (one may run inside another)
  bool exited;          // the thread has ended (its record stays while it holds locks)
  bool counted;         // counted in WaitingHolders()
  // The single-lock operation it waits in, from its first yield on: for
  // the holders of the lock, or (an operation that is not IsWait) at its
  // guard.
  RWLock *waitingFor;
  int32_t waitOperation;
  const void *waitCaller;
  bool inMany;  // inside RWLockAcquireWriteMany: its claims from it are what it waits for
  const void *manyCaller;
  // The thread's own: the single-lock operation under way, which its first
  // yield makes the wait above (and for RWLockAcquireWrite, a claim).
  RWLock *current;
  int32_t currentOperation;
  const void *currentCaller;
  bool yielded;  // the operation under way has yielded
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
  // While the forget count is `chainEpoch`: if `chained`, each hold (not a
  // claim) reaches every later one in the order graph, so a lock awaited
  // after them needs an edge from the last one only.
  bool chained;
  uint64_t chainEpoch;
  uint32_t endRounds;   // rounds of thread-end destructors that found holds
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

// Set while the calling thread runs the checker's own code (which may hold
// the checker's locks): a lock operation that finds it set runs in a signal
// handler that interrupted the checker.
extern RWLOCK_CHECKED_THREAD_LOCAL volatile bool inChecker;

// The checker's locks that are shared by all threads, in the one order in
// which any two of them are nested (a thread's record lock comes after the
// registry). fork() takes them all, in this order.
struct CheckerLocks {
  SpinLock waits;     // the wait-for search (waits.cpp)
  SpinLock graph;     // the order graph (hooks.cpp)
  SpinLock lists;     // the multi-lock lists (hooks.cpp)
  SpinLock retired;   // the retired locks (hooks.cpp)
  SpinLock registry;  // the thread records (threads.cpp)
  SpinLock names;     // the lock names (report.cpp)
};
extern CheckerLocks checkerLocks;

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
