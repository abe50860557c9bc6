// Thread records (see threads.h): made at a thread's first checked call,
// kept in a registry, and given back when the thread ends holding nothing.
#include "rwlock/checked/threads.h"

#include <climits>
#include <cstdlib>
#include <new>

#include "rwlock/checked/report.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#endif

namespace rwlock {
namespace checked {

void GiveUpProcessor() {
#if defined(_WIN32)
  (void)SwitchToThread();
#else
  (void)sched_yield();
#endif
}

RWLOCK_CHECKED_THREAD_LOCAL ThreadState *self;
RWLOCK_CHECKED_THREAD_LOCAL volatile bool inChecker;
CheckerLocks checkerLocks;

namespace {

const char *const kOperationNames[] = {
    "RWLockInit",         "RWLockTryAcquireRead",   "RWLockAcquireRead",
    "RWLockReleaseRead",  "RWLockTryAcquireWrite",  "RWLockAcquireWrite",
    "RWLockReleaseWrite", "RWLockRelease",          "RWLockDowngrade",
    "RWLockTryUpgrade",   "RWLockUpgrade",          "RWLockUpgradeReport",
    "RWLockKill",         "RWLockAcquireWriteMany", "RWLockReleaseWriteMany",
    "RWLockForget",       "RWLockAssertHeld",       "RWLockAssertReaderHeld",
};
static_assert(sizeof kOperationNames / sizeof kOperationNames[0] ==
                  RWLOCK_CHECK_ASSERT_READER_HELD + 1,
              "one name per operation");

std::atomic<uint32_t> lastSerial;
std::atomic<uint32_t> waitingHolders;

Vector<ThreadState *> threads;  // under checkerLocks.registry

// The rounds of thread-specific destructors that the system runs at a
// thread's end, at most: a record that still holds after the last one
// holds for good.
#if defined(_WIN32)
constexpr uint32_t kEndRounds = 1;
#elif defined(PTHREAD_DESTRUCTOR_ITERATIONS)
constexpr uint32_t kEndRounds = PTHREAD_DESTRUCTOR_ITERATIONS;
#else
constexpr uint32_t kEndRounds = 4;
#endif

// Records on cache lines of their own, from calloc: the memory calloc gave
// is kept just before the record.
ThreadState *NewRecord() {
  const std::size_t bytes = sizeof(ThreadState) + alignof(ThreadState) + sizeof(void *);
  void *memory = std::calloc(1, bytes);
  if (memory == nullptr) OutOfMemory(bytes);
  const uintptr_t start = reinterpret_cast<uintptr_t>(memory) + sizeof(void *);
  const uintptr_t aligned =
      (start + alignof(ThreadState) - 1) & ~uintptr_t{alignof(ThreadState) - 1};
  reinterpret_cast<void **>(aligned)[-1] = memory;
  return new (reinterpret_cast<void *>(aligned)) ThreadState();
}

void FreeRecord(ThreadState *t) {
  t->holds.Free();
  t->knownOrders.Free();
  void *memory = reinterpret_cast<void **>(t)[-1];
  t->~ThreadState();
  std::free(memory);
}

void WatchForEnd(ThreadState *t);
void WatchForFork();

void Unregister(ThreadState *t) {
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (threads[i] == t) {
      threads.swap_erase(i);
      break;
    }
  }
}

// A thread that ends holding or claiming a lock leaves it held for good:
// no other thread may drop the hold, and whoever waits for it waits for
// ever.
[[noreturn]] void EndsHolding(ThreadState &t) {
  const Hold &first = t.holds[0];
  Report report;
  report.Add("thread #%u ended holding lock ", t.serial);
  report.Lock(first.lock).Add(" (%s, by %s", KindName(first.kind), OperationName(first.operation));
  report.Caller(first.caller);
  report.Add("): a hold that no other thread may drop; whoever waits for it waits for ever");
  report.Holds(t, kThreadEnd, nullptr, nullptr).Stop();
}

// At the thread's end (its end key's destructor): a record that holds
// nothing goes. One with holds stays the thread's own, and the thread
// watches for its end again: another destructor, a thread-specific one run
// after this one or a thread_local's, may still drop a hold, and must find
// it where the thread took it. Once the holds are gone the next round frees
// the record; if they outlast the system's last round, the thread ended
// holding them.
void ThreadEnds(void *record) {
  ThreadState *t = static_cast<ThreadState *>(record);
  if (t == nullptr) return;
  const bool wasInChecker = inChecker;
  inChecker = true;
  const Locked registry(checkerLocks.registry);
  t->recordLock.Lock();
  t->exited = true;
  const bool holds = !t->holds.empty();
  t->recordLock.Unlock();
  t->knownOrders.Free();
  if (holds) {
    if (++t->endRounds >= kEndRounds) EndsHolding(*t);
    WatchForEnd(t);
    inChecker = wasInChecker;
    return;
  }
  self = nullptr;
  Unregister(t);
  FreeRecord(t);
  inChecker = wasInChecker;
}

#if defined(_WIN32)
DWORD endKey = FLS_OUT_OF_INDEXES;
void NTAPI ThreadEndsCallback(void *record) { ThreadEnds(record); }
#else
pthread_key_t endKey;
pthread_once_t endKeyOnce = PTHREAD_ONCE_INIT;
void MakeEndKey() {
  if (pthread_key_create(&endKey, ThreadEnds) != 0) OutOfMemory(sizeof(pthread_key_t));
}
#endif
SpinLock endKeyLock;

// Asks to be told when the calling thread ends.
void WatchForEnd(ThreadState *t) {
#if defined(_WIN32)
  {
    const Locked once(endKeyLock);
    if (endKey == FLS_OUT_OF_INDEXES) endKey = FlsAlloc(ThreadEndsCallback);
  }
  if (endKey != FLS_OUT_OF_INDEXES) (void)FlsSetValue(endKey, t);
#else
  (void)endKeyLock;
  (void)pthread_once(&endKeyOnce, MakeEndKey);
  (void)pthread_setspecific(endKey, t);
#endif
}

// fork(): the child is a copy of the calling thread alone. The checker's
// shared locks are taken around the fork, in their nesting order, so that
// the child finds its tables whole and its locks free; the child then
// forgets every other thread (their holds are gone with them) and keeps the
// lock orders and lists, which are the program's.
#if !defined(_WIN32)
SpinLock *const kForkOrder[] = {&checkerLocks.waits,   &checkerLocks.graph,    &checkerLocks.lists,
                                &checkerLocks.retired, &checkerLocks.registry, &checkerLocks.names};

void BeforeFork() {
  inChecker = true;
  for (SpinLock *lock : kForkOrder) lock->Lock();
}

void UnlockAfterFork() {
  for (std::size_t i = sizeof kForkOrder / sizeof kForkOrder[0]; i-- > 0;) kForkOrder[i]->Unlock();
  inChecker = false;
}

void InTheChild() {
  for (ThreadState *t : threads)
    if (t != self) FreeRecord(t);
  threads.clear();
  if (self != nullptr) {
    threads.push_back(self);
    self->counted = false;
  }
  waitingHolders.store(0, std::memory_order_relaxed);
  // The end key's destructor runs again in the child's own threads.
  UnlockAfterFork();
}

pthread_once_t forkOnce = PTHREAD_ONCE_INIT;
void InstallForkHandlers() {
  if (pthread_atfork(BeforeFork, UnlockAfterFork, InTheChild) != 0) OutOfMemory(0);
}
void WatchForFork() { (void)pthread_once(&forkOnce, InstallForkHandlers); }
#else
void WatchForFork() {}
#endif

}  // namespace

const char *KindName(uint8_t kind) {
  return kind == kRead ? "read" : kind == kWrite ? "write" : "claim";
}

const char *OperationName(int32_t operation) {
  return operation >= 0 && operation <= RWLOCK_CHECK_ASSERT_READER_HELD ? kOperationNames[operation]
                                                                        : "an unknown operation";
}

ThreadState &MakeSelf() {
  ThreadState *t = NewRecord();
  // Room for 64 holds before the first growth; also keeps the holds that
  // each thread writes at every operation apart from other threads' memory.
  t->holds.Reserve(64);
  t->serial = lastSerial.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    const Locked registry(checkerLocks.registry);
    threads.push_back(t);
  }
  self = t;
  WatchForEnd(t);
  WatchForFork();
  return *t;
}

Registry::Registry() { checkerLocks.registry.Lock(); }
Registry::~Registry() { checkerLocks.registry.Unlock(); }
std::size_t Registry::size() const { return threads.size(); }
ThreadState &Registry::operator[](std::size_t i) const { return *threads[i]; }

std::atomic<uint32_t> &WaitingHolders() { return waitingHolders; }

}  // namespace checked
}  // namespace rwlock
