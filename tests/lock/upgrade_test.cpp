// When an upgrade keeps its read hold and when it gives it up, told by
// RWLockUpgradeReport: it gives up only for a writer's claim on its lock,
// for another upgrade already waiting on the same lock, or for a table of
// waiting upgrades with no free place in its lock's group; upgrades waiting
// on other locks never make it give up otherwise. Each step waits for a
// state the test can see (a helper that has yielded is waiting; a record
// look under the guard).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "rwlock/rwlock.h"
#include "rwlock/upgrade_table.h"
#include "rwlock/wait_policy.h"
#include "support/test_support.h"

namespace {

using namespace rwlock_test;
using rwlock::internal::kUpgradePlacesPerGroup;
using rwlock::internal::UpgradeGroupOf;

// Locks 64 records apart in memory.
constexpr int kStride = 64;
constexpr int kNeighbours = 4;

// Records enough for every group of the table of waiting upgrades to be met
// many times over.
constexpr int kPoolSize = 1 << 14;
RWLock pool[kPoolSize];

// `count` initialized locks of the pool whose waiting upgrades share one
// group of places in the table.
std::vector<RWLock *> SameGroup(int count) {
  std::vector<RWLock *> found{&pool[0]};
  for (int i = 1; i < kPoolSize && static_cast<int>(found.size()) < count; ++i)
    if (UpgradeGroupOf(&pool[i]) == UpgradeGroupOf(&pool[0])) found.push_back(&pool[i]);
  for (RWLock *lock : found) RWLockInit(lock);
  return found;
}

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
    RWLockAssertReaderHeld(lock_);  // taken by the constructor, on this thread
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
  // Locks apart in memory, and locks whose entries share one group.
  std::vector<RWLock *> apart;
  for (int i = 0; i < kNeighbours; ++i) apart.push_back(At(i));
  const std::vector<RWLock *> lists[] = {apart, SameGroup(kNeighbours)};
  for (const std::vector<RWLock *> &list : lists) {
    ASSERT_EQ(static_cast<int>(list.size()), kNeighbours);
    std::vector<std::unique_ptr<WaitingUpgrade>> waiting;
    for (RWLock *lock : list) waiting.push_back(std::make_unique<WaitingUpgrade>(lock));
    // Every one waits at once, each beside the others; they finish in the
    // reverse order of their start, each with its read hold kept.
    for (int i = kNeighbours - 1; i >= 0; --i) EXPECT_EQ(waiting[i]->Finish(), 1) << "lock " << i;
    for (RWLock *lock : list) EXPECT_EQ(Look(lock), kIdle);
  }
}

// Fills the group of places of one lock with waiting upgrades of other
// locks, then upgrades that lock from two read holds at once. With no room
// to wait seen, both give up their read holds and take the write hold in
// turn; the other locks' upgrades keep theirs. Returns what went wrong, or
// "".
std::string TwoUpgradesBesideAFullGroup() {
  const std::vector<RWLock *> locks = SameGroup(1 + kUpgradePlacesPerGroup);
  if (static_cast<int>(locks.size()) != 1 + kUpgradePlacesPerGroup)
    return "too few locks of one group in the pool";
  RWLock *const lock = locks[0];
  std::vector<std::unique_ptr<WaitingUpgrade>> others;
  for (size_t i = 1; i < locks.size(); ++i)
    others.push_back(std::make_unique<WaitingUpgrade>(locks[i]));

  std::atomic<int> reading{0};
  std::atomic<int32_t> kept{0};
  std::atomic<int> sole{0};
  auto upgradeOnce = [&] {
    RWLockAcquireRead(lock);
    reading.fetch_add(1);
    WaitUntil([&] { return reading.load() == 2; });
    kept.fetch_add(RWLockUpgradeReport(lock));
    if (Look(lock) == kWriting) sole.fetch_add(1);
    RWLockRelease(lock);
  };
  {
    Helper first(upgradeOnce);
    Helper second(upgradeOnce);
  }
  std::string wrong;
  if (sole.load() != 2) wrong += " an upgrade returned without the lock to itself;";
  if (kept.load() != 0) wrong += " an upgrade kept its read hold with no room to wait seen;";
  if (!(Look(lock) == kIdle)) wrong += " the lock is not idle;";
  for (size_t i = others.size(); i-- > 0;)
    if (others[i]->Finish() != 1) wrong += " an upgrade of another lock gave up its read hold;";
  for (RWLock *l : locks)
    if (!(Look(l) == kIdle)) wrong += " another lock is not idle;";
  return wrong;
}

TEST_F(Upgrade, TwoUpgradesOfALockWhoseGroupOtherLocksFillBothReturn) {
  EXPECT_EQ(TwoUpgradesBesideAFullGroup(), "");
}

// The sole read hold, with no claim: converted at once, without a yield,
// and reported kept.
TEST_F(Upgrade, TheSoleReadHoldIsConvertedAtOnce) {
  struct Case {
    const char *call;
    int32_t (*upgrade)(RWLock *);
  };
  const Case cases[] = {
      {"RWLockUpgrade",
       [](RWLock *l) RWLOCK_RELEASE_SHARED(l) RWLOCK_ACQUIRE(l) -> int32_t {
         RWLockUpgrade(l);
         return 1;
       }},
      {"RWLockUpgradeReport", RWLockUpgradeReport},
  };
  RWLock *const lock = At(0);
  for (const Case &c : cases) {
    RWLockAcquireRead(lock);
    const int yields = YieldsOnThisThread();
    EXPECT_EQ(c.upgrade(lock), 1) << c.call;
    EXPECT_EQ(YieldsOnThisThread(), yields) << c.call << " waited";
    EXPECT_EQ(Look(lock), kWriting) << c.call;
    RWLockRelease(lock);
    EXPECT_EQ(Look(lock), kIdle) << c.call;
  }
}

// Two upgrades of one lock: the one that waits first keeps its read hold;
// the later one gives its own up, claims nothing while the first waits, and
// gets the write hold after it.
// Not analysed: the ASSERT_EQ below returns with the test's read hold kept.
TEST_F(Upgrade, TheLaterOfTwoUpgradesOfOneLockMakesWay) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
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

// Not analysed: the test's read hold is taken and dropped under two tests of
// one condition, which the analysis does not relate.
TEST_F(Upgrade, BesideAClaimedWriterItReportsZeroAndTheWriterGoesFirst)
RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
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

void FullGroupOnOneCpu() {
  PinToOneCpu();
  RWLock first;
  RWLockInit(&first);
  CHILD_CHECK(RWLockChosenSpinWait() == SpinWaitSingleCpu);
  Watchdog watchdog("two upgrades beside a full group on one processor", std::chrono::seconds(20));
  const std::string wrong = TwoUpgradesBesideAFullGroup();
  if (!wrong.empty()) std::fprintf(stderr, "%s\n", wrong.c_str());
  std::_Exit(wrong.empty() ? 0 : 1);
}

TEST(UpgradeOneCpuDeathTest, TwoUpgradesBesideAFullGroupLetEveryWaiterRun) {
  EXPECT_EXIT(FullGroupOnOneCpu(), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
