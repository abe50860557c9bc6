// RWLockAcquireWriteMany and RWLockReleaseWriteMany: the write hold on a
// whole list of locks, given as arguments or as an array.
//
// Both read the entries where the caller keeps them, through a cursor that
// walks them forwards: an index into the array, or a va_list over the
// arguments. The list is never copied (the listed release holds at most a
// window of four entries at a time) and nothing is allocated.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "rwlock/checked.h"
#include "rwlock/rwlock.h"

#if defined(RWLOCK_COUNT_ARGUMENT_READS)
// A counting build (the benchmark's): every argument the listed form reads
// adds one to this counter.
namespace rwlock {
extern int64_t argumentReads;
int64_t argumentReads = 0;
}  // namespace rwlock
#define RWLOCK_NEXT_ARGUMENT(list) (++rwlock::argumentReads, va_arg(list, RWLock *))
#else
#define RWLOCK_NEXT_ARGUMENT(list) va_arg(list, RWLock *)
#endif

namespace {

// Where an entry stands in an acquisition, one byte of the frame's table.
enum Progress : uint8_t {
  kHeld,      // write hold taken, or a null entry: nothing left to do
  kDraining,  // claimed by this call; waiting for readers to reach 0
  kToClaim,   // writer flag still to be set by this call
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
  RWLock *Next() { return RWLOCK_NEXT_ARGUMENT(cursor_); }
  void Skip() { (void)RWLOCK_NEXT_ARGUMENT(cursor_); }

 private:
  va_list &cursor_;
};

// One visit of an entry that is not yet held: under the lock's guard, claims
// the lock if the entry is still to claim and its writer flag is clear, then,
// once claimed, takes the hold if the readers have drained. Reads `writer`
// and `readers` once each and writes `writer` at most once.
inline Progress Visit(RWLock *lock, Progress progress) {
  RWLockGuardAcquire(lock);
  if (progress == kToClaim && lock->writer == 0) {
    lock->writer = 1;
    progress = kDraining;
  }
  if (progress == kDraining && lock->readers == 0) progress = kHeld;
  RWLockGuardRelease(lock);
  return progress;
}

// The first pass of an acquisition over `size` entries, which is also its
// set-up; returns how many entries it leaves not held.
//
// While every lock it visits is idle (or the entry null) each entry is held
// after its one visit, so the pass keeps no table: only at the first lock
// that is not idle does it fill in kHeld for the positions before it, and
// from there on it sets up and visits each entry in turn. A call on idle
// locks thus makes one pass and writes nothing but the locks.
template <class Cursor>
int32_t FirstPass(Cursor &&cursor, int64_t size, Progress *table) {
  int64_t position = 0;
  RWLock *lock = nullptr;
  uint8_t writer = 0;
  for (;; ++position) {
    if (position == size) return 0;
    lock = cursor.Next();
    if (lock == nullptr) continue;
    RWLockGuardAcquire(lock);
    writer = lock->writer;
    if (writer != 0 || lock->readers != 0) break;  // guard still held
    lock->writer = 1;                              // claimed, with nothing to drain
    RWLockGuardRelease(lock);
  }

  for (int64_t held = 0; held < position; ++held) table[held] = kHeld;
  if (writer == 0) {  // claimed here; its readers are still to drain
    lock->writer = 1;
    table[position] = kDraining;
  } else {  // claimed or held by another caller
    table[position] = kToClaim;
  }
  RWLockGuardRelease(lock);
  int32_t notHeld = 1;
  for (++position; position < size; ++position) {
    lock = cursor.Next();
    const Progress progress = lock == nullptr ? kHeld : Visit(lock, kToClaim);
    table[position] = progress;
    notHeld += progress != kHeld;
  }
  return notHeld;
}

// A later pass: held entries are passed over unread. Returns how many
// entries it leaves not held.
template <class Cursor>
int32_t NextPass(Cursor &&cursor, int64_t size, Progress *table) {
  int32_t notHeld = 0;
  for (int64_t position = 0; position < size; ++position) {
    if (table[position] == kHeld) {
      cursor.Skip();
      continue;
    }
    table[position] = Visit(cursor.Next(), table[position]);
    notHeld += table[position] != kHeld;
  }
  return notHeld;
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
// It reads up to kWindow consecutive entries in one walk and releases them
// from the last to the first, window by window from the end of the list.
// Up to kShortList entries each window is walked to from the first
// argument. A longer list is split into runs, at most kCheckpoints of them
// and none shorter than kShortList, with a copy kept at the start of each;
// the runs are released from the last to the first, each the same way (a
// run longer than kShortList is split in turn).
//
// A copy of a va_list that was just advanced costs more than several reads
// (its wide load waits for the narrow stores of the step before); a copy of
// one that was left alone does not: so a copy is kept only per run, and each
// window walks from a fresh copy of its run's start. Per entry this
// reads at most 2.5 arguments within a run, plus one per level of
// splitting: one level up to 512 entries, two up to 16,384. It keeps at
// most kCheckpoints + 1 va_lists per level on the stack.
constexpr int64_t kWindow = 4;
constexpr int64_t kShortList = 16;
constexpr int64_t kCheckpoints = 32;

// Releases the `length` (1 to kLeft) entries that `cursor` stands at, from
// the last to the first: reads one, releases the rest, then the one read.
// `cursor` is used up.
template <int64_t kLeft>
inline void ReleaseWindow(va_list cursor, int64_t length) {
  RWLock *const lock = RWLOCK_NEXT_ARGUMENT(cursor);
  if constexpr (kLeft > 1) {
    if (length > 1) ReleaseWindow<kLeft - 1>(cursor, length - 1);
  }
  ReleaseOne(lock);
}

// The first position of the last window of `length` entries.
inline int64_t LastWindow(int64_t length) { return (length - 1) / kWindow * kWindow; }

// Releases `size` (>= 1) listed entries from the last to the first;
// `start` stands at the first of them and is left where it stands.
void ReleaseListed(va_list start, int64_t size) {
  if (size <= kShortList) {
    for (int64_t window = LastWindow(size); window >= 0; window -= kWindow) {
      va_list cursor;
      va_copy(cursor, start);
      for (int64_t i = 0; i < window; ++i) (void)RWLOCK_NEXT_ARGUMENT(cursor);
      ReleaseWindow<kWindow>(cursor, size - window < kWindow ? size - window : kWindow);
      va_end(cursor);
    }
    return;
  }
  int64_t run = (size + kCheckpoints - 1) / kCheckpoints;
  if (run < kShortList) run = kShortList;
  va_list starts[kCheckpoints];  // of every run
  va_list walk;
  va_copy(walk, start);
  int64_t runs = 0;
  int64_t last = size;  // entries from the start of the last run on
  for (;; last -= run) {
    va_copy(starts[runs++], walk);
    if (last <= run) break;
    for (int64_t i = 0; i < run; ++i) (void)RWLOCK_NEXT_ARGUMENT(walk);
  }
  va_end(walk);
  ReleaseListed(starts[runs - 1], last);
  va_end(starts[runs - 1]);
  for (int64_t r = runs - 2; r >= 0; --r) {
    ReleaseListed(starts[r], run);
    va_end(starts[r]);
  }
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
  Progress table[RWLOCK_MAX_MANY];  // filled in only once a pass meets a busy lock
  va_list arguments;
  va_start(arguments, count);
  if (count < 0) {
    RWLock *const *array = va_arg(arguments, RWLock *const *);
    for (int32_t notHeld = FirstPass(ArrayCursor(array), size, table); notHeld != 0;) {
      RWLockYield();
      notHeld = NextPass(ArrayCursor(array), size, table);
    }
  } else {
    for (int32_t notHeld = FirstPass(ArgumentCursor(arguments), size, table); notHeld != 0;) {
      RWLockYield();
      va_list pass;
      va_start(pass, count);
      notHeld = NextPass(ArgumentCursor(pass), size, table);
      va_end(pass);
    }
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
    // Each window from the first argument: a fresh va_start costs less than
    // a copy.
    for (int64_t window = LastWindow(count); window >= 0; window -= kWindow) {
      va_start(arguments, count);
      for (int64_t i = 0; i < window; ++i) (void)RWLOCK_NEXT_ARGUMENT(arguments);
      ReleaseWindow<kWindow>(arguments, count - window < kWindow ? count - window : kWindow);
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
