// The guard's spin-waits and the one-time choice of the wait policy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "rwlock/spin_wait.hpp"
#include "rwlock/wait_policy.h"
#include "support/test_support.h"

namespace {

// ---------------------------------------------------------------------------
// The loops, step by step: the guard is freed just before the k-th attempt.

struct Counts {
  // The step callbacks below add to these fields, so a loop is judged only by how often it calls
  // each callback. The order of the calls is left to the step-string test.
  int attempts = 0;
  int pauses = 0;
  int yields = 0;
  bool operator==(const Counts &o) const {
    return attempts == o.attempts && pauses == o.pauses && yields == o.yields;
  }
};

std::ostream &operator<<(std::ostream &out, const Counts &c) {
  return out << "{attempts " << c.attempts << ", pauses " << c.pauses << ", yields " << c.yields
             << "}";
}

// The attempt callback succeeds when its running count reaches k, which ends the loop with
// attempts equal to k. k must be at least 1: the first attempt already counts as 1, so a smaller k
// would not be met.
Counts RunMultiCpu(int k) {
  Counts c;
  rwlock::detail::SpinWaitMultiCpuLoop(
      RWLOCK_SPIN_CYCLE, [&] { return ++c.attempts == k; }, [&] { ++c.pauses; },
      [&] { ++c.yields; });
  return c;
}

// This loop is given no pause callback, so pauses keeps its initial 0.
Counts RunSingleCpu(int k) {
  Counts c;
  rwlock::detail::SpinWaitSingleCpuLoop([&] { return ++c.attempts == k; }, [&] { ++c.yields; });
  return c;
}

TEST(SpinWait, MultiCpuPausesBeforeEveryAttemptAndYieldsOnceEveryTwenty) {
  // k attempts, k pauses, k / 20 yields.
  for (const int k : {1, 2, 19, 20, 21, 39, 40, 41, 100}) {
    // The division drops the remainder: 19 gives 0 yields, 20 and 39 give 1, 40 and 41 give 2, and
    // 100 gives 5. The 20 is written out here, so changing RWLOCK_SPIN_CYCLE means changing this
    // expectation too.
    EXPECT_EQ(RunMultiCpu(k), (Counts{k, k, k / 20})) << "guard freed before attempt " << k;
  }
}

TEST(SpinWait, MultiCpuYieldsRightBeforeTheTwentiethAttempt) {
  // The yield sits between the 20th pause and the 20th attempt.
  std::vector<char> steps;
  int attempts = 0;
  rwlock::detail::SpinWaitMultiCpuLoop(
      RWLOCK_SPIN_CYCLE,
      [&] {
        steps.push_back('a');
        // Stopping at 21 rather than 20 lets one more round run after the yield, which shows that
        // the loop goes back to plain pause and attempt.
        return ++attempts == 21;
      },
      [&] { steps.push_back('p'); }, [&] { steps.push_back('y'); });
  std::string expected;
  // Nineteen plain rounds, then the round with the yield, then the successful one: 38 + 3 + 2 = 43
  // steps.
  for (int i = 1; i <= 19; ++i) expected += "pa";
  expected +=
      "pya"
      "pa";
  EXPECT_EQ(std::string(steps.begin(), steps.end()), expected);
}

TEST(SpinWait, SingleCpuYieldsBeforeEveryAttemptAndNeverPauses) {
  for (const int k : {1, 2, 5, 40}) {
    EXPECT_EQ(RunSingleCpu(k), (Counts{k, 0, k})) << "guard freed before attempt " << k;
  }
}

// ---------------------------------------------------------------------------
// The real routines on a held guard, freed by the n-th yield.

RWLock heldLock;

TEST(SpinWait, RealRoutinesReturnHoldingTheGuardOnceItIsFree) {
  RWLockInit(&heldLock);  // the policy is chosen before the services are swapped
  struct Case {
    RWLockSpinWaitFn routine;
    // Both the yield at which the guard is freed and the exact number of yields expected.
    int yields;
  };
  for (const Case c : {Case{SpinWaitMultiCpu, 1}, Case{SpinWaitMultiCpu, 3},
                       Case{SpinWaitSingleCpu, 1}, Case{SpinWaitSingleCpu, 4}}) {
    int yieldsSeen = 0;
    {
      // The inner block ends this object's life before the checks, so the release further down is
      // not seen by the callback.
      const rwlock_test::OnEveryYield freeOnNth([&] {
        // The equality test frees the guard once only, even if the routine yields again after
        // that.
        if (++yieldsSeen == c.yields) RWLockGuardRelease(&heldLock);
      });
      // The routine must meet a busy guard. Only the yield callback frees it, so a routine that
      // never yielded would not return.
      ASSERT_TRUE(RWLockGuardTryAcquire(&heldLock));
      c.routine(&heldLock);
    }
    EXPECT_EQ(yieldsSeen, c.yields);
    EXPECT_EQ(heldLock.guard.load(), 1) << "returns holding the guard";
    // The routine came back with the guard held; without this release the next case's try would
    // fail.
    RWLockGuardRelease(&heldLock);
  }
}

// ---------------------------------------------------------------------------
// The choice, each in a fresh process: counts and ids the system reports,
// queries counted.

struct Fake {
  uint32_t processors;
  uint32_t platformId;
  bool versionFails;
};
Fake fake;
// These are atomic because the concurrent test may reach the fakes from several threads. Nothing
// resets them: each scenario runs in its own child process and so counts from zero.
std::atomic<int> systemQueries{0};
std::atomic<int> versionQueries{0};
std::atomic<uint32_t> versionSizeSeen{0};
std::atomic<bool> spinRoutineSetBeforeVersionQuery{false};

void FakeGetSystemInfo(rwlock::platform::SystemInfo *info) {
  systemQueries.fetch_add(1);
  info->dwNumberOfProcessors = fake.processors;
}

// The query is counted before it can fail, so a failing one still counts as one. On failure
// dwPlatformId is left unwritten.
bool FakeGetVersionExA(rwlock::platform::VersionInfo *info) {
  versionQueries.fetch_add(1);
  versionSizeSeen.store(info->dwOSVersionInfoSize);
  spinRoutineSetBeforeVersionQuery.store(RWLockChosenSpinWait() != nullptr);
  if (fake.versionFails) return false;
  info->dwPlatformId = fake.platformId;
  return true;
}

// Starts from the real services and replaces just the two queries, so yields still reach the
// system. The fake values are stored before the swap, so a query through the new services finds
// them in place.
void InstallFake(Fake f) {
  fake = f;
  rwlock::platform::Services services = rwlock::platform::RealServices();
  services.getSystemInfo = FakeGetSystemInfo;
  services.getVersionExA = FakeGetVersionExA;
  rwlock::platform::SwapServicesForTesting(services);
}

struct Choice {
  Fake system;
  RWLockSpinWaitFn spin;
  RWLockYieldFn yield;
};

void ChooseAndCheck(const Choice &c) {
  InstallFake(c.system);
  // A policy already present in this process would make the query counts below meaningless.
  CHILD_CHECK(RWLockChosenSpinWait() == nullptr && RWLockChosenYield() == nullptr);
  RWLock first{}, second{};
  RWLockInit(&first);
  CHILD_CHECK(RWLockChosenSpinWait() == c.spin);
  CHILD_CHECK(RWLockChosenYield() == c.yield);
  CHILD_CHECK(systemQueries.load() == 1 && versionQueries.load() == 1);
  // The size of the Win32 OSVERSIONINFOA structure: five 4-byte fields and 128 characters.
  CHILD_CHECK(versionSizeSeen.load() == 148);
  CHILD_CHECK(spinRoutineSetBeforeVersionQuery.load());
  // Later initializations, of the same record or another, reset the record
  // and make no query.
  RWLockAcquireWrite(&first);
  // Initializing while the write hold is still in place shows that the writer field is cleared,
  // not merely found at zero.
  RWLockInit(&first);
  RWLockInit(&second);
  CHILD_CHECK(first.writer == 0);
  CHILD_CHECK(systemQueries.load() == 1 && versionQueries.load() == 1);
  CHILD_CHECK(RWLockChosenSpinWait() == c.spin && RWLockChosenYield() == c.yield);
  std::_Exit(0);
}

// GoogleTest runs suites whose names end in DeathTest first, so this one comes before the SpinWait
// tests, one of which chooses a policy in the parent process.
TEST(PolicyChoiceDeathTest, FromProcessorCountAndPlatformId) {
  // Only a count of exactly 1 selects the single-processor routine; 0 goes with the larger counts.
  // Only platform id 1 from a successful query selects YieldSleep0, so the last row gets
  // YieldSwitchThread despite its id.
  const Choice choices[] = {
      {{0, 2, false}, SpinWaitMultiCpu, YieldSwitchThread},
      {{1, 2, false}, SpinWaitSingleCpu, YieldSwitchThread},
      {{2, 2, false}, SpinWaitMultiCpu, YieldSwitchThread},
      {{15, 2, false}, SpinWaitMultiCpu, YieldSwitchThread},
      {{2, 1, false}, SpinWaitMultiCpu, YieldSleep0},
      {{1, 1, false}, SpinWaitSingleCpu, YieldSleep0},
      {{2, 0, false}, SpinWaitMultiCpu, YieldSwitchThread},
      {{1, 0, false}, SpinWaitSingleCpu, YieldSwitchThread},
      {{2, 3, false}, SpinWaitMultiCpu, YieldSwitchThread},
      {{2, 1, true}, SpinWaitMultiCpu, YieldSwitchThread},  // failed version query
  };
  for (const Choice &c : choices) {
    EXPECT_EXIT(ChooseAndCheck(c), testing::ExitedWithCode(0), "")
        << c.system.processors << " processors, platform id " << c.system.platformId
        << (c.system.versionFails ? ", version query failing" : "");
  }
}

// A lock operation that meets a busy guard before any RWLockInit chooses the
// policy then, instead of calling through an unset routine pointer.
RWLock busyBeforeInit;
bool FreeBusyOnYield() {
  RWLockGuardRelease(&busyBeforeInit);
  return true;
}

void OperationBeforeInit() {
  InstallFake({2, 2, false});
  // This set is built from the real services again, so both query fakes have to be repeated beside
  // the new yield.
  rwlock::platform::Services services = rwlock::platform::RealServices();
  services.getSystemInfo = FakeGetSystemInfo;
  services.getVersionExA = FakeGetVersionExA;
  services.switchToThread = FreeBusyOnYield;
  rwlock::platform::SwapServicesForTesting(services);
  CHILD_CHECK(RWLockGuardTryAcquire(&busyBeforeInit));  // another holder, in effect
  // The guard is busy and its only release is in FreeBusyOnYield, so this call returns only after
  // a policy has been chosen and its yield has run.
  RWLockAcquireRead(&busyBeforeInit);
  CHILD_CHECK(RWLockChosenSpinWait() == SpinWaitMultiCpu);
  CHILD_CHECK(RWLockChosenYield() == YieldSwitchThread);
  CHILD_CHECK(busyBeforeInit.readers == 1);
  CHILD_CHECK(systemQueries.load() == 1 && versionQueries.load() == 1);
  std::_Exit(0);
}

TEST(PolicyChoiceDeathTest, LockOperationBeforeTheFirstInitChoosesThePolicy) {
  EXPECT_EXIT(OperationBeforeInit(), testing::ExitedWithCode(0), "");
}

// Several threads making the first choice at once: one choice, one query of
// each kind, and every thread sees both routine pointers set when its call returns.
void ConcurrentFirstInits() {
  InstallFake({1, 1, false});
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // Each thread gets its own lock, so the policy choice is what they contend for.
  RWLock locks[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      // Holds every thread until all eight have started, so that the first calls overlap as much
      // as possible.
      while (ready.load() < kThreads) {
      }
      RWLockInit(&locks[i]);
      // Checked by each thread right after its own call, so one that returned while another was
      // still choosing would not be counted as good.
      if (RWLockChosenSpinWait() == SpinWaitSingleCpu && RWLockChosenYield() == YieldSleep0)
        good.fetch_add(1);
    });
  }
  for (std::thread &t : threads) t.join();
  CHILD_CHECK(good.load() == kThreads);
  CHILD_CHECK(systemQueries.load() == 1 && versionQueries.load() == 1);
  std::_Exit(0);
}

TEST(PolicyChoiceDeathTest, ConcurrentFirstInitsMakeOneChoice) {
  EXPECT_EXIT(ConcurrentFirstInits(), testing::ExitedWithCode(0), "");
}

// Each policy, chosen in a fresh process, carries a contended workload to
// its end: exclusion holds and nobody is left waiting.
void ContendedRunUnder(Fake system, RWLockSpinWaitFn spin, RWLockYieldFn yield) {
  InstallFake(system);
  static RWLock lock;
  RWLockInit(&lock);
  CHILD_CHECK(RWLockChosenSpinWait() == spin && RWLockChosenYield() == yield);
  constexpr int kThreads = 3;
  constexpr int kRounds = 3000;
  // A plain long, so an increment lost to two writers at once would leave it short of the expected
  // total.
  static long counter = 0;  // written under the write hold only
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // One round in four reads. Adding t shifts the pattern, so the threads do not all read in
        // the same round.
        if ((i + t) % 4 == 0) {
          RWLockAcquireRead(&lock);
          // Readers look at inside without adding to it, so readers sharing the lock are not taken
          // for an overlap.
          if (inside.load() != 0) overlaps.fetch_add(1);
          RWLockReleaseRead(&lock);
          continue;
        }
        RWLockAcquireWrite(&lock);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ++counter;
        // Must come before the release, or the next holder could still see this writer inside and
        // report a false overlap.
        inside.fetch_sub(1);
        RWLockReleaseWrite(&lock);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  // Counts the write rounds by the same rule as the threads: 2250 of each thread's 3000, 6750 in
  // all.
  long writes = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i) writes += (i + t) % 4 != 0;
  CHILD_CHECK(overlaps.load() == 0);
  CHILD_CHECK(counter == writes);
  std::_Exit(0);
}

TEST(PolicyChoiceDeathTest, EveryPolicyCarriesAContendedRun) {
  // Covers the four pairings of the two spin routines with the two yields.
  const Choice choices[] = {
      {{1, 1, false}, SpinWaitSingleCpu, YieldSleep0},
      {{1, 2, false}, SpinWaitSingleCpu, YieldSwitchThread},
      {{2, 1, false}, SpinWaitMultiCpu, YieldSleep0},
      {{2, 2, false}, SpinWaitMultiCpu, YieldSwitchThread},
  };
  for (const Choice &c : choices) {
    EXPECT_EXIT(ContendedRunUnder(c.system, c.spin, c.yield), testing::ExitedWithCode(0), "")
        << c.system.processors << " processors, platform id " << c.system.platformId;
  }
}

}  // namespace
