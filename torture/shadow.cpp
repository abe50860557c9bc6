/*
 * Mirrors every change of hold in the counts and block of subjects[lock], state that all threads
 * share, and compares what it finds with what the real lock should allow. Taking a hold raises the
 * count and then checks; ending one checks and then lowers it. The Before functions must therefore
 * run ahead of the real call, and the others once it has returned. CheckReadHeld and
 * CheckWriteHeld judge the counts, CheckWhole the block. A mismatch goes to Violation, which does
 * not return, so code after a check can rely on it.
 */
#include "torture/shadow.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "torture/operations.h"
#include "torture/state.h"

namespace rwlock_torture {

// The message is cut to 511 characters, and `line` has room for that, the prefix and the newline,
// so the report still ends its line.
void Shadow::Violation(int lock, const char *format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  char line[768];
  std::snprintf(line, sizeof line, "rwlock_torture: violation on lock %d, thread %d: %s\n", lock,
                thread_, text);
  Fail(1, line);
}

void Shadow::CheckZeroOrOne(int lock, int op, int32_t result) {
  if (result != 0 && result != 1) Violation(lock, "%s returned %d", OpName(op), result);
}

// Returns the stamp of the lock's block, after checking that every word has
// it and that it is the last stamp written.
uint64_t Shadow::CheckWhole(int lock, const char *when) {
  Subject &s = subjects[lock];
  // This restrains the compiler alone and orders nothing between threads, so it cannot stand in
  // for ordering the lock failed to give.
  std::atomic_signal_fence(std::memory_order_seq_cst);  // read the words afresh
  const uint64_t first = s.block[0];
  for (int i = 1; i < kBlockWords; ++i) {
    const uint64_t word = s.block[i];
    if (word != first)
      Violation(lock, "%s: block torn, word 0 is %#" PRIx64 " but word %d is %#" PRIx64, when,
                first, i, word);
  }
  // Relaxed is enough: Stamp stores it under the same exclusive access as the block, so the lock
  // orders both.
  const uint64_t published = s.published.load(std::memory_order_relaxed);
  if (first != published)
    Violation(lock, "%s: block has stamp %#" PRIx64 " but the last write hold stamped %#" PRIx64,
              when, first, published);
  return first;
}

// The caller's own hold must already be counted. Other readers are welcome: 3 readers and 0
// writers pass, 1 writer fails.
void Shadow::CheckReadHeld(int lock, const char *when) {
  Subject &s = subjects[lock];
  const int32_t writers = s.shadowWriters.load(std::memory_order_relaxed);
  const int32_t readers = s.shadowReaders.load(std::memory_order_relaxed);
  if (writers != 0 || readers < 1)
    Violation(lock, "%s: a read hold beside %d write holds (%d read holds)", when, writers,
              readers);
}

void Shadow::CheckWriteHeld(int lock, const char *when) {
  Subject &s = subjects[lock];
  const int32_t writers = s.shadowWriters.load(std::memory_order_relaxed);
  const int32_t readers = s.shadowReaders.load(std::memory_order_relaxed);
  if (writers != 1 || readers != 0)
    Violation(lock, "%s: a write hold with %d write holds and %d read holds in all", when, writers,
              readers);
}

void Shadow::Stamp(int lock, uint64_t stamp) {
  Subject &s = subjects[lock];
  for (uint64_t &word : s.block) word = stamp;
  s.published.store(stamp, std::memory_order_relaxed);
}

void Shadow::ReadHeld(int lock, uint64_t *stamp) {
  subjects[lock].shadowReaders.fetch_add(1, std::memory_order_relaxed);
  CheckReadHeld(lock, "read hold taken");
  *stamp = CheckWhole(lock, "read hold taken");
}

void Shadow::WriteHeld(int lock, uint64_t *stamp) {
  subjects[lock].shadowWriters.fetch_add(1, std::memory_order_relaxed);
  // The previous writer's stamp is checked before it is overwritten, or damage done between the
  // two holds would be lost.
  CheckWriteHeld(lock, "write hold taken");
  (void)CheckWhole(lock, "write hold taken");
  *stamp = NewStamp();
  // Stamps differ across threads and holds: thread 2's first is (3 << 40) | 1, or 0x30000000001.
  Stamp(lock, *stamp);
}

void Shadow::BeforeReadRelease(const Hold &h) {
  CheckReadHeld(h.lock, "read hold ends");
  const uint64_t now = CheckWhole(h.lock, "read hold ends");
  if (now != h.stamp)
    Violation(h.lock,
              "read hold ends: the block changed from %#" PRIx64 " to %#" PRIx64
              " under the read hold",
              h.stamp, now);
  // Lowered before the real release; otherwise the next writer could get the lock and still find
  // this reader counted.
  subjects[h.lock].shadowReaders.fetch_sub(1, std::memory_order_relaxed);
}

void Shadow::BeforeWriteRelease(const Hold &h) {
  CheckWriteHeld(h.lock, "write hold ends");
  const uint64_t now = CheckWhole(h.lock, "write hold ends");
  if (now != h.stamp)
    Violation(h.lock, "write hold ends: the block has %#" PRIx64 ", not this hold's %#" PRIx64, now,
              h.stamp);
  subjects[h.lock].shadowWriters.fetch_sub(1, std::memory_order_relaxed);
}

// BeforeReadRelease already took the hold out of the count ahead of the try. A lone reader's count
// thus goes 1, 0 before the try, 1 here, and 0 again at the end.
void Shadow::FailedTryUpgrade(const Hold &h) {
  subjects[h.lock].shadowReaders.fetch_add(1, std::memory_order_relaxed);
  CheckReadHeld(h.lock, "after a failed RWLockTryUpgrade");
  if (CheckWhole(h.lock, "after a failed RWLockTryUpgrade") != h.stamp)
    Violation(h.lock, "a failed RWLockTryUpgrade let a writer in");
  BeforeReadRelease(h);
}

uint64_t Shadow::Upgraded(const Hold &h, bool kept) {
  subjects[h.lock].shadowWriters.fetch_add(1, std::memory_order_relaxed);
  CheckWriteHeld(h.lock, "upgraded");
  const uint64_t seen = CheckWhole(h.lock, "upgraded");
  // Without `kept`, another writer may have come in during the upgrade, so a different stamp is
  // accepted as long as the block is whole.
  if (kept && seen != h.stamp)
    Violation(h.lock,
              "the read hold was reported kept, but the block went from %#" PRIx64 " to %#" PRIx64
              " during the upgrade",
              h.stamp, seen);
  const uint64_t stamp = NewStamp();
  Stamp(h.lock, stamp);
  return stamp;
}

void Shadow::BeforeDowngrade(const Hold &h) {
  CheckWriteHeld(h.lock, "before RWLockDowngrade");
  (void)CheckWhole(h.lock, "before RWLockDowngrade");
  // Must precede the real downgrade, since other readers may enter as soon as it happens and would
  // see a writer beside them.
  subjects[h.lock].shadowWriters.fetch_sub(1, std::memory_order_relaxed);
}

void Shadow::Downgraded(const Hold &h) {
  subjects[h.lock].shadowReaders.fetch_add(1, std::memory_order_relaxed);
  CheckReadHeld(h.lock, "downgraded");
  // The downgrade writes no new stamp, so the write hold's stamp carries on as the read hold's.
  if (CheckWhole(h.lock, "downgraded") != h.stamp)
    Violation(h.lock, "a writer got in during RWLockDowngrade");
}

void Shadow::Retired(int lock) {
  Subject &s = subjects[lock];
  const int32_t readers = s.shadowReaders.load(std::memory_order_relaxed);
  const int32_t writers = s.shadowWriters.load(std::memory_order_relaxed);
  if (readers != 0 || writers != 0)
    Violation(lock, "RWLockKill returned while %d read and %d write holds were held", readers,
              writers);
  // The plain fields can be read here because the guard is still held, which the first test
  // confirms.
  if (s.lock.guard.load(std::memory_order_relaxed) != 1 || s.lock.writer != 0 ||
      s.lock.readers != 0)
    Violation(lock, "RWLockKill returned with guard %u writer %u readers %u", s.lock.guard.load(),
              s.lock.writer, s.lock.readers);
  (void)CheckWhole(lock, "retired");
  // With a new stamp, a hold that wrongly outlived the kill fails its next stamp comparison.
  Stamp(lock, NewStamp());
}

}  // namespace rwlock_torture
