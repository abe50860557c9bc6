// The workers' draws: the generator's range, and RandomBelow for the bounds
// the program uses.
#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "stress/random_below.h"

namespace {

using stress::Generator;
using stress::RandomBelow;
using stress::RandomBelowFrom;

// Chosen draws go straight into RandomBelowFrom to pin its arithmetic, RandomBelow is then sampled
// through the calling thread's own generator, and last Generator is tested alone, for its span and
// its seeding per worker.
constexpr int32_t kBounds[] = {1, 3, 5, 50, 80, 256, 10000};

TEST(RandomBelow, IsThePlainRemainderOverTheGeneratorsWholeRange) {
  for (const int32_t n : kBounds)
    for (int32_t g = 0; g <= Generator::kMax; ++g) ASSERT_EQ(RandomBelowFrom(g, n), g % n) << n;
}

TEST(RandomBelow, StaysInRangeWhateverTheDraw) {
  // A bare remainder would fail here for negative draws: -1 % 3 is -1 in C++, below the range.
  for (const int32_t n : kBounds)
    for (const int32_t g : {INT32_MIN, -32768, -10001, -1, 32768, INT32_MAX}) {
      const int32_t r = RandomBelowFrom(g, n);
      EXPECT_TRUE(r >= 0 && r < n) << "g " << g << ", n " << n << " gave " << r;
    }
}

TEST(RandomBelow, OneIsAlwaysZeroAndDrawsCoverEveryValue) {
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(RandomBelow(1), 0);
  for (const int32_t n : {3, 5, 50, 80, 256}) {
    std::set<int32_t> seen;
    // With 100 draws per value on average, a fair generator misses a given value with a chance
    // near e^-100.
    for (int i = 0; i < 100 * n; ++i) {
      const int32_t r = RandomBelow(n);
      ASSERT_TRUE(r >= 0 && r < n) << r;
      seen.insert(r);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(n)) << n;
  }
}

TEST(Generator, DrawsFromZeroTo32767OnEveryPlatform) {
  Generator g(12345);
  int32_t low = INT32_MAX, high = INT32_MIN;
  // A million draws give each of the 32,768 values about 30 hits, so both ends should appear.
  for (int i = 0; i < 1000000; ++i) {
    const int32_t v = g.Next();
    low = std::min(low, v);
    high = std::max(high, v);
  }
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 32767);
}

TEST(Generator, WorkersOfOneRunDrawDifferentSequences) {
  std::set<std::vector<int32_t>> sequences;
  for (int32_t index = 0; index < 50; ++index) {
    Generator g = stress::WorkerGenerator(1700000000u, index);
    std::vector<int32_t> first;
    for (int i = 0; i < 8; ++i) first.push_back(g.Next());
    sequences.insert(first);
  }
  // Whole sequences are compared, so workers may share single draws but not all eight.
  EXPECT_EQ(sequences.size(), 50u);
}

}  // namespace
