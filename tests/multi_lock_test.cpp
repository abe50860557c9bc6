// RWLockAcquireWriteMany and RWLockReleaseWriteMany: both calling forms,
// null entries, passes and yields, and the list limit.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "rwlock/rwlock.h"
#include "support/test_support.h"

namespace {

using namespace rwlock_test;  // State and its named values, Look, Helper, ...

// Exercises taking and dropping several write holds in one call, on three locks that the fixture
// sets up idle before each test. The uncontended tests compare record states and this thread's
// yield count before and after. The contended ones run the acquisition in a helper thread, wait
// until it is waiting, and look at the locks midway before letting it finish. The last tests cover
// the largest list allowed and the process death just past it.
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

  // A negative count selects the array form: -3 means that three entries are read from the array
  // that follows.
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
  // The casts matter in a variadic call: a bare nullptr would be passed as a void *, not as a
  // RWLock *.
  RWLockAcquireWriteMany(3, static_cast<RWLock *>(nullptr), static_cast<RWLock *>(nullptr),
                         static_cast<RWLock *>(nullptr));
  RWLockReleaseWriteMany(-3, nulls);
  ExpectAll(kIdle);

  RWLockAcquireWriteMany(-5, mixed);
  EXPECT_EQ(Look(a), kWriting);
  EXPECT_EQ(Look(b), kIdle);
  EXPECT_EQ(Look(c), kWriting);
  // Acquired as a five-entry array, released as a four-entry list: the two calls need to name the
  // same locks, not use the same form or positions.
  RWLockReleaseWriteMany(4, static_cast<RWLock *>(nullptr), a, static_cast<RWLock *>(nullptr), c);
  ExpectAll(kIdle);
  EXPECT_EQ(YieldsOnThisThread(), yields);
}

TEST_F(MultiLock, ReleaseClearsOnlyTheWriterFlag) {
  RWLOCK_SKIP_IF_CHECKED("sets the fields directly");
  // Holds taken one by one are dropped together, and readers counts stay.
  RWLockAcquireWrite(a);
  RWLockAcquireWrite(c);
  RWLockReleaseWriteMany(2, a, c);
  ExpectAll(kIdle);
  // A writer's claim beside two read holds: the release must clear the claim and leave the count
  // at 2.
  rwlock_test::Set(b, Pending(2));
  RWLockReleaseWriteMany(1, b);
  EXPECT_EQ(Look(b), Reading(2));
}

TEST_F(MultiLock, ClaimsIdleLocksAndWaitsForReadHoldsOnAnother) {
  RWLOCK_SKIP_IF_CHECKED("the test thread takes two read holds");
  RWLockAcquireRead(b);
  RWLockAcquireRead(b);
  Helper acquirer([&] { RWLockAcquireWriteMany(3, a, b, c); });
  acquirer.WaitUntilWaiting();  // yields between passes
  EXPECT_EQ(Look(a), kWriting);
  // The claim on b is already made while both read holds remain, which is why the try below fails
  // and the new reader has to wait.
  EXPECT_EQ(Look(b), Pending(2));
  EXPECT_EQ(Look(c), kWriting);
  EXPECT_EQ(RWLockTryAcquireRead(b), 0);
  Helper reader([&] { RWLockAcquireRead(b); });
  reader.WaitUntilWaiting();
  RWLockReleaseRead(b);
  // One of the two read holds is left, so the acquisition must still be waiting; only the second
  // release lets it finish.
  acquirer.WaitUntilWaiting();
  EXPECT_FALSE(acquirer.done());
  RWLockReleaseRead(b);
  acquirer.Join();
  ExpectAll(kWriting);
  EXPECT_FALSE(reader.done());
  RWLockReleaseWriteMany(3, a, b, c);
  reader.Join();
  // The reader that waited behind the claim now has its hold, which the test leaves in place.
  EXPECT_EQ(Look(b), Reading(1));
}

TEST_F(MultiLock, KeepsItsClaimsWhileAnotherWriterHoldsOneLock) {
  RWLOCK_SKIP_IF_CHECKED("the test thread drops the write holds a helper took");
  ASSERT_EQ(RWLockTryAcquireWrite(b), 1);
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
  // Entry 17 is null, so its lock must stay idle while the other 299 are taken.
  entries[17] = nullptr;
  RWLockAcquireWriteMany(-RWLOCK_MAX_MANY, entries.data());
  for (size_t i = 0; i < many.size(); ++i)
    ASSERT_EQ(Look(&many[i]), i == 17 ? kIdle : kWriting) << i;
  RWLockReleaseWriteMany(-RWLOCK_MAX_MANY, entries.data());
  for (RWLock &lock : many) ASSERT_EQ(Look(&lock), kIdle);
}

// 301 entries in the listed form: two locks and 299 nulls.
void AcquireThreeHundredAndOneListed() {
  static RWLock x, y;
  RWLock *p = &x, *q = &y, *n = nullptr;
#define R10 n, n, n, n, n, n, n, n, n, n
#define R100 R10, R10, R10, R10, R10, R10, R10, R10, R10, R10
  // The count adds up as 2 locks + 200 + 90 + 9 nulls = 301, one past the limit.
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
  // INT32_MIN has no positive int32_t counterpart, so the message must show the magnitude
  // 2147483648. The array holds just 301 entries, so the call has to stop before walking it.
  EXPECT_DEATH(RWLockAcquireWriteMany(INT32_MIN, entries.data()),
               "RWLockAcquireWriteMany: 2147483648 entries given");
  EXPECT_DEATH(AcquireThreeHundredAndOneListed(), "RWLockAcquireWriteMany: 301 entries given");
}

}  // namespace
