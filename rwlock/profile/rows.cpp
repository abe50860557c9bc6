// The profile's table of rows and the hooks that the operations call on
// their waiting paths (rwlock.h), with RWLockName and RWLockForget, which a
// profile build keeps in the rows.
#include "rwlock/profile/rows.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

namespace rwlock {
namespace profile {

std::atomic<Row *> table[kRows];

namespace {

// Rows made so far; new rows stop at three quarters of the table, so that
// every search ends at a free place.
std::atomic<uint32_t> rowCount{0};
std::atomic<uint64_t> notRecorded{0};

// A guard wait that its thread measured while it held the guard it had
// waited for, kept in the thread's own record until the thread is out of
// the guard: adding it to the lock's row then would hold the guard longer,
// and keep every other waiter out meanwhile. The thread adds it at its next
// hook, or a report does first (AddPendingGuardWaits): whoever changes
// `state` from pending to not pending adds it. state is a generation count
// times 2, plus 1 while a wait is pending; the thread writes the fields only
// while none is.
struct PendingGuardWait {
  std::atomic<uint64_t> state;
  std::atomic<uintptr_t> lock;
  std::atomic<uint64_t> ns;
  std::atomic<uintptr_t> site;
  std::atomic<bool> timed;  // not part of a wait for holders
  PendingGuardWait *next;   // in the list of every thread's, never removed
};

// Every thread's record, from its first guard wait on. A record outlives its
// thread, so that a report still finds the thread's last wait.
std::atomic<PendingGuardWait *> pendingList{nullptr};
thread_local PendingGuardWait *pending = nullptr;

PendingGuardWait *NewPending() {
  void *memory = std::calloc(1, sizeof(PendingGuardWait));
  if (memory == nullptr) return nullptr;
  auto *record = new (memory) PendingGuardWait();
  record->next = pendingList.load(std::memory_order_relaxed);
  while (!pendingList.compare_exchange_weak(record->next, record, std::memory_order_release,
                                            std::memory_order_relaxed)) {
  }
  return record;
}

void RecordGuardWait(uintptr_t lock, uint64_t ns, uintptr_t site, bool timed);

// Adds the record's pending wait to its row, if it is still pending and the
// caller is the one that takes it.
void AddIfPending(PendingGuardWait &record) {
  const uint64_t state = record.state.load(std::memory_order_acquire);
  if ((state & 1) == 0) return;
  const uintptr_t lock = record.lock.load(std::memory_order_relaxed);
  const uint64_t ns = record.ns.load(std::memory_order_relaxed);
  const uintptr_t site = record.site.load(std::memory_order_relaxed);
  const bool timed = record.timed.load(std::memory_order_relaxed);
  uint64_t expected = state;
  if (record.state.compare_exchange_strong(expected, state + 1, std::memory_order_acq_rel))
    RecordGuardWait(lock, ns, site, timed);
}

void AddOwnPending() {
  if (pending != nullptr) AddIfPending(*pending);
}

// True while this thread waits for other holders (TimeWait): a guard wait
// meanwhile is counted, and its time is already part of the wait for
// holders.
thread_local bool inHoldWait = false;

uint32_t Home(uintptr_t address) {
  return static_cast<uint32_t>((static_cast<uint64_t>(address >> 2) * 0x9E3779B97F4A7C15ull) >>
                               40) &
         (kRows - 1);
}

void RaiseTo(std::atomic<uint64_t> &most, uint64_t value) {
  uint64_t seen = most.load(std::memory_order_relaxed);
  while (seen < value && !most.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

void Add(std::atomic<uint64_t> &count, uint64_t value) {
  count.fetch_add(value, std::memory_order_relaxed);
}

// The live row of `address`, or null; with `make`, a new row takes the first
// free place of its search.
Row *Find(uintptr_t address, bool make) {
  for (uint32_t i = Home(address), probes = 0; probes < kRows;
       i = (i + 1) & (kRows - 1), ++probes) {
    Row *row = table[i].load(std::memory_order_acquire);
    if (row == nullptr) {
      if (!make) return nullptr;
      if (rowCount.fetch_add(1, std::memory_order_relaxed) >= kRows / 4 * 3) {
        rowCount.fetch_sub(1, std::memory_order_relaxed);
        Add(notRecorded, 1);
        return nullptr;
      }
      void *memory = std::calloc(1, sizeof(Row));
      if (memory == nullptr) {
        rowCount.fetch_sub(1, std::memory_order_relaxed);
        Add(notRecorded, 1);
        return nullptr;
      }
      Row *made = new (memory) Row();
      made->address = address;
      if (table[i].compare_exchange_strong(row, made, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
        return made;
      // Another thread filled the place first: look at its row.
      made->~Row();
      std::free(memory);
      rowCount.fetch_sub(1, std::memory_order_relaxed);
    }
    if (row->address == address && !row->forgotten.load(std::memory_order_acquire)) return row;
  }
  return nullptr;
}

}  // namespace

Row *RowOf(const RWLock *lock) {
  // The row this thread found last: a thread that waits often waits at the
  // same lock again.
  static thread_local Row *last = nullptr;
  const uintptr_t address = reinterpret_cast<uintptr_t>(lock);
  Row *row = last;
  if (row != nullptr && row->address == address && !row->forgotten.load(std::memory_order_acquire))
    return row;
  row = Find(address, true);
  if (row != nullptr) last = row;
  return row;
}

void RecordWait(Row *row, uint64_t ns, uintptr_t site) {
  Add(row->waits, 1);
  Add(row->waitNs, ns);
  RaiseTo(row->longestNs, ns);
  for (Site &place : row->sites) {
    uintptr_t pc = place.pc.load(std::memory_order_relaxed);
    // A free place is taken for this site; when another thread takes it
    // first, pc becomes that thread's site.
    if (pc == 0 && place.pc.compare_exchange_strong(pc, site, std::memory_order_relaxed)) pc = site;
    if (pc != site) continue;
    Add(place.waits, 1);
    Add(place.waitNs, ns);
    RaiseTo(place.longestNs, ns);
    return;
  }
  Add(row->otherWaits, 1);
  Add(row->otherWaitNs, ns);
  RaiseTo(row->otherLongestNs, ns);
}

namespace {

// Run when the program or the library is loaded: the operations' hooks
// live in this file, so any program that can wait links it, and one that
// never waits writes its empty profile too.
__attribute__((constructor)) void StartProfile() { WriteAtExitLater(); }

}  // namespace

namespace {

void RecordGuardWait(uintptr_t lock, uint64_t ns, uintptr_t site, bool timed) {
  Row *row = RowOf(reinterpret_cast<const RWLock *>(lock));
  if (row == nullptr) return;
  Add(row->guardWaits, 1);
  if (timed) RecordWait(row, ns, site);
}

}  // namespace

void AddPendingGuardWaits() {
  for (PendingGuardWait *record = pendingList.load(std::memory_order_acquire); record != nullptr;
       record = record->next)
    AddIfPending(*record);
}

uint64_t NotRecorded() { return notRecorded.load(std::memory_order_relaxed); }

uint64_t NowNs() {
#if defined(_WIN32)
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  return ticks / frequency * 1000000000ull + ticks % frequency * 1000000000ull / frequency;
#else
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
#endif
}

}  // namespace profile
}  // namespace rwlock

using rwlock::profile::NowNs;
using rwlock::profile::RecordWait;
using rwlock::profile::Row;
using rwlock::profile::RowOf;

extern "C" {

// Each hook reads its own return address: the inline operation that calls
// it sits in the caller's function, so that is the caller's call site.

void RWLockProfileWaitForGuard(RWLock *lock) {
  using rwlock::profile::pending;
  if (pending == nullptr) pending = rwlock::profile::NewPending();
  rwlock::profile::AddOwnPending();
  const uint64_t start = NowNs();
  RWLockWaitForGuard(lock);
  const uint64_t ns = NowNs() - start;
  // Under the guard: only this thread's own record, for later.
  if (pending == nullptr) return;
  pending->lock.store(reinterpret_cast<uintptr_t>(lock), std::memory_order_relaxed);
  pending->ns.store(ns, std::memory_order_relaxed);
  pending->site.store(reinterpret_cast<uintptr_t>(__builtin_return_address(0)),
                      std::memory_order_relaxed);
  pending->timed.store(!rwlock::profile::inHoldWait, std::memory_order_relaxed);
  const uint64_t state = pending->state.load(std::memory_order_relaxed);
  pending->state.store(state + 3, std::memory_order_release);  // a new generation, pending
}

}  // extern "C"

namespace {

enum Kind { kRead, kWrite };

// Runs one of rwlock.h's waits for holders, timed, and records it as a
// contended acquisition of `kind` at `site`, once the guard is free again.
void TimeWait(void (*wait)(RWLock *), RWLock *lock, Kind kind, void *site) {
  rwlock::profile::AddOwnPending();
  const uint64_t start = NowNs();
  rwlock::profile::inHoldWait = true;
  wait(lock);
  rwlock::profile::inHoldWait = false;
  const uint64_t ns = NowNs() - start;
  rwlock::profile::AddOwnPending();
  Row *row = RowOf(lock);
  if (row == nullptr) return;
  rwlock::profile::Add(kind == kRead ? row->readsWaited : row->writesWaited, 1);
  RecordWait(row, ns, reinterpret_cast<uintptr_t>(site));
}

}  // namespace

extern "C" {

void RWLockProfileWaitToRead(RWLock *lock) {
  TimeWait(RWLockWaitToRead, lock, kRead, __builtin_return_address(0));
}

void RWLockProfileWaitToClaim(RWLock *lock) {
  TimeWait(RWLockWaitToClaim, lock, kWrite, __builtin_return_address(0));
}

void RWLockProfileWaitToDrain(RWLock *lock) {
  TimeWait(RWLockWaitToDrain, lock, kWrite, __builtin_return_address(0));
}

void RWLockProfileFailedTry(RWLock *lock) {
  rwlock::profile::AddOwnPending();
  Row *row = RowOf(lock);
  if (row != nullptr) rwlock::profile::Add(row->failedTries, 1);
  RWLockAfterFailedTry();
}

void RWLockName(RWLock *lock, const char *name) {
  Row *row = RowOf(lock);
  if (row == nullptr) return;
  char *copy = nullptr;
  if (name != nullptr) {
    size_t length = 0;
    while (length < rwlock::profile::kNameBytes && name[length] != '\0') ++length;
    copy = static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr) return;
    std::memcpy(copy, name, length);
    copy[length] = '\0';
  }
  // The name it replaces stays allocated: a report may be reading it.
  row->name.store(copy, std::memory_order_release);
}

void RWLockForget(RWLock *lock) {
  Row *row = rwlock::profile::Find(reinterpret_cast<uintptr_t>(lock), false);
  if (row != nullptr) row->forgotten.store(true, std::memory_order_release);
}

}  // extern "C"
