// The two spin-wait loops, apart from what they attempt, how they pause and
// how they yield, so that the counts of each can be checked step by step.
#ifndef RWLOCK_SPIN_WAIT_HPP
#define RWLOCK_SPIN_WAIT_HPP

namespace rwlock {
namespace detail {

// Yields, then attempts, until an attempt succeeds. The first action is a
// yield; there is no pause and no counter.
template <class Attempt, class Yield>
inline void SpinWaitSingleCpuLoop(Attempt &&attempt, Yield &&yield) {
  do {
    yield();
  } while (!attempt());
}

// Cycles of `cycle` attempts, each after a pause, with one yield between the
// last pause of a cycle and its last attempt. Every cycle is the same and
// their number has no limit.
template <class Attempt, class Pause, class Yield>
inline void SpinWaitMultiCpuLoop(int cycle, Attempt &&attempt, Pause &&pause, Yield &&yield) {
  for (;;) {
    int counter = cycle;
    for (;;) {
      --counter;
      pause();
      if (counter == 0) break;
      if (attempt()) return;
    }
    yield();
    if (attempt()) return;
  }
}

}  // namespace detail
}  // namespace rwlock

#endif  // RWLOCK_SPIN_WAIT_HPP
