// The workers' random draws: a small generator per worker, seeded from the
// run's seed, and RandomBelow, through which every draw is made.
#ifndef RWLOCK_STRESS_RANDOM_BELOW_H
#define RWLOCK_STRESS_RANDOM_BELOW_H

#include <cstdint>

namespace stress {

// The portable generator of the C standard's example: values 0 to 32767 on
// every platform, whatever the C library's own RAND_MAX.
class Generator {
 public:
  static constexpr int32_t kMax = 32767;

  explicit Generator(uint32_t seed = 1) : state_(seed) {}

  int32_t Next() {
    state_ = state_ * 1103515245u + 12345u;
    return static_cast<int32_t>((state_ / 65536u) % 32768u);
  }

 private:
  uint32_t state_;
};

// A worker's generator: the run's seed mixed with the worker's index, so that
// workers draw different sequences without sharing any state.
inline Generator WorkerGenerator(uint32_t runSeed, int32_t index) {
  return Generator(runSeed ^ (static_cast<uint32_t>(index) + 1u) * 0x9E3779B9u);
}

// A draw g brought into 0 to n - 1 (n > 0): the remainder of g / n, made
// non-negative and capped at n - 1. For g in 0 to 32767 that is the plain
// remainder, slightly favouring small results when n does not divide 32768.
inline int32_t RandomBelowFrom(int32_t g, int32_t n) {
  int32_t r = g % n;
  if (r < 0) r = -r;
  if (r >= n) r = n - 1;
  return r;
}

// The next draw of the calling worker's generator, in 0 to n - 1.
int32_t RandomBelow(int32_t n);

}  // namespace stress

#endif  // RWLOCK_STRESS_RANDOM_BELOW_H
