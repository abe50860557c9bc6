#include "support/test_support.h"

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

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

void RunYieldActionOnSleep0(uint32_t milliseconds) {
  if (milliseconds == 0) RunYieldAction();
}

}  // namespace

OnEveryYield::OnEveryYield(std::function<void()> action) {
  yieldAction = std::move(action);
  rwlock::platform::Services hooked = rwlock::platform::RealServices();
  hooked.switchToThread = RunYieldAction;
  hooked.sleep = RunYieldActionOnSleep0;
  previous_ = rwlock::platform::SwapServicesForTesting(hooked);
}

OnEveryYield::~OnEveryYield() {
  rwlock::platform::SwapServicesForTesting(previous_);
  yieldAction = nullptr;
}

#if defined(__linux__)
void PinToOneCpu() { CHILD_CHECK(PinToCpus(1)); }

bool PinToCpus(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  CHILD_CHECK(sched_getaffinity(0, sizeof allowed, &allowed) == 0);
  if (CPU_COUNT(&allowed) < count) return false;
  const int here = sched_getcpu();
  const int start = here < 0 ? 0 : here;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int step = 0; step < CPU_SETSIZE && taken < count; ++step) {
    const int cpu = (start + step) % CPU_SETSIZE;
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  CHILD_CHECK(sched_setaffinity(0, sizeof chosen, &chosen) == 0);
  return true;
}
#elif defined(_WIN32)
namespace {

uint32_t pinnedCpus = 0;
void (*unpinnedSystemInfo)(rwlock::platform::SystemInfo *) = nullptr;

void PinnedSystemInfo(rwlock::platform::SystemInfo *info) {
  unpinnedSystemInfo(info);
  info->dwNumberOfProcessors = pinnedCpus;
}

int CountBits(DWORD_PTR mask) {
  int count = 0;
  for (; mask != 0; mask &= mask - 1) ++count;
  return count;
}

}  // namespace

void PinToOneCpu() { CHILD_CHECK(PinToCpus(1)); }

bool PinToCpus(int count) {
  constexpr int kBits = static_cast<int>(sizeof(DWORD_PTR) * 8);
  DWORD_PTR allowed = 0, system = 0;
  CHILD_CHECK(GetProcessAffinityMask(GetCurrentProcess(), &allowed, &system));
  if (CountBits(allowed) < count) return false;
  const int start = static_cast<int>(GetCurrentProcessorNumber()) % kBits;
  DWORD_PTR chosen = 0;
  int taken = 0;
  for (int step = 0; step < kBits && taken < count; ++step) {
    const DWORD_PTR bit = static_cast<DWORD_PTR>(1) << ((start + step) % kBits);
    if (allowed & bit) {
      chosen |= bit;
      ++taken;
    }
  }
  CHILD_CHECK(SetProcessAffinityMask(GetCurrentProcess(), chosen));
  // Keep the installed table (the yield counting) and change only the query.
  rwlock::platform::Services services =
      rwlock::platform::SwapServicesForTesting(rwlock::platform::RealServices());
  pinnedCpus = static_cast<uint32_t>(count);
  unpinnedSystemInfo = services.getSystemInfo;
  services.getSystemInfo = PinnedSystemInfo;
  rwlock::platform::SwapServicesForTesting(services);
  return true;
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

Watchdog::Watchdog(std::string what, std::chrono::seconds limit) {
  thread_ = std::thread([this, what = std::move(what), limit] {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!finished_.wait_for(hold, limit, [this] { return done_; })) {
      std::fprintf(stderr, "\nwatchdog: %s did not finish within %lld s; deadlock?\n", what.c_str(),
                   static_cast<long long>(limit.count()));
      std::fflush(stderr);
      std::_Exit(3);
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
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
  const int start = yields_.load();
  WaitUntil([&] { return yields_.load() >= start + count; });
}

void Helper::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace rwlock_test
