// A try-spinner: a thread beside the workers that loops on try-operations
// with no yield of its own between tries, as a caller may that polls a lock
// instead of waiting at it. Each step it
//   - takes a hold on a random lock by RWLockTryAcquireRead (three steps in
//     four) or RWLockTryAcquireWrite, repeating the try until it succeeds;
//   - turns half of its read holds into the write hold by RWLockTryUpgrade,
//     repeated up to kUpgradeTries times, then by the blocking RWLockUpgrade;
//   - drops the hold by its own release or by RWLockRelease.
// So it keeps taking and dropping the lock's guard back to back while other
// threads hold the lock and wait at it: on one processor those threads get
// the guard only if a failed try lets them run. Its tries wait only at the
// guard; it holds one lock at most, and the only wait while it holds one is
// the upgrade of that one hold, which the rules in worker.h allow. Its
// choices depend on no timing (a try is repeated, not drawn again), so the
// same seed replays them too.
//
// The watchdog and the longest operation see the repeated tries of one step
// as one operation, from the first try to the one that succeeds; the counts
// show every call.
#ifndef RWLOCK_TORTURE_TRY_SPINNER_H
#define RWLOCK_TORTURE_TRY_SPINNER_H

#include <cstdint>
#include <vector>

#include "torture/torture_thread.h"

namespace rwlock_torture {

class TrySpinner : public TortureThread {
 public:
  static constexpr int kUpgradeTries = 100;

  explicit TrySpinner(int index) : TortureThread(index) {}

 private:
  void Step() override;
  // Holds nothing between steps.
  void Drain() override {}
  // Repeats the try `op` on `lock` until it succeeds (true) or the run
  // stops (false).
  bool SpinToAcquire(int op, int lock);
  void Upgrade();
  void Release();

  std::vector<Hold> hold_;  // none or one
};

}  // namespace rwlock_torture

#endif  // RWLOCK_TORTURE_TRY_SPINNER_H
