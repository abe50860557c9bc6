// The benchmarks' per-thread random numbers: xorshift64*, cheap and good
// enough to pick locks, keys and operations.
#ifndef RWLOCK_BENCH_RANDOM_H
#define RWLOCK_BENCH_RANDOM_H

#include <cstdint>

namespace bench {

struct Random {
  uint64_t state;
  explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  // A number below `bound`, from the high half of a draw.
  uint64_t Below(uint64_t bound) { return ((Next() >> 32) * bound) >> 32; }
};

}  // namespace bench

#endif  // RWLOCK_BENCH_RANDOM_H
