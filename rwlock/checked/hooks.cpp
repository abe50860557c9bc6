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
//   lists       the index of multi-lock lists (lists.h);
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
#include "rwlock/checked/spin_lock.h"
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

// The reports, out of the way of the operations' own path.
#if defined(__GNUC__) || defined(__clang__)
#define RWLOCK_CHECKED_COLD __attribute__((cold, noinline))
#else
#define RWLOCK_CHECKED_COLD
#endif

namespace rwlock {
namespace checked {
namespace {

// ---------------------------------------------------------------------------
// Lock order.

OrderGraph graph;                    // under checkerLocks.graph
std::atomic<uint64_t> graphForgets;  // nodes with edges removed so far
ListIndex listIndex;                 // under checkerLocks.lists

// Forgets the lock's orders and list places: a reset, retired or reused
// address starts afresh.
void ForgetOrders(const RWLock *lock) {
  {
    const Locked held(checkerLocks.graph);
    if (graph.RemoveNode(lock)) graphForgets.fetch_add(1, std::memory_order_release);
  }
  const Locked held(checkerLocks.lists);
  listIndex.Forget(lock);
}

[[noreturn]] void ReportOrderCycle(ThreadState &t, int32_t operation, RWLock *awaited,
                                   const void *caller, const void *held, const EdgeOrigin &origin,
                                   const Vector<OrderStep> &cycle) {
  Report report(operation, awaited);
  report.Add("potential deadlock: the lock order has a cycle");
  report.Holds(t, operation, awaited, caller);
  report.Line().Add("the cycle of lock orders:");
  const auto step = [&report](const void *from, const void *to, const EdgeOrigin &first) {
    report.Line(2).Lock(from);
    report.Add(" then ");
    report.Lock(to);
    report.Add(", first by %s in thread #%u", OperationName(first.operation), first.thread);
    report.Caller(first.caller);
  };
  step(held, awaited, origin);
  for (const OrderStep &link : cycle) step(link.from, link.to, link.origin);
  report.Stop();
}

// t is about to wait for `awaited`: an edge from each lock it holds. Edges
// the thread has met before are known without the graph. While t's holds
// are chained (each reaches every later one in the graph) the edge from
// the last one is enough: the others reach `awaited` through it, and a
// path back from `awaited` to any of them reaches the last one too.
void NoteOrders(ThreadState &t, int32_t operation, RWLock *awaited, const void *caller) {
  const uint64_t forgets = graphForgets.load(std::memory_order_acquire);
  if (t.knownEpoch != forgets) {
    t.knownOrders.Free();
    t.knownEpoch = forgets;
  }
  std::size_t others = 0;
  const Hold *last = nullptr;
  for (std::size_t i = t.holds.size(); i-- > 0;) {
    const Hold &hold = t.holds[i];
    if (hold.kind == kClaim || hold.lock == awaited) continue;
    if (last == nullptr) last = &hold;
    if (++others > 1) break;
  }
  if (others == 0) return;
  const bool chained = others == 1 || (t.chained && t.chainEpoch == forgets);
  Vector<const void *> unknown{};
  if (chained) {
    if (t.knownOrders.Find(LockPair{last->lock, awaited}) == nullptr) unknown.push_back(last->lock);
  } else {
    for (const Hold &hold : t.holds) {
      if (hold.kind == kClaim || hold.lock == awaited) continue;
      if (t.knownOrders.Find(LockPair{hold.lock, awaited}) == nullptr) unknown.push_back(hold.lock);
    }
  }
  // Once every hold has an edge to `awaited`, a chain that starts afresh
  // at it holds as far as the thread's holds had one already.
  t.chained = chained;
  t.chainEpoch = forgets;
  if (unknown.empty()) return;
  {
    const Locked held(checkerLocks.graph);
    Vector<OrderStep> cycle{};
    const EdgeOrigin origin{t.serial, operation, caller};
    for (const void *from : unknown)
      if (graph.AddEdge(from, awaited, origin, &cycle) == OrderGraph::kCycle)
        ReportOrderCycle(t, operation, awaited, caller, from, origin, cycle);
    cycle.Free();
  }
  for (const void *from : unknown) *t.knownOrders.FindOrAdd(LockPair{from, awaited}) = 1;
  unknown.Free();
}

void AddList(Report &report, const ListIndex &index, uint32_t list) {
  constexpr std::size_t kShown = 8;
  const Vector<const void *> &locks = index.Locks(list);
  report.Add("thread #%u's (", index.Owner(list));
  for (std::size_t i = 0; i < locks.size() && i < kShown; ++i) {
    if (i > 0) report.Add(", ");
    report.Lock(locks[i]);
  }
  if (locks.size() > kShown)
    report.Add(", and %llu more", static_cast<unsigned long long>(locks.size() - kShown));
  report.Add(")");
}

// t's acquisition of the `size` (>= 2) distinct locks at `sorted`, in
// address order: kept in the list index, and a cycle it closes stops the
// process.
void CheckList(const ThreadState &t, RWLock *const *sorted, std::size_t size, const void *caller) {
  const Locked held(checkerLocks.lists);
  Vector<ListStep> cycle{};
  const ListIndex::Added added =
      listIndex.Add(t.serial, reinterpret_cast<const void *const *>(sorted), size, &cycle);
  if (added == ListIndex::kGaveUp) {
    Report notice;
    notice.Add("notice: the search for a cycle of multi-lock lists from thread #%u's list of %llu ",
               t.serial, static_cast<unsigned long long>(size));
    notice.Add("stopped after %ld entries; a cycle through it may go unreported", kListSearchSteps);
    notice.Notice();
  }
  if (added != ListIndex::kCycle) {
    cycle.Free();
    return;
  }
  const std::size_t length = cycle.size();
  const RWLock *first = static_cast<const RWLock *>(cycle[0].shared);
  Report report(RWLOCK_CHECK_ACQUIRE_WRITE_MANY, first);
  report.Add(
      "potential deadlock: the lists of multi-lock acquisitions in different threads form a "
      "cycle through distinct locks (each can claim one and wait for the next's)");
  report.Holds(t, RWLOCK_CHECK_ACQUIRE_WRITE_MANY, first, caller);
  report.Line().Add("the cycle of lists:");
  for (std::size_t i = 0; i < length; ++i) {
    report.Line(2);
    AddList(report, listIndex, cycle[i].list);
    report.Add(" shares ");
    report.Lock(cycle[i].shared);
    report.Add(i + 1 < length ? " with the next" : " with the first");
  }
  report.Stop();
}

// ---------------------------------------------------------------------------
// Retired locks.

AddressMap<uint8_t> retired;  // under checkerLocks.retired

void MarkRetired(const RWLock *lock) {
  const Locked held(checkerLocks.retired);
  *retired.FindOrAdd(lock) = 1;
}

// Whether it was retired; it is not afterwards.
bool Unretire(const RWLock *lock) {
  const Locked held(checkerLocks.retired);
  return retired.Remove(lock);
}

// ---------------------------------------------------------------------------
// Checks.

[[noreturn]] RWLOCK_CHECKED_COLD void SecondHold(ThreadState &t, int32_t operation, RWLock *lock,
                                                 const void *caller, const Hold &first) {
  Report report(operation, lock);
  report.Add("a second hold on a lock the calling thread already holds (%s, by %s",
             KindName(first.kind), OperationName(first.operation));
  report.Caller(first.caller).Add(")");
  report.Holds(t, operation, lock, caller).Stop();
}

// Begins a wait for `lock`: the order edges, and what the first yield is to
// record (waits.h). Nothing is written where other threads look until the
// operation yields: one that never waits shares nothing.
void BeginWait(ThreadState &t, int32_t operation, RWLock *lock, const void *caller) {
  bool holdsOthers = false;
  for (std::size_t i = t.holds.size(); i-- > 0 && !holdsOthers;)
    holdsOthers = t.holds[i].lock != lock;
  if (holdsOthers) NoteOrders(t, operation, lock, caller);
  t.waitHoldsOthers = holdsOthers;
  t.waitClaims = operation == RWLOCK_CHECK_ACQUIRE_WRITE || operation == RWLOCK_CHECK_UPGRADE ||
                 operation == RWLOCK_CHECK_UPGRADE_REPORT;
}

// The operation under way yields for the first time: from now on it waits,
// and its record says so (with a claim, for RWLockAcquireWrite).
void FirstYield(ThreadState &t) {
  t.yielded = true;
  if (t.inMany) {
    StartWaiting(t);
    return;
  }
  if (t.current == nullptr) return;
  {
    const Locked record(t.recordLock);
    t.waitingFor = t.current;
    t.waitOperation = t.currentOperation;
    t.waitCaller = t.currentCaller;
    if (t.currentOperation == RWLOCK_CHECK_ACQUIRE_WRITE)
      t.holds.push_back(
          Hold{t.current, kClaim, static_cast<uint8_t>(t.currentOperation), t.currentCaller});
  }
  if (!IsWait(t.currentOperation)) return;  // it waits at the guard, for nobody's hold
  // A reader or a retirer that holds nothing keeps nobody waiting: its wait
  // can be in no cycle.
  if (!t.waitHoldsOthers &&
      (t.currentOperation == RWLOCK_CHECK_ACQUIRE_READ || t.currentOperation == RWLOCK_CHECK_KILL))
    return;
  StartWaiting(t);
}

// The caller's hold on `lock`, which it means to drop or change; stops the
// process if it has none of the kinds the operation needs.
bool WantsRead(int32_t operation) {
  return operation == RWLOCK_CHECK_RELEASE_READ || operation == RWLOCK_CHECK_UPGRADE ||
         operation == RWLOCK_CHECK_UPGRADE_REPORT || operation == RWLOCK_CHECK_TRY_UPGRADE;
}
bool WantsWrite(int32_t operation) {
  return operation == RWLOCK_CHECK_RELEASE_WRITE || operation == RWLOCK_CHECK_DOWNGRADE;
}

[[noreturn]] RWLOCK_CHECKED_COLD void NoHoldToDrop(ThreadState &t, int32_t operation, RWLock *lock,
                                                   const void *caller, const Hold *hold) {
  const bool wantsRead = WantsRead(operation);
  Report report(operation, lock);
  if (wantsRead && operation != RWLOCK_CHECK_RELEASE_READ)
    report.Add("an upgrade needs exactly one read hold on the lock, and ");
  else if (wantsRead)
    report.Add("no read hold to drop: ");
  else if (WantsWrite(operation))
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

inline Hold *HoldToDrop(ThreadState &t, int32_t operation, RWLock *lock, const void *caller) {
  Hold *hold = FindHold(t, lock);
  if (hold != nullptr && hold->kind == kRead && !WantsWrite(operation)) return hold;
  if (hold != nullptr && hold->kind == kWrite && !WantsRead(operation)) return hold;
  NoHoldToDrop(t, operation, lock, caller, hold);
}

// Stops the process if a thread other than t holds or claims `lock` (or,
// with `waitersToo`, waits at it); `rule` ends the first line.
void NobodyElseUses(ThreadState &t, int32_t operation, RWLock *lock, const void *caller,
                    bool waitersToo, const char *rule) {
  const Registry registry;
  for (std::size_t i = 0; i < registry.size(); ++i) {
    ThreadState &other = registry[i];
    if (&other == &t) continue;
    Hold found{};
    int32_t waitOperation = 0;
    const void *waitCaller = nullptr;
    {
      const Locked record(other.recordLock);
      if (const Hold *hold = FindHold(other, lock)) found = *hold;
      if (other.waitingFor == lock) {
        waitOperation = other.waitOperation;
        waitCaller = other.waitCaller;
      } else if (other.inMany && found.kind == kClaim) {
        waitOperation = RWLOCK_CHECK_ACQUIRE_WRITE_MANY;
      }
    }
    const bool waits = waitersToo && waitOperation != 0 && found.lock == nullptr;
    if (found.lock == nullptr && !waits) continue;
    Report report(operation, lock);
    report.Add("the lock is in use by another thread: thread #%u%s ", other.serial,
               other.exited ? " (ended)" : "");
    if (waits)
      report.Add("waits %s (%s", IsWait(waitOperation) ? "for it" : "at its guard",
                 OperationName(waitOperation));
    else if (found.kind != kClaim)
      report.Add("holds it for %s (%s", found.kind == kWrite ? "writing" : "reading",
                 OperationName(found.operation));
    else if (found.operation == RWLOCK_CHECK_ACQUIRE_WRITE_MANY)
      report.Add("has claimed it in a running call (%s", OperationName(found.operation));
    else
      report.Add("waits for it with a claim (%s", OperationName(found.operation));
    report.Caller(waits ? waitCaller : found.caller).Add("); %s", rule);
    report.Holds(t, operation, lock, caller).Stop();
  }
}

void Init(ThreadState &t, RWLock *lock, const void *caller) {
  // The caller's own hold goes with the reset.
  if (Hold *own = FindHold(t, lock); own != nullptr && own->kind != kClaim) RemoveHold(t, own);
  if (!Unretire(lock))
    NobodyElseUses(t, RWLOCK_CHECK_INIT, lock, caller, false,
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
  NobodyElseUses(t, RWLOCK_CHECK_FORGET, lock, caller, true,
                 "a lock's memory may go only while no thread holds, claims or waits at it");
  (void)Unretire(lock);
  ForgetOrders(lock);
  ForgetName(lock);
}

void CheckBefore(ThreadState &t, int32_t operation, RWLock *lock, const void *caller) {
  t.current = lock;
  t.currentOperation = operation;
  t.currentCaller = caller;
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
  const bool yielded = t.yielded;
  t.current = nullptr;
  t.yielded = false;
  if (yielded && IsWait(operation)) StopWaiting(t);
  switch (operation) {
    case RWLOCK_CHECK_TRY_ACQUIRE_READ:
    case RWLOCK_CHECK_TRY_ACQUIRE_WRITE:
      if (result == 0) break;
      if (const Hold *first = FindHold(t, lock)) SecondHold(t, operation, lock, caller, *first);
      if (!t.holds.empty()) t.chained = false;  // taken without an order edge
      {
        const Locked record(t.recordLock);
        t.waitingFor = nullptr;
        t.holds.push_back(Hold{lock, operation == RWLOCK_CHECK_TRY_ACQUIRE_READ ? kRead : kWrite,
                               static_cast<uint8_t>(operation), caller});
      }
      return;
    case RWLOCK_CHECK_ACQUIRE_READ: {
      const Locked record(t.recordLock);
      t.waitingFor = nullptr;
      t.holds.push_back(Hold{lock, kRead, static_cast<uint8_t>(operation), caller});
      return;
    }
    case RWLOCK_CHECK_ACQUIRE_WRITE: {
      const Locked record(t.recordLock);
      t.waitingFor = nullptr;
      if (yielded)
        FindHold(t, lock)->kind = kWrite;  // the claim its first yield made
      else
        t.holds.push_back(Hold{lock, kWrite, static_cast<uint8_t>(operation), caller});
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
    case RWLOCK_CHECK_KILL:
      if (yielded) {
        const Locked record(t.recordLock);
        t.waitingFor = nullptr;
      }
      MarkRetired(lock);
      ForgetOrders(lock);
      return;
    default:
      break;
  }
  if (yielded) {
    const Locked record(t.recordLock);
    t.waitingFor = nullptr;
  }
}

[[noreturn]] RWLOCK_CHECKED_COLD void NullLock(ThreadState &t, int32_t operation,
                                               const void *caller) {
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
  if (size >= 2) t.chained = false;  // its entries come in no order
  t.waitHoldsOthers = heldBefore || size >= 2;
  t.waitClaims = true;
  t.waitFirst = entries[0].lock;
}

void EndAcquireMany(ThreadState &t) {
  t.yielded = false;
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

namespace {

// Marks the calling thread as inside the checker for the hook's extent. A
// hook that finds it so already runs in a signal handler that interrupted
// the checker, which may hold its own locks: it reports that and stops,
// rather than wait for them.
class InChecker {
 public:
  InChecker(int32_t operation, const void *lock) {
    if (inChecker) StopInSignalHandler(operation, lock);
    inChecker = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~InChecker() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    inChecker = false;
  }
  InChecker(const InChecker &) = delete;
  InChecker &operator=(const InChecker &) = delete;
};

}  // namespace

extern "C" {

void RWLockCheckBefore(int32_t operation, RWLock *lock) {
  const InChecker busy(operation, lock);
  ThreadState &t = Self();
  if (t.depth++ > 0) return;  // inside another operation of this thread
  const void *caller = RWLOCK_CALLER();
  if (lock == nullptr) NullLock(t, operation, caller);
  CheckBefore(t, operation, lock, caller);
}

void RWLockCheckAfter(int32_t operation, RWLock *lock, int32_t result) {
  const InChecker busy(operation, lock);
  ThreadState &t = Self();
  if (--t.depth > 0) return;
  CheckAfter(t, operation, lock, result, RWLOCK_CALLER());
}

void RWLockCheckUpgradeGivesUp(RWLock *lock) {
  const InChecker busy(RWLOCK_CHECK_UPGRADE, lock);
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
  if (t == nullptr || t->depth != 1 || t->yielded) return;
  const InChecker busy(t->inMany ? int32_t{RWLOCK_CHECK_ACQUIRE_WRITE_MANY} : t->currentOperation,
                       t->inMany ? t->waitFirst : t->current);
  FirstYield(*t);
}

void RWLockCheckManyBefore(int32_t operation, int32_t count, va_list arguments) {
  if (count == 0) return;  // the operation returns at once, without its second hook
  const InChecker busy(operation, nullptr);
  ThreadState &t = Self();
  if (t.depth++ > 0) return;
  t.current = nullptr;
  Entries list(count, arguments);
  if (operation == RWLOCK_CHECK_ACQUIRE_WRITE_MANY)
    BeginAcquireMany(t, list, RWLOCK_CALLER());
  else
    ReleaseMany(t, list, RWLOCK_CALLER());
}

void RWLockCheckManyAfter(int32_t operation, int32_t count, va_list arguments) {
  (void)arguments;
  if (count == 0) return;
  const InChecker busy(operation, nullptr);
  ThreadState &t = Self();
  if (--t.depth > 0) return;
  if (operation == RWLOCK_CHECK_ACQUIRE_WRITE_MANY) EndAcquireMany(t);
  t.yielded = false;
}

void RWLockForget(RWLock *lock) {
  const InChecker busy(RWLOCK_CHECK_FORGET, lock);
  ThreadState &t = Self();
  if (t.depth > 0) return;
  const void *caller = RWLOCK_CALLER();
  if (lock == nullptr) NullLock(t, RWLOCK_CHECK_FORGET, caller);
  Forget(t, lock, caller);
}

void RWLockName(RWLock *lock, const char *name) {
  const InChecker busy(kNameOperation, lock);
  if (lock != nullptr) SetName(lock, name);
}

}  // extern "C"
