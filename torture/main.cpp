// rwlock_torture: threads that call every lock operation at random, on a
// small set of shared locks, for a set time, and check every hold against a
// shadow record of their own. docs/torture.md describes the options, the
// output and the exit status; worker.h the rules the threads keep.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "rwlock/wait_policy.h"
#include "torture/affinity.h"
#include "torture/options.h"
#include "torture/report.h"
#include "torture/state.h"
#include "torture/try_spinner.h"
#include "torture/watchdog.h"
#include "torture/worker.h"

using namespace rwlock_torture;

int main(int argc, char **argv) {
  options = ParseOptions(argc, argv);
  if (options.cpus > 0) PinToCpus(options.cpus);
  SetUpShared();
  const bool onePolicy = RWLockChosenSpinWait() == SpinWaitSingleCpu;
  if (options.cpus == 1 && !onePolicy) {
    std::fprintf(stderr,
                 "rwlock_torture: pinned to one CPU, but the several-processor wait "
                 "policy was chosen\n");
    return 3;
  }
  PrintSetting(AllowedCpus(), onePolicy);

  std::vector<std::unique_ptr<TortureThread>> workers;
  for (int t = 0; t < options.threads; ++t) workers.push_back(std::make_unique<Worker>(t));
  for (int t = options.threads; t < ThreadCount(); ++t)
    workers.push_back(std::make_unique<TrySpinner>(t));
  started = Clock::now();
  std::optional<Watchdog> watchdog(std::in_place);
  std::vector<std::thread> threads;
  for (const auto &w : workers) threads.emplace_back([w = w.get()] { w->Run(); });
  // Poll for the end: the time is up, or every thread has made its steps.
  for (;;) {
    if (SecondsSinceStart() >= options.seconds) break;
    bool allDone = true;
    for (int t = 0; t < ThreadCount() && allDone; ++t)
      allDone = statuses[t].op.load(std::memory_order_relaxed) == kFinished;
    if (allDone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stopping.store(true, std::memory_order_relaxed);
  for (std::thread &t : threads) t.join();
  const double seconds = SecondsSinceStart();
  watchdog.reset();
  return FinalReport(workers, seconds);
}
