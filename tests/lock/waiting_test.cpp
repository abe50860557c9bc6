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

class Waiting : public testing::Test {
 protected:
  void SetUp() override { RWLockInit(&lock); }
  RWLock lock{};
  Watchdog watchdog{testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(Waiting, WriterClaimsAtOnceThenWaitsForReadHoldsToDrain) {
  RWLOCK_SKIP_IF_CHECKED("the test thread takes two read holds");
  RWLockAcquireRead(&lock);
  RWLockAcquireRead(&lock);
  Helper writer([&] { RWLockAcquireWrite(&lock); });
  writer.WaitUntilWaiting();
  EXPECT_EQ(Look(&lock), Pending(2));
  EXPECT_EQ(RWLockTryAcquireRead(&lock), 0);
  EXPECT_EQ(RWLockTryAcquireWrite(&lock), 0);
  EXPECT_EQ(Look(&lock), Pending(2)) << "failed tries leave no trace";

  Helper reader([&] { RWLockAcquireRead(&lock); });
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

TEST_F(Waiting, WritersWaitForEachOther) {
  RWLOCK_SKIP_IF_CHECKED("the test thread drops the write hold a helper took");
  RWLockAcquireWrite(&lock);
  Helper second([&] { RWLockAcquireWrite(&lock); });
  second.WaitUntilWaiting();
  EXPECT_EQ(Look(&lock), kWriting);
  RWLockRelease(&lock);
  second.Join();
  EXPECT_EQ(Look(&lock), kWriting);
  RWLockReleaseWrite(&lock);
}

TEST_F(Waiting, ReleaseDropsAReadHoldWhileAWriterWaits) {
  RWLOCK_SKIP_IF_CHECKED("the test thread drops the write hold a helper took");
  RWLockAcquireRead(&lock);
  Helper writer([&] { RWLockAcquireWrite(&lock); });
  writer.WaitUntilWaiting();
  RWLockRelease(&lock);  // drops the read hold, leaves the claim
  writer.Join();
  EXPECT_EQ(Look(&lock), kWriting);
  RWLockRelease(&lock);
  EXPECT_EQ(Look(&lock), kIdle);
}

TEST_F(Waiting, KillWaitsForIdleAndKeepsNobodyOut) {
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

TEST_F(Waiting, ReaderAtTheLimitWaitsForAReadHoldToGo) {
  RWLOCK_SKIP_IF_CHECKED("one thread takes all 65,535 read holds");
  for (int i = 0; i < RWLOCK_MAX_READERS; ++i) ASSERT_EQ(RWLockTryAcquireRead(&lock), 1);
  Helper reader([&] { RWLockAcquireRead(&lock); });
  reader.WaitUntilWaiting();
  EXPECT_EQ(Look(&lock), Reading(RWLOCK_MAX_READERS));
  RWLockReleaseRead(&lock);
  reader.Join();
  EXPECT_EQ(Look(&lock), Reading(RWLOCK_MAX_READERS));
}

// ---------------------------------------------------------------------------
// Upgrade.

TEST_F(Waiting, UpgradeWaitsForOtherReadHoldsWithoutClaiming) {
  RWLOCK_SKIP_IF_CHECKED("the test thread takes two read holds");
  RWLockAcquireRead(&lock);  // the other reader's hold
  Helper upgrader([&] {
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
TEST_F(Waiting, UpgradeThatMeetsAClaimedWriteHoldReturns) {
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
  Helper upgrader([&] {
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
TEST_F(Waiting, WaitingUpgradeGivesWayToAWriterThatClaimsLater) {
  RWLOCK_SKIP_IF_CHECKED("the test thread drops the write hold a helper took");
  RWLockAcquireRead(&lock);  // a plain reader's hold, held by the test
  Helper upgrader([&] {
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
  const auto dropRead = [l] { RWLockReleaseRead(l); };
  const auto dropWrite = [l] { RWLockReleaseWrite(l); };
  const YieldCase cases[] = {
      {"AcquireRead behind a writer", kWriting, dropWrite, [l] { RWLockAcquireRead(l); }, 1,
       Reading(1)},
      {"AcquireWrite behind two readers", Reading(2), dropRead, [l] { RWLockAcquireWrite(l); }, 2,
       kWriting},
      {"AcquireWrite behind a writer", kWriting, dropWrite, [l] { RWLockAcquireWrite(l); }, 1,
       kWriting},
      {"Upgrade beside one other reader", Reading(2), dropRead, [l] { RWLockUpgrade(l); }, 1,
       kWriting},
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
