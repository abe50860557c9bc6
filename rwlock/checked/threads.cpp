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

RWLOCK_CHECKED_THREAD_LOCAL ThreadState *self;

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

SpinLock registryLock;
Vector<ThreadState *> threads;  // under registryLock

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

// At the thread's end: a record that holds nothing goes; one with holds
// stays, so that they still count (an RWLockInit elsewhere, say). The
// thread keeps a record with holds as its own, and watches for its end
// again: another key's destructor, run after this one, may still drop a
// hold, and must find it where the thread took it. Once the holds are gone
// the next round of destructors frees the record.
void ThreadEnds(void *record) {
  ThreadState *t = static_cast<ThreadState *>(record);
  if (t == nullptr) return;
  const Locked registry(registryLock);
  t->recordLock.Lock();
  t->exited = true;
  const bool holds = !t->holds.empty();
  t->recordLock.Unlock();
  t->knownOrders.Free();
  if (holds) {
    WatchForEnd(t);
    return;
  }
  self = nullptr;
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

}  // namespace checked
}  // namespace rwlock
