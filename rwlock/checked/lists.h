// The index of multi-lock lists. An acquisition claims what it can and
// keeps its claims while it waits for the rest, so acquisitions of
// different owners (threads) whose lists form a cycle through distinct
// shared locks ((a, b) and (b, a); (a, b), (b, x, c) and (c, a)) can
// deadlock even if they never meet. Every distinct list of every owner is
// kept until one of its locks is forgotten, and each new one is checked
// against them exactly.
//
// What a new list costs: its locks are looked up in a union-find of the
// locks that the kept lists connect, and if no two of them are connected
// already no cycle can pass through it, whatever the number of lists kept.
// Only if two are connected is the search run: first through the lists of
// other owners that reach its locks (none through the owner's own), and
// only if that finds two of its locks joined, for the exact cycle (distinct
// owners, distinct locks). A forgotten lock leaves the union-find as it
// was (it then joins more than the lists do, never less) until it is next
// needed to say no.
//
// Not thread-safe: its user keeps one lock around every call. Standalone
// (it knows nothing of RWLock or threads), so that it can be tested alone.
#ifndef RWLOCK_CHECKED_LISTS_H
#define RWLOCK_CHECKED_LISTS_H

#include <cstddef>
#include <cstdint>

#include "rwlock/checked/growable.h"

namespace rwlock {
namespace checked {

// The exact search for a cycle of lists follows this many list entries at
// most; reaching it is reported (ListIndex::kGaveUp). Only lists that the
// first search found joined are searched.
constexpr long kListSearchSteps = 50000000;

// One list of a cycle, and the lock it shares with the next one (the last
// with the first).
struct ListStep {
  uint32_t list;
  const void *shared;
};

class ListIndex {
 public:
  enum Added { kKnown, kAdded, kCycle, kGaveUp };
  // The `size` (>= 2) distinct locks at `sorted`, in address order, as a
  // list of `owner` (not 0). kKnown: the owner has this list already;
  // kAdded: it is kept now; kCycle: it closes a cycle, which `cycle` then
  // holds, starting with the new list (kept, as the cycle's first list,
  // until the next change); kGaveUp: kept, and the search reached
  // kListSearchSteps before it could tell.
  Added Add(uint32_t owner, const void *const *sorted, std::size_t size, Vector<ListStep> *cycle);
  // Every list leaves the lock; a list left with one lock goes.
  void Forget(const void *lock);

  uint32_t Owner(uint32_t list) const { return lists_[list].owner; }
  const Vector<const void *> &Locks(uint32_t list) const { return lists_[list].locks; }
  std::size_t ListCount() const { return listCount_; }
  // List entries that the last Add's searches looked at: 0 when the
  // union-find alone could tell.
  std::size_t LastSearchSteps() const { return lastSteps_; }
  // Gives back every table; the index is empty afterwards.
  void Free();

 private:
  struct List {
    uint32_t owner;   // 0: a free place
    uint32_t mark;    // the search that reached it last
    uint64_t hash;    // of the locks
    const void *via;  // the lock the first search reached it through
    Vector<const void *> locks;
  };
  struct ListKey {
    uint32_t owner;
    uint64_t hash;
    bool operator==(const ListKey &other) const {
      return owner == other.owner && hash == other.hash;
    }
  };
  friend uint64_t HashOf(const ListKey &key) { return HashWord(key.hash + key.owner); }
  // What the index keeps of a lock that is in a kept list.
  struct LockInfo {
    Vector<uint32_t> lists;  // the lists it is in
    uint32_t set;            // 1 + its union-find element, 0 if none yet
    uint32_t mark;           // the search that reached it last
    uint32_t from;           // which lock of the new list it was reached from
    uint32_t viaList;        // 1 + the list it was reached through, 0 for the new list's
  };

  uint32_t Store(uint32_t owner, uint64_t hash, const void *const *sorted, std::size_t size);
  void Drop(uint32_t list);
  void Unlink(uint32_t list, const void *lock);
  uint32_t SetOf(const void *lock);  // 0 if the lock is in no set
  uint32_t Root(uint32_t element);
  void Join(const List &list);
  void Rebuild();
  bool AnyTwoInOneSet(const void *const *sorted, std::size_t size);
  uint32_t NewSearch();
  bool Joined(uint32_t list);  // the first search
  bool PathIsACycle(uint32_t list, Vector<ListStep> *cycle);
  bool Extend(std::size_t depth);

  Vector<List> lists_;
  Vector<uint32_t> freeLists_;
  std::size_t listCount_ = 0;
  HashMap<ListKey, uint32_t> listOf_;  // 1 + index of an owner's list with those locks
  AddressMap<LockInfo> locks_;
  Vector<uint32_t> parent_;  // the union-find
  bool setsStale_ = false;   // a lock has left some list since the sets were made
  uint32_t search_ = 0;
  std::size_t lastSteps_ = 0;
  long stepsLeft_ = 0;
  Vector<const void *> queue_;
  Vector<uint32_t> roots_;
  Vector<ListStep> *cycle_ = nullptr;
  // Where the first search joined two trees: list `meetList_` holds
  // `meetNear_` (the lock it was reached through) and `meetFar_`, reached
  // from another of the new list's locks.
  uint32_t meetList_ = 0;
  const void *meetNear_ = nullptr;
  const void *meetFar_ = nullptr;
};

}  // namespace checked
}  // namespace rwlock

#endif  // RWLOCK_CHECKED_LISTS_H
