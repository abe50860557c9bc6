// Operations that wait for other holders, driven step by step with helper
// threads: each step waits for a state the test can see (a helper that has
// yielded is waiting; a record look under the guard), never for time.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "rwlock/rwlock.h"
#include "support/test_support.h"

namespace {

using namespace rwlock_test;  // State and its named values, Look, Helper, ...

// The tests marked RWLOCK_NO_THREAD_SAFETY_ANALYSIS below play several
// holders from the test thread, or drop holds that a helper thread took (or
// take holds a helper drops), on purpose: the analysis follows the holds of
// one thread in one function. The helpers' tasks are annotated with what
// they leave behind.

class Waiting : public testing::Test {
 protected:
  void SetUp() override { RWLockInit(&lock); }
  RWLock lock{};
  Watchdog watchdog{testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// Not analysed: the test thread takes two read holds, and drops the write
// hold a helper took.
TEST_F(Waiting, WriterClaimsAtOnceThenWaitsForReadHoldsToDrain) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_SKIP_IF_CHECKED("the test thread takes two read holds");
  RWLockAcquireRead(&lock);
  RWLockAcquireRead(&lock);
  Helper writer([&]() RWLOCK_ACQUIRE(lock) { RWLockAcquireWrite(&lock); });
  writer.WaitUntilWaiting();
  EXPECT_EQ(Look(&lock), Pending(2));
  EXPECT_EQ(RWLockTryAcquireRead(&lock), 0);
  EXPECT_EQ(RWLockTryAcquireWrite(&lock), 0);
  EXPECT_EQ(Look(&lock), Pending(2)) << "failed tries leave no trace";

  Helper reader([&]() RWLOCK_ACQUIRE_SHARED(lock) { RWLockAcquireRead(&lock); });
  reader.WaitUntilWaiting();

  RWLockReleaseRead(&lock);
  writer.WaitUntilWaiting();  // still waiting for the second hold
  EXPECT_FALSE(writer.done());
  EXPECT_EQ(Look(&lock), Pending(1));

  RWLockReleaseRead(&lock);
  writer.Join();
  EXPECT_EQ(Look(&lock), kWriting);
  reader.WaitUntilWaiting();
  EXPECT_FALSE(reader.done()) << "a waiting reader gets in only after the writer";

  RWLockReleaseWrite(&lock);
  reader.Join();
  EXPECT_EQ(Look(&lock), Reading(1));
}

// Not analysed: the test thread drops the write hold a helper took.
TEST_F(Waiting, WritersWaitForEachOther) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_SKIP_IF_CHECKED("the test thread drops the write hold a helper took");
  RWLockAcquireWrite(&lock);
  Helper second([&]() RWLOCK_ACQUIRE(lock) { RWLockAcquireWrite(&lock); });
  second.WaitUntilWaiting();
  EXPECT_EQ(Look(&lock), kWriting);
  RWLockRelease(&lock);
  second.Join();
  EXPECT_EQ(Look(&lock), kWriting);
  RWLockReleaseWrite(&lock);
}

// Not analysed: the test thread drops the write hold a helper took.
TEST_F(Waiting, ReleaseDropsAReadHoldWhileAWriterWaits) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_SKIP_IF_CHECKED("the test thread drops the write hold a helper took");
  RWLockAcquireRead(&lock);
  Helper writer([&]() RWLOCK_ACQUIRE(lock) { RWLockAcquireWrite(&lock); });
  writer.WaitUntilWaiting();
  RWLockRelease(&lock);  // drops the read hold, leaves the claim
  writer.Join();
  EXPECT_EQ(Look(&lock), kWriting);
  RWLockRelease(&lock);
  EXPECT_EQ(Look(&lock), kIdle);
}

// Not analysed: the test thread takes two read holds, the second by a try
// in EXPECT_EQ.
TEST_F(Waiting, KillWaitsForIdleAndKeepsNobodyOut) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_SKIP_IF_CHECKED("the test thread takes two read holds");
  RWLockAcquireRead(&lock);
  Helper killer([&] { RWLockKill(&lock); });
  EXPECT_EQ(RWLockTryAcquireRead(&lock), 1) << "a waiting kill claims nothing";
  RWLockReleaseRead(&lock);
  EXPECT_FALSE(killer.done()) << "a read hold remains";
  // A writer still gets in: it claims, the last read hold goes, it writes.
  Helper writer([&] {
    RWLockAcquireWrite(&lock);
    RWLockReleaseWrite(&lock);
  });
  // The killer keeps the guard busy, so the writer yields even before it
  // has claimed: wait for the claim itself.
  WaitUntil([&] { return Look(&lock) == Pending(1); });
  EXPECT_FALSE(killer.done());
  RWLockReleaseRead(&lock);
  writer.Join();
  killer.Join();
  EXPECT_EQ(lock.guard.load(), 1) << "retired";
  RWLockInit(&lock);
}

// Each operation waits at the guard of a retired lock and goes on as on an
// idle lock once RWLockInit has reset it.
struct RetiredCase {
  const char *operation;
  void (*call)(RWLock *);
  State after;
};

TEST_F(Waiting, WaitersOnARetiredLockGoOnAfterInit) {
  RWLOCK_SKIP_IF_CHECKED("the test thread resets a lock that a helper holds");
  const RetiredCase cases[] = {
      {"AcquireRead", RWLockAcquireRead, Reading(1)},
      {"AcquireWrite", RWLockAcquireWrite, kWriting},
      {"TryAcquireRead", [](RWLock *l) { EXPECT_EQ(RWLockTryAcquireRead(l), 1); }, Reading(1)},
      {"TryAcquireWrite", [](RWLock *l) { EXPECT_EQ(RWLockTryAcquireWrite(l), 1); }, kWriting},
      {"AcquireWriteMany", [](RWLock *l) { RWLockAcquireWriteMany(1, l); }, kWriting},
      {"Kill", RWLockKill, State{0, 0}},
  };
  for (const RetiredCase &c : cases) {
    SCOPED_TRACE(c.operation);
    RWLockKill(&lock);
    Helper waiter([&] { c.call(&lock); });
    waiter.WaitUntilWaiting(3);  // spinning at the busy guard yields too
    EXPECT_FALSE(waiter.done());
    RWLockInit(&lock);
    waiter.Join();
    if (c.call == RWLockKill) {
      EXPECT_EQ(lock.guard.load(), 1);
    } else {
      EXPECT_EQ(Look(&lock), c.after);
    }
    RWLockInit(&lock);
  }
}

// Not analysed: one thread takes all 65,535 read holds, by tries in
// ASSERT_EQ.
TEST_F(Waiting, ReaderAtTheLimitWaitsForAReadHoldToGo) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_SKIP_IF_CHECKED("one thread takes all 65,535 read holds");
  for (int i = 0; i < RWLOCK_MAX_READERS; ++i) ASSERT_EQ(RWLockTryAcquireRead(&lock), 1);
  Helper reader([&]() RWLOCK_ACQUIRE_SHARED(lock) { RWLockAcquireRead(&lock); });
  reader.WaitUntilWaiting();
  EXPECT_EQ(Look(&lock), Reading(RWLOCK_MAX_READERS));
  RWLockReleaseRead(&lock);
  reader.Join();
  EXPECT_EQ(Look(&lock), Reading(RWLOCK_MAX_READERS));
}

// ---------------------------------------------------------------------------
// Upgrade.

// Not analysed: the test thread takes two read holds, and drops the write
// hold the upgrader got.
TEST_F(Waiting, UpgradeWaitsForOtherReadHoldsWithoutClaiming) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_SKIP_IF_CHECKED("the test thread takes two read holds");
  RWLockAcquireRead(&lock);  // the other reader's hold
  Helper upgrader([&]() RWLOCK_ACQUIRE(lock) {
    RWLockAcquireRead(&lock);
    RWLockUpgrade(&lock);
  });
  upgrader.WaitUntilWaiting();
  EXPECT_EQ(Look(&lock), Reading(2)) << "a waiting upgrade changes nothing";
  EXPECT_EQ(RWLockTryAcquireRead(&lock), 1);
  RWLockReleaseRead(&lock);
  EXPECT_FALSE(upgrader.done());
  RWLockReleaseRead(&lock);
  upgrader.Join();
  EXPECT_EQ(Look(&lock), kWriting);
  RWLockRelease(&lock);
  EXPECT_EQ(Look(&lock), kIdle);
}

// The upgrader holds a read hold that a claiming writer waits for, while it
// would wait for the writer's flag to clear. It must give way.
// Not analysed: the test thread takes the read hold on the upgrader's behalf
// and drops the write hold the upgrader got.
TEST_F(Waiting, UpgradeThatMeetsAClaimedWriteHoldReturns) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_SKIP_IF_CHECKED("a helper upgrades a read hold the test thread took");
  std::atomic<bool> writerIn{false};
  std::atomic<bool> writerMayLeave{false};
  std::atomic<bool> upgraderIn{false};
  RWLockAcquireRead(&lock);  // the upgrader's hold, taken on its behalf
  Helper writer([&] {
    RWLockAcquireWrite(&lock);
    writerIn.store(true);
    WaitUntil([&] { return writerMayLeave.load(); });
    RWLockReleaseWrite(&lock);
  });
  writer.WaitUntilWaiting();
  ASSERT_EQ(Look(&lock), Pending(1));
  Helper upgrader([&]() RWLOCK_RELEASE_SHARED(lock) RWLOCK_ACQUIRE(lock) {
    RWLockUpgrade(&lock);
    EXPECT_FALSE(writerIn.load() && !writerMayLeave.load()) << "two exclusive holders";
    upgraderIn.store(true);
  });
  // The writer got in first: the upgrade gave up its read hold.
  WaitUntil([&] { return writerIn.load(); });
  EXPECT_FALSE(upgraderIn.load());
  writerMayLeave.store(true);
  writer.Join();
  upgrader.Join();
  EXPECT_EQ(Look(&lock), kWriting) << "the upgrader is the only holder";
  RWLockRelease(&lock);
  EXPECT_EQ(Look(&lock), kIdle);
}

// An upgrade that is already waiting for another reader, and then meets a
// writer's claim, gives way too.
// Not analysed: the test thread drops the write hold a helper took.
TEST_F(Waiting, WaitingUpgradeGivesWayToAWriterThatClaimsLater) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_SKIP_IF_CHECKED("the test thread drops the write hold a helper took");
  RWLockAcquireRead(&lock);  // a plain reader's hold, held by the test
  Helper upgrader([&]() RWLOCK_ACQUIRE(lock) {
    RWLockAcquireRead(&lock);
    RWLockUpgrade(&lock);
  });
  upgrader.WaitUntilWaiting();
  Helper writer([&] {
    RWLockAcquireWrite(&lock);
    RWLockReleaseWrite(&lock);
  });
  // The writer's claim makes the upgrader drop its read hold: only the
  // test's remains.
  WaitUntil([&] { return Look(&lock) == Pending(1); });
  RWLockReleaseRead(&lock);
  writer.Join();
  upgrader.Join();
  EXPECT_EQ(Look(&lock), kWriting);
  RWLockRelease(&lock);
}

// Two readers upgrade at once: each needs the other's read hold gone. Both
// calls return, one after the other, each as the only holder.
TEST_F(Waiting, TwoUpgradesAtOnceBothReturnAsSoleHolders) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> reading{0};
    std::atomic<int> exclusive{0};
    std::atomic<int> overlaps{0};
    auto upgradeOnce = [&] {
      RWLockAcquireRead(&lock);
      reading.fetch_add(1);
      WaitUntil([&] { return reading.load() == 2; });  // both hold a read hold
      RWLockUpgrade(&lock);
      if (exclusive.fetch_add(1) != 0) overlaps.fetch_add(1);
      if (!(Look(&lock) == kWriting)) overlaps.fetch_add(1);
      exclusive.fetch_sub(1);
      RWLockRelease(&lock);
    };
    Helper first(upgradeOnce);
    Helper second(upgradeOnce);
    first.Join();
    second.Join();
    ASSERT_EQ(overlaps.load(), 0) << "round " << round;
    ASSERT_EQ(Look(&lock), kIdle) << "round " << round;
  }
}

// ---------------------------------------------------------------------------
// How often a waiting operation yields, on one thread: each yield stands in
// for the other holders, who drop one hold while the waiter is off the
// processor. A waiter yields once per look that fails, and returns at the
// first look that succeeds.

RWLock yieldingLock;
RWLock secondLock;

struct YieldCase {
  const char *operation;
  State before;                 // of yieldingLock; secondLock starts idle
  std::function<void()> other;  // what the other holders do at each yield
  std::function<void()> call;
  int yields;
  State after;
  State secondAfter = kIdle;
};

TEST(WaitingYields, OneYieldPerFailedLookAndNoneAfterTheLast) {
  RWLOCK_SKIP_IF_CHECKED("sets the fields directly and drops holds that no thread took");
  RWLock *const l = &yieldingLock;
  // Each of these drops or takes one hold, of the other holders that Set
  // stands for or of the call itself, and says so.
  const auto dropRead = [l]() RWLOCK_RELEASE_SHARED(l) { RWLockReleaseRead(l); };
  const auto dropWrite = [l]() RWLOCK_RELEASE(l) { RWLockReleaseWrite(l); };
  const auto read = [l]() RWLOCK_ACQUIRE_SHARED(l) { RWLockAcquireRead(l); };
  const auto write = [l]() RWLOCK_ACQUIRE(l) { RWLockAcquireWrite(l); };
  const auto upgrade = [l]() RWLOCK_RELEASE_SHARED(l) RWLOCK_ACQUIRE(l) { RWLockUpgrade(l); };
  const YieldCase cases[] = {
      {"AcquireRead behind a writer", kWriting, dropWrite, read, 1, Reading(1)},
      {"AcquireWrite behind two readers", Reading(2), dropRead, write, 2, kWriting},
      {"AcquireWrite behind a writer", kWriting, dropWrite, write, 1, kWriting},
      {"Upgrade beside one other reader", Reading(2), dropRead, upgrade, 1, kWriting},
      {"AcquireWriteMany behind two readers", Reading(2), dropRead,
       [l] { RWLockAcquireWriteMany(2, &secondLock, l); }, 2, kWriting, kWriting},
      {"AcquireWriteMany behind a writer", kWriting, dropWrite,
       [l] { RWLockAcquireWriteMany(-1, &l); }, 1, kWriting},
  };
  for (const YieldCase &c : cases) {
    RWLockInit(&yieldingLock);
    RWLockInit(&secondLock);
    Set(&yieldingLock, c.before);
    int yieldsSeen = 0;
    {
      const OnEveryYield othersAct([&] {
        ++yieldsSeen;
        c.other();
      });
      c.call();
    }
    EXPECT_EQ(yieldsSeen, c.yields) << c.operation;
    EXPECT_EQ(Look(&yieldingLock), c.after) << c.operation;
    EXPECT_EQ(Look(&secondLock), c.secondAfter) << c.operation;
  }
}

}  // namespace
