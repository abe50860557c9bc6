// The checker's index of multi-lock lists on its own: the cycles through
// distinct shared locks that lists of distinct owners form, found exactly
// (against a plain search of every sequence of lists), and what a new list
// costs when no two of its locks are joined yet, however many lists there
// are.
#include "rwlock/checked/lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using rwlock::checked::ListIndex;
using rwlock::checked::ListStep;
using rwlock::checked::Vector;

// Stand-ins for locks: only their addresses matter, four bytes apart like
// those of real locks.
uint32_t locks[64];

class ListIndexTest : public testing::Test {
 protected:
  ~ListIndexTest() override {
    cycle.Free();
    index.Free();
  }
  ListIndex::Added Add(uint32_t owner, std::vector<const void *> list) {
    std::sort(list.begin(), list.end());
    return index.Add(owner, list.data(), list.size(), &cycle);
  }
  ListIndex::Added Add(uint32_t owner, std::initializer_list<int> numbers) {
    std::vector<const void *> list;
    for (int i : numbers) list.push_back(&locks[i]);
    return Add(owner, list);
  }
  // The cycle as it was returned is one: lists of distinct owners, each
  // sharing its lock with the next (the last with the first), the locks
  // distinct.
  void ExpectACycle() {
    ASSERT_GE(cycle.size(), 2u);
    std::set<uint32_t> owners;
    std::set<const void *> shared;
    for (std::size_t i = 0; i < cycle.size(); ++i) {
      const auto &mine = index.Locks(cycle[i].list);
      const auto &next = index.Locks(cycle[(i + 1) % cycle.size()].list);
      EXPECT_TRUE(std::find(mine.begin(), mine.end(), cycle[i].shared) != mine.end()) << i;
      EXPECT_TRUE(std::find(next.begin(), next.end(), cycle[i].shared) != next.end()) << i;
      owners.insert(index.Owner(cycle[i].list));
      shared.insert(cycle[i].shared);
    }
    EXPECT_EQ(owners.size(), cycle.size());
    EXPECT_EQ(shared.size(), cycle.size());
  }
  ListIndex index;
  Vector<ListStep> cycle;
};

TEST_F(ListIndexTest, CyclesThroughDistinctSharedLocks) {
  struct Case {
    const char *what;
    std::vector<std::pair<uint32_t, std::vector<int>>> before;
    std::pair<uint32_t, std::vector<int>> last;
    ListIndex::Added expected;
  };
  const Case cases[] = {
      {"two lists that share two locks", {{1, {0, 1}}}, {2, {1, 0}}, ListIndex::kCycle},
      {"the same list in two threads", {{1, {0, 1, 2}}}, {2, {0, 1, 2}}, ListIndex::kCycle},
      {"three lists, each pair sharing one",
       {{1, {0, 1}}, {2, {1, 5, 2}}},
       {3, {2, 0}},
       ListIndex::kCycle},
      {"a chain of lists", {{1, {0, 1}}, {2, {1, 2}}}, {3, {2, 3}}, ListIndex::kAdded},
      {"lists that share one lock", {{1, {0, 1}}, {2, {0, 2}}}, {3, {0, 3}}, ListIndex::kAdded},
      {"one owner's lists", {{1, {0, 1}}, {1, {1, 2}}}, {1, {0, 1, 2}}, ListIndex::kAdded},
      {"a cycle that needs one owner twice",
       {{1, {0, 1}}, {2, {1, 2}}, {1, {2, 3}}},
       {3, {3, 0}},
       ListIndex::kAdded},
      {"the owner's own list again", {{1, {0, 1}}}, {1, {1, 0}}, ListIndex::kKnown},
  };
  for (const Case &c : cases) {
    index.Free();
    for (const auto &list : c.before) {
      std::vector<const void *> entries;
      for (int i : list.second) entries.push_back(&locks[i]);
      ASSERT_EQ(Add(list.first, entries), ListIndex::kAdded) << c.what;
    }
    std::vector<const void *> entries;
    for (int i : c.last.second) entries.push_back(&locks[i]);
    EXPECT_EQ(Add(c.last.first, entries), c.expected) << c.what;
    if (c.expected == ListIndex::kCycle) {
      ExpectACycle();
      EXPECT_EQ(index.Owner(cycle[0].list), c.last.first) << c.what;
    }
  }
}

// The path the first search finds joins two locks of the new list through
// two lists of owner 1; the cycle that is there goes through owner 4
// instead, and the exact search finds it.
TEST_F(ListIndexTest, ACycleBesideAPathThatRepeatsAnOwner) {
  ASSERT_EQ(Add(1, {0, 1}), ListIndex::kAdded);
  ASSERT_EQ(Add(1, {1, 3}), ListIndex::kAdded);
  ASSERT_EQ(Add(4, {0, 8}), ListIndex::kAdded);
  ASSERT_EQ(Add(5, {8, 3}), ListIndex::kAdded);  // 8 -(4)- 0 -(1)- 1 -(1)- 3 repeats 1
  ASSERT_EQ(Add(3, {0, 3}), ListIndex::kCycle);  // 0 -(4)- 8 -(5)- 3, beside 0 -(1)- 1 -(1)- 3
  ExpectACycle();
  ASSERT_EQ(cycle.size(), 3u);
  EXPECT_EQ(index.Owner(cycle[1].list) + index.Owner(cycle[2].list), 9u);
}

template <class Kept>
std::string Describe(const std::vector<Kept> &kept, const Kept &last) {
  std::string text;
  for (const Kept *list : [&] {
         std::vector<const Kept *> all;
         for (const Kept &k : kept) all.push_back(&k);
         all.push_back(&last);
         return all;
       }()) {
    text += "\n  owner " + std::to_string(list->owner) + ":";
    for (const void *lock : list->locks)
      text += " " + std::to_string(static_cast<const uint32_t *>(lock) - locks);
  }
  return text;
}

// Every list of a random run against a plain search of all sequences of
// lists: the index finds a cycle exactly when there is one. The locks are
// forgotten now and then, which only ever removes cycles.
TEST_F(ListIndexTest, FindsACycleExactlyWhenThereIsOne) {
  struct Kept {
    uint32_t owner;
    std::vector<const void *> locks;
  };
  std::mt19937 random(11);
  int found = 0, none = 0;
  for (int run = 0; run < 2000; ++run) {
    index.Free();
    std::vector<Kept> kept;
    for (int step = 0; step < 7; ++step) {
      if (random() % 6 == 0) {  // forget a lock
        const void *gone = &locks[random() % 10];
        index.Forget(gone);
        std::vector<Kept> rest;
        for (Kept &list : kept) {
          list.locks.erase(std::remove(list.locks.begin(), list.locks.end(), gone),
                           list.locks.end());
          if (list.locks.size() >= 2) rest.push_back(list);
        }
        kept = rest;
        continue;
      }
      Kept list{1 + static_cast<uint32_t>(random() % 4), {}};
      const std::size_t size = 2 + random() % 3;
      while (list.locks.size() < size) {
        const void *lock = &locks[random() % 10];
        if (std::find(list.locks.begin(), list.locks.end(), lock) == list.locks.end())
          list.locks.push_back(lock);
      }
      std::sort(list.locks.begin(), list.locks.end());
      bool known = false;
      for (const Kept &other : kept)
        known = known || (other.owner == list.owner && other.locks == list.locks);
      // Plain search: sequences of distinct lists of distinct owners from
      // the new one, each sharing a lock with the next, the locks distinct.
      std::vector<int> used;
      std::vector<const void *> usedLocks;
      std::function<bool(const Kept &)> extend = [&](const Kept &current) -> bool {
        for (const void *lock : current.locks) {
          if (std::find(usedLocks.begin(), usedLocks.end(), lock) != usedLocks.end()) continue;
          if (!used.empty() &&
              std::find(list.locks.begin(), list.locks.end(), lock) != list.locks.end())
            return true;
          usedLocks.push_back(lock);
          for (int k = 0; k < static_cast<int>(kept.size()); ++k) {
            const Kept &next = kept[k];
            if (std::find(used.begin(), used.end(), k) != used.end() || next.owner == list.owner ||
                std::find(next.locks.begin(), next.locks.end(), lock) == next.locks.end())
              continue;
            bool ownerUsed = false;
            for (int u : used) ownerUsed = ownerUsed || kept[u].owner == next.owner;
            if (ownerUsed) continue;
            used.push_back(k);
            if (extend(next)) return true;
            used.pop_back();
          }
          usedLocks.pop_back();
        }
        return false;
      };
      const bool closes = !known && extend(list);
      const ListIndex::Added added = Add(list.owner, list.locks);
      ASSERT_EQ(added, known    ? ListIndex::kKnown
                       : closes ? ListIndex::kCycle
                                : ListIndex::kAdded)
          << "run " << run << " step " << step << Describe(kept, list);
      if (added == ListIndex::kCycle) {
        ExpectACycle();
        ++found;
        break;
      }
      if (added == ListIndex::kAdded) ++none;
      if (!known) kept.push_back(list);
    }
  }
  EXPECT_GT(found, 20);
  EXPECT_GT(none, 200);
}

// Thousands of lists that all share one lock cost the union-find alone,
// and a real cycle made behind 2,000 of them is found by a search of the
// few lists that reach its locks.
TEST_F(ListIndexTest, FindsACycleBehindThousandsOfListsThatShareOneLock) {
  static uint32_t journal, p, q;
  static uint32_t accounts[8 * 4000];
  for (uint32_t owner = 1; owner <= 8; ++owner) {
    for (int i = 0; i < 4000; ++i) {
      ASSERT_EQ(Add(owner, {&journal, &accounts[(owner - 1) * 4000 + i]}), ListIndex::kAdded);
      ASSERT_EQ(index.LastSearchSteps(), 0u);
    }
  }
  ASSERT_EQ(Add(1, {&p, &q}), ListIndex::kAdded);
  ASSERT_EQ(Add(2, {&journal, &p, &q}), ListIndex::kCycle);
  ExpectACycle();
  EXPECT_EQ(cycle.size(), 2u);
  EXPECT_EQ(index.ListCount(), 8u * 4000 + 2);
  // Forgetting the journal leaves 32,000 lists of one lock, which go.
  index.Forget(&journal);
  EXPECT_EQ(index.ListCount(), 2u);
  EXPECT_EQ(Add(3, {&p, &accounts[0]}), ListIndex::kAdded);
}

}  // namespace
