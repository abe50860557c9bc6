// model_lock.h - the lock as the memory-model check runs it: the real
// rwlock/rwlock.h, rwlock/upgrade.cpp and rwlock/multi_lock.cpp compiled
// against Relacy, whose atomics and variables record every access and
// explore the orders in which the C++ memory model lets threads see them.
//
// Everything is one translation unit (memory_model_test.cpp includes this
// file once): Relacy's headers are made for one, and the library's sources
// are included here rather than linked, so that their std::atomic is
// Relacy's. The build gives -D_GLIBCXX_ATOMIC, which turns libstdc++'s
// <atomic> into an empty file, so that the library's std::atomic is the one
// relacy_std.hpp brings into namespace std, and -D_SHARED_PTR_ATOMIC_H,
// which keeps <memory> from declaring std::atomic before Relacy does.
//
// What is real and what stands in:
//   real        every inline operation of rwlock/rwlock.h and the guard's
//               orderings as it spells them (RWLOCK_ORDER); RWLockUpgrade
//               and RWLockUpgradeReport with the table of waiting upgrades
//               (rwlock/upgrade.cpp); RWLockAcquireWriteMany and
//               RWLockReleaseWriteMany (rwlock/multi_lock.cpp).
//   stand-ins   the wait policy's routines (RWLockWaitForGuard, RWLockYield,
//               RWLockWaitForGuardCycle, RWLockAfterFailedTry), whose
//               processor counts and system yields cannot run under the
//               checker: here each wait is a Relacy yield, and the guard is
//               still taken only by the header's RWLockGuardTryAcquire; and
//               RWLockInit, whose real one (rwlock/wait_policy.cpp) also
//               chooses the wait policy: here it writes the record as the
//               real one does, and the build checks that the real one still
//               does so (check_stand_ins.cmake).
#ifndef RWLOCK_TESTS_MEMORY_MODEL_MODEL_LOCK_H
#define RWLOCK_TESTS_MEMORY_MODEL_MODEL_LOCK_H

// Every standard header that this file, the library's sources and the test
// need, before Relacy's: relacy.hpp defines new, delete, malloc, free and
// assert as macros, which a standard header included after it would not
// survive (nor may the test write `= delete`). (The library's sources
// include some of these again; their include guards make that nothing.)
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <relacy/relacy_std.hpp>

namespace model {

// The type of the record's plain fields, writer and readers, under the
// checker: a Relacy variable, so that every read and write of a field is
// checked for a data race like the data the lock protects. Reads and
// writes of the fields are the only uses the header makes of them. The
// variable holds the value promoted (to int), so that the checker's
// history prints it as a number, not as a character.
template <class T>
class Field {
 public:
  operator T() const { return static_cast<T>(value_($).load()); }
  Field &operator=(T value) {
    value_($).store(value);
    return *this;
  }

 private:
  rl::var<decltype(+T())> value_;
};

}  // namespace model

#define RWLOCK_FIELD(type) model::Field<type>
#define RWLOCK_MODEL_CHECK 1
#include "rwlock/rwlock.h"

// The header under test is the planted copy in a fault's build (see
// CMakeLists.txt), the real one otherwise: make sure the include path gave
// the right one.
#if defined(RWLOCK_MODEL_EXPECTED_FAULT) && !defined(RWLOCK_MODEL_PLANTED_FAULT)
#error "a fault's build includes the real rwlock/rwlock.h: the planted copy must come first"
#endif
#if !defined(RWLOCK_MODEL_EXPECTED_FAULT) && defined(RWLOCK_MODEL_PLANTED_FAULT)
#error "the plain memory-model check includes a planted copy of rwlock/rwlock.h"
#endif

namespace model {

// ---- What the runs reach ---------------------------------------------------
// As the spin model's reach check does: the stand-ins below and the
// scenarios mark what a run did (a reader waited for a writer, an upgrade
// gave up), and the driver fails a scenario whose searches never did what
// the scenario is there for. Plain memory, which the checker does not
// see: it runs one thread at a time, and nothing here changes what a
// thread does.
class Reach {
 public:
  static void Mark(const char *what) {
    if (what == nullptr || Reached(what) || count_ == kMarks) return;
    marks_[count_++] = what;
  }
  static bool Reached(const char *what) {
    for (int i = 0; i < count_; ++i)
      if (std::strcmp(marks_[i], what) == 0) return true;
    return false;
  }
  static void Forget() { count_ = 0; }

 private:
  static constexpr int kMarks = 64;
  inline static const char *marks_[kMarks];
  inline static int count_ = 0;
};

// The marks, named once.
namespace mark {
constexpr const char kGuardBusy[] = "a thread finds the guard busy and waits for it";
constexpr const char kReaderWaits[] = "a reader waits for a writer's claim or hold";
constexpr const char kWriterWaits[] = "a writer waits for another writer or for read holds";
constexpr const char kTryReadFails[] = "a try for a read hold fails";
constexpr const char kTryReadTakes[] = "a try for a read hold succeeds";
constexpr const char kTryWriteFails[] = "a try for the write hold fails";
constexpr const char kTryWriteTakes[] = "a try for the write hold succeeds";
constexpr const char kUpgradeKeeps[] = "an upgrade keeps its read hold";
constexpr const char kUpgradeGivesUp[] = "an upgrade gives up its read hold";
constexpr const char kUpgradeWaits[] = "an upgrade yields while it waits";
constexpr const char kTryUpgradeConverts[] = "a try-upgrade converts";
constexpr const char kTryUpgradeFails[] = "a try-upgrade fails";
constexpr const char kYieldsToUpgrade[] =
    "an upgrade gives up because another upgrade of its lock waits";
constexpr const char kGroupFull[] = "an upgrade finds its group of places full and gives up";
constexpr const char kKillWaits[] = "RWLockKill waits for the lock to be idle";
constexpr const char kWaitsAtRetired[] = "a thread waits at a retired lock's guard";
constexpr const char kListedPassesAgain[] =
    "a multi-lock acquisition of listed locks makes another pass";
constexpr const char kArrayPassesAgain[] =
    "a multi-lock acquisition of an array makes another pass";
}  // namespace mark

// What each thread of a run waits in, for RWLockYield to mark (null: not
// marked), and the lock that is retired at the moment (KillAndInit).
constexpr int kMaxThreads = 4;
inline const char *waitsIn[kMaxThreads];
inline const RWLock *retiredLock = nullptr;

// At the start of each run (a scenario's before()): a failed run leaves
// its marks behind.
inline void StartRun() {
  for (const char *&what : waitsIn) what = nullptr;
  retiredLock = nullptr;
}

// Around an operation that may yield: RWLockYield marks `what`.
class WaitsIn {
 public:
  explicit WaitsIn(const char *what) : thread_(rl::ctx().current_thread()) {
    waitsIn[thread_] = what;
  }
  ~WaitsIn() { waitsIn[thread_] = nullptr; }

 private:
  rl::thread_id_t thread_;
};

}  // namespace model

// ---- Stand-ins for rwlock/wait_policy.cpp ----------------------------------
extern "C" {

// The caller's own attempt failed: yield, then try again, until it holds
// the guard (the real spin-wait makes attempts between pauses and yields).
void RWLockWaitForGuard(RWLock *lock) {
  model::Reach::Mark(model::mark::kGuardBusy);
  if (lock == model::retiredLock) model::Reach::Mark(model::mark::kWaitsAtRetired);
  do {
    rl::yield(1, $);
  } while (!RWLockGuardTryAcquire(lock));
}

void RWLockYield(void) {
  model::Reach::Mark(model::waitsIn[rl::ctx().current_thread()]);
  rl::yield(1, $);
}

int32_t RWLockWaitForGuardCycle(RWLock *lock) {
  rl::yield(1, $);
  return RWLockGuardTryAcquire(lock);
}

void RWLockAfterFailedTry(void) { rl::yield(1, $); }

// As the real one writes the record: writer and readers, then the guard's
// release store (the header's RWLockGuardRelease), so a planted fault in
// that store reaches it too.
void RWLockInit(RWLock *lock) {
  lock->writer = 0;
  lock->readers = 0;
  RWLockGuardRelease(lock);
}

}  // extern "C"

// ---- The real out-of-line code ---------------------------------------------
// upgrade.cpp keeps its table of waiting upgrades in a namespace-scope array
// of std::atomic. A Relacy atomic can only exist inside a run of the
// checker (its constructor registers it with the run), and must be stored
// before it is loaded, where the real table is zero-initialized: so the
// table is renamed into a pointer to an array of the same type, and each
// scenario that upgrades points it at places of its own (UpgradeTable
// below), made and zeroed afresh in every run. The array's declaration
// becomes the pointer's, and each use of the array goes through it.
#define waitingUpgrades (*modelWaitingUpgrades)
#include "rwlock/upgrade.cpp"
#undef waitingUpgrades

#include "rwlock/multi_lock.cpp"

namespace model {

// The upgrade table for one run of a scenario. Only the groups of the
// scenario's own locks are made (the table's 2,048 places would be made
// and zeroed in every run otherwise), each zeroed as the real zero-
// initialized table is; the upgrade code touches no other group. Made in
// the scenario's constructor, which the checker runs inside the run.
class UpgradeTable {
 public:
  static constexpr int kGroups = 1 << kGroupBits;

  UpgradeTable() : made_() {
    modelWaitingUpgrades = reinterpret_cast<PlaceGroup(*)[kGroups]>(storage_);
  }

  ~UpgradeTable() {
    for (int group = 0; group < kGroups; ++group)
      if (made_[group]) Groups()[group].~PlaceGroup();
    modelWaitingUpgrades = nullptr;
  }

  // Makes lock's group, with every place free, unless it is made already.
  void Add(RWLock *lock) {
    const uint32_t group = rwlock::internal::UpgradeGroupOf(lock);
    if (made_[group]) return;
#pragma push_macro("new")
#undef new
    ::new (static_cast<void *>(&Groups()[group])) PlaceGroup;
#pragma pop_macro("new")
    made_[group] = true;
    for (std::atomic<RWLock *> &place : Groups()[group].places)
      place.store(nullptr, std::memory_order_relaxed);
  }

  // The places of lock's group (made by Add).
  std::atomic<RWLock *> *PlacesOf(const RWLock *lock) {
    return Groups()[rwlock::internal::UpgradeGroupOf(lock)].places;
  }

 private:
  PlaceGroup *Groups() { return *modelWaitingUpgrades; }

  alignas(PlaceGroup) unsigned char storage_[sizeof(PlaceGroup) * kGroups];
  bool made_[kGroups];
};

}  // namespace model

#endif  // RWLOCK_TESTS_MEMORY_MODEL_MODEL_LOCK_H
