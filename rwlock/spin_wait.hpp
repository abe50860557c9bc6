// The two spin-wait loops, apart from what they attempt, how they pause and
// how they yield, so that the counts of each can be checked step by step.
// The library's own waits are RWLockGuardSpinCycle (rwlock/rwlock.h), in C;
// these are the same shapes for any attempt, for records other than an
// RWLock: the benchmark's bare transcription of the protocol waits by
// SpinWaitMultiCpuLoop, with the pause and cycle length of rwlock.h.
#ifndef RWLOCK_SPIN_WAIT_HPP
#define RWLOCK_SPIN_WAIT_HPP

#include "rwlock/rwlock.h"

namespace rwlock {
namespace detail {

// The pause between two attempts of SpinWaitMultiCpuLoop: rwlock.h's.
inline void SpinPause() { RWLOCK_SPIN_PAUSE(); }

// One step of SpinWaitSingleCpuLoop: a yield, then an attempt.
template <class Attempt, class Yield>
inline bool SpinWaitSingleCpuCycle(Attempt &&attempt, Yield &&yield) {
  yield();
  return attempt();
}

// Yields, then attempts, until an attempt succeeds. The first action is a
// yield; there is no pause and no counter.
template <class Attempt, class Yield>
inline void SpinWaitSingleCpuLoop(Attempt &&attempt, Yield &&yield) {
  while (!SpinWaitSingleCpuCycle(attempt, yield)) {
  }
}

// One cycle of SpinWaitMultiCpuLoop: `cycle` attempts, each after a pause,
// with one yield between the last pause and the last attempt. True as soon
// as an attempt succeeds, false after the cycle's last attempt has failed.
template <class Attempt, class Pause, class Yield>
inline bool SpinWaitMultiCpuCycle(int cycle, Attempt &&attempt, Pause &&pause, Yield &&yield) {
  int counter = cycle;
  for (;;) {
    --counter;
    pause();
    if (counter == 0) break;
    if (attempt()) return true;
  }
  yield();
  return attempt();
}

// Cycles of `cycle` attempts (SpinWaitMultiCpuCycle) until one succeeds.
// Every cycle is the same and their number has no limit.
template <class Attempt, class Pause, class Yield>
inline void SpinWaitMultiCpuLoop(int cycle, Attempt &&attempt, Pause &&pause, Yield &&yield) {
  while (!SpinWaitMultiCpuCycle(cycle, attempt, pause, yield)) {
  }
}

}  // namespace detail
}  // namespace rwlock

#endif  // RWLOCK_SPIN_WAIT_HPP
