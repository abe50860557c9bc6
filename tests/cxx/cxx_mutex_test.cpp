// rwlock::SharedSpinMutex and its scoped_lock (rwlock/rwlock.hpp): the
// object itself, the standard library's lock wrappers over it, the timed
// tries, upgrade and downgrade, and the oneTBB-style holder in each state.
// Built as C++17 and as C++20.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "rwlock/rwlock.hpp"
#include "rwlock/wait_policy.h"
#include "support/test_support.h"

namespace {

using namespace rwlock_test;  // State and its named values, Look, Set, Helper, ...
using rwlock::SharedSpinMutex;
using Holder = SharedSpinMutex::scoped_lock;
using namespace std::chrono_literals;

// --- The object -------------------------------------------------------------

static_assert(sizeof(SharedSpinMutex) == 4 && alignof(SharedSpinMutex) == 4);
static_assert(std::is_nothrow_default_constructible_v<SharedSpinMutex>);
// The checked and the profile build's destructor says that the lock is gone.
static_assert(std::is_trivially_destructible_v<SharedSpinMutex> ==
              !(RWLOCK_CHECKED || RWLOCK_PROFILE));
static_assert(!std::is_copy_constructible_v<SharedSpinMutex> &&
              !std::is_copy_assignable_v<SharedSpinMutex> &&
              !std::is_move_constructible_v<SharedSpinMutex> &&
              !std::is_move_assignable_v<SharedSpinMutex>);
static_assert(
    std::is_same_v<decltype(std::declval<SharedSpinMutex &>().native_handle()), RWLock *>);
static_assert(SharedSpinMutex::is_rw_mutex && !SharedSpinMutex::is_recursive_mutex &&
              !SharedSpinMutex::is_fair_mutex);

}  // namespace

// Constant-initialized: the dynamic initializer of usedBeforeMain runs
// before main() and before the definition below, and leaves the mutex
// write-held; had the mutex a dynamic initializer of its own, it would run
// afterwards and wipe that. C++20 checks it at compile time (constinit).
namespace cxx_mutex_test {
extern rwlock::SharedSpinMutex earlyMutex;
}  // namespace cxx_mutex_test

namespace {

using cxx_mutex_test::earlyMutex;

struct UsedBeforeMain {
  bool idleAtFirst = false;
  State whileWriting{9, 9};
  State whileReading{9, 9};
  bool leftHeld = false;  // until the test drops the hold
  UsedBeforeMain() {
    const unsigned char zeros[4] = {0, 0, 0, 0};
    idleAtFirst = std::memcmp(earlyMutex.native_handle(), zeros, 4) == 0;
    {
      std::lock_guard<SharedSpinMutex> writing(earlyMutex);
      whileWriting = Look(earlyMutex.native_handle());
    }
    {
      std::shared_lock<SharedSpinMutex> reading(earlyMutex);
      whileReading = Look(earlyMutex.native_handle());
    }
    earlyMutex.lock();  // dropped by the test
    leftHeld = true;
  }
} usedBeforeMain;

}  // namespace

namespace cxx_mutex_test {
#if __cplusplus >= 202002L
constinit rwlock::SharedSpinMutex earlyMutex;
#else
rwlock::SharedSpinMutex earlyMutex;
#endif
}  // namespace cxx_mutex_test

namespace {

TEST(SharedSpinMutexObject, StaticInstanceIsIdleZeroBytesAndWorksBeforeMain) {
  EXPECT_TRUE(usedBeforeMain.idleAtFirst);
  EXPECT_EQ(usedBeforeMain.whileWriting, kWriting);
  EXPECT_EQ(usedBeforeMain.whileReading, Reading(1));
  if (std::exchange(usedBeforeMain.leftHeld, false)) {  // the first of repeated runs
    EXPECT_EQ(Look(earlyMutex.native_handle()), kWriting) << "not initialized again after use";
    earlyMutex.assert_held();  // taken before main, on this thread, by usedBeforeMain
    earlyMutex.unlock();
  }
  EXPECT_EQ(Look(earlyMutex.native_handle()), kIdle);
}

TEST(SharedSpinMutexObject, ZeroedMemoryIsAnIdleMutexAndTheHandleIsTheRecord) {
  alignas(SharedSpinMutex) unsigned char storage[sizeof(SharedSpinMutex)] = {};
  SharedSpinMutex *mutex = new (storage) SharedSpinMutex;
  EXPECT_EQ(static_cast<void *>(mutex->native_handle()), static_cast<void *>(storage));
  EXPECT_EQ(Look(mutex->native_handle()), kIdle);
  // Holds taken through the C interface are the mutex's holds.
  RWLockAcquireRead(mutex->native_handle());
  EXPECT_FALSE(mutex->try_lock());
  mutex->unlock_shared();
  EXPECT_TRUE(mutex->try_lock());
  mutex->assert_held();  // the try above took it: the analysis does not see a try in EXPECT_TRUE
  RWLockReleaseWrite(mutex->native_handle());
  EXPECT_EQ(Look(mutex->native_handle()), kIdle);
}

class Mutex : public testing::Test {
 protected:
  RWLock *record() { return mutex.native_handle(); }
  SharedSpinMutex mutex;
  Watchdog watchdog{testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// --- The standard wrappers ---------------------------------------------------

TEST_F(Mutex, StandardWrappersTakeAndDropTheRightHold) {
  {
    std::lock_guard<SharedSpinMutex> hold(mutex);
    EXPECT_EQ(Look(record()), kWriting);
    EXPECT_FALSE(mutex.try_lock_shared());
  }
  EXPECT_EQ(Look(record()), kIdle);
  {
    std::unique_lock<SharedSpinMutex> hold(mutex);
    EXPECT_EQ(Look(record()), kWriting);
    hold.unlock();
    EXPECT_EQ(Look(record()), kIdle);
    EXPECT_TRUE(hold.try_lock());
    EXPECT_EQ(Look(record()), kWriting);
  }
  EXPECT_EQ(Look(record()), kIdle);
  {
    std::shared_lock<SharedSpinMutex> hold(mutex);
    EXPECT_EQ(Look(record()), Reading(1));
    std::unique_lock<SharedSpinMutex> writer(mutex, std::try_to_lock);
    EXPECT_FALSE(writer.owns_lock());
    EXPECT_EQ(Look(record()), Reading(1)) << "a failed try leaves no claim";
  }
  EXPECT_EQ(Look(record()), kIdle);
  {
    std::unique_lock<SharedSpinMutex> writer(mutex);
    std::shared_lock<SharedSpinMutex> reader(mutex, std::try_to_lock);
    EXPECT_FALSE(reader.owns_lock());
  }
  EXPECT_EQ(Look(record()), kIdle);
  {
    std::shared_lock<SharedSpinMutex> timed(mutex, 1ms);
    EXPECT_TRUE(timed.owns_lock());
    std::unique_lock<SharedSpinMutex> writer(mutex, 1ms);
    EXPECT_FALSE(writer.owns_lock());
  }
  EXPECT_EQ(Look(record()), kIdle);
}

// std::scoped_lock backs off and retries in another order, so threads that
// name the same three mutexes in opposite orders never deadlock.
TEST(SharedSpinMutexStd, ScopedLockOfThreeInOppositeOrders) {
  Watchdog watchdog("ScopedLockOfThreeInOppositeOrders");
  SharedSpinMutex a, b, c;
  long inA = 0, inB = 0, inC = 0;  // changed only under all three
  constexpr int kRounds = 3000;
  auto run = [&](SharedSpinMutex &first, SharedSpinMutex &second, SharedSpinMutex &third) {
    for (int i = 0; i < kRounds; ++i) {
      std::scoped_lock all(first, second, third);
      ++inA;
      ++inB;
      ++inC;
    }
  };
  std::thread forward([&] { run(a, b, c); });
  std::thread backward([&] { run(c, b, a); });
  std::thread middle([&] { run(b, c, a); });
  // A reader that checks that the three only ever change together.
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::shared_lock<SharedSpinMutex> ra(a), rb(b), rc(c);  // one order for every reader
      EXPECT_TRUE(inA == inB && inB == inC);
    }
  });
  forward.join();
  backward.join();
  middle.join();
  reader.join();
  EXPECT_EQ(inA, 3 * kRounds);
  EXPECT_EQ(inC, 3 * kRounds);
  for (SharedSpinMutex *m : {&a, &b, &c}) EXPECT_EQ(Look(m->native_handle()), kIdle);
}

TEST_F(Mutex, ConditionVariableAnyWaitsUnderEitherHold) {
  std::condition_variable_any changed;
  std::vector<int> queue;  // under mutex
  bool closed = false;
  constexpr int kItems = 500;
  long consumed = 0;
  int readersSawClosed = 0;  // under counted
  std::mutex counted;

  // One consumer with the exclusive hold, two watchers with shared holds.
  std::thread consumer([&] {
    std::unique_lock<SharedSpinMutex> hold(mutex);
    for (;;) {
      changed.wait(hold, [&] { return !queue.empty() || closed; });
      if (queue.empty()) return;
      consumed += queue.back();
      queue.pop_back();
    }
  });
  std::vector<std::thread> watchers;
  for (int i = 0; i < 2; ++i) {
    watchers.emplace_back([&] {
      std::shared_lock<SharedSpinMutex> hold(mutex);
      changed.wait(hold, [&] { return closed; });
      std::lock_guard<std::mutex> count(counted);
      ++readersSawClosed;
    });
  }
  for (int i = 1; i <= kItems; ++i) {
    {
      std::lock_guard<SharedSpinMutex> hold(mutex);
      queue.push_back(i);
    }
    changed.notify_all();
  }
  {
    std::lock_guard<SharedSpinMutex> hold(mutex);
    closed = true;
  }
  changed.notify_all();
  consumer.join();
  for (std::thread &watcher : watchers) watcher.join();
  EXPECT_EQ(consumed, static_cast<long>(kItems) * (kItems + 1) / 2);
  EXPECT_EQ(readersSawClosed, 2);
  EXPECT_EQ(Look(record()), kIdle);
}

// --- Timed tries -------------------------------------------------------------

struct TimedCase {
  const char *name;
  State start;  // set directly: holds that "another thread" has (the test
                // thread drops only the holds its own tries take)
  bool write;   // try_lock_* or try_lock_shared_*
  bool taken;
};

class TimedTry : public Mutex, public testing::WithParamInterface<TimedCase> {};

TEST_P(TimedTry, TimesOutOrSucceedsLeavingNoTrace) {
  const TimedCase &c = GetParam();
  Set(record(), c.start);
  const State after =
      c.taken ? (c.write ? kWriting : State{c.start.writer, uint16_t(c.start.readers + 1)})
              : c.start;
  auto tryFor = [&](auto timeout) {
    return c.write ? mutex.try_lock_for(timeout) : mutex.try_lock_shared_for(timeout);
  };
  auto tryUntil = [&](auto deadline) {
    return c.write ? mutex.try_lock_until(deadline) : mutex.try_lock_shared_until(deadline);
  };
  // Drops the hold a try took, if it took one (a failed try leaves nothing
  // to drop), which must give back the starting state. Not analysed: the
  // hold, of either kind, was taken by another call of tryFor or tryUntil.
  auto undo = [&](bool took) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    if (took) c.write ? mutex.unlock() : mutex.unlock_shared();
    EXPECT_EQ(Look(record()), c.start);
  };

  const auto start = std::chrono::steady_clock::now();
  bool took = tryFor(20ms);
  EXPECT_EQ(took, c.taken);
  if (!c.taken) {
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms) << "gave up early";
  }
  EXPECT_EQ(Look(record()), after);
  undo(took);

  // A deadline that has passed, or no time at all, still gets one try.
  took = tryFor(0s);
  EXPECT_EQ(took, c.taken);
  EXPECT_EQ(Look(record()), after);
  undo(took);
  took = tryFor(-5ms);
  EXPECT_EQ(took, c.taken);
  undo(took);
  took = tryUntil(std::chrono::system_clock::now() - 1h);
  EXPECT_EQ(took, c.taken);
  EXPECT_EQ(Look(record()), after);
  undo(took);
  took = tryUntil(std::chrono::steady_clock::now() + 2ms);
  EXPECT_EQ(took, c.taken);
  undo(took);
  // The longest timeouts do not overflow the deadline; only the ones that
  // succeed at once are tried.
  if (c.taken) {
    took = tryFor(std::chrono::hours::max());
    EXPECT_TRUE(took);
    undo(took);
    took = tryFor(std::chrono::nanoseconds::max());
    EXPECT_TRUE(took);
    undo(took);
    took = tryFor(std::chrono::duration<double>(1e300));
    EXPECT_TRUE(took);
    undo(took);
  }
  Set(record(), kIdle);
}

INSTANTIATE_TEST_SUITE_P(
    States, TimedTry,
    testing::Values(TimedCase{"WriteOnIdle", kIdle, true, true},
                    TimedCase{"WriteOnReading", Reading(1), true, false},
                    TimedCase{"WriteOnWriting", kWriting, true, false},
                    TimedCase{"WriteOnPending", Pending(1), true, false},
                    TimedCase{"ReadOnIdle", kIdle, false, true},
                    TimedCase{"ReadOnReading", Reading(2), false, true},
                    TimedCase{"ReadOnWriting", kWriting, false, false},
                    TimedCase{"ReadOnPending", Pending(1), false, false},
                    TimedCase{"ReadOnFullCount", Reading(RWLOCK_MAX_READERS), false, false}),
    [](const testing::TestParamInfo<TimedCase> &info) { return std::string(info.param.name); });

// A reader thread that takes a shared hold (by a try, or by lock_shared) and
// keeps it until told to leave.
class Reader {
 public:
  // The thread's task is not analysed: it takes the shared hold by a try or
  // by lock_shared, and drops it only if taken, which the analysis cannot
  // follow through `taken`.
  Reader(SharedSpinMutex &mutex, bool byTry)
      : thread_([this, &mutex, byTry]() RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
          bool taken = true;
          if (byTry) {
            taken = mutex.try_lock_shared();
          } else {
            mutex.lock_shared();
          }
          state_.store(taken ? kHolding : kRefused);
          WaitUntil([&] { return state_.load() == kLeaving; });
          if (taken) mutex.unlock_shared();
        }) {}
  ~Reader() { Leave(); }
  // Whether the hold was taken, once the thread has tried.
  bool Holds() {
    WaitUntil([&] { return state_.load() != kStarting; });
    return state_.load() == kHolding;
  }
  void Leave() {
    if (!thread_.joinable()) return;
    (void)Holds();
    state_.store(kLeaving);
    thread_.join();
  }

 private:
  enum { kStarting, kHolding, kRefused, kLeaving };
  std::atomic<int> state_{kStarting};
  std::thread thread_;
};

TEST_F(Mutex, TimedWriteTrySucceedsWhenTheReadersLeaveAndNeverClaims) {
  mutex.lock_shared();
  bool taken = false;
  State whileHeld{9, 9};
  Helper writer([&] {
    taken = mutex.try_lock_for(std::chrono::hours(1));
    if (taken) {
      mutex.assert_held();  // taken by the try, which the analysis loses in `taken`
      whileHeld = Look(record());
      mutex.unlock();
    }
  });
  writer.WaitUntilWaiting();  // it yields between tries
  EXPECT_EQ(Look(record()), Reading(1)) << "no claim while it waits";
  Reader second(mutex, /*byTry=*/true);
  EXPECT_TRUE(second.Holds()) << "new readers still get in";
  EXPECT_EQ(Look(record()), Reading(2));
  writer.WaitUntilWaiting();
  mutex.unlock_shared();
  second.Leave();
  writer.Join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(whileHeld, kWriting);
  EXPECT_EQ(Look(record()), kIdle);
}

TEST_F(Mutex, TimedReadTrySucceedsWhenTheWriterLeaves) {
  mutex.lock();
  bool taken = false;
  State whileHeld{9, 9};
  Helper reader([&] {
    taken = mutex.try_lock_shared_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    if (taken) {
      mutex.assert_shared_held();  // taken by the try, which the analysis loses in `taken`
      whileHeld = Look(record());
      mutex.unlock_shared();
    }
  });
  reader.WaitUntilWaiting();
  EXPECT_EQ(Look(record()), kWriting);
  mutex.unlock();
  reader.Join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(whileHeld, Reading(1));
  EXPECT_EQ(Look(record()), kIdle);
}

// --- Upgrade and downgrade -----------------------------------------------------

// Not analysed: the analysis keeps the shared hold after a try_upgrade that
// succeeded, so it would take the downgrade for a misuse.
TEST_F(Mutex, UpgradeOfTheSoleReadHoldIsKeptAndDowngradeIsAtOnce) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  mutex.lock_shared();
  EXPECT_TRUE(mutex.try_upgrade());
  EXPECT_EQ(Look(record()), kWriting);
  mutex.downgrade();
  EXPECT_EQ(Look(record()), Reading(1));
  EXPECT_TRUE(mutex.upgrade());
  EXPECT_EQ(Look(record()), kWriting);
  mutex.unlock();
  EXPECT_EQ(Look(record()), kIdle);
}

TEST_F(Mutex, TryUpgradeBesideAnotherHoldOrClaimKeepsTheReadHold) {
  struct Case {
    bool otherReader;  // another thread holds a shared hold
    bool writer;       // a writer has claimed the mutex and waits for the readers
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message()
                 << "another reader " << c.otherReader << ", a writer's claim " << c.writer);
    std::optional<Reader> other;
    if (c.otherReader) {
      other.emplace(mutex, /*byTry=*/false);
      EXPECT_TRUE(other->Holds());
    }
    mutex.lock_shared();
    std::optional<Helper> writer;
    if (c.writer) {
      writer.emplace([&] {
        mutex.lock();
        mutex.unlock();
      });
      writer->WaitUntilWaiting();
    }
    const State before{uint8_t(c.writer ? 1 : 0), uint16_t(c.otherReader ? 2 : 1)};
    EXPECT_EQ(Look(record()), before);
    EXPECT_FALSE(mutex.try_upgrade());
    EXPECT_EQ(Look(record()), before) << "the read hold is kept, the rest unchanged";
    mutex.unlock_shared();
    if (other) other->Leave();
    if (writer) writer->Join();
    EXPECT_EQ(Look(record()), kIdle);
  }
}

TEST_F(Mutex, UpgradeWaitsForOtherReadersAndKeepsItsHold) {
  Reader other(mutex, /*byTry=*/false);
  ASSERT_TRUE(other.Holds());
  bool kept = false;
  Helper upgrader([&] {
    mutex.lock_shared();
    kept = mutex.upgrade();
    mutex.unlock();
  });
  upgrader.WaitUntilWaiting();
  EXPECT_EQ(Look(record()), Reading(2)) << "it changes nothing while it waits";
  EXPECT_TRUE(mutex.try_lock_shared()) << "and keeps nobody out";
  // The try above took it: the analysis does not see a try in EXPECT_TRUE.
  mutex.assert_shared_held();
  mutex.unlock_shared();
  other.Leave();
  upgrader.Join();
  EXPECT_TRUE(kept);
  EXPECT_EQ(Look(record()), kIdle);
}

// A writer that has claimed the mutex waits for the upgrader's read hold; the
// upgrade gives it up, the writer goes first, and the upgrade says so.
// Through the holder (upgrade_to_writer) and through the mutex (upgrade).
class UpgradeBesideWriter : public Mutex, public testing::WithParamInterface<bool> {};

// Not analysed: the read hold is taken by the holder's acquire() or by the
// mutex, as the parameter says, and the analysis does not follow a hold that
// a default-constructed holder takes later.
TEST_P(UpgradeBesideWriter, ReportsFalseAndTheWriterGoesFirst) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  const bool throughHolder = GetParam();
  Holder holder;
  if (throughHolder) {
    holder.acquire(mutex, /*write=*/false);
  } else {
    mutex.lock_shared();
  }
  int value = 0;  // written by the writer, then by us
  bool writerDone = false;
  Helper writer([&] {
    mutex.lock();
    value = 1;
    writerDone = true;
    mutex.unlock();
  });
  writer.WaitUntilWaiting();
  ASSERT_EQ(Look(record()), Pending(1)) << "the writer has claimed the mutex";

  const bool kept = throughHolder ? holder.upgrade_to_writer() : mutex.upgrade();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(writerDone) << "the writer went first";
  EXPECT_EQ(Look(record()), kWriting);
  EXPECT_EQ(value, 1);
  value = 2;
  if (throughHolder) {
    EXPECT_TRUE(holder.is_writer());
    holder.release();
  } else {
    mutex.unlock();
  }
  writer.Join();
  EXPECT_EQ(Look(record()), kIdle);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, UpgradeBesideWriter, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "ScopedLock" : "Mutex");
                         });

// --- The oneTBB-style holder ----------------------------------------------------

static_assert(std::is_nothrow_default_constructible_v<Holder>);
static_assert(std::is_constructible_v<Holder, SharedSpinMutex &> &&
              std::is_constructible_v<Holder, SharedSpinMutex &, bool>);
static_assert(!std::is_constructible_v<Holder, const SharedSpinMutex &>);
static_assert(!std::is_copy_constructible_v<Holder> && !std::is_copy_assignable_v<Holder>);
static_assert(
    std::is_same_v<
        decltype(std::declval<Holder &>().try_acquire(std::declval<SharedSpinMutex &>())), bool> &&
    std::is_same_v<decltype(std::declval<Holder &>().upgrade_to_writer()), bool> &&
    std::is_same_v<decltype(std::declval<Holder &>().downgrade_to_reader()), bool> &&
    std::is_same_v<decltype(std::declval<const Holder &>().is_writer()), bool>);

// The holder tests below are not analysed: a holder that takes its hold
// after construction (acquire, try_acquire) or changes its kind (upgrade,
// downgrade) is beyond what the analysis follows, and it takes the
// destructor of a holder that holds nothing for a release.
TEST_F(Mutex, HolderWalksThroughEveryState) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  Holder holder;
  EXPECT_FALSE(holder.is_writer());
  holder.acquire(mutex, /*write=*/false);
  EXPECT_FALSE(holder.is_writer());
  EXPECT_EQ(Look(record()), Reading(1));
  EXPECT_TRUE(holder.downgrade_to_reader()) << "already a reader";
  EXPECT_EQ(Look(record()), Reading(1));
  EXPECT_TRUE(holder.upgrade_to_writer()) << "the sole reader converts at once";
  EXPECT_TRUE(holder.is_writer());
  EXPECT_EQ(Look(record()), kWriting);
  EXPECT_TRUE(holder.upgrade_to_writer()) << "already a writer";
  EXPECT_EQ(Look(record()), kWriting);
  EXPECT_TRUE(holder.downgrade_to_reader());
  EXPECT_FALSE(holder.is_writer());
  EXPECT_EQ(Look(record()), Reading(1));
  holder.release();
  EXPECT_FALSE(holder.is_writer());
  EXPECT_EQ(Look(record()), kIdle);
  holder.acquire(mutex);  // write by default
  EXPECT_TRUE(holder.is_writer());
  EXPECT_EQ(Look(record()), kWriting);
  holder.release();
  EXPECT_EQ(Look(record()), kIdle);
}

// Not analysed: holders (see above HolderWalksThroughEveryState).
TEST_F(Mutex, HolderDestructorDropsWhateverItHolds) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  { Holder nothing; }
  EXPECT_EQ(Look(record()), kIdle);
  {
    Holder writer(mutex);
    EXPECT_EQ(Look(record()), kWriting);
  }
  EXPECT_EQ(Look(record()), kIdle);
  {
    Holder reader(mutex, /*write=*/false);
    EXPECT_EQ(Look(record()), Reading(1));
  }
  EXPECT_EQ(Look(record()), kIdle);
  {
    Holder upgraded(mutex, /*write=*/false);
    upgraded.upgrade_to_writer();
  }
  EXPECT_EQ(Look(record()), kIdle);
  {
    Holder downgraded(mutex);
    downgraded.downgrade_to_reader();
  }
  EXPECT_EQ(Look(record()), kIdle);
  {
    Holder released(mutex);
    released.release();
  }
  EXPECT_EQ(Look(record()), kIdle);
}

// Not analysed: holders (see above HolderWalksThroughEveryState).
TEST_F(Mutex, HolderTryAcquireInEveryState) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  struct Case {
    State start;
    bool write;
    bool taken;
  };
  const Case cases[] = {
      {kIdle, true, true},       {kIdle, false, true},       {Reading(1), true, false},
      {Reading(1), false, true}, {kWriting, true, false},    {kWriting, false, false},
      {Pending(1), true, false}, {Pending(1), false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "writer " << int(c.start.writer) << " readers "
                                    << c.start.readers << (c.write ? " write" : " read"));
    Set(record(), c.start);
    {
      Holder holder;
      EXPECT_EQ(holder.try_acquire(mutex, c.write), c.taken);
      EXPECT_EQ(holder.is_writer(), c.taken && c.write);
      if (!c.taken) {
        EXPECT_EQ(Look(record()), c.start) << "unchanged, and nothing to release";
      }
    }
    EXPECT_EQ(Look(record()), c.start) << "the destructor dropped what it took";
    Set(record(), kIdle);
  }
}

// The way oneTBB's concurrent_hash_map uses it: as a private base of its
// accessors, which hide release() and is_writer() with their own.
class Accessor : private Holder {
 public:
  bool Find(SharedSpinMutex &mutex, bool write) {
    if (!try_acquire(mutex, write)) acquire(mutex, write);
    found_ = true;
    return is_writer();
  }
  void release() {
    if (found_) Holder::release();
    found_ = false;
  }
  bool empty() const { return !found_; }

 private:
  bool found_ = false;
};

TEST_F(Mutex, HolderServesAsABaseClass) {
  {
    Accessor reader;
    EXPECT_FALSE(reader.Find(mutex, false));
    EXPECT_EQ(Look(record()), Reading(1));
  }
  EXPECT_EQ(Look(record()), kIdle);
  Accessor writer;
  EXPECT_TRUE(writer.Find(mutex, true));
  EXPECT_EQ(Look(record()), kWriting);
  writer.release();
  EXPECT_TRUE(writer.empty());
  EXPECT_EQ(Look(record()), kIdle);
}

// --- On one processor -------------------------------------------------------------

#if defined(__linux__)
// The timed tries wait by a loop of their own: in a fresh process pinned to
// one CPU (so that the one-processor policy is chosen), a timed try must let
// the holders it waits for run and drop their holds.
void TimedTriesOnOneCpu() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::_Exit(2);
  RWLock first;
  RWLockInit(&first);
  if (RWLockChosenSpinWait() != SpinWaitSingleCpu) std::_Exit(3);
  Watchdog watchdog("timed tries on one CPU", std::chrono::seconds(20));
  SharedSpinMutex mutex;
  for (const bool write : {true, false}) {
    for (int round = 0; round < 10; ++round) {
      std::atomic<int> holding{0};
      std::atomic<bool> drop{false};
      std::vector<std::thread> holders;
      for (int i = 0; i < (write ? 4 : 1); ++i) {
        // Not analysed: the kind of hold it takes and drops depends on
        // `write`.
        holders.emplace_back([&]() RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
          write ? mutex.lock_shared() : mutex.lock();
          holding.fetch_add(1);
          while (!drop.load()) std::this_thread::yield();
          write ? mutex.unlock_shared() : mutex.unlock();
        });
      }
      WaitUntil([&] { return holding.load() == static_cast<int>(holders.size()); });
      bool taken = false;
      // Not analysed: the kind of hold it tries for depends on `write`, and
      // whether it has one on `taken`.
      Helper waiter([&]() RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
        taken = write ? mutex.try_lock_for(std::chrono::hours(1))
                      : mutex.try_lock_shared_for(std::chrono::hours(1));
        if (taken) write ? mutex.unlock() : mutex.unlock_shared();
      });
      waiter.WaitUntilWaiting();
      drop.store(true);
      for (std::thread &holder : holders) holder.join();
      waiter.Join();
      if (!taken) std::_Exit(4);
    }
  }
  std::_Exit(0);
}

TEST(OneCpuDeathTest, TimedTriesLetTheHoldersRun) {
  EXPECT_EXIT(TimedTriesOnOneCpu(), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
