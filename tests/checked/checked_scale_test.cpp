// The checked build at the scale of real programs: reused addresses, a
// million locks, thousands retired at once, and oneTBB's concurrent_hash_map
// over rwlock::SharedSpinMutex from eight threads. Each case runs in a fresh
// process, which must end normally without a word on standard error: no
// report and no notice.
#define TBB_PREVIEW_CONCURRENT_HASH_MAP_EXTENSIONS 1
#include <oneapi/tbb/concurrent_hash_map.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "rwlock/rwlock.h"
#include "rwlock/rwlock.hpp"
#include "support/test_support.h"

#if !RWLOCK_CHECKED
#error "checked_scale_test is built only against the checked library"
#endif

namespace {

using rwlock::SharedSpinMutex;
using rwlock_test::Watchdog;

// Two accounts locked in the order of their ids, as a transfer does.
struct Account {
  int id;
  SharedSpinMutex mutex;
};

void Transfer(Account &from, Account &to) {
  Account &first = from.id < to.id ? from : to;
  Account &second = from.id < to.id ? to : from;
  std::scoped_lock<SharedSpinMutex> one(first.mutex);
  std::scoped_lock<SharedSpinMutex> two(second.mutex);
}

// Each round makes two accounts and transfers between them, on another
// thread, then frees them. The allocator hands the freed memory back to
// the next round, often the other way round.
void AccountsFreedAndMadeAgain() {
  for (int round = 0; round < 200; ++round) {
    auto low = std::make_unique<Account>();
    auto high = std::make_unique<Account>();
    low->id = 2 * round;
    high->id = 2 * round + 1;
    std::thread([&] { Transfer(*low, *high); }).join();
    low.reset();  // freed first, so it may come back as the next round's high
  }
}

// The same with the addresses swapped in every round for sure: two mutexes
// made in place, in one round at (p, q) and in the next at (q, p).
void MutexesMadeInPlaceAtSwappedAddresses() {
  alignas(SharedSpinMutex) unsigned char places[2][sizeof(SharedSpinMutex)];
  for (int round = 0; round < 100; ++round) {
    auto *first = new (places[round % 2]) SharedSpinMutex;
    auto *second = new (places[(round + 1) % 2]) SharedSpinMutex;
    first->lock();
    second->lock();
    second->unlock();
    first->unlock();
    second->~SharedSpinMutex();
    first->~SharedSpinMutex();
  }
}

// C records in zeroed memory (idle locks without an RWLockInit) that is
// freed and allocated again: RWLockForget says that the memory goes.
void RecordsForgottenBeforeTheirMemoryGoes() {
  for (int round = 0; round < 100; ++round) {
    auto *pair = static_cast<RWLock *>(std::calloc(2, sizeof(RWLock)));
    if (pair == nullptr) std::abort();
    RWLock *first = &pair[round % 2];
    RWLock *second = &pair[(round + 1) % 2];
    RWLockAcquireWrite(first);
    RWLockAcquireRead(second);
    RWLockRelease(second);
    RWLockRelease(first);
    RWLockForget(first);
    RWLockForget(second);
    std::free(pair);
  }
}

// A million locks, each taken and dropped; every sixteenth under an outer
// lock, so that the order graph has 62,500 edges from it when the locks go.
void AMillionLocks() {
  constexpr std::size_t kLocks = 1000000;
  SharedSpinMutex outer;
  std::vector<SharedSpinMutex> locks(kLocks);
  for (std::size_t i = 0; i < kLocks; ++i) {
    if (i % 16 == 0) {
      std::scoped_lock<SharedSpinMutex> held(outer);
      std::scoped_lock<SharedSpinMutex> inner(locks[i]);
    } else {
      locks[i].lock_shared();
      locks[i].unlock_shared();
    }
  }
}

// Locks retired at teardown, more at once than any fixed table would hold.
void ManyLocksRetiredAtTeardown() {
  constexpr std::size_t kLocks = 20000;
  std::vector<RWLock> locks(kLocks);
  for (RWLock &lock : locks) {
    RWLockInit(&lock);
    RWLockAcquireWrite(&lock);
    RWLockReleaseWrite(&lock);
  }
  for (RWLock &lock : locks) RWLockKill(&lock);
}

// std::allocator: see tests/cxx/cxx_hash_map_test.cpp.
using Map = tbb::concurrent_hash_map<int, long, tbb::tbb_hash_compare<int>,
                                     std::allocator<std::pair<const int, long>>, SharedSpinMutex>;

// 100,000 elements inserted, found and half erased by 8 threads: the map
// grows from its first buckets, and each rehashed bucket makes an order
// from the bucket it splits.
void AHashMapOfAHundredThousandFromEightThreads() {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12500;
  Map map;
  std::atomic<long> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Map::accessor writer;
        map.insert(writer, t * kPerThread + i);
        writer->second = i;
      }
      for (int i = 0; i < kPerThread; ++i) {
        Map::const_accessor reader;
        if (!map.find(reader, t * kPerThread + i) || reader->second != i) missing.fetch_add(1);
      }
      for (int i = 0; i < kPerThread; i += 2) map.erase(t * kPerThread + i);
    });
  }
  for (std::thread &thread : threads) thread.join();
  if (missing.load() != 0 || map.size() != static_cast<std::size_t>(kThreads * kPerThread / 2))
    std::abort();
}

struct Case {
  const char *what;
  void (*body)();
};

TEST(CheckedScaleTest, EachRunsQuietly) {
  const Case cases[] = {
      {"accounts freed and made again", AccountsFreedAndMadeAgain},
      {"mutexes made in place at swapped addresses", MutexesMadeInPlaceAtSwappedAddresses},
      {"records forgotten before their memory goes", RecordsForgottenBeforeTheirMemoryGoes},
      {"a million locks", AMillionLocks},
      {"20,000 locks retired at teardown", ManyLocksRetiredAtTeardown},
      {"a hash map of 100,000 from 8 threads", AHashMapOfAHundredThousandFromEightThreads},
  };
  for (const Case &c : cases) {
    EXPECT_EXIT(
        {
          Watchdog watchdog(c.what, std::chrono::seconds(240));
          c.body();
          std::exit(0);
        },
        testing::ExitedWithCode(0), "^$")
        << c.what;
  }
}

}  // namespace
