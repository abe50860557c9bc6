#include "torture/watchdog.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/pin_cpus.h"
#include "rwlock/rwlock.h"
#include "torture/operations.h"
#include "torture/state.h"

namespace rwlock_torture {
namespace {

// A lock's record as the watchdog sees it: under its guard if the guard can
// be had within a few tries, else as it stands (a retired lock keeps its
// guard).
std::string DescribeLock(int index) {
  Subject &s = subjects[index];
  bool guarded = false;
  for (int attempt = 0; attempt < 1000 && !guarded; ++attempt) {
    guarded = RWLockGuardTryAcquire(&s.lock) != 0;
    if (!guarded) std::this_thread::yield();
  }
  unsigned guard = 1, writer, readers;
  if (guarded) {
    writer = s.lock.writer;
    readers = s.lock.readers;
    RWLockGuardRelease(&s.lock);
    guard = 0;
  } else {
    writer = __atomic_load_n(const_cast<uint8_t *>(&s.lock.writer), __ATOMIC_RELAXED);
    readers = __atomic_load_n(const_cast<uint16_t *>(&s.lock.readers), __ATOMIC_RELAXED);
  }
  char line[256];
  std::snprintf(line, sizeof line,
                "  lock %d: guard %u writer %u readers %u (%s); shadow readers %d writers %d; "
                "retire turn %s\n",
                index, guard, writer, readers,
                guarded ? "guard was free, read under it" : "guard held throughout, read as is",
                s.shadowReaders.load(std::memory_order_relaxed),
                s.shadowWriters.load(std::memory_order_relaxed),
                s.retireTurn.load(std::memory_order_relaxed) ? "taken" : "free");
  return line;
}

std::string DescribeHeld(const Status &st) {
  std::string text;
  for (const auto &h : st.held) {
    const int value = h.load(std::memory_order_relaxed);
    if (value < 0) continue;
    text += (text.empty() ? "" : " ") + std::to_string(value / 2) + (value % 2 ? "W" : "R");
  }
  return text.empty() ? "nothing" : text;
}

// How a thread is named beside its index: workers plainly.
const char *Role(int thread) { return thread < options.threads ? "" : " (try-spinner)"; }

}  // namespace

Watchdog::Watchdog() : thread_([this] { Loop(); }) {}

Watchdog::~Watchdog() {
  finished_.store(true, std::memory_order_relaxed);
  thread_.join();
}

// A thread is stuck when it completes no operation while the process has
// `--watchdog` seconds of processor time for each CPU it may use, so that a
// busy machine, which gives the run less of its CPUs, gives it longer; a
// stall in the lock burns processor time (its waiters spin and yield) and
// is caught as soon as on an idle machine. A wall-clock ceiling catches a
// stall that burns none.
void Watchdog::Loop() {
  const int64_t limitNs = static_cast<int64_t>(options.watchdog * 1e9);
  const int64_t ceilingNs = std::max<int64_t>(INT64_C(60000000000), 30 * limitNs);
#if RWLOCK_PLATFORM_CAN_PIN
  const int cpus = std::max(1, rwlock::platform::AllowedCpuCount());
#else
  const int cpus = 1;
#endif
  const auto cpuNs = [] {
    return static_cast<int64_t>(rwlock::platform::ProcessCpuSeconds() * 1e9);
  };
  std::vector<uint64_t> lastOps(ThreadCount(), 0);
  std::vector<int64_t> lastChange(ThreadCount(), NowNs());
  std::vector<int64_t> lastChangeCpu(ThreadCount(), cpuNs());
  while (!finished_.load(std::memory_order_relaxed)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t now = NowNs();
    const int64_t cpuNow = cpuNs();
    int stuck = -1;
    for (int t = 0; t < ThreadCount(); ++t) {
      const uint64_t ops = statuses[t].ops.load(std::memory_order_relaxed);
      if (ops != lastOps[t] || statuses[t].op.load(std::memory_order_relaxed) == kFinished) {
        lastOps[t] = ops;
        lastChange[t] = now;
        lastChangeCpu[t] = cpuNow;
      } else if ((cpuNow - lastChangeCpu[t] > limitNs * cpus || now - lastChange[t] > ceilingNs) &&
                 stuck < 0) {
        stuck = t;
      }
    }
    if (stuck < 0) continue;
    char line[512];
    std::string report;
    std::snprintf(line, sizeof line,
                  "rwlock_torture: watchdog: thread %d%s has completed no operation for %.1f s "
                  "(%.1f s of processor time on %d CPU%s)\n",
                  stuck, Role(stuck), (now - lastChange[stuck]) / 1e9,
                  (cpuNow - lastChangeCpu[stuck]) / 1e9, cpus, cpus == 1 ? "" : "s");
    report += line;
    std::vector<bool> involved(layout.locks, false);
    for (int t = 0; t < ThreadCount(); ++t) {
      const Status &st = statuses[t];
      const int op = st.op.load(std::memory_order_relaxed);
      const int lock = st.lock.load(std::memory_order_relaxed);
      const bool onGroup =
          op == kAcquireManyListed || op == kAcquireManyArray || op == kWaitGroupTurn;
      char where[64] = "";
      if (op < kOpCount || op == kWaitGroupTurn || op == kWaitRetireTurn) {
        if (onGroup) {
          std::snprintf(where, sizeof where, " on group %d (locks %d-%d)", lock,
                        layout.GroupBegin(lock), layout.GroupEnd(lock) - 1);
          for (int l = layout.GroupBegin(lock); l < layout.GroupEnd(lock); ++l) involved[l] = true;
        } else if (lock >= 0) {
          std::snprintf(where, sizeof where, " on lock %d", lock);
          involved[lock] = true;
        }
      }
      const double inOp = op < kOpCount || op == kWaitGroupTurn || op == kWaitRetireTurn
                              ? (now - st.sinceNs.load(std::memory_order_relaxed)) / 1e9
                              : 0.0;
      std::snprintf(line, sizeof line,
                    "  thread %d%s: %" PRIu64 " ops, in %s%s for %.1f s; holds %s\n", t, Role(t),
                    st.ops.load(std::memory_order_relaxed), OpName(op), where, inOp,
                    DescribeHeld(st).c_str());
      report += line;
      for (const auto &h : st.held) {
        const int value = h.load(std::memory_order_relaxed);
        if (value >= 0) involved[value / 2] = true;
      }
    }
    report += "locks involved:\n";
    for (int l = 0; l < layout.locks; ++l)
      if (involved[l]) report += DescribeLock(l);
    Fail(2, report);
  }
}

}  // namespace rwlock_torture
