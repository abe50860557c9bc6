/*
 * Holds the globals that the threads share, sizes them from `options`, and provides the single way
 * out on failure. SetUpShared needs `options` filled in and must run before anything uses the
 * arrays; `started` must be set before elapsed times mean anything.
 */
#include "torture/state.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace rwlock_torture {

Options options;
Layout layout;
Subject *subjects;
GroupTurn *groupTurns;
Status *statuses;
std::atomic<bool> stopping{false};
Clock::time_point started;

namespace {
std::atomic<bool> failing{false};
}  // namespace

void SetUpShared() {
  layout.locks = options.locks;
  layout.nested = options.locks - options.locks / 2;
  // Rounds up: 12 locks give 6 nested and 6 grouped, and (6 + 3) / 4 makes 2 groups of 3.
  layout.groups = (options.locks / 2 + kGroupSize - 1) / kGroupSize;
  // Static, so the arrays outlive this call; their sizes are fixed the first time through.
  static const std::unique_ptr<Subject[]> subjectStore(new Subject[layout.locks]);
  static const std::unique_ptr<GroupTurn[]> turnStore(new GroupTurn[layout.groups]);
  static const std::unique_ptr<Status[]> statusStore(new Status[ThreadCount()]);
  subjects = subjectStore.get();
  groupTurns = turnStore.get();
  statuses = statusStore.get();
  for (int l = 0; l < layout.locks; ++l) RWLockInit(&subjects[l].lock);
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double SecondsSinceStart() { return std::chrono::duration<double>(Clock::now() - started).count(); }

uint64_t TotalOps() {
  uint64_t total = 0;
  for (int t = 0; t < ThreadCount(); ++t) total += statuses[t].ops.load(std::memory_order_relaxed);
  return total;
}

void Fail(int status, const std::string &report) {
  // The first caller reports; later ones sleep until its exit ends them.
  if (failing.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  std::printf("rwlock_torture: %s after %" PRIu64 " operations, %.2f s (seed %" PRIu64 ")\n",
              status == 1 ? "VIOLATION" : "WATCHDOG", TotalOps(), SecondsSinceStart(),
              options.seed);
  std::fflush(stdout);
  // Skips static destructors, which would free arrays that running threads still use.
  std::_Exit(status);
}

}  // namespace rwlock_torture
