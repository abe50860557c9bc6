// What the concurrency tests share: a watchdog that turns a hang into a
// failure with a message, helper threads whose yields can be counted, and a
// look at a lock record taken under its guard.
#ifndef RWLOCK_TESTS_TEST_SUPPORT_H
#define RWLOCK_TESTS_TEST_SUPPORT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/pin_cpus.h"
#include "platform/platform.h"
#include "rwlock/rwlock.h"

// In the checked build (RWLOCK_CHECKED), which stops the process at the
// first breach of the calling rules, skips a test that breaks them on
// purpose: one thread that plays several holders, a hold dropped by a
// thread that did not take it, or fields set directly. `why` says which;
// the skip and its reason show in the test's output.
#if RWLOCK_CHECKED
#define RWLOCK_SKIP_IF_CHECKED(why) GTEST_SKIP() << "checked build: " why
#else
#define RWLOCK_SKIP_IF_CHECKED(why) static_cast<void>(0)
#endif

// In a test's child process (a death test's fresh process): ends it with
// status 1 and the failed condition on standard error unless it holds.
#define CHILD_CHECK(condition)                                                           \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::fflush(stderr);                                                               \
      std::_Exit(1);                                                                     \
    }                                                                                    \
  } while (0)

namespace rwlock_test {

// The record's fields, as one thread saw them under the guard.
struct State {
  uint8_t writer;
  uint16_t readers;
  bool operator==(const State &other) const {
    return writer == other.writer && readers == other.readers;
  }
};

// The states a lock shows between operations.
constexpr State kIdle{0, 0};
constexpr State kWriting{1, 0};
constexpr State Reading(uint16_t n) { return State{0, n}; }
constexpr State Pending(uint16_t n) { return State{1, n}; }

// 1 where a test process can pin itself to CPUs (Linux affinity; Windows
// process affinity).
#define RWLOCK_TEST_CAN_PIN RWLOCK_PLATFORM_CAN_PIN

#if RWLOCK_TEST_CAN_PIN
// Pins the calling process to the CPU it runs on. Called in a fresh process
// before its first RWLockInit, it makes the one-processor wait policy the
// chosen one; it ends the process with status 1 if the system refuses.
void PinToOneCpu();

// Pins the calling process to `count` CPUs of the set it was allowed,
// starting with the one it runs on. False, with the process unchanged, when
// the set has fewer; ends the process with status 1 if the system refuses.
// On Windows, whose GetSystemInfo counts every processor of the machine
// whatever the affinity (Wine's too), the wait-policy choice is then also
// shown `count` processors.
bool PinToCpus(int count);
#endif

// Reads writer and readers under the guard (so never on a retired lock).
State Look(RWLock *lock);

// Sets writer and readers directly; only while no other thread uses the lock.
void Set(RWLock *lock, State state);

// Ends the process with a message on standard error when the test stalls:
// a deadlocked test fails instead of hanging, and a slow or busy machine
// does not fail it. It judges the processor time the process gets, not the
// clock: it fires when the process has had `limit` of processor time for
// each CPU it may run on (so `limit` of wall time on an idle machine)
// since it was made or last told of progress, and in any case after
// `ceiling` of wall time since then (a wait that burns no processor time).
// Beside busy loops that take most of the CPUs the same limit thus allows
// as long as the test needs; a stall in this lock burns processor time
// (waiters spin and yield) and is still caught at `limit`.
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(60),
                    std::chrono::seconds ceiling = std::chrono::seconds(0));  // 0: 8 × limit
  ~Watchdog();
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

  // A step the test waits for has come: both limits start again.
  void Progress();

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::atomic<uint64_t> progress_{0};
  std::thread thread_;
};

// Waits until `condition` holds, yielding between looks. The surrounding
// watchdog bounds the wait.
void WaitUntil(const std::function<bool()> &condition);

// A thread that runs one task and counts the times the lock library made it
// give up the processor, so a test can tell that it has looked and is
// waiting.
class Helper {
 public:
  explicit Helper(std::function<void()> task);
  ~Helper();  // joins
  Helper(const Helper &) = delete;
  Helper &operator=(const Helper &) = delete;

  int yields() const { return yields_.load(); }
  bool done() const { return done_.load(); }
  // Waits until the task has yielded at least `count` more times than it had
  // when this was called: proof that it is waiting, not merely running.
  void WaitUntilWaiting(int count = 2);
  void Join();

 private:
  std::atomic<int> yields_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Yields made by the lock library on the calling thread.
int YieldsOnThisThread();

// For its lifetime, every yield the lock library makes (through either
// yield routine) runs `action` instead of giving up the processor: a test
// on one thread can let "other holders" act at exactly the moments a waiter
// steps aside. Create and destroy it only while no other thread uses the
// lock library; the wait policy must already be chosen.
class OnEveryYield {
 public:
  explicit OnEveryYield(std::function<void()> action);
  ~OnEveryYield();
  OnEveryYield(const OnEveryYield &) = delete;
  OnEveryYield &operator=(const OnEveryYield &) = delete;

 private:
  rwlock::platform::Services previous_;
};

}  // namespace rwlock_test

#endif  // RWLOCK_TESTS_TEST_SUPPORT_H
