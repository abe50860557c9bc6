// Multi-lock lists (see lists.h).
#include "rwlock/checked/lists.h"

#include <cstring>

#include "rwlock/checked/growable.h"
#include "rwlock/checked/report.h"
#include "rwlock/checked/spin_lock.h"

namespace rwlock {
namespace checked {

namespace {

// One search for a cycle looks at this many list entries at most.
constexpr long kSearchSteps = 200000;

struct List {
  uint32_t serial;  // 0: a free place
  uint64_t hash;    // of the locks
  Vector<RWLock *> locks;
};

struct ListKey {
  uint32_t serial;
  uint64_t hash;
  bool operator==(const ListKey &other) const {
    return serial == other.serial && hash == other.hash;
  }
};
uint64_t HashOf(const ListKey &key) { return HashWord(key.hash + key.serial); }
using checked::HashOf;

SpinLock listsLock;  // around everything below
Vector<List> lists;
Vector<uint32_t> freeLists;
HashMap<ListKey, uint32_t> listOf;       // 1 + index of a thread's list with those locks
AddressMap<Vector<uint32_t>> listsWith;  // lock -> the lists it is in

// The cycle being built: list i and list i+1 (and the last and the first)
// share lock i; the lists are of distinct threads, the locks distinct.
Vector<uint32_t> cycleLists;
Vector<RWLock *> cycleLocks;
long stepsLeft;

bool Precedes(const RWLock *a, const RWLock *b) {
  return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
}

bool Has(const List &list, const RWLock *lock) {
  std::size_t low = 0, high = list.locks.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    RWLock *entry = list.locks[middle];
    if (entry == lock) return true;
    if (Precedes(entry, lock))
      low = middle + 1;
    else
      high = middle;
  }
  return false;
}

uint64_t HashLocks(RWLock *const *sorted, std::size_t size) {
  uint64_t hash = size;
  for (std::size_t i = 0; i < size; ++i) hash = HashWord(hash ^ HashOf(sorted[i]));
  return hash == 0 ? 1 : hash;
}

void Unlink(uint32_t index, const RWLock *lock) {
  Vector<uint32_t> *with = listsWith.Find(lock);
  if (with == nullptr) return;
  for (std::size_t i = 0; i < with->size(); ++i) {
    if ((*with)[i] == index) {
      with->swap_erase(i);
      break;
    }
  }
  if (with->empty()) {
    with->Free();
    listsWith.Remove(lock);
  }
}

void Drop(uint32_t index) {
  List &list = lists[index];
  for (RWLock *lock : list.locks) Unlink(index, lock);
  if (uint32_t *slot = listOf.Find(ListKey{list.serial, list.hash});
      slot != nullptr && *slot == index + 1)
    listOf.Remove(ListKey{list.serial, list.hash});
  list.locks.Free();
  list.serial = 0;
  freeLists.push_back(index);
}

// Returns the index of the new list, or -1 if the thread has this list already.
long Add(uint32_t serial, RWLock *const *sorted, std::size_t size) {
  const uint64_t hash = HashLocks(sorted, size);
  bool added = false;
  uint32_t *slot = listOf.FindOrAdd(ListKey{serial, hash}, &added);
  if (!added) {
    const List &known = lists[*slot - 1];
    if (known.locks.size() == size &&
        std::memcmp(known.locks.begin(), sorted, size * sizeof(RWLock *)) == 0)
      return -1;
    slot = nullptr;  // another list with the same hash: kept, but not found by it
  }
  const uint32_t index = TakeIndex(lists, freeLists);
  if (slot != nullptr) *slot = index + 1;
  List &list = lists[index];
  list.serial = serial;
  list.hash = hash;
  for (std::size_t i = 0; i < size; ++i) {
    list.locks.push_back(sorted[i]);
    listsWith.FindOrAdd(sorted[i])->push_back(index);
  }
  return index;
}

bool Extend(std::size_t depth) {
  const uint32_t current = cycleLists[depth];
  for (std::size_t k = 0; k < lists[current].locks.size(); ++k) {
    RWLock *lock = lists[current].locks[k];
    if (--stepsLeft <= 0) return false;
    bool used = false;
    for (std::size_t i = 0; i < depth && !used; ++i) used = cycleLocks[i] == lock;
    if (used) continue;
    cycleLocks.resize(depth + 1);
    cycleLocks[depth] = lock;
    if (depth >= 1 && Has(lists[cycleLists[0]], lock)) return true;
    const Vector<uint32_t> *with = listsWith.Find(lock);
    for (std::size_t w = 0; with != nullptr && w < with->size(); ++w) {
      const uint32_t next = (*with)[w];
      bool sameThread = false;
      for (std::size_t i = 0; i <= depth && !sameThread; ++i)
        sameThread = lists[cycleLists[i]].serial == lists[next].serial;
      if (sameThread) continue;
      cycleLists.resize(depth + 2);
      cycleLists[depth + 1] = next;
      if (Extend(depth + 1)) return true;
      with = listsWith.Find(lock);
    }
  }
  return false;
}

void AddList(Report &report, const List &list) {
  constexpr std::size_t kShown = 8;
  report.Add("thread #%u's (", list.serial);
  for (std::size_t i = 0; i < list.locks.size() && i < kShown; ++i) {
    if (i > 0) report.Add(", ");
    report.Lock(list.locks[i]);
  }
  if (list.locks.size() > kShown)
    report.Add(", and %llu more", static_cast<unsigned long long>(list.locks.size() - kShown));
  report.Add(")");
}

}  // namespace

void CheckList(const ThreadState &t, RWLock *const *sorted, std::size_t size, const void *caller) {
  const Locked held(listsLock);
  const long index = Add(t.serial, sorted, size);
  if (index < 0) return;
  cycleLists.clear();
  cycleLists.push_back(static_cast<uint32_t>(index));
  stepsLeft = kSearchSteps;
  if (!Extend(0)) return;
  const std::size_t length = cycleLists.size();
  Report report(RWLOCK_CHECK_ACQUIRE_WRITE_MANY, cycleLocks[0]);
  report.Add(
      "potential deadlock: the lists of multi-lock acquisitions in different threads form a "
      "cycle through distinct locks (each can claim one and wait for the next's)");
  report.Holds(t, RWLOCK_CHECK_ACQUIRE_WRITE_MANY, cycleLocks[0], caller);
  report.Line().Add("the cycle of lists:");
  for (std::size_t i = 0; i < length; ++i) {
    report.Line(2);
    AddList(report, lists[cycleLists[i]]);
    report.Add(" shares ");
    report.Lock(cycleLocks[i]);
    report.Add(i + 1 < length ? " with the next" : " with the first");
  }
  report.Stop();
}

void ForgetListsOf(const RWLock *lock) {
  const Locked held(listsLock);
  Vector<uint32_t> *with = listsWith.Find(lock);
  while (with != nullptr) {
    const uint32_t index = with->back();
    List &list = lists[index];
    // The list without this lock: dropped if that leaves one, else kept
    // under its new contents.
    if (list.locks.size() <= 2) {
      Drop(index);
    } else {
      const uint32_t serial = list.serial;
      Vector<RWLock *> rest{};
      for (RWLock *entry : list.locks)
        if (entry != lock) rest.push_back(entry);
      Drop(index);
      (void)Add(serial, rest.begin(), rest.size());
      rest.Free();
    }
    with = listsWith.Find(lock);
  }
}

}  // namespace checked
}  // namespace rwlock
