// Every wait on one processor. Each case runs in a fresh process that pins
// itself to one CPU before its first RWLockInit, so the one-processor wait
// policy is chosen and a waiter and the holders it waits for take turns on
// that CPU: a wait that does not give the processor up starves the release
// it waits for. Holders and waiters are threads of their own; the watchdog
// ends a case that hangs. Threads that loop on try-operations are such
// waiters too, here and with more of them than processors on two CPUs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "rwlock/rwlock.h"
#include "rwlock/rwlock.hpp"
#include "rwlock/wait_policy.h"
#include "support/test_support.h"

namespace {

using namespace rwlock_test;

constexpr int kRounds = 20;
constexpr int kHolders = 8;

// Threads that each take a hold, say so, and drop it when told to.
class Holders {
 public:
  Holders(int count, std::function<void()> take, std::function<void()> drop) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, take, drop] {
        take();
        holding_.fetch_add(1);
        while (!drop_.load()) std::this_thread::yield();
        drop();
      });
    }
    WaitUntil([&] { return holding_.load() == count; });
  }
  void DropAll() {
    drop_.store(true);
    for (std::thread &t : threads_) t.join();
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<int> holding_{0};
  std::atomic<bool> drop_{false};
};

// One wait: holders take their holds, the waiter starts and is seen to
// yield (it is waiting), the holders drop theirs, and the waiter must
// return.
struct WaitCase {
  const char *what;
  int holders;
  void (*take)(RWLock *);
  void (*drop)(RWLock *);
  void (*wait)(RWLock *);  // the waiting operation
  void (*undo)(RWLock *);  // afterwards, by the waiter
};

void RunPinned(const WaitCase &c) {
  PinToOneCpu();
  static RWLock lock, other;
  RWLockInit(&lock);
  RWLockInit(&other);
  CHILD_CHECK(RWLockChosenSpinWait() == SpinWaitSingleCpu);
  Watchdog watchdog(c.what, std::chrono::seconds(10));
  for (int round = 0; round < kRounds; ++round) {
    Holders holders(
        c.holders, [&] { c.take(&lock); }, [&] { c.drop(&lock); });
    // The waiter undoes its own operation: a hold is dropped by the thread
    // that took it.
    Helper waiter([&] {
      c.wait(&lock);
      c.undo(&lock);
    });
    waiter.WaitUntilWaiting();
    CHILD_CHECK(!waiter.done());
    holders.DropAll();
    waiter.Join();
    watchdog.Progress();
  }
  std::_Exit(0);
}

void Read(RWLock *l) RWLOCK_ACQUIRE_SHARED(l) { RWLockAcquireRead(l); }
void DropRead(RWLock *l) RWLOCK_RELEASE_SHARED(l) { RWLockReleaseRead(l); }
void Write(RWLock *l) RWLOCK_ACQUIRE(l) { RWLockAcquireWrite(l); }
void DropWrite(RWLock *l) RWLOCK_RELEASE(l) { RWLockReleaseWrite(l); }
void Kill(RWLock *l) { RWLockKill(l); }
void Revive(RWLock *l) { RWLockInit(l); }
void Many(RWLock *l) { RWLockAcquireWriteMany(2, (RWLock *)nullptr, l); }
void ReadThenUpgrade(RWLock *l) RWLOCK_ACQUIRE(l) {
  RWLockAcquireRead(l);
  RWLockUpgrade(l);
}

TEST(OneCpuDeathTest, EveryWaitLetsTheHoldersRun) {
  const WaitCase cases[] = {
      {"Kill waits for read holds", kHolders, Read, DropRead, Kill, Revive},
      {"Kill waits for the write hold", 1, Write, DropWrite, Kill, Revive},
      {"AcquireWrite waits for read holds", kHolders, Read, DropRead, Write, DropWrite},
      {"AcquireWrite waits for a writer", 1, Write, DropWrite, Write, DropWrite},
      {"AcquireRead waits for a writer", 1, Write, DropWrite, Read, DropRead},
      {"Upgrade waits for the other read holds", kHolders, Read, DropRead, ReadThenUpgrade,
       DropWrite},
      {"AcquireWriteMany waits for read holds", kHolders, Read, DropRead, Many, DropWrite},
      {"AcquireRead waits at a retired lock", 1, Kill, Revive, Read, DropRead},
  };
  for (const WaitCase &c : cases) {
    EXPECT_EXIT(RunPinned(c), testing::ExitedWithCode(0), "") << c.what;
  }
}

// Threads that loop on a try-operation with nothing between the tries,
// while the main thread holds the write hold: the release must get the
// guard, and every looping thread must then succeed once (and drop what it
// took). A try that keeps the processor and retakes the guard at once is
// nearly always holding the guard when its time slice ends, and leaves the
// releaser, which yields before every attempt, almost never a free guard:
// each release then waits for many time slices, and the rounds add up to
// far more than the watchdog allows.
struct TryLoopCase {
  const char *what;
  bool (*attempt)(rwlock::SharedSpinMutex &);  // true with a hold taken
  void (*drop)(rwlock::SharedSpinMutex &);     // drops what a successful attempt took
};

constexpr int kTryLoopers = 5;
constexpr int kTryRounds = 200;

// In a case's fresh process: pins it to `cpus` CPUs of its allowed set
// before the first RWLockInit, so that the policy for that many is chosen,
// and returns the mutex the case works on. With fewer CPUs allowed there is
// nothing to test, and the process ends with success and a note.
rwlock::SharedSpinMutex &PinnedMutex(int cpus) {
  if (cpus == 1) {
    PinToOneCpu();
  } else if (!PinToCpus(cpus)) {
    std::fprintf(stderr, "fewer than %d CPUs allowed: nothing to test\n", cpus);
    std::_Exit(0);
  }
  static rwlock::SharedSpinMutex mutex;
  RWLockInit(mutex.native_handle());
  CHILD_CHECK(RWLockChosenSpinWait() == (cpus == 1 ? SpinWaitSingleCpu : SpinWaitMultiCpu));
  return mutex;
}

void RunTryLoops(const TryLoopCase &c, int cpus, int loopers, int rounds,
                 std::chrono::seconds limit) {
  rwlock::SharedSpinMutex &mutex = PinnedMutex(cpus);
  RWLock *const lock = mutex.native_handle();
  Watchdog watchdog(c.what, limit);
  for (int round = 0; round < rounds; ++round) {
    RWLockAcquireWrite(lock);
    std::atomic<int> failedOnce{0}, succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < loopers; ++i) {
      threads.emplace_back([&] {
        CHILD_CHECK(!c.attempt(mutex));  // the write hold is the main thread's
        failedOnce.fetch_add(1);
        while (!c.attempt(mutex)) {
        }
        c.drop(mutex);
        succeeded.fetch_add(1);
      });
    }
    WaitUntil([&] { return failedOnce.load() == loopers; });
    RWLockReleaseWrite(lock);
    for (std::thread &t : threads) t.join();
    CHILD_CHECK(succeeded.load() == loopers);
    CHILD_CHECK(Look(lock) == kIdle);
    watchdog.Progress();
  }
  std::_Exit(0);
}

using Mutex = rwlock::SharedSpinMutex;
bool TryRead(Mutex &m) { return RWLockTryAcquireRead(m.native_handle()) != 0; }
bool TryWrite(Mutex &m) { return RWLockTryAcquireWrite(m.native_handle()) != 0; }
void ReleaseRead(Mutex &m) RWLOCK_RELEASE_SHARED(m) { RWLockReleaseRead(m.native_handle()); }
void ReleaseWrite(Mutex &m) RWLOCK_RELEASE(m) { RWLockReleaseWrite(m.native_handle()); }
bool TryLockShared(Mutex &m) { return m.try_lock_shared(); }
bool TryLock(Mutex &m) { return m.try_lock(); }
void UnlockShared(Mutex &m) RWLOCK_RELEASE_SHARED(m) { m.unlock_shared(); }
void Unlock(Mutex &m) RWLOCK_RELEASE(m) { m.unlock(); }

const TryLoopCase kTryLoopCases[] = {
    {"loops on TryAcquireRead", TryRead, ReleaseRead},
    {"loops on TryAcquireWrite", TryWrite, ReleaseWrite},
    {"loops on try_lock_shared", TryLockShared, UnlockShared},
    {"loops on try_lock", TryLock, Unlock},
};

TEST(OneCpuDeathTest, TryLoopsLetTheReleaseThrough) {
  for (const TryLoopCase &c : kTryLoopCases) {
    EXPECT_EXIT(RunTryLoops(c, 1, kTryLoopers, kTryRounds, std::chrono::seconds(10)),
                testing::ExitedWithCode(0), "")
        << c.what;
  }
}

// The same with more looping threads than processors on two of them (the
// several-processor policy): a looping thread preempted with the guard
// held must not keep the release out either.
TEST(TwoCpuDeathTest, TryLoopsLetTheReleaseThrough) {
  for (const TryLoopCase &c : kTryLoopCases) {
    EXPECT_EXIT(RunTryLoops(c, 2, 16, 20, std::chrono::seconds(60)), testing::ExitedWithCode(0), "")
        << c.what;
  }
}

// A timed try beside a thread that loops on try-operations (nothing between
// its tries): on one CPU that thread is nearly always preempted just after
// it took the guard, so a timed try that waited for the guard without
// looking at its deadline came back seconds late. Each run makes a fresh
// mutex, starts the looper, and times one try_lock_for or
// try_lock_shared_for of 100 ms; it must return by its deadline plus a few
// of the turns that the scheduler gives this thread beside the looper
// (measured in the first run, so a busy machine's longer turns allow
// longer), with or without the hold.
struct TimedTryCase {
  const char *what;
  bool (*loop)(Mutex &);  // one step of the looper: true with a hold taken
  void (*drop)(Mutex &);
  bool (*timed)(Mutex &, std::chrono::milliseconds);
  void (*undo)(Mutex &);
};

bool TimedLock(Mutex &m, std::chrono::milliseconds t) { return m.try_lock_for(t); }
bool TimedLockShared(Mutex &m, std::chrono::milliseconds t) { return m.try_lock_shared_for(t); }

// The longest time between two turns of the calling thread on the
// processor while the looper runs: yields, and the gaps between returns.
std::chrono::steady_clock::duration LongestTurn() {
  using Clock = std::chrono::steady_clock;
  Clock::duration longest{};
  Clock::time_point last = Clock::now();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::yield();
    const Clock::time_point now = Clock::now();
    longest = std::max(longest, now - last);
    last = now;
  }
  return longest;
}

void RunTimedTries(const TimedTryCase &c, int cpus, int loopers) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTimeout = std::chrono::milliseconds(100);
  PinnedMutex(cpus);
  Watchdog watchdog(c.what, std::chrono::seconds(30));
  Clock::duration turn{};  // measured in the first run
  for (int run = 0; run < 20; ++run) {
    Mutex mutex;
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < loopers; ++i) {
      threads.emplace_back([&] {
        started.fetch_add(1);
        while (!stop.load(std::memory_order_relaxed)) {
          if (c.loop(mutex)) c.drop(mutex);
        }
      });
    }
    WaitUntil([&] { return started.load() == loopers; });
    if (run == 0) turn = LongestTurn();
    const Clock::time_point start = Clock::now();
    const bool taken = c.timed(mutex, kTimeout);
    const Clock::duration took = Clock::now() - start;
    if (taken) c.undo(mutex);
    stop.store(true);
    for (std::thread &t : threads) t.join();
    const Clock::duration allowed = kTimeout + std::chrono::milliseconds(25) + 3 * turn;
    if (took > allowed) {
      std::fprintf(stderr, "%s, run %d: returned after %.1f ms (%s), allowed %.1f ms\n", c.what,
                   run, std::chrono::duration<double, std::milli>(took).count(),
                   taken ? "taken" : "not taken",
                   std::chrono::duration<double, std::milli>(allowed).count());
      std::_Exit(1);
    }
    watchdog.Progress();
  }
  std::_Exit(0);
}

const TimedTryCase kTimedTryCases[] = {
    {"try_lock_for beside try_lock_shared", TryLockShared, UnlockShared, TimedLock, Unlock},
    {"try_lock_shared_for beside try_lock_shared", TryLockShared, UnlockShared, TimedLockShared,
     UnlockShared},
    {"try_lock_for beside try_lock", TryLock, Unlock, TimedLock, Unlock},
    {"try_lock_shared_for beside try_lock", TryLock, Unlock, TimedLockShared, UnlockShared},
};

TEST(OneCpuDeathTest, TimedTriesReturnByTheirDeadline) {
  for (const TimedTryCase &c : kTimedTryCases) {
    EXPECT_EXIT(RunTimedTries(c, 1, 1), testing::ExitedWithCode(0), "") << c.what;
  }
}

// Beside four loopers on two CPUs (the several-processor policy).
TEST(TwoCpuDeathTest, TimedTriesReturnByTheirDeadline) {
  for (const TimedTryCase &c : kTimedTryCases) {
    EXPECT_EXIT(RunTimedTries(c, 2, 4), testing::ExitedWithCode(0), "") << c.what;
  }
}

// How often a wait gives up the processor per look at the record. Each
// case starts from a record state set directly, runs one operation on this
// thread alone, and lets the state change (to idle) at the k-th yield: an
// operation that yields once per failed look then returns after exactly
// `yields` yields in all; one that yields twice per look makes more.
struct YieldCountCase {
  const char *what;
  State start;
  int changeAt;  // the yield at which the record becomes idle; 0: never
  bool (*operation)(rwlock::SharedSpinMutex &);
  bool result;
  int yieldsOnOneCpu, yieldsOnTwo;
};

bool AcquireReadOp(Mutex &m) RWLOCK_ACQUIRE_SHARED(m) {
  RWLockAcquireRead(m.native_handle());
  return true;
}
bool TryUpgradeOp(Mutex &m) RWLOCK_REQUIRES_SHARED(m) {
  return RWLockTryUpgrade(m.native_handle()) != 0;
}
bool TimedSharedOp(Mutex &m) { return m.try_lock_shared_for(std::chrono::hours(1)); }
bool TimedOp(Mutex &m) { return m.try_lock_for(std::chrono::hours(1)); }
// As many failed tries in a row as make one yield on several processors.
bool ManyFailedTryReads(Mutex &m) {
  bool taken = false;
  for (int i = 0; i < RWLOCK_FAILED_TRIES_PER_YIELD; ++i) taken = taken || TryRead(m);
  return taken;
}

void CountYields(const YieldCountCase &c, int cpus) {
  rwlock::SharedSpinMutex &mutex = PinnedMutex(cpus);
  RWLock *const lock = mutex.native_handle();
  Watchdog watchdog(c.what, std::chrono::seconds(10));
  Set(lock, c.start);
  int yields = 0;
  {
    OnEveryYield step([&] {
      if (++yields == c.changeAt) Set(lock, kIdle);
    });
    CHILD_CHECK(c.operation(mutex) == c.result);
  }
  const int expected = cpus == 1 ? c.yieldsOnOneCpu : c.yieldsOnTwo;
  if (yields != expected) {
    std::fprintf(stderr, "%s: %d yields, expected %d\n", c.what, yields, expected);
    std::_Exit(1);
  }
  std::_Exit(0);
}

TEST(OneCpuDeathTest, WaitsYieldOncePerLook) {
  RWLOCK_SKIP_IF_CHECKED("sets the record's fields directly");
  const YieldCountCase cases[] = {
      {"AcquireRead behind a writer", kWriting, 5, AcquireReadOp, true, 5, 5},
      {"try_lock_shared_for behind a writer", kWriting, 5, TimedSharedOp, true, 5, 5},
      {"try_lock_for behind readers", Reading(2), 5, TimedOp, true, 5, 5},
      {"a failed TryAcquireRead", kWriting, 0, TryRead, false, 1, 0},
      {"a failed TryAcquireWrite", Reading(1), 0, TryWrite, false, 1, 0},
      {"a failed try_lock_shared", Pending(1), 0, TryLockShared, false, 1, 0},
      {"a failed try_lock", kWriting, 0, TryLock, false, 1, 0},
      {"a failed TryUpgrade", Reading(2), 0, TryUpgradeOp, false, 1, 0},
      {"a TryAcquireRead that succeeds", kIdle, 0, TryRead, true, 0, 0},
      {"RWLOCK_FAILED_TRIES_PER_YIELD failed TryAcquireReads", kWriting, 0, ManyFailedTryReads,
       false, RWLOCK_FAILED_TRIES_PER_YIELD, 1},
  };
  for (const YieldCountCase &c : cases) {
    EXPECT_EXIT(CountYields(c, 1), testing::ExitedWithCode(0), "") << c.what << " on one CPU";
    EXPECT_EXIT(CountYields(c, 2), testing::ExitedWithCode(0), "") << c.what << " on two CPUs";
  }
}

}  // namespace
