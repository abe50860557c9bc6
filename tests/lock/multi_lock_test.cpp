// RWLockAcquireWriteMany and RWLockReleaseWriteMany: both calling forms,
// null entries, passes and yields, and the list limit.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rwlock/rwlock.h"
#include "support/test_support.h"

namespace {

using namespace rwlock_test;  // State and its named values, Look, Helper, ...

class MultiLock : public testing::Test {
 protected:
  void SetUp() override {
    for (RWLock &lock : locks) RWLockInit(&lock);
  }
  void ExpectAll(State state) {
    for (RWLock &lock : locks) EXPECT_EQ(Look(&lock), state) << "lock " << (&lock - locks);
  }
  RWLock locks[3]{};
  RWLock *const a = &locks[0];
  RWLock *const b = &locks[1];
  RWLock *const c = &locks[2];
  Watchdog watchdog{testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(MultiLock, ListedAndArrayFormsTakeAndDropEveryWriteHoldWithoutYielding) {
  RWLock *array[3] = {a, b, c};
  const int yields = YieldsOnThisThread();

  RWLockAcquireWriteMany(3, a, b, c);
  ExpectAll(kWriting);
  RWLockReleaseWriteMany(3, a, b, c);
  ExpectAll(kIdle);

  RWLockAcquireWriteMany(-3, array);
  ExpectAll(kWriting);
  RWLockReleaseWriteMany(-3, array);
  ExpectAll(kIdle);

  EXPECT_EQ(YieldsOnThisThread(), yields) << "idle locks take one pass and no yield";
  EXPECT_TRUE(array[0] == a && array[1] == b && array[2] == c) << "the array is not written";
  RWLockAcquireWrite(b);  // granted at once after the release
  RWLockReleaseWrite(b);
}

TEST_F(MultiLock, NullEntriesAreSkippedAndCountZeroTouchesNothing) {
  RWLock *nulls[3] = {nullptr, nullptr, nullptr};
  RWLock *mixed[5] = {nullptr, a, nullptr, c, nullptr};
  const int yields = YieldsOnThisThread();

  RWLockAcquireWriteMany(0);
  RWLockReleaseWriteMany(0);
  RWLockAcquireWriteMany(3, static_cast<RWLock *>(nullptr), static_cast<RWLock *>(nullptr),
                         static_cast<RWLock *>(nullptr));
  RWLockReleaseWriteMany(-3, nulls);
  ExpectAll(kIdle);

  RWLockAcquireWriteMany(-5, mixed);
  EXPECT_EQ(Look(a), kWriting);
  EXPECT_EQ(Look(b), kIdle);
  EXPECT_EQ(Look(c), kWriting);
  RWLockReleaseWriteMany(4, static_cast<RWLock *>(nullptr), a, static_cast<RWLock *>(nullptr), c);
  ExpectAll(kIdle);
  EXPECT_EQ(YieldsOnThisThread(), yields);
}

// Not analysed: the write holds are dropped by RWLockReleaseWriteMany, whose
// variable list the analysis cannot name.
TEST_F(MultiLock, ReleaseClearsOnlyTheWriterFlag) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_SKIP_IF_CHECKED("sets the fields directly");
  // Holds taken one by one are dropped together, and readers counts stay.
  RWLockAcquireWrite(a);
  RWLockAcquireWrite(c);
  RWLockReleaseWriteMany(2, a, c);
  ExpectAll(kIdle);
  rwlock_test::Set(b, Pending(2));
  RWLockReleaseWriteMany(1, b);
  EXPECT_EQ(Look(b), Reading(2));
}

// Not analysed: the test thread takes two read holds, and drops the write
// holds a helper took.
TEST_F(MultiLock, ClaimsIdleLocksAndWaitsForReadHoldsOnAnother) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_SKIP_IF_CHECKED("the test thread takes two read holds");
  RWLockAcquireRead(b);
  RWLockAcquireRead(b);
  Helper acquirer([&] { RWLockAcquireWriteMany(3, a, b, c); });
  acquirer.WaitUntilWaiting();  // yields between passes
  EXPECT_EQ(Look(a), kWriting);
  EXPECT_EQ(Look(b), Pending(2));
  EXPECT_EQ(Look(c), kWriting);
  EXPECT_EQ(RWLockTryAcquireRead(b), 0);
  Helper reader([&]() RWLOCK_ACQUIRE_SHARED(b) { RWLockAcquireRead(b); });
  reader.WaitUntilWaiting();
  RWLockReleaseRead(b);
  acquirer.WaitUntilWaiting();
  EXPECT_FALSE(acquirer.done());
  RWLockReleaseRead(b);
  acquirer.Join();
  ExpectAll(kWriting);
  EXPECT_FALSE(reader.done());
  RWLockReleaseWriteMany(3, a, b, c);
  reader.Join();
  EXPECT_EQ(Look(b), Reading(1));
}

TEST_F(MultiLock, KeepsItsClaimsWhileAnotherWriterHoldsOneLock) {
  RWLOCK_SKIP_IF_CHECKED("the test thread drops the write holds a helper took");
  ASSERT_EQ(RWLockTryAcquireWrite(b), 1);
  RWLockAssertHeld(b);  // the try above took it: the analysis does not see a try in ASSERT_EQ
  RWLock *array[3] = {a, b, c};
  Helper acquirer([&] { RWLockAcquireWriteMany(-3, array); });
  acquirer.WaitUntilWaiting();
  EXPECT_EQ(Look(a), kWriting) << "claimed and kept";
  EXPECT_EQ(Look(c), kWriting) << "the pass goes on past the busy lock";
  EXPECT_EQ(RWLockTryAcquireWrite(a), 0);
  RWLockReleaseWrite(b);
  acquirer.Join();
  ExpectAll(kWriting);
  RWLockReleaseWriteMany(-3, array);
  ExpectAll(kIdle);
}

TEST_F(MultiLock, ThreeHundredEntriesAreAllowed) {
  std::vector<RWLock> many(RWLOCK_MAX_MANY);
  std::vector<RWLock *> entries;
  for (RWLock &lock : many) {
    RWLockInit(&lock);
    entries.push_back(&lock);
  }
  entries[17] = nullptr;
  RWLockAcquireWriteMany(-RWLOCK_MAX_MANY, entries.data());
  for (size_t i = 0; i < many.size(); ++i)
    ASSERT_EQ(Look(&many[i]), i == 17 ? kIdle : kWriting) << i;
  RWLockReleaseWriteMany(-RWLOCK_MAX_MANY, entries.data());
  for (RWLock &lock : many) ASSERT_EQ(Look(&lock), kIdle);
}

// Many locks and a list of them, with a null entry at every seventh
// position (the first of them at position 3).
class LockList {
 public:
  explicit LockList(std::size_t count) : locks_(new RWLock[count]), entries_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      RWLockInit(&locks_[i]);
      entries_[i] = i % 7 == 3 ? nullptr : &locks_[i];
    }
  }
  std::size_t size() const { return entries_.size(); }
  RWLock *const *entries() const { return entries_.data(); }
  RWLock *lock(std::size_t i) { return &locks_[i]; }  // also behind a null entry
  bool listed(std::size_t i) const { return entries_[i] != nullptr; }
  // The first position whose lock is not in `state`, or size().
  std::size_t FirstNotIn(State state, std::size_t from = 0) {
    for (std::size_t i = from; i < size(); ++i)
      if (!(Look(&locks_[i]) == (listed(i) ? state : kIdle))) return i;
    return size();
  }

 private:
  std::unique_ptr<RWLock[]> locks_;
  std::vector<RWLock *> entries_;
};

// The listed form with N arguments, entries[0] to entries[N - 1].
template <std::size_t... I>
void ReleaseListed(RWLock *const *entries, std::index_sequence<I...>) {
  RWLockReleaseWriteMany(static_cast<int32_t>(sizeof...(I)), entries[I]...);
}
template <std::size_t... I>
void AcquireListed(RWLock *const *entries, std::index_sequence<I...>) {
  RWLockAcquireWriteMany(static_cast<int32_t>(sizeof...(I)), entries[I]...);
}
template <std::size_t N>
void ReleaseListedN(RWLock *const *entries) {
  ReleaseListed(entries, std::make_index_sequence<N>{});
}
template <std::size_t N>
void AcquireListedN(RWLock *const *entries) {
  AcquireListed(entries, std::make_index_sequence<N>{});
}

struct ReleaseCase {
  std::size_t count;
  void (*release)(RWLock *const *entries);  // null: the array form
};

// Calls `release` on the list's write holds with every listed lock's guard
// held, so that the release waits at each in turn; each yield it makes while
// it waits lets the test look at every lock and free the guard of the lock
// the release must be at: the highest-placed listed lock not yet released.
// Any other order shows up in the looks.
// Not analysed: it takes the write holds one by one, in a loop and only for
// the listed locks, for the release under test to drop.
void CheckReleaseOrder(const ReleaseCase &c) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  const std::string label = std::to_string(c.count) + (c.release ? " listed" : " in an array");
  LockList list(c.count);
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list.listed(i)) RWLockAcquireWrite(list.lock(i));
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list.listed(i)) list.lock(i)->guard.store(1);

  std::size_t listedCount = 0;
  for (std::size_t i = 0; i < list.size(); ++i) listedCount += list.listed(i) ? 1 : 0;
  std::size_t next = list.size();  // the lock the release must be at
  std::size_t freed = 0;
  std::string wrong;
  auto moveDown = [&] {
    do --next;
    while (!list.listed(next));
  };
  moveDown();
  {
    const OnEveryYield look([&] {
      // Only this thread runs, and the release holds no guard while it
      // waits: the fields can be read as they stand.
      if (wrong.empty() && freed == listedCount) wrong = "a wait after the last lock";
      for (std::size_t i = 0; i < list.size() && wrong.empty(); ++i) {
        const uint8_t expected = list.listed(i) && i <= next ? 1 : 0;
        if (list.lock(i)->writer != expected)
          wrong = "waiting for position " + std::to_string(next) + ", position " +
                  std::to_string(i) + " has writer " + std::to_string(list.lock(i)->writer);
      }
      if (!wrong.empty()) {  // let the release finish
        for (std::size_t i = 0; i < list.size(); ++i) list.lock(i)->guard.store(0);
        return;
      }
      list.lock(next)->guard.store(0);
      if (++freed < listedCount) moveDown();
    });
    if (c.release)
      c.release(list.entries());
    else
      RWLockReleaseWriteMany(-static_cast<int32_t>(c.count), list.entries());
  }
  EXPECT_EQ(wrong, "") << label;
  EXPECT_EQ(freed, listedCount) << label << ": one wait per listed lock";
  EXPECT_EQ(list.FirstNotIn(kIdle), list.size()) << label;
}

// Counts around the listed release's lengths (windows of up to 4 entries
// read in one walk; up to 16 entries each window is reached from the first
// argument; longer lists are split into at most 32 runs of at least 16, runs
// of more than 16 split again), and 3,000 in an array.
TEST(MultiLockRelease, DropsEveryHoldFromTheLastEntryToTheFirst) {
  const Watchdog watchdog("release order");
  const ReleaseCase cases[] = {
      {1, ReleaseListedN<1>},
      {2, ReleaseListedN<2>},
      {3, ReleaseListedN<3>},
      {4, ReleaseListedN<4>},
      {5, ReleaseListedN<5>},
      {15, ReleaseListedN<15>},
      {16, ReleaseListedN<16>},
      {17, ReleaseListedN<17>},
      {24, ReleaseListedN<24>},
      {25, ReleaseListedN<25>},
      {33, ReleaseListedN<33>},
      {256, ReleaseListedN<256>},
      {257, ReleaseListedN<257>},
      {300, ReleaseListedN<300>},
      {512, ReleaseListedN<512>},
      {513, ReleaseListedN<513>},
      {1025, ReleaseListedN<1025>},
      {1, nullptr},
      {300, nullptr},
      {3000, nullptr},
  };
  for (const ReleaseCase &c : cases) {
    // The checked build keeps at most 512 holds per thread, and the test
    // thread takes every listed lock's write hold itself.
    if (RWLOCK_CHECKED && c.count > 512) continue;
    CheckReleaseOrder(c);
  }
}

// One lock of the list is busy, at the first, a middle or the last position:
// the first pass claims every idle lock before and after it, one yield
// follows, and the next pass finishes the busy one once its holder has let
// go. Listed and array forms, up to 300 entries.
TEST(MultiLockAcquire, ABusyLockAnywhereCostsOneMorePassAndOneYield) {
  const Watchdog watchdog("acquisition with one busy lock");
  struct Case {
    std::size_t count;
    void (*acquire)(RWLock *const *entries);  // null: the array form
  };
  const Case cases[] = {{1, AcquireListedN<1>}, {3, AcquireListedN<3>}, {300, AcquireListedN<300>},
                        {1, nullptr},           {3, nullptr},           {300, nullptr}};
  const State busyStates[] = {Reading(2), kWriting};
  for (const Case &c : cases) {
    for (const State busy : busyStates) {
      for (const std::size_t at : {std::size_t{0}, c.count / 2, c.count - 1}) {
        const std::string label = std::to_string(c.count) + (c.acquire ? " listed" : " array") +
                                  ", busy at " + std::to_string(at) +
                                  (busy == kWriting ? " (writer)" : " (readers)");
        LockList list(c.count);
        if (!list.listed(at)) continue;
        RWLock *const held = list.lock(at);
        Set(held, busy);
        int yields = 0;
        std::size_t claimedBeforeYield = 0;
        {
          const OnEveryYield holderLetsGo([&] {
            ++yields;
            claimedBeforeYield = list.FirstNotIn(kWriting);
            EXPECT_EQ(list.FirstNotIn(kWriting, at + 1), list.size()) << label;
            EXPECT_EQ(Look(held), busy == kWriting ? kWriting : Pending(2)) << label;
            Set(held, busy == kWriting ? kIdle : Pending(0));  // the other holders let go
          });
          if (c.acquire)
            c.acquire(list.entries());
          else
            RWLockAcquireWriteMany(-static_cast<int32_t>(c.count), list.entries());
        }
        EXPECT_EQ(yields, 1) << label;
        // Every listed lock before the busy one was writing at the yield (the
        // busy one too, under the other writer, or pending under the readers).
        EXPECT_EQ(claimedBeforeYield, busy == kWriting ? list.size() : at) << label;
        EXPECT_EQ(list.FirstNotIn(kWriting), list.size()) << label;
        RWLockReleaseWriteMany(-static_cast<int32_t>(c.count), list.entries());
        EXPECT_EQ(list.FirstNotIn(kIdle), list.size()) << label;
      }
    }
  }
}

// 301 entries in the listed form: two locks and 299 nulls.
void AcquireThreeHundredAndOneListed() {
  static RWLock x, y;
  RWLock *p = &x, *q = &y, *n = nullptr;
#define R10 n, n, n, n, n, n, n, n, n, n
#define R100 R10, R10, R10, R10, R10, R10, R10, R10, R10, R10
  RWLockAcquireWriteMany(301, p, q, R100, R100, R10, R10, R10, R10, R10, R10, R10, R10, R10, n, n,
                         n, n, n, n, n, n, n);
#undef R100
#undef R10
}

TEST(MultiLockDeathTest, MoreThanThreeHundredEntriesStopWithAMessage) {
  std::vector<RWLock> many(RWLOCK_MAX_MANY + 1);
  std::vector<RWLock *> entries;
  for (RWLock &lock : many) entries.push_back(&lock);
  EXPECT_DEATH(RWLockAcquireWriteMany(-(RWLOCK_MAX_MANY + 1), entries.data()),
               "RWLockAcquireWriteMany: 301 entries given, at most 300");
  EXPECT_DEATH(RWLockAcquireWriteMany(INT32_MIN, entries.data()),
               "RWLockAcquireWriteMany: 2147483648 entries given");
  EXPECT_DEATH(AcquireThreeHundredAndOneListed(), "RWLockAcquireWriteMany: 301 entries given");
}

}  // namespace
