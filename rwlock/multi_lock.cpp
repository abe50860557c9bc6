// RWLockAcquireWriteMany and RWLockReleaseWriteMany: the write hold on a
// whole list of locks, given as arguments or as an array.
//
// Both read the entries where the caller keeps them, through a cursor that
// walks them forwards: an index into the array, or a va_list over the
// arguments. Nothing is copied and nothing is allocated.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "rwlock/checked.h"
#include "rwlock/rwlock.h"

namespace {

// Steps an entry still needs before the call has the write hold on its lock.
enum : uint8_t {
  kDone = 0,      // write hold taken, or a null entry
  kDraining = 1,  // claimed by this call; waiting for readers to reach 0
  kToClaim = 2,   // writer flag still to be set by this call
};

// The array form's entries, from position 0 on.
class ArrayCursor {
 public:
  explicit ArrayCursor(RWLock *const *array) : next_(array) {}
  RWLock *Next() { return *next_++; }
  void Skip() { ++next_; }  // an entry that is not read

 private:
  RWLock *const *next_;
};

// The listed form's entries, from the first argument after the count on.
// Arguments can only be walked forwards, one at a time. The cursor works
// on a va_list of the caller's, positioned at the first entry, and uses it up.
class ArgumentCursor {
 public:
  explicit ArgumentCursor(va_list &arguments) : cursor_(arguments) {}
  RWLock *Next() { return va_arg(cursor_, RWLock *); }
  void Skip() { (void)va_arg(cursor_, RWLock *); }

 private:
  va_list &cursor_;
};

// One visit of an entry whose steps are not done: under the lock's guard,
// claims the lock if steps is kToClaim and its writer flag is clear, then,
// once claimed, looks for drained readers. Returns how far steps fell.
inline int32_t Visit(RWLock *lock, uint8_t &stepsLeft) {
  uint8_t steps = stepsLeft;
  int32_t fallen = 0;
  RWLockGuardAcquire(lock);
  if (steps == kToClaim && lock->writer == 0) {
    lock->writer = 1;  // claimed
    steps = kDraining;
    fallen = 1;
  }
  if (steps == kDraining && lock->readers == 0) {
    steps = kDone;
    ++fallen;
  }
  RWLockGuardRelease(lock);
  stepsLeft = steps;
  return fallen;
}

// The first pass of an acquisition over `size` entries, which is also its
// set-up; returns true when it leaves nothing outstanding.
//
// While every lock it visits is idle (or the entry null) each entry goes from
// kToClaim to kDone in its one visit, so the pass keeps no table: only at the
// first lock that is not idle does it fill in kDone for the positions before
// it, and from there on it sets up and visits each entry in turn. A call on
// idle locks thus makes one pass and writes nothing but the locks.
template <class Cursor>
bool FirstPass(Cursor &&cursor, int64_t size, uint8_t *stepsLeft, int32_t &stepsLeftTotal) {
  int64_t position = 0;
  RWLock *lock = nullptr;
  for (;; ++position) {
    if (position == size) return true;
    lock = cursor.Next();
    if (lock == nullptr) continue;
    RWLockGuardAcquire(lock);
    if (lock->writer != 0 || lock->readers != 0) break;  // guard still held
    lock->writer = 1;                                    // claimed, with nothing to drain
    RWLockGuardRelease(lock);
  }

  for (int64_t done = 0; done < position; ++done) stepsLeft[done] = kDone;
  if (lock->writer == 0) {  // claimed here; its readers are still to drain
    lock->writer = 1;
    stepsLeft[position] = kDraining;
    stepsLeftTotal = kDraining;
  } else {  // claimed or held by another caller
    stepsLeft[position] = kToClaim;
    stepsLeftTotal = kToClaim;
  }
  RWLockGuardRelease(lock);
  for (++position; position < size; ++position) {
    lock = cursor.Next();
    if (lock == nullptr) {
      stepsLeft[position] = kDone;
      continue;
    }
    stepsLeft[position] = kToClaim;
    stepsLeftTotal += kToClaim - Visit(lock, stepsLeft[position]);
  }
  return stepsLeftTotal == 0;
}

// A later pass: entries whose steps are done are passed over unread.
template <class Cursor>
void NextPass(Cursor &&cursor, int64_t size, uint8_t *stepsLeft, int32_t &stepsLeftTotal) {
  for (int64_t position = 0; position < size; ++position) {
    if (stepsLeft[position] == kDone)
      cursor.Skip();
    else
      stepsLeftTotal -= Visit(cursor.Next(), stepsLeft[position]);
  }
}

[[noreturn]] void TooMany(int64_t size) {
  std::fprintf(stderr,
               "RWLockAcquireWriteMany: %lld entries given, at most %d are allowed; stopping\n",
               static_cast<long long>(size), RWLOCK_MAX_MANY);
  std::abort();
}

// The release's step on one entry: that of RWLockReleaseWrite.
inline void ReleaseOne(RWLock *lock) {
  if (lock == nullptr) return;
  RWLockGuardAcquire(lock);
  lock->writer = 0;
  RWLockGuardRelease(lock);
}

void ReleaseArray(RWLock *const *array, int64_t size) {
  for (int64_t position = size - 1; position >= 0; --position) ReleaseOne(array[position]);
}

// The listed release reaches an entry by walking the arguments forwards from
// a known position: the first argument, or a va_list copy kept on the way.
// Up to kShortList entries each is reached from the first argument (at most
// 136 steps in all, and no copy). A longer list is split into runs, at most
// kCheckpoints of them and none shorter than kShortestRun, with a copy kept
// at the start of each; the runs are released from the last to the first,
// each entry reached from the start of its run (a run longer than kShortList
// is split the same way in turn). A copy of a va_list that was just advanced
// costs more than a few steps (its wide load waits for the narrow stores of
// the step before), hence the shortest run.
//
// Per entry this reads at most 8.5 arguments within a run of up to 16, plus
// one per level of splitting: one level up to 512 entries, two up to 16,384.
// It keeps at most kCheckpoints - 1 va_lists per level on the stack.
constexpr int32_t kShortList = 16;
constexpr int64_t kCheckpoints = 32;
constexpr int64_t kShortestRun = 8;

// Releases the `length` (>= 1) entries of one run from the last to the
// first; `start` stands at the first of them and is used up.
void ReleaseListedRun(va_list start, int64_t length);

// Releases `size` (> kShortList) listed entries from the last to the first;
// `entries` stands at the first of them and is used up.
void ReleaseListed(va_list entries, int64_t size) {
  int64_t run = (size + kCheckpoints - 1) / kCheckpoints;
  if (run < kShortestRun) run = kShortestRun;
  const int64_t runs = (size + run - 1) / run;  // <= kCheckpoints
  va_list starts[kCheckpoints - 1];             // of every run but the last
  for (int64_t r = 0; r + 1 < runs; ++r) {
    va_copy(starts[r], entries);
    for (int64_t i = 0; i < run; ++i) (void)va_arg(entries, RWLock *);
  }
  ReleaseListedRun(entries, size - (runs - 1) * run);  // `entries` stands at the last run
  for (int64_t r = runs - 2; r >= 0; --r) {
    ReleaseListedRun(starts[r], run);
    va_end(starts[r]);
  }
}

void ReleaseListedRun(va_list start, int64_t length) {
  if (length > kShortList) {
    ReleaseListed(start, length);
    return;
  }
  for (int64_t position = length - 1; position > 0; --position) {
    va_list cursor;
    va_copy(cursor, start);
    for (int64_t i = 0; i < position; ++i) (void)va_arg(cursor, RWLock *);
    ReleaseOne(va_arg(cursor, RWLock *));
    va_end(cursor);
  }
  ReleaseOne(va_arg(start, RWLock *));
}

}  // namespace

extern "C" void RWLockAcquireWriteMany(int32_t count, ...) {
#if RWLOCK_CHECKED
  va_list checked;
  va_start(checked, count);
  RWLockCheckManyBefore(RWLOCK_CHECK_ACQUIRE_WRITE_MANY, count, checked);
  va_end(checked);
#endif
  if (count == 0) return;
  const int64_t size = count < 0 ? -int64_t{count} : count;
  if (size > RWLOCK_MAX_MANY) TooMany(size);
  uint8_t stepsLeft[RWLOCK_MAX_MANY];  // filled in only once a pass meets a busy lock
  int32_t stepsLeftTotal = 0;
  va_list arguments;
  va_start(arguments, count);
  if (count < 0) {
    RWLock *const *array = va_arg(arguments, RWLock *const *);
    if (!FirstPass(ArrayCursor(array), size, stepsLeft, stepsLeftTotal)) {
      do {
        RWLockYield();
        NextPass(ArrayCursor(array), size, stepsLeft, stepsLeftTotal);
      } while (stepsLeftTotal != 0);
    }
  } else if (!FirstPass(ArgumentCursor(arguments), size, stepsLeft, stepsLeftTotal)) {
    do {
      RWLockYield();
      va_list pass;
      va_start(pass, count);
      NextPass(ArgumentCursor(pass), size, stepsLeft, stepsLeftTotal);
      va_end(pass);
    } while (stepsLeftTotal != 0);
  }
  va_end(arguments);
#if RWLOCK_CHECKED
  va_start(checked, count);
  RWLockCheckManyAfter(RWLOCK_CHECK_ACQUIRE_WRITE_MANY, count, checked);
  va_end(checked);
#endif
}

extern "C" void RWLockReleaseWriteMany(int32_t count, ...) {
#if RWLOCK_CHECKED
  va_list checked;
  va_start(checked, count);
  RWLockCheckManyBefore(RWLOCK_CHECK_RELEASE_WRITE_MANY, count, checked);
  va_end(checked);
#endif
  if (count == 0) return;
  va_list arguments;
  if (count < 0) {
    va_start(arguments, count);
    ReleaseArray(va_arg(arguments, RWLock *const *), -int64_t{count});
    va_end(arguments);
  } else if (count <= kShortList) {
    // Each entry from the first argument: a fresh va_start costs less than
    // a va_copy kept on the way.
    for (int32_t position = count - 1; position >= 0; --position) {
      va_start(arguments, count);
      for (int32_t i = 0; i < position; ++i) (void)va_arg(arguments, RWLock *);
      ReleaseOne(va_arg(arguments, RWLock *));
      va_end(arguments);
    }
  } else {
    va_start(arguments, count);
    ReleaseListed(arguments, count);
    va_end(arguments);
  }
#if RWLOCK_CHECKED
  va_start(checked, count);
  RWLockCheckManyAfter(RWLOCK_CHECK_RELEASE_WRITE_MANY, count, checked);
  va_end(checked);
#endif
}
