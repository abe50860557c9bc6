// Out-of-line copies of the uncontended pairs, compiled like the benchmarks,
// so that the generated code of the inline fast paths can be read with
// objdump (scripts/bench.sh puts it in the report). Nothing calls them.
#include "locks.h"

extern "C" {

__attribute__((noinline, used)) void rwlock_bench_inspect_read_pair(RWLock *lock) {
  RWLockAcquireRead(lock);
  RWLockReleaseRead(lock);
}

__attribute__((noinline, used)) void rwlock_bench_inspect_write_pair(RWLock *lock) {
  RWLockAcquireWrite(lock);
  RWLockReleaseWrite(lock);
}

__attribute__((noinline, used)) void rwlock_bench_inspect_floor_pair(bench::Floor::Type *lock) {
  bench::Floor::GuardStep(lock);
  bench::Floor::GuardStep(lock);
}

}  // extern "C"
