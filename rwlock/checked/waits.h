// The wait-for graph: the threads that wait now, each for the holders of the
// lock it waits at (for a multi-lock acquisition, of any of its entries).
// A cycle of "holds, and waits for" is a deadlock as it forms, whatever the
// lock orders; it is looked for when a thread starts to wait.
#ifndef RWLOCK_CHECKED_WAITS_H
#define RWLOCK_CHECKED_WAITS_H

#include <cstdint>

#include "rwlock/checked/threads.h"
#include "rwlock/rwlock.h"

namespace rwlock {
namespace checked {

// t's operation has recorded its wait (waitingFor, or inMany with its
// claims, and the wait* fields) and now yields for the first time: it waits
// for other holders. waitHoldsOthers: t holds or claims a lock besides the
// one it waits at, or is in a multi-lock acquisition of two or more;
// waitClaims: the wait claims the lock. A cycle it closes stops the
// process. An operation that never yields never searches.
void StartWaiting(ThreadState &t);

void StopCounting(ThreadState &t);

// t's operation is over; called before t clears the wait from its record.
inline void StopWaiting(ThreadState &t) {
  t.waitStarted = false;
  if (t.counted) StopCounting(t);
}

}  // namespace checked
}  // namespace rwlock

#endif  // RWLOCK_CHECKED_WAITS_H
