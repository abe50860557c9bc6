// The whole stress run in this process, with one worker held back until the
// driver has ended its pause and is about to retire the gate. The driver
// must wait for it: the log has to come out complete and sound. (The run's
// pauses are shortened through the platform layer; the 10-second one is
// skipped.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "platform/platform.h"
#include "stress/log_check.h"
#include "stress/stress.h"
#include "support/test_support.h"

namespace {

rwlock::platform::Services real;
std::atomic<bool> pauseEnded{false};
std::atomic<bool> driverWaitsAtGate{false};
rwlock::platform::ThreadRoutine heldBackRoutine = nullptr;

constexpr intptr_t kHeldBack = stress::kWorkers - 1;

void ShortSleep(uint32_t milliseconds) {
  if (milliseconds == 10000) {  // the driver's pause after opening the gate
    pauseEnded.store(true);
    return;
  }
  // After the pause, the driver polls with short sleeps until every started
  // worker holds the gate.
  if (pauseEnded.load() && milliseconds == 1) driverWaitsAtGate.store(true);
  real.sleep(milliseconds == 50 ? 1 : milliseconds);
}

rwlock::platform::ThreadResult RWLOCK_PLATFORM_THREAD_API HeldBack(void *parameter) {
  rwlock_test::WaitUntil([] { return driverWaitsAtGate.load(); });
  return heldBackRoutine(parameter);
}

bool CreateWithOneHeldBack(uint32_t stackSize, rwlock::platform::ThreadRoutine routine,
                           void *parameter) {
  if (reinterpret_cast<intptr_t>(parameter) != kHeldBack)
    return real.createThread(stackSize, routine, parameter);
  heldBackRoutine = routine;
  return real.createThread(stackSize, HeldBack, parameter);
}

std::string ReadFile(const char *name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LateWorker, IsWaitedForBeforeTheGateIsRetired) {
  rwlock_test::Watchdog watchdog("the run with a late worker", std::chrono::seconds(120));
  char directory[] = "/tmp/rwlock_late_worker.XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  ASSERT_EQ(chdir(directory), 0);

  real = rwlock::platform::RealServices();
  rwlock::platform::Services services = real;
  services.sleep = ShortSleep;
  services.createThread = CreateWithOneHeldBack;
  rwlock::platform::SwapServicesForTesting(services);
  const int status = stress::Run();
  rwlock::platform::SwapServicesForTesting(real);
  std::fflush(stdout);

  EXPECT_EQ(status, 0);
  EXPECT_TRUE(driverWaitsAtGate.load()) << "the held-back worker was never let go";
  const rwlock_logcheck::CheckResult result = rwlock_logcheck::CheckRun(ReadFile("logfile.txt"));
  EXPECT_TRUE(result.sound) << "logfile.txt:" << result.line << ": " << result.message;
  std::remove("logfile.txt");
  EXPECT_EQ(chdir("/"), 0);
  rmdir(directory);
}

}  // namespace
