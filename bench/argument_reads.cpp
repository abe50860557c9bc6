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

template <int kCount>
void ReleaseListed(RWLock **p);
template <>
void ReleaseListed<3>(RWLock **p) {
  RWLockReleaseWriteMany(3, p[0], p[1], p[2]);
}
template <>
void ReleaseListed<30>(RWLock **p) {
  RWLockReleaseWriteMany(30, RWLOCK_BENCH_ARGS_30(p, 0));
}
template <>
void ReleaseListed<300>(RWLock **p) {
  RWLockReleaseWriteMany(300, RWLOCK_BENCH_ARGS_300(p, 0));
}

template <int kCount>
void AcquireListed(RWLock **p);
template <>
void AcquireListed<3>(RWLock **p) {
  RWLockAcquireWriteMany(3, p[0], p[1], p[2]);
}
template <>
void AcquireListed<300>(RWLock **p) {
  RWLockAcquireWriteMany(300, RWLOCK_BENCH_ARGS_300(p, 0));
}

bool AllIdle(const std::vector<RWLock> &locks) {
  for (const RWLock &lock : locks)
    if (lock.writer != 0 || lock.readers != 0) return false;
  return true;
}

// The reads of one listed release of kCount entries, or -1 if it left a
// lock held.
template <int kCount>
int64_t ReleaseReads() {
  std::vector<RWLock> locks(kCount);
  std::vector<RWLock *> p;
  for (RWLock &lock : locks) {
    RWLockInit(&lock);
    p.push_back(&lock);
  }
  for (RWLock *lock : p) RWLockAcquireWrite(lock);
  rwlock::argumentReads = 0;
  ReleaseListed<kCount>(p.data());
  return AllIdle(locks) ? rwlock::argumentReads : -1;
}

template <int kCount>
int64_t AcquireReads() {
  std::vector<RWLock> locks(kCount);
  std::vector<RWLock *> p;
  for (RWLock &lock : locks) {
    RWLockInit(&lock);
    p.push_back(&lock);
  }
  rwlock::argumentReads = 0;
  AcquireListed<kCount>(p.data());
  const int64_t reads = rwlock::argumentReads;
  for (RWLock *lock : p)
    if (lock->writer == 0) return -1;
  RWLockReleaseWriteMany(-kCount, p.data());
  return AllIdle(locks) ? reads : -1;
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
