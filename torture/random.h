// The torture threads' generator: splitmix64, one per thread, with a digest
// of every choice drawn from it.
#ifndef RWLOCK_TORTURE_RANDOM_H
#define RWLOCK_TORTURE_RANDOM_H

#include <cstdint>

namespace rwlock_torture {

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A number in [0, n). Every choice the thread makes is one of these.
  uint32_t Below(uint32_t n) {
    const uint32_t value = static_cast<uint32_t>(((Next() >> 32) * n) >> 32);
    digest_ = (digest_ ^ (uint64_t{n} << 32 | value)) * 0x100000001B3ull;
    return value;
  }
  // A hash of every choice made so far, with its range.
  uint64_t digest() const { return digest_; }

 private:
  uint64_t state_;
  uint64_t digest_ = 0xCBF29CE484222325ull;
};

}  // namespace rwlock_torture

#endif  // RWLOCK_TORTURE_RANDOM_H
