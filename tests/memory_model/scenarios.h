// scenarios.h - the memory-model check's scenarios: each a Relacy test
// suite whose threads use the lock (model_lock.h) on data it protects.
//
// The protected data are Relacy variables: an access of them that no hold
// orders before another thread's access is a data race, and Relacy reports
// it. So is an access of the record's own fields (model::Field) that the
// guard does not order. Beside that, each scenario checks what the lock
// promises: a writer is alone (no reader, no other writer inside), a reader
// sees the data as one writer left them, an upgrade that reports 1 kept
// what its read hold saw, and at the end every lock is idle, every write is
// there and the upgrade table holds what it held before.
#ifndef RWLOCK_TESTS_MEMORY_MODEL_SCENARIOS_H
#define RWLOCK_TESTS_MEMORY_MODEL_SCENARIOS_H

#include "model_lock.h"

namespace model {

// Data under a lock: two variables that a writer sets to the same new
// value, and that a reader must find equal.
class Protected {
 public:
  void Init() {
    first_($) = 0;
    second_($) = 0;
  }
  // Under the write hold: both become the number of writes so far.
  void Write() {
    const int next = first_($) + 1;
    first_($) = next;
    second_($) = next;
  }
  // Under a hold: the number of writes so far.
  int Read() {
    const int first = first_($);
    const int second = second_($);
    RL_ASSERT(first == second);
    return first;
  }

 private:
  rl::var<int> first_;
  rl::var<int> second_;
};

// Who is inside a lock, counted with relaxed atomic read-modify-writes:
// a holder sees the others' counts as the lock's own ordering lets it.
class Inside {
 public:
  void Init() {
    readers_.store(0, std::memory_order_relaxed);
    writers_.store(0, std::memory_order_relaxed);
  }
  void EnterRead() {
    readers_.fetch_add(1, std::memory_order_relaxed);
    RL_ASSERT(writers_.load(std::memory_order_relaxed) == 0);
  }
  void LeaveRead() { readers_.fetch_sub(1, std::memory_order_relaxed); }
  void EnterWrite() {
    RL_ASSERT(readers_.load(std::memory_order_relaxed) == 0);
    RL_ASSERT(writers_.fetch_add(1, std::memory_order_relaxed) == 0);
  }
  void LeaveWrite() { writers_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::atomic<int> readers_;
  std::atomic<int> writers_;
};

// A lock with the data it protects.
struct Guarded {
  RWLock lock;
  Protected data;
  Inside inside;

  void Init() {
    RWLockInit(&lock);
    data.Init();
    inside.Init();
  }

  // The holds a scenario takes, each with its bookkeeping.
  void AcquireRead() {
    WaitsIn marks(mark::kReaderWaits);
    RWLockAcquireRead(&lock);
  }
  void AcquireWrite() {
    WaitsIn marks(mark::kWriterWaits);
    RWLockAcquireWrite(&lock);
  }
  void Read() {
    AcquireRead();
    ReadHeld();
    RWLockReleaseRead(&lock);
  }
  void Write() {
    AcquireWrite();
    WriteHeld();
    RWLockReleaseWrite(&lock);
  }
  // RWLockUpgradeReport under a read hold that saw `seen` writes, marking
  // which way it went. Kept: no writer got in since, so the data are still
  // as the read hold saw them.
  int32_t UpgradeReport(int seen) {
    int32_t kept;
    {
      WaitsIn marks(mark::kUpgradeWaits);
      kept = RWLockUpgradeReport(&lock);
      Reach::Mark(kept ? mark::kUpgradeKeeps : mark::kUpgradeGivesUp);
    }
    if (kept) RL_ASSERT(data.Read() == seen);
    return kept;
  }
  // Under a read hold, or the write hold.
  int ReadHeld() {
    inside.EnterRead();
    const int writes = data.Read();
    inside.LeaveRead();
    return writes;
  }
  void WriteHeld() {
    inside.EnterWrite();
    data.Write();
    inside.LeaveWrite();
  }

  // At the end of a run: idle, with `writes` writes done.
  void CheckEnd(int writes) {
    RL_ASSERT(lock.guard.load(std::memory_order_relaxed) == 0);
    RL_ASSERT(lock.writer == 0);
    RL_ASSERT(lock.readers == 0);
    RL_ASSERT(data.Read() == writes);
  }
};

// The start of every run: the marks of the last one cleared, and each of
// the scenario's locks fresh with its data.
template <typename... More>
void StartRun(Guarded &first, More &...more) {
  StartRun();
  first.Init();
  (more.Init(), ...);
}

// At the end of a run: no upgrade of `lock` waits in the table (its
// group's places are all empty again).
inline void CheckNoWaitingUpgrade(UpgradeTable &table, const RWLock *lock) {
  for (int place = 0; place < kPlacesPerGroup; ++place)
    RL_ASSERT(table.PlacesOf(lock)[place].load(std::memory_order_relaxed) == nullptr);
}

// A writer (two writes) and two readers.
struct WriterAndTwoReaders : rl::test_suite<WriterAndTwoReaders, 3> {
  Guarded g;

  void before() { StartRun(g); }
  void thread(unsigned index) {
    if (index == 0) {
      g.Write();
      g.Write();
    } else {
      g.Read();
    }
  }
  void after() { g.CheckEnd(2); }
};

// Two writers, two writes each: the second dropped by RWLockRelease.
struct TwoWriters : rl::test_suite<TwoWriters, 2> {
  Guarded g;

  void before() { StartRun(g); }
  void thread(unsigned) {
    g.Write();
    g.AcquireWrite();
    g.WriteHeld();
    RWLockRelease(&g.lock);
  }
  void after() { g.CheckEnd(4); }
};

// Tries beside a writer: a thread that tries for a read hold (dropped by
// RWLockRelease) and one that tries for the write hold, up to three times.
struct Tries : rl::test_suite<Tries, 3> {
  static constexpr int kTries = 3;
  Guarded g;
  bool tryWriterWrote;

  void before() {
    StartRun(g);
    tryWriterWrote = false;
  }
  void thread(unsigned index) {
    if (index == 0) {
      g.Write();
    } else if (index == 1) {
      for (int attempt = 0; attempt < kTries; ++attempt) {
        if (RWLockTryAcquireRead(&g.lock)) {
          Reach::Mark(mark::kTryReadTakes);
          g.ReadHeld();
          RWLockRelease(&g.lock);
          break;
        }
        Reach::Mark(mark::kTryReadFails);
      }
    } else {
      for (int attempt = 0; attempt < kTries; ++attempt) {
        if (RWLockTryAcquireWrite(&g.lock)) {
          Reach::Mark(mark::kTryWriteTakes);
          g.WriteHeld();
          RWLockReleaseWrite(&g.lock);
          tryWriterWrote = true;
          break;
        }
        Reach::Mark(mark::kTryWriteFails);
      }
    }
  }
  void after() { g.CheckEnd(tryWriterWrote ? 2 : 1); }
};

// A reader that upgrades (RWLockUpgradeReport) and downgrades, a reader
// that tries to upgrade, and a writer.
struct UpgradeAndDowngrade : rl::test_suite<UpgradeAndDowngrade, 3> {
  Guarded g;
  UpgradeTable table;
  bool tryUpgraded;

  void before() {
    table.Add(&g.lock);
    StartRun(g);
    tryUpgraded = false;
  }
  void thread(unsigned index) {
    if (index == 0) {
      g.AcquireRead();
      const int seen = g.ReadHeld();
      g.UpgradeReport(seen);
      g.WriteHeld();
      RWLockDowngrade(&g.lock);
      g.ReadHeld();
      RWLockReleaseRead(&g.lock);
    } else if (index == 1) {
      g.AcquireRead();
      const int seen = g.ReadHeld();
      if (RWLockTryUpgrade(&g.lock)) {
        Reach::Mark(mark::kTryUpgradeConverts);
        RL_ASSERT(g.data.Read() == seen);
        g.WriteHeld();
        tryUpgraded = true;
      } else {
        Reach::Mark(mark::kTryUpgradeFails);
      }
      RWLockRelease(&g.lock);  // the write hold after an upgrade, else the read hold
    } else {
      g.Write();
    }
  }
  void after() {
    g.CheckEnd(tryUpgraded ? 3 : 2);
    CheckNoWaitingUpgrade(table, &g.lock);
  }
};

// A thread retires the lock once it is idle (RWLockKill), writes the data
// while the lock is retired, and revives it (RWLockInit), while a writer
// and a reader may wait at the retired lock's guard.
struct KillAndInit : rl::test_suite<KillAndInit, 3> {
  Guarded g;

  void before() { StartRun(g); }
  void thread(unsigned index) {
    if (index == 0) {
      {
        WaitsIn marks(mark::kKillWaits);
        RWLockKill(&g.lock);
      }
      // Retired: the guard is held and the record idle; no hold can be had.
      retiredLock = &g.lock;
      RL_ASSERT(g.lock.writer == 0);
      RL_ASSERT(g.lock.readers == 0);
      g.WriteHeld();
      retiredLock = nullptr;
      RWLockInit(&g.lock);
    } else if (index == 1) {
      g.Write();
    } else {
      g.Read();
    }
  }
  void after() { g.CheckEnd(2); }
};

// Two upgrades of one lock beside a reader: the first to wait takes a place
// in the table, the later one gives up its read hold; one that reports 1
// saw no writer get in, so two that both read the same data cannot both
// report 1. At the end the table is empty again.
struct TwoUpgrades : rl::test_suite<TwoUpgrades, 3> {
  Guarded g;
  UpgradeTable table;

  void before() {
    table.Add(&g.lock);
    StartRun(g);
  }
  void thread(unsigned index) {
    if (index == 2) {
      g.Read();
      return;
    }
    g.AcquireRead();
    const int seen = g.ReadHeld();
    if (!g.UpgradeReport(seen)) {
      // Nothing else here claims the lock: the first upgrade to give up
      // in a run does so because the other one waits in the table.
      Reach::Mark(mark::kYieldsToUpgrade);
    }
    g.WriteHeld();
    RWLockReleaseWrite(&g.lock);
  }
  void after() {
    g.CheckEnd(2);
    CheckNoWaitingUpgrade(table, &g.lock);
  }
};

// The lock's group of the table full of other locks' waiting upgrades:
// an upgrade that would wait finds no place and gives up. Two upgrades
// (RWLockUpgradeReport and RWLockUpgrade) and a reader; the other locks'
// places are left as they were.
struct UpgradeGroupFull : rl::test_suite<UpgradeGroupFull, 3> {
  Guarded g;
  RWLock others[kPlacesPerGroup];  // only their addresses are used
  UpgradeTable table;

  void before() {
    table.Add(&g.lock);
    for (int place = 0; place < kPlacesPerGroup; ++place)
      table.PlacesOf(&g.lock)[place].store(&others[place], std::memory_order_relaxed);
    StartRun(g);
  }
  void thread(unsigned index) {
    if (index == 2) {
      g.Read();
      return;
    }
    g.AcquireRead();
    const int seen = g.ReadHeld();
    if (index == 0) {
      if (!g.UpgradeReport(seen)) {
        // The first give-up of a run cannot be for a claim (none is made
        // before one): it found the group full, in this thread or the other.
        Reach::Mark(mark::kGroupFull);
      }
    } else {
      WaitsIn marks(mark::kUpgradeWaits);
      RWLockUpgrade(&g.lock);
    }
    g.WriteHeld();
    RWLockReleaseWrite(&g.lock);
  }
  void after() {
    g.CheckEnd(2);
    for (int place = 0; place < kPlacesPerGroup; ++place)
      RL_ASSERT(table.PlacesOf(&g.lock)[place].load(std::memory_order_relaxed) == &others[place]);
  }
};

// RWLockAcquireWriteMany and RWLockReleaseWriteMany on two locks, listed,
// beside single-lock readers and writers of each.
struct ManyOnTwoLocks : rl::test_suite<ManyOnTwoLocks, 3> {
  Guarded a;
  Guarded b;

  void before() { StartRun(a, b); }
  void thread(unsigned index) {
    if (index == 0) {
      {
        WaitsIn marks(mark::kListedPassesAgain);
        RWLockAcquireWriteMany(2, &a.lock, &b.lock);
      }
      a.WriteHeld();
      b.WriteHeld();
      RWLockReleaseWriteMany(2, &a.lock, &b.lock);
    } else if (index == 1) {
      a.Read();
      b.Write();
    } else {
      b.Read();
      a.Write();
    }
  }
  void after() {
    a.CheckEnd(2);
    b.CheckEnd(2);
  }
};

// Three locks and a null entry as an array, beside two locks listed that
// share one of them (no cycle: the lists share a single lock), and a
// single-lock reader and writer.
struct ManyOnThreeLocks : rl::test_suite<ManyOnThreeLocks, 3> {
  Guarded a;
  Guarded b;
  Guarded c;
  Guarded d;

  void before() { StartRun(a, b, c, d); }
  void thread(unsigned index) {
    if (index == 0) {
      RWLock *const list[4] = {&a.lock, nullptr, &b.lock, &c.lock};
      {
        WaitsIn marks(mark::kArrayPassesAgain);
        RWLockAcquireWriteMany(-4, list);
      }
      a.WriteHeld();
      b.WriteHeld();
      c.WriteHeld();
      RWLockReleaseWriteMany(-4, list);
    } else if (index == 1) {
      {
        WaitsIn marks(mark::kListedPassesAgain);
        RWLockAcquireWriteMany(2, &c.lock, &d.lock);
      }
      c.WriteHeld();
      d.WriteHeld();
      RWLockReleaseWriteMany(2, &c.lock, &d.lock);
    } else {
      a.Read();
      b.Write();
    }
  }
  void after() {
    a.CheckEnd(1);
    b.CheckEnd(2);
    c.CheckEnd(2);
    d.CheckEnd(1);
  }
};

}  // namespace model

#endif  // RWLOCK_TESTS_MEMORY_MODEL_SCENARIOS_H
