/*
 * A model of the lock record for spin: the operations of rwlock/rwlock.h,
 * rwlock/upgrade.cpp and rwlock/multi_lock.cpp, each look of a wait as the
 * code makes it.
 *
 * Every section of an operation that runs under a record's guard is one
 * atomic step: only the guard's holder touches writer and readers, and
 * apart from a retired lock no thread holds a guard between two steps, so
 * no other thread can see the inside of a section. guard[l] is 1 only
 * while lock l is retired; a thread that reaches a retired guard spins on
 * it (a step that changes nothing) until RWLockInit frees it. Only
 * CONFIG_TRY_ONE_CPU, where who holds the guard when a time slice ends is
 * the point, takes and frees the guard in steps of their own.
 *
 * A wait is a loop of looks: a look whose condition fails changes nothing
 * (the thread frees the guard, yields and comes back to the same place),
 * so it is a step from a state to itself. Hence:
 *   - safety (pan without -l): exclusion assertions, the upgrade's report
 *     (1 only when no other thread had the lock exclusively between the
 *     read hold and the write hold), the retired lock's state at
 *     RWLockInit, and no invalid end state (a thread stopped for good,
 *     e.g. at a retired guard that no RWLockInit frees);
 *   - liveness (pan -l -f): no cycle in which some thread never finishes,
 *     under weak fairness. Every thread does a bounded amount of work, so
 *     a run can go on for ever only by threads looking again and again at
 *     conditions that never come true: every such cycle is a deadlock or a
 *     livelock of the code.
 *
 * Each branch that matters names itself through witness(): pan prints
 * "reached: <name>" the first time the search takes it. check_model.sh
 * fails a configuration in which an expected branch is never reached.
 *
 * Configurations (one must be defined; check_model.sh runs them all):
 *   CONFIG_UPGRADE  two upgrades and a writer (with a downgrade) on lock 0;
 *                   an upgrade and a reader on lock 1, which shares the
 *                   upgrade's group of places with lock 0
 *   CONFIG_GROUP_FULL  two upgrades on lock 0; an upgrade and a reader on
 *                   each of locks 1 and 2: three locks on a group of two
 *                   places, which the other two locks' waiting upgrades fill
 *   CONFIG_MIXED    upgrades on both locks beside a multi-lock acquisition
 *                   of both
 *   CONFIG_KILL     RWLockKill and RWLockInit of a lock in use: a reader, a
 *                   writer and an upgrade, which may meet the lock retired
 *   CONFIG_MULTI    three multi-lock acquisitions (a, b), (b, x, c),
 *                   (c, d), and a reader of b
 *   CONFIG_ONE_CPU  one processor: only the thread on it moves, and it
 *                   leaves it only by a yield, by its end, or by one
 *                   preemption (a reader's time slice ending while it holds
 *                   its read hold); RWLockKill waits for that reader
 *   CONFIG_TRY_ONE_CPU  one processor, a thread that holds the write hold
 *                   and drops it, and two threads that loop on
 *                   RWLockTryAcquireRead and RWLockTryAcquireWrite with
 *                   nothing between tries. Here the guard is taken and
 *                   freed in steps of their own, and a time slice may end
 *                   after any step (with a holder of the guard preempted
 *                   inside its section); the processor goes round in turn.
 * EXACT_SCAN: TakePlace's scan fails only when every place holds another
 * lock's entry (without it, it may also fail whenever one place is taken,
 * standing for entries that come and go during the scan).
 * Known faults, each of which must fail:
 *   FAULT_NAIVE     the upgrade waits for its read hold to be the only one,
 *                   whatever stands in its way (CONFIG_UPGRADE)
 *   FAULT_NO_CLAIM  a waiting upgrade does not give up for a claim
 *   FAULT_UNSEEN    with no free place the upgrade waits outside the table
 *   FAULT_GIVE_UP_CLAIMS  an upgrade that gives up claims as RWLockAcquireWrite
 *                   does, though an upgrade of the lock waits (which then
 *                   takes the claim for a writer's and gives up too)
 *   FAULT_CYCLE     the third acquisition of CONFIG_MULTI is (c, a)
 *   FAULT_KILL_SPINS  RWLockKill looks again at once, without a yield
 *                   (CONFIG_ONE_CPU)
 *   FAULT_TRY_SPINS  a try that finds a hold in its way returns without a
 *                   yield (CONFIG_TRY_ONE_CPU)
 */

#ifndef PLACES
#define PLACES 2
#endif

#if defined(CONFIG_MULTI)
#define NL 5
#elif defined(CONFIG_GROUP_FULL)
#define NL 3
#elif defined(CONFIG_KILL) || defined(CONFIG_ONE_CPU) || defined(CONFIG_TRY_ONE_CPU)
#define NL 1
#else
#define NL 2
#endif

byte guard[NL];
byte writer[NL];
byte readers[NL];
byte place[PLACES];       /* one group shared by every lock: lock + 1, or 0 */

byte exclusive[NL];       /* threads inside as the only holder */
byte shared[NL];          /* threads inside with a read hold */
byte writes[NL];          /* exclusive entries so far */
bit makingWay[NL];        /* claimed by an upgrade that gave up, until it releases */
byte finished;

#ifdef CONFIG_ONE_CPU
/* The thread on the processor (the killer is process 1, the reader 2), the
   threads that have ended, and the preemptions left. A yield hands the
   processor to the other thread unless it has ended. */
byte cpu;
bit ended[3];
byte preemptions = 1;
#define ON_CPU cpu == _pid &&
#define YIELD if :: !ended[3 - _pid] -> cpu = 3 - _pid :: else fi
#elif defined(CONFIG_TRY_ONE_CPU)
/* The thread on the processor (the releaser is process 1, the try loopers
   2 and 3), the threads that have ended, and whether the thread on the
   processor has taken a step since it got it: a time slice ends only after
   one. The processor goes to the next thread in turn that has not ended. */
byte cpu;
bit ended[4];
bit moved;
#define ON_CPU cpu == _pid &&
#define NEXT(p) ((p) % 3 + 1)
#define PASS_ON(p)                                                   \
  if                                                                 \
  :: !ended[NEXT(p)] -> cpu = NEXT(p)                                \
  :: else -> if :: !ended[NEXT(NEXT(p))] -> cpu = NEXT(NEXT(p)) :: else fi \
  fi;                                                                \
  moved = 0
#define YIELD PASS_ON(_pid)
#else
#define ON_CPU
#define YIELD skip
#endif

c_code {
  /* Names of the branches taken so far in the search. */
  static const char *witnessed[64];
  static int witnessCount;
  static void Witness(const char *name) {
    int i;
    for (i = 0; i < witnessCount; i++)
      if (strcmp(witnessed[i], name) == 0) return;
    if (witnessCount < 64) witnessed[witnessCount++] = name;
    printf("reached: %s\n", name);
  }
}
#define witness(name) c_code { Witness(name); }

inline enterExclusive(l) {
  atomic { exclusive[l]++; writes[l]++; assert(exclusive[l] == 1 && shared[l] == 0) }
}
inline leaveExclusive(l) { exclusive[l]-- }
inline enterShared(l) { atomic { shared[l]++; assert(exclusive[l] == 0) } }
inline leaveShared(l) { shared[l]-- }

/* RWLockAcquireRead: RWLockTryAcquireRead until it succeeds, yielding
   between tries (the read-hold limit is not modelled). At a retired lock's
   guard it spins until RWLockInit frees it. */
inline acquireRead(l) {
  do
  :: atomic { ON_CPU guard[l] == 0 && writer[l] == 0 -> readers[l]++ }; break
  :: atomic { ON_CPU guard[l] == 0 && writer[l] != 0 -> witness("a reader waits for a writer's flag"); YIELD }
  :: atomic { ON_CPU guard[l] != 0 -> witness("a reader waits at a retired lock's guard"); YIELD }
  od
}

inline releaseRead(l) { atomic { ON_CPU guard[l] == 0 -> readers[l]-- } }

/* RWLockAcquireWrite: waits for the flag; claims and takes the first look
   at the read holds in one section; waits for them to drain. `claim` (a
   local of the caller) is 0 while the flag is awaited, 1 while the read
   holds drain, 2 once the write hold is had. */
inline acquireWrite(l) {
  do
  :: atomic { claim == 2 -> claim = 0 }; break
  :: atomic {
       ON_CPU claim == 0 && guard[l] == 0 && writer[l] == 0 ->
       writer[l] = 1;
       if :: readers[l] == 0 -> claim = 2 :: else -> claim = 1 fi
     }
  :: atomic {
       ON_CPU claim == 0 && guard[l] == 0 && writer[l] != 0 ->
       witness("a writer waits for another's flag"); YIELD
     }
  :: atomic {
       ON_CPU claim == 0 && guard[l] != 0 ->
       witness("a writer waits at a retired lock's guard"); YIELD
     }
  :: atomic { ON_CPU claim == 1 && guard[l] == 0 && readers[l] == 0 -> claim = 2 }
  :: atomic {
       ON_CPU claim == 1 && guard[l] == 0 && readers[l] != 0 ->
       witness("a writer waits for read holds to drain"); YIELD
     }
  od
}

inline releaseWrite(l) { atomic { guard[l] == 0 -> writer[l] = 0 } }

/* RWLockRelease: both branches. */
inline release(l) {
  atomic {
    guard[l] == 0 ->
    if
    :: readers[l] != 0 -> readers[l]--; witness("RWLockRelease drops a read hold")
    :: else -> writer[l] = 0; witness("RWLockRelease drops the write hold")
    fi
  }
}

/* RWLockDowngrade. */
inline downgrade(l) {
  atomic { guard[l] == 0 -> writer[l] = 0; readers[l]++; witness("RWLockDowngrade") }
}

/* RWLockKill: each look that finds the lock in use frees the guard and
   yields; the look that finds it idle keeps the guard. */
inline kill(l) {
  do
  :: atomic { ON_CPU guard[l] == 0 && writer[l] == 0 && readers[l] == 0 -> guard[l] = 1 }; break
  :: atomic {
       ON_CPU guard[l] == 0 && (writer[l] != 0 || readers[l] != 0) ->
#ifdef FAULT_KILL_SPINS
       witness("RWLockKill finds the lock in use and looks again at once")
#else
       witness("RWLockKill finds the lock in use, frees the guard and yields");
       YIELD
#endif
     }
  od
}

/* RWLockInit of a retired lock: writer and readers (already 0), then the
   guard. */
inline initLock(l) {
  atomic {
    ON_CPU true;
    assert(guard[l] == 1 && writer[l] == 0 && readers[l] == 0);
    assert(exclusive[l] == 0 && shared[l] == 0);
    writer[l] = 0; readers[l] = 0
  };
  atomic { ON_CPU true; guard[l] = 0 }
}

/* ---------------------------------------------------------------------------
 * RWLockUpgradeReport, step for step as rwlock/upgrade.cpp does it. One
 * group of PLACES places stands for the group that every lock shares (the
 * code's groups have 8; two already give every case that matters: a free
 * place, another lock's entry beside one's own, a group whose every place
 * holds another lock's entry, one that only looks full to a scan).
 * Where a place lies does not matter, only which locks are in the group. */

#if PLACES == 1
#define IN_TABLE(l) (place[0] == (l) + 1)
#define FULL (place[0] != 0)
#define ANY_TAKEN (place[0] != 0)
#define TAKE_PLACE(l) place[0] = (l) + 1
#define FREE_PLACE(l) if :: place[0] == (l) + 1 -> place[0] = 0 :: else fi
#else
#define IN_TABLE(l) (place[0] == (l) + 1 || place[1] == (l) + 1)
#define FULL (place[0] != 0 && place[1] != 0)
#define ANY_TAKEN (place[0] != 0 || place[1] != 0)
#define TAKE_PLACE(l) if :: place[0] == 0 -> place[0] = (l) + 1 :: else -> place[1] = (l) + 1 fi
#define FREE_PLACE(l) \
  if :: place[0] == (l) + 1 -> place[0] = 0 :: place[1] == (l) + 1 -> place[1] = 0 :: else fi
#endif

#define UP_DONE 0
#define UP_WAIT 1      /* in the table, waiting for the other read holds */
#define UP_MAKE_WAY 2  /* read hold dropped, waiting to claim */
#define UP_DRAIN 3     /* claimed, waiting for read holds to drain */

/* GiveUp, up to its first release of the guard: drops the read hold, then
   claims unless a writer has claimed or an upgrade of the lock waits. */
inline giveUp(l) {
  readers[l]--;
  if
#ifdef FAULT_GIVE_UP_CLAIMS
  :: writer[l] == 0 ->
#else
  :: writer[l] == 0 && !IN_TABLE(l) ->
#endif
     writer[l] = 1; makingWay[l] = 1;
     if :: readers[l] == 0 -> phase = UP_DONE :: else -> phase = UP_DRAIN fi
  :: else -> phase = UP_MAKE_WAY
  fi
}

inline upgrade(l) {
  kept = 0;
  atomic {
    guard[l] == 0 ->
    if
    :: writer[l] == 0 && readers[l] == 1 ->
       readers[l] = 0; writer[l] = 1; kept = 1; phase = UP_DONE;
       witness("an upgrade converts at once")
#ifdef FAULT_NAIVE
    :: else -> phase = UP_WAIT
#else
    :: writer[l] != 0 ->
       witness("an upgrade gives up: a claim at its first look");
       giveUp(l)
    :: writer[l] == 0 && readers[l] != 1 && IN_TABLE(l) ->
       witness("an upgrade gives up: an upgrade of its lock waits already");
       giveUp(l)
    :: writer[l] == 0 && readers[l] != 1 && !IN_TABLE(l) && !FULL ->
       if
       :: ANY_TAKEN -> witness("an upgrade waits beside another lock's waiting upgrade")
       :: else
       fi;
       TAKE_PLACE(l); phase = UP_WAIT
    /* Every place holds another lock's entry. */
    :: writer[l] == 0 && readers[l] != 1 && !IN_TABLE(l) && FULL ->
#ifdef FAULT_UNSEEN
       witness("an upgrade finds every place of its group taken by other locks and waits unseen");
       phase = UP_WAIT
#else
       witness("an upgrade gives up: every place of its group holds another lock");
       giveUp(l)
#endif
#ifndef EXACT_SCAN
    /* TakePlace's scan may also find every place taken while other locks'
       entries come and go and one is free at the end: let it fail whenever
       one is taken. */
    :: writer[l] == 0 && readers[l] != 1 && !IN_TABLE(l) && ANY_TAKEN && !FULL ->
#ifdef FAULT_UNSEEN
       witness("an upgrade's scan finds no free place and it waits unseen");
       phase = UP_WAIT
#else
       witness("an upgrade gives up: its scan finds no free place while places change");
       giveUp(l)
#endif
#endif
#endif
    fi
  };
  do
  :: phase == UP_DONE -> break
  :: atomic {
       phase == UP_WAIT && guard[l] == 0 ->
       if
       :: writer[l] == 0 && readers[l] == 1 ->
          readers[l] = 0; writer[l] = 1; FREE_PLACE(l); kept = 1; phase = UP_DONE;
          witness("an upgrade converts after waiting")
#if !defined(FAULT_NAIVE) && !defined(FAULT_NO_CLAIM)
       :: writer[l] != 0 ->
          /* The claim is a writer's, never that of a later upgrade that
             made way (one that waits unseen can meet that). */
#ifndef FAULT_UNSEEN
          assert(!makingWay[l]);
#endif
          FREE_PLACE(l);
          witness("an upgrade gives up: a claim while it waits");
          giveUp(l)
#endif
       :: else -> witness("an upgrade waits for the other read holds")
       fi
     }
  :: atomic {
       phase == UP_MAKE_WAY && guard[l] == 0 ->
       if
#ifdef FAULT_GIVE_UP_CLAIMS
       :: writer[l] == 0 ->
#else
       :: writer[l] == 0 && !IN_TABLE(l) ->
#endif
          writer[l] = 1; makingWay[l] = 1;
          if :: readers[l] == 0 -> phase = UP_DONE :: else -> phase = UP_DRAIN fi
       :: else -> witness("an upgrade that gave up waits to claim")
       fi
     }
  :: atomic {
       phase == UP_DRAIN && guard[l] == 0 ->
       if
       :: readers[l] == 0 -> phase = UP_DONE
       :: else -> witness("an upgrade that gave up waits for read holds to drain")
       fi
     }
  od
}

/* ---------------------------------------------------------------------------
 * Threads. */

proctype Reader(byte l) {
  acquireRead(l); enterShared(l); leaveShared(l); releaseRead(l);
  finished++
}

/* The write hold, turned into a read hold, dropped by RWLockRelease. */
proctype Writer(byte l) {
  byte claim;
  acquireWrite(l); enterExclusive(l); leaveExclusive(l);
  downgrade(l); enterShared(l); leaveShared(l);
  release(l);
  finished++
}

/* A read hold, upgraded, dropped by RWLockRelease. A report of 1 says that
   nobody had the lock exclusively in between. */
proctype Upgrader(byte l) {
  byte phase, kept, seen;
  acquireRead(l);
  atomic { enterShared(l); seen = writes[l] };
  leaveShared(l);
  upgrade(l);
  atomic {
    assert(kept == 0 || writes[l] == seen);
    enterExclusive(l)
  };
  leaveExclusive(l);
  atomic { release(l); makingWay[l] = 0 };
  finished++
}

/* RWLockAcquireWriteMany over up to three locks, then
   RWLockReleaseWriteMany: passes in list order, each visit one section;
   claims are kept; one yield between passes. */
proctype Many(byte n; byte a; byte b; byte c) {
  byte list[3], steps[3], total, i;
  list[0] = a; list[1] = b; list[2] = c;
  i = 0;
  do
  :: i < n -> steps[i] = 2; i++
  :: i == n -> break
  od;
  total = 2 * n;
  do
  :: i = 0;
     do
     :: i == n -> break
     :: i < n && steps[i] == 0 -> i++
     :: i < n && steps[i] != 0 ->
        atomic {
          guard[list[i]] == 0 ->
          if
          :: steps[i] == 2 && writer[list[i]] == 0 -> writer[list[i]] = 1; steps[i] = 1; total--
          :: steps[i] == 2 && writer[list[i]] != 0 ->
             witness("a multi-lock pass finds a lock claimed by another and goes on")
          :: else
          fi;
          if
          :: steps[i] == 1 && readers[list[i]] == 0 -> steps[i] = 0; total--
          :: steps[i] == 1 && readers[list[i]] != 0 ->
             witness("a multi-lock pass keeps a claim whose read holds have not drained")
          :: else
          fi;
          i++
        }
     od;
     if
     :: total == 0 -> break
     :: else -> witness("a multi-lock acquisition yields between passes")
     fi
  od;
  i = 0;
  do
  :: i < n -> enterExclusive(list[i]); i++
  :: i == n -> break
  od;
  do
  :: i > 0 -> i--; leaveExclusive(list[i]); releaseWrite(list[i])
  :: i == 0 -> break
  od;
  finished++
}

/* RWLockKill of a lock that others use, then RWLockInit while they may
   wait at its guard, then a write hold of its own on the revived lock. */
proctype Killer(byte l) {
  byte claim;
  kill(l);
  witness("RWLockKill retires the lock");
  initLock(l);
#ifdef CONFIG_ONE_CPU
  atomic { ON_CPU true; finished++; ended[_pid] = 1; YIELD }
#else
  acquireWrite(l); enterExclusive(l); leaveExclusive(l); releaseWrite(l);
  finished++
#endif
}

#ifdef CONFIG_TRY_ONE_CPU
/* Takes lock l's guard as RWLockGuardAcquire does on one processor: one
   attempt, then a yield before each further one. */
inline takeGuard(l) {
  do
  :: atomic { ON_CPU guard[l] == 0 -> guard[l] = 1; moved = 1 }; break
  :: atomic {
       ON_CPU guard[l] != 0 ->
       witness("a thread waits for a guard that a preempted thread holds");
       moved = 1; YIELD
     }
  od
}

/* Ends the time slice of the thread on the processor once it has taken a
   step, until every thread has ended. */
proctype Clock() {
  do
  :: atomic { finished == 3 -> break }
  :: atomic {
       moved && !ended[NEXT(cpu)] ->
       if :: guard[0] != 0 -> witness("a time slice ends while its thread holds the guard") :: else fi;
       PASS_ON(cpu)
     }
  od
}

/* Holds the write hold from the start; drops it as RWLockReleaseWrite
   does. */
proctype Releaser(byte l) {
  takeGuard(l);
  atomic { ON_CPU true -> writer[l] = 0; guard[l] = 0; moved = 1 };
  atomic { ON_CPU true -> finished++; ended[_pid] = 1; YIELD }
}

/* Loops on RWLockTryAcquireRead (write 0) or RWLockTryAcquireWrite
   (write 1) until it succeeds, then drops the hold. */
proctype TryLooper(byte l; bit write) {
  bit taken;
  do
  :: takeGuard(l);
     atomic {
       ON_CPU true ->
       if
       :: write == 0 && writer[l] == 0 -> readers[l]++; taken = 1
       :: write == 1 && writer[l] == 0 && readers[l] == 0 -> writer[l] = 1; taken = 1
       :: else
       fi;
       guard[l] = 0; moved = 1;
       if
       :: taken -> skip
#ifdef FAULT_TRY_SPINS
       :: else -> witness("a try finds a hold in its way and returns at once")
#else
       :: else -> witness("a try finds a hold in its way and yields after freeing the guard"); YIELD
#endif
       fi
     };
     if :: taken -> break :: else fi
  od;
  takeGuard(l);
  atomic {
    ON_CPU true ->
    if :: write == 0 -> readers[l]-- :: else -> writer[l] = 0 fi;
    guard[l] = 0; moved = 1
  };
  atomic { ON_CPU true -> finished++; ended[_pid] = 1; YIELD }
}
#endif

#ifdef CONFIG_ONE_CPU
/* A read hold, during which the reader may lose the processor once. */
proctype OneCpuReader(byte l) {
  acquireRead(l);
  if
  :: atomic { ON_CPU preemptions > 0 -> preemptions--; YIELD; witness("a reader is preempted while it holds its read hold") }
  :: atomic { ON_CPU true }
  fi;
  releaseRead(l);
  atomic { ON_CPU true; finished++; ended[_pid] = 1; YIELD }
}
#endif

init {
  byte threads, l;
  atomic {
#if defined(CONFIG_UPGRADE)
    run Upgrader(0); run Upgrader(0); run Writer(0);
    run Upgrader(1); run Reader(1);
    threads = 5;
#elif defined(CONFIG_GROUP_FULL)
    run Upgrader(0); run Upgrader(0);
    run Upgrader(1); run Reader(1);
    run Upgrader(2); run Reader(2);
    threads = 6;
#elif defined(CONFIG_MIXED)
    run Upgrader(0); run Upgrader(0); run Many(2, 0, 1, 0);
    run Upgrader(1); run Reader(1);
    threads = 5;
#elif defined(CONFIG_KILL)
    run Killer(0); run Reader(0); run Writer(0); run Upgrader(0);
    threads = 4;
#elif defined(CONFIG_ONE_CPU)
    run Killer(0); run OneCpuReader(0);
    if :: cpu = 1 :: cpu = 2 fi;
    threads = 2;
#elif defined(CONFIG_TRY_ONE_CPU)
    writer[0] = 1;
    run Releaser(0); run TryLooper(0, 0); run TryLooper(0, 1);
    run Clock();
    if :: cpu = 1 :: cpu = 2 :: cpu = 3 fi;
    threads = 3;
#elif defined(CONFIG_MULTI)
    /* a = 0, b = 1, x = 2, c = 3, d = 4 */
    run Many(2, 0, 1, 0);
    run Many(3, 1, 2, 3);
#ifdef FAULT_CYCLE
    run Many(2, 3, 0, 0);
#else
    run Many(2, 3, 4, 0);
#endif
    run Reader(1);
    threads = 4;
#else
#error "define one of CONFIG_UPGRADE, CONFIG_GROUP_FULL, CONFIG_MIXED, CONFIG_KILL, CONFIG_MULTI, CONFIG_ONE_CPU, CONFIG_TRY_ONE_CPU"
#endif
  }
  finished == threads;
  for (l : 0 .. NL - 1) {
    assert(guard[l] == 0 && writer[l] == 0 && readers[l] == 0)
  }
  assert(place[0] == 0 && place[PLACES - 1] == 0)
}
