// The checked build's hooks: every operation reports here before and after
// its work (rwlock.h's inline operations, and the entry points of
// upgrade.cpp, multi_lock.cpp and RWLockInit), and this file holds it
// against the calling rules. What it keeps:
//
//   per thread  its holds and claims, and what it waits for (threads.h);
//               each thread changes only its own record;
//   lock order  the order graph (order_graph.h), touched only for an edge
//               that the thread has not met before;
//   waits       the wait-for search (waits.h), run when a thread that holds
//               a lock starts to wait for another;
//   lists       the lists of multi-lock acquisitions (lists.h);
//   per lock    whether it is retired, and its name (report.h).
//
// Holds are recorded after an operation has taken them and dropped before
// it drops them, so no record shows a hold that is already gone. A breach
// stops the process with a report (report.h).
#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "rwlock/checked.h"
#include "rwlock/checked/lists.h"
#include "rwlock/checked/order_graph.h"
#include "rwlock/checked/report.h"
#include "rwlock/checked/threads.h"
#include "rwlock/checked/waits.h"
#include "rwlock/rwlock.h"

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define RWLOCK_CALLER() _ReturnAddress()
#elif defined(__GNUC__) || defined(__clang__)
#define RWLOCK_CALLER() __builtin_return_address(0)
#else
#define RWLOCK_CALLER() nullptr
#endif

namespace rwlock {
namespace checked {
namespace {

// ---------------------------------------------------------------------------
// Lock order.

SpinLock graphLock;
OrderGraph graph;                    // under graphLock
std::atomic<uint64_t> graphForgets;  // nodes with edges removed so far

// Forgets the lock's orders and list places: a reset, retired or reused
// address starts afresh.
void ForgetOrders(const RWLock *lock) {
  {
    const Locked held(graphLock);
    if (graph.RemoveNode(lock)) graphForgets.fetch_add(1, std::memory_order_release);
  }
  ForgetListsOf(lock);
}

[[noreturn]] void ReportOrderCycle(ThreadState &t, int32_t operation, RWLock *awaited,
                                   const void *caller, const Vector<OrderStep> &cycle) {
  const void *held = cycle.back().to;
  Report report(operation, awaited);
  report.Add("potential deadlock: the lock order has a cycle");
  report.Holds(t, operation, awaited, caller);
  report.Line().Add("the cycle of lock orders:");
  const auto step = [&report](const void *from, const void *to, const EdgeOrigin &origin) {
    report.Line(2).Lock(from);
    report.Add(" then ");
    report.Lock(to);
    report.Add(", first by %s in thread #%u", OperationName(origin.operation), origin.thread);
    report.Caller(origin.caller);
  };
  step(held, awaited, *graph.FindEdge(held, awaited));
  for (const OrderStep &link : cycle) step(link.from, link.to, link.origin);
  report.Stop();
}

// t is about to wait for `awaited`: an edge from each lock it holds. Edges
// the thread has met before are known without the graph.
void NoteOrders(ThreadState &t, int32_t operation, RWLock *awaited, const void *caller) {
  const uint64_t forgets = graphForgets.load(std::memory_order_acquire);
  if (t.knownEpoch != forgets) {
    t.knownOrders.Free();
    t.knownEpoch = forgets;
  }
  Vector<const void *> unknown{};
  for (const Hold &hold : t.holds) {
    if (hold.kind == kClaim || hold.lock == awaited) continue;
    if (t.knownOrders.Find(LockPair{hold.lock, awaited}) == nullptr) unknown.push_back(hold.lock);
  }
  if (unknown.empty()) return;
  {
    const Locked held(graphLock);
    Vector<const void *> added{};
    for (const void *from : unknown)
      if (graph.AddEdge(from, awaited, EdgeOrigin{t.serial, operation, caller}))
        added.push_back(from);
    if (!added.empty()) {
      Vector<OrderStep> cycle{};
      if (graph.FindPath(awaited, added.begin(), added.size(), &cycle))
        ReportOrderCycle(t, operation, awaited, caller, cycle);
      cycle.Free();
    }
    added.Free();
  }
  for (const void *from : unknown) *t.knownOrders.FindOrAdd(LockPair{from, awaited}) = 1;
  unknown.Free();
}

// ---------------------------------------------------------------------------
// Retired locks.

SpinLock retiredLock;
AddressMap<uint8_t> retired;  // under retiredLock

void MarkRetired(const RWLock *lock) {
  const Locked held(retiredLock);
  *retired.FindOrAdd(lock) = 1;
}

// Whether it was retired; it is not afterwards.
bool Unretire(const RWLock *lock) {
  const Locked held(retiredLock);
  return retired.Remove(lock);
}

// ---------------------------------------------------------------------------
// Checks.

bool IsWait(int32_t operation) {
  return operation == RWLOCK_CHECK_ACQUIRE_READ || operation == RWLOCK_CHECK_ACQUIRE_WRITE ||
         operation == RWLOCK_CHECK_UPGRADE || operation == RWLOCK_CHECK_UPGRADE_REPORT ||
         operation == RWLOCK_CHECK_KILL;
}

[[noreturn]] void SecondHold(ThreadState &t, int32_t operation, RWLock *lock, const void *caller,
                             const Hold &first) {
  Report report(operation, lock);
  report.Add("a second hold on a lock the calling thread already holds (%s, by %s",
             KindName(first.kind), OperationName(first.operation));
  report.Caller(first.caller).Add(")");
  report.Holds(t, operation, lock, caller).Stop();
}

// Begins a wait for `lock`: the order edges, the wait in the thread's record
// (with a claim if the operation claims the lock), and the wait-for search.
void BeginWait(ThreadState &t, int32_t operation, RWLock *lock, const void *caller) {
  bool holdsOthers = false;
  for (const Hold &hold : t.holds) holdsOthers = holdsOthers || hold.lock != lock;
  if (holdsOthers) NoteOrders(t, operation, lock, caller);
  // A reader or a retirer that holds nothing keeps nobody waiting: its wait
  // can be in no cycle, and its record need not show it.
  if (!holdsOthers && (operation == RWLOCK_CHECK_ACQUIRE_READ || operation == RWLOCK_CHECK_KILL))
    return;
  const bool claims = operation == RWLOCK_CHECK_ACQUIRE_WRITE ||
                      operation == RWLOCK_CHECK_UPGRADE || operation == RWLOCK_CHECK_UPGRADE_REPORT;
  {
    const Locked record(t.recordLock);
    t.waitingFor = lock;
    t.waitOperation = operation;
    t.waitCaller = caller;
    if (operation == RWLOCK_CHECK_ACQUIRE_WRITE)
      t.holds.push_back(Hold{lock, kClaim, static_cast<uint8_t>(operation), caller});
  }
  t.waitHoldsOthers = holdsOthers;
  t.waitClaims = claims;
}

// The caller's hold on `lock`, which it means to drop or change; stops the
// process if it has none of the kinds the operation needs.
Hold *HoldToDrop(ThreadState &t, int32_t operation, RWLock *lock, const void *caller) {
  Hold *hold = FindHold(t, lock);
  const bool wantsRead =
      operation == RWLOCK_CHECK_RELEASE_READ || operation == RWLOCK_CHECK_UPGRADE ||
      operation == RWLOCK_CHECK_UPGRADE_REPORT || operation == RWLOCK_CHECK_TRY_UPGRADE;
  const bool wantsWrite =
      operation == RWLOCK_CHECK_RELEASE_WRITE || operation == RWLOCK_CHECK_DOWNGRADE;
  if (hold != nullptr && hold->kind == kRead && !wantsWrite) return hold;
  if (hold != nullptr && hold->kind == kWrite && !wantsRead) return hold;
  Report report(operation, lock);
  if (wantsRead && operation != RWLOCK_CHECK_RELEASE_READ)
    report.Add("an upgrade needs exactly one read hold on the lock, and ");
  else if (wantsRead)
    report.Add("no read hold to drop: ");
  else if (wantsWrite)
    report.Add("no write hold to %s: ",
               operation == RWLOCK_CHECK_DOWNGRADE ? "turn into a read hold" : "drop");
  else
    report.Add("no hold to drop: ");
  if (hold == nullptr)
    report.Add("the calling thread has no hold on it");
  else
    report.Add("the calling thread holds it for %s (%s)",
               hold->kind == kWrite ? "writing" : "reading", OperationName(hold->operation));
  report.Holds(t, operation, lock, caller).Stop();
}

// Stops the process if a thread other than t holds or claims `lock`;
// `rule` ends the first line.
void NobodyElseUses(ThreadState &t, int32_t operation, RWLock *lock, const void *caller,
                    const char *rule) {
  const Registry registry;
  for (std::size_t i = 0; i < registry.size(); ++i) {
    ThreadState &other = registry[i];
    if (&other == &t) continue;
    Hold found{};
    {
      const Locked record(other.recordLock);
      if (const Hold *hold = FindHold(other, lock)) found = *hold;
    }
    if (found.lock == nullptr) continue;
    Report report(operation, lock);
    report.Add("the lock is in use by another thread: thread #%u%s ", other.serial,
               other.exited ? " (ended)" : "");
    if (found.kind != kClaim)
      report.Add("holds it for %s (%s", found.kind == kWrite ? "writing" : "reading",
                 OperationName(found.operation));
    else if (found.operation == RWLOCK_CHECK_ACQUIRE_WRITE_MANY)
      report.Add("has claimed it in a running call (%s", OperationName(found.operation));
    else
      report.Add("waits for it with a claim (%s", OperationName(found.operation));
    report.Caller(found.caller).Add("); %s", rule);
    report.Holds(t, operation, lock, caller).Stop();
  }
}

void Init(ThreadState &t, RWLock *lock, const void *caller) {
  // The caller's own hold goes with the reset.
  if (Hold *own = FindHold(t, lock); own != nullptr && own->kind != kClaim) RemoveHold(t, own);
  if (!Unretire(lock))
    NobodyElseUses(t, RWLOCK_CHECK_INIT, lock, caller,
                   "only a lock that no other thread uses, or a retired one, may be initialized");
  ForgetOrders(lock);
}

void Forget(ThreadState &t, RWLock *lock, const void *caller) {
  if (const Hold *own = FindHold(t, lock)) {
    Report report(RWLOCK_CHECK_FORGET, lock);
    report.Add("the memory of a lock that the calling thread holds (%s, by %s) goes away",
               KindName(own->kind), OperationName(own->operation));
    report.Holds(t, RWLOCK_CHECK_FORGET, lock, caller).Stop();
  }
  NobodyElseUses(t, RWLOCK_CHECK_FORGET, lock, caller,
                 "a lock's memory may go only while no thread uses it");
  (void)Unretire(lock);
  ForgetOrders(lock);
  ForgetName(lock);
}

void CheckBefore(ThreadState &t, int32_t operation, RWLock *lock, const void *caller) {
  switch (operation) {
    case RWLOCK_CHECK_INIT:
      Init(t, lock, caller);
      return;
    case RWLOCK_CHECK_TRY_ACQUIRE_READ:
    case RWLOCK_CHECK_TRY_ACQUIRE_WRITE:
      return;  // judged by their result
    case RWLOCK_CHECK_ACQUIRE_READ:
    case RWLOCK_CHECK_ACQUIRE_WRITE:
      if (const Hold *first = FindHold(t, lock)) SecondHold(t, operation, lock, caller, *first);
      BeginWait(t, operation, lock, caller);
      return;
    case RWLOCK_CHECK_RELEASE_READ:
    case RWLOCK_CHECK_RELEASE_WRITE:
    case RWLOCK_CHECK_RELEASE:
      RemoveHold(t, HoldToDrop(t, operation, lock, caller));
      return;
    case RWLOCK_CHECK_DOWNGRADE: {
      Hold *hold = HoldToDrop(t, operation, lock, caller);
      const Locked record(t.recordLock);
      hold->kind = kRead;
      hold->operation = RWLOCK_CHECK_DOWNGRADE;
      hold->caller = caller;
      return;
    }
    case RWLOCK_CHECK_TRY_UPGRADE:
      (void)HoldToDrop(t, operation, lock, caller);
      return;
    case RWLOCK_CHECK_UPGRADE:
    case RWLOCK_CHECK_UPGRADE_REPORT:
      (void)HoldToDrop(t, operation, lock, caller);
      BeginWait(t, operation, lock, caller);
      return;
    case RWLOCK_CHECK_ASSERT_HELD:
    case RWLOCK_CHECK_ASSERT_READER_HELD: {
      const Hold *hold = FindHold(t, lock);
      const bool write = operation == RWLOCK_CHECK_ASSERT_HELD;
      if (hold != nullptr && (hold->kind == kWrite || (!write && hold->kind == kRead))) return;
      Report report(operation, lock);
      if (hold == nullptr)
        report.Add("the calling thread does not hold the lock");
      else
        report.Add("the calling thread %s the lock, by %s, where a %s was asserted",
                   hold->kind == kRead ? "holds a read hold on" : "has only claimed",
                   OperationName(hold->operation), write ? "write hold" : "read or write hold");
      report.Holds(t, operation, lock, caller).Stop();
    }
    case RWLOCK_CHECK_KILL:
      if (const Hold *hold = FindHold(t, lock)) {
        Report report(operation, lock);
        report.Add(
            "retiring a lock that the calling thread holds (%s, by %s): it would wait for itself",
            KindName(hold->kind), OperationName(hold->operation));
        report.Holds(t, operation, lock, caller).Stop();
      }
      BeginWait(t, operation, lock, caller);
      return;
    default:
      return;
  }
}

void CheckAfter(ThreadState &t, int32_t operation, RWLock *lock, int32_t result,
                const void *caller) {
  if (IsWait(operation)) StopWaiting(t);
  switch (operation) {
    case RWLOCK_CHECK_TRY_ACQUIRE_READ:
    case RWLOCK_CHECK_TRY_ACQUIRE_WRITE:
      if (result == 0) return;
      if (const Hold *first = FindHold(t, lock)) SecondHold(t, operation, lock, caller, *first);
      AddHold(t, lock, operation == RWLOCK_CHECK_TRY_ACQUIRE_READ ? kRead : kWrite, operation,
              caller);
      return;
    case RWLOCK_CHECK_ACQUIRE_READ: {
      const Locked record(t.recordLock);
      t.waitingFor = nullptr;
      t.holds.push_back(Hold{lock, kRead, static_cast<uint8_t>(operation), caller});
      return;
    }
    case RWLOCK_CHECK_ACQUIRE_WRITE: {
      Hold *claim = FindHold(t, lock);
      const Locked record(t.recordLock);
      t.waitingFor = nullptr;
      if (claim != nullptr) claim->kind = kWrite;
      return;
    }
    case RWLOCK_CHECK_TRY_UPGRADE:
    case RWLOCK_CHECK_UPGRADE:
    case RWLOCK_CHECK_UPGRADE_REPORT: {
      // Only a failed try keeps the read hold; RWLockUpgradeReport's 0 says
      // how the write hold was had, not that it was not. A claim here is an
      // upgrade that gave up its read hold on the way.
      Hold *hold =
          operation != RWLOCK_CHECK_TRY_UPGRADE || result != 0 ? FindHold(t, lock) : nullptr;
      const Locked record(t.recordLock);
      t.waitingFor = nullptr;
      if (hold != nullptr) {
        hold->kind = kWrite;
        hold->operation = static_cast<uint8_t>(operation);
      }
      return;
    }
    case RWLOCK_CHECK_KILL: {
      {
        const Locked record(t.recordLock);
        t.waitingFor = nullptr;
      }
      MarkRetired(lock);
      ForgetOrders(lock);
      return;
    }
    default:
      return;
  }
}

[[noreturn]] void NullLock(ThreadState &t, int32_t operation, const void *caller) {
  Report report(operation, nullptr);
  report.Add("a null lock");
  report.Holds(t, operation, nullptr, caller).Stop();
}

// ---------------------------------------------------------------------------
// The multi-lock operations.

// The entries of one call, read from its arguments: after the count (listed
// form) or from the array they point to (array form).
class Entries {
 public:
  Entries(int32_t count, va_list arguments) : size_(count < 0 ? -int64_t{count} : count) {
    va_copy(arguments_, arguments);
    if (count < 0) array_ = va_arg(arguments_, RWLock *const *);
  }
  ~Entries() { va_end(arguments_); }
  Entries(const Entries &) = delete;
  Entries &operator=(const Entries &) = delete;
  int64_t size() const { return size_; }
  // Entries in order, one per call.
  RWLock *Next() { return array_ != nullptr ? array_[next_++] : va_arg(arguments_, RWLock *); }

 private:
  int64_t size_;
  int64_t next_ = 0;
  RWLock *const *array_ = nullptr;
  va_list arguments_;
};

struct Entry {
  RWLock *lock;
  int32_t position;
};

bool Before(const Entry &a, const Entry &b) {
  return reinterpret_cast<uintptr_t>(a.lock) < reinterpret_cast<uintptr_t>(b.lock);
}

void SortEntries(Entry *entries, int32_t size) {  // insertion sort, at most 300
  for (int32_t i = 1; i < size; ++i) {
    const Entry entry = entries[i];
    int32_t j = i;
    for (; j > 0 && Before(entry, entries[j - 1]); --j) entries[j] = entries[j - 1];
    entries[j] = entry;
  }
}

void BeginAcquireMany(ThreadState &t, Entries &list, const void *caller) {
  constexpr int32_t operation = RWLOCK_CHECK_ACQUIRE_WRITE_MANY;
  if (list.size() > RWLOCK_MAX_MANY) {
    Report report;
    report.Add("RWLockAcquireWriteMany: %lld entries given, at most %d are allowed",
               static_cast<long long>(list.size()), RWLOCK_MAX_MANY);
    report.Holds(t, operation, nullptr, caller).Stop();
  }
  Entry entries[RWLOCK_MAX_MANY];
  int32_t size = 0;
  for (int32_t position = 0; position < list.size(); ++position) {
    RWLock *lock = list.Next();
    if (lock == nullptr) continue;
    if (const Hold *hold = FindHold(t, lock)) {
      Report report(operation, lock);
      report.Add("entry %d is a lock that the calling thread already holds (%s, by %s)", position,
                 KindName(hold->kind), OperationName(hold->operation));
      report.Holds(t, operation, lock, caller).Stop();
    }
    entries[size++] = Entry{lock, position};
  }
  if (size == 0) return;
  SortEntries(entries, size);
  for (int32_t i = 1; i < size; ++i) {
    if (entries[i].lock != entries[i - 1].lock) continue;
    const int32_t first = entries[i].position < entries[i - 1].position ? entries[i].position
                                                                        : entries[i - 1].position;
    const int32_t second = entries[i].position < entries[i - 1].position ? entries[i - 1].position
                                                                         : entries[i].position;
    Report report(operation, entries[i].lock);
    report.Add("listed twice, as entries %d and %d", first, second);
    report.Holds(t, operation, entries[i].lock, caller).Stop();
  }
  // Held locks come before every entry in the lock order; the entries among
  // themselves are taken in no order, which the lists look after.
  const bool heldBefore = !t.holds.empty();
  if (heldBefore)
    for (int32_t i = 0; i < size; ++i) NoteOrders(t, operation, entries[i].lock, caller);
  if (size >= 2) {
    RWLock *sorted[RWLOCK_MAX_MANY];
    for (int32_t i = 0; i < size; ++i) sorted[i] = entries[i].lock;
    CheckList(t, sorted, static_cast<std::size_t>(size), caller);
  }
  {
    const Locked record(t.recordLock);
    for (int32_t i = 0; i < size; ++i)
      t.holds.push_back(Hold{entries[i].lock, kClaim, static_cast<uint8_t>(operation), caller});
    t.inMany = true;
    t.manyCaller = caller;
  }
  t.waitHoldsOthers = heldBefore || size >= 2;
  t.waitClaims = true;
  t.waitFirst = entries[0].lock;
}

void EndAcquireMany(ThreadState &t) {
  StopWaiting(t);
  const Locked record(t.recordLock);
  t.inMany = false;
  for (Hold &hold : t.holds)
    if (hold.kind == kClaim && hold.operation == RWLOCK_CHECK_ACQUIRE_WRITE_MANY)
      hold.kind = kWrite;
}

void ReleaseMany(ThreadState &t, Entries &list, const void *caller) {
  constexpr int32_t operation = RWLOCK_CHECK_RELEASE_WRITE_MANY;
  for (int64_t position = 0; position < list.size(); ++position) {
    RWLock *lock = list.Next();
    if (lock == nullptr) continue;
    Hold *hold = FindHold(t, lock);
    if (hold == nullptr || hold->kind != kWrite) {
      Report report(operation, lock);
      report.Add("entry %lld: no write hold to drop: ", static_cast<long long>(position));
      if (hold == nullptr)
        report.Add("the calling thread has no hold on it");
      else
        report.Add("the calling thread holds it for reading (%s)", OperationName(hold->operation));
      report.Holds(t, operation, lock, caller).Stop();
    }
    RemoveHold(t, hold);
  }
}

}  // namespace
}  // namespace checked
}  // namespace rwlock

using namespace rwlock::checked;

extern "C" {

void RWLockCheckBefore(int32_t operation, RWLock *lock) {
  ThreadState &t = Self();
  if (t.depth++ > 0) return;  // inside another operation of this thread
  const void *caller = RWLOCK_CALLER();
  if (lock == nullptr) NullLock(t, operation, caller);
  CheckBefore(t, operation, lock, caller);
}

void RWLockCheckAfter(int32_t operation, RWLock *lock, int32_t result) {
  ThreadState &t = Self();
  if (--t.depth > 0) return;
  CheckAfter(t, operation, lock, result, RWLOCK_CALLER());
}

void RWLockCheckUpgradeGivesUp(RWLock *lock) {
  ThreadState &t = Self();
  if (t.depth != 1) return;  // the upgrade runs inside another operation
  Hold *hold = FindHold(t, lock);
  if (hold == nullptr || hold->kind != kRead) return;
  const Locked record(t.recordLock);
  hold->kind = kClaim;
  hold->operation = RWLOCK_CHECK_UPGRADE;
}

void RWLockCheckYield(void) {
  ThreadState *t = self;
  if (t == nullptr || t->depth != 1 || t->waitStarted) return;
  if (t->waitingFor != nullptr || t->inMany) StartWaiting(*t);
}

void RWLockCheckManyBefore(int32_t operation, int32_t count, va_list arguments) {
  if (count == 0) return;  // the operation returns at once, without its second hook
  ThreadState &t = Self();
  if (t.depth++ > 0) return;
  Entries list(count, arguments);
  if (operation == RWLOCK_CHECK_ACQUIRE_WRITE_MANY)
    BeginAcquireMany(t, list, RWLOCK_CALLER());
  else
    ReleaseMany(t, list, RWLOCK_CALLER());
}

void RWLockCheckManyAfter(int32_t operation, int32_t count, va_list arguments) {
  (void)arguments;
  if (count == 0) return;
  ThreadState &t = Self();
  if (--t.depth > 0) return;
  if (operation == RWLOCK_CHECK_ACQUIRE_WRITE_MANY) EndAcquireMany(t);
}

void RWLockForget(RWLock *lock) {
  ThreadState &t = Self();
  if (t.depth > 0) return;
  const void *caller = RWLOCK_CALLER();
  if (lock == nullptr) NullLock(t, RWLOCK_CHECK_FORGET, caller);
  Forget(t, lock, caller);
}

void RWLockName(RWLock *lock, const char *name) {
  if (lock != nullptr) SetName(lock, name);
}

}  // extern "C"
