// What every torture thread has: its index, its generator, its shadow
// checks, its status for the watchdog, and its counts for the report.
#ifndef RWLOCK_TORTURE_TORTURE_THREAD_H
#define RWLOCK_TORTURE_TORTURE_THREAD_H

#include <cstdint>
#include <vector>

#include "torture/operations.h"
#include "torture/random.h"
#include "torture/shadow.h"
#include "torture/state.h"

namespace rwlock_torture {

class TortureThread {
 public:
  virtual ~TortureThread() = default;
  TortureThread(const TortureThread &) = delete;
  TortureThread &operator=(const TortureThread &) = delete;

  // Steps until the run stops (or --steps are made), then drops every hold
  // and shows the watchdog that it has finished.
  void Run();

  uint64_t digest() const { return random_.digest(); }
  const uint64_t *counts() const { return counts_; }
  int64_t longestNs() const { return longestNs_; }
  int longestOp() const { return longestOp_; }

 protected:
  // The thread of status `index`, its generator seeded from the run's seed
  // and the index.
  explicit TortureThread(int index);

  // Around every call of the library: the watchdog sees the call from
  // Begin on; End counts it, `calls` times for a call repeated in between.
  void Begin(int op, int lock);
  void End(int op, uint64_t calls = 1);
  // Shows the watchdog the thread's holds.
  void PublishHolds(const std::vector<Hold> &holds);

  // One step of the thread's choices, and the dropping of every hold at the
  // end.
  virtual void Step() = 0;
  virtual void Drain() = 0;

  const int index_;
  Random random_;
  Shadow shadow_;
  Status &status_;

 private:
  uint64_t steps_ = 0;
  uint64_t counts_[kOpCount] = {};
  int64_t beganNs_ = 0;
  int64_t longestNs_ = 0;
  int longestOp_ = -1;
};

}  // namespace rwlock_torture

#endif  // RWLOCK_TORTURE_TORTURE_THREAD_H
