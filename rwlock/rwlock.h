/*
 * rwlock.h - a four-byte reader-writer spin lock.
 *
 * An RWLock is a plain record that any number of threads share by its
 * address. It holds any number of read holds (up to 65,535) or one write
 * hold. Every operation works on the record under its guard byte, taken
 * with one compare-and-exchange and freed with one store; a thread that has
 * to wait for other holders frees the guard, gives up the processor and
 * looks again. There is no queue, no owner, no allocation and no
 * operating-system object.
 *
 *   static RWLock tableLock;          // four zero bytes: an idle lock
 *
 *   RWLockInit(&tableLock);           // once, before the lock is shared
 *   RWLockAcquireRead(&tableLock);    // shared
 *   ... read the table ...
 *   RWLockReleaseRead(&tableLock);
 *   RWLockAcquireWrite(&tableLock);   // exclusive
 *   ... write the table ...
 *   RWLockReleaseWrite(&tableLock);
 *
 * This header is the contract of every operation: above each one, what it
 * waits for, what it guarantees and who may call it. The single-lock
 * operations are defined here, inline: without contention each costs one
 * compare-and-exchange, a few plain reads and writes of the record and one
 * store, with no call. RWLockInit, RWLockUpgrade, RWLockUpgradeReport and
 * the multi-lock operations live in the library, with C linkage. The
 * header compiles as C11 and as C++17; rwlock/rwlock.hpp is the C++
 * interface over it.
 *
 * Calling rules. The lock counts holds and does not know who has them, so
 * it relies on its callers for the following; what happens when one is
 * broken is undefined unless an operation says otherwise. Each operation's
 * "Who may call" gives its share of them.
 *   1. The first RWLockInit of the process returns before any other thread
 *      calls RWLockInit or any lock operation (a lock operation that finds
 *      the wait policy still unchosen chooses it then, safely, but the
 *      first RWLockInit is the documented place for it).
 *   2. A lock is idle before it is shared: passed to RWLockInit, or four
 *      zero bytes (a zero-initialized static, say). RWLockInit is applied
 *      only to a lock that no other thread is using, or to a retired lock.
 *   3. RWLockReleaseRead is called only by a caller that has a read hold;
 *      RWLockReleaseWrite and RWLockDowngrade only by the caller that has
 *      the write hold, and RWLockReleaseWriteMany only by one that has the
 *      write hold on every lock of its list; RWLockRelease only by a caller
 *      with a read hold or the write hold. Each hold is dropped once.
 *   4. RWLockUpgrade, RWLockUpgradeReport and RWLockTryUpgrade are called
 *      only by a caller that has exactly one read hold on the lock.
 *   5. A thread that has a hold on a lock does not wait for another hold on
 *      it (RWLockAcquireRead, RWLockAcquireWrite, RWLockAcquireWriteMany)
 *      nor retire it (RWLockKill): it would wait for itself.
 *   6. An RWLockAcquireWriteMany call lists at most RWLOCK_MAX_MANY entries
 *      and no lock twice, and leaves its list unchanged until it returns.
 *      Calls that run at the same time share no cycle of distinct locks,
 *      and while a call may run, the locks of its list sit at one level of
 *      the program's lock order (the deadlock rule above
 *      RWLockAcquireWriteMany).
 *
 * Memory ordering: every hold is taken and dropped under the guard, whose
 * successful compare-and-exchange acquires and whose freeing store
 * releases. What a thread wrote while it had a hold is therefore visible to
 * every thread that obtains a hold afterwards.
 *
 * Waiting. Every wait, on any wait policy, lets the thread it waits for
 * run. A thread that finds a guard busy waits by the process's spin-wait,
 * which runs inline at the call and gives up the processor before every
 * attempt on one processor and once every 20 attempts on several; an
 * operation that waits
 * for other holders (RWLockAcquireRead, RWLockAcquireWrite, RWLockUpgrade,
 * RWLockKill, RWLockAcquireWriteMany) frees the guard and gives up the
 * processor after every look that finds it must wait. No operation yields
 * while it holds a guard, and none holds two guards at once.
 *
 * Busy machines. The waits above hold when runnable threads outnumber
 * processors (other programs' threads, a CPU quota, a pool larger than its
 * CPU set): a busy machine slows the lock, it does not stall it.
 *   - A thread that loops on try-operations lets the lock's holders and
 *     waiters through, on any number of processors. A try that finds a hold
 *     in its way frees the guard and returns 0; on one processor it first
 *     gives up the processor, every time, and on several once every 256 of
 *     the thread's failed tries (RWLOCK_FAILED_TRIES_PER_YIELD), a few
 *     microseconds of trying, so that a holder or waiter that was preempted
 *     gets a processor long before the looping thread's time slice ends.
 *   - A thread that loops on acquire/release pairs lets waiters through as
 *     well: on several processors at once, on one processor whenever the
 *     scheduler preempts it outside the guard, which is rare (a thread
 *     that keeps taking the guard is nearly always preempted holding it).
 *     A waiter may then wait for many of the looping threads' time slices,
 *     up to seconds beside several of them on one processor
 *     (docs/waiting.md has the figures).
 *   - The C++ timed tries (rwlock::SharedSpinMutex::try_lock_for and the
 *     like) look at their deadline while they wait for the guard too, so
 *     they return within about one scheduling quantum of their deadline
 *     however busy the guard is.
 */
#ifndef RWLOCK_RWLOCK_H
#define RWLOCK_RWLOCK_H

/*
 * The guard's atomic operations, spelled once for C++ and for C11: the
 * guard protocol below names each ordering once and both languages follow.
 * RWLOCK_ORDER(name) is the memory order memory_order_<name>.
 */
#ifdef __cplusplus
#include <atomic>
#include <cstddef>
#include <cstdint>
#define RWLOCK_ATOMIC_U8 std::atomic<uint8_t>
#define RWLOCK_ORDER(name) std::memory_order_##name
#define RWLOCK_ATOMIC_CAS(object, expected, desired, order) \
  (object)->compare_exchange_strong(*(expected), desired, order)
#define RWLOCK_ATOMIC_STORE(object, value, order) (object)->store(value, order)
#define RWLOCK_ATOMIC_LOAD(object, order) (object)->load(order)
#define RWLOCK_ALIGNAS(n) alignas(n)
#define RWLOCK_ALIGNOF(type) alignof(type)
#define RWLOCK_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#define RWLOCK_ATOMIC_U8 _Atomic uint8_t
#define RWLOCK_ORDER(name) memory_order_##name
#define RWLOCK_ATOMIC_CAS(object, expected, desired, order) \
  atomic_compare_exchange_strong_explicit(object, expected, desired, order, order)
#define RWLOCK_ATOMIC_STORE(object, value, order) atomic_store_explicit(object, value, order)
#define RWLOCK_ATOMIC_LOAD(object, order) atomic_load_explicit(object, order)
#define RWLOCK_ALIGNAS(n) _Alignas(n)
#define RWLOCK_ALIGNOF(type) _Alignof(type)
#define RWLOCK_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/*
 * RWLOCK_FIELD(type) - the type of the record's plain fields, writer and
 * readers: volatile (see the record). A memory-model checker that runs this
 * header may define it beforehand to a type of its own that converts to and
 * from `type`, so that it sees every access of the fields; it then defines
 * RWLOCK_MODEL_CHECK too, which lifts the checks of the record's size and
 * layout (its types are larger). Users never define either.
 */
#include "rwlock/thread_safety.h"

#ifndef RWLOCK_FIELD
#define RWLOCK_FIELD(type) volatile type
#endif
#ifndef RWLOCK_MODEL_CHECK
#define RWLOCK_MODEL_CHECK 0
#endif

/* 1 in a checked build (see RWLockCheckBefore below), else 0. */
#ifndef RWLOCK_CHECKED
#define RWLOCK_CHECKED 0
#endif

/* 1 in a profile build (see "The profile build" below), else 0. */
#ifndef RWLOCK_PROFILE
#define RWLOCK_PROFILE 0
#endif

/* The library's version. */
#define RWLOCK_VERSION_MAJOR 0
#define RWLOCK_VERSION_MINOR 1
#define RWLOCK_VERSION_PATCH 0

/*
 * RWLOCK_API marks the functions the library exports. A shared build of
 * the library defines RWLOCK_SHARED for itself and its users, and
 * RWLOCK_BUILDING while it compiles itself; a static build defines neither.
 */
#ifndef RWLOCK_API
#if defined(_WIN32)
#if !defined(RWLOCK_SHARED)
#define RWLOCK_API
#elif defined(RWLOCK_BUILDING)
#define RWLOCK_API __declspec(dllexport)
#else
#define RWLOCK_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define RWLOCK_API __attribute__((visibility("default")))
#else
#define RWLOCK_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The lock record. Four zero bytes, a zero-initialized static included, are
 * an idle lock. The fields are the lock's own: read them only through the
 * operations (a test may look at them while no other thread uses the lock).
 *
 *   guard    0 free, 1 held. A byte-wide atomic object of its own; it
 *            serializes every operation on the record, and stays held
 *            once the lock has been retired by RWLockKill.
 *   writer   the claim flag: 1 while a writer has claimed the lock or
 *            holds it, else 0. A writer sets it when it claims the lock,
 *            before the read holds have drained (pending), keeps it while
 *            it holds the write hold (writing), and clears it when it drops
 *            the write hold or turns it into a read hold. So writer 1 alone
 *            does not mean the write hold is held: with readers > 0 it is
 *            only claimed.
 *   readers  the number of read holds.
 *
 * writer and readers are read and written only by the guard's holder. They
 * are volatile only so that the compiler accesses each on its own: without
 * it, a test such as `writer == 0 && readers == 0` may become one 32-bit load
 * that also covers the guard byte, which other threads change at the same
 * time (harmless on the hardware, but a data race in the language, and
 * reported as one by ThreadSanitizer). They carry no ordering of their own;
 * the guard orders them. Being volatile, every mention is an access of its
 * own, and each one while other processors fail at the guard may cost a
 * cache miss: every operation reads each field at most once and writes it
 * at most once per hold of the guard, keeping what it read in a local, and
 * does nothing under the guard that could wait.
 *
 * The states of a lock, between operations:
 *   idle        writer 0, readers 0
 *   reading(n)  writer 0, readers n          n read holds
 *   pending(n)  writer 1, readers n (n > 0)  a writer has claimed the lock
 *                                            and waits for n read holds
 *   writing     writer 1, readers 0          the write hold is held
 *   retired     guard 1,  writer 0, readers 0
 */
typedef struct RWLOCK_CAPABILITY("RWLock") RWLock {
  RWLOCK_ALIGNAS(4) RWLOCK_ATOMIC_U8 guard;
  RWLOCK_FIELD(uint8_t) writer;
  RWLOCK_FIELD(uint16_t) readers;
} RWLock;

#if !RWLOCK_MODEL_CHECK
RWLOCK_STATIC_ASSERT(sizeof(RWLock) == 4, "an RWLock is four bytes");
RWLOCK_STATIC_ASSERT(RWLOCK_ALIGNOF(RWLock) == 4, "an RWLock lies on a four-byte boundary");
RWLOCK_STATIC_ASSERT(offsetof(RWLock, writer) == 1 && offsetof(RWLock, readers) == 2,
                     "guard, writer and readers are 8, 8 and 16 bits, in that order");
#endif

/*
 * RWLOCK_INITIALIZER - an idle lock, for a record's initializer:
 *
 *   static RWLock tableLock = RWLOCK_INITIALIZER;
 *
 * Four zero bytes, as a zero-initialized static already is; the name says
 * so where the reader looks for it.
 */
#ifdef __cplusplus
#define RWLOCK_INITIALIZER \
  { {0}, 0, 0 }
#else
#define RWLOCK_INITIALIZER \
  { 0, 0, 0 }
#endif

/* The most read holds one lock can have at once. */
#define RWLOCK_MAX_READERS 65535
/* The most entries one RWLockAcquireWriteMany call can take. */
#define RWLOCK_MAX_MANY 300

/* ---------------------------------------------------------------------------
 * Out-of-line parts, with C linkage.
 * ------------------------------------------------------------------------ */

/*
 * RWLockInit - makes *lock idle.
 *
 * Writes zero into all four bytes without taking the guard: writer and
 * readers first, then the guard with a release store, so a thread that
 * waits at the guard of a retired lock finds either the retired record or
 * an idle one. The first call in the process also chooses the wait policy
 * (see rwlock/wait_policy.h); later calls make no system query.
 *
 * Who may call: anyone, on a lock that no other thread is using, or on a
 * retired lock while other threads wait at its guard (they then go on as on
 * an idle lock).
 */
RWLOCK_API void RWLockInit(RWLock *lock);

/*
 * RWLockUpgrade - turns the caller's read hold into the write hold.
 *
 * Returns with the caller as the only holder: writer 1, readers 0, so that
 * RWLockRelease afterwards drops the write hold.
 *
 *   - Sole read hold, no writer's claim: converted at once, atomically; no
 *     other thread can get a hold in between.
 *   - Other read holds, no claim: waits for them to be dropped, changing
 *     nothing meanwhile (other threads can still add and drop read holds),
 *     then converts atomically.
 *   - Gives up the read hold in exactly three cases, where waiting could
 *     deadlock or could not be made safe:
 *       a writer has claimed the lock (RWLockAcquireWrite or
 *       RWLockAcquireWriteMany waits for read holds to drain), met at the
 *       first look or while the upgrade waits;
 *       another upgrade of the same lock is already waiting: the later of
 *       the two gives up, and the one that waits first keeps its read hold
 *       (unless a writer's claim comes);
 *       the library's table of waiting upgrades has no room left for this
 *       lock (8 places per group of addresses, 256 groups: only with many
 *       upgrades waiting at once).
 *     The call then drops the caller's read hold and acquires the write
 *     hold as RWLockAcquireWrite does, except that it makes no claim while
 *     another upgrade of the lock waits. Another writer may get the lock
 *     first, and what the caller read under its read hold may have changed
 *     by the time the call returns. Upgrades waiting on other locks never
 *     make a call give up (beyond the table being full).
 *
 * Who may call: a caller that has exactly one read hold on the lock.
 * RWLockUpgradeReport does the same and says which way it went.
 */
RWLOCK_API void RWLockUpgrade(RWLock *lock) RWLOCK_RELEASE_SHARED(lock) RWLOCK_ACQUIRE(lock);

/*
 * RWLockUpgradeReport - RWLockUpgrade, telling the caller whether its read
 * hold was kept throughout.
 *
 * Waits for: as RWLockUpgrade.
 * Guarantees: returns with the caller as the only holder (writer 1,
 * readers 0), and
 *   1 when the read hold was turned into the write hold atomically: no
 *     other thread had a write hold in between, so what the caller read
 *     under its read hold still stands;
 *   0 when the read hold had to be given up and the write hold was taken
 *     afresh: another writer may have got in between, so the caller must
 *     read again what it depends on.
 * Who may call: a caller that has exactly one read hold on the lock.
 */
RWLOCK_API int32_t RWLockUpgradeReport(RWLock *lock) RWLOCK_RELEASE_SHARED(lock)
    RWLOCK_ACQUIRE(lock);

/*
 * RWLockAcquireWriteMany - takes the write hold on every lock of a list.
 *
 *   RWLockAcquireWriteMany(3, &a, &b, &c);        listed form
 *   RWLock *locks[3] = {&a, &b, &c};
 *   RWLockAcquireWriteMany(-3, locks);            array form
 *
 * A positive count is followed by that many lock addresses; a negative
 * count by the address of an array of -count lock addresses; a count of 0
 * returns at once. An entry may be null and is then skipped; pass it as a
 * pointer, (RWLock *)0 or nullptr, never as the integer 0, which is
 * narrower than a pointer on 64-bit targets.
 *
 * The call makes passes over the list in order. In each pass it claims
 * every lock whose writer flag is clear (new readers and other writers are
 * kept out from then on) and looks again at claimed locks whose read holds
 * have not drained; it keeps every claim and yields once between passes.
 * It returns after the first pass that leaves nothing outstanding, holding
 * the write hold on every non-null entry (writer 1, readers 0 on each).
 * Entries are read where the caller keeps them, again at each visit.
 *
 * Who may call: a thread with no hold or claim on any lock of the list,
 * with at most RWLOCK_MAX_MANY (300) entries, nulls included (more stops the
 * process with a message on standard error), no lock listed twice, and the
 * list left unchanged until the call returns.
 *
 * Deadlock. A pass goes on past a lock it cannot claim and keeps every
 * claim, so a running acquisition counts as holding every lock of its list
 * and waiting for every one, in no order. Threads and running acquisitions
 * must never form a cycle in which each holds (or has claimed) a lock that
 * the one before it waits for. Two rules keep that true:
 *   1. Acquisitions that run at the same time share no cycle of distinct
 *      locks: (a, b) and (b, a) make one, and so do (a, b), (b, x, c) and
 *      (c, a), though each pair shares one lock only; (a, b), (b, c),
 *      (c, d) make none, nor do lists that all share the one lock a.
 *   2. While an acquisition may run, the locks of its list sit at one
 *      level of the program's lock order: nesting goes up the order only,
 *      and no thread that holds a lock of a level waits for another lock of
 *      the same level. A chain through other threads counts: while
 *      RWLockAcquireWriteMany(2, &a, &b) runs (it may have claimed b and
 *      wait for a), T1 holds a and waits for c, and T2 holds c and waits
 *      for b: the three deadlock, though each nesting keeps the order a, c,
 *      b (T2 goes down from c to the level of a and b).
 * The whole rule, with more examples: docs/multi-lock.md.
 */
RWLOCK_API void RWLockAcquireWriteMany(int32_t count, ...);

/*
 * RWLockReleaseWriteMany - drops the write hold on every lock of a list.
 *
 * Takes the count and entries as RWLockAcquireWriteMany does (no limit on
 * their number) and clears each non-null entry's writer flag, from the last
 * entry to the first. No readers count changes.
 *
 * Who may call: a caller that has the write hold on every lock of the list,
 * however it took them.
 */
RWLOCK_API void RWLockReleaseWriteMany(int32_t count, ...);

/*
 * Used by the inline operations below; not needed by callers.
 *
 * RWLockWaitForGuard - returns holding lock's guard, after the caller's own
 * attempt has failed, by the process's spin-wait routine: the inline wait
 * where the header cannot run one itself (RWLOCK_INLINE_WAIT below).
 * RWLockYield - gives up the processor by the process's yield routine.
 * Both choose the wait policy first if no RWLockInit has chosen it yet.
 */
RWLOCK_API void RWLockWaitForGuard(RWLock *lock);
RWLOCK_API void RWLockYield(void);

/*
 * The spin-wait's shape: on several processors cycles of RWLOCK_SPIN_CYCLE
 * attempts, each after RWLOCK_SPIN_PAUSE() (four no-operation instructions
 * that the compiler keeps, and no spin-wait hint), with a yield before the
 * last; on one processor a yield before every attempt (see
 * RWLockGuardSpinCycle below, and rwlock/wait_policy.h). The library and the
 * inline operations take the shape from here; a compiler that cannot spell
 * the pause runs no wait inline.
 */
#define RWLOCK_SPIN_CYCLE 20
#if defined(__GNUC__) || defined(__clang__)
#define RWLOCK_SPIN_PAUSE() __asm__ __volatile__("nop\n\tnop\n\tnop\n\tnop" ::: "memory")
/* Keeps the wait whole at the call: left to itself, the compiler may split
 * it off into a routine of its own, which the caller then calls. */
#define RWLOCK_WAIT_INLINE __attribute__((always_inline))
#endif

/*
 * RWLOCK_INLINE_WAIT - 1 where the inline operations run the spin-wait at
 * the call (RWLockGuardAcquire below), 0 where they call RWLockWaitForGuard
 * for every wait: under a memory-model checker, whose stand-in for the wait
 * is a yield of its own, in the profile build, whose guard waits are timed
 * by the library, and where the pause cannot be spelled. A caller may
 * define it 0 before the first include, to have every guard wait called
 * (smaller code at each operation, and no register saves for the wait on
 * its uncontended path); 1 where the header would choose 0 is refused.
 *
 * RWLockChosenSpinCycle - the attempts per cycle of the chosen spin-wait:
 * RWLOCK_SPIN_CYCLE for SpinWaitMultiCpu, 1 for SpinWaitSingleCpu, 0 while
 * the policy is unchosen. Written once, by the policy's choice; read by the
 * inline operations with a relaxed load at each cycle. Not for callers.
 */
#if !RWLOCK_MODEL_CHECK && !RWLOCK_PROFILE && defined(RWLOCK_SPIN_PAUSE)
#ifndef RWLOCK_INLINE_WAIT
#define RWLOCK_INLINE_WAIT 1
#endif
#elif !defined(RWLOCK_INLINE_WAIT)
#define RWLOCK_INLINE_WAIT 0
#elif RWLOCK_INLINE_WAIT
/* Under a memory-model checker, in the profile build, or with no pause. */
#error "RWLOCK_INLINE_WAIT 1: this build cannot run the guard wait inline"
#endif
#if !RWLOCK_MODEL_CHECK
RWLOCK_API extern RWLOCK_ATOMIC_U8 RWLockChosenSpinCycle;
#endif

/*
 * RWLockWaitForGuardCycle - one cycle of the process's spin-wait, after the
 * caller's own attempt has failed: on one processor a yield and an attempt,
 * on several up to 20 attempts, each after a pause, with the yield before
 * the last. Returns 1 holding the guard, 0 without it. For waits that must look
 * at something between cycles (the C++ timed tries look at their deadline);
 * chooses the wait policy first if nothing has chosen it yet.
 */
RWLOCK_API int32_t RWLockWaitForGuardCycle(RWLock *lock);

/*
 * RWLockAfterFailedTry - called by a try-operation that found a hold in its
 * way, after it has freed the guard: gives up the processor by the yield
 * routine on the one-processor policy, and on several processors once every
 * RWLOCK_FAILED_TRIES_PER_YIELD failed tries of the calling thread
 * (rwlock/wait_policy.h). Chooses the wait policy first if nothing has
 * chosen it yet.
 */
RWLOCK_API void RWLockAfterFailedTry(void);

/* ---------------------------------------------------------------------------
 * The checked build.
 * ------------------------------------------------------------------------ */

/*
 * A library built with RWLOCK_CHECKED (the CMake option of that name) gives
 * its users RWLOCK_CHECKED=1, and every operation, the inline ones in the
 * user's code too, then reports to the library before and after its work.
 * The library keeps each thread's holds and claims, an order graph of the
 * locks and what each thread waits for, and stops the process with a report
 * on standard error at the first breach of the calling rules that it sees,
 * at a lock order that can deadlock, or at a cycle of threads that wait for
 * each other. Holds belong to the thread that took them, and it is stricter
 * than the rules above in one point: a try that succeeds on a lock the
 * thread already holds is a second hold too. See docs/checked-build.md.
 *
 * What the checker knows of a lock is kept by its address. RWLockInit and
 * RWLockKill forget the lock's orders and multi-lock lists (the address
 * starts afresh); RWLockForget forgets everything, its name too. In the
 * plain build the two calls below do nothing and cost nothing.
 */

/*
 * RWLockForget - says that the record's memory is going away (it is freed,
 * or reused for something else), so that a later lock at the same address
 * inherits nothing. rwlock::SharedSpinMutex's destructor calls it.
 *
 * Who may call: anyone, while no thread holds the lock, claims it or waits
 * at it (the checked build stops the process otherwise).
 */
/*
 * RWLockName - gives the lock a name for the checked build's reports and the
 * profile build's rows; the text is copied (up to 200 bytes), and a null
 * name removes it. The name stays until RWLockForget.
 */
#if RWLOCK_CHECKED || RWLOCK_PROFILE
RWLOCK_API void RWLockForget(RWLock *lock);
RWLOCK_API void RWLockName(RWLock *lock, const char *name);
#else
static inline void RWLockForget(RWLock *lock) { (void)lock; }
static inline void RWLockName(RWLock *lock, const char *name) {
  (void)lock;
  (void)name;
}
#endif

#if RWLOCK_CHECKED
/* Not for callers: the operations call these. */
enum {
  RWLOCK_CHECK_INIT,
  RWLOCK_CHECK_TRY_ACQUIRE_READ,
  RWLOCK_CHECK_ACQUIRE_READ,
  RWLOCK_CHECK_RELEASE_READ,
  RWLOCK_CHECK_TRY_ACQUIRE_WRITE,
  RWLOCK_CHECK_ACQUIRE_WRITE,
  RWLOCK_CHECK_RELEASE_WRITE,
  RWLOCK_CHECK_RELEASE,
  RWLOCK_CHECK_DOWNGRADE,
  RWLOCK_CHECK_TRY_UPGRADE,
  RWLOCK_CHECK_UPGRADE,
  RWLOCK_CHECK_UPGRADE_REPORT,
  RWLOCK_CHECK_KILL,
  RWLOCK_CHECK_ACQUIRE_WRITE_MANY,
  RWLOCK_CHECK_RELEASE_WRITE_MANY,
  RWLOCK_CHECK_FORGET,
  RWLOCK_CHECK_ASSERT_HELD,
  RWLOCK_CHECK_ASSERT_READER_HELD
};
/* Before the operation touches the lock, and after it, with its result
 * (1 where it has none). */
RWLOCK_API void RWLockCheckBefore(int32_t operation, RWLock *lock);
RWLOCK_API void RWLockCheckAfter(int32_t operation, RWLock *lock, int32_t result);
#define RWLOCK_CHECK_BEFORE(operation, lock) RWLockCheckBefore(operation, lock)
#define RWLOCK_CHECK_AFTER(operation, lock, result) RWLockCheckAfter(operation, lock, result)
#else
/* The plain build: the operations' check points are nothing at all. */
#define RWLOCK_CHECK_BEFORE(operation, lock) ((void)0)
#define RWLOCK_CHECK_AFTER(operation, lock, result) ((void)0)
#endif

/* ---------------------------------------------------------------------------
 * The profile build.
 * ------------------------------------------------------------------------ */

/*
 * A library built with RWLOCK_PROFILE (the CMake option of that name) gives
 * its users RWLOCK_PROFILE=1, and every operation then tells the library how
 * long it waited, where it did not get the lock at its first attempt: the
 * wait for a busy guard, the wait of RWLockAcquireRead and RWLockAcquireWrite
 * for other holders, a failed try. The hooks below sit only on the paths
 * that wait, and the guard wait is the library's (RWLOCK_INLINE_WAIT 0): the
 * uncontended path is, instruction for instruction, the plain build's with
 * RWLOCK_INLINE_WAIT 0, which differs from the default plain build's only
 * in the register saves that the inline wait needs. rwlock/profile.h writes
 * the profile; docs/profile.md tells how to read it. The checked build and
 * the profile build do not combine.
 *
 * Not for callers: the operations use these. RWLOCK_WAIT(WaitToRead, lock)
 * runs one of the waits for holders below (RWLockWaitToRead, and so for
 * WaitToClaim and WaitToDrain): in the plain build the header's own, in the
 * profile build the library's RWLockProfileWaitToRead (and so on), which
 * times it.
 * RWLockProfileWaitForGuard is RWLockWaitForGuard timed, and
 * RWLockProfileFailedTry is RWLockAfterFailedTry counted.
 */
#if RWLOCK_PROFILE
RWLOCK_API void RWLockProfileWaitForGuard(RWLock *lock);
RWLOCK_API void RWLockProfileWaitToRead(RWLock *lock);
RWLOCK_API void RWLockProfileWaitToClaim(RWLock *lock);
RWLOCK_API void RWLockProfileWaitToDrain(RWLock *lock);
RWLOCK_API void RWLockProfileFailedTry(RWLock *lock);
#define RWLOCK_WAIT_FOR_GUARD(lock) RWLockProfileWaitForGuard(lock)
#define RWLOCK_WAIT(wait, lock) RWLockProfile##wait(lock)
#define RWLOCK_FAILED_TRY(lock) RWLockProfileFailedTry(lock)
#else
#define RWLOCK_WAIT_FOR_GUARD(lock) RWLockWaitForGuard(lock)
#define RWLOCK_WAIT(wait, lock) RWLock##wait(lock)
#define RWLOCK_FAILED_TRY(lock) RWLockAfterFailedTry()
#endif

/* ---------------------------------------------------------------------------
 * The guard protocol.
 * ------------------------------------------------------------------------ */

/*
 * RWLockGuardTryAcquire - one attempt at the guard: a sequentially consistent
 * compare-and-exchange of 0 for 1, whether it succeeds or fails. Returns 1
 * when the caller now holds the guard.
 */
static inline int RWLockGuardTryAcquire(RWLock *lock) {
  uint8_t expected = 0;
  return RWLOCK_ATOMIC_CAS(&lock->guard, &expected, 1, RWLOCK_ORDER(seq_cst));
}

#ifdef RWLOCK_SPIN_PAUSE
/*
 * RWLockGuardSpinCycle - one cycle of the spin-wait, after a failed attempt:
 * with a cycle of 2 or more (RWLOCK_SPIN_CYCLE on several processors) that
 * many attempts, each after a pause, with one yield between the last pause
 * and the last attempt; with 1 (one processor), or 0 (the policy unchosen:
 * the yield chooses it), a yield and one attempt, with no pause. Returns 1
 * as soon as an attempt succeeds (holding the guard), 0 after the cycle's
 * last attempt has failed. SpinWaitMultiCpu and SpinWaitSingleCpu repeat
 * it; so does RWLockGuardAcquire, with the chosen cycle.
 */
static inline RWLOCK_WAIT_INLINE int32_t RWLockGuardSpinCycle(RWLock *lock, int32_t cycle) {
  if (cycle > 1) {
    for (;;) {
      --cycle;
      RWLOCK_SPIN_PAUSE();
      if (cycle == 0) break;
      if (RWLockGuardTryAcquire(lock)) return 1;
    }
  }
  RWLockYield();
  return RWLockGuardTryAcquire(lock);
}
#endif

/*
 * RWLockGuardAcquire - returns holding the guard: one attempt inline, then the
 * wait policy's spin-wait if the guard is busy. The spin-wait runs here, at
 * the call, in cycles of the chosen length, so that a waiter that takes the
 * guard goes on with its work at once, with no call to return from while it
 * holds the guard; its one call is the yield, once a cycle. The guard is not
 * re-entrant.
 */
#if RWLOCK_INLINE_WAIT
static inline RWLOCK_WAIT_INLINE void RWLockGuardAcquire(RWLock *lock) {
#else
static inline void RWLockGuardAcquire(RWLock *lock) {
#endif
  if (RWLockGuardTryAcquire(lock)) return;
#if RWLOCK_INLINE_WAIT
  while (!RWLockGuardSpinCycle(lock,
                               RWLOCK_ATOMIC_LOAD(&RWLockChosenSpinCycle, RWLOCK_ORDER(relaxed)))) {
  }
#else
  RWLOCK_WAIT_FOR_GUARD(lock);
#endif
}

/* RWLockGuardRelease - frees the guard: one store of 0, with release ordering. */
static inline void RWLockGuardRelease(RWLock *lock) {
  RWLOCK_ATOMIC_STORE(&lock->guard, 0, RWLOCK_ORDER(release));
}

/*
 * RWLockTryReadHeld, RWLockTryWriteHeld - the work of RWLockTryAcquireRead
 * and RWLockTryAcquireWrite on a record whose guard the caller holds; they
 * free it. RWLockTryReadStep and RWLockTryWriteStep take the guard first.
 * No check points and nothing done after a failure: for loops that wait
 * their own way between attempts (RWLockAcquireRead, the C++ timed tries);
 * not needed by callers.
 */
static inline int32_t RWLockTryReadHeld(RWLock *lock) {
  int32_t taken = 0;
  uint16_t readers;
  if (lock->writer == 0) {
    readers = lock->readers;
    if (readers < RWLOCK_MAX_READERS) {
      lock->readers = (uint16_t)(readers + 1);
      taken = 1;
    }
  }
  RWLockGuardRelease(lock);
  return taken;
}

static inline int32_t RWLockTryWriteHeld(RWLock *lock) {
  int32_t taken = 0;
  if (lock->writer == 0 && lock->readers == 0) {
    lock->writer = 1;
    taken = 1;
  }
  RWLockGuardRelease(lock);
  return taken;
}

static inline int32_t RWLockTryReadStep(RWLock *lock) {
  RWLockGuardAcquire(lock);
  return RWLockTryReadHeld(lock);
}

static inline int32_t RWLockTryWriteStep(RWLock *lock) {
  RWLockGuardAcquire(lock);
  return RWLockTryWriteHeld(lock);
}

/*
 * The waits for holders, each what an operation does once its first look
 * has found that it must wait; not needed by callers.
 *
 * RWLockClaimHeld - under the guard, with no writer's claim: claims the lock
 * for the caller and frees the guard. Returns 1 when no read hold is left.
 * RWLockWaitToRead - after RWLockAcquireRead's first attempt failed: yields
 * and tries again until a read hold is taken.
 * RWLockWaitToDrain - after a claim that left read holds (the guard free):
 * yields and looks again until they have been dropped.
 * RWLockWaitToClaim - after a look that found another writer's claim (the
 * guard free): yields and looks again until no writer has claimed the lock,
 * claims it and waits for the read holds to drain. Returns as the only
 * holder, the guard free.
 *
 * Each is compiled out of line (RWLOCK_NOINLINE: static, and not inline,
 * once in every file that calls it), so that the operations'
 * uncontended path keeps no register for it, and is the same in the plain
 * and the profile build, where RWLOCK_WAIT calls the library's timed waits
 * instead.
 */
#if defined(__GNUC__) || defined(__clang__)
#define RWLOCK_NOINLINE __attribute__((noinline, unused))
#elif defined(_MSC_VER)
#define RWLOCK_NOINLINE __declspec(noinline)
#else
#define RWLOCK_NOINLINE
#endif
static inline int32_t RWLockClaimHeld(RWLock *lock) {
  int32_t drained;
  lock->writer = 1; /* claimed */
  drained = lock->readers == 0;
  RWLockGuardRelease(lock);
  return drained;
}

RWLOCK_NOINLINE static void RWLockWaitToRead(RWLock *lock) {
  do RWLockYield();
  while (!RWLockTryReadStep(lock));
}

RWLOCK_NOINLINE static void RWLockWaitToDrain(RWLock *lock) {
  int32_t drained;
  do {
    RWLockYield();
    RWLockGuardAcquire(lock);
    drained = lock->readers == 0;
    RWLockGuardRelease(lock);
  } while (!drained);
}

RWLOCK_NOINLINE static void RWLockWaitToClaim(RWLock *lock) {
  for (;;) {
    RWLockYield();
    RWLockGuardAcquire(lock);
    if (lock->writer == 0) break;
    RWLockGuardRelease(lock);
  }
  if (!RWLockClaimHeld(lock)) RWLockWaitToDrain(lock);
}

/* ---------------------------------------------------------------------------
 * Single-lock operations.
 *
 * Each is annotated for clang's thread-safety analysis on its lock
 * argument (rwlock/thread_safety.h): what it acquires, releases or
 * requires, so that code that calls it is checked. Their own bodies are not
 * analysed (RWLOCK_NO_THREAD_SAFETY_ANALYSIS on each): they are the
 * capability's implementation, taking and dropping holds through the
 * record's fields, which the analysis cannot see as a hold.
 *
 * Two changes of a hold's kind are beyond what the analysis can say:
 * RWLockTryUpgrade, which holds the lock exclusively only when it returns 1
 * (the analysis keeps the read hold either way, so code that writes after
 * a 1 goes in a function of its own marked
 * RWLOCK_NO_THREAD_SAFETY_ANALYSIS), and RWLockUpgrade and RWLockUpgradeReport, annotated as
 * dropping the read hold and taking the write hold, which is what the caller has afterwards either
 * way. The multi-lock calls, whose locks are a variable argument list, are not annotated:
 * rwlock::WriteLockAll is, for lists of mutexes given by reference.
 * ------------------------------------------------------------------------ */

/*
 * RWLockAssertHeld, RWLockAssertReaderHeld - say that the calling thread
 * holds the lock: the write hold, or (ReaderHeld) a read hold or the write
 * hold.
 *
 * In the checked build they stop the process with a report when it does
 * not. In the plain build they cost nothing and check nothing, and only
 * tell the thread-safety analysis that the lock is held from here on, for
 * code that reached a hold by a path the analysis cannot follow (a hold
 * taken in another function). The analysis does not turn a read hold it
 * knows of into the write hold for RWLockAssertHeld.
 */
#if RWLOCK_CHECKED
static inline void RWLockAssertHeld(RWLock *lock) RWLOCK_ASSERT_CAPABILITY(lock) {
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_ASSERT_HELD, lock);
  RWLOCK_CHECK_AFTER(RWLOCK_CHECK_ASSERT_HELD, lock, 1);
}
static inline void RWLockAssertReaderHeld(RWLock *lock) RWLOCK_ASSERT_SHARED_CAPABILITY(lock) {
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_ASSERT_READER_HELD, lock);
  RWLOCK_CHECK_AFTER(RWLOCK_CHECK_ASSERT_READER_HELD, lock, 1);
}
#else
static inline void RWLockAssertHeld(RWLock *lock) RWLOCK_ASSERT_CAPABILITY(lock) { (void)lock; }
static inline void RWLockAssertReaderHeld(RWLock *lock) RWLOCK_ASSERT_SHARED_CAPABILITY(lock) {
  (void)lock;
}
#endif

/*
 * RWLockTryAcquireRead - adds a read hold unless a writer has claimed or
 * holds the lock, or it already has RWLOCK_MAX_READERS read holds.
 *
 * Waits for: the guard only, never for a holder. A failure may give up the
 * processor once before it returns (see Busy machines above).
 * Guarantees: 1 with a read hold taken; 0 with the lock unchanged.
 * Who may call: anyone, on an initialized lock; drop the hold with
 * RWLockReleaseRead or RWLockRelease.
 */
RWLOCK_NODISCARD static inline int32_t RWLockTryAcquireRead(RWLock *lock)
    RWLOCK_TRY_ACQUIRE_SHARED(1, lock) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  int32_t taken;
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_TRY_ACQUIRE_READ, lock);
  taken = RWLockTryReadStep(lock);
  RWLOCK_CHECK_AFTER(RWLOCK_CHECK_TRY_ACQUIRE_READ, lock, taken);
  if (!taken) RWLOCK_FAILED_TRY(lock);
  return taken;
}

/*
 * RWLockAcquireRead - adds a read hold.
 *
 * Waits for: no writer to have claimed or to hold the lock (a writer that
 * has claimed it goes before new readers), and fewer than
 * RWLOCK_MAX_READERS read holds; yields between looks.
 * Guarantees: returns with a read hold, shared with other readers only.
 * Who may call: anyone, on an initialized lock, but not a thread that
 * already has a hold on it (a writer that claims the lock in between would
 * wait for the first hold while the second waits for the writer).
 */
static inline void RWLockAcquireRead(RWLock *lock)
    RWLOCK_ACQUIRE_SHARED(lock) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_ACQUIRE_READ, lock);
  if (!RWLockTryReadStep(lock)) RWLOCK_WAIT(WaitToRead, lock);
  RWLOCK_CHECK_AFTER(RWLOCK_CHECK_ACQUIRE_READ, lock, 1);
}

/*
 * RWLockReleaseRead - drops one of the caller's read holds.
 *
 * Waits for: the guard only.
 * Who may call: a caller that has a read hold on the lock, once per hold.
 */
static inline void RWLockReleaseRead(RWLock *lock)
    RWLOCK_RELEASE_SHARED(lock) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_RELEASE_READ, lock);
  RWLockGuardAcquire(lock);
  lock->readers = (uint16_t)(lock->readers - 1);
  RWLockGuardRelease(lock);
  RWLOCK_CHECK_AFTER(RWLOCK_CHECK_RELEASE_READ, lock, 1);
}

/*
 * RWLockTryAcquireWrite - takes the write hold if the lock is idle.
 *
 * Waits for: the guard only, never for a holder. A failure may give up the
 * processor once before it returns (see Busy machines above).
 * Guarantees: 1 with the write hold taken; 0 with the lock unchanged (a
 * failed try leaves no claim).
 * Who may call: anyone, on an initialized lock; drop the hold with
 * RWLockReleaseWrite, RWLockRelease or RWLockReleaseWriteMany.
 */
RWLOCK_NODISCARD static inline int32_t RWLockTryAcquireWrite(RWLock *lock)
    RWLOCK_TRY_ACQUIRE(1, lock) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  int32_t taken;
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_TRY_ACQUIRE_WRITE, lock);
  taken = RWLockTryWriteStep(lock);
  RWLOCK_CHECK_AFTER(RWLOCK_CHECK_TRY_ACQUIRE_WRITE, lock, taken);
  if (!taken) RWLOCK_FAILED_TRY(lock);
  return taken;
}

/*
 * RWLockAcquireWrite - takes the write hold.
 *
 * Waits for: no other writer to have claimed or to hold the lock (waiting
 * writers are served in no order); then claims it at once, so that no new
 * read hold is granted and no other writer gets in, and waits for the
 * existing read holds to be dropped. Yields between looks.
 * Guarantees: returns as the only holder of the lock.
 * Who may call: anyone, on an initialized lock, but not a thread that
 * already has a hold on it (it would wait for itself).
 */
static inline void RWLockAcquireWrite(RWLock *lock)
    RWLOCK_ACQUIRE(lock) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_ACQUIRE_WRITE, lock);
  RWLockGuardAcquire(lock);
  if (lock->writer != 0) {
    RWLockGuardRelease(lock);
    RWLOCK_WAIT(WaitToClaim, lock);
  } else if (!RWLockClaimHeld(lock)) {
    RWLOCK_WAIT(WaitToDrain, lock);
  }
  RWLOCK_CHECK_AFTER(RWLOCK_CHECK_ACQUIRE_WRITE, lock, 1);
}

/*
 * RWLockReleaseWrite - drops the caller's write hold; waiting readers and
 * writers may go on.
 *
 * Waits for: the guard only.
 * Who may call: the caller that has the write hold.
 */
static inline void RWLockReleaseWrite(RWLock *lock)
    RWLOCK_RELEASE(lock) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_RELEASE_WRITE, lock);
  RWLockGuardAcquire(lock);
  lock->writer = 0;
  RWLockGuardRelease(lock);
  RWLOCK_CHECK_AFTER(RWLOCK_CHECK_RELEASE_WRITE, lock, 1);
}

/*
 * RWLockRelease - drops the caller's hold, whichever it is: a read hold if
 * any read hold exists, else the write hold. (While the write hold is held
 * no read hold exists, and a claimed write hold that is not yet granted
 * always comes with read holds, so this drops the caller's own.)
 *
 * Waits for: the guard only.
 * Who may call: a caller that has a read hold or the write hold.
 */
static inline void RWLockRelease(RWLock *lock)
    RWLOCK_RELEASE_GENERIC(lock) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  uint16_t readers;
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_RELEASE, lock);
  RWLockGuardAcquire(lock);
  readers = lock->readers;
  if (readers != 0)
    lock->readers = (uint16_t)(readers - 1);
  else
    lock->writer = 0;
  RWLockGuardRelease(lock);
  RWLOCK_CHECK_AFTER(RWLOCK_CHECK_RELEASE, lock, 1);
}

/*
 * RWLockDowngrade - turns the caller's write hold into a read hold, at
 * once: no writer can get in between. Readers that wait can enter; a
 * writer that claims the lock afterwards waits for this read hold like any
 * other.
 *
 * Waits for: the guard only.
 * Who may call: the caller that has the write hold.
 */
static inline void RWLockDowngrade(RWLock *lock) RWLOCK_RELEASE(lock)
    RWLOCK_ACQUIRE_SHARED(lock) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_DOWNGRADE, lock);
  RWLockGuardAcquire(lock);
  lock->writer = 0;
  lock->readers = (uint16_t)(lock->readers + 1);
  RWLockGuardRelease(lock);
  RWLOCK_CHECK_AFTER(RWLOCK_CHECK_DOWNGRADE, lock, 1);
}

/*
 * RWLockTryUpgrade - turns the caller's read hold into the write hold if
 * that can be done at once: its read hold is the only one and no writer has
 * claimed the lock.
 *
 * Waits for: the guard only, never for a holder. A failure may give up the
 * processor once before it returns (see Busy machines above).
 * Guarantees: 1 with the write hold (writer 1, readers 0), converted
 * atomically: no other thread had a hold in between; 0 with the lock
 * unchanged and the caller's read hold kept.
 * Who may call: a caller that has exactly one read hold on the lock.
 */
RWLOCK_NODISCARD static inline int32_t RWLockTryUpgrade(RWLock *lock)
    RWLOCK_REQUIRES_SHARED(lock) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  int32_t converted = 0;
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_TRY_UPGRADE, lock);
  RWLockGuardAcquire(lock);
  if (lock->writer == 0 && lock->readers == 1) {
    lock->readers = 0;
    lock->writer = 1;
    converted = 1;
  }
  RWLockGuardRelease(lock);
  RWLOCK_CHECK_AFTER(RWLOCK_CHECK_TRY_UPGRADE, lock, converted);
  if (!converted) RWLOCK_FAILED_TRY(lock);
  return converted;
}

/*
 * RWLockKill - retires the lock once it is idle.
 *
 * Waits for: a look that finds no hold and no claim. While it waits it
 * changes nothing and keeps nobody out (new holds can still be taken); after
 * each look that finds the lock in use it frees the guard and yields, so
 * that the holders it waits for can take the guard to drop their holds.
 * Guarantees: returns, on the first look that finds the lock idle, with the
 * guard still held: every later operation on the lock but RWLockInit waits
 * at the guard until an RWLockInit makes the lock idle again.
 * Who may call: anyone, on an initialized lock; a thread that has a hold on
 * it would wait forever.
 */
static inline void RWLockKill(RWLock *lock) RWLOCK_EXCLUDES(lock) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_KILL, lock);
  for (;;) {
    RWLockGuardAcquire(lock);
    if (lock->writer == 0 && lock->readers == 0) {
      RWLOCK_CHECK_AFTER(RWLOCK_CHECK_KILL, lock, 1);
      return; /* retired */
    }
    RWLockGuardRelease(lock);
    RWLockYield();
  }
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* RWLOCK_RWLOCK_H */
