// The lists of multi-lock acquisitions. An acquisition claims what it can
// and keeps its claims while it waits for the rest, so acquisitions in
// different threads whose lists form a cycle through distinct shared locks
// ((a, b) and (b, a); (a, b), (b, x, c) and (c, a)) can deadlock even if
// they never meet. Every distinct list of every thread is kept until one of
// its locks is forgotten.
#ifndef RWLOCK_CHECKED_LISTS_H
#define RWLOCK_CHECKED_LISTS_H

#include <cstddef>

#include "rwlock/checked/threads.h"
#include "rwlock/rwlock.h"

namespace rwlock {
namespace checked {

// t's acquisition of the `size` (>= 2) distinct locks at `sorted`, in
// address order, called from `caller`: recorded if new, and a cycle it
// closes stops the process.
void CheckList(const ThreadState &t, RWLock *const *sorted, std::size_t size, const void *caller);

// A lock reset, retired or gone leaves every list (a list left with one
// lock can be in no cycle).
void ForgetListsOf(const RWLock *lock);

}  // namespace checked
}  // namespace rwlock

#endif  // RWLOCK_CHECKED_LISTS_H
