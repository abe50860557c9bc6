// rwlock_busy_waits: how long the one thread that needs a lock waits while
// other threads of one kind run, when the runnable threads outnumber the
// CPUs.
//
// A configuration is M CPUs, K busy loops per CPU (threads that spin on a
// relaxed atomic flag, at the same priority as everything else) and N
// threads of one kind, the others (4×M or 8×M). Each configuration runs
// these rows, each made of rounds, on a fresh lock every round:
//
//   try-loopers   the measured thread holds the write hold; the others loop
//                 on try_lock_shared() (or try_lock()) with nothing between
//                 tries, dropping what they take. Once every looper has
//                 failed once, the measured thread calls unlock(): the wait
//                 is how long unlock() takes to return. The round then waits
//                 (up to the cap) for every looper to succeed once.
//   pair-loopers  the others loop on lock_shared()/unlock_shared() (or
//                 lock()/unlock()) pairs; the wait is how long the measured
//                 thread's lock() takes to return.
//   timed-try     the others loop on try_lock_shared()/unlock_shared() (or
//                 try_lock()/unlock()); the measured thread calls
//                 try_lock_for(100 ms) (or try_lock_shared_for(100 ms)): the
//                 wait, and how far past the deadline the call returned.
//   waiters       the measured thread holds the write hold and the others
//                 wait in lock_shared(); the wait runs from unlock() until
//                 every waiter has its hold.
//
// Each round first waits (up to the cap) until every other thread has taken
// its first step (a failed try, a pair, a try, or its start), so that the
// measured call meets all of them.
//
// The lock types: rwlock::SharedSpinMutex, std::shared_mutex
// (std::shared_timed_mutex in the timed rows), pthread_rwlock_t and, when
// built with oneTBB, tbb::spin_rw_mutex (in the timed rows a loop of
// try_lock() and std::this_thread::yield() up to the deadline, as a user
// would write it: the mutex has no timed try).
//
// SharedSpinMutex chooses its wait policy once per process, from the number
// of CPUs the process may run on, so every M runs in a process of its own:
// this program forks, pins the child to the first M CPUs of its allowed set
// (sched_setaffinity) and re-executes itself there (/proc/self/exe --child),
// so that the new image is pinned before its first instruction and long
// before its first lock operation. Every thread of the child inherits the
// pinning. The parent touches no lock; it collects the children's rounds and
// writes the tables (--markdown), the figures (--json) and a summary on
// standard output. An M larger than the allowed set is skipped, and the
// output says so.
//
// A row runs in turns, one round per lock type in each (starting one lock
// type further on each turn), up to R turns; it stops after the turn in
// which its rounds have taken the row's share of the run's time budget, so
// every lock type of a row runs the same number of rounds. Every wait is
// capped (5 s by default): a POSIX timer armed at the start of the measured
// call stops the others of the round when it fires, so that the call
// returns, and the wait is recorded as reaching the cap. A lock type that
// reaches the cap, or whose others do not all take their first step within
// it, runs no more rounds of that row (and such rounds count outside the
// budget). An alarm per round ends the child if a round still has not
// finished long after that (a lock that lets no thread through).
//
//   rwlock_busy_waits [--smoke] [--rounds R] [--budget-s S] [--cap-ms C]
//                     [--json FILE] [--markdown FILE]
//
// R comes from --rounds, else RWLOCK_BUSY_ROUNDS, else 20; the budget from
// --budget-s, else RWLOCK_BUSY_BUDGET_S, else 180 s (0: no budget, R rounds
// in every row). --smoke is R = 2, a 5 s budget, a 100 ms cap and a 10 ms
// timeout for the timed tries: every row runs and renders, in well under a
// minute.
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpu_list.h"
#include "locks.h"
#include "platform/allowed_cpus.h"
#include "rwlock/rwlock.hpp"

#if RWLOCK_BENCH_HAVE_TBB
#include <oneapi/tbb/spin_rw_mutex.h>
#endif

namespace {

using bench::AllowedCpuNumbers;
using bench::CpuList;

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

// --- Parameters -------------------------------------------------------------

// The configurations: M CPUs, K busy loops per CPU, N = factor × M threads.
constexpr int kCpuCounts[] = {1, 2};
constexpr int kBusyPerCpu[] = {0, 2};
constexpr int kThreadsPerCpu[] = {4, 8};
// The verdict's limit on a lock's worst wait ÷ the standard mutex's.
constexpr double kRatioLimit = 10.0;

struct Params {
  bool smoke = false;
  int rounds = 20;           // the most rounds per lock type in a row
  int64_t capMs = 5000;      // the most any one wait may take
  int64_t timeoutMs = 100;   // the timed tries' timeout
  int64_t budgetS = 180;     // the run's time budget, shared by its rows (0: none)
  int64_t rowBudgetMs = 0;   // one row's share of it (the child's; 0: none)
  std::string jsonPath;      // --json
  std::string markdownPath;  // --markdown
  // The child's own: the CPUs it was pinned to, and their number.
  int childCpus = 0;
  std::string childCpuList;

  Nanos Cap() const { return std::chrono::milliseconds(capMs); }
  Nanos Timeout() const { return std::chrono::milliseconds(timeoutMs); }
  // The most a round waits for its other threads' first steps: the cap.
  Nanos Setup() const { return Cap(); }
};

int64_t NowNs() {
  return std::chrono::duration_cast<Nanos>(Clock::now().time_since_epoch()).count();
}

// --- The rows -----------------------------------------------------------------

enum class Scenario { kTryLoopers, kPairLoopers, kTimedTry, kWaiters };

struct Row {
  const char *scenario;
  const char *variant;
  const char *others;    // what the N threads do
  const char *measured;  // what the measured thread's wait is
  Scenario kind;
  bool sharedOthers;  // the N threads take shared holds (else exclusive)
  bool timed;
};

const Row kRows[] = {
    {"try-loopers", "try_lock_shared", "loop on try_lock_shared(), dropping what they take",
     "unlock() of the write hold, once every looper has failed", Scenario::kTryLoopers, true,
     false},
    {"try-loopers", "try_lock", "loop on try_lock(), dropping what they take",
     "unlock() of the write hold, once every looper has failed", Scenario::kTryLoopers, false,
     false},
    {"pair-loopers", "lock_shared", "loop on lock_shared()/unlock_shared()", "lock()",
     Scenario::kPairLoopers, true, false},
    {"pair-loopers", "lock", "loop on lock()/unlock()", "lock()", Scenario::kPairLoopers, false,
     false},
    {"timed-try", "try_lock_for", "loop on try_lock_shared()/unlock_shared()",
     "try_lock_for(timeout)", Scenario::kTimedTry, true, true},
    {"timed-try", "try_lock_shared_for", "loop on try_lock()/unlock()",
     "try_lock_shared_for(timeout)", Scenario::kTimedTry, false, true},
    {"waiters", "lock_shared", "wait in lock_shared() behind the write hold",
     "from unlock() of the write hold until every waiter has its hold", Scenario::kWaiters, true,
     false},
};

std::string RowName(const Row &row) { return std::string(row.scenario) + " (" + row.variant + ")"; }

// --- The lock types -----------------------------------------------------------

// Each behind the same static functions, so that every round is written once.
// kTimed types have TryLockFor and TryLockSharedFor.
//
// The functions take and drop holds for their callers, in one function and
// out of another, which clang's thread-safety analysis does not follow
// through a template parameter: they are left out of it.
#if defined(__clang__)
#define BUSY_NOT_ANALYSED __attribute__((no_thread_safety_analysis))
#else
#define BUSY_NOT_ANALYSED
#endif

// Ours through its C++ interface; the others as the benchmarks have them
// (bench/locks.h), with what the timed rows add.
struct Ours {
  using Type = rwlock::SharedSpinMutex;
  static constexpr bool kTimed = true;
  static constexpr const char *kName = "rwlock::SharedSpinMutex";
  static void Init(Type *) {}
  static void Destroy(Type *) {}
  static void LockShared(Type *lock) BUSY_NOT_ANALYSED { lock->lock_shared(); }
  static void UnlockShared(Type *lock) BUSY_NOT_ANALYSED { lock->unlock_shared(); }
  static bool TryLockShared(Type *lock) BUSY_NOT_ANALYSED { return lock->try_lock_shared(); }
  static void Lock(Type *lock) BUSY_NOT_ANALYSED { lock->lock(); }
  static void Unlock(Type *lock) BUSY_NOT_ANALYSED { lock->unlock(); }
  static bool TryLock(Type *lock) BUSY_NOT_ANALYSED { return lock->try_lock(); }
  static bool TryLockFor(Type *lock, Nanos timeout) BUSY_NOT_ANALYSED {
    return lock->try_lock_for(timeout);
  }
  static bool TryLockSharedFor(Type *lock, Nanos timeout) BUSY_NOT_ANALYSED {
    return lock->try_lock_shared_for(timeout);
  }
};

struct StdShared : bench::StdSharedMutex {
  static constexpr bool kTimed = false;
};

struct StdSharedTimed : bench::MemberLock<std::shared_timed_mutex> {
  static constexpr bool kTimed = true;
  static constexpr const char *kName = "std::shared_timed_mutex";
  static bool TryLockFor(Type *lock, Nanos timeout) { return lock->try_lock_for(timeout); }
  static bool TryLockSharedFor(Type *lock, Nanos timeout) {
    return lock->try_lock_shared_for(timeout);
  }
};

// The timed calls take a CLOCK_REALTIME deadline.
struct Pthread : bench::PthreadRwlock {
  static constexpr bool kTimed = true;
  static timespec RealtimeAfter(Nanos timeout) {
    timespec at{};
    clock_gettime(CLOCK_REALTIME, &at);
    const int64_t nanos = static_cast<int64_t>(at.tv_nsec) + timeout.count();
    at.tv_sec += static_cast<time_t>(nanos / 1000000000);
    at.tv_nsec = static_cast<long>(nanos % 1000000000);
    return at;
  }
  static bool TryLockFor(Type *lock, Nanos timeout) {
    const timespec deadline = RealtimeAfter(timeout);
    return pthread_rwlock_timedwrlock(lock, &deadline) == 0;
  }
  static bool TryLockSharedFor(Type *lock, Nanos timeout) {
    const timespec deadline = RealtimeAfter(timeout);
    return pthread_rwlock_timedrdlock(lock, &deadline) == 0;
  }
};

#if RWLOCK_BENCH_HAVE_TBB
struct Tbb : bench::TbbSpinRw {
  static constexpr bool kTimed = false;
};

// No timed try in the mutex: try, and yield between tries, until the
// deadline, as a user would.
struct TbbYieldLoop : bench::TbbSpinRw {
  static constexpr bool kTimed = true;
  static constexpr const char *kName = "tbb::spin_rw_mutex (try_lock + yield loop)";
  template <class Try>
  static bool Until(Try attempt, Nanos timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      if (attempt()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
  }
  static bool TryLockFor(Type *lock, Nanos timeout) {
    return Until([lock] { return lock->try_lock(); }, timeout);
  }
  static bool TryLockSharedFor(Type *lock, Nanos timeout) {
    return Until([lock] { return lock->try_lock_shared(); }, timeout);
  }
};
#endif

// --- The cap and the hard bound ----------------------------------------------

// The cap's signals are blocked in every thread but one, the watcher, which
// waits for them in sigwait(): no handler runs on a thread that spins, and
// nothing is woken unless a timer expires.
//
//   SIGUSR1  the cap timer: the watcher stops the round it was armed for
//            (capStopped), whose other threads then end their loops
//   SIGALRM  the hard bound of a round (alarm()): the child stops
std::atomic<uint64_t> capArmed{0};    // the round whose cap timer runs, 0 for none
std::atomic<uint64_t> capStopped{0};  // the last round whose cap fired
std::atomic<bool> watcherDone{false};

#if defined(__linux__)
void WatchSignals(sigset_t signals) {
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGALRM) {
      static const char message[] =
          "rwlock_busy_waits: a round ran far past its cap (a lock let no thread through); "
          "stopping\n";
      const ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
      (void)written;
      _exit(3);
    }
    if (watcherDone.load()) return;
    // A round that has already disarmed its timer is not stopped, and one
    // whose stop comes late does not stop the next round: rounds are told
    // apart by their numbers.
    const uint64_t round = capArmed.load();
    if (round != 0) capStopped.store(round);
  }
}

// A one-shot timer on the monotonic clock whose expiry raises SIGUSR1.
// Arming and disarming are system calls that wake no thread.
class CapTimer {
 public:
  bool Create() {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGUSR1;
    return timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
  }
  void Arm(Nanos after) {
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(after.count() / 1000000000);
    setting.it_value.tv_nsec = static_cast<long>(after.count() % 1000000000);
    timer_settime(timer_, 0, &setting, nullptr);
  }
  void Disarm() {
    itimerspec setting{};
    timer_settime(timer_, 0, &setting, nullptr);
  }

 private:
  timer_t timer_{};
};

CapTimer capTimer;
#endif

// --- One round ----------------------------------------------------------------

struct alignas(64) Flag {
  std::atomic<bool> value{false};
};
struct alignas(64) Count {
  std::atomic<int> value{0};
};
struct alignas(64) Stamp {
  std::atomic<int64_t> ns{0};
};

// A fresh lock, on a cache line of its own.
template <class L>
struct alignas(64) LockBox {
  typename L::Type lock;
};

struct RoundResult {
  int64_t waitNs = 0;
  bool capped = false;
  int64_t overshootNs = -1;   // timed rows: past the deadline (0 if before)
  int acquired = -1;          // timed rows: 1 when the timed try succeeded
  int64_t throughNs = -1;     // try-loopers: unlock() until every looper succeeded
  bool throughAll = true;     // try-loopers: every looper succeeded within the cap
  bool setupComplete = true;  // every thread had taken its first step within the setup bound
  int64_t setupNs = 0;        // from the first thread's start to the last one's first step
  int64_t roundNs = 0;        // the whole round, threads' start and end included
};

// The shared state of a round's threads.
struct RoundState {
  Flag stop;
  Count ready;    // threads that have done their first step
  Count through;  // try-loopers: succeeded once; waiters: have their hold
  uint64_t id = NextRound();
  bool Stopped() const {
    return stop.value.load(std::memory_order_relaxed) ||
           capStopped.load(std::memory_order_relaxed) == id;
  }
  // The cap's timer fired for this round (it stopped the others).
  bool CapFired() const { return capStopped.load() == id; }
  static uint64_t NextRound() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1) + 1;
  }
};

// Waits, yielding, until `done` or the bound; returns done().
template <class Done>
bool PollUntil(Done done, Clock::time_point bound) {
  while (!done()) {
    if (Clock::now() >= bound) return done();
    std::this_thread::yield();
  }
  return true;
}

// Waits, bounded by the setup bound, until every other thread of the round
// has taken its first step (`done`), and records how long that took from
// `from`, just before the first of them was started.
template <class Done>
void AwaitFirstSteps(Done done, Clock::time_point from, const Params &params, RoundResult *result) {
  result->setupComplete = PollUntil(done, Clock::now() + params.Setup());
  result->setupNs = std::chrono::duration_cast<Nanos>(Clock::now() - from).count();
}

void ArmCap(const RoundState &state, const Params &params) {
  capArmed.store(state.id);
#if defined(__linux__)
  capTimer.Arm(params.Cap());
#else
  (void)params;
#endif
}

void DisarmCap() {
#if defined(__linux__)
  capTimer.Disarm();
#endif
  capArmed.store(0);
}

template <class L>
RoundResult TryLoopersRound(const Row &row, int n, const Params &params) {
  auto box = std::make_unique<LockBox<L>>();
  typename L::Type *const lock = &box->lock;
  L::Init(lock);
  RoundState state;
  std::vector<Stamp> firstSuccess(static_cast<std::size_t>(n));
  RoundResult result;
  L::Lock(lock);
  std::vector<std::thread> loopers;
  const Clock::time_point started = Clock::now();
  for (int i = 0; i < n; ++i) {
    loopers.emplace_back([&, i] {
      bool failed = false;
      bool succeeded = false;
      while (!state.Stopped()) {
        const bool took = row.sharedOthers ? L::TryLockShared(lock) : L::TryLock(lock);
        if (took) {
          if (row.sharedOthers) {
            L::UnlockShared(lock);
          } else {
            L::Unlock(lock);
          }
          if (!succeeded) {
            succeeded = true;
            firstSuccess[static_cast<std::size_t>(i)].ns.store(NowNs(), std::memory_order_relaxed);
            state.through.value.fetch_add(1);
          }
        } else if (!failed) {
          failed = true;
          state.ready.value.fetch_add(1);
        }
      }
    });
  }
  AwaitFirstSteps([&] { return state.ready.value.load() == n; }, started, params, &result);
  ArmCap(state, params);
  const Clock::time_point start = Clock::now();
  L::Unlock(lock);
  const Clock::time_point end = Clock::now();
  DisarmCap();
  result.waitNs = std::chrono::duration_cast<Nanos>(end - start).count();
  result.capped = state.CapFired() || end - start >= params.Cap();
  result.throughAll =
      PollUntil([&] { return state.through.value.load() == n; }, end + params.Cap());
  state.stop.value.store(true);
  for (std::thread &looper : loopers) looper.join();
  if (result.throughAll) {
    int64_t last = 0;
    for (const Stamp &stamp : firstSuccess) last = std::max(last, stamp.ns.load());
    result.throughNs = std::max<int64_t>(
        0, last - std::chrono::duration_cast<Nanos>(start.time_since_epoch()).count());
  }
  L::Destroy(lock);
  return result;
}

template <class L>
RoundResult PairLoopersRound(const Row &row, int n, const Params &params) {
  auto box = std::make_unique<LockBox<L>>();
  typename L::Type *const lock = &box->lock;
  L::Init(lock);
  RoundState state;
  RoundResult result;
  std::vector<std::thread> loopers;
  const Clock::time_point started = Clock::now();
  for (int i = 0; i < n; ++i) {
    loopers.emplace_back([&] {
      bool counted = false;
      while (!state.Stopped()) {
        if (row.sharedOthers) {
          L::LockShared(lock);
          L::UnlockShared(lock);
        } else {
          L::Lock(lock);
          L::Unlock(lock);
        }
        if (!counted) {
          counted = true;
          state.ready.value.fetch_add(1);
        }
      }
    });
  }
  AwaitFirstSteps([&] { return state.ready.value.load() == n; }, started, params, &result);
  ArmCap(state, params);
  const Clock::time_point start = Clock::now();
  L::Lock(lock);
  const Clock::time_point end = Clock::now();
  DisarmCap();
  L::Unlock(lock);
  result.waitNs = std::chrono::duration_cast<Nanos>(end - start).count();
  result.capped = state.CapFired() || end - start >= params.Cap();
  state.stop.value.store(true);
  for (std::thread &looper : loopers) looper.join();
  L::Destroy(lock);
  return result;
}

template <class L>
RoundResult TimedTryRound(const Row &row, int n, const Params &params) {
  RoundResult result;
  if constexpr (L::kTimed) {
    auto box = std::make_unique<LockBox<L>>();
    typename L::Type *const lock = &box->lock;
    L::Init(lock);
    RoundState state;
    std::vector<std::thread> loopers;
    const Clock::time_point started = Clock::now();
    for (int i = 0; i < n; ++i) {
      loopers.emplace_back([&] {
        bool counted = false;
        while (!state.Stopped()) {
          if (row.sharedOthers) {
            if (L::TryLockShared(lock)) L::UnlockShared(lock);
          } else {
            if (L::TryLock(lock)) L::Unlock(lock);
          }
          if (!counted) {
            counted = true;
            state.ready.value.fetch_add(1);
          }
        }
      });
    }
    AwaitFirstSteps([&] { return state.ready.value.load() == n; }, started, params, &result);
    // The loopers take shared holds while the measured thread wants the write
    // hold, and the other way round.
    const bool write = row.sharedOthers;
    ArmCap(state, params);
    const Clock::time_point start = Clock::now();
    const bool took =
        write ? L::TryLockFor(lock, params.Timeout()) : L::TryLockSharedFor(lock, params.Timeout());
    const Clock::time_point end = Clock::now();
    DisarmCap();
    if (took) {
      if (write) {
        L::Unlock(lock);
      } else {
        L::UnlockShared(lock);
      }
    }
    result.waitNs = std::chrono::duration_cast<Nanos>(end - start).count();
    result.capped = state.CapFired() || end - start >= params.Cap();
    result.overshootNs = std::max<int64_t>(0, result.waitNs - params.Timeout().count());
    result.acquired = took ? 1 : 0;
    state.stop.value.store(true);
    for (std::thread &looper : loopers) looper.join();
    L::Destroy(lock);
  } else {
    (void)row;
    (void)n;
    (void)params;
    std::fprintf(stderr, "rwlock_busy_waits: %s has no timed try\n", L::kName);
    std::abort();
  }
  return result;
}

template <class L>
RoundResult WaitersRound(const Row &, int n, const Params &params) {
  auto box = std::make_unique<LockBox<L>>();
  typename L::Type *const lock = &box->lock;
  L::Init(lock);
  RoundState state;
  std::vector<Stamp> holding(static_cast<std::size_t>(n));
  RoundResult result;
  L::Lock(lock);
  std::vector<std::thread> waiters;
  const Clock::time_point started = Clock::now();
  for (int i = 0; i < n; ++i) {
    waiters.emplace_back([&, i] {
      state.ready.value.fetch_add(1);
      L::LockShared(lock);
      holding[static_cast<std::size_t>(i)].ns.store(NowNs(), std::memory_order_relaxed);
      state.through.value.fetch_add(1);
      L::UnlockShared(lock);
    });
  }
  AwaitFirstSteps([&] { return state.ready.value.load() == n; }, started, params, &result);
  const Clock::time_point start = Clock::now();
  L::Unlock(lock);
  const bool allIn =
      PollUntil([&] { return state.through.value.load() == n; }, start + params.Cap());
  // Past the cap nothing can be stopped: the waiters are in lock_shared() on
  // an idle lock. The round's alarm bounds this wait.
  if (!allIn) PollUntil([&] { return state.through.value.load() == n; }, Clock::time_point::max());
  for (std::thread &waiter : waiters) waiter.join();
  int64_t last = 0;
  for (const Stamp &stamp : holding) last = std::max(last, stamp.ns.load());
  result.waitNs = std::max<int64_t>(
      0, last - std::chrono::duration_cast<Nanos>(start.time_since_epoch()).count());
  result.capped = !allIn || result.waitNs >= params.Cap().count();
  L::Destroy(lock);
  return result;
}

template <class L>
RoundResult RunRound(const Row &row, int n, const Params &params) {
  switch (row.kind) {
    case Scenario::kTryLoopers:
      return TryLoopersRound<L>(row, n, params);
    case Scenario::kPairLoopers:
      return PairLoopersRound<L>(row, n, params);
    case Scenario::kTimedTry:
      return TimedTryRound<L>(row, n, params);
    case Scenario::kWaiters:
      return WaitersRound<L>(row, n, params);
  }
  return RoundResult{};
}

struct LockEntry {
  const char *name;
  RoundResult (*round)(const Row &, int, const Params &);
};

template <class L>
constexpr LockEntry Entry() {
  return LockEntry{L::kName, &RunRound<L>};
}

// The first of each list is ours, the second the baseline of the ratios.
const LockEntry kLocks[] = {
    Entry<Ours>(),
    Entry<StdShared>(),
    Entry<Pthread>(),
#if RWLOCK_BENCH_HAVE_TBB
    Entry<Tbb>(),
#endif
};
const LockEntry kTimedLocks[] = {
    Entry<Ours>(),
    Entry<StdSharedTimed>(),
    Entry<Pthread>(),
#if RWLOCK_BENCH_HAVE_TBB
    Entry<TbbYieldLoop>(),
#endif
};

std::vector<LockEntry> LocksOf(const Row &row) {
  if (row.timed) return std::vector<LockEntry>(std::begin(kTimedLocks), std::end(kTimedLocks));
  return std::vector<LockEntry>(std::begin(kLocks), std::end(kLocks));
}

// --- Machine facts --------------------------------------------------------------

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(key.find_last_not_of(" \t") + 1);
    if (key != "model name") continue;
    const std::size_t value = line.find_first_not_of(' ', colon + 1);
    return value == std::string::npos ? "unknown" : line.substr(value);
  }
  return "unknown";
}

// --- The child: one M, every configuration of it ---------------------------------

std::string Tsv(std::initializer_list<std::string> fields) {
  std::string line;
  for (const std::string &field : fields) line += (line.empty() ? "" : "\t") + field;
  return line + "\n";
}

int RunChild(const Params &params) {
  const int m = params.childCpus;
  // The first lock operation of the process chooses the wait policy: here,
  // pinned, before any other thread exists.
  RWLock first;
  RWLockInit(&first);
  const std::vector<int> allowed = AllowedCpuNumbers();
  if (static_cast<int>(allowed.size()) != m) {
    std::fprintf(stderr, "rwlock_busy_waits: the child for %d CPUs may run on %zu\n", m,
                 allowed.size());
    return 2;
  }
#if defined(__linux__)
  // Blocked here, before any other thread exists, so in every thread; the
  // watcher takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGALRM);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0 || !capTimer.Create()) {
    std::perror("rwlock_busy_waits: the cap timer");
    return 2;
  }
  std::thread watcher(WatchSignals, signals);
#else
  std::fprintf(stderr, "rwlock_busy_waits: the child's cap timer is written for Linux only\n");
  return 2;
#endif
  const unsigned hardBoundSeconds = static_cast<unsigned>(60 + 4 * params.capMs / 1000);

  std::printf("%s", Tsv({"child", std::to_string(m), CpuList(allowed), LoadAverage()}).c_str());
  std::fflush(stdout);
  const std::string mText = std::to_string(m);
  for (const int k : kBusyPerCpu) {
    // The busy loops: for (;;) on a relaxed flag, pinned as the process is.
    Flag busyStop;
    Count busyStarted;
    std::vector<std::thread> busy;
    for (int i = 0; i < k * m; ++i) {
      busy.emplace_back([&] {
        busyStarted.value.fetch_add(1);
        for (;;) {
          if (busyStop.value.load(std::memory_order_relaxed)) break;
        }
      });
    }
    PollUntil([&] { return busyStarted.value.load() == k * m; }, Clock::now() + params.Setup());
    for (const int factor : kThreadsPerCpu) {
      const int n = factor * m;
      for (const Row &row : kRows) {
        const std::vector<LockEntry> locks = LocksOf(row);
        const std::size_t count = locks.size();
        const Clock::time_point rowStart = Clock::now();
        const std::string prefix = mText + "\t" + std::to_string(k) + "\t" + std::to_string(n) +
                                   "\t" + row.scenario + "\t" + row.variant + "\t";
        // Turns of one round per lock type, starting one further on each
        // turn, until R turns or the row's budget; a lock type whose wait
        // (or its others' first steps) reaches the cap runs no more rounds,
        // and such rounds are outside the budget.
        std::vector<bool> stopped(count, false);
        std::vector<int> run(count, 0);
        int64_t spentNs = 0;
        int turns = 0;
        bool budgetEnded = false;
        std::string lines;
        for (int r = 0; r < params.rounds; ++r) {
          for (std::size_t j = 0; j < count; ++j) {
            const std::size_t which = (j + static_cast<std::size_t>(r)) % count;
            if (stopped[which]) continue;
            const Clock::time_point roundStart = Clock::now();
            alarm(hardBoundSeconds);
            RoundResult result = locks[which].round(row, n, params);
            alarm(0);
            result.roundNs = std::chrono::duration_cast<Nanos>(Clock::now() - roundStart).count();
            ++run[which];
            if (result.capped || !result.setupComplete) {
              stopped[which] = true;
            } else {
              spentNs += result.roundNs;
            }
            lines += Tsv({"round", prefix + locks[which].name, std::to_string(r),
                          std::to_string(result.waitNs), result.capped ? "1" : "0",
                          std::to_string(result.overshootNs), std::to_string(result.acquired),
                          std::to_string(result.throughNs), result.throughAll ? "1" : "0",
                          result.setupComplete ? "1" : "0", std::to_string(result.setupNs),
                          std::to_string(result.roundNs)});
          }
          ++turns;
          if (std::find(stopped.begin(), stopped.end(), false) == stopped.end()) break;
          if (params.rowBudgetMs > 0 && spentNs >= params.rowBudgetMs * 1000000 &&
              r + 1 < params.rounds) {
            budgetEnded = true;
            break;
          }
        }
        lines += Tsv({"row", prefix + std::to_string(turns), budgetEnded ? "1" : "0"});
        for (std::size_t j = 0; j < count; ++j) {
          if (stopped[j] && run[j] < turns)
            lines += Tsv({"stopped", prefix + locks[j].name, std::to_string(run[j])});
        }
        std::printf("%s", lines.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "busy_waits: M=%d K=%d N=%d %s: %.1f s\n", m, k, n,
                     RowName(row).c_str(),
                     std::chrono::duration<double>(Clock::now() - rowStart).count());
      }
    }
    busyStop.value.store(true);
    for (std::thread &thread : busy) thread.join();
  }
  std::printf("%s", Tsv({"end", mText, LoadAverage()}).c_str());
  std::fflush(stdout);
#if defined(__linux__)
  watcherDone.store(true);
  pthread_kill(watcher.native_handle(), SIGUSR1);
  watcher.join();
#endif
  return 0;
}

// --- The parent: the children, the figures and the tables -----------------------

std::vector<std::string> Split(const std::string &line) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}

struct LockRounds {
  std::vector<RoundResult> rounds;
  bool stoppedEarly = false;
};

struct Process {
  int m = 0;
  bool skipped = false;
  std::string reason;  // why skipped, or how the child failed
  bool ok = false;
  std::string pinnedTo;
  std::string loadAtStart = "unknown";
  std::string loadAtEnd = "unknown";
  double seconds = 0;
};

using Key = std::string;  // "M K N scenario variant lock", or without the lock for a row

// How many turns a row ran, and whether its budget ended it before R.
struct RowTurns {
  int turns = 0;
  bool budgetEnded = false;
};

Key RowKey(int m, int k, int n, const Row &row) {
  return std::to_string(m) + "\t" + std::to_string(k) + "\t" + std::to_string(n) + "\t" +
         row.scenario + "\t" + row.variant;
}

Key MakeKey(int m, int k, int n, const Row &row, const std::string &lock) {
  return RowKey(m, k, n, row) + "\t" + lock;
}

#if defined(__linux__)
// Forks a child pinned to `cpus`, which re-executes this program as the
// child for M = cpus.size(), and collects the lines it writes.
bool SpawnChild(const Params &params, const std::vector<int> &cpus, Process *process,
                std::map<Key, LockRounds> *figures, std::map<Key, RowTurns> *rowTurns) {
  const std::string cpuList = CpuList(cpus);
  std::vector<std::string> args = {"rwlock_busy_waits",
                                   "--child",
                                   std::to_string(cpus.size()),
                                   "--child-cpus",
                                   cpuList,
                                   "--rounds",
                                   std::to_string(params.rounds),
                                   "--cap-ms",
                                   std::to_string(params.capMs),
                                   "--timeout-ms",
                                   std::to_string(params.timeoutMs),
                                   "--row-budget-ms",
                                   std::to_string(params.rowBudgetMs)};
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) CPU_SET(cpu, &set);

  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    process->reason = "pipe() failed";
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    process->reason = "fork() failed";
    close(pipeFds[0]);
    close(pipeFds[1]);
    return false;
  }
  if (pid == 0) {
    // Pinned before the new image starts: its first lock operation, and
    // anything that runs before main(), sees M CPUs.
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  process->pinnedTo = cpuList;
  FILE *in = fdopen(pipeFds[0], "r");
  std::string line;
  bool ended = false;
  int c;
  while ((c = std::fgetc(in)) != EOF) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    const std::vector<std::string> f = Split(line);
    line.clear();
    if (f[0] == "child" && f.size() >= 4) {
      process->loadAtStart = f[3];
    } else if (f[0] == "end" && f.size() >= 3) {
      process->loadAtEnd = f[2];
      ended = true;
    } else if (f[0] == "round" && f.size() >= 17) {
      const Key key = f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + f[4] + "\t" + f[5] + "\t" + f[6];
      RoundResult result;
      result.waitNs = std::strtoll(f[8].c_str(), nullptr, 10);
      result.capped = f[9] == "1";
      result.overshootNs = std::strtoll(f[10].c_str(), nullptr, 10);
      result.acquired = std::atoi(f[11].c_str());
      result.throughNs = std::strtoll(f[12].c_str(), nullptr, 10);
      result.throughAll = f[13] == "1";
      result.setupComplete = f[14] == "1";
      result.setupNs = std::strtoll(f[15].c_str(), nullptr, 10);
      result.roundNs = std::strtoll(f[16].c_str(), nullptr, 10);
      (*figures)[key].rounds.push_back(result);
    } else if (f[0] == "row" && f.size() >= 8) {
      const Key key = f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + f[4] + "\t" + f[5];
      (*rowTurns)[key] = RowTurns{std::atoi(f[6].c_str()), f[7] == "1"};
    } else if (f[0] == "stopped" && f.size() >= 8) {
      const Key key = f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + f[4] + "\t" + f[5] + "\t" + f[6];
      (*figures)[key].stoppedEarly = true;
    }
  }
  std::fclose(in);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && ended) return true;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126) {
    process->reason = "sched_setaffinity() refused the pinning";
  } else if (WIFEXITED(status)) {
    process->reason = "the child exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    process->reason = "the child was ended by signal " + std::to_string(WTERMSIG(status));
  } else {
    process->reason = "the child ended early";
  }
  return false;
}
#endif

// The figures of one lock in one row.
struct Summary {
  bool present = false;
  int roundsRun = 0;
  bool stoppedEarly = false;  // stopped at the cap before the row's last turn
  int64_t medianNs = 0;
  int64_t worstNs = 0;
  bool medianCapped = false;
  bool worstCapped = false;
  int cappedRounds = 0;
  int64_t medianOvershootNs = -1;
  int64_t worstOvershootNs = -1;
  int acquired = 0;
  int notThrough = 0;  // try-loopers: rounds where a looper did not succeed in time
  int64_t worstThroughNs = -1;
  int setupIncomplete = 0;
  int64_t worstSetupNs = 0;
};

int64_t Median(std::vector<int64_t> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Summary Summarize(const LockRounds &rounds, const Params &params) {
  Summary s;
  s.present = !rounds.rounds.empty();
  s.roundsRun = static_cast<int>(rounds.rounds.size());
  s.stoppedEarly = rounds.stoppedEarly;
  if (!s.present) return s;
  std::vector<int64_t> waits, overshoots;
  for (const RoundResult &r : rounds.rounds) {
    waits.push_back(r.waitNs);
    if (r.capped) ++s.cappedRounds;
    if (r.overshootNs >= 0) overshoots.push_back(r.overshootNs);
    if (r.acquired == 1) ++s.acquired;
    if (!r.throughAll) ++s.notThrough;
    if (r.throughNs >= 0) s.worstThroughNs = std::max(s.worstThroughNs, r.throughNs);
    if (!r.setupComplete) ++s.setupIncomplete;
    s.worstSetupNs = std::max(s.worstSetupNs, r.setupNs);
  }
  s.medianNs = Median(waits);
  s.worstNs = *std::max_element(waits.begin(), waits.end());
  s.worstCapped = s.cappedRounds > 0;
  s.medianCapped = s.medianNs >= params.Cap().count();
  if (!overshoots.empty()) {
    s.medianOvershootNs = Median(overshoots);
    s.worstOvershootNs = *std::max_element(overshoots.begin(), overshoots.end());
  }
  return s;
}

enum class Judged { kWithin, kNotWithin, kUndetermined, kBaseline, kMissing };

struct Verdict {
  Judged judged = Judged::kMissing;
  double ratio = 0;
  // "=": both figures measured; ">=": this lock reached the cap, so the
  // ratio is at least this; "<=": the baseline did; "?": both did.
  const char *bound = "=";
};

// A ratio as the tables print it: 2 decimals below 10, 1 below 100, none
// above. The verdict is taken on the printed figure, so that no "NOT within
// 10×" stands beside a ratio that prints 10.0×.
const char *RatioFormat(double ratio) {
  return ratio >= 100 ? "%.0f×" : ratio >= 10 ? "%.1f×" : "%.2f×";
}

double AsPrinted(double ratio) {
  const double scale = ratio >= 100 ? 1 : ratio >= 10 ? 10 : 100;
  return std::round(ratio * scale) / scale;
}

Verdict Judge(const Summary &lock, const Summary &baseline, bool isBaseline) {
  Verdict v;
  if (!lock.present || !baseline.present) return v;
  if (isBaseline) {
    v.judged = Judged::kBaseline;
    v.ratio = 1;
    return v;
  }
  v.ratio = static_cast<double>(lock.worstNs) /
            static_cast<double>(std::max<int64_t>(1, baseline.worstNs));
  const double shown = AsPrinted(v.ratio);
  if (lock.worstCapped && baseline.worstCapped) {
    v.bound = "?";
    v.judged = Judged::kUndetermined;
  } else if (lock.worstCapped) {
    v.bound = ">=";
    v.judged = shown > kRatioLimit ? Judged::kNotWithin : Judged::kUndetermined;
  } else if (baseline.worstCapped) {
    v.bound = "<=";
    v.judged = shown <= kRatioLimit ? Judged::kWithin : Judged::kUndetermined;
  } else {
    v.judged = shown <= kRatioLimit ? Judged::kWithin : Judged::kNotWithin;
  }
  return v;
}

const char *VerdictText(Judged judged) {
  switch (judged) {
    case Judged::kWithin:
      return "within 10×";
    case Judged::kNotWithin:
      return "NOT within 10×";
    case Judged::kUndetermined:
      return "not known (cap reached)";
    case Judged::kBaseline:
      return "baseline";
    case Judged::kMissing:
      break;
  }
  return "no figures";
}

const char *VerdictId(Judged judged) {
  switch (judged) {
    case Judged::kWithin:
      return "within";
    case Judged::kNotWithin:
      return "not within";
    case Judged::kUndetermined:
      return "not known";
    case Judged::kBaseline:
      return "baseline";
    case Judged::kMissing:
      break;
  }
  return "missing";
}

std::string Printf(const char *format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A duration in the unit that suits it.
std::string Duration(int64_t ns) {
  if (ns == 0) return "0";
  const double v = static_cast<double>(ns);
  if (ns < 10000) return Printf("%.2f µs", v / 1e3);
  if (ns < 1000000) return Printf("%.1f µs", v / 1e3);
  if (ns < 10000000) return Printf("%.2f ms", v / 1e6);
  if (ns < 1000000000) return Printf("%.1f ms", v / 1e6);
  return Printf("%.2f s", v / 1e9);
}

std::string Milliseconds(int64_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string Wait(int64_t ns, bool capped, const Params &params) {
  if (capped) return "≥ " + Milliseconds(params.capMs);
  return Duration(ns);
}

std::string RatioText(const Verdict &v) {
  if (v.judged == Judged::kMissing) return "—";
  if (v.judged == Judged::kBaseline) return "1×";
  if (std::strcmp(v.bound, "?") == 0) return "both at the cap";
  const std::string prefix = std::strcmp(v.bound, ">=") == 0   ? "≥ "
                             : std::strcmp(v.bound, "<=") == 0 ? "≤ "
                                                               : "";
  return prefix + Printf(RatioFormat(v.ratio), v.ratio);
}

std::string JsonString(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Number(int64_t value) { return std::to_string(value); }
std::string Bool(bool value) { return value ? "true" : "false"; }

// One field of every round, as a JSON list.
template <class Format>
std::string JsonList(const std::vector<RoundResult> &rounds, Format format) {
  std::string out = "[";
  for (std::size_t i = 0; i < rounds.size(); ++i) out += (i == 0 ? "" : ", ") + format(rounds[i]);
  return out + "]";
}

std::string JsonStrings(const std::vector<std::string> &values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i)
    out += (i == 0 ? "" : ", ") + JsonString(values[i]);
  return out + "]";
}

template <class T, std::size_t N>
std::string JsonNumbers(const T (&values)[N]) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) out += (i == 0 ? "" : ", ") + std::to_string(values[i]);
  return out + "]";
}

// One row of one configuration, as rendered.
struct RowFigures {
  int m = 0, k = 0, n = 0;
  const Row *row = nullptr;
  bool skipped = false;
  RowTurns turns;
  std::vector<std::string> locks;
  std::vector<Summary> summaries;
  std::vector<Verdict> verdicts;
  std::vector<const LockRounds *> raw;
};

std::string ConfigName(int m, int k, int n) {
  return "M=" + std::to_string(m) + " K=" + std::to_string(k) + " N=" + std::to_string(n);
}

std::string Notes(const RowFigures &rf, std::size_t j, const Params &params) {
  const Summary &s = rf.summaries[j];
  if (!s.present) return "no figures";
  std::vector<std::string> notes;
  if (s.cappedRounds > 0)
    notes.push_back("reached the cap in round " + std::to_string(s.roundsRun) + ", its last");
  if (rf.row->timed) {
    notes.push_back("acquired in " + std::to_string(s.acquired) + " of " +
                    std::to_string(s.roundsRun));
  }
  if (rf.row->kind == Scenario::kTryLoopers) {
    if (s.notThrough > 0) {
      notes.push_back("a looper not through within " + Milliseconds(params.capMs) +
                      " of unlock() in " + std::to_string(s.notThrough) + " of " +
                      std::to_string(s.roundsRun));
    } else {
      notes.push_back("every looper through " + Duration(s.worstThroughNs) +
                      " after unlock() at worst");
    }
  }
  if (s.setupIncomplete > 0) {
    notes.push_back("the others had not all taken a first step within " +
                    Milliseconds(params.capMs) + " in round " + std::to_string(s.roundsRun) +
                    ", its last");
  } else {
    notes.push_back("the others' first steps took " + Duration(s.worstSetupNs) + " at worst");
  }
  std::string text;
  for (const std::string &note : notes) text += (text.empty() ? "" : "; ") + note;
  return text;
}

std::string UtcNow() {
  const time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

std::string RenderMarkdown(const Params &params, const std::vector<RowFigures> &rows,
                           const std::vector<std::string> &facts,
                           const std::vector<std::string> &skippedLines,
                           const std::string &headline, const std::string &finalList) {
  std::string md = "# Waits on a busy machine\n\n";
  md +=
      "Written by `rwlock_busy_waits` (`bench/busy_machine.cpp`), which `scripts/bench.sh` runs "
      "after the main benchmark; not edited by hand.\n\n";
  md +=
      "How it was measured. Each CPU count M runs in a process of its own, pinned with "
      "`sched_setaffinity` to M CPUs of the allowed set before its program image starts, so "
      "that `rwlock::SharedSpinMutex` chooses its wait policy for M CPUs; every thread inherits "
      "the pinning. On those CPUs run K busy loops per CPU (threads spinning on a relaxed atomic "
      "flag, at the same priority as the rest), the N other threads of the row and the one "
      "measured thread. A row runs up to " +
      std::to_string(params.rounds) +
      " rounds per lock type, each on a fresh lock, in turns of one round per lock type (each "
      "turn starting one lock type further on)";
  if (params.rowBudgetMs > 0) {
    md += ", and stops after the turn in which its rounds have taken " +
          Milliseconds(params.rowBudgetMs) + " (the run's budget of " +
          std::to_string(params.budgetS) + " s shared by its rows)";
  }
  md += ". A wait is capped at " + Milliseconds(params.capMs) +
        ": a timer then stops the other threads so that the call returns, and the wait is "
        "shown as \"≥ " +
        Milliseconds(params.capMs) +
        "\"; a lock type that reaches the cap (or whose others have not all taken a first step "
        "within it) runs no more rounds of the row, outside the budget. So every lock type of a "
        "row runs the same number of rounds but one stopped at the cap. The figures are the "
        "median and the worst wait over a lock type's rounds. The timed tries time out after " +
        Milliseconds(params.timeoutMs) +
        "; \"past deadline\" is how much later than that the call returned (0 when before). "
        "`tbb::spin_rw_mutex` has no timed try: its timed rows loop on the try and "
        "`std::this_thread::yield()` until the deadline. The ratio is a lock type's worst wait "
        "÷ `std::shared_mutex`'s (`std::shared_timed_mutex`'s in the timed rows), within 10× "
        "when at most 10; it is a bound (≥, ≤) where one of the two reached the cap, and not "
        "known where both did.\n\n";
  md += "| | |\n|---|---|\n";
  for (const std::string &fact : facts) md += fact + "\n";
  md += "\nRows (the others are the N threads; the wait is the measured thread's):\n\n";
  for (const Row &row : kRows)
    md += "- " + RowName(row) + ": the others " + row.others + "; the wait: " + row.measured + "\n";
  md += "\n";
  for (const std::string &line : skippedLines) md += "**" + line + ".**\n\n";
  md +=
      "## Worst waits\n\nstd: `std::shared_mutex`, `std::shared_timed_mutex` in the timed rows; "
      "ours ÷ std: the ratio of the worst waits; rounds: per lock type (fewer for one stopped "
      "at the cap).\n\n" +
      headline + "\n";
  md += "## Every figure\n\n";
  std::string current;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RowFigures &rf = rows[i];
    if (rf.skipped) continue;
    const std::string config = ConfigName(rf.m, rf.k, rf.n);
    if (config != current) {
      current = config;
      md += "### " + std::to_string(rf.m) + " CPU" + (rf.m == 1 ? "" : "s") + ", " +
            std::to_string(rf.k) + " busy loop" + (rf.k == 1 ? "" : "s") + " per CPU, " +
            std::to_string(rf.n) + " others (" + config + ")\n\n";
      md +=
          "| row | lock | rounds | median | worst | median past deadline | worst past deadline | "
          "worst ÷ std | verdict | notes |\n"
          "|---|---|---:|---:|---:|---:|---:|---:|---|---|\n";
    }
    for (std::size_t j = 0; j < rf.locks.size(); ++j) {
      const Summary &s = rf.summaries[j];
      md += "| " + RowName(*rf.row) + " | `" + rf.locks[j] + "` | " + std::to_string(s.roundsRun) +
            " | " + (s.present ? Wait(s.medianNs, s.medianCapped, params) : "—") + " | " +
            (s.present ? Wait(s.worstNs, s.worstCapped, params) : "—") + " | " +
            (s.medianOvershootNs >= 0 ? Duration(s.medianOvershootNs) : "—") + " | " +
            (s.worstOvershootNs >= 0 ? Duration(s.worstOvershootNs) : "—") + " | " +
            RatioText(rf.verdicts[j]) + " | " + VerdictText(rf.verdicts[j].judged) + " | " +
            Notes(rf, j, params) + " |\n";
    }
    if (i + 1 == rows.size() || ConfigName(rows[i + 1].m, rows[i + 1].k, rows[i + 1].n) != config)
      md += "\n";
  }
  return md + finalList;
}

std::string RenderJson(const Params &params, const std::vector<Process> &processes,
                       const std::vector<RowFigures> &rows, const std::string &machine,
                       const std::vector<std::string> &notWithin,
                       const std::vector<std::string> &notKnown) {
  std::string js = "{\n  \"program\": \"rwlock_busy_waits\",\n";
  js += "  \"smoke\": " + Bool(params.smoke) + ",\n";
  js += "  \"parameters\": {\"rounds\": " + Number(params.rounds) +
        ", \"cap_ms\": " + Number(params.capMs) +
        ", \"timed_timeout_ms\": " + Number(params.timeoutMs) +
        ", \"setup_bound_ms\": " + Number(params.capMs) +
        ", \"budget_s\": " + Number(params.budgetS) +
        ", \"row_budget_ms\": " + Number(params.rowBudgetMs) +
        ", \"cpu_counts\": " + JsonNumbers(kCpuCounts) +
        ", \"busy_loops_per_cpu\": " + JsonNumbers(kBusyPerCpu) +
        ", \"threads_per_cpu\": " + JsonNumbers(kThreadsPerCpu) +
        ", \"ratio_limit\": " + Printf("%.0f", kRatioLimit) + "},\n";
  js += "  \"machine\": " + machine + ",\n";
  js += "  \"processes\": [\n";
  for (std::size_t i = 0; i < processes.size(); ++i) {
    const Process &p = processes[i];
    js += "    {\"cpus\": " + Number(p.m) + ", \"skipped\": " + Bool(p.skipped) +
          ", \"ok\": " + Bool(p.ok) + ", \"reason\": " + JsonString(p.reason) +
          ", \"pinned_to\": " + JsonString(p.pinnedTo) +
          ", \"load_at_start\": " + JsonString(p.loadAtStart) +
          ", \"load_at_end\": " + JsonString(p.loadAtEnd) +
          ", \"seconds\": " + Printf("%.1f", p.seconds) + "}" +
          (i + 1 < processes.size() ? "," : "") + "\n";
  }
  js += "  ],\n  \"rows\": [\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RowFigures &rf = rows[i];
    js += "    {\"cpus\": " + Number(rf.m) + ", \"busy_loops_per_cpu\": " + Number(rf.k) +
          ", \"threads\": " + Number(rf.n) + ", \"scenario\": " + JsonString(rf.row->scenario) +
          ", \"variant\": " + JsonString(rf.row->variant) +
          ", \"others\": " + JsonString(rf.row->others) +
          ", \"measured\": " + JsonString(rf.row->measured) +
          ", \"baseline\": " + JsonString(rf.locks[1]) + ", \"skipped\": " + Bool(rf.skipped) +
          ", \"turns\": " + Number(rf.turns.turns) +
          ", \"budget_ended\": " + Bool(rf.turns.budgetEnded) + ",\n     \"locks\": [\n";
    for (std::size_t j = 0; j < rf.locks.size(); ++j) {
      const Summary &s = rf.summaries[j];
      const std::vector<RoundResult> &r = rf.raw[j]->rounds;
      const Verdict &v = rf.verdicts[j];
      js += "       {\"lock\": " + JsonString(rf.locks[j]) +
            ", \"rounds_run\": " + Number(s.roundsRun) +
            ", \"stopped_at_cap\": " + Bool(s.stoppedEarly) +
            ", \"median_wait_ns\": " + Number(s.medianNs) +
            ", \"worst_wait_ns\": " + Number(s.worstNs) +
            ", \"capped_rounds\": " + Number(s.cappedRounds) +
            ", \"median_capped\": " + Bool(s.medianCapped) +
            ", \"worst_capped\": " + Bool(s.worstCapped) +
            ", \"worst_setup_ns\": " + Number(s.worstSetupNs) +
            ", \"setup_incomplete_rounds\": " + Number(s.setupIncomplete);
      if (rf.row->timed) {
        js += ", \"median_overshoot_ns\": " + Number(s.medianOvershootNs) +
              ", \"worst_overshoot_ns\": " + Number(s.worstOvershootNs) +
              ", \"acquired_rounds\": " + Number(s.acquired);
      }
      if (rf.row->kind == Scenario::kTryLoopers) {
        js += ", \"rounds_not_through\": " + Number(s.notThrough) +
              ", \"worst_through_ns\": " + Number(s.worstThroughNs);
      }
      js += ", \"worst_ratio_to_baseline\": " + Printf("%.4g", v.ratio) +
            ", \"ratio_bound\": " + JsonString(v.bound) +
            ", \"verdict\": " + JsonString(VerdictId(v.judged)) + ",\n        \"wait_ns\": " +
            JsonList(r, [](const RoundResult &x) { return Number(x.waitNs); }) +
            ", \"capped\": " + JsonList(r, [](const RoundResult &x) { return Bool(x.capped); }) +
            ",\n        \"setup_ns\": " +
            JsonList(r, [](const RoundResult &x) { return Number(x.setupNs); }) +
            ", \"setup_complete\": " +
            JsonList(r, [](const RoundResult &x) { return Bool(x.setupComplete); }) +
            ",\n        \"round_ns\": " +
            JsonList(r, [](const RoundResult &x) { return Number(x.roundNs); });
      if (rf.row->timed) {
        js += ",\n        \"overshoot_ns\": " +
              JsonList(r, [](const RoundResult &x) { return Number(x.overshootNs); }) +
              ", \"acquired\": " +
              JsonList(r, [](const RoundResult &x) { return Bool(x.acquired == 1); });
      }
      if (rf.row->kind == Scenario::kTryLoopers) {
        js += ",\n        \"through_ns\": " +
              JsonList(r, [](const RoundResult &x) { return Number(x.throughNs); }) +
              ", \"through_all\": " +
              JsonList(r, [](const RoundResult &x) { return Bool(x.throughAll); });
      }
      js += std::string("}") + (j + 1 < rf.locks.size() ? "," : "") + "\n";
    }
    js += std::string("     ]}") + (i + 1 < rows.size() ? "," : "") + "\n";
  }
  js += "  ],\n  \"not_within\": " + JsonStrings(notWithin) +
        ",\n  \"not_known\": " + JsonStrings(notKnown) + "\n}\n";
  return js;
}

bool WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  out.close();
  if (out) return true;
  std::fprintf(stderr, "busy_waits: cannot write %s\n", path.c_str());
  return false;
}

int RunParent(Params params) {
  const Clock::time_point started = Clock::now();
  const std::string startedAt = UtcNow();
  const std::vector<int> allowed = AllowedCpuNumbers();
  const std::string loadBefore = LoadAverage();
  const std::string cpuModel = CpuModel();

  // The CPU counts this machine allows, and each row's share of the budget.
  std::vector<Process> processes;
  int rowsToRun = 0;
  for (const int m : kCpuCounts) {
    Process process;
    process.m = m;
#if defined(__linux__)
    if (static_cast<int>(allowed.size()) < m) {
      process.skipped = true;
      process.reason = "the process may run on " + std::to_string(allowed.size()) + " CPU" +
                       (allowed.size() == 1 ? "" : "s") + " (" + CpuList(allowed) + ")";
    }
#else
    process.skipped = true;
    process.reason = "pinning a process to some CPUs is written for Linux only";
#endif
    if (process.skipped) {
      std::printf("busy_waits: the rows of M=%d are skipped: %s\n", m, process.reason.c_str());
    } else {
      rowsToRun +=
          static_cast<int>(std::size(kBusyPerCpu) * std::size(kThreadsPerCpu) * std::size(kRows));
    }
    processes.push_back(process);
  }
  params.rowBudgetMs = params.budgetS > 0 && rowsToRun > 0
                           ? std::max<int64_t>(1, params.budgetS * 1000 / rowsToRun)
                           : 0;

  std::map<Key, LockRounds> figures;
  std::map<Key, RowTurns> rowTurns;
  bool failed = false;
  for (Process &process : processes) {
    if (process.skipped) continue;
#if defined(__linux__)
    const Clock::time_point from = Clock::now();
    const std::vector<int> cpus(allowed.begin(), allowed.begin() + process.m);
    process.ok = SpawnChild(params, cpus, &process, &figures, &rowTurns);
    process.seconds = std::chrono::duration<double>(Clock::now() - from).count();
    if (!process.ok) {
      failed = true;
      std::fprintf(stderr, "busy_waits: M=%d: %s\n", process.m, process.reason.c_str());
    }
#endif
  }
  const std::string loadAfter = LoadAverage();
  const double runSeconds = std::chrono::duration<double>(Clock::now() - started).count();

  // Every row of every configuration, with its figures and verdicts.
  std::vector<RowFigures> rows;
  static const LockRounds kNone;
  for (const Process &process : processes) {
    for (const int k : kBusyPerCpu) {
      for (const int factor : kThreadsPerCpu) {
        for (const Row &row : kRows) {
          RowFigures rf;
          rf.m = process.m;
          rf.k = k;
          rf.n = factor * process.m;
          rf.row = &row;
          rf.skipped = process.skipped;
          const auto turns = rowTurns.find(RowKey(rf.m, k, rf.n, row));
          if (turns != rowTurns.end()) rf.turns = turns->second;
          for (const LockEntry &entry : LocksOf(row)) {
            rf.locks.push_back(entry.name);
            const auto found = figures.find(MakeKey(rf.m, k, rf.n, row, entry.name));
            const LockRounds &raw = found == figures.end() ? kNone : found->second;
            rf.raw.push_back(&raw);
            rf.summaries.push_back(Summarize(raw, params));
            if (!process.skipped && !rf.summaries.back().present) failed = true;
          }
          for (std::size_t j = 0; j < rf.locks.size(); ++j)
            rf.verdicts.push_back(Judge(rf.summaries[j], rf.summaries[1], j == 1));
          rows.push_back(rf);
        }
      }
    }
  }

  // The headline table, and the rows where ours is not within the limit.
  const std::vector<LockEntry> untimed = LocksOf(kRows[0]);
  std::string headline = "| M | K | N | row | rounds |";
  std::string rule = "|---:|---:|---:|---|---:|";
  for (std::size_t j = 0; j < untimed.size(); ++j) {
    headline +=
        " " + (j == 1 ? std::string("std") : std::string("`") + untimed[j].name + "`") + " |";
    rule += "---:|";
  }
  headline += " ours ÷ std | verdict |\n" + rule + "---:|---|\n";
  std::vector<std::string> notWithin, notKnown, skippedLines;
  for (const RowFigures &rf : rows) {
    if (rf.skipped) continue;
    headline += "| " + std::to_string(rf.m) + " | " + std::to_string(rf.k) + " | " +
                std::to_string(rf.n) + " | " + RowName(*rf.row) + " | " +
                std::to_string(rf.turns.turns) + " |";
    for (const Summary &s : rf.summaries)
      headline += " " + (s.present ? Wait(s.worstNs, s.worstCapped, params) : "—") + " |";
    headline +=
        " " + RatioText(rf.verdicts[0]) + " | " + VerdictText(rf.verdicts[0].judged) + " |\n";
    const std::string line = ConfigName(rf.m, rf.k, rf.n) + " " + RowName(*rf.row) + ": " +
                             Wait(rf.summaries[0].worstNs, rf.summaries[0].worstCapped, params) +
                             " against " +
                             Wait(rf.summaries[1].worstNs, rf.summaries[1].worstCapped, params) +
                             " (" + RatioText(rf.verdicts[0]) + ")";
    if (rf.verdicts[0].judged == Judged::kNotWithin) notWithin.push_back(line);
    if (rf.verdicts[0].judged == Judged::kUndetermined) notKnown.push_back(line);
  }
  for (const Process &process : processes) {
    if (process.skipped) {
      skippedLines.push_back("M=" + std::to_string(process.m) + ": every row skipped, " +
                             process.reason);
    } else if (!process.ok) {
      skippedLines.push_back("M=" + std::to_string(process.m) + ": the run failed, " +
                             process.reason);
    }
  }
  std::string finalList =
      "## Rows where SharedSpinMutex's worst wait is not within 10× of std::shared_mutex's\n\n"
      "(std::shared_timed_mutex's in the timed rows)\n\n";
  if (notWithin.empty()) finalList += "- none\n";
  for (const std::string &line : notWithin) finalList += "- " + line + "\n";
  if (!notKnown.empty()) {
    finalList += "\nNot known (both at the cap, or ours at the cap with the bound under 10×):\n\n";
    for (const std::string &line : notKnown) finalList += "- " + line + "\n";
  }

  std::printf(
      "\nWorst waits (std: std::shared_mutex, std::shared_timed_mutex in the timed rows)\n\n"
      "%s\n%s",
      headline.c_str(), finalList.c_str());
  for (const std::string &line : skippedLines) std::printf("\n%s\n", line.c_str());
  std::printf("\nbusy_waits: %.0f s\n", runSeconds);

  std::string pinned;
  for (const Process &p : processes) {
    if (!p.skipped)
      pinned += (pinned.empty() ? "" : ", ") + ("M=" + std::to_string(p.m) + " on CPU " +
                                                p.pinnedTo + Printf(" (%.0f s)", p.seconds));
  }
  if (pinned.empty()) pinned = "none";
  const std::vector<std::string> facts = {
      "| CPU | " + cpuModel + " |",
      "| allowed CPUs | " + CpuList(allowed) + " (" + std::to_string(allowed.size()) + ") |",
      "| pinned | " + pinned + " |",
      "| load average | `" + loadBefore + "` before, `" + loadAfter + "` after |",
      "| run | " + startedAt + ", " + Printf("%.0f", runSeconds) + " s" +
          (params.smoke ? ", a smoke run" : "") + " |",
      "| rounds, budget, cap, timeout | up to " + std::to_string(params.rounds) + ", " +
          (params.rowBudgetMs > 0 ? Milliseconds(params.rowBudgetMs) + " per row"
                                  : std::string("none")) +
          ", " + Milliseconds(params.capMs) + ", " + Milliseconds(params.timeoutMs) + " |"};
  const std::string machine =
      "{\"cpu_model\": " + JsonString(cpuModel) +
      ", \"allowed_cpus\": " + JsonString(CpuList(allowed)) +
      ", \"allowed_cpu_count\": " + Number(static_cast<int64_t>(allowed.size())) +
      ", \"load_before\": " + JsonString(loadBefore) +
      ", \"load_after\": " + JsonString(loadAfter) + ", \"started\": " + JsonString(startedAt) +
      ", \"run_seconds\": " + Printf("%.1f", runSeconds) + "}";
  if (!params.markdownPath.empty() &&
      !WriteFile(params.markdownPath,
                 RenderMarkdown(params, rows, facts, skippedLines, headline, finalList)))
    failed = true;
  if (!params.jsonPath.empty() &&
      !WriteFile(params.jsonPath,
                 RenderJson(params, processes, rows, machine, notWithin, notKnown)))
    failed = true;
  return failed ? 1 : 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: rwlock_busy_waits [--smoke] [--rounds R] [--cap-ms C] [--json FILE] "
               "[--markdown FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  Params params;
  bool child = false;
  int rounds = 0;        // --rounds, when given
  int64_t capMs = 0;     // --cap-ms, when given
  int64_t budgetS = -1;  // --budget-s, when given
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--smoke") {
      params.smoke = true;
    } else if (arg == "--rounds" && hasValue) {
      rounds = std::atoi(argv[++i]);
      if (rounds < 1) return Usage();
    } else if (arg == "--cap-ms" && hasValue) {
      capMs = std::atoll(argv[++i]);
      if (capMs < 1) return Usage();
    } else if (arg == "--timeout-ms" && hasValue) {
      params.timeoutMs = std::atoll(argv[++i]);
    } else if (arg == "--json" && hasValue) {
      params.jsonPath = argv[++i];
    } else if (arg == "--markdown" && hasValue) {
      params.markdownPath = argv[++i];
    } else if (arg == "--budget-s" && hasValue) {
      budgetS = std::atoll(argv[++i]);
      if (budgetS < 0) return Usage();
    } else if (arg == "--row-budget-ms" && hasValue) {
      params.rowBudgetMs = std::atoll(argv[++i]);
    } else if (arg == "--child" && hasValue) {
      child = true;
      params.childCpus = std::atoi(argv[++i]);
    } else if (arg == "--child-cpus" && hasValue) {
      params.childCpuList = argv[++i];
    } else {
      return Usage();
    }
  }
  if (params.smoke) {
    params.rounds = 2;
    params.capMs = 100;
    params.timeoutMs = 10;
    params.budgetS = 5;
  } else {
    if (const char *value = std::getenv("RWLOCK_BUSY_ROUNDS")) {
      if (std::atoi(value) > 0) params.rounds = std::atoi(value);
    }
    if (const char *value = std::getenv("RWLOCK_BUSY_BUDGET_S")) {
      if (std::atoll(value) >= 0) params.budgetS = std::atoll(value);
    }
  }
  // Flags win over --smoke's sizes and the environment.
  if (rounds > 0) params.rounds = rounds;
  if (capMs > 0) params.capMs = capMs;
  if (budgetS >= 0) params.budgetS = budgetS;
  if (params.timeoutMs < 1 || params.timeoutMs >= params.capMs) return Usage();
  return child ? RunChild(params) : RunParent(params);
}
