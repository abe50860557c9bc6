// Thread records (see threads.h): made at a thread's first checked call,
// kept in a registry, and given back when the thread ends holding nothing.
#include "rwlock/checked/threads.h"

#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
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

namespace {

const char *const kOperationNames[] = {
    "RWLockInit",         "RWLockTryAcquireRead",   "RWLockAcquireRead",
    "RWLockReleaseRead",  "RWLockTryAcquireWrite",  "RWLockAcquireWrite",
    "RWLockReleaseWrite", "RWLockRelease",          "RWLockDowngrade",
    "RWLockTryUpgrade",   "RWLockUpgrade",          "RWLockUpgradeReport",
    "RWLockKill",         "RWLockAcquireWriteMany", "RWLockReleaseWriteMany",
    "RWLockForget",
};
static_assert(sizeof kOperationNames / sizeof kOperationNames[0] == RWLOCK_CHECK_FORGET + 1,
              "one name per operation");

thread_local ThreadState *self;
std::atomic<uint32_t> lastSerial;
std::atomic<uint32_t> waitingHolders;

SpinLock registryLock;
Vector<ThreadState *> threads;  // under registryLock

void FreeRecord(ThreadState *t) {
  t->holds.Free();
  t->knownOrders.Free();
  t->~ThreadState();
  std::free(t);
}

// At the thread's end: a record that holds nothing goes; one with holds
// stays, so that they still count (an RWLockInit elsewhere, say).
void ThreadEnds(void *record) {
  ThreadState *t = static_cast<ThreadState *>(record);
  if (t == nullptr) return;
  self = nullptr;
  const Locked registry(registryLock);
  t->recordLock.Lock();
  t->exited = true;
  const bool holds = !t->holds.empty();
  t->recordLock.Unlock();
  t->knownOrders.Free();
  if (holds) return;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (threads[i] == t) {
      threads.swap_erase(i);
      break;
    }
  }
  FreeRecord(t);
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

}  // namespace

const char *KindName(uint8_t kind) {
  return kind == kRead ? "read" : kind == kWrite ? "write" : "claim";
}

const char *OperationName(int32_t operation) {
  return operation >= 0 && operation <= RWLOCK_CHECK_FORGET ? kOperationNames[operation]
                                                            : "an unknown operation";
}

ThreadState &Self() {
  if (self != nullptr) return *self;
  void *memory = std::calloc(1, sizeof(ThreadState));
  if (memory == nullptr) OutOfMemory(sizeof(ThreadState));
  ThreadState *t = new (memory) ThreadState();
  t->serial = lastSerial.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    const Locked registry(registryLock);
    threads.push_back(t);
  }
  self = t;
  WatchForEnd(t);
  return *t;
}

Registry::Registry() { registryLock.Lock(); }
Registry::~Registry() { registryLock.Unlock(); }
std::size_t Registry::size() const { return threads.size(); }
ThreadState &Registry::operator[](std::size_t i) const { return *threads[i]; }

std::atomic<uint32_t> &WaitingHolders() { return waitingHolders; }

Hold *FindHold(ThreadState &t, const RWLock *lock) {
  for (Hold &hold : t.holds)
    if (hold.lock == lock) return &hold;
  return nullptr;
}

void AddHold(ThreadState &t, RWLock *lock, uint8_t kind, int32_t operation, const void *caller) {
  const Locked record(t.recordLock);
  t.holds.push_back(Hold{lock, kind, static_cast<uint8_t>(operation), caller});
}

void RemoveHold(ThreadState &t, Hold *hold) {
  const Locked record(t.recordLock);
  t.holds.erase(static_cast<std::size_t>(hold - t.holds.begin()));
}

}  // namespace checked
}  // namespace rwlock
