// The profile's rows: one per lock that waited or was named, found by the
// lock's address in a table that threads fill at the same time without a
// lock of their own. Every count is an atomic that only grows, so a hook
// never waits for anything, and a thread that waits at an RWLock's guard, or
// holds one, can record into the table: the profile cannot deadlock with
// the locks it measures.
#ifndef RWLOCK_PROFILE_ROWS_H
#define RWLOCK_PROFILE_ROWS_H

#include <atomic>
#include <cstdint>

#include "rwlock/rwlock.h"

namespace rwlock {
namespace profile {

// The distinct call sites a row keeps; waits from further sites are
// counted together as "other sites".
constexpr int kSites = 8;

// The rows the table can hold. A lock that would need a row beyond them is
// counted in NotRecorded() instead.
constexpr uint32_t kRows = 1u << 17;

// A row's longest name, in bytes, as RWLockName copies it.
constexpr uint32_t kNameBytes = 200;

struct Site {
  std::atomic<uintptr_t> pc;  // 0 while the place is free
  std::atomic<uint64_t> waits;
  std::atomic<uint64_t> waitNs;
  std::atomic<uint64_t> longestNs;
};

struct Row {
  uintptr_t address;  // set before the row is published, never changed
  std::atomic<bool> forgotten;
  std::atomic<char *> name;  // null when the lock has none
  std::atomic<uint64_t> readsWaited;
  std::atomic<uint64_t> writesWaited;
  std::atomic<uint64_t> guardWaits;
  std::atomic<uint64_t> failedTries;
  // Timed waits: every wait for holders, and every wait for the guard that
  // is not part of one.
  std::atomic<uint64_t> waits;
  std::atomic<uint64_t> waitNs;
  std::atomic<uint64_t> longestNs;
  Site sites[kSites];
  std::atomic<uint64_t> otherWaits;
  std::atomic<uint64_t> otherWaitNs;
  std::atomic<uint64_t> otherLongestNs;
};

// The live row of `lock`, made if there is none; null when the table is
// full.
Row *RowOf(const RWLock *lock);

// Records one timed wait of `ns` nanoseconds at `site`.
void RecordWait(Row *row, uint64_t ns, uintptr_t site);

// Calls visit(row) for every row, forgotten ones included, in no order.
template <class Visit>
void ForEachRow(Visit &&visit);

// Adds to the rows every guard wait that a thread has measured and not yet
// added (rows.cpp keeps them out of the guard's hold); a report calls it
// first.
void AddPendingGuardWaits();

// Locks that waited or were named while the table was full.
uint64_t NotRecorded();

// The monotonic clock, in nanoseconds.
uint64_t NowNs();

// Has the profile written at exit (report.cpp), as RWLOCK_PROFILE_FILE and
// RWLOCK_PROFILE_DATA say.
void WriteAtExitLater();

// The table itself, for ForEachRow.
extern std::atomic<Row *> table[kRows];

template <class Visit>
void ForEachRow(Visit &&visit) {
  for (uint32_t i = 0; i < kRows; ++i) {
    Row *row = table[i].load(std::memory_order_acquire);
    if (row != nullptr) visit(*row);
  }
}

}  // namespace profile
}  // namespace rwlock

#endif  // RWLOCK_PROFILE_ROWS_H
