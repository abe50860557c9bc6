// The processors the process runs on.
#ifndef RWLOCK_TORTURE_AFFINITY_H
#define RWLOCK_TORTURE_AFFINITY_H

namespace rwlock_torture {

// Pins the process to `count` of the processors it may run on, starting at
// the one it runs on now. Must come before the first RWLockInit, which
// chooses the wait policy from the processor count. A count larger than the
// process may use ends it with a message and status 3.
void PinToCpus(int count);

// The number of processors the process may run on, or -1 if unknown.
int AllowedCpus();

}  // namespace rwlock_torture

#endif  // RWLOCK_TORTURE_AFFINITY_H
