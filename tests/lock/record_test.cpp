// The record, and every operation that does not wait, from each state it
// may meet: one table row per (operation, state).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rwlock/rwlock.h"
#include "support/test_support.h"

extern "C" int RWLockExerciseFromC(void);

namespace {

using namespace rwlock_test;  // State and its named values, Look, Helper, ...

std::string Describe(State state) {
  if (state.writer == 0)
    return state.readers == 0 ? "idle" : "reading(" + std::to_string(state.readers) + ")";
  return state.readers == 0 ? "writing" : "pending(" + std::to_string(state.readers) + ")";
}

TEST(Record, FourBytesOnAFourByteBoundaryInFieldOrder) {
  static_assert(sizeof(RWLock) == 4);
  static_assert(alignof(RWLock) == 4);
  static_assert(offsetof(RWLock, writer) == 1 && offsetof(RWLock, readers) == 2);
  static_assert(sizeof(RWLock::guard) == 1 && sizeof(RWLock::readers) == 2);
  // Where the compiler inlines byte-wide atomics it must also promise so;
  // where it calls libatomic (gcc for riscv64) the promise is only made at
  // run time, and it must hold there: a guard that took a hidden lock would
  // not be the lock-free byte that the record describes.
#if RWLOCK_TEST_INLINE_ATOMICS
  static_assert(std::atomic<uint8_t>::is_always_lock_free);
#endif
  RWLock locks[3];
  for (RWLock &lock : locks) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&lock) % 4, 0u);
    EXPECT_TRUE(lock.guard.is_lock_free());
  }
}

TEST(Record, ZeroInitializedStaticIsIdle) {
  static RWLock lock;
  EXPECT_EQ(Look(&lock), kIdle);
  EXPECT_EQ(RWLockTryAcquireWrite(&lock), 1);
  RWLockAssertHeld(&lock);  // the try above took it: the analysis does not see a try in EXPECT_EQ
  RWLockReleaseWrite(&lock);
}

TEST(Record, UsableFromC) { EXPECT_EQ(RWLockExerciseFromC(), 0); }

TEST(Init, LeavesFourZeroBytesWhateverTheRecordHeld) {
  for (const State before : {kIdle, Reading(7), Pending(3), kWriting, State{0xff, 0xffff}}) {
    RWLock lock{};
    Set(&lock, before);
    RWLockInit(&lock);
    unsigned char bytes[4];
    std::memcpy(bytes, static_cast<const void *>(&lock), sizeof bytes);
    EXPECT_EQ(bytes[0] | bytes[1] | bytes[2] | bytes[3], 0) << Describe(before);
  }
}

TEST(Init, MakesARetiredLockIdle) {
  RWLock lock{};
  RWLockInit(&lock);
  RWLockKill(&lock);
  EXPECT_EQ(lock.guard.load(), 1) << "retired: the guard stays held";
  RWLockInit(&lock);
  EXPECT_EQ(lock.guard.load(), 0);
  EXPECT_EQ(RWLockTryAcquireWrite(&lock), 1);
}

struct Row {
  const char *operation;
  std::function<int32_t(RWLock *)> call;  // returns the try result, else -1
  State before;
  State after;
  int32_t result;
};

int32_t None(void (*operation)(RWLock *), RWLock *lock) {
  operation(lock);
  return -1;
}

std::vector<Row> Rows() {
  const auto tryRead = [](RWLock *l) { return RWLockTryAcquireRead(l); };
  const auto tryWrite = [](RWLock *l) { return RWLockTryAcquireWrite(l); };
  const auto read = [](RWLock *l) { return None(RWLockAcquireRead, l); };
  const auto releaseRead = [](RWLock *l) { return None(RWLockReleaseRead, l); };
  const auto write = [](RWLock *l) { return None(RWLockAcquireWrite, l); };
  const auto releaseWrite = [](RWLock *l) { return None(RWLockReleaseWrite, l); };
  const auto release = [](RWLock *l) { return None(RWLockRelease, l); };
  const auto upgrade = [](RWLock *l) { return None(RWLockUpgrade, l); };
  const auto downgrade = [](RWLock *l) { return None(RWLockDowngrade, l); };
  const auto writeMany = [](RWLock *l) {
    RWLockAcquireWriteMany(1, l);
    return -1;
  };
  const auto releaseMany = [](RWLock *l) {
    RWLockReleaseWriteMany(1, l);
    return -1;
  };
  constexpr uint16_t kMax = RWLOCK_MAX_READERS;
  return {
      {"TryAcquireRead", tryRead, kIdle, Reading(1), 1},
      {"TryAcquireRead", tryRead, Reading(2), Reading(3), 1},
      {"TryAcquireRead", tryRead, Reading(kMax - 1), Reading(kMax), 1},
      {"TryAcquireRead", tryRead, Reading(kMax), Reading(kMax), 0},
      {"TryAcquireRead", tryRead, Pending(2), Pending(2), 0},
      {"TryAcquireRead", tryRead, kWriting, kWriting, 0},
      {"TryAcquireWrite", tryWrite, kIdle, kWriting, 1},
      {"TryAcquireWrite", tryWrite, Reading(1), Reading(1), 0},
      {"TryAcquireWrite", tryWrite, Pending(1), Pending(1), 0},
      {"TryAcquireWrite", tryWrite, kWriting, kWriting, 0},
      {"AcquireRead", read, kIdle, Reading(1), -1},
      {"AcquireRead", read, Reading(4), Reading(5), -1},
      {"ReleaseRead", releaseRead, Reading(1), kIdle, -1},
      {"ReleaseRead", releaseRead, Reading(kMax), Reading(kMax - 1), -1},
      {"ReleaseRead", releaseRead, Pending(2), Pending(1), -1},
      {"ReleaseRead", releaseRead, Pending(1), kWriting, -1},
      {"AcquireWrite", write, kIdle, kWriting, -1},
      {"ReleaseWrite", releaseWrite, kWriting, kIdle, -1},
      {"Release", release, Reading(1), kIdle, -1},
      {"Release", release, Reading(3), Reading(2), -1},
      {"Release", release, Pending(2), Pending(1), -1},
      {"Release", release, Pending(1), kWriting, -1},
      {"Release", release, kWriting, kIdle, -1},
      {"Upgrade", upgrade, Reading(1), kWriting, -1},
      {"Downgrade", downgrade, kWriting, Reading(1), -1},
      {"AcquireWriteMany(1)", writeMany, kIdle, kWriting, -1},
      {"ReleaseWriteMany(1)", releaseMany, kWriting, kIdle, -1},
  };
}

// Every row: the state after, the result, and no yield: an operation that
// need not wait never gives up the processor.
TEST(Operations, TransitionsThatDoNotWait) {
  RWLOCK_SKIP_IF_CHECKED("sets the fields directly and drops holds that no thread took");
  for (const Row &row : Rows()) {
    RWLock lock{};
    RWLockInit(&lock);
    Set(&lock, row.before);
    const int yields = YieldsOnThisThread();
    const int32_t result = row.call(&lock);
    EXPECT_EQ(Look(&lock), row.after)
        << row.operation << " on " << Describe(row.before) << " gave " << Describe(Look(&lock));
    EXPECT_EQ(result, row.result) << row.operation << " on " << Describe(row.before);
    EXPECT_EQ(YieldsOnThisThread(), yields) << row.operation << " on " << Describe(row.before);
  }
}

TEST(Operations, KillOnAnIdleLockRetiresItAtOnce) {
  RWLock lock{};
  RWLockInit(&lock);
  RWLockKill(&lock);
  EXPECT_EQ(lock.guard.load(), 1);
  EXPECT_EQ(lock.writer, 0);
  EXPECT_EQ(lock.readers, 0);
  RWLockInit(&lock);
}

TEST(Operations, UpgradeOfTheSoleReadHoldThenReleaseLeavesTheLockIdle) {
  RWLock lock{};
  RWLockInit(&lock);
  RWLockAcquireRead(&lock);
  RWLockUpgrade(&lock);
  EXPECT_EQ(Look(&lock), kWriting);
  RWLockRelease(&lock);
  EXPECT_EQ(Look(&lock), kIdle);
}

// Not analysed: the test thread plays the second reader, and leaves both
// read holds to the lock's end.
TEST(Operations, DowngradeLetsReadersInAndKeepsWritersOut) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_SKIP_IF_CHECKED("the test thread also plays the second reader");
  RWLock lock{};
  RWLockInit(&lock);
  RWLockAcquireWrite(&lock);
  RWLockDowngrade(&lock);
  EXPECT_EQ(Look(&lock), Reading(1));
  EXPECT_EQ(RWLockTryAcquireRead(&lock), 1);
  EXPECT_EQ(RWLockTryAcquireWrite(&lock), 0);
  EXPECT_EQ(Look(&lock), Reading(2));
}

// Not analysed: one thread plays all 65,535 readers, by tries the analysis
// does not follow.
TEST(Operations, ReadHoldsUpToTheLimitAndBackDown) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLOCK_SKIP_IF_CHECKED("one thread takes all 65,535 read holds");
  RWLock lock{};
  RWLockInit(&lock);
  for (int i = 0; i < RWLOCK_MAX_READERS; ++i) ASSERT_EQ(RWLockTryAcquireRead(&lock), 1) << i;
  EXPECT_EQ(Look(&lock), Reading(RWLOCK_MAX_READERS));
  EXPECT_EQ(RWLockTryAcquireRead(&lock), 0) << "the count must not wrap to 0";
  EXPECT_EQ(RWLockTryAcquireWrite(&lock), 0);
  for (int i = RWLOCK_MAX_READERS; i > 0; --i) {
    ASSERT_EQ(Look(&lock).readers, i);
    RWLockReleaseRead(&lock);
  }
  EXPECT_EQ(Look(&lock), kIdle);
}

}  // namespace
