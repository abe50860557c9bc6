// rwlock::WriteLockAll (rwlock/rwlock.hpp): every form of list, what does
// not compile, the limit, and the wait for holders. Built as C++17 and as
// C++20.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#if __cplusplus >= 202002L
#include <span>
#endif

#include "rwlock/rwlock.hpp"
#include "support/test_support.h"

namespace {

using namespace rwlock_test;  // State and its named values, Look, Helper, ...
using rwlock::SharedSpinMutex;
using rwlock::WriteLockAll;

// --- What compiles, and the capacity each form gets ---------------------------------

using M = SharedSpinMutex;
static_assert(std::is_constructible_v<WriteLockAll<3>, M &, M &, M &>);
static_assert(std::is_constructible_v<WriteLockAll<>, M *, std::size_t>);
static_assert(std::is_constructible_v<WriteLockAll<>, std::vector<M> &>);
static_assert(std::is_constructible_v<WriteLockAll<>, std::vector<M *> &>);
static_assert(std::is_constructible_v<WriteLockAll<4>, M (&)[4]>);
// Not a lock, or not one of ours.
static_assert(!std::is_constructible_v<WriteLockAll<1>, int &>);
static_assert(!std::is_constructible_v<WriteLockAll<1>, RWLock &>);
static_assert(!std::is_constructible_v<WriteLockAll<1>, std::shared_mutex &>);
static_assert(!std::is_constructible_v<WriteLockAll<2>, M &, std::mutex &>);
static_assert(!std::is_constructible_v<WriteLockAll<>, std::vector<int> &>);
static_assert(!std::is_constructible_v<WriteLockAll<>, std::vector<std::shared_mutex> &>);
static_assert(!std::is_constructible_v<WriteLockAll<>, int *, std::size_t>);
static_assert(!std::is_constructible_v<WriteLockAll<>, std::initializer_list<RWLock *>>);
// A const mutex cannot be locked.
static_assert(!std::is_constructible_v<WriteLockAll<1>, const M &>);
static_assert(!std::is_constructible_v<WriteLockAll<>, const std::vector<M> &>);
// Nothing to take, or more than the capacity of a fixed list.
static_assert(!std::is_default_constructible_v<WriteLockAll<1>>);
static_assert(!std::is_constructible_v<WriteLockAll<2>, M &, M &, M &>);
static_assert(!std::is_constructible_v<WriteLockAll<3>, M (&)[4]>);
// Not copyable or movable.
static_assert(!std::is_copy_constructible_v<WriteLockAll<2>> &&
              !std::is_move_constructible_v<WriteLockAll<2>>);

// The deduction guides: the exact length of a fixed list, RWLOCK_MAX_MANY for
// one known at run time. (Compiled, never called.)
//
// RWLOCK_NO_THREAD_SAFETY_ANALYSIS, here and on the functions below that
// make WriteLockAll guards of the forms that take no references (an array,
// a braced list, a pointer and a count, a range): the analysis is told what
// only the reference forms take, so it cannot pair the holds of the others
// with the release their destructor is annotated with. This function also
// makes overlapping guards on purpose, only for their types.
template <class Guard, std::size_t capacity>
constexpr bool kCapacity = std::is_same_v<Guard, WriteLockAll<capacity>>;
[[maybe_unused]] void DeducedCapacities(M &a, M &b, M (&four)[4],
                                        std::vector<M> &many) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  WriteLockAll refs(a, b);
  static_assert(kCapacity<decltype(refs), 2>);
  WriteLockAll one(a);
  static_assert(kCapacity<decltype(one), 1>);
  WriteLockAll array(four);
  static_assert(kCapacity<decltype(array), 4>);
  WriteLockAll braced{&a, &b};
  static_assert(kCapacity<decltype(braced), RWLOCK_MAX_MANY>);
  WriteLockAll range(many);
  static_assert(kCapacity<decltype(range), RWLOCK_MAX_MANY>);
  WriteLockAll counted(many.data(), many.size());
  static_assert(kCapacity<decltype(counted), RWLOCK_MAX_MANY>);
  static_assert(sizeof(refs) <= 2 * sizeof(RWLock *) + sizeof(std::size_t),
                "no more than the list");
}

class MultiLockGuard : public testing::Test {
 protected:
  // Each test's mutexes start afresh, and leave nothing behind: the checked
  // build keeps the lists of every thread's multi-lock calls until a lock is
  // initialized or retired, and lists of two tests' threads on mutexes at
  // the same addresses would read as a cycle between threads that never met.
  // (On an idle mutex RWLockInit changes nothing else.)
  MultiLockGuard() { Reset(); }
  ~MultiLockGuard() override { Reset(); }
  void Reset() {
    for (SharedSpinMutex &mutex : mutexes) RWLockInit(mutex.native_handle());
  }
  // True when exactly the mutexes at `held` have the write hold and the
  // rest are idle.
  void ExpectHeld(const std::vector<int> &held) {
    for (int i = 0; i < kCount; ++i) {
      const bool expected = std::find(held.begin(), held.end(), i) != held.end();
      EXPECT_EQ(Look(mutexes[i].native_handle()), expected ? kWriting : kIdle) << "mutex " << i;
    }
  }
  static constexpr int kCount = 4;
  SharedSpinMutex mutexes[kCount];
  SharedSpinMutex &a = mutexes[0], &b = mutexes[1], &c = mutexes[2], &d = mutexes[3];
  Watchdog watchdog{testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// Not analysed, nor are the forms' tasks that make guards of the forms that
// take no references: see above DeducedCapacities.
TEST_F(MultiLockGuard, EveryFormTakesItsListAndDropsItOnDestruction)
RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  struct Form {
    const char *name;
    std::function<void(const std::function<void()> &whileHeld)> run;
    std::vector<int> held;
  };
  std::vector<SharedSpinMutex *> pointers{&b, nullptr, &d};
  std::array<SharedSpinMutex, 2> pair;
  const std::vector<Form> forms = {
    {"references",
     [&](auto &check) {
       WriteLockAll all(a, c, d);
       check();
     },
     {0, 2, 3}},
    {"one reference",
     [&](auto &check) {
       WriteLockAll one(b);
       check();
     },
     {1}},
    {"braced pointers with a null",
     [&](auto &check) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
       WriteLockAll all{&a, static_cast<SharedSpinMutex *>(nullptr), &c};
       EXPECT_EQ(all.size(), 3u);
       check();
     },
     {0, 2}},
    {"whole array",
     [&](auto &check) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
       WriteLockAll all(mutexes);
       check();
     },
     {0, 1, 2, 3}},
    {"pointer and count",
     [&](auto &check) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
       WriteLockAll all(&b, 2);
       check();
     },
     {1, 2}},
    {"vector of pointers",
     [&](auto &check) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
       WriteLockAll all(pointers);
       check();
     },
     {1, 3}},
    {"pointer array and count",
     [&](auto &check) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
       WriteLockAll all(static_cast<SharedSpinMutex *const *>(pointers.data()), 1);
       check();
     },
     {1}},
    {"empty run-time list",
     [&](auto &check) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
       WriteLockAll none(&a, 0);
       check();
     },
     {}},
#if __cplusplus >= 202002L
    {"span",
     [&](auto &check) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
       WriteLockAll all(std::span<SharedSpinMutex>(mutexes).subspan(2));
       check();
     },
     {2, 3}},
#endif
  };
  for (const Form &form : forms) {
    SCOPED_TRACE(form.name);
    bool checked = false;
    form.run([&] {
      ExpectHeld(form.held);
      checked = true;
    });
    EXPECT_TRUE(checked);
    ExpectHeld({});
  }
  // A range of mutexes of its own.
  {
    WriteLockAll all(pair);
    EXPECT_EQ(Look(pair[0].native_handle()), kWriting);
    EXPECT_EQ(Look(pair[1].native_handle()), kWriting);
  }
  EXPECT_EQ(Look(pair[0].native_handle()), kIdle);
  EXPECT_EQ(Look(pair[1].native_handle()), kIdle);
}

TEST_F(MultiLockGuard, WaitsForHoldersKeepingItsClaims) {
  std::shared_lock<SharedSpinMutex> reader(b);
  std::unique_lock<SharedSpinMutex> writer(d);
  bool inside = false;
  Helper guard([&] {
    WriteLockAll all(a, b, c, d);
    inside = true;
  });
  guard.WaitUntilWaiting();
  EXPECT_EQ(Look(a.native_handle()), kWriting) << "claimed and kept";
  EXPECT_EQ(Look(b.native_handle()), Pending(1)) << "claimed, waiting for the reader";
  EXPECT_EQ(Look(c.native_handle()), kWriting);
  EXPECT_EQ(Look(d.native_handle()), kWriting) << "the other writer's";
  reader.unlock();
  guard.WaitUntilWaiting();
  EXPECT_FALSE(guard.done()) << "still waiting for d";
  writer.unlock();
  guard.Join();
  EXPECT_TRUE(inside);
  ExpectHeld({});
}

TEST_F(MultiLockGuard, ExcludesEveryOtherHolderWhileItLives) {
  // Two guards over (a, b) and (b, c), beside single writers of a and of c
  // and a reader of b. No two of them share more than one mutex and they form
  // no cycle (single a - guard ab - guard bc - single c), so they cannot
  // deadlock; each counter is changed by the two writers of its mutex.
  long underA = 0, underB = 0, underC = 0;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      WriteLockAll all(a, b);
      ++underA;
      ++underB;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      WriteLockAll all(b, c);
      ++underB;
      ++underC;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::lock_guard<SharedSpinMutex> hold(a);
      ++underA;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::lock_guard<SharedSpinMutex> hold(c);
      ++underC;
    }
  });
  threads.emplace_back([&] {
    long last = 0;
    for (int i = 0; i < kRounds; ++i) {
      std::shared_lock<SharedSpinMutex> hold(b);
      EXPECT_GE(underB, last);
      last = underB;
    }
  });
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(underA, 2 * kRounds);
  EXPECT_EQ(underB, 2 * kRounds);
  EXPECT_EQ(underC, 2 * kRounds);
  ExpectHeld({});
}

// Not analysed: guards of run-time lists (see above DeducedCapacities).
TEST(MultiLockGuardLimit, RunTimeListsOfUpToTheCapacityAreTaken) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  std::vector<SharedSpinMutex> many(RWLOCK_MAX_MANY);
  {
    WriteLockAll all(many);
    EXPECT_EQ(all.size(), static_cast<std::size_t>(RWLOCK_MAX_MANY));
    for (SharedSpinMutex &mutex : many) ASSERT_EQ(Look(mutex.native_handle()), kWriting);
  }
  for (SharedSpinMutex &mutex : many) ASSERT_EQ(Look(mutex.native_handle()), kIdle);
  {
    WriteLockAll<2> two(many.data(), 2);
    EXPECT_EQ(Look(many[1].native_handle()), kWriting);
    EXPECT_EQ(Look(many[2].native_handle()), kIdle);
  }
}

// Longer lists stop the process with the guard's own message, before any
// mutex is touched: the first one is held by a reader, so a guard that went
// on to acquire it would wait instead of dying.
// Not analysed: guards of run-time lists (see above DeducedCapacities).
TEST(MultiLockGuardDeathTest, LongerRunTimeListsStopBeforeTouchingAMutex)
RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  std::vector<SharedSpinMutex> many(RWLOCK_MAX_MANY + 1);
  std::vector<SharedSpinMutex *> pointers;
  for (SharedSpinMutex &mutex : many) pointers.push_back(&mutex);
  many[0].lock_shared();
  EXPECT_DEATH(WriteLockAll all(many),
               "rwlock::WriteLockAll: 301 mutexes given, at most 300 \\(RWLOCK_MAX_MANY\\)");
  EXPECT_DEATH(WriteLockAll all(pointers), "rwlock::WriteLockAll: 301 mutexes given");
  EXPECT_DEATH((WriteLockAll<2>(many.data(), 3)),
               "rwlock::WriteLockAll: 3 mutexes given, at most 2\n");
  many[0].unlock_shared();
  EXPECT_EQ(Look(many[0].native_handle()), kIdle);
  EXPECT_EQ(Look(many[1].native_handle()), kIdle);
}

}  // namespace
