// The checker's own locks: a flag taken by exchange, waited for by giving up
// the processor through the operating system directly, never through the
// lock library's yield routine (so that every yield a lock operation makes
// is its own, as tests count them).
#ifndef RWLOCK_CHECKED_SPIN_LOCK_H
#define RWLOCK_CHECKED_SPIN_LOCK_H

#include <atomic>

namespace rwlock {
namespace checked {

void GiveUpProcessor();

// Zero bytes are a free lock.
class SpinLock {
 public:
  void Lock() {
    while (busy_.exchange(true, std::memory_order_acquire))
      while (busy_.load(std::memory_order_relaxed)) GiveUpProcessor();
  }
  void Unlock() { busy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> busy_;
};

// Holds a SpinLock for its scope.
class Locked {
 public:
  explicit Locked(SpinLock &lock) : lock_(lock) { lock_.Lock(); }
  ~Locked() { lock_.Unlock(); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  SpinLock &lock_;
};

}  // namespace checked
}  // namespace rwlock

#endif  // RWLOCK_CHECKED_SPIN_LOCK_H
