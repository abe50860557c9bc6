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

// t has just recorded its wait (waitingFor, or inMany with its claims), for
// `operation` on `lock` (for a multi-lock acquisition, its first entry)
// called from `caller`. `holdsOthers`: t holds or claims a lock besides
// the one it waits at, or is in a multi-lock acquisition of two or more;
// `claims`: the wait claims the lock. A cycle it closes stops the process.
void StartWaiting(ThreadState &t, bool holdsOthers, bool claims, int32_t operation,
                  RWLock *lock, const void *caller);

// t's wait is over; called before t clears the wait from its record.
void StopWaiting(ThreadState &t);

}  // namespace checked
}  // namespace rwlock

#endif  // RWLOCK_CHECKED_WAITS_H
