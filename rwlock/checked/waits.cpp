// The wait-for search (see waits.h). It runs under one lock of its own, taken
// only by threads that start to wait while they hold another lock (or claim
// one while such threads wait), so that of two waits that close a cycle
// together the later one sees the earlier.
#include "rwlock/checked/waits.h"

#include "rwlock/checked/growable.h"
#include "rwlock/checked/report.h"
#include "rwlock/checked/spin_lock.h"

namespace rwlock {
namespace checked {

namespace {

// One search follows this many links at most; a search that reaches the
// bound says so (a notice on standard error) and finds nothing.
constexpr long kWaitSearchLinks = 100000;

// What a waiting thread waits for at one lock.
struct Want {
  RWLock *lock;
  bool write;      // every other hold blocks it, not only writes and claims
  bool upgrading;  // an upgrade that still has its read hold
  int32_t operation;
  const void *caller;
};

// A link of the cycle: `waiter` waits at want.lock for `holder`'s `hold`.
struct Link {
  ThreadState *waiter;
  Want want;
  ThreadState *holder;
  Hold hold;
};

struct Blocker {
  ThreadState *holder;
  Hold hold;
};

Vector<Link> path;  // under checkerLocks.waits
long stepsLeft;

bool IsUpgrade(int32_t operation) {
  return operation == RWLOCK_CHECK_UPGRADE || operation == RWLOCK_CHECK_UPGRADE_REPORT;
}

// What t waits for. A thread that holds the lock it waits at (other than by
// an upgrade) has just been given it, and waits no more.
void AddWants(ThreadState &t, Vector<Want> *wants) {
  if (t.waitingFor != nullptr && IsWait(t.waitOperation)) {
    const Hold *own = FindHold(t, t.waitingFor);
    const bool given = own != nullptr && own->kind != kClaim && !IsUpgrade(t.waitOperation);
    if (!given)
      wants->push_back(Want{t.waitingFor, t.waitOperation != RWLOCK_CHECK_ACQUIRE_READ,
                            IsUpgrade(t.waitOperation) && own != nullptr && own->kind == kRead,
                            t.waitOperation, t.waitCaller});
  }
  if (t.inMany) {
    for (const Hold &hold : t.holds)
      if (hold.kind == kClaim && hold.operation == RWLOCK_CHECK_ACQUIRE_WRITE_MANY)
        wants->push_back(
            Want{hold.lock, true, false, RWLOCK_CHECK_ACQUIRE_WRITE_MANY, t.manyCaller});
  }
}

Vector<Want> WantsOf(ThreadState &t) {
  Vector<Want> wants{};
  AddWants(t, &wants);
  return wants;
}

// The holds and claims of threads other than `waiter` that keep it waiting
// at want.lock.
Vector<Blocker> BlockersOf(const Registry &registry, ThreadState &waiter, const Want &want) {
  Vector<Blocker> blockers{};
  for (std::size_t i = 0; i < registry.size(); ++i) {
    ThreadState &other = registry[i];
    if (&other == &waiter) continue;
    for (const Hold &hold : other.holds) {
      if (hold.lock != want.lock) continue;
      bool blocks;
      if (want.upgrading)  // gives way to claims, and to another upgrade that waits
        blocks = hold.kind == kWrite || (hold.kind == kRead && !(other.waitingFor == want.lock &&
                                                                 IsUpgrade(other.waitOperation)));
      else
        blocks = hold.kind != kRead || want.write;
      if (blocks) blockers.push_back(Blocker{&other, hold});
    }
  }
  return blockers;
}

// Whether a link at `lock` to `holder`'s hold of `kind` fits the path: at
// most one thread has claimed a lock, and a thread that waits at a lock for
// the claim has not claimed it itself.
bool Fits(const ThreadState &waiter, const RWLock *lock, const ThreadState &holder, uint8_t kind) {
  if (kind != kClaim) return true;
  for (const Link &link : path) {
    if (link.want.lock != lock || link.hold.kind != kClaim) continue;
    if (link.holder != &holder) return false;
  }
  for (const Link &link : path)
    if (link.holder == &waiter && link.hold.lock == lock && link.hold.kind == kClaim) return false;
  return true;
}

bool OnPath(const ThreadState &t) {
  for (const Link &link : path)
    if (link.waiter == &t) return true;
  return false;
}

bool Extend(const Registry &registry, ThreadState &start, ThreadState &waiter) {
  Vector<Want> wants = WantsOf(waiter);
  bool found = false;
  for (std::size_t w = 0; w < wants.size() && !found; ++w) {
    Vector<Blocker> blockers = BlockersOf(registry, waiter, wants[w]);
    for (std::size_t b = 0; b < blockers.size() && !found; ++b) {
      ThreadState &holder = *blockers[b].holder;
      if (!Fits(waiter, wants[w].lock, holder, blockers[b].hold.kind)) continue;
      if (&holder != &start && OnPath(holder)) continue;
      if (--stepsLeft <= 0) break;
      path.push_back(Link{&waiter, wants[w], &holder, blockers[b].hold});
      found = &holder == &start || Extend(registry, start, holder);
      if (!found) path.pop_back();
    }
    blockers.Free();
  }
  wants.Free();
  return found;
}

[[noreturn]] void ReportCycle(ThreadState &t, int32_t operation, RWLock *lock, const void *caller) {
  Report report(operation, path[0].want.lock);
  report.Add(
      "potential deadlock: a cycle of threads that each hold or claim a lock and wait for "
      "another");
  report.Holds(t, operation, lock, caller);
  report.Line().Add("the cycle of waits:");
  for (const Link &link : path) {
    report.Line(2).Add("thread #%u waits in %s for ", link.waiter->serial,
                       OperationName(link.want.operation));
    report.Lock(link.want.lock);
    report.Caller(link.want.caller);
    report.Add("; %s by thread #%u (%s",
               link.hold.kind == kClaim   ? "claimed"
               : link.hold.kind == kWrite ? "held for writing"
                                          : "held for reading",
               link.holder->serial, OperationName(link.hold.operation));
    report.Caller(link.hold.caller);
    report.Add(")");
  }
  report.Stop();
}

// The search sees every thread's record as it is at one moment: it holds
// all their record locks, taken in the registry's order.
void Search(ThreadState &t, int32_t operation, RWLock *lock, const void *caller) {
  const Registry registry;
  for (std::size_t i = 0; i < registry.size(); ++i) registry[i].recordLock.Lock();
  path.clear();
  stepsLeft = kWaitSearchLinks;
  const bool found = Extend(registry, t, t);
  if (found) ReportCycle(t, operation, lock, caller);
  if (stepsLeft <= 0) {
    Report notice;
    notice.Add("notice: the wait-for search from thread #%u in %s on ", t.serial,
               OperationName(operation));
    notice.Lock(lock);
    notice.Add(" stopped after %ld links; a cycle of waits through it may go unreported",
               kWaitSearchLinks);
    notice.Notice();
  }
  for (std::size_t i = 0; i < registry.size(); ++i) registry[i].recordLock.Unlock();
}

}  // namespace

void StartWaiting(ThreadState &t) {
  t.waitStarted = true;
  const int32_t operation = t.inMany ? int32_t{RWLOCK_CHECK_ACQUIRE_WRITE_MANY} : t.waitOperation;
  RWLock *lock = t.inMany ? t.waitFirst : t.waitingFor;
  const void *caller = t.inMany ? t.manyCaller : t.waitCaller;
  if (t.waitHoldsOthers) {
    const Locked waits(checkerLocks.waits);
    t.counted = true;
    WaitingHolders().fetch_add(1, std::memory_order_relaxed);
    Search(t, operation, lock, caller);
  } else if (t.waitClaims && WaitingHolders().load(std::memory_order_relaxed) != 0) {
    const Locked waits(checkerLocks.waits);
    Search(t, operation, lock, caller);
  }
}

void StopCounting(ThreadState &t) {
  const Locked waits(checkerLocks.waits);
  t.counted = false;
  WaitingHolders().fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace checked
}  // namespace rwlock
