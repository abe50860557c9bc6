// What the torture threads, the watchdog and main share: the locks with
// their shadows, the groups' multi-lock turns, each thread's status, and
// the end of the run.
#ifndef RWLOCK_TORTURE_STATE_H
#define RWLOCK_TORTURE_STATE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "rwlock/rwlock.h"
#include "torture/operations.h"
#include "torture/options.h"

namespace rwlock_torture {

using Clock = std::chrono::steady_clock;

constexpr int kMaxNested = 2;   // nested holds per thread
constexpr int kGroupSize = 4;   // most locks per group
constexpr int kBlockWords = 8;  // words of a lock's protected block
constexpr int kMaxHolds = kMaxNested + kGroupSize;

// A subject: one of the locks under test, with its shadow and the block it
// protects.
struct alignas(128) Subject {
  RWLock lock;
  std::atomic<int32_t> shadowReaders{0};
  std::atomic<int32_t> shadowWriters{0};
  std::atomic<uint64_t> published{0};  // the last stamp written, set under the write hold
  std::atomic<int32_t> retireTurn{0};
  uint64_t block[kBlockWords] = {};  // written only under the write hold
};

struct alignas(128) GroupTurn {
  std::atomic<int32_t> taken{0};
};

// What a thread shows the watchdog; written by the thread, read by the
// watchdog, all relaxed.
struct alignas(128) Status {
  std::atomic<uint64_t> ops{0};
  std::atomic<int32_t> op{kBetween};
  std::atomic<int32_t> lock{-1};  // the lock of the operation, or its group for a multi-lock call
  std::atomic<int32_t> held[kMaxHolds];  // lock * 2 + (1 for a write hold), or -1
  std::atomic<int64_t> sinceNs{0};       // when the current operation began
};

// Which locks are nested and which are cut into multi-lock groups.
struct Layout {
  int locks;
  int nested;  // locks [0, nested)
  int groups;  // groups of the locks [nested, locks)
  int GroupBegin(int g) const {
    const int grouped = locks - nested;
    return nested + g * grouped / groups;
  }
  int GroupEnd(int g) const { return GroupBegin(g + 1); }
  bool IsGroupLock(int lock) const { return lock >= nested; }
};

extern Options options;
extern Layout layout;
extern Subject *subjects;
extern GroupTurn *groupTurns;
extern Status *statuses;
extern std::atomic<bool> stopping;  // the threads drop their holds and end
extern Clock::time_point started;

// Lays the locks out as `options` asks, makes the shared state for them and
// the threads, and initializes every lock (the first RWLockInit of the
// process chooses the wait policy).
void SetUpShared();

// The workers and then the try-spinners: every thread that has a Status.
inline int ThreadCount() { return options.threads + options.trySpinners; }

int64_t NowNs();
double SecondsSinceStart();
uint64_t TotalOps();

// Ends the process with `status` (1 for a violation, 2 for the watchdog),
// after `report` on standard error and a summary line on standard output,
// unless another thread is already doing so; then it never returns.
[[noreturn]] void Fail(int status, const std::string &report);

}  // namespace rwlock_torture

#endif  // RWLOCK_TORTURE_STATE_H
