/*
 * Prints the line that opens a run and the report that closes it, and turns the result into the
 * exit status. FinalReport first checks that the locks ended idle, then merges the threads' own
 * counts, longest times and digests with the shared statuses. Entry t of the thread list and
 * statuses[t] must belong to the same thread. It must run after the threads have ended, since it
 * reads their records and the locks' plain fields without synchronization.
 */
#include "torture/report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "torture/operations.h"
#include "torture/state.h"

namespace rwlock_torture {
namespace {

constexpr bool kChecked = RWLOCK_CHECKED != 0;

// Every lock idle again, its shadow empty; the number of locks that are not.
int LocksNotIdle() {
  int violations = 0;
  for (int l = 0; l < layout.locks; ++l) {
    Subject &s = subjects[l];
    if (s.lock.guard.load() != 0 || s.lock.writer != 0 || s.lock.readers != 0 ||
        s.shadowReaders.load() != 0 || s.shadowWriters.load() != 0) {
      // The lock's own fields and the shadow's are printed together, which shows whether the two
      // disagree or both still record a hold.
      std::fprintf(stderr,
                   "rwlock_torture: violation on lock %d: after the run guard %u writer %u "
                   "readers %u, shadow readers %d writers %d\n",
                   l, s.lock.guard.load(), s.lock.writer, s.lock.readers, s.shadowReaders.load(),
                   s.shadowWriters.load());
      // Counts once per lock, however many of its fields are not zero.
      ++violations;
    }
  }
  return violations;
}

}  // namespace

void PrintSetting(int cpus, bool onePolicy) {
  const std::string spinners = options.trySpinners == 0
                                   ? ""
                                   : " and " + std::to_string(options.trySpinners) +
                                         " try-spinner" + (options.trySpinners == 1 ? "" : "s");
  std::printf("rwlock_torture: seed %" PRIu64
              ", %d threads%s, %d locks (%d nested, %d in %d "
              "multi-lock group%s), %d CPU%s (%s wait policy), %g s, retire and revive %s, "
              "watchdog %g s\n",
              options.seed, options.threads, spinners.c_str(), layout.locks, layout.nested,
              layout.locks - layout.nested, layout.groups, layout.groups == 1 ? "" : "s", cpus,
              cpus == 1 ? "" : "s", onePolicy ? "one-processor" : "several-processor",
              options.seconds, options.retire ? "on" : "off", options.watchdog);
  if (kChecked)
    std::printf(
        "rwlock_torture: checked build: multi-lock calls on two or more locks of group g "
        "are made by thread g modulo %d only\n",
        options.threads);
  // Standard output may be buffered when it is not a terminal; flushing now puts the seed on
  // record even if the run ends abruptly.
  std::fflush(stdout);
}

int FinalReport(const std::vector<std::unique_ptr<TortureThread>> &threads, double seconds) {
  const int violations = LocksNotIdle();

  // least starts at the largest value so that the first thread's count replaces it.
  uint64_t total = 0, least = UINT64_MAX, most = 0;
  uint64_t byOp[kOpCount] = {};
  int64_t longestNs = 0;
  int longestOp = -1, longestThread = -1;
  uint64_t digest = 0;
  for (int t = 0; t < static_cast<int>(threads.size()); ++t) {
    const TortureThread &thread = *threads[t];
    const uint64_t ops = statuses[t].ops.load();
    total += ops;
    least = std::min(least, ops);
    most = std::max(most, ops);
    for (int op = 0; op < kOpCount; ++op) byOp[op] += thread.counts()[op];
    // Strictly greater, so the lowest-numbered thread keeps a tie, and longestOp stays -1 if no
    // thread has a time above 0.
    if (thread.longestNs() > longestNs) {
      longestNs = thread.longestNs();
      longestOp = thread.longestOp();
      longestThread = t;
    }
    // The multiplication after each thread makes the result depend on thread order as well as on
    // the digests, so the threads are folded in by index.
    digest = (digest ^ thread.digest()) * 0x100000001B3ull;
  }
  std::printf("operations %" PRIu64 ", violations %d, per thread least %" PRIu64 " most %" PRIu64
              ", %.2f s\n",
              total, violations, least, most, seconds);
  std::string kinds;
  std::string unused;
  for (int op = 0; op < kOpCount; ++op) {
    // With --no-retire these two cannot be expected to run, so they are left out of unused too and
    // do not make --expect-all fail.
    if (!options.retire && (op == kKill || op == kInit)) continue;
    kinds += std::string(kinds.empty() ? "" : ", ") + OpName(op) + " " + std::to_string(byOp[op]);
    if (byOp[op] == 0) unused += std::string(unused.empty() ? "" : ", ") + OpName(op);
  }
  std::printf("by operation: %s\n", kinds.c_str());
  if (longestOp >= 0)
    std::printf("longest operation: %.3f ms (%s, thread %d)\n", longestNs / 1e6, OpName(longestOp),
                longestThread);
  // Shown only with a step limit; without one, the clock decides how many choices each thread
  // makes, and equal seeds could give different digests.
  if (options.steps != 0) std::printf("choices digest: %016" PRIx64 "\n", digest);
  if (!unused.empty()) std::printf("never run: %s\n", unused.c_str());
  std::fflush(stdout);
  // Violations give status 1 with or without --expect-all.
  if (violations != 0) return 1;
  if (options.expectAll && !unused.empty()) {
    std::fprintf(stderr, "rwlock_torture: --expect-all, but some operations never ran\n");
    return 1;
  }
  return 0;
}

}  // namespace rwlock_torture
