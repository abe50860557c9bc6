// The tests' watchdog judges progress and processor time, not the clock: it
// fires for a process that burns its processor time without progress, or
// for one that makes no progress for its wall-clock ceiling, and lets a
// process that is slowed (here: one that gets no processor time at all for
// a while) or that keeps making progress run on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using rwlock_test::Watchdog;

// Spins until the process has had `cpu` of processor time (the test is
// pinned to one CPU, so that is about as much wall time on an idle
// machine). It never yields: beside busy loops a thread that yields gets
// next to no processor time, and the limits would take minutes to reach.
void Burn(std::chrono::milliseconds cpu) {
  const double until = rwlock::platform::ProcessCpuSeconds() + cpu.count() / 1000.0;
  while (rwlock::platform::ProcessCpuSeconds() < until) {
  }
}

TEST(WatchdogDeathTest, FiresWhenProcessorTimeGoesByWithoutProgress) {
  EXPECT_EXIT(
      {
        rwlock_test::PinToOneCpu();
        Watchdog watchdog("a stalled wait", 1s, 60s);
        Burn(30000ms);
      },
      testing::ExitedWithCode(3), "watchdog: a stalled wait made no progress");
}

TEST(WatchdogDeathTest, FiresAtItsWallClockCeiling) {
  EXPECT_EXIT(
      {
        Watchdog watchdog("a wait that burns nothing", 60s, 1s);
        std::this_thread::sleep_for(30s);
      },
      testing::ExitedWithCode(3), "watchdog: a wait that burns nothing made no progress");
}

TEST(WatchdogDeathTest, WaitsLongerWhenTheProcessGetsNoProcessorTime) {
  EXPECT_EXIT(
      {
        rwlock_test::PinToOneCpu();
        Watchdog watchdog("a slowed test", 1s, 60s);
        std::this_thread::sleep_for(3s);  // wall time, no processor time
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(WatchdogDeathTest, ProgressStartsTheLimitsAgain) {
  EXPECT_EXIT(
      {
        rwlock_test::PinToOneCpu();
        Watchdog watchdog("a test that keeps going", 1s, 60s);
        for (int step = 0; step < 6; ++step) {
          Burn(500ms);
          watchdog.Progress();
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
