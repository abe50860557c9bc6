// A torture worker: a thread that calls every lock operation at random on
// the shared locks, checks each hold with its Shadow, and shows the watchdog
// what it does.
//
// How the threads use the locks, so that every call keeps the calling rules
// of rwlock/rwlock.h and no run can deadlock by the tool's own doing:
//
//   Locks. The first half (rounded up) are the nested locks, the rest the
//   group locks, cut into groups of at most four. A lock's order is its
//   index; every group lock comes after every nested lock.
//
//   One hold per lock. A thread never asks for a hold on a lock it holds:
//   a new single-lock hold is taken only on a lock above every lock the
//   thread holds, and a multi-lock list only names group locks, while the
//   caller holds no group lock.
//
//   Nesting. A thread that holds nothing may take a hold on any lock. A
//   thread whose holds are all on nested locks, fewer than kMaxNested, may
//   take one more nested lock above them. Nobody waits for anything while
//   holding a group lock, except an upgrade of a group lock that is the
//   thread's only hold (that waits at the one lock it holds, for readers
//   that wait for nothing). Upgrades, which may wait, are applied only to
//   the highest lock the thread holds, and only when every hold is on a
//   nested lock or the hold is the only one. Single-lock
//   waits thus follow one global order; a lock's holders only ever wait for
//   locks above it, so no cycle of single-lock waits can form.
//
//   Multi-lock calls. RWLockAcquireWriteMany keeps every claim it makes and
//   goes on past locks it cannot claim, so two calls that share two locks
//   deadlock whatever their order (see the comment above it). Here:
//     - a list names only locks of one group, with null entries mixed in;
//     - each group has a turn, a flag that a thread takes before it calls
//       RWLockAcquireWriteMany on the group and gives back only when it has
//       dropped every hold on the group's locks; at most one multi-lock
//       acquisition per group runs at a time, and calls on different
//       groups share no lock;
//     - the caller holds no group lock and at most one nested lock.
//   Keeping nested waits off the group locks is what makes this hold: a
//   call on (a, b) beside a thread that holds a and waits for b deadlocks
//   whatever order the nesting keeps (the call claims b and waits for the
//   hold on a; the thread waits for the claim on b), and so does a chain of
//   such threads through other locks.
//   In the header's graph of running acquisitions and threads that wait
//   while holding, the only other nodes that name a group lock are threads
//   with that one lock (a plain hold, or an upgrade of it), which cannot
//   lie on a cycle; every edge at a multi-lock acquisition therefore goes
//   through the one nested lock its caller holds, if any, and a cycle needs
//   two distinct locks at each node. Nothing the acquisition waits for
//   waits in turn: holders of group locks wait for nothing else.
//
//   Retire and revive. Each lock has a retire turn. A thread that holds
//   nothing takes the turn, calls RWLockKill (which waits while other
//   threads hold the lock and keep taking holds), checks the retired lock,
//   yields a few times while other threads pile up at its guard, calls
//   RWLockInit and gives the turn back. So exactly one thread retires a
//   given lock at a time, RWLockInit is only ever applied to a lock retired
//   by its caller, and the caller waits for nothing while the lock is
//   retired.
//
//   Checked build (RWLOCK_CHECKED). The checker reports multi-lock lists of
//   different threads that share two locks (or form a longer cycle through
//   distinct locks) even when the calls never overlap in time; it cannot
//   see the group turn that serializes them here. So in that build each
//   group has an owner, thread g modulo the thread count, and only the
//   owner names two or more of the group's locks in one call; every other
//   thread's multi-lock call on the group names one of them (among nulls),
//   and a list of one lock is in no cycle. Everything else is as above:
//   every thread still makes multi-lock calls of both forms under the
//   group turn, takes and drops the group locks by every single-lock
//   operation beside the owner's calls, and retires and revives them. The
//   nesting is ascending and a retire turn is taken holding nothing, so
//   the lock order the checker builds has no cycle either.
//
//   Turns are spun for with yields, holding at most one nested lock (group
//   turn) or nothing (retire turn). A group turn goes back as soon as its
//   holder has no hold on a group lock left, and meanwhile its holder waits
//   only at group locks; a retire turn's holder waits only in RWLockKill.
//   Neither waits for a lock the waiter holds, so the wait ends.
//
// Replay. Each thread draws every choice from a generator seeded from the
// seed and its index, and no choice depends on timing: a try that fails is
// followed by the blocking form of the same operation, and a turn that is
// taken is waited for. The same seed thus gives each thread the same
// sequence of chosen operations, to any step count (--steps); only the
// blocking calls that follow failed tries differ from run to run.
#ifndef RWLOCK_TORTURE_WORKER_H
#define RWLOCK_TORTURE_WORKER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "torture/operations.h"
#include "torture/random.h"
#include "torture/shadow.h"
#include "torture/state.h"
#include "torture/torture_thread.h"

namespace rwlock_torture {

class Worker : public TortureThread {
 public:
  explicit Worker(int index);

 private:
  // The step's choices, in order.
  void Step() override;
  void StepIdle();
  void StepHolding();
  void Acquire(int lock, uint32_t form);
  void ActOnRead(size_t which);
  void ActOnWrite(size_t which);
  void MultiAcquire(int group);
  void MultiRelease();
  void RetireAndRevive(int lock);
  void Drain() override;
  void MaybeYieldHolding();

  // Bookkeeping.
  void AddHold(int lock, bool write, uint64_t stamp);
  void RemoveHold(size_t which);
  bool HoldsGroupLock() const;
  bool HoldsGroupWrite() const;  // a write hold on a group lock, taken by a multi-lock call
  int HighestHeld() const;
  bool MayWaitAt(int lock) const;
  void GiveBackGroupTurn();

  std::vector<Hold> holds_;  // sorted by lock
  int groupTurn_ = -1;       // the group whose multi-lock turn this thread has
  bool draining_ = false;    // dropping every hold at the end: no upgrades
};

}  // namespace rwlock_torture

#endif  // RWLOCK_TORTURE_WORKER_H
