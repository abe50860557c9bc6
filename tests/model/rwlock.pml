/*
 * A model of the lock record for spin: every interleaving of readers, a
 * writer, upgrades (two at once on one lock, one on another lock that
 * shares the upgrade counter) and a multi-lock acquisition over both locks.
 *
 * Every section of an operation that runs under the record's guard is one
 * atomic step: only the guard's holder touches writer and readers, so no
 * other thread can see the inside of a section. A wait (take the guard,
 * find the condition false, free it, yield, look again) changes nothing
 * while it fails, so it is modelled as a step that blocks until its
 * condition holds. A deadlock is then a state in which every unfinished
 * thread is blocked: spin reports it as an invalid end state.
 *
 * Checked: exclusion on both locks (assertions), every thread finishes (no
 * invalid end state), and both locks end idle.
 */

#define LOCKS 2
#define ROUNDS 2

byte writer[LOCKS];
byte readers[LOCKS];
byte waitingUpgrades;     /* one counter shared by both locks */

byte exclusive[LOCKS];    /* threads inside as the only holder */
byte shared[LOCKS];       /* threads inside with a read hold */
byte finished;

inline check(l) {
  assert(exclusive[l] <= 1);
  assert(exclusive[l] == 0 || shared[l] == 0)
}

inline enterExclusive(l) { atomic { exclusive[l]++; check(l) } }
inline leaveExclusive(l) { atomic { exclusive[l]-- } }
inline enterShared(l) { atomic { shared[l]++; check(l) } }
inline leaveShared(l) { atomic { shared[l]-- } }

inline acquireRead(l) { atomic { writer[l] == 0 -> readers[l]++ } }
inline releaseRead(l) { atomic { readers[l]-- } }

inline acquireWrite(l) {
  atomic { writer[l] == 0 -> writer[l] = 1 };   /* claim */
  atomic { readers[l] == 0 }                    /* drain */
}
inline releaseWrite(l) { atomic { writer[l] = 0 } }

inline release(l) {
  atomic { if :: readers[l] != 0 -> readers[l]-- :: else -> writer[l] = 0 fi }
}

/* The upgrade, as the library does it. */
inline upgrade(l) {
  bool fallBack = false;
  atomic {
    if
    :: writer[l] == 0 && readers[l] == 1 -> readers[l] = 0; writer[l] = 1
    :: writer[l] != 0 -> fallBack = true; readers[l]--
    :: else ->
       if
       :: waitingUpgrades == 0 -> waitingUpgrades++; fallBack = false
       :: else -> fallBack = true; readers[l]--
       fi
    fi
  };
  if
  :: !fallBack && writer[l] == 1 && readers[l] == 0 -> skip    /* converted at once */
  :: else ->
     if
     :: fallBack -> skip
     :: else ->
        /* waiting, changing nothing, for the sole read hold, a claim or
           another waiting upgrade */
        atomic {
          (writer[l] == 0 && readers[l] == 1) || writer[l] != 0 || waitingUpgrades > 1 ->
          waitingUpgrades--;
          if
          :: writer[l] == 0 && readers[l] == 1 -> readers[l] = 0; writer[l] = 1
          :: else -> fallBack = true; readers[l]--
          fi
        }
     fi;
     if
     :: fallBack -> acquireWrite(l)
     :: else -> skip
     fi
  fi
}

proctype Reader(byte l) {
  byte i;
  for (i : 1 .. ROUNDS) {
    acquireRead(l); enterShared(l); leaveShared(l); releaseRead(l)
  }
  finished++
}

proctype Writer(byte l) {
  byte i;
  for (i : 1 .. ROUNDS) {
    acquireWrite(l); enterExclusive(l); leaveExclusive(l); releaseWrite(l)
  }
  finished++
}

proctype Upgrader(byte l) {
  byte i;
  for (i : 1 .. ROUNDS) {
    acquireRead(l); enterShared(l); leaveShared(l);
    upgrade(l);
    enterExclusive(l); leaveExclusive(l);
    release(l)
  }
  finished++
}

/* RWLockAcquireWriteMany over both locks: claims whatever it can, keeps its
   claims, looks again at claimed locks until their readers have drained.
   Modelled as any entry that can move on doing so, which covers the order
   of the passes. */
proctype MultiLock() {
  byte stepsLeft[LOCKS];
  byte i;
  for (i : 1 .. ROUNDS) {
    stepsLeft[0] = 2; stepsLeft[1] = 2;
    do
    :: stepsLeft[0] == 0 && stepsLeft[1] == 0 -> break
    :: atomic { stepsLeft[0] == 2 && writer[0] == 0 -> writer[0] = 1; stepsLeft[0] = 1 }
    :: atomic { stepsLeft[0] == 1 && readers[0] == 0 -> stepsLeft[0] = 0 }
    :: atomic { stepsLeft[1] == 2 && writer[1] == 0 -> writer[1] = 1; stepsLeft[1] = 1 }
    :: atomic { stepsLeft[1] == 1 && readers[1] == 0 -> stepsLeft[1] = 0 }
    od;
    enterExclusive(0); enterExclusive(1); leaveExclusive(1); leaveExclusive(0);
    releaseWrite(1); releaseWrite(0)
  }
  finished++
}

init {
  atomic {
    run Upgrader(0); run Upgrader(0); run Writer(0); run Reader(0);
    run Upgrader(1); run MultiLock()
  }
  finished == 6;
  assert(writer[0] == 0 && readers[0] == 0 && writer[1] == 0 && readers[1] == 0);
  assert(waitingUpgrades == 0)
}
