// rwlock::SharedSpinMutex as the mutex of oneTBB's concurrent_hash_map
// (C++20; the map's mutex parameter is a preview extension, checked against
// the map's own concept). Concurrent finds, inserts, erases and accessor
// writes on a map that grows from its first two buckets, then an exact check
// of what is left.
#define TBB_PREVIEW_CONCURRENT_HASH_MAP_EXTENSIONS 1
#include <oneapi/tbb/concurrent_hash_map.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "rwlock/rwlock.hpp"
#include "support/test_support.h"

namespace {

using rwlock::SharedSpinMutex;

// std::allocator rather than the map's default, tbb::tbb_allocator, whose
// memory comes from oneTBB's own allocator, which ThreadSanitizer does not
// see: a node built in memory that another thread has just freed there is
// reported as a race with that thread's last use of it.
using Map = tbb::concurrent_hash_map<int, long, tbb::tbb_hash_compare<int>,
                                     std::allocator<std::pair<const int, long>>, SharedSpinMutex>;

#if __TBB_CPP20_CONCEPTS_PRESENT
static_assert(tbb::detail::d2::ch_map_rw_scoped_lockable<SharedSpinMutex>,
              "the concept the map checks its mutex against");
static_assert(tbb::detail::d0::rw_scoped_lockable<SharedSpinMutex>);
#endif
static_assert(std::is_same_v<Map::mutex_type, SharedSpinMutex>);

constexpr int kThreads = 4;
constexpr int kKeysPerThread = 4000;  // a multiple of kHotKeys
constexpr int kHotKeys = 8;           // negative keys that every thread increments

int OwnKey(int thread, int i) { return thread * kKeysPerThread + i; }

TEST(HashMapWithSharedSpinMutex, ConcurrentUseLeavesExactContents) {
  rwlock_test::Watchdog watchdog("ConcurrentUseLeavesExactContents", std::chrono::seconds(300));
  Map map;  // two buckets: every insert below makes it grow
  const std::size_t firstBuckets = map.bucket_count();
  std::atomic<int> started{0};
  std::atomic<long> badReads{0};

  auto work = [&](int t) {
    started.fetch_add(1);
    while (started.load() < kThreads) std::this_thread::yield();
    long bad = 0;
    for (int i = 0; i < kKeysPerThread; ++i) {
      // Insert a key of its own, writing the value through the accessor.
      {
        Map::accessor writer;
        EXPECT_TRUE(map.insert(writer, OwnKey(t, i)));
        writer->second = -1;  // not yet final: nobody may see it as such
        writer->second = OwnKey(t, i);
      }
      // Increment a key every thread shares: found or inserted, under the
      // item's write hold.
      {
        Map::accessor writer;
        map.insert(writer, -1 - (i % kHotKeys));
        ++writer->second;
      }
      // Find a key of another thread: absent, or complete.
      {
        const int other = (t + 1 + i % (kThreads - 1)) % kThreads;
        const int key = OwnKey(other, (i * 7) % kKeysPerThread);
        Map::const_accessor reader;
        if (map.find(reader, key) && reader->second != key) ++bad;
      }
      // Erase every other key of its own, a little behind the inserts.
      if (i >= 10 && (i - 10) % 2 == 1) {
        EXPECT_TRUE(map.erase(OwnKey(t, i - 10)));
      }
      if (i % 64 == 0 && i + 1 < kKeysPerThread) {
        Map::const_accessor reader;
        EXPECT_FALSE(map.find(reader, OwnKey(t, i + 1))) << "not inserted yet";
      }
    }
    badReads.fetch_add(bad);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (std::thread &thread : threads) thread.join();

  EXPECT_EQ(badReads.load(), 0) << "a reader saw a value before its writer was done";
  EXPECT_GT(map.bucket_count(), firstBuckets * 64) << "the map grew";

  // What is left: the even own keys of the first kKeysPerThread - 10, every
  // own key of the last 10, and the hot keys with every increment.
  std::size_t expected = kHotKeys;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeysPerThread; ++i) {
      const bool erased = i < kKeysPerThread - 10 && i % 2 == 1;
      Map::const_accessor reader;
      const bool found = map.find(reader, OwnKey(t, i));
      ASSERT_EQ(found, !erased) << "key " << OwnKey(t, i);
      if (found) {
        EXPECT_EQ(reader->second, OwnKey(t, i));
        ++expected;
      }
    }
  }
  long increments = 0;
  for (int k = 0; k < kHotKeys; ++k) {
    Map::const_accessor reader;
    ASSERT_TRUE(map.find(reader, -1 - k));
    EXPECT_EQ(reader->second, kThreads * kKeysPerThread / kHotKeys);
    increments += reader->second;
  }
  EXPECT_EQ(increments, static_cast<long>(kThreads) * kKeysPerThread);
  EXPECT_EQ(map.size(), expected);
  std::size_t walked = 0;
  for (const auto &item : map) {
    (void)item;
    ++walked;
  }
  EXPECT_EQ(walked, expected);
}

}  // namespace
