// When an upgrade keeps its read hold and when it gives it up, told by
// RWLockUpgradeReport: it gives up only for a writer's claim on its lock or
// for another upgrade already waiting on the same lock; upgrades waiting on
// other locks never make it give up. Each step waits for a state the test
// can see (a helper that has yielded is waiting; a record look under the
// guard).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "rwlock/rwlock.h"
#include "rwlock/wait_policy.h"
#include "support/test_support.h"

namespace {

using namespace rwlock_test;

// Locks 64 records apart: before the upgrade kept waiting locks by
// address, these all shared one slot of its bookkeeping.
constexpr int kStride = 64;
constexpr int kNeighbours = 4;

class Upgrade : public testing::Test {
 protected:
  void SetUp() override {
    for (RWLock &l : locks) RWLockInit(&l);
  }
  RWLock *At(int i) { return &locks[i * kStride]; }

  RWLock locks[kNeighbours * kStride]{};
  Watchdog watchdog{testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// An upgrade that waits for another reader on its own lock.
class WaitingUpgrade {
 public:
  explicit WaitingUpgrade(RWLock *lock) : lock_(lock) {
    RWLockAcquireRead(lock_);  // the other reader's hold, kept by the test
    helper_ = std::make_unique<Helper>([this] {
      RWLockAcquireRead(lock_);
      report_.store(RWLockUpgradeReport(lock_));
      const State held = Look(lock_);
      writingSeen_.store(held == kWriting);
      RWLockRelease(lock_);
    });
    helper_->WaitUntilWaiting();
  }
  // Drops the other reader's hold; the upgrade then returns, and the helper
  // drops the write hold it got.
  int32_t Finish() {
    RWLockReleaseRead(lock_);
    helper_->Join();
    EXPECT_TRUE(writingSeen_.load()) << "the upgrade returned with the write hold";
    return report_.load();
  }

 private:
  RWLock *lock_;
  std::atomic<int32_t> report_{-1};
  std::atomic<bool> writingSeen_{false};
  std::unique_ptr<Helper> helper_;
};

TEST_F(Upgrade, UpgradesWaitingOnOtherLocksLeaveItsReadHold) {
  std::vector<std::unique_ptr<WaitingUpgrade>> waiting;
  for (int i = 0; i < kNeighbours; ++i) waiting.push_back(std::make_unique<WaitingUpgrade>(At(i)));
  // Every one waits at once, each beside the others; they finish in the
  // reverse order of their start, each with its read hold kept.
  for (int i = kNeighbours - 1; i >= 0; --i) EXPECT_EQ(waiting[i]->Finish(), 1) << "lock " << i;
  for (int i = 0; i < kNeighbours; ++i) EXPECT_EQ(Look(At(i)), kIdle);
}

// Two upgrades of one lock: the one that waits first keeps its read hold;
// the later one gives its own up, claims nothing while the first waits, and
// gets the write hold after it.
TEST_F(Upgrade, TheLaterOfTwoUpgradesOfOneLockMakesWay) {
  RWLock *const lock = At(0);
  std::atomic<int> order{0};
  std::atomic<int32_t> firstReport{-1}, secondReport{-1};
  std::atomic<int> firstTurn{0}, secondTurn{0};
  RWLockAcquireRead(lock);  // a plain reader, kept by the test
  Helper first([&] {
    RWLockAcquireRead(lock);
    firstReport.store(RWLockUpgradeReport(lock));
    firstTurn.store(++order);
    RWLockRelease(lock);
  });
  first.WaitUntilWaiting();
  ASSERT_EQ(Look(lock), Reading(2));
  Helper second([&] {
    RWLockAcquireRead(lock);
    secondReport.store(RWLockUpgradeReport(lock));
    secondTurn.store(++order);
    RWLockRelease(lock);
  });
  // The second has dropped its read hold and waits without a claim.
  WaitUntil([&] { return Look(lock) == Reading(2) && second.yields() > 0; });
  second.WaitUntilWaiting();
  EXPECT_EQ(Look(lock), Reading(2)) << "no claim while the first upgrade waits";
  EXPECT_FALSE(first.done());
  EXPECT_FALSE(second.done());
  RWLockReleaseRead(lock);
  first.Join();
  second.Join();
  EXPECT_EQ(firstReport.load(), 1);
  EXPECT_EQ(secondReport.load(), 0);
  EXPECT_EQ(firstTurn.load(), 1) << "the first upgrade goes first";
  EXPECT_EQ(secondTurn.load(), 2);
  EXPECT_EQ(Look(lock), kIdle);
}

// Two readers of one lock upgrade at once, with no writer about: exactly
// one of them gives up its read hold.
TEST_F(Upgrade, OfTwoSimultaneousUpgradesExactlyOneGivesUp) {
  RWLock *const lock = At(0);
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> reading{0};
    std::atomic<int> kept{0};
    auto upgradeOnce = [&] {
      RWLockAcquireRead(lock);
      reading.fetch_add(1);
      WaitUntil([&] { return reading.load() == 2; });
      kept.fetch_add(RWLockUpgradeReport(lock));
      RWLockRelease(lock);
    };
    Helper a(upgradeOnce);
    Helper b(upgradeOnce);
    a.Join();
    b.Join();
    ASSERT_EQ(kept.load(), 1) << "round " << round;
    ASSERT_EQ(Look(lock), kIdle) << "round " << round;
  }
}

// A writer's claim on the lock, met at the first look or while the upgrade
// waits: the upgrade reports 0 and the writer has the lock first.
struct ClaimCase {
  const char *what;
  bool upgradeWaitsFirst;  // another reader makes the upgrade wait before the claim
};

TEST_F(Upgrade, BesideAClaimedWriterItReportsZeroAndTheWriterGoesFirst) {
  const ClaimCase cases[] = {{"claim before the upgrade", false},
                             {"claim while the upgrade waits", true}};
  for (const ClaimCase &c : cases) {
    RWLock *const lock = At(0);
    RWLockInit(lock);
    std::atomic<int> order{0};
    std::atomic<int> writerTurn{0}, upgraderTurn{0};
    std::atomic<int32_t> report{-1};
    std::atomic<bool> reading{false}, go{false};
    std::unique_ptr<Helper> upgrader;
    if (c.upgradeWaitsFirst) {
      RWLockAcquireRead(lock);  // the other reader, kept by the test
      upgrader = std::make_unique<Helper>([&] {
        RWLockAcquireRead(lock);
        report.store(RWLockUpgradeReport(lock));
        upgraderTurn.store(++order);
        RWLockRelease(lock);
      });
      upgrader->WaitUntilWaiting();
    } else {
      // The upgrader reads first and upgrades once the writer has claimed.
      upgrader = std::make_unique<Helper>([&] {
        RWLockAcquireRead(lock);
        reading.store(true);
        WaitUntil([&] { return go.load(); });
        report.store(RWLockUpgradeReport(lock));
        upgraderTurn.store(++order);
        RWLockRelease(lock);
      });
      WaitUntil([&] { return reading.load(); });
    }
    Helper writer([&] {
      RWLockAcquireWrite(lock);
      writerTurn.store(++order);
      RWLockReleaseWrite(lock);
    });
    if (c.upgradeWaitsFirst) {
      // The claim made the upgrade drop its hold: only the test's remains.
      WaitUntil([&] { return Look(lock) == Pending(1); });
      RWLockReleaseRead(lock);
    } else {
      writer.WaitUntilWaiting();
      ASSERT_EQ(Look(lock), Pending(1)) << c.what;
      go.store(true);
    }
    writer.Join();
    upgrader->Join();
    EXPECT_EQ(report.load(), 0) << c.what;
    EXPECT_EQ(writerTurn.load(), 1) << c.what;
    EXPECT_EQ(upgraderTurn.load(), 2) << c.what;
    EXPECT_EQ(Look(lock), kIdle) << c.what;
  }
}

#if RWLOCK_TEST_CAN_PIN
// On one processor: the later of two upgrades waits for the first one's
// registration to go, yielding, so the first one and the reader it waits
// for can run. A fresh process pins itself before its first RWLockInit.
void TwoUpgradesOnOneCpu() {
  PinToOneCpu();
  static RWLock lock;
  RWLockInit(&lock);
  CHILD_CHECK(RWLockChosenSpinWait() == SpinWaitSingleCpu);
  Watchdog watchdog("two upgrades on one processor", std::chrono::seconds(10));
  for (int round = 0; round < 20; ++round) {
    RWLockAcquireRead(&lock);
    std::atomic<int32_t> firstReport{-1}, secondReport{-1};
    Helper first([&] {
      RWLockAcquireRead(&lock);
      firstReport.store(RWLockUpgradeReport(&lock));
      RWLockRelease(&lock);
    });
    first.WaitUntilWaiting();
    Helper second([&] {
      RWLockAcquireRead(&lock);
      secondReport.store(RWLockUpgradeReport(&lock));
      RWLockRelease(&lock);
    });
    second.WaitUntilWaiting();
    RWLockReleaseRead(&lock);
    first.Join();
    second.Join();
    CHILD_CHECK(firstReport.load() == 1);
    CHILD_CHECK(secondReport.load() == 0);
  }
  std::_Exit(0);
}

TEST(UpgradeOneCpuDeathTest, TheLaterUpgradeLetsTheFirstAndItsReaderRun) {
  EXPECT_EXIT(TwoUpgradesOnOneCpu(), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
