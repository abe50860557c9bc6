// The processors the process runs on.
#ifndef RWLOCK_TORTURE_AFFINITY_H
#define RWLOCK_TORTURE_AFFINITY_H

#include <cstdint>

#include "platform/pin_cpus.h"

namespace rwlock_torture {

// Pins the process to `count` of the processors it may run on, starting at
// the one it runs on now. Must come before the first RWLockInit, which
// chooses the wait policy from the processor count. A count larger than the
// process may use ends it with a message and status 3. On Windows, whose
// GetSystemInfo counts every processor of the machine whatever the
// affinity, it also has the policy choice see `count` processors.
void PinToCpus(int count);

// The number of processors the process may run on, or -1 if unknown.
int AllowedCpus();

// The process's id, for the seed.
uint64_t ProcessId();

}  // namespace rwlock_torture

#endif  // RWLOCK_TORTURE_AFFINITY_H
