// The checked build's hooks for the multi-lock operations, which take their
// entries as the operations do: a count and its variable arguments. Only
// rwlock/multi_lock.cpp calls them, and only in a checked build.
#ifndef RWLOCK_CHECKED_H
#define RWLOCK_CHECKED_H

#include <cstdarg>
#include <cstdint>

#include "rwlock/rwlock.h"

#if RWLOCK_CHECKED
extern "C" {
// `entries` is the operation's own argument list after the count, started
// afresh by the caller for each hook.
void RWLockCheckManyBefore(int32_t operation, int32_t count, va_list entries);
void RWLockCheckManyAfter(int32_t operation, int32_t count, va_list entries);
}
#endif

#endif  // RWLOCK_CHECKED_H
