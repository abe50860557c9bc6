/*
 * Counts, replaces and waits on the lock library's yields, and ends a stalled test process. Yields
 * pass through a swappable table of services: the counting wrappers add to a per-thread total and,
 * on a Helper's thread, to that helper's own counter, which WaitUntilWaiting polls. OnEveryYield
 * swaps in another table for its lifetime and puts the previous one back. The watchdog runs apart
 * from this, on its own thread, polling a progress counter against processor and wall time.
 */
#include "support/test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace rwlock_test {
namespace {

// Where the yields of the current thread are counted, if anywhere.
thread_local std::atomic<int> *yieldCounter = nullptr;
thread_local int yieldsHere = 0;

rwlock::platform::Services realServices;

void Counted() {
  ++yieldsHere;
  if (yieldCounter != nullptr) yieldCounter->fetch_add(1);
}

// A sleep of 0 counts as a yield; a longer one is passed on uncounted.
void CountingSleep(uint32_t milliseconds) {
  if (milliseconds == 0) Counted();
  realServices.sleep(milliseconds);
}

bool CountingSwitchToThread() {
  Counted();
  return realServices.switchToThread();
}

}  // namespace

// Installed by the tests' main before anything chooses the wait policy.
void InstallYieldCounting() {
  // Saved before the swap, because the counting wrappers forward through this copy.
  realServices = rwlock::platform::RealServices();
  rwlock::platform::Services counting = realServices;
  counting.sleep = CountingSleep;
  counting.switchToThread = CountingSwitchToThread;
  rwlock::platform::SwapServicesForTesting(counting);
}

int YieldsOnThisThread() { return yieldsHere; }

namespace {

std::function<void()> yieldAction;

bool RunYieldAction() {
  yieldAction();
  return true;
}

// A nonzero sleep returns at once, with neither a pause nor the action.
void RunYieldActionOnSleep0(uint32_t milliseconds) {
  if (milliseconds == 0) RunYieldAction();
}

}  // namespace

OnEveryYield::OnEveryYield(std::function<void()> action) {
  yieldAction = std::move(action);
  // Built from the real services, not the counting ones, so yields are not counted while the
  // action is installed and WaitUntilWaiting would not see them.
  rwlock::platform::Services hooked = rwlock::platform::RealServices();
  hooked.switchToThread = RunYieldAction;
  hooked.sleep = RunYieldActionOnSleep0;
  previous_ = rwlock::platform::SwapServicesForTesting(hooked);
}

OnEveryYield::~OnEveryYield() {
  // The services go back first: a yield that reached an emptied action would throw
  // std::bad_function_call.
  rwlock::platform::SwapServicesForTesting(previous_);
  yieldAction = nullptr;
}

#if RWLOCK_TEST_CAN_PIN
void PinToOneCpu() { CHILD_CHECK(PinToCpus(1)); }

bool PinToCpus(int count) {
  const rwlock::platform::PinOutcome outcome = rwlock::platform::PinProcessToCpus(count);
  // Not pinned with no failed call means too few CPUs, which is returned as false; a failed call
  // ends the process.
  CHILD_CHECK(outcome.pinned || outcome.failedCall == nullptr);
  return outcome.pinned;
}
#endif

State Look(RWLock *lock) {
  RWLockGuardAcquire(lock);
  State state{lock->writer, lock->readers};
  RWLockGuardRelease(lock);
  return state;
}

void Set(RWLock *lock, State state) {
  lock->writer = state.writer;
  lock->readers = state.readers;
}

Watchdog::Watchdog(std::string what, std::chrono::seconds limit, std::chrono::seconds ceiling) {
  if (ceiling.count() == 0) ceiling = 8 * limit;
  int cpus = 1;
#if RWLOCK_TEST_CAN_PIN
  // At least 1, since a budget of zero would fire at the first poll. With a limit of 60 s and 4
  // CPUs the budget is 240 s of processor time, and the default ceiling 480 s of wall time.
  cpus = std::max(1, rwlock::platform::AllowedCpuCount());
#endif
  thread_ = std::thread([this, what = std::move(what), limit, ceiling, cpus] {
    using Clock = std::chrono::steady_clock;
    // Processor time, for all CPUs together, that counts as `limit`.
    const double budget = static_cast<double>(limit.count()) * cpus;
    uint64_t seen = progress_.load();
    Clock::time_point since = Clock::now();
    double cpuSince = rwlock::platform::ProcessCpuSeconds();
    std::unique_lock<std::mutex> hold(mutex_);
    while (!finished_.wait_for(hold, std::chrono::milliseconds(100), [this] { return done_; })) {
      const uint64_t now = progress_.load();
      if (now != seen) {
        seen = now;
        since = Clock::now();
        cpuSince = rwlock::platform::ProcessCpuSeconds();
        continue;
      }
      const double cpu = rwlock::platform::ProcessCpuSeconds() - cpuSince;
      const double wall = std::chrono::duration<double>(Clock::now() - since).count();
      if (cpu < budget && wall < static_cast<double>(ceiling.count())) continue;
      std::fprintf(stderr,
                   "\nwatchdog: %s made no progress in %.1f s of processor time on %d CPU%s "
                   "(%.1f s of wall time; limits %lld s per CPU, %lld s of wall time); "
                   "deadlock?\n",
                   what.c_str(), cpu, cpus, cpus == 1 ? "" : "s", wall,
                   static_cast<long long>(limit.count()), static_cast<long long>(ceiling.count()));
      std::fflush(stderr);
      std::_Exit(3);
    }
  });
}

void Watchdog::Progress() { progress_.fetch_add(1); }

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Set under the mutex so that the notification cannot fall between the watcher's test of done_
    // and its sleep.
    done_ = true;
  }
  finished_.notify_one();
  thread_.join();
}

void WaitUntil(const std::function<bool()> &condition) {
  while (!condition()) std::this_thread::yield();
}

Helper::Helper(std::function<void()> task) {
  thread_ = std::thread([this, task = std::move(task)] {
    yieldCounter = &yields_;
    task();
    done_.store(true);
  });
}

Helper::~Helper() { Join(); }

void Helper::WaitUntilWaiting(int count) {
  // Counted from this call: with 5 yields so far and a count of 2, it returns at 7. A task that
  // ends without yielding enough leaves it waiting.
  const int start = yields_.load();
  WaitUntil([&] { return yields_.load() >= start + count; });
}

void Helper::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace rwlock_test
