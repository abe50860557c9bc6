// rwlock_bench_reads: how many arguments the multi-lock operations' listed
// form reads, counted by a counting build of rwlock/multi_lock.cpp
// (RWLOCK_COUNT_ARGUMENT_READS) linked into this program alone. Prints one
// JSON object, for scripts/bench.sh to add to the run's results:
//
//   {"listed_release": {"3": reads, ...}, "listed_acquire": {"3": reads, ...}}
//
// The releases drop holds taken one by one; the acquisitions are on idle
// locks. Every lock is checked to be released afterwards.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "listed_arguments.h"
#include "rwlock/rwlock.h"

namespace rwlock {
extern int64_t argumentReads;
}  // namespace rwlock

namespace {

// kCount initialized locks and their addresses.
template <int kCount>
struct Locks {
  std::vector<RWLock> locks = std::vector<RWLock>(kCount);
  std::vector<RWLock *> p;
  Locks() {
    for (RWLock &lock : locks) {
      RWLockInit(&lock);
      p.push_back(&lock);
    }
  }
  bool All(uint8_t writer) const {
    for (const RWLock &lock : locks)
      if (lock.writer != writer || lock.readers != 0) return false;
    return true;
  }
};

// The reads of one listed release of kCount entries, or -1 if it left a
// lock held. Not analysed for thread safety: the write holds, taken in a
// loop, are dropped by RWLockReleaseWriteMany, whose variable list the
// analysis cannot name.
template <int kCount>
int64_t ReleaseReads() RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  Locks<kCount> locks;
  for (RWLock *lock : locks.p) RWLockAcquireWrite(lock);
  rwlock::argumentReads = 0;
  bench::ReleaseListed<kCount>(locks.p.data());
  return locks.All(0) ? rwlock::argumentReads : -1;
}

// The reads of one listed acquisition of kCount idle locks, or -1 if it
// left a lock without the write hold.
template <int kCount>
int64_t AcquireReads() {
  Locks<kCount> locks;
  rwlock::argumentReads = 0;
  bench::AcquireListed<kCount>(locks.p.data());
  const int64_t reads = rwlock::argumentReads;
  if (!locks.All(1)) return -1;
  RWLockReleaseWriteMany(-kCount, locks.p.data());
  return locks.All(0) ? reads : -1;
}

}  // namespace

int main() {
  const long long release3 = ReleaseReads<3>(), release30 = ReleaseReads<30>(),
                  release300 = ReleaseReads<300>();
  const long long acquire3 = AcquireReads<3>(), acquire300 = AcquireReads<300>();
  std::printf(
      "{\"listed_release\": {\"3\": %lld, \"30\": %lld, \"300\": %lld}, "
      "\"listed_acquire\": {\"3\": %lld, \"300\": %lld}}\n",
      release3, release30, release300, acquire3, acquire300);
  const bool ok =
      release3 >= 3 && release30 >= 30 && release300 >= 300 && acquire3 >= 3 && acquire300 >= 300;
  if (!ok)
    std::fprintf(stderr, "rwlock_bench_reads: a listed call left a lock in the wrong state\n");
  return ok ? 0 : 1;
}
