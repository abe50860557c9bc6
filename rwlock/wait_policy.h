/*
 * wait_policy.h - how a thread waits for a busy guard and gives up the
 * processor.
 *
 * The policy is process-wide and chosen once, by the first RWLockInit (or by
 * the first lock operation that needs it, if it comes first), from the
 * processor count and the platform id that the system reports:
 *
 *   spin-wait  SpinWaitSingleCpu if the process may run on exactly one
 *              processor, else SpinWaitMultiCpu (a count of 0 too);
 *   yield      YieldSleep0 on the Windows 9x family (platform id 1), else
 *              YieldSwitchThread (0, 2 and any other id, or a failed query).
 *
 * It never changes afterwards. Concurrent first choices are safe: one thread
 * makes the choice, the others wait for it.
 *
 * Every attempt at a guard is a full compare-and-exchange (RWLockGuardTryAcquire);
 * no routine first reads the guard to see whether it is free.
 */
#ifndef RWLOCK_WAIT_POLICY_H
#define RWLOCK_WAIT_POLICY_H

#include "rwlock/rwlock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*RWLockSpinWaitFn)(RWLock *lock);
typedef void (*RWLockYieldFn)(void);

/*
 * On several processors, a thread gives up the processor after every this
 * many of its failed tries (RWLockAfterFailedTry): a few microseconds of
 * trying, far less than a scheduler's time slice, so that a thread looping
 * on tries leaves the processor to the holders and waiters it keeps out
 * when threads outnumber processors, while a single failed try stays a
 * few nanoseconds. On one processor every failed try gives it up.
 */
#define RWLOCK_FAILED_TRIES_PER_YIELD 256

/*
 * SpinWaitSingleCpu - returns holding lock's guard. Before every attempt it
 * yields: on one processor the holder cannot run while the waiter spins.
 * Cycles of one attempt (RWLockGuardSpinCycle, rwlock/rwlock.h).
 */
void SpinWaitSingleCpu(RWLock *lock);

/*
 * SpinWaitMultiCpu - returns holding lock's guard. Works in cycles of
 * RWLOCK_SPIN_CYCLE attempts (RWLockGuardSpinCycle, rwlock/rwlock.h): a pause
 * of four no-operation instructions before each attempt, and a yield
 * between the 20th pause and the 20th attempt. The k-th attempt thus follows
 * k pauses and k / 20 yields.
 *
 * Where the header runs the wait inline (RWLOCK_INLINE_WAIT), the inline
 * operations run the chosen routine's cycles at the call, by its cycle
 * length (RWLockChosenSpinCycle), instead of calling it.
 */
void SpinWaitMultiCpu(RWLock *lock);

/* YieldSleep0 - gives up the processor with a sleep of 0 milliseconds. */
void YieldSleep0(void);

/* YieldSwitchThread - gives up the processor to another ready thread. */
void YieldSwitchThread(void);

/* The chosen routines, or null while the policy is unchosen. */
RWLockSpinWaitFn RWLockChosenSpinWait(void);
RWLockYieldFn RWLockChosenYield(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* RWLOCK_WAIT_POLICY_H */
