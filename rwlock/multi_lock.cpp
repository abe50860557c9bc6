// RWLockAcquireWriteMany and RWLockReleaseWriteMany: the write hold on a
// whole list of locks, given as arguments or as an array.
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

// The entries of one call, read where the caller keeps them: the arguments
// after the count (listed form, count > 0) or the array they point to
// (array form, count < 0).
class Entries {
 public:
  Entries(int32_t count, va_list arguments) : size_(count < 0 ? -int64_t{count} : count) {
    va_copy(arguments_, arguments);
    if (count < 0) array_ = va_arg(arguments_, RWLock *const *);
  }
  ~Entries() { va_end(arguments_); }
  Entries(const Entries &) = delete;
  Entries &operator=(const Entries &) = delete;

  int64_t size() const { return size_; }

  // Calls visit(position, entry) for every position in ascending order.
  template <class Visit>
  void ForEach(Visit &&visit) const {
    if (array_ != nullptr) {
      for (int64_t i = 0; i < size_; ++i) visit(i, array_[i]);
      return;
    }
    va_list cursor;
    va_copy(cursor, arguments_);
    for (int64_t i = 0; i < size_; ++i) visit(i, va_arg(cursor, RWLock *));
    va_end(cursor);
  }

  // The entry at `position`. Arguments can only be walked forwards, so in the
  // listed form this walks from the first.
  RWLock *At(int64_t position) const {
    if (array_ != nullptr) return array_[position];
    va_list cursor;
    va_copy(cursor, arguments_);
    RWLock *entry = nullptr;
    for (int64_t i = 0; i <= position; ++i) entry = va_arg(cursor, RWLock *);
    va_end(cursor);
    return entry;
  }

 private:
  int64_t size_;
  RWLock *const *array_ = nullptr;
  mutable va_list arguments_;
};

void AcquireAll(const Entries &entries) {
  if (entries.size() > RWLOCK_MAX_MANY) {
    std::fprintf(stderr,
                 "RWLockAcquireWriteMany: %lld entries given, at most %d are allowed; stopping\n",
                 static_cast<long long>(entries.size()), RWLOCK_MAX_MANY);
    std::abort();
  }

  uint8_t stepsLeft[RWLOCK_MAX_MANY];
  int32_t stepsLeftTotal = 0;
  entries.ForEach([&](int64_t i, RWLock *entry) {
    stepsLeft[i] = entry != nullptr ? kToClaim : kDone;
    stepsLeftTotal += stepsLeft[i];
  });

  for (;;) {
    entries.ForEach([&](int64_t i, RWLock *lock) {
      if (stepsLeft[i] == kDone) return;
      RWLockGuardAcquire(lock);
      if (stepsLeft[i] == kToClaim && lock->writer == 0) {
        lock->writer = 1;  // claimed
        stepsLeft[i] = kDraining;
        --stepsLeftTotal;
      }
      if (stepsLeft[i] == kDraining && lock->readers == 0) {
        stepsLeft[i] = kDone;
        --stepsLeftTotal;
      }
      RWLockGuardRelease(lock);
    });
    if (stepsLeftTotal == 0) return;
    RWLockYield();
  }
}

void ReleaseAll(const Entries &entries) {
  for (int64_t i = entries.size() - 1; i >= 0; --i) {
    RWLock *lock = entries.At(i);
    if (lock == nullptr) continue;
    RWLockGuardAcquire(lock);
    lock->writer = 0;
    RWLockGuardRelease(lock);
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
  va_list arguments;
  va_start(arguments, count);
  {
    const Entries entries(count, arguments);
    AcquireAll(entries);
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
  va_start(arguments, count);
  {
    const Entries entries(count, arguments);
    ReleaseAll(entries);
  }
  va_end(arguments);
#if RWLOCK_CHECKED
  va_start(checked, count);
  RWLockCheckManyAfter(RWLOCK_CHECK_RELEASE_WRITE_MANY, count, checked);
  va_end(checked);
#endif
}
