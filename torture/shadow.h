// The shadow checks: each lock has a shadow count of read and write holds
// (relaxed atomics, increased after a hold is taken and decreased before it
// is dropped, so they never exceed the real holds) and a block of plain
// words that a writer fills with a stamp of its own. Plain words, so that
// ThreadSanitizer judges the lock's ordering: only the lock orders them.
// Every hold checks that a writer is alone and readers have no writer
// beside them, that the block is whole and carries the last stamp written,
// and, before it is dropped, that nothing wrote the block meanwhile. A
// broken check ends the run with status 1 (Fail).
#ifndef RWLOCK_TORTURE_SHADOW_H
#define RWLOCK_TORTURE_SHADOW_H

#include <cstdint>

namespace rwlock_torture {

// One hold of a thread, as the thread keeps it.
struct Hold {
  int lock;
  bool write;
  uint64_t stamp;  // the stamp the block carried (read hold) or was given (write hold)
};

// The checks one thread makes, named for the moment it makes them.
class Shadow {
 public:
  explicit Shadow(int thread) : thread_(thread) {}

  // Ends the run: a violation on `lock`, seen by this thread.
  [[noreturn]] void Violation(int lock, const char *format, ...)
      __attribute__((format(printf, 3, 4)));
  // A call that returns 1 or 0 returned `result`.
  void CheckZeroOrOne(int lock, int op, int32_t result);

  // After a hold is taken; gives the hold's stamp.
  void ReadHeld(int lock, uint64_t *stamp);
  void WriteHeld(int lock, uint64_t *stamp);
  // Before a hold is dropped (and before an upgrade, which may give the
  // read hold up).
  void BeforeReadRelease(const Hold &h);
  void BeforeWriteRelease(const Hold &h);

  // After an RWLockTryUpgrade that failed: the caller is still a reader and
  // the lock unchanged. Ends the shadow read hold again, for the blocking
  // upgrade that follows.
  void FailedTryUpgrade(const Hold &h);
  // After an upgrade of the read hold `h`; `kept` when the call reported the
  // read hold kept throughout. Returns the write hold's new stamp.
  uint64_t Upgraded(const Hold &h, bool kept);
  // Around RWLockDowngrade of the write hold `h`.
  void BeforeDowngrade(const Hold &h);
  void Downgraded(const Hold &h);
  // After RWLockKill: no hold exists, the guard stays held, and this thread
  // alone may touch the block until RWLockInit; stamps it anew.
  void Retired(int lock);

 private:
  uint64_t CheckWhole(int lock, const char *when);
  void CheckReadHeld(int lock, const char *when);
  void CheckWriteHeld(int lock, const char *when);
  uint64_t NewStamp() { return (static_cast<uint64_t>(thread_ + 1) << 40) | ++stampCount_; }
  void Stamp(int lock, uint64_t stamp);

  const int thread_;
  uint64_t stampCount_ = 0;
};

}  // namespace rwlock_torture

#endif  // RWLOCK_TORTURE_SHADOW_H
