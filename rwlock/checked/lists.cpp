// The index of multi-lock lists (see lists.h).
#include "rwlock/checked/lists.h"

#include <algorithm>
#include <cstring>

namespace rwlock {
namespace checked {

namespace {

uint64_t HashLocks(const void *const *sorted, std::size_t size) {
  uint64_t hash = size;
  for (std::size_t i = 0; i < size; ++i) hash = HashWord(hash ^ HashOf(sorted[i]));
  return hash == 0 ? 1 : hash;
}

bool Precedes(const void *a, const void *b) {
  return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
}

bool Has(const Vector<const void *> &locks, const void *lock) {
  std::size_t low = 0, high = locks.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const void *entry = locks[middle];
    if (entry == lock) return true;
    if (Precedes(entry, lock))
      low = middle + 1;
    else
      high = middle;
  }
  return false;
}

}  // namespace

uint32_t ListIndex::Store(uint32_t owner, uint64_t hash, const void *const *sorted,
                          std::size_t size) {
  const uint32_t index = TakeIndex(lists_, freeLists_);
  List &list = lists_[index];
  list.owner = owner;
  list.mark = 0;
  list.hash = hash;
  for (std::size_t i = 0; i < size; ++i) {
    list.locks.push_back(sorted[i]);
    locks_.FindOrAdd(sorted[i])->lists.push_back(index);
  }
  uint32_t *cell = listOf_.FindOrAdd(ListKey{owner, hash});
  if (*cell == 0) *cell = index + 1;  // else another list with the same hash: kept, not found by it
  ++listCount_;
  return index;
}

void ListIndex::Unlink(uint32_t list, const void *lock) {
  LockInfo *info = locks_.Find(lock);
  if (info == nullptr) return;
  for (std::size_t i = 0; i < info->lists.size(); ++i) {
    if (info->lists[i] == list) {
      info->lists.swap_erase(i);
      break;
    }
  }
  if (info->lists.empty()) {
    info->lists.Free();
    locks_.Remove(lock);
  }
}

void ListIndex::Drop(uint32_t index) {
  List &list = lists_[index];
  for (const void *lock : list.locks) Unlink(index, lock);
  if (uint32_t *cell = listOf_.Find(ListKey{list.owner, list.hash});
      cell != nullptr && *cell == index + 1)
    listOf_.Remove(ListKey{list.owner, list.hash});
  list.locks.Free();
  list.owner = 0;
  freeLists_.push_back(index);
  --listCount_;
}

uint32_t ListIndex::Root(uint32_t element) {
  while (parent_[element] != element) {
    parent_[element] = parent_[parent_[element]];
    element = parent_[element];
  }
  return element;
}

uint32_t ListIndex::SetOf(const void *lock) {
  const LockInfo *info = locks_.Find(lock);
  return info == nullptr || info->set == 0 ? 0 : Root(info->set - 1) + 1;
}

// Puts the list's locks into one set.
void ListIndex::Join(const List &list) {
  uint32_t first = 0;
  for (const void *lock : list.locks) {
    LockInfo *info = locks_.Find(lock);
    if (info->set == 0) {
      parent_.push_back(static_cast<uint32_t>(parent_.size()));
      info->set = static_cast<uint32_t>(parent_.size());
    }
    const uint32_t root = Root(info->set - 1);
    if (first == 0)
      first = root + 1;
    else if (root != first - 1)
      parent_[root] = first - 1;
  }
}

void ListIndex::Rebuild() {
  parent_.clear();
  locks_.ForEach([](const void *, LockInfo &info) { info.set = 0; });
  for (const List &list : lists_)
    if (list.owner != 0) Join(list);
  setsStale_ = false;
}

uint32_t ListIndex::NewSearch() {
  if (++search_ == 0) {  // the marks wrapped: clear them
    for (List &list : lists_) list.mark = 0;
    locks_.ForEach([](const void *, LockInfo &info) { info.mark = 0; });
    search_ = 1;
  }
  return search_;
}

// Breadth first from the new list's locks through the lists of other
// owners, each lock reached labelled with the new list's lock it was
// reached from: true if two labels meet (a path joins two of its locks),
// where they first met kept for PathIsACycle. Marks every list it reaches,
// for the exact search.
bool ListIndex::Joined(uint32_t start) {
  const uint32_t mark = NewSearch();
  bool joined = false;
  const List &first = lists_[start];
  lists_[start].mark = mark;
  queue_.clear();
  for (std::size_t i = 0; i < first.locks.size(); ++i) {
    LockInfo *info = locks_.Find(first.locks[i]);
    info->mark = mark;
    info->from = static_cast<uint32_t>(i);
    info->viaList = 0;
    queue_.push_back(first.locks[i]);
  }
  for (std::size_t next = 0; next < queue_.size(); ++next) {
    const LockInfo *reachedFrom = locks_.Find(queue_[next]);
    const uint32_t from = reachedFrom->from;
    for (std::size_t w = 0; w < reachedFrom->lists.size(); ++w) {
      const uint32_t index = reachedFrom->lists[w];
      List &list = lists_[index];
      ++lastSteps_;
      if (list.mark == mark || list.owner == first.owner) continue;
      list.mark = mark;
      list.via = queue_[next];
      for (const void *lock : list.locks) {
        ++lastSteps_;
        LockInfo *info = locks_.Find(lock);
        if (info->mark != mark) {
          info->mark = mark;
          info->from = from;
          info->viaList = index + 1;
          queue_.push_back(lock);
        } else if (info->from != from && !joined) {
          joined = true;
          meetList_ = index;
          meetNear_ = list.via;
          meetFar_ = lock;
        }
      }
    }
  }
  return joined;
}

// The path the first search found, as a cycle from the new list: from it
// down the tree to the list where the trees met, and up the other tree
// back. Its locks are distinct (each was reached once); true if its owners
// are too.
bool ListIndex::PathIsACycle(uint32_t start, Vector<ListStep> *cycle) {
  cycle->clear();
  // The near tree, from the meeting list back to the new list's lock.
  for (const void *lock = meetNear_;;) {
    const LockInfo *info = locks_.Find(lock);
    if (info->viaList == 0) {
      cycle->push_back(ListStep{start, lock});
      break;
    }
    const uint32_t list = info->viaList - 1;
    cycle->push_back(ListStep{list, lock});
    lock = lists_[list].via;
  }
  // In order from the new list: reverse, then the meeting list, then the
  // far tree outwards.
  for (std::size_t i = 0, j = cycle->size() - 1; i < j; ++i, --j) {
    const ListStep step = (*cycle)[i];
    (*cycle)[i] = (*cycle)[j];
    (*cycle)[j] = step;
  }
  cycle->push_back(ListStep{meetList_, meetFar_});
  for (const void *lock = meetFar_;;) {
    const LockInfo *info = locks_.Find(lock);
    if (info->viaList == 0) break;
    const uint32_t list = info->viaList - 1;
    cycle->push_back(ListStep{list, lists_[list].via});
    lock = lists_[list].via;
  }
  for (std::size_t i = 0; i < cycle->size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (lists_[(*cycle)[i].list].owner == lists_[(*cycle)[j].list].owner) return false;
  return true;
}

// The exact search, depth first: (*cycle_)[0..depth] are lists of distinct
// owners, each sharing a lock with the next, the locks distinct. Follows
// only lists that the first search reached.
bool ListIndex::Extend(std::size_t depth) {
  Vector<ListStep> &cycle = *cycle_;
  const uint32_t current = cycle[depth].list;
  const uint32_t start = cycle[0].list;
  for (std::size_t k = 0; k < lists_[current].locks.size(); ++k) {
    const void *lock = lists_[current].locks[k];
    ++lastSteps_;
    if (--stepsLeft_ <= 0) return false;
    bool used = false;
    for (std::size_t i = 0; i < depth && !used; ++i) used = cycle[i].shared == lock;
    if (used) continue;
    cycle[depth].shared = lock;
    if (depth >= 1 && Has(lists_[start].locks, lock)) {
      cycle.resize(depth + 1);
      return true;
    }
    const LockInfo *info = locks_.Find(lock);
    for (std::size_t w = 0; w < info->lists.size(); ++w) {
      const uint32_t next = info->lists[w];
      if (lists_[next].mark != search_ || next == start) continue;
      bool sameOwner = false;
      for (std::size_t i = 0; i <= depth && !sameOwner; ++i)
        sameOwner = lists_[cycle[i].list].owner == lists_[next].owner;
      if (sameOwner) continue;
      cycle.resize(depth + 2);
      cycle[depth + 1] = ListStep{next, nullptr};
      if (Extend(depth + 1)) return true;
      if (stepsLeft_ <= 0) return false;
    }
  }
  return false;
}

bool ListIndex::AnyTwoInOneSet(const void *const *sorted, std::size_t size) {
  roots_.clear();
  for (std::size_t i = 0; i < size; ++i)
    if (const uint32_t set = SetOf(sorted[i])) roots_.push_back(set);
  std::sort(roots_.begin(), roots_.end());
  for (std::size_t i = 1; i < roots_.size(); ++i)
    if (roots_[i] == roots_[i - 1]) return true;
  return false;
}

ListIndex::Added ListIndex::Add(uint32_t owner, const void *const *sorted, std::size_t size,
                                Vector<ListStep> *cycle) {
  lastSteps_ = 0;
  const uint64_t hash = HashLocks(sorted, size);
  if (const uint32_t *cell = listOf_.Find(ListKey{owner, hash})) {
    const List &known = lists_[*cell - 1];
    if (known.locks.size() == size &&
        std::memcmp(known.locks.begin(), sorted, size * sizeof(const void *)) == 0)
      return kKnown;
  }
  // A cycle through the new list joins two of its locks through other
  // lists, so the locks must be in one set already. Sets made before a lock
  // left some list may join more than the lists do now, never less: they
  // are made afresh only when they say yes, or have grown stale by half.
  if (setsStale_ && parent_.size() > 2 * locks_.size() + 64) Rebuild();
  bool joined = AnyTwoInOneSet(sorted, size);
  if (joined && setsStale_) {
    Rebuild();
    joined = AnyTwoInOneSet(sorted, size);
  }
  const uint32_t index = Store(owner, hash, sorted, size);
  Added result = kAdded;
  if (joined && Joined(index)) {
    if (PathIsACycle(index, cycle)) {
      result = kCycle;
    } else {  // the path repeats an owner: the exact search decides
      cycle_ = cycle;
      cycle->clear();
      cycle->push_back(ListStep{index, nullptr});
      stepsLeft_ = kListSearchSteps;
      if (Extend(0))
        result = kCycle;
      else if (stepsLeft_ <= 0)
        result = kGaveUp;
      cycle_ = nullptr;
    }
  }
  Join(lists_[index]);
  return result;
}

void ListIndex::Forget(const void *lock) {
  LockInfo *info = locks_.Find(lock);
  if (info == nullptr) return;
  setsStale_ = true;
  Vector<const void *> rest{};
  while ((info = locks_.Find(lock)) != nullptr) {
    const uint32_t index = info->lists.back();
    const uint32_t owner = lists_[index].owner;
    // The list without this lock: dropped if that leaves one, else kept
    // under its new contents (once, if the owner has it already).
    rest.clear();
    for (const void *entry : lists_[index].locks)
      if (entry != lock) rest.push_back(entry);
    Drop(index);
    if (rest.size() < 2) continue;
    const uint64_t hash = HashLocks(rest.begin(), rest.size());
    if (const uint32_t *cell = listOf_.Find(ListKey{owner, hash})) {
      const List &known = lists_[*cell - 1];
      if (known.locks.size() == rest.size() &&
          std::memcmp(known.locks.begin(), rest.begin(), rest.size() * sizeof(const void *)) == 0)
        continue;
    }
    // Its locks may have left the index with it and come back without a
    // set: joined again, the sets still join all that the lists do.
    Join(lists_[Store(owner, hash, rest.begin(), rest.size())]);
  }
  rest.Free();
}

void ListIndex::Free() {
  for (List &list : lists_) list.locks.Free();
  lists_.Free();
  freeLists_.Free();
  listOf_.Free();
  locks_.ForEach([](const void *, LockInfo &info) { info.lists.Free(); });
  locks_.Free();
  parent_.Free();
  queue_.Free();
  roots_.Free();
  listCount_ = 0;
  setsStale_ = false;
  search_ = 0;
  lastSteps_ = 0;
}

}  // namespace checked
}  // namespace rwlock
