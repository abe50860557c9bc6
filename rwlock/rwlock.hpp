// rwlock.hpp - the C++ interface to the four-byte reader-writer spin lock.
//
//   #include <rwlock/rwlock.hpp>
//
//   constinit rwlock::SharedSpinMutex tableMutex;  // C++20; a plain static in C++17
//
//   {
//     std::shared_lock<rwlock::SharedSpinMutex> reading(tableMutex);
//     ... read the table ...
//   }
//   {
//     std::unique_lock<rwlock::SharedSpinMutex> writing(tableMutex);
//     ... write the table ...
//   }
//   {
//     rwlock::WriteLockAll all(tableMutex, indexMutex, logMutex);
//     ... write under all three ...
//   }
//
// What is here, all in namespace rwlock:
//
//   SharedSpinMutex              one RWLock, four bytes, constexpr-constructed;
//                                meets the standard's SharedTimedMutex
//                                requirements, so std::lock_guard,
//                                std::unique_lock, std::shared_lock,
//                                std::scoped_lock and
//                                std::condition_variable_any work with it; adds
//                                upgrade and downgrade.
//   ReadLock, WriteLock          holders of the shared or the exclusive hold,
//                                of a mutex or of an RWLock.
//   SharedSpinMutex::scoped_lock a holder of either hold, with upgrade and
//                                downgrade, in the shape of oneTBB's
//                                reader-writer scoped locks: the mutex can be
//                                the MutexType of tbb::concurrent_hash_map
//                                (built with
//                                TBB_PREVIEW_CONCURRENT_HASH_MAP_EXTENSIONS).
//   WriteLockAll<Capacity>       a guard that takes the write hold on a list of
//                                mutexes in one RWLockAcquireWriteMany call and
//                                drops them all when it goes out of scope.
//
// rwlock/rwlock.h is the contract. Each member of SharedSpinMutex names the
// C operation it calls and has that operation's contract (what it waits
// for, what it guarantees, who may call it), a "shared hold" being a read
// hold and the "exclusive hold" the write hold; the comments here add only
// what is C++: the timed tries, the holder (scoped_lock) and the guard
// (WriteLockAll). The header needs C++17 and no exceptions; nothing in it
// allocates.
//
// As the standard requires of a mutex, unlock() and unlock_shared() are
// called by a thread that holds the hold they drop (the checked build stops
// the process otherwise). The lock itself counts holds and does not know
// who has them, so a wrong call (an unlock without a hold, a second lock()
// by the writer) is not detected in the plain build; it is undefined, as in
// the C interface.
#ifndef RWLOCK_RWLOCK_HPP
#define RWLOCK_RWLOCK_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <type_traits>

#include "rwlock/rwlock.h"

namespace rwlock {

template <std::size_t Capacity>
class WriteLockAll;

// SharedSpinMutex - one RWLock, four bytes, as a C++ shared timed mutex.
//
// Construction is constexpr and leaves four zero bytes, an idle lock, so a
// `constinit` (C++20) or any static instance can be used before main() and
// from any static initializer, and an instance inside zero-initialized memory
// is already an idle mutex. No RWLockInit is needed: the process's wait
// policy is chosen by the first operation that has to wait, if no RWLockInit
// has chosen it before. (A program that wants the choice made at a known
// moment, say before it changes its processor affinity, calls RWLockInit on
// any RWLock first.) Destruction does nothing; destroy the mutex only when
// no thread holds it or waits for it.
//
// Not copyable or movable: threads share a mutex by its address.
//
// Not recursive and not fair, as RWLock: a thread that has a hold takes no
// other on the same mutex.
class RWLOCK_CAPABILITY("SharedSpinMutex") SharedSpinMutex {
 public:
  using native_handle_type = RWLock *;

  // Traits that oneTBB's generic code reads from a mutex type.
  static constexpr bool is_rw_mutex = true;
  static constexpr bool is_recursive_mutex = false;
  static constexpr bool is_fair_mutex = false;

  // Every member is annotated for clang's thread-safety analysis
  // (rwlock/thread_safety.h) with what it does to the mutex, a capability;
  // their bodies are not analysed (RWLOCK_NO_THREAD_SAFETY_ANALYSIS): they
  // hand the work to the C operations on the RWLock inside, which the
  // analysis would count as another capability.

  // An idle mutex: four zero bytes, at compile time where the object is
  // constant-initialized.
  constexpr SharedSpinMutex() noexcept : lock_{{0}, 0, 0} {}
#if RWLOCK_CHECKED || RWLOCK_PROFILE
  // The checked and the profile build forget what they knew of the lock
  // (RWLockForget), so a mutex made later at the same address inherits
  // nothing; the profile keeps the row, marked forgotten.
  ~SharedSpinMutex() { RWLockForget(&lock_); }
#else
  ~SharedSpinMutex() = default;
#endif

  SharedSpinMutex(const SharedSpinMutex &) = delete;
  SharedSpinMutex &operator=(const SharedSpinMutex &) = delete;

  // --- Exclusive (write) hold -------------------------------------------

  // lock - RWLockAcquireWrite.
  void lock() noexcept RWLOCK_ACQUIRE() RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    RWLockAcquireWrite(&lock_);
  }

  // try_lock - RWLockTryAcquireWrite: true when taken; never fails
  // spuriously (std::shared_mutex's may).
  [[nodiscard]] bool try_lock() noexcept RWLOCK_TRY_ACQUIRE(true) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    return RWLockTryAcquireWrite(&lock_) != 0;
  }

  // unlock - RWLockReleaseWrite.
  void unlock() noexcept RWLOCK_RELEASE() RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    RWLockReleaseWrite(&lock_);
  }

  // try_lock_for, try_lock_until - RWLockTryAcquireWrite, repeated until it
  // succeeds or the time is up.
  //
  // Waits for: an idle mutex, or the deadline (try_lock_for: the steady
  // clock's now() plus `timeout`, rounded up; try_lock_until: `deadline` on
  // its own clock). It tries at once, then yields by the wait policy
  // (RWLockYield) between tries, and looks at the clock after each failed
  // try and between the cycles of its wait for the guard, so it returns
  // within about one scheduling quantum of the deadline however busy the
  // guard is (rwlock.h, Busy machines). A deadline already past still gets
  // one try.
  // Guarantees: true with the exclusive hold; false with the mutex as this
  // call found it. It never claims the mutex, so a failed call leaves
  // nothing behind, but also, unlike lock(), it does not keep new shared
  // holds out while it waits: under a steady stream of readers it can time
  // out where lock() would have got in.
  // Who may call: as try_lock.
  template <class Rep, class Period>
  [[nodiscard]] bool try_lock_for(const std::chrono::duration<Rep, Period> &timeout) noexcept
      RWLOCK_TRY_ACQUIRE(true) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    return try_lock_until(DeadlineAfter(timeout));
  }
  template <class Clock, class Duration>
  [[nodiscard]] bool try_lock_until(
      const std::chrono::time_point<Clock, Duration> &deadline) noexcept
      RWLOCK_TRY_ACQUIRE(true) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    return RetryUntil</*write=*/true>(deadline);
  }

  // --- Shared (read) hold -----------------------------------------------

  // lock_shared - RWLockAcquireRead.
  void lock_shared() noexcept RWLOCK_ACQUIRE_SHARED() RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    RWLockAcquireRead(&lock_);
  }

  // try_lock_shared - RWLockTryAcquireRead: true when taken.
  [[nodiscard]] bool try_lock_shared() noexcept
      RWLOCK_TRY_ACQUIRE_SHARED(true) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    return RWLockTryAcquireRead(&lock_) != 0;
  }

  // unlock_shared - RWLockReleaseRead.
  void unlock_shared() noexcept RWLOCK_RELEASE_SHARED() RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    RWLockReleaseRead(&lock_);
  }

  // try_lock_shared_for, try_lock_shared_until - RWLockTryAcquireRead,
  // repeated until it succeeds or the time is up, as try_lock_for and
  // try_lock_until repeat theirs: true with a shared hold; false with the
  // mutex unchanged.
  template <class Rep, class Period>
  [[nodiscard]] bool try_lock_shared_for(const std::chrono::duration<Rep, Period> &timeout) noexcept
      RWLOCK_TRY_ACQUIRE_SHARED(true) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    return try_lock_shared_until(DeadlineAfter(timeout));
  }
  template <class Clock, class Duration>
  [[nodiscard]] bool try_lock_shared_until(
      const std::chrono::time_point<Clock, Duration> &deadline) noexcept
      RWLOCK_TRY_ACQUIRE_SHARED(true) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    return RetryUntil</*write=*/false>(deadline);
  }

  // --- Changing hold ----------------------------------------------------

  // upgrade - RWLockUpgradeReport: true when the shared hold was kept
  // throughout, false when another writer may have got in first. Drop the
  // exclusive hold with unlock().
  bool upgrade() noexcept RWLOCK_RELEASE_SHARED()
      RWLOCK_ACQUIRE() RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    return RWLockUpgradeReport(&lock_) != 0;
  }

  // try_upgrade - RWLockTryUpgrade: true when converted. The analysis keeps
  // the shared hold either way (see RWLockTryUpgrade).
  [[nodiscard]] bool try_upgrade() noexcept
      RWLOCK_REQUIRES_SHARED(this) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    return RWLockTryUpgrade(&lock_) != 0;
  }

  // downgrade - RWLockDowngrade. Drop the shared hold with unlock_shared().
  void downgrade() noexcept RWLOCK_RELEASE()
      RWLOCK_ACQUIRE_SHARED() RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    RWLockDowngrade(&lock_);
  }

  // native_handle - the RWLock inside, for the C operations of rwlock.h
  // (RWLockAcquireWriteMany, say). Holds taken through either interface are
  // the same holds. Do not pass it to RWLockInit or RWLockKill while the
  // mutex is in use.
  // The analysis takes the RWLock as the mutex itself, so C operations on
  // it are checked as the mutex's.
  native_handle_type native_handle() noexcept RWLOCK_RETURN_CAPABILITY(this) { return &lock_; }

  // assert_held, assert_shared_held - RWLockAssertHeld and
  // RWLockAssertReaderHeld: in the checked build, stop the process unless
  // the calling thread holds the exclusive hold (or, shared, either hold);
  // in the plain build nothing, but the analysis takes the hold as held.
  void assert_held() noexcept RWLOCK_ASSERT_CAPABILITY(this) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    RWLockAssertHeld(&lock_);
  }
  void assert_shared_held() noexcept
      RWLOCK_ASSERT_SHARED_CAPABILITY(this) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    RWLockAssertReaderHeld(&lock_);
  }

  class scoped_lock;

 private:
  // The timed tries: try_lock() (write) or try_lock_shared() repeated, each
  // without its yield after a failure, at once and then after each yield,
  // until one succeeds or a failed one finds the deadline past. A try's
  // wait for the guard runs the wait policy's cycles and looks at the
  // deadline between them, so a guard that other threads keep taking cannot
  // hold the call past its deadline; a deadline already past still gets one
  // attempt at the guard.
  template <bool write, class Clock, class Duration>
  bool RetryUntil(const std::chrono::time_point<Clock, Duration> &deadline) noexcept {
    for (;;) {
      RWLOCK_CHECK_BEFORE(write ? RWLOCK_CHECK_TRY_ACQUIRE_WRITE : RWLOCK_CHECK_TRY_ACQUIRE_READ,
                          &lock_);
      bool guarded = RWLockGuardTryAcquire(&lock_) != 0;
      while (!guarded && Clock::now() < deadline) guarded = RWLockWaitForGuardCycle(&lock_) != 0;
      int32_t taken = 0;
      if (guarded) taken = write ? RWLockTryWriteHeld(&lock_) : RWLockTryReadHeld(&lock_);
      RWLOCK_CHECK_AFTER(write ? RWLOCK_CHECK_TRY_ACQUIRE_WRITE : RWLOCK_CHECK_TRY_ACQUIRE_READ,
                         &lock_, taken);
      if (taken != 0) return true;
      if (!(Clock::now() < deadline)) return false;
      RWLockYield();
    }
  }

  // now() + timeout on the steady clock, rounded up to its tick, and the
  // clock's last time point when that would not fit (a timeout such as
  // duration::max() waits for ever instead of overflowing).
  template <class Rep, class Period>
  static std::chrono::steady_clock::time_point DeadlineAfter(
      const std::chrono::duration<Rep, Period> &timeout) noexcept {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (timeout <= timeout.zero()) return now;
    const std::chrono::duration<long double> seconds(timeout);
    if (seconds >= std::chrono::duration<long double>(Clock::time_point::max() - now)) {
      return Clock::time_point::max();
    }
    return now + std::chrono::ceil<Clock::duration>(timeout);
  }

  template <std::size_t Capacity>
  friend class WriteLockAll;

  RWLock lock_;
};

static_assert(sizeof(SharedSpinMutex) == sizeof(RWLock) && sizeof(SharedSpinMutex) == 4,
              "a SharedSpinMutex is one RWLock, four bytes");
static_assert(alignof(SharedSpinMutex) == alignof(RWLock),
              "a SharedSpinMutex lies where an RWLock would");

// SharedSpinMutex::scoped_lock - holds a SharedSpinMutex's shared or
// exclusive hold, or nothing, and drops what it holds when destroyed.
//
// The shape of oneTBB's reader-writer scoped locks, so that the mutex can be
// the MutexType of tbb::concurrent_hash_map: default-constructible,
// constructible from (mutex&) and (mutex&, bool write), with acquire,
// try_acquire, release, upgrade_to_writer, downgrade_to_reader and a const
// is_writer. It may serve as a base class (the map derives its accessors
// from it); its destructor is not virtual, so do not delete a derived object
// through a pointer to it.
//
// For clang's thread-safety analysis it is a scoped capability: the
// constructor from a mutex takes the mutex, counted as the exclusive hold
// whatever `write` says (the analysis cannot follow a hold whose kind is
// chosen at run time), and the destructor drops it; the default
// constructor, acquire(), try_acquire(), release(), upgrade_to_writer()
// and downgrade_to_reader() are not followed (their bodies are not
// analysed for the same reason, which also keeps the destructor of a
// scoped_lock made empty from counting as the release of a hold never
// taken). For holds the analysis checks in full, use rwlock::ReadLock and
// rwlock::WriteLock.
//
// Not copyable or movable. One scoped_lock is used by one thread at a time;
// what it holds is a hold like any other (see the mutex's functions), so
// its thread must keep the mutex's calling rules: no second hold on the same
// mutex, by another scoped_lock or otherwise.
class RWLOCK_SCOPED_CAPABILITY SharedSpinMutex::scoped_lock {
 public:
  // Holds nothing.
  constexpr scoped_lock() noexcept RWLOCK_NO_THREAD_SAFETY_ANALYSIS {}

  // acquire(mutex, write) at construction.
  explicit scoped_lock(SharedSpinMutex &mutex, bool write = true) noexcept
      RWLOCK_ACQUIRE(mutex) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    acquire(mutex, write);
  }

  // Drops the hold, if any.
  ~scoped_lock() RWLOCK_RELEASE() RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    if (mutex_ != nullptr) release();
  }

  scoped_lock(const scoped_lock &) = delete;
  scoped_lock &operator=(const scoped_lock &) = delete;

  // acquire - RWLockAcquireWrite (write) or RWLockAcquireRead (!write).
  // Who may call: the owner of a scoped_lock that holds nothing.
  void acquire(SharedSpinMutex &mutex,
               bool write = true) noexcept RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    if (write) {
      mutex.lock();
    } else {
      mutex.lock_shared();
    }
    mutex_ = &mutex;
    writer_ = write;
  }

  // try_acquire - RWLockTryAcquireWrite (write) or RWLockTryAcquireRead
  // (!write): true with the hold; false leaves this scoped_lock holding
  // nothing.
  // Who may call: the owner of a scoped_lock that holds nothing.
  bool try_acquire(SharedSpinMutex &mutex,
                   bool write = true) noexcept RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    const bool taken = write ? mutex.try_lock() : mutex.try_lock_shared();
    if (taken) {
      mutex_ = &mutex;
      writer_ = write;
    }
    return taken;
  }

  // release - RWLockReleaseWrite or RWLockReleaseRead, whichever it holds;
  // the scoped_lock then holds nothing.
  // Who may call: the owner of a scoped_lock that holds a hold.
  void release() noexcept RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    SharedSpinMutex *const mutex = mutex_;
    mutex_ = nullptr;
    if (writer_) {
      mutex->unlock();
    } else {
      mutex->unlock_shared();
    }
  }

  // upgrade_to_writer - RWLockUpgradeReport, as SharedSpinMutex::upgrade();
  // already exclusive, does nothing and returns true.
  // Who may call: the owner of a scoped_lock that holds a hold, whose
  // thread has no other hold on the mutex.
  bool upgrade_to_writer() noexcept RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    if (writer_) return true;
    writer_ = true;
    return mutex_->upgrade();
  }

  // downgrade_to_reader - RWLockDowngrade; already shared, does nothing.
  // Always true: the hold is never given up on the way.
  // Who may call: the owner of a scoped_lock that holds a hold.
  bool downgrade_to_reader() noexcept RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    if (writer_) {
      mutex_->downgrade();
      writer_ = false;
    }
    return true;
  }

  // is_writer - true while it holds the exclusive hold; false while it
  // holds a shared hold or nothing.
  bool is_writer() const noexcept { return mutex_ != nullptr && writer_; }

 private:
  SharedSpinMutex *mutex_ = nullptr;  // null while it holds nothing
  bool writer_ = false;               // the hold is exclusive
};

// ReadLock, WriteLock - hold a mutex's shared (ReadLock) or exclusive
// (WriteLock) hold from construction to destruction: RWLockAcquireRead or
// RWLockAcquireWrite when made, RWLockReleaseRead or RWLockReleaseWrite when
// destroyed. Of a SharedSpinMutex or of a C RWLock.
//
//   {
//     rwlock::ReadLock reading(tableMutex);
//     ... read the table ...
//   }
//
// [[nodiscard]]: `rwlock::WriteLock{mu};`, a temporary that would drop the
// hold at the end of its statement, is a warning. Scoped capabilities for
// clang's thread-safety analysis, which checks the data they guard within
// their scope (their own bodies are not analysed: they work on the RWLock
// inside, which the analysis counts as another capability).
//
// Waits for, and who may call: as RWLockAcquireRead / RWLockAcquireWrite.
// Not copyable or movable.
class [[nodiscard]] RWLOCK_SCOPED_CAPABILITY ReadLock {
 public:
  [[nodiscard]] explicit ReadLock(SharedSpinMutex &mutex) noexcept
      RWLOCK_ACQUIRE_SHARED(mutex) RWLOCK_NO_THREAD_SAFETY_ANALYSIS : lock_(mutex.native_handle()) {
    RWLockAcquireRead(lock_);
  }
  [[nodiscard]] explicit ReadLock(RWLock *lock) noexcept
      RWLOCK_ACQUIRE_SHARED(lock) RWLOCK_NO_THREAD_SAFETY_ANALYSIS : lock_(lock) {
    RWLockAcquireRead(lock_);
  }
  ~ReadLock() RWLOCK_RELEASE() RWLOCK_NO_THREAD_SAFETY_ANALYSIS { RWLockReleaseRead(lock_); }
  ReadLock(const ReadLock &) = delete;
  ReadLock &operator=(const ReadLock &) = delete;

 private:
  RWLock *lock_;
};

class [[nodiscard]] RWLOCK_SCOPED_CAPABILITY WriteLock {
 public:
  [[nodiscard]] explicit WriteLock(SharedSpinMutex &mutex) noexcept
      RWLOCK_ACQUIRE(mutex) RWLOCK_NO_THREAD_SAFETY_ANALYSIS : lock_(mutex.native_handle()) {
    RWLockAcquireWrite(lock_);
  }
  [[nodiscard]] explicit WriteLock(RWLock *lock) noexcept
      RWLOCK_ACQUIRE(lock) RWLOCK_NO_THREAD_SAFETY_ANALYSIS : lock_(lock) {
    RWLockAcquireWrite(lock_);
  }
  ~WriteLock() RWLOCK_RELEASE() RWLOCK_NO_THREAD_SAFETY_ANALYSIS { RWLockReleaseWrite(lock_); }
  WriteLock(const WriteLock &) = delete;
  WriteLock &operator=(const WriteLock &) = delete;

 private:
  RWLock *lock_;
};

namespace detail {

// Stops the process with a message on standard error: a WriteLockAll was
// given more mutexes than it can take.
[[noreturn]] inline void TooManyForWriteLockAll(std::size_t given, std::size_t capacity) noexcept {
  std::fprintf(stderr, "rwlock::WriteLockAll: %llu mutexes given, at most %llu%s\n",
               static_cast<unsigned long long>(given), static_cast<unsigned long long>(capacity),
               capacity == RWLOCK_MAX_MANY ? " (RWLOCK_MAX_MANY)" : "");
  std::abort();
}

// True for a contiguous range with std::data() and std::size() whose
// elements are SharedSpinMutex objects or pointers to them, given as an
// lvalue, or as an rvalue if it is a view (trivially copyable, as std::span
// is: a temporary container would take its mutexes with it). Built-in
// arrays, whose length is known at compile time, have a form of their own.
template <class Range, class = void>
struct IsMutexRange : std::false_type {};
template <class Range>
struct IsMutexRange<Range, std::void_t<decltype(std::data(std::declval<Range &>())),
                                       decltype(std::size(std::declval<Range &>()))>> {
 private:
  using Plain = std::remove_reference_t<Range>;
  using Data = decltype(std::data(std::declval<Range &>()));

 public:
  static constexpr bool value =
      !std::is_array_v<Plain> &&
      (std::is_lvalue_reference_v<Range> || std::is_trivially_copyable_v<Plain>)&&(
          std::is_same_v<Data, SharedSpinMutex *> || std::is_same_v<Data, SharedSpinMutex **> ||
          std::is_same_v<Data, SharedSpinMutex *const *>);
};

template <class... Mutexes>
constexpr bool kAllMutexes = (std::is_same_v<Mutexes, SharedSpinMutex> && ...);

}  // namespace detail

// WriteLockAll - takes the exclusive hold on every mutex of a list, in one
// RWLockAcquireWriteMany call (array form), and drops them all, in one
// RWLockReleaseWriteMany call, when it is destroyed.
//
//   rwlock::WriteLockAll all(a, b, c);             // references: WriteLockAll<3>
//   rwlock::WriteLockAll some{&a, nullptr, &c};    // pointers; null skipped
//   rwlock::SharedSpinMutex table[64];
//   rwlock::WriteLockAll whole(table);             // an array: WriteLockAll<64>
//   std::vector<rwlock::SharedSpinMutex> shards(n);
//   rwlock::WriteLockAll every(shards);            // a contiguous range (or a
//                                                  // view, std::span), or a
//                                                  // pointer and a count
//
// The guard keeps the list as an array of Capacity RWLock pointers inside
// itself (on the stack, for a local guard): nothing is allocated. The
// deduction guides choose Capacity: the number of references or the array's
// length for a list whose length is known at compile time, RWLOCK_MAX_MANY
// (300; 2,400 bytes of pointers on a 64-bit target) for the forms whose
// length is known only at run time. WriteLockAll<N> may be named to take at
// most N.
//
// Limits. At most RWLOCK_MAX_MANY mutexes, nulls included:
//   - a list of fixed length that is longer does not compile (a
//     static_assert names RWLOCK_MAX_MANY);
//   - a list of run-time length longer than Capacity stops the process with
//     "rwlock::WriteLockAll: <n> mutexes given, at most <Capacity>" on
//     standard error, before any mutex is touched. (No exception: the
//     library builds without them, and a list that is too long is a
//     programming error, as it is for RWLockAcquireWriteMany.)
// Anything that is not a SharedSpinMutex (or a pointer to one, in the
// pointer forms) does not compile; nor does a const mutex.
//
// For clang's thread-safety analysis it is a scoped capability: the form
// that takes up to four mutexes by reference takes each of them, and the
// destructor drops them. The other forms, whose mutexes the analysis cannot
// name, are not followed (their constructors are not analysed, which also
// keeps the destructor from counting as the release of a hold never
// taken).
//
// Waits for, and who may call: as RWLockAcquireWriteMany. While the guard
// lives, its thread has the exclusive hold on every listed mutex; the
// destructor drops them all (RWLockReleaseWriteMany, from the last to the
// first). Unlike std::scoped_lock, which backs off, this guard keeps its
// claims while it waits, so guards (or other multi-lock acquisitions) that
// run at the same time must not form a cycle of shared mutexes: two lists
// that share two mutexes, in whatever order, can deadlock (the multi-lock
// rule above RWLockAcquireWriteMany). For lists that overlap,
// std::scoped_lock is the choice.
template <std::size_t Capacity = RWLOCK_MAX_MANY>
class RWLOCK_SCOPED_CAPABILITY WriteLockAll {
  static_assert(Capacity <= RWLOCK_MAX_MANY,
                "rwlock::WriteLockAll takes at most RWLOCK_MAX_MANY mutexes");

 public:
  // The mutexes given by reference; a list of fixed length. Up to four
  // are named to the thread-safety analysis one by one (it takes no
  // parameter pack); a longer list is taken all the same, unannotated.
  template <std::size_t C = Capacity, std::enable_if_t<(C >= 1), int> = 0>
  explicit WriteLockAll(SharedSpinMutex &a) noexcept
      RWLOCK_ACQUIRE(a) RWLOCK_NO_THREAD_SAFETY_ANALYSIS : WriteLockAll(ByReference{}, a) {}
  template <std::size_t C = Capacity, std::enable_if_t<(C >= 2), int> = 0>
  WriteLockAll(SharedSpinMutex &a, SharedSpinMutex &b) noexcept
      RWLOCK_ACQUIRE(a, b) RWLOCK_NO_THREAD_SAFETY_ANALYSIS : WriteLockAll(ByReference{}, a, b) {}
  template <std::size_t C = Capacity, std::enable_if_t<(C >= 3), int> = 0>
  WriteLockAll(SharedSpinMutex &a, SharedSpinMutex &b, SharedSpinMutex &c) noexcept
      RWLOCK_ACQUIRE(a, b, c) RWLOCK_NO_THREAD_SAFETY_ANALYSIS
      : WriteLockAll(ByReference{}, a, b, c) {}
  template <std::size_t C = Capacity, std::enable_if_t<(C >= 4), int> = 0>
  WriteLockAll(SharedSpinMutex &a, SharedSpinMutex &b, SharedSpinMutex &c,
               SharedSpinMutex &d) noexcept
      RWLOCK_ACQUIRE(a, b, c, d) RWLOCK_NO_THREAD_SAFETY_ANALYSIS
      : WriteLockAll(ByReference{}, a, b, c, d) {}
  template <class... Mutexes,
            std::enable_if_t<(sizeof...(Mutexes) > 4) && sizeof...(Mutexes) <= Capacity &&
                                 detail::kAllMutexes<Mutexes...>,
                             int> = 0>
  explicit WriteLockAll(Mutexes &...mutexes) noexcept RWLOCK_NO_THREAD_SAFETY_ANALYSIS
      : WriteLockAll(ByReference{}, mutexes...) {}

  // The elements of an array of mutexes; a list of fixed length.
  template <std::size_t N, std::enable_if_t<N <= Capacity, int> = 0>
  explicit WriteLockAll(SharedSpinMutex (&mutexes)[N]) noexcept RWLOCK_NO_THREAD_SAFETY_ANALYSIS
      : count_(N) {
    for (std::size_t i = 0; i < N; ++i) locks_[i] = mutexes[i].native_handle();
    Acquire();
  }

  // Mutexes given by address, in a braced list; null entries are skipped.
  WriteLockAll(std::initializer_list<SharedSpinMutex *> mutexes) noexcept
      RWLOCK_NO_THREAD_SAFETY_ANALYSIS : WriteLockAll(mutexes.begin(), mutexes.size()) {}

  // `count` consecutive mutexes from `first`.
  WriteLockAll(SharedSpinMutex *first, std::size_t count) noexcept RWLOCK_NO_THREAD_SAFETY_ANALYSIS
      : count_(Checked(count)) {
    for (std::size_t i = 0; i < count; ++i) locks_[i] = first[i].native_handle();
    Acquire();
  }

  // `count` mutexes by address from the array at `first`; null entries are
  // skipped.
  WriteLockAll(SharedSpinMutex *const *first,
               std::size_t count) noexcept RWLOCK_NO_THREAD_SAFETY_ANALYSIS
      : count_(Checked(count)) {
    for (std::size_t i = 0; i < count; ++i) {
      locks_[i] = first[i] == nullptr ? nullptr : first[i]->native_handle();
    }
    Acquire();
  }

  // A contiguous range (std::vector, std::array, std::span, ...) of mutexes
  // or of pointers to mutexes; an lvalue, or a view such as std::span.
  template <class Range, std::enable_if_t<detail::IsMutexRange<Range>::value, int> = 0>
  explicit WriteLockAll(Range &&range) noexcept RWLOCK_NO_THREAD_SAFETY_ANALYSIS
      : WriteLockAll(std::data(range), static_cast<std::size_t>(std::size(range))) {}

  // Drops every exclusive hold, from the last mutex to the first.
  ~WriteLockAll() RWLOCK_RELEASE() RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
    RWLockReleaseWriteMany(-static_cast<int32_t>(count_), List());
  }

  WriteLockAll(const WriteLockAll &) = delete;
  WriteLockAll &operator=(const WriteLockAll &) = delete;

  // The number of entries, nulls included.
  std::size_t size() const noexcept { return count_; }

 private:
  static std::size_t Checked(std::size_t count) noexcept {
    if (count > Capacity) detail::TooManyForWriteLockAll(count, Capacity);
    return count;
  }

  struct ByReference {};
  template <class... Mutexes>
  WriteLockAll(ByReference, Mutexes &...mutexes) noexcept RWLOCK_NO_THREAD_SAFETY_ANALYSIS
      : locks_{mutexes.native_handle()...},
        count_(sizeof...(Mutexes)) {
    static_assert(sizeof...(Mutexes) <= Capacity, "more mutexes than this WriteLockAll takes");
    Acquire();
  }

  // The array form's argument, in the type the library reads it as.
  RWLock *const *List() const noexcept { return locks_; }
  void Acquire() noexcept { RWLockAcquireWriteMany(-static_cast<int32_t>(count_), List()); }

  RWLock *locks_[Capacity == 0 ? 1 : Capacity];
  std::size_t count_;
};

// Capacity from what is given: the length of a fixed list, RWLOCK_MAX_MANY
// for a list known only at run time.
template <class... Mutexes, std::enable_if_t<detail::kAllMutexes<Mutexes...>, int> = 0>
WriteLockAll(Mutexes &...) -> WriteLockAll<sizeof...(Mutexes)>;
WriteLockAll(SharedSpinMutex &)->WriteLockAll<1>;
WriteLockAll(SharedSpinMutex &, SharedSpinMutex &)->WriteLockAll<2>;
WriteLockAll(SharedSpinMutex &, SharedSpinMutex &, SharedSpinMutex &)->WriteLockAll<3>;
WriteLockAll(SharedSpinMutex &, SharedSpinMutex &, SharedSpinMutex &, SharedSpinMutex &)
    ->WriteLockAll<4>;
template <std::size_t N>
WriteLockAll(SharedSpinMutex (&)[N]) -> WriteLockAll<N>;
WriteLockAll(std::initializer_list<SharedSpinMutex *>)->WriteLockAll<RWLOCK_MAX_MANY>;
WriteLockAll(SharedSpinMutex *, std::size_t)->WriteLockAll<RWLOCK_MAX_MANY>;
WriteLockAll(SharedSpinMutex *const *, std::size_t)->WriteLockAll<RWLOCK_MAX_MANY>;
template <class Range, std::enable_if_t<detail::IsMutexRange<Range>::value, int> = 0>
WriteLockAll(Range &&) -> WriteLockAll<RWLOCK_MAX_MANY>;

}  // namespace rwlock

#endif  // RWLOCK_RWLOCK_HPP
