// rwlock_torture: threads that call every lock operation at random, on a
// small set of shared locks, for a set time, and check every hold against a
// shadow record of their own. See README.md, "Torture tool", for the options
// and the output.
//
// How the threads use the locks, so that every call keeps the calling rules
// of rwlock/rwlock.h and no run can deadlock by the tool's own doing:
//
//   Locks. The first half (rounded up) are the nested locks, the rest the
//   group locks, cut into groups of at most four. A lock's order is its
//   index; every group lock comes after every nested lock.
//
//   One hold per lock. A thread never asks for a hold on a lock it holds:
//   a new single-lock hold is taken only on a lock above every lock the
//   thread holds, and a multi-lock list only names group locks, while the
//   caller holds no group lock.
//
//   Nesting. A thread that holds nothing may take a hold on any lock. A
//   thread whose holds are all on nested locks, fewer than kMaxNested, may
//   take one more nested lock above them. Nobody waits for anything while
//   holding a group lock, except an upgrade of a group lock that is the
//   thread's only hold (that waits at the one lock it holds, for readers
//   that wait for nothing). Upgrades, which may wait, are applied only to
//   the highest lock the thread holds, and only when every hold is on a
//   nested lock or the hold is the only one. Single-lock
//   waits thus follow one global order; a lock's holders only ever wait for
//   locks above it, so no cycle of single-lock waits can form.
//
//   Multi-lock calls. RWLockAcquireWriteMany keeps every claim it makes and
//   goes on past locks it cannot claim, so two calls that share two locks
//   deadlock whatever their order (see the comment above it). Here:
//     - a list names only locks of one group, with null entries mixed in;
//     - each group has a turn, a flag that a thread takes before it calls
//       RWLockAcquireWriteMany on the group and gives back only when it has
//       dropped every hold on the group's locks; at most one multi-lock
//       acquisition per group runs at a time, and calls on different
//       groups share no lock;
//     - the caller holds no group lock and at most one nested lock.
//   Keeping nested waits off the group locks is what makes this hold: a
//   call on (a, b) beside a thread that holds a and waits for b deadlocks
//   whatever order the nesting keeps (the call claims b and waits for the
//   hold on a; the thread waits for the claim on b), and so does a chain of
//   such threads through other locks.
//   In the header's graph of running acquisitions and threads that wait
//   while holding, the only other nodes that name a group lock are threads
//   with that one lock (a plain hold, or an upgrade of it), which cannot
//   lie on a cycle; every edge at a multi-lock acquisition therefore goes
//   through the one nested lock its caller holds, if any, and a cycle needs
//   two distinct locks at each node. Nothing the acquisition waits for
//   waits in turn: holders of group locks wait for nothing else.
//
//   Retire and revive. Each lock has a retire turn. A thread that holds
//   nothing takes the turn, calls RWLockKill (which waits while other
//   threads hold the lock and keep taking holds), checks the retired lock,
//   yields a few times while other threads pile up at its guard, calls
//   RWLockInit and gives the turn back. So exactly one thread retires a
//   given lock at a time, RWLockInit is only ever applied to a lock retired
//   by its caller, and the caller waits for nothing while the lock is
//   retired.
//
//   Checked build (RWLOCK_CHECKED). The checker reports multi-lock lists of
//   different threads that share two locks (or form a longer cycle through
//   distinct locks) even when the calls never overlap in time; it cannot
//   see the group turn that serializes them here. So in that build each
//   group has an owner, thread g modulo the thread count, and only the
//   owner names two or more of the group's locks in one call; every other
//   thread's multi-lock call on the group names one of them (among nulls),
//   and a list of one lock is in no cycle. Everything else is as above:
//   every thread still makes multi-lock calls of both forms under the
//   group turn, takes and drops the group locks by every single-lock
//   operation beside the owner's calls, and retires and revives them. The
//   nesting is ascending and a retire turn is taken holding nothing, so
//   the lock order the checker builds has no cycle either.
//
//   Turns are spun for with yields, holding at most one nested lock (group
//   turn) or nothing (retire turn). A group turn goes back as soon as its
//   holder has no hold on a group lock left, and meanwhile its holder waits
//   only at group locks; a retire turn's holder waits only in RWLockKill.
//   Neither waits for a lock the waiter holds, so the wait ends.
//
// Replay. Each thread draws every choice from a generator seeded from the
// seed and its index, and no choice depends on timing: a try that fails is
// followed by the blocking form of the same operation, and a turn that is
// taken is waited for. The same seed thus gives each thread the same
// sequence of chosen operations, to any step count (--steps); only the
// blocking calls that follow failed tries differ from run to run.
//
// Checks. Each lock has a shadow count of read and write holds (relaxed
// atomics, increased after a hold is taken and decreased before it is
// dropped, so they never exceed the real holds) and a block of plain words
// that a writer fills with a stamp of its own. Plain words, so that
// ThreadSanitizer judges the lock's ordering: only the lock orders them.
// Every hold checks that a writer is alone and readers have no writer
// beside them, that the block is whole and carries the last stamp written,
// and, before it is dropped, that nothing wrote the block meanwhile.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rwlock/rwlock.h"
#include "rwlock/wait_policy.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxThreads = 1000;
constexpr int kMaxLocks = 256;
constexpr int kMaxNested = 2;   // nested holds per thread
constexpr int kGroupSize = 4;   // most locks per group
constexpr int kListedMost = 8;  // most entries of a listed multi-lock call
constexpr int kArrayMost = 12;  // most entries of an ordinary array call
constexpr int kBlockWords = 8;  // words of a lock's protected block
constexpr int kMaxHolds = kMaxNested + kGroupSize;
constexpr bool kChecked = RWLOCK_CHECKED != 0;  // see "Checked build" above

// ---------------------------------------------------------------------------
// Options.

struct Options {
  int threads = 8;
  double seconds = 5;
  int locks = 8;
  uint64_t seed = 0;
  bool seedGiven = false;
  int cpus = 0;  // 0: leave the affinity as it is
  bool retire = true;
  double watchdog = 20;
  uint64_t steps = 0;  // 0: no limit but time
  bool expectAll = false;
};

[[noreturn]] void Usage(const char *message, int status = 3) {
  std::fprintf(status == 0 ? stdout : stderr,
               "rwlock_torture: %s\n"
               "usage: rwlock_torture [--threads N] [--seconds S] [--locks L] [--seed X]\n"
               "                      [--cpus N] [--no-retire] [--watchdog S] [--steps N]\n"
               "                      [--expect-all]\n",
               message);
  std::exit(status);
}

uint64_t ParseUnsigned(const char *name, const char *text, uint64_t least, uint64_t most) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < least ||
      value > most) {
    static char message[160];
    std::snprintf(message, sizeof message,
                  "%s takes a whole number from %" PRIu64 " to %" PRIu64 ", not '%s'", name, least,
                  most, text);
    Usage(message);
  }
  return value;
}

double ParseSeconds(const char *name, const char *text) {
  char *end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(value > 0) || value > 1e6) {
    static char message[160];
    std::snprintf(message, sizeof message, "%s takes a positive number of seconds, not '%s'", name,
                  text);
    Usage(message);
  }
  return value;
}

Options ParseOptions(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) Usage(("missing value after " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--threads") {
      options.threads = static_cast<int>(ParseUnsigned("--threads", value(), 1, kMaxThreads));
    } else if (arg == "--seconds") {
      options.seconds = ParseSeconds("--seconds", value());
    } else if (arg == "--locks") {
      options.locks = static_cast<int>(ParseUnsigned("--locks", value(), 2, kMaxLocks));
    } else if (arg == "--seed") {
      options.seed = ParseUnsigned("--seed", value(), 0, UINT64_MAX);
      options.seedGiven = true;
    } else if (arg == "--cpus") {
      options.cpus = static_cast<int>(ParseUnsigned("--cpus", value(), 1, CPU_SETSIZE));
    } else if (arg == "--no-retire") {
      options.retire = false;
    } else if (arg == "--watchdog") {
      options.watchdog = ParseSeconds("--watchdog", value());
    } else if (arg == "--steps") {
      options.steps = ParseUnsigned("--steps", value(), 1, UINT64_MAX);
    } else if (arg == "--expect-all") {
      options.expectAll = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage("randomized torture of the lock library", 0);
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  if (!options.seedGiven) {
    options.seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
                   (static_cast<uint64_t>(getpid()) << 32);
  }
  return options;
}

// Pins the process to `count` of the processors it may run on, starting at
// the one it runs on now. Must come before the first RWLockInit, which
// chooses the wait policy from the processor count.
void PinToCpus(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    std::perror("rwlock_torture: sched_getaffinity");
    std::exit(3);
  }
  if (CPU_COUNT(&allowed) < count) {
    std::fprintf(stderr, "rwlock_torture: --cpus %d, but the process may run on only %d\n", count,
                 CPU_COUNT(&allowed));
    std::exit(3);
  }
  const int here = std::max(sched_getcpu(), 0);
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int step = 0; step < CPU_SETSIZE && taken < count; ++step) {
    const int cpu = (here + step) % CPU_SETSIZE;
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
    std::perror("rwlock_torture: sched_setaffinity");
    std::exit(3);
  }
}

// ---------------------------------------------------------------------------
// Operations, as counted and shown.

enum Op : int {
  kAcquireRead,
  kAcquireWrite,
  kTryAcquireRead,
  kTryAcquireWrite,
  kUpgrade,
  kUpgradeReport,
  kTryUpgrade,
  kDowngrade,
  kReleaseRead,
  kReleaseWrite,
  kReleaseAfterRead,
  kReleaseAfterWrite,
  kAcquireManyListed,
  kAcquireManyArray,
  kReleaseManyListed,
  kReleaseManyArray,
  kKill,
  kInit,
  kOpCount,
  // Not operations: what a thread may be doing between them.
  kBetween = kOpCount,
  kWaitGroupTurn,
  kWaitRetireTurn,
  kFinished,
};

const char *OpName(int op) {
  static const char *const names[] = {
      "RWLockAcquireRead",
      "RWLockAcquireWrite",
      "RWLockTryAcquireRead",
      "RWLockTryAcquireWrite",
      "RWLockUpgrade",
      "RWLockUpgradeReport",
      "RWLockTryUpgrade",
      "RWLockDowngrade",
      "RWLockReleaseRead",
      "RWLockReleaseWrite",
      "RWLockRelease(read)",
      "RWLockRelease(write)",
      "RWLockAcquireWriteMany(listed)",
      "RWLockAcquireWriteMany(array)",
      "RWLockReleaseWriteMany(listed)",
      "RWLockReleaseWriteMany(array)",
      "RWLockKill",
      "RWLockInit",
      "between operations",
      "waiting for the group's multi-lock turn",
      "waiting for the lock's retire turn",
      "finished",
  };
  return names[op];
}

// ---------------------------------------------------------------------------
// Shared state.

struct alignas(128) Slot {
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

Options options;
Layout layout;
Slot *slots;
GroupTurn *groupTurns;
Status *statuses;
std::atomic<bool> stopping{false};
std::atomic<bool> failing{false};
Clock::time_point started;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double SecondsSinceStart() { return std::chrono::duration<double>(Clock::now() - started).count(); }

uint64_t TotalOps() {
  uint64_t total = 0;
  for (int t = 0; t < options.threads; ++t)
    total += statuses[t].ops.load(std::memory_order_relaxed);
  return total;
}

// A lock's record as the watchdog sees it: under its guard if the guard can
// be had within a few tries, else as it stands (a retired lock keeps its
// guard).
std::string DescribeLock(int index) {
  Slot &s = slots[index];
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

// Ends the process with `status`, after `report`, if no other thread is
// already doing so.
[[noreturn]] void Fail(int status, const std::string &report) {
  if (failing.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  std::printf("rwlock_torture: %s after %" PRIu64 " operations, %.2f s (seed %" PRIu64 ")\n",
              status == 1 ? "VIOLATION" : "WATCHDOG", TotalOps(), SecondsSinceStart(),
              options.seed);
  std::fflush(stdout);
  std::_Exit(status);
}

// ---------------------------------------------------------------------------
// The generator: splitmix64, one per thread.

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A number in [0, n). Every choice the thread makes is one of these.
  uint32_t Below(uint32_t n) {
    const uint32_t value = static_cast<uint32_t>(((Next() >> 32) * n) >> 32);
    digest_ = (digest_ ^ (uint64_t{n} << 32 | value)) * 0x100000001B3ull;
    return value;
  }
  // A hash of every choice made so far, with its range.
  uint64_t digest() const { return digest_; }

 private:
  uint64_t state_;
  uint64_t digest_ = 0xCBF29CE484222325ull;
};

// ---------------------------------------------------------------------------
// Listed multi-lock calls, one arity each.

using ManyCall = void (*)(int32_t count, ...);

// many(n, e[0], ..., e[n - 1]) for the n = sizeof...(I) entries.
template <std::size_t... I>
void CallListed(ManyCall many, RWLock *const *e, std::index_sequence<I...>) {
  many(static_cast<int32_t>(sizeof...(I)), e[I]...);
}

// RWLockAcquireWriteMany or RWLockReleaseWriteMany on the first n (1 to 8)
// entries, listed.
void Listed(ManyCall many, RWLock *const *e, int n) {
  switch (n) {
    case 1:
      return CallListed(many, e, std::make_index_sequence<1>{});
    case 2:
      return CallListed(many, e, std::make_index_sequence<2>{});
    case 3:
      return CallListed(many, e, std::make_index_sequence<3>{});
    case 4:
      return CallListed(many, e, std::make_index_sequence<4>{});
    case 5:
      return CallListed(many, e, std::make_index_sequence<5>{});
    case 6:
      return CallListed(many, e, std::make_index_sequence<6>{});
    case 7:
      return CallListed(many, e, std::make_index_sequence<7>{});
    case 8:
      return CallListed(many, e, std::make_index_sequence<8>{});
    default:
      std::abort();
  }
}

void AcquireListed(RWLock *const *e, int n) { Listed(RWLockAcquireWriteMany, e, n); }
void ReleaseListed(RWLock *const *e, int n) { Listed(RWLockReleaseWriteMany, e, n); }

// ---------------------------------------------------------------------------
// One worker thread.

struct Hold {
  int lock;
  bool write;
  uint64_t stamp;  // the stamp the block carried (read hold) or was given (write hold)
};

class Worker {
 public:
  explicit Worker(int index)
      : index_(index),
        random_(options.seed ^ (0xD1B54A32D192ED03ull * (index + 1))),
        status_(statuses[index]) {
    for (auto &h : status_.held) h.store(-1, std::memory_order_relaxed);
  }

  void Run();

  uint64_t steps() const { return steps_; }
  uint64_t digest() const { return random_.digest(); }
  const uint64_t *counts() const { return counts_; }
  int64_t longestNs() const { return longestNs_; }
  int longestOp() const { return longestOp_; }

 private:
  // The step's choices, in order.
  void Step();
  void StepIdle();
  void StepHolding();
  void Acquire(int lock, uint32_t form);
  void OnReadHold(const Hold *from);
  void ActOnRead(size_t which);
  void ActOnWrite(size_t which);
  void MultiAcquire(int group);
  void MultiRelease();
  void RetireAndRevive(int lock);
  void Drain();

  // Bookkeeping.
  void Begin(int op, int lock);
  void End(int op);
  void AddHold(int lock, bool write, uint64_t stamp);
  void RemoveHold(size_t which);
  void PublishHolds();
  bool HoldsGroupLock() const;
  bool HoldsGroupWrite() const;  // a write hold on a group lock, taken by a multi-lock call
  int HighestHeld() const;
  bool MayWaitAt(int lock) const;
  void GiveBackGroupTurn();
  uint64_t NewStamp() { return (static_cast<uint64_t>(index_ + 1) << 40) | ++stampCount_; }

  // Checks.
  [[noreturn]] void Violation(int lock, const char *format, ...)
      __attribute__((format(printf, 3, 4)));
  uint64_t CheckWhole(int lock, const char *when);
  void CheckReadHeld(int lock, const char *when);
  void CheckWriteHeld(int lock, const char *when);
  void ReadHeld(int lock, uint64_t *stamp);   // after a read hold is taken
  void WriteHeld(int lock, uint64_t *stamp);  // after a write hold is taken
  void BeforeReadRelease(const Hold &h);
  void BeforeWriteRelease(const Hold &h);
  void MaybeYieldHolding();

  const int index_;
  Random random_;
  Status &status_;
  std::vector<Hold> holds_;  // sorted by lock
  int groupTurn_ = -1;       // the group whose multi-lock turn this thread has
  bool draining_ = false;    // dropping every hold at the end: no upgrades
  uint64_t stampCount_ = 0;
  uint64_t steps_ = 0;
  uint64_t counts_[kOpCount] = {};
  int64_t beganNs_ = 0;
  int64_t longestNs_ = 0;
  int longestOp_ = -1;
};

void Worker::Begin(int op, int lock) {
  beganNs_ = NowNs();
  status_.sinceNs.store(beganNs_, std::memory_order_relaxed);
  status_.lock.store(lock, std::memory_order_relaxed);
  status_.op.store(op, std::memory_order_relaxed);
}

void Worker::End(int op) {
  const int64_t took = NowNs() - beganNs_;
  if (took > longestNs_) {
    longestNs_ = took;
    longestOp_ = op;
  }
  ++counts_[op];
  status_.op.store(kBetween, std::memory_order_relaxed);
  status_.ops.store(status_.ops.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Worker::AddHold(int lock, bool write, uint64_t stamp) {
  Hold h{lock, write, stamp};
  holds_.insert(std::upper_bound(holds_.begin(), holds_.end(), h,
                                 [](const Hold &a, const Hold &b) { return a.lock < b.lock; }),
                h);
  PublishHolds();
}

void Worker::RemoveHold(size_t which) {
  holds_.erase(holds_.begin() + static_cast<std::ptrdiff_t>(which));
  PublishHolds();
  if (groupTurn_ >= 0 && !HoldsGroupLock()) GiveBackGroupTurn();
}

void Worker::PublishHolds() {
  for (int i = 0; i < kMaxHolds; ++i) {
    const int value =
        i < static_cast<int>(holds_.size()) ? holds_[i].lock * 2 + (holds_[i].write ? 1 : 0) : -1;
    status_.held[i].store(value, std::memory_order_relaxed);
  }
}

bool Worker::HoldsGroupLock() const {
  for (const Hold &h : holds_)
    if (layout.IsGroupLock(h.lock)) return true;
  return false;
}

bool Worker::HoldsGroupWrite() const {
  if (groupTurn_ < 0) return false;
  for (const Hold &h : holds_)
    if (layout.IsGroupLock(h.lock) && h.write) return true;
  return false;
}

int Worker::HighestHeld() const { return holds_.empty() ? -1 : holds_.back().lock; }

// Whether the thread may wait at `lock` (which it holds) in an upgrade: it
// is the highest lock held, and either the only hold or every hold is on a
// nested lock.
bool Worker::MayWaitAt(int lock) const {
  if (lock != HighestHeld()) return false;
  return holds_.size() == 1 || !HoldsGroupLock();
}

void Worker::GiveBackGroupTurn() {
  groupTurns[groupTurn_].taken.store(0, std::memory_order_relaxed);
  groupTurn_ = -1;
}

void Worker::Violation(int lock, const char *format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  char line[768];
  std::snprintf(line, sizeof line, "rwlock_torture: violation on lock %d, thread %d: %s\n", lock,
                index_, text);
  Fail(1, line);
}

// Returns the stamp of the lock's block, after checking that every word has
// it and that it is the last stamp written.
uint64_t Worker::CheckWhole(int lock, const char *when) {
  Slot &s = slots[lock];
  std::atomic_signal_fence(std::memory_order_seq_cst);  // read the words afresh
  const uint64_t first = s.block[0];
  for (int i = 1; i < kBlockWords; ++i) {
    const uint64_t word = s.block[i];
    if (word != first)
      Violation(lock, "%s: block torn, word 0 is %#" PRIx64 " but word %d is %#" PRIx64, when,
                first, i, word);
  }
  const uint64_t published = s.published.load(std::memory_order_relaxed);
  if (first != published)
    Violation(lock, "%s: block has stamp %#" PRIx64 " but the last write hold stamped %#" PRIx64,
              when, first, published);
  return first;
}

void Worker::CheckReadHeld(int lock, const char *when) {
  Slot &s = slots[lock];
  const int32_t writers = s.shadowWriters.load(std::memory_order_relaxed);
  const int32_t readers = s.shadowReaders.load(std::memory_order_relaxed);
  if (writers != 0 || readers < 1)
    Violation(lock, "%s: a read hold beside %d write holds (%d read holds)", when, writers,
              readers);
}

void Worker::CheckWriteHeld(int lock, const char *when) {
  Slot &s = slots[lock];
  const int32_t writers = s.shadowWriters.load(std::memory_order_relaxed);
  const int32_t readers = s.shadowReaders.load(std::memory_order_relaxed);
  if (writers != 1 || readers != 0)
    Violation(lock, "%s: a write hold with %d write holds and %d read holds in all", when, writers,
              readers);
}

void Worker::ReadHeld(int lock, uint64_t *stamp) {
  slots[lock].shadowReaders.fetch_add(1, std::memory_order_relaxed);
  CheckReadHeld(lock, "read hold taken");
  *stamp = CheckWhole(lock, "read hold taken");
}

void Worker::WriteHeld(int lock, uint64_t *stamp) {
  Slot &s = slots[lock];
  s.shadowWriters.fetch_add(1, std::memory_order_relaxed);
  CheckWriteHeld(lock, "write hold taken");
  (void)CheckWhole(lock, "write hold taken");
  *stamp = NewStamp();
  for (uint64_t &word : s.block) word = *stamp;
  s.published.store(*stamp, std::memory_order_relaxed);
}

void Worker::BeforeReadRelease(const Hold &h) {
  CheckReadHeld(h.lock, "read hold ends");
  const uint64_t now = CheckWhole(h.lock, "read hold ends");
  if (now != h.stamp)
    Violation(h.lock,
              "read hold ends: the block changed from %#" PRIx64 " to %#" PRIx64
              " under the read hold",
              h.stamp, now);
  slots[h.lock].shadowReaders.fetch_sub(1, std::memory_order_relaxed);
}

void Worker::BeforeWriteRelease(const Hold &h) {
  CheckWriteHeld(h.lock, "write hold ends");
  const uint64_t now = CheckWhole(h.lock, "write hold ends");
  if (now != h.stamp)
    Violation(h.lock, "write hold ends: the block has %#" PRIx64 ", not this hold's %#" PRIx64, now,
              h.stamp);
  slots[h.lock].shadowWriters.fetch_sub(1, std::memory_order_relaxed);
}

// Holds last across a yield now and then, so that on few processors other
// threads run, and wait, while they are held.
void Worker::MaybeYieldHolding() {
  if (random_.Below(8) == 0) std::this_thread::yield();
}

void Worker::Run() {
  while (!stopping.load(std::memory_order_relaxed) &&
         (options.steps == 0 || steps_ < options.steps)) {
    Step();
    ++steps_;
  }
  Drain();
  status_.op.store(kFinished, std::memory_order_relaxed);
}

// Drops every hold, by the same choices as a step that does nothing else.
void Worker::Drain() {
  draining_ = true;
  while (!holds_.empty()) {
    if (HoldsGroupWrite() && random_.Below(2) == 0) {
      MultiRelease();
      continue;
    }
    const size_t which = random_.Below(static_cast<uint32_t>(holds_.size()));
    if (holds_[which].write) {
      ActOnWrite(which);
    } else {
      ActOnRead(which);
    }
  }
}

void Worker::Step() {
  if (holds_.empty()) {
    StepIdle();
  } else {
    StepHolding();
  }
}

void Worker::StepIdle() {
  const uint32_t pick = random_.Below(100);
  if (options.retire && pick < 2) {
    RetireAndRevive(static_cast<int>(random_.Below(layout.locks)));
  } else if (pick < 14) {
    MultiAcquire(static_cast<int>(random_.Below(layout.groups)));
  } else {
    Acquire(static_cast<int>(random_.Below(layout.locks)), random_.Below(4));
  }
}

void Worker::StepHolding() {
  const uint32_t pick = random_.Below(100);
  const bool nestedOnly = !HoldsGroupLock();
  const int above = HighestHeld() + 1;
  if (pick < 20 && nestedOnly && static_cast<int>(holds_.size()) < kMaxNested &&
      above < layout.nested) {
    Acquire(above + static_cast<int>(random_.Below(layout.nested - above)), random_.Below(4));
    return;
  }
  if (pick >= 20 && pick < 28 && nestedOnly && holds_.size() == 1) {
    MultiAcquire(static_cast<int>(random_.Below(layout.groups)));
    return;
  }
  if (HoldsGroupWrite() && random_.Below(2) == 0) {
    MultiRelease();
    return;
  }
  const size_t which = random_.Below(static_cast<uint32_t>(holds_.size()));
  MaybeYieldHolding();
  if (holds_[which].write) {
    ActOnWrite(which);
  } else {
    ActOnRead(which);
  }
}

// Takes a new hold on `lock`, by one of four forms; a try that fails is
// followed by the blocking form.
void Worker::Acquire(int lock, uint32_t form) {
  RWLock *l = &slots[lock].lock;
  uint64_t stamp = 0;
  const bool write = form % 2 == 1;
  if (form >= 2) {
    const int op = write ? kTryAcquireWrite : kTryAcquireRead;
    Begin(op, lock);
    const int32_t taken = write ? RWLockTryAcquireWrite(l) : RWLockTryAcquireRead(l);
    End(op);
    if (taken != 0 && taken != 1) Violation(lock, "%s returned %d", OpName(op), taken);
    if (taken) {
      if (write) {
        WriteHeld(lock, &stamp);
      } else {
        ReadHeld(lock, &stamp);
      }
      AddHold(lock, write, stamp);
      return;
    }
  }
  const int op = write ? kAcquireWrite : kAcquireRead;
  Begin(op, lock);
  if (write) {
    RWLockAcquireWrite(l);
  } else {
    RWLockAcquireRead(l);
  }
  End(op);
  if (write) {
    WriteHeld(lock, &stamp);
  } else {
    ReadHeld(lock, &stamp);
  }
  AddHold(lock, write, stamp);
}

void Worker::ActOnRead(size_t which) {
  const Hold h = holds_[which];
  RWLock *l = &slots[h.lock].lock;
  const bool mayUpgrade = MayWaitAt(h.lock) && !draining_;
  const uint32_t pick = random_.Below(mayUpgrade ? 5 : 2);
  if (pick < 2) {
    BeforeReadRelease(h);
    const int op = pick == 0 ? kReleaseRead : kReleaseAfterRead;
    Begin(op, h.lock);
    if (pick == 0) {
      RWLockReleaseRead(l);
    } else {
      RWLockRelease(l);
    }
    End(op);
    RemoveHold(which);
    return;
  }
  // An upgrade: the shadow read hold ends before the call, since the call
  // may give the read hold up.
  BeforeReadRelease(h);
  bool kept = false;  // whether the read hold was kept throughout
  if (pick == 2) {
    Begin(kTryUpgrade, h.lock);
    const int32_t converted = RWLockTryUpgrade(l);
    End(kTryUpgrade);
    if (converted != 0 && converted != 1)
      Violation(h.lock, "RWLockTryUpgrade returned %d", converted);
    kept = converted == 1;
    if (!kept) {
      // Still a reader, lock unchanged; then the blocking form.
      slots[h.lock].shadowReaders.fetch_add(1, std::memory_order_relaxed);
      CheckReadHeld(h.lock, "after a failed RWLockTryUpgrade");
      if (CheckWhole(h.lock, "after a failed RWLockTryUpgrade") != h.stamp)
        Violation(h.lock, "a failed RWLockTryUpgrade let a writer in");
      BeforeReadRelease(h);
      Begin(kUpgrade, h.lock);
      RWLockUpgrade(l);
      End(kUpgrade);
    }
  } else if (pick == 3) {
    Begin(kUpgrade, h.lock);
    RWLockUpgrade(l);
    End(kUpgrade);
  } else {
    Begin(kUpgradeReport, h.lock);
    const int32_t report = RWLockUpgradeReport(l);
    End(kUpgradeReport);
    if (report != 0 && report != 1) Violation(h.lock, "RWLockUpgradeReport returned %d", report);
    kept = report == 1;
  }
  Slot &s = slots[h.lock];
  s.shadowWriters.fetch_add(1, std::memory_order_relaxed);
  CheckWriteHeld(h.lock, "upgraded");
  const uint64_t seen = CheckWhole(h.lock, "upgraded");
  if (kept && seen != h.stamp)
    Violation(h.lock,
              "the read hold was reported kept, but the block went from %#" PRIx64 " to %#" PRIx64
              " during the upgrade",
              h.stamp, seen);
  holds_[which].write = true;
  holds_[which].stamp = NewStamp();
  for (uint64_t &word : s.block) word = holds_[which].stamp;
  s.published.store(holds_[which].stamp, std::memory_order_relaxed);
  PublishHolds();
}

void Worker::ActOnWrite(size_t which) {
  const Hold h = holds_[which];
  RWLock *l = &slots[h.lock].lock;
  const uint32_t pick = random_.Below(5);
  if (pick == 2) {
    // Downgrade: the write hold becomes a read hold at once.
    CheckWriteHeld(h.lock, "before RWLockDowngrade");
    (void)CheckWhole(h.lock, "before RWLockDowngrade");
    slots[h.lock].shadowWriters.fetch_sub(1, std::memory_order_relaxed);
    Begin(kDowngrade, h.lock);
    RWLockDowngrade(l);
    End(kDowngrade);
    slots[h.lock].shadowReaders.fetch_add(1, std::memory_order_relaxed);
    CheckReadHeld(h.lock, "downgraded");
    if (CheckWhole(h.lock, "downgraded") != h.stamp)
      Violation(h.lock, "a writer got in during RWLockDowngrade");
    holds_[which].write = false;
    PublishHolds();
    return;
  }
  BeforeWriteRelease(h);
  switch (pick) {
    case 0:
      Begin(kReleaseWrite, h.lock);
      RWLockReleaseWrite(l);
      End(kReleaseWrite);
      break;
    case 1:
      Begin(kReleaseAfterWrite, h.lock);
      RWLockRelease(l);
      End(kReleaseAfterWrite);
      break;
    case 3: {
      // The one lock among nulls, listed.
      RWLock *entries[3] = {nullptr, nullptr, nullptr};
      const int count = 1 + static_cast<int>(random_.Below(3));
      entries[random_.Below(count)] = l;
      Begin(kReleaseManyListed, h.lock);
      ReleaseListed(entries, count);
      End(kReleaseManyListed);
      break;
    }
    default: {
      RWLock *entries[4] = {nullptr, nullptr, nullptr, nullptr};
      const int count = 1 + static_cast<int>(random_.Below(4));
      entries[random_.Below(count)] = l;
      Begin(kReleaseManyArray, h.lock);
      RWLockReleaseWriteMany(-count, entries);
      End(kReleaseManyArray);
      break;
    }
  }
  RemoveHold(which);
}

// Takes the write hold on a random non-empty subset of the group's locks, in
// a random order, with nulls among them, by one call in either form. In the
// checked build only the group's owner takes more than one lock this way.
void Worker::MultiAcquire(int group) {
  Begin(kWaitGroupTurn, group);
  int32_t expected = 0;
  while (!groupTurns[group].taken.compare_exchange_weak(expected, 1, std::memory_order_relaxed)) {
    expected = 0;
    std::this_thread::yield();
  }
  status_.op.store(kBetween, std::memory_order_relaxed);
  groupTurn_ = group;

  int chosen[kGroupSize];
  int count = 0;
  for (int lock = layout.GroupBegin(group); lock < layout.GroupEnd(group); ++lock)
    if (random_.Below(2) == 0) chosen[count++] = lock;
  if (count == 0) chosen[count++] = layout.GroupBegin(group);
  for (int i = count - 1; i > 0; --i) std::swap(chosen[i], chosen[random_.Below(i + 1)]);
  if (kChecked && group % options.threads != index_) count = 1;  // the group's owner lists more

  const bool listed = random_.Below(2) == 0;
  // Mostly a short list; now and then an array of the most entries allowed,
  // nearly all null.
  const bool longest = !listed && random_.Below(16) == 0;
  const int size = longest ? RWLOCK_MAX_MANY
                           : count + static_cast<int>(random_.Below(
                                         (listed ? kListedMost : kArrayMost) - count + 1));
  std::vector<RWLock *> entries(size, nullptr);
  // Spread the chosen locks over the entries, in their order.
  std::vector<int> positions(size);
  for (int i = 0; i < size; ++i) positions[i] = i;
  for (int i = 0; i < count; ++i)
    std::swap(positions[i], positions[i + random_.Below(static_cast<uint32_t>(size - i))]);
  std::sort(positions.begin(), positions.begin() + count);
  for (int i = 0; i < count; ++i) entries[positions[i]] = &slots[chosen[i]].lock;

  const int op = listed ? kAcquireManyListed : kAcquireManyArray;
  Begin(op, group);
  if (listed) {
    AcquireListed(entries.data(), size);
  } else {
    RWLockAcquireWriteMany(-size, entries.data());
  }
  End(op);
  for (int i = 0; i < count; ++i) {
    uint64_t stamp = 0;
    WriteHeld(chosen[i], &stamp);
    AddHold(chosen[i], true, stamp);
  }
}

// Drops every write hold the thread has on group locks (there is one at
// least) by one call in either form, in a random order, with nulls among
// them.
void Worker::MultiRelease() {
  std::vector<RWLock *> entries;
  std::vector<int> locks;
  for (const Hold &h : holds_)
    if (layout.IsGroupLock(h.lock) && h.write) locks.push_back(h.lock);
  for (size_t i = locks.size(); i > 1; --i)
    std::swap(locks[i - 1], locks[random_.Below(static_cast<uint32_t>(i))]);
  const bool listed = random_.Below(2) == 0;
  const int most = listed ? kListedMost : kArrayMost;
  for (int lock : locks) {
    while (static_cast<int>(entries.size()) < most - static_cast<int>(locks.size()) &&
           random_.Below(3) == 0)
      entries.push_back(nullptr);
    entries.push_back(&slots[lock].lock);
  }
  for (size_t i = 0; i < holds_.size();) {
    if (layout.IsGroupLock(holds_[i].lock) && holds_[i].write) {
      BeforeWriteRelease(holds_[i]);
      holds_.erase(holds_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  const int op = listed ? kReleaseManyListed : kReleaseManyArray;
  Begin(op, locks[0]);
  if (listed) {
    ReleaseListed(entries.data(), static_cast<int>(entries.size()));
  } else {
    RWLockReleaseWriteMany(-static_cast<int32_t>(entries.size()), entries.data());
  }
  End(op);
  PublishHolds();
  if (groupTurn_ >= 0 && !HoldsGroupLock()) GiveBackGroupTurn();
}

void Worker::RetireAndRevive(int lock) {
  Slot &s = slots[lock];
  Begin(kWaitRetireTurn, lock);
  int32_t expected = 0;
  while (!s.retireTurn.compare_exchange_weak(expected, 1, std::memory_order_relaxed)) {
    expected = 0;
    std::this_thread::yield();
  }
  Begin(kKill, lock);
  RWLockKill(&s.lock);
  End(kKill);
  // Retired: no hold exists, the guard stays held, and this thread alone
  // may touch the block until RWLockInit.
  const int32_t readers = s.shadowReaders.load(std::memory_order_relaxed);
  const int32_t writers = s.shadowWriters.load(std::memory_order_relaxed);
  if (readers != 0 || writers != 0)
    Violation(lock, "RWLockKill returned while %d read and %d write holds were held", readers,
              writers);
  if (s.lock.guard.load(std::memory_order_relaxed) != 1 || s.lock.writer != 0 ||
      s.lock.readers != 0)
    Violation(lock, "RWLockKill returned with guard %u writer %u readers %u", s.lock.guard.load(),
              s.lock.writer, s.lock.readers);
  (void)CheckWhole(lock, "retired");
  const uint64_t stamp = NewStamp();
  for (uint64_t &word : s.block) word = stamp;
  s.published.store(stamp, std::memory_order_relaxed);
  for (uint32_t n = 1 + random_.Below(4); n > 0; --n) std::this_thread::yield();
  Begin(kInit, lock);
  RWLockInit(&s.lock);
  End(kInit);
  s.retireTurn.store(0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// The watchdog.

std::atomic<bool> finished{false};

void WatchdogLoop() {
  const int64_t limitNs = static_cast<int64_t>(options.watchdog * 1e9);
  std::vector<uint64_t> lastOps(options.threads, 0);
  std::vector<int64_t> lastChange(options.threads, NowNs());
  while (!finished.load(std::memory_order_relaxed)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t now = NowNs();
    int stuck = -1;
    for (int t = 0; t < options.threads; ++t) {
      const uint64_t ops = statuses[t].ops.load(std::memory_order_relaxed);
      if (ops != lastOps[t] || statuses[t].op.load(std::memory_order_relaxed) == kFinished) {
        lastOps[t] = ops;
        lastChange[t] = now;
      } else if (now - lastChange[t] > limitNs && stuck < 0) {
        stuck = t;
      }
    }
    if (stuck < 0) continue;
    char line[512];
    std::string report;
    std::snprintf(line, sizeof line,
                  "rwlock_torture: watchdog: thread %d has completed no operation for %.1f s\n",
                  stuck, (now - lastChange[stuck]) / 1e9);
    report += line;
    std::vector<bool> involved(layout.locks, false);
    for (int t = 0; t < options.threads; ++t) {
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
                    "  thread %d: %" PRIu64 " ops, in %s%s for %.1f s; holds %s\n", t,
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

}  // namespace

int main(int argc, char **argv) {
  options = ParseOptions(argc, argv);
  if (options.cpus > 0) PinToCpus(options.cpus);

  layout.locks = options.locks;
  layout.nested = options.locks - options.locks / 2;
  layout.groups = (options.locks / 2 + kGroupSize - 1) / kGroupSize;
  const std::unique_ptr<Slot[]> slotStore(new Slot[layout.locks]);
  const std::unique_ptr<GroupTurn[]> turnStore(new GroupTurn[layout.groups]);
  const std::unique_ptr<Status[]> statusStore(new Status[options.threads]);
  slots = slotStore.get();
  groupTurns = turnStore.get();
  statuses = statusStore.get();
  for (int l = 0; l < layout.locks; ++l)
    RWLockInit(&slots[l].lock);  // the first chooses the policy

  cpu_set_t mask;
  CPU_ZERO(&mask);
  const int cpus = sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : -1;
  const bool onePolicy = RWLockChosenSpinWait() == SpinWaitSingleCpu;
  if (options.cpus == 1 && !onePolicy) {
    std::fprintf(stderr,
                 "rwlock_torture: pinned to one CPU, but the several-processor wait "
                 "policy was chosen\n");
    return 3;
  }
  std::printf("rwlock_torture: seed %" PRIu64
              ", %d threads, %d locks (%d nested, %d in %d "
              "multi-lock group%s), %d CPU%s (%s wait policy), %g s, retire and revive %s, "
              "watchdog %g s\n",
              options.seed, options.threads, layout.locks, layout.nested,
              layout.locks - layout.nested, layout.groups, layout.groups == 1 ? "" : "s", cpus,
              cpus == 1 ? "" : "s", onePolicy ? "one-processor" : "several-processor",
              options.seconds, options.retire ? "on" : "off", options.watchdog);
  if (kChecked)
    std::printf(
        "rwlock_torture: checked build: multi-lock calls on two or more locks of group g "
        "are made by thread g modulo %d only\n",
        options.threads);
  std::fflush(stdout);

  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  for (int t = 0; t < options.threads; ++t) workers.push_back(std::make_unique<Worker>(t));
  started = Clock::now();
  std::thread watchdog(WatchdogLoop);
  for (int t = 0; t < options.threads; ++t)
    threads.emplace_back([w = workers[t].get()] { w->Run(); });
  // Poll for the end: the time is up, or every thread has made its steps.
  for (;;) {
    if (SecondsSinceStart() >= options.seconds) break;
    bool allDone = true;
    for (int t = 0; t < options.threads && allDone; ++t)
      allDone = statuses[t].op.load(std::memory_order_relaxed) == kFinished;
    if (allDone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stopping.store(true, std::memory_order_relaxed);
  for (std::thread &t : threads) t.join();
  const double seconds = SecondsSinceStart();
  finished.store(true, std::memory_order_relaxed);
  watchdog.join();

  // Every lock idle again, its shadow empty.
  int violations = 0;
  for (int l = 0; l < layout.locks; ++l) {
    Slot &s = slots[l];
    if (s.lock.guard.load() != 0 || s.lock.writer != 0 || s.lock.readers != 0 ||
        s.shadowReaders.load() != 0 || s.shadowWriters.load() != 0) {
      std::fprintf(stderr,
                   "rwlock_torture: violation on lock %d: after the run guard %u writer %u "
                   "readers %u, shadow readers %d writers %d\n",
                   l, s.lock.guard.load(), s.lock.writer, s.lock.readers, s.shadowReaders.load(),
                   s.shadowWriters.load());
      ++violations;
    }
  }

  uint64_t total = 0, least = UINT64_MAX, most = 0;
  uint64_t byOp[kOpCount] = {};
  int64_t longestNs = 0;
  int longestOp = -1, longestThread = -1;
  uint64_t digest = 0;
  for (int t = 0; t < options.threads; ++t) {
    const uint64_t ops = statuses[t].ops.load();
    total += ops;
    least = std::min(least, ops);
    most = std::max(most, ops);
    for (int op = 0; op < kOpCount; ++op) byOp[op] += workers[t]->counts()[op];
    if (workers[t]->longestNs() > longestNs) {
      longestNs = workers[t]->longestNs();
      longestOp = workers[t]->longestOp();
      longestThread = t;
    }
    digest = (digest ^ workers[t]->digest()) * 0x100000001B3ull;
  }
  std::printf("operations %" PRIu64 ", violations %d, per thread least %" PRIu64 " most %" PRIu64
              ", %.2f s\n",
              total, violations, least, most, seconds);
  std::string kinds;
  std::string unused;
  for (int op = 0; op < kOpCount; ++op) {
    if (!options.retire && (op == kKill || op == kInit)) continue;
    kinds += std::string(kinds.empty() ? "" : ", ") + OpName(op) + " " + std::to_string(byOp[op]);
    if (byOp[op] == 0) unused += std::string(unused.empty() ? "" : ", ") + OpName(op);
  }
  std::printf("by operation: %s\n", kinds.c_str());
  if (longestOp >= 0)
    std::printf("longest operation: %.3f ms (%s, thread %d)\n", longestNs / 1e6, OpName(longestOp),
                longestThread);
  if (options.steps != 0) std::printf("choices digest: %016" PRIx64 "\n", digest);
  if (!unused.empty()) std::printf("never run: %s\n", unused.c_str());
  std::fflush(stdout);
  if (violations != 0) return 1;
  if (options.expectAll && !unused.empty()) {
    std::fprintf(stderr, "rwlock_torture: --expect-all, but some operations never ran\n");
    return 1;
  }
  return 0;
}
