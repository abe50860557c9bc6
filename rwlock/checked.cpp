// The checked build's bookkeeping. Every operation reports here before and
// after its work (rwlock.h, and the entry points of upgrade.cpp,
// multi_lock.cpp and RWLockInit). What is kept:
//
//   per thread    its holds and claims: lock, kind (read, write, claim) and
//                 the operation that took it; threads are told apart by a
//                 serial number, never reused, given at their first call;
//   per lock      how many holds all threads have on it, the thread that
//                 took the latest, and whether it is retired (only locks
//                 that are held or retired have a record);
//   lock order    an edge from each lock a thread holds to each lock it
//                 then waits for, with the operation and the thread that
//                 first made it; a cycle is a deadlock waiting to happen;
//   lists         the lists of the multi-lock acquisitions of every thread,
//                 whose shared locks must not form a cycle;
//   active        the threads now inside a multi-lock acquisition, or
//                 waiting for a lock while they hold others.
//
// A breach stops the process with one line on standard error. All the
// tables are fixed-size and guarded by one spin lock of this file's own,
// which never waits through the lock library's yield routine (so that the
// yields the lock makes are its own). Holds are noted after an operation
// has taken them and forgotten before it drops them, so the tables never
// show a hold that is already gone.
#include "rwlock/checked.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

#include "rwlock/rwlock.h"

namespace {

// ---------------------------------------------------------------------------
// Limits.

constexpr int kMaxHolds = 512;              // holds and claims of one thread
constexpr uint32_t kLockSlots = 1u << 14;   // held or retired locks
constexpr int kMaxEdges = 8192;             // lock-order edges
constexpr uint32_t kEdgeBuckets = 1024;     // edges chained by their first lock
constexpr uint32_t kVisitSlots = 1u << 14;  // locks seen by one order search
constexpr int kMaxLists = 256;              // recorded multi-lock lists
constexpr int kListPool = 16384;            // their entries, all together
constexpr int kMaxActive = 256;             // threads in the active table
constexpr long kListSearchSteps = 200000;   // one list-cycle search at most

static_assert(kMaxHolds > RWLOCK_MAX_MANY, "a whole multi-lock list fits in one thread's table");

const char *const kOperationNames[] = {
    "RWLockInit",         "RWLockTryAcquireRead",   "RWLockAcquireRead",
    "RWLockReleaseRead",  "RWLockTryAcquireWrite",  "RWLockAcquireWrite",
    "RWLockReleaseWrite", "RWLockRelease",          "RWLockDowngrade",
    "RWLockTryUpgrade",   "RWLockUpgrade",          "RWLockUpgradeReport",
    "RWLockKill",         "RWLockAcquireWriteMany", "RWLockReleaseWriteMany",
};
static_assert(sizeof kOperationNames / sizeof kOperationNames[0] ==
                  RWLOCK_CHECK_RELEASE_WRITE_MANY + 1,
              "one name per operation");

const char *NameOf(int32_t operation) {
  return operation >= 0 && operation <= RWLOCK_CHECK_RELEASE_WRITE_MANY ? kOperationNames[operation]
                                                                        : "an unknown operation";
}

// ---------------------------------------------------------------------------
// Threads.

enum Kind : uint8_t { kRead = 1, kWrite = 2, kClaim = 3 };

const char *KindName(uint8_t kind) {
  return kind == kRead ? "read" : kind == kWrite ? "write" : "claim";
}

struct Hold {
  RWLock *lock;
  uint8_t kind;
  uint8_t operation;  // the operation that took it
};

struct ThreadState {
  uint32_t serial;  // 0 until the thread's first call
  int32_t depth;    // hooked operations under way (one calls another)
  int32_t holdCount;
  int32_t activeSlot;     // 1 + index in `active`, 0 while not there
  RWLock *waitingFor;     // the lock a single-lock operation waits for
  Hold holds[kMaxHolds];  // in the order taken
};

thread_local ThreadState self;
std::atomic<uint32_t> lastSerial{0};

ThreadState &Self() {
  if (self.serial == 0) self.serial = lastSerial.fetch_add(1, std::memory_order_relaxed) + 1;
  return self;
}

// ---------------------------------------------------------------------------
// The tables' own lock.

std::atomic<bool> tablesBusy{false};

void GiveUpProcessor() {
#if defined(_WIN32)
  (void)SwitchToThread();
#else
  (void)sched_yield();
#endif
}

class TablesLock {
 public:
  TablesLock() {
    while (tablesBusy.exchange(true, std::memory_order_acquire))
      while (tablesBusy.load(std::memory_order_relaxed)) GiveUpProcessor();
  }
  ~TablesLock() { tablesBusy.store(false, std::memory_order_release); }
  TablesLock(const TablesLock &) = delete;
  TablesLock &operator=(const TablesLock &) = delete;
};

// ---------------------------------------------------------------------------
// Messages: one line, written at once, then abort().

char message[16384];
size_t messageLength;

#if defined(__GNUC__) || defined(__clang__)
void Append(const char *format, ...) __attribute__((format(printf, 1, 2)));
#endif
void Append(const char *format, ...) {
  if (messageLength >= sizeof message) return;
  va_list arguments;
  va_start(arguments, format);
  const int written =
      std::vsnprintf(message + messageLength, sizeof message - messageLength, format, arguments);
  va_end(arguments);
  if (written > 0) messageLength += static_cast<size_t>(written);
  if (messageLength >= sizeof message) messageLength = sizeof message - 1;
}

void AppendLock(const RWLock *lock) {
  Append("0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(lock)));
}

void Begin(int32_t operation, const RWLock *lock) {
  messageLength = 0;
  Append("rwlock checked: %s on lock ", NameOf(operation));
  AppendLock(lock);
  Append(": ");
}

void AppendHolds(const ThreadState &t) {
  constexpr int kShown = 24;
  Append("; thread #%u holds ", t.serial);
  if (t.holdCount == 0) Append("nothing");
  for (int i = 0; i < t.holdCount && i < kShown; ++i) {
    if (i > 0) Append(", ");
    AppendLock(t.holds[i].lock);
    Append(" %s (%s)", KindName(t.holds[i].kind), NameOf(t.holds[i].operation));
  }
  if (t.holdCount > kShown) Append(" and %d more", t.holdCount - kShown);
}

[[noreturn]] void Stop(const ThreadState &t) {
  AppendHolds(t);
  Append("\n");
  std::fputs(message, stderr);
  std::fflush(stderr);
  std::abort();
}

// ---------------------------------------------------------------------------
// A thread's holds.

Hold *FindHold(ThreadState &t, const RWLock *lock) {
  for (int i = 0; i < t.holdCount; ++i)
    if (t.holds[i].lock == lock) return &t.holds[i];
  return nullptr;
}

bool HoldsFor(const ThreadState &t, const RWLock *lock) {  // a read or write hold
  for (int i = 0; i < t.holdCount; ++i)
    if (t.holds[i].lock == lock && t.holds[i].kind != kClaim) return true;
  return false;
}

void AddHold(ThreadState &t, int32_t operation, RWLock *lock, uint8_t kind) {
  if (t.holdCount == kMaxHolds) {
    Begin(operation, lock);
    Append("more than %d holds and claims at once, the most the checked build keeps per thread",
           kMaxHolds);
    Stop(t);
  }
  t.holds[t.holdCount++] = Hold{lock, kind, static_cast<uint8_t>(operation)};
}

void RemoveHold(ThreadState &t, Hold *hold) {
  const int i = static_cast<int>(hold - t.holds);
  std::memmove(&t.holds[i], &t.holds[i + 1],
               sizeof(Hold) * static_cast<size_t>(t.holdCount - i - 1));
  --t.holdCount;
}

// ---------------------------------------------------------------------------
// Locks that are held or retired: open addressing, deletion by shifting
// back the entries that follow.

struct LockRecord {
  RWLock *lock;         // null: a free slot
  uint32_t holds;       // read and write holds of all threads
  uint32_t lastHolder;  // serial of the thread that took the latest hold
  bool retired;
};

LockRecord lockRecords[kLockSlots];
uint32_t lockRecordCount;

uint32_t Hash(const void *address) {
  const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) >> 2;
  return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32);
}

uint32_t HomeOf(const RWLock *lock) { return Hash(lock) & (kLockSlots - 1); }

LockRecord *FindRecord(const RWLock *lock) {
  for (uint32_t i = HomeOf(lock);; i = (i + 1) & (kLockSlots - 1)) {
    if (lockRecords[i].lock == lock) return &lockRecords[i];
    if (lockRecords[i].lock == nullptr) return nullptr;
  }
}

LockRecord *RecordOf(const ThreadState &t, int32_t operation, RWLock *lock) {
  if (LockRecord *found = FindRecord(lock)) return found;
  if (lockRecordCount >= kLockSlots / 4 * 3) {
    Begin(operation, lock);
    Append("more than %u locks held or retired at once, the most the checked build keeps",
           kLockSlots / 4 * 3);
    Stop(t);
  }
  uint32_t i = HomeOf(lock);
  while (lockRecords[i].lock != nullptr) i = (i + 1) & (kLockSlots - 1);
  lockRecords[i] = LockRecord{lock, 0, 0, false};
  ++lockRecordCount;
  return &lockRecords[i];
}

// Drops the record if it no longer says anything.
void Tidy(LockRecord *record) {
  if (record->holds != 0 || record->retired) return;
  uint32_t hole = static_cast<uint32_t>(record - lockRecords);
  for (uint32_t j = (hole + 1) & (kLockSlots - 1); lockRecords[j].lock != nullptr;
       j = (j + 1) & (kLockSlots - 1)) {
    const uint32_t home = HomeOf(lockRecords[j].lock);
    // j may move back to the hole unless its home lies after the hole, up to j.
    const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!stays) {
      lockRecords[hole] = lockRecords[j];
      hole = j;
    }
  }
  lockRecords[hole] = LockRecord{};
  --lockRecordCount;
}

void CountHold(const ThreadState &t, int32_t operation, RWLock *lock) {
  LockRecord *record = RecordOf(t, operation, lock);
  ++record->holds;
  record->lastHolder = t.serial;
}

void UncountHold(const RWLock *lock) {
  LockRecord *record = FindRecord(lock);
  if (record == nullptr || record->holds == 0) return;
  --record->holds;
  Tidy(record);
}

// ---------------------------------------------------------------------------
// Lock order: edges chained by the bucket of their first lock.

struct Edge {
  RWLock *from;  // held
  RWLock *to;    // then waited for
  uint32_t serial;
  uint8_t operation;
  int32_t next;  // 1 + index of the next edge in the chain (or free list), 0 at the end
};

Edge edges[kMaxEdges];
int32_t edgeChains[kEdgeBuckets];  // 1 + index of a chain's first edge
int32_t freeEdges;                 // 1 + index of the first free edge
int32_t edgesUsed;                 // edges[0, edgesUsed) have been handed out
int32_t edgeCount;
bool edgesFull;

uint32_t BucketOf(const RWLock *lock) { return Hash(lock) & (kEdgeBuckets - 1); }

Edge *FindEdge(const RWLock *from, const RWLock *to) {
  for (int32_t e = edgeChains[BucketOf(from)]; e != 0; e = edges[e - 1].next)
    if (edges[e - 1].from == from && edges[e - 1].to == to) return &edges[e - 1];
  return nullptr;
}

// Returns whether the edge is new.
bool AddEdge(RWLock *from, RWLock *to, uint32_t serial, int32_t operation) {
  if (FindEdge(from, to) != nullptr) return false;
  int32_t e;
  if (freeEdges != 0) {
    e = freeEdges;
    freeEdges = edges[e - 1].next;
  } else if (edgesUsed < kMaxEdges) {
    e = ++edgesUsed;
  } else {
    if (!edgesFull) {
      edgesFull = true;
      std::fprintf(stderr,
                   "rwlock checked: more than %d lock orders; orders not seen yet go unchecked\n",
                   kMaxEdges);
    }
    return false;
  }
  const uint32_t bucket = BucketOf(from);
  edges[e - 1] = Edge{from, to, serial, static_cast<uint8_t>(operation), edgeChains[bucket]};
  edgeChains[bucket] = e;
  ++edgeCount;
  return true;
}

void RemoveEdgesOf(const RWLock *lock) {
  if (edgeCount == 0) return;
  for (uint32_t bucket = 0; bucket < kEdgeBuckets; ++bucket) {
    int32_t *link = &edgeChains[bucket];
    while (*link != 0) {
      const int32_t e = *link;
      if (edges[e - 1].from == lock || edges[e - 1].to == lock) {
        *link = edges[e - 1].next;
        edges[e - 1] = Edge{};
        edges[e - 1].next = freeEdges;
        freeEdges = e;
        --edgeCount;
      } else {
        link = &edges[e - 1].next;
      }
    }
  }
}

// A search from one lock along the edges; the locks it has seen.
struct Visit {
  const RWLock *lock;
  uint32_t generation;
};
Visit visits[kVisitSlots];
uint32_t visitGeneration;
uint32_t visitCount;

// Marks `lock` seen; false if it was already, or if the search has seen too
// many locks to go on.
bool FirstVisit(const RWLock *lock) {
  if (visitCount >= kVisitSlots / 2) return false;
  for (uint32_t i = Hash(lock) & (kVisitSlots - 1);; i = (i + 1) & (kVisitSlots - 1)) {
    if (visits[i].generation != visitGeneration) {
      visits[i] = Visit{lock, visitGeneration};
      ++visitCount;
      return true;
    }
    if (visits[i].lock == lock) return false;
  }
}

int32_t pathEdges[kMaxEdges];  // the edges from the start to the lock found
int32_t pathCursors[kMaxEdges];
int32_t pathLength;

// Looks for a path from `start` to a lock that t holds (other than start).
// On success pathEdges[0, pathLength) are its edges.
bool FindPathToAHold(const ThreadState &t, RWLock *start) {
  ++visitGeneration;
  visitCount = 0;
  (void)FirstVisit(start);
  int32_t depth = 0;
  pathCursors[0] = edgeChains[BucketOf(start)];
  const RWLock *node = start;
  for (;;) {
    int32_t e = pathCursors[depth];
    while (e != 0 && edges[e - 1].from != node) e = edges[e - 1].next;
    if (e == 0) {
      if (depth == 0) return false;
      --depth;
      node = depth == 0 ? start : edges[pathEdges[depth - 1] - 1].to;
      continue;
    }
    pathCursors[depth] = edges[e - 1].next;
    RWLock *to = edges[e - 1].to;
    if (to != start && HoldsFor(t, to)) {
      pathEdges[depth] = e;
      pathLength = depth + 1;
      return true;
    }
    if (FirstVisit(to) && depth + 1 < kMaxEdges) {
      pathEdges[depth] = e;
      ++depth;
      node = to;
      pathCursors[depth] = edgeChains[BucketOf(to)];
    }
  }
}

void AppendEdge(const Edge &edge) {
  AppendLock(edge.from);
  Append(" then ");
  AppendLock(edge.to);
  Append(" (first by %s in thread #%u)", NameOf(edge.operation), edge.serial);
}

// After t made new edges into `awaited`: a path back from it to a lock that
// t holds closes a cycle.
void CheckOrder(const ThreadState &t, int32_t operation, RWLock *awaited) {
  if (!FindPathToAHold(t, awaited)) return;
  RWLock *held = edges[pathEdges[pathLength - 1] - 1].to;
  Begin(operation, awaited);
  Append("potential deadlock: the lock order has a cycle: ");
  if (const Edge *closing = FindEdge(held, awaited)) {
    AppendEdge(*closing);
  } else {  // the edge table was full
    AppendLock(held);
    Append(" then ");
    AppendLock(awaited);
    Append(" (now, by %s in thread #%u)", NameOf(operation), t.serial);
  }
  for (int32_t i = 0; i < pathLength; ++i) {
    Append(", ");
    AppendEdge(edges[pathEdges[i] - 1]);
  }
  Stop(t);
}

// t is about to wait for `awaited`: an edge from each of its holds.
bool NoteOrder(const ThreadState &t, int32_t operation, RWLock *awaited) {
  bool added = false;
  for (int i = 0; i < t.holdCount; ++i) {
    const Hold &hold = t.holds[i];
    if (hold.kind != kClaim && hold.lock != awaited)
      added = AddEdge(hold.lock, awaited, t.serial, operation) || added;
  }
  return added;
}

// ---------------------------------------------------------------------------
// Multi-lock lists: the distinct locks of each, sorted, per thread.

struct List {
  uint32_t serial;  // 0: a free slot
  int32_t start;    // in listPool
  int32_t size;
};

List lists[kMaxLists];
int32_t listsUsed;  // lists[0, listsUsed) have been handed out
RWLock *listPool[kListPool];
int32_t poolUsed;
bool listsFull;

bool Precedes(const RWLock *a, const RWLock *b) {
  return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
}

bool ListHas(const List &list, const RWLock *lock) {
  int32_t low = 0, high = list.size;
  while (low < high) {
    const int32_t middle = low + (high - low) / 2;
    RWLock *entry = listPool[list.start + middle];
    if (entry == lock) return true;
    if (Precedes(entry, lock))
      low = middle + 1;
    else
      high = middle;
  }
  return false;
}

void CompactPool() {
  int32_t used = 0;
  for (int32_t i = 0; i < listsUsed; ++i) {
    if (lists[i].serial == 0) continue;
    std::memmove(&listPool[used], &listPool[lists[i].start],
                 sizeof(RWLock *) * static_cast<size_t>(lists[i].size));
    lists[i].start = used;
    used += lists[i].size;
  }
  poolUsed = used;
}

// Records a sorted list of distinct locks (at least two); returns its slot,
// or -1 if the thread has recorded the same list before or there is no room.
int32_t AddList(uint32_t serial, RWLock *const *sorted, int32_t size) {
  int32_t slot = -1;
  for (int32_t i = 0; i < listsUsed; ++i) {
    const List &list = lists[i];
    if (list.serial == 0) {
      if (slot < 0) slot = i;
      continue;
    }
    if (list.serial == serial && list.size == size &&
        std::memcmp(&listPool[list.start], sorted, sizeof(RWLock *) * static_cast<size_t>(size)) ==
            0)
      return -1;
  }
  if (slot < 0 && listsUsed < kMaxLists) slot = listsUsed++;
  if (slot >= 0 && poolUsed + size > kListPool) CompactPool();
  if (slot < 0 || poolUsed + size > kListPool) {
    if (!listsFull) {
      listsFull = true;
      std::fprintf(stderr,
                   "rwlock checked: no room for more multi-lock lists; new lists go unchecked\n");
    }
    return -1;
  }
  std::memcpy(&listPool[poolUsed], sorted, sizeof(RWLock *) * static_cast<size_t>(size));
  lists[slot] = List{serial, poolUsed, size};
  poolUsed += size;
  return slot;
}

// A retired or reset lock starts afresh: it leaves every list (and a list
// left with one lock can be in no cycle).
void RemoveFromLists(const RWLock *lock) {
  for (int32_t i = 0; i < listsUsed; ++i) {
    List &list = lists[i];
    if (list.serial == 0 || !ListHas(list, lock)) continue;
    RWLock **locks = &listPool[list.start];
    int32_t at = 0;
    while (locks[at] != lock) ++at;
    std::memmove(&locks[at], &locks[at + 1],
                 sizeof(RWLock *) * static_cast<size_t>(list.size - at - 1));
    if (--list.size < 2) list = List{};
  }
}

// A cycle of lists of distinct threads, list i and list i+1 (and the last
// and the first) sharing lock i, all the locks distinct.
int32_t cycleLists[kMaxLists + 1];
RWLock *cycleLocks[kMaxLists + 1];
int32_t cycleLength;
long searchSteps;

bool ExtendListCycle(int32_t depth) {
  const List &current = lists[cycleLists[depth]];
  for (int32_t k = 0; k < current.size; ++k) {
    RWLock *lock = listPool[current.start + k];
    if (--searchSteps <= 0) return false;
    bool used = false;
    for (int32_t i = 0; i < depth && !used; ++i) used = cycleLocks[i] == lock;
    if (used) continue;
    if (depth >= 1 && ListHas(lists[cycleLists[0]], lock)) {
      cycleLocks[depth] = lock;
      cycleLength = depth + 1;
      return true;
    }
    if (depth + 1 >= kMaxLists) continue;
    for (int32_t next = 0; next < listsUsed; ++next) {
      const List &candidate = lists[next];
      if (candidate.serial == 0) continue;
      bool sameThread = false;
      for (int32_t i = 0; i <= depth && !sameThread; ++i)
        sameThread = lists[cycleLists[i]].serial == candidate.serial;
      if (sameThread || !ListHas(candidate, lock)) continue;
      cycleLists[depth + 1] = next;
      cycleLocks[depth] = lock;
      if (ExtendListCycle(depth + 1)) return true;
    }
  }
  return false;
}

void AppendList(const List &list) {
  constexpr int32_t kShown = 8;
  Append("thread #%u's (", list.serial);
  for (int32_t i = 0; i < list.size && i < kShown; ++i) {
    if (i > 0) Append(", ");
    AppendLock(listPool[list.start + i]);
  }
  if (list.size > kShown) Append(", and %d more", list.size - kShown);
  Append(")");
}

void CheckLists(const ThreadState &t, int32_t slot) {
  cycleLists[0] = slot;
  searchSteps = kListSearchSteps;
  if (!ExtendListCycle(0)) return;
  Begin(RWLOCK_CHECK_ACQUIRE_WRITE_MANY, cycleLocks[0]);
  Append(
      "potential deadlock: the lists of multi-lock acquisitions in different threads form a "
      "cycle through distinct locks (each can claim one and wait for the next's): ");
  for (int32_t i = 0; i < cycleLength; ++i) {
    if (i > 0) Append(", ");
    AppendList(lists[cycleLists[i]]);
    Append(" shares ");
    AppendLock(cycleLocks[i]);
    Append(" with ");
    if (i + 1 < cycleLength)
      Append("the next");
    else
      Append("the first");
  }
  Stop(t);
}

// ---------------------------------------------------------------------------
// Threads inside a multi-lock acquisition, or waiting while they hold locks.

ThreadState *active[kMaxActive];

bool Claims(const ThreadState &t, const RWLock *lock) {
  for (int i = 0; i < t.holdCount; ++i)
    if (t.holds[i].lock == lock && t.holds[i].kind == kClaim &&
        t.holds[i].operation == RWLOCK_CHECK_ACQUIRE_WRITE_MANY)
      return true;
  return false;
}

// Whether `waiter` holds one entry of the acquisition that `runner` is making
// and waits for another: once the acquisition has claimed that one, each
// waits for the other.
bool HoldsOneWaitsForAnother(const ThreadState &waiter, const ThreadState &runner, RWLock **held,
                             RWLock **awaited) {
  for (int w = -1; w < waiter.holdCount; ++w) {
    RWLock *candidate = w < 0                            ? waiter.waitingFor
                        : waiter.holds[w].kind == kClaim ? waiter.holds[w].lock
                                                         : nullptr;
    if (candidate == nullptr || !Claims(runner, candidate)) continue;
    for (int h = 0; h < waiter.holdCount; ++h) {
      const Hold &hold = waiter.holds[h];
      if (hold.kind == kClaim || hold.lock == candidate || !Claims(runner, hold.lock)) continue;
      *held = hold.lock;
      *awaited = candidate;
      return true;
    }
  }
  return false;
}

void Register(ThreadState &t, int32_t operation) {
  for (int i = 0; i < kMaxActive; ++i) {
    ThreadState *other = active[i];
    if (other == nullptr) continue;
    RWLock *held = nullptr, *awaited = nullptr;
    if (HoldsOneWaitsForAnother(t, *other, &held, &awaited)) {
      Begin(operation, awaited);
      Append("potential deadlock: the calling thread holds ");
      AppendLock(held);
      Append(
          " and waits for this lock, both in the list of the multi-lock acquisition that thread "
          "#%u is making, which keeps its claims while it waits for the rest",
          other->serial);
      Stop(t);
    }
    if (HoldsOneWaitsForAnother(*other, t, &held, &awaited)) {
      Begin(operation, awaited);
      Append("potential deadlock: thread #%u holds ", other->serial);
      AppendLock(held);
      Append(
          " and waits for this lock, both in this call's list, which keeps its claims while it "
          "waits for the rest");
      Stop(t);
    }
  }
  for (int i = 0; i < kMaxActive; ++i) {
    if (active[i] == nullptr) {
      active[i] = &t;
      t.activeSlot = i + 1;
      return;
    }
  }
  // No room: this wait goes unchecked against acquisitions that start later.
}

void Unregister(ThreadState &t) {
  if (t.activeSlot != 0) active[t.activeSlot - 1] = nullptr;
  t.activeSlot = 0;
  t.waitingFor = nullptr;
}

// ---------------------------------------------------------------------------
// The checks of the single-lock operations.

bool IsWait(int32_t operation) {
  return operation == RWLOCK_CHECK_ACQUIRE_READ || operation == RWLOCK_CHECK_ACQUIRE_WRITE ||
         operation == RWLOCK_CHECK_UPGRADE || operation == RWLOCK_CHECK_UPGRADE_REPORT ||
         operation == RWLOCK_CHECK_KILL;
}

[[noreturn]] void SecondHold(const ThreadState &t, int32_t operation, RWLock *lock,
                             const Hold &first) {
  Begin(operation, lock);
  Append("a second hold on a lock the calling thread already holds (%s, by %s)",
         KindName(first.kind), NameOf(first.operation));
  Stop(t);
}

// Begins a wait for `lock`: the order edges, and the active table if the
// thread holds anything.
void BeginWait(ThreadState &t, int32_t operation, RWLock *lock) {
  if (NoteOrder(t, operation, lock)) CheckOrder(t, operation, lock);
  bool holdsOthers = false;
  for (int i = 0; i < t.holdCount && !holdsOthers; ++i) holdsOthers = t.holds[i].lock != lock;
  t.waitingFor = lock;
  if (holdsOthers) Register(t, operation);
}

// The caller's hold on `lock`, which it means to drop or change; stops the
// process if it has none of the kinds the operation needs.
Hold *HoldToDrop(ThreadState &t, int32_t operation, RWLock *lock) {
  Hold *hold = FindHold(t, lock);
  const bool wantsRead =
      operation == RWLOCK_CHECK_RELEASE_READ || operation == RWLOCK_CHECK_UPGRADE ||
      operation == RWLOCK_CHECK_UPGRADE_REPORT || operation == RWLOCK_CHECK_TRY_UPGRADE;
  const bool wantsWrite =
      operation == RWLOCK_CHECK_RELEASE_WRITE || operation == RWLOCK_CHECK_DOWNGRADE;
  if (hold != nullptr && hold->kind == kRead && !wantsWrite) return hold;
  if (hold != nullptr && hold->kind == kWrite && !wantsRead) return hold;
  Begin(operation, lock);
  if (wantsRead && operation != RWLOCK_CHECK_RELEASE_READ)
    Append("an upgrade needs exactly one read hold on the lock, and ");
  else if (wantsRead)
    Append("no read hold to drop: ");
  else if (wantsWrite)
    Append("no write hold to %s: ",
           operation == RWLOCK_CHECK_DOWNGRADE ? "turn into a read hold" : "drop");
  else
    Append("no hold to drop: ");
  if (hold == nullptr)
    Append("the calling thread has no hold on it");
  else
    Append("the calling thread holds it for %s (%s)", hold->kind == kWrite ? "writing" : "reading",
           NameOf(hold->operation));
  Stop(t);
}

void ForgetLock(RWLock *lock) {
  RemoveEdgesOf(lock);
  RemoveFromLists(lock);
}

void Init(ThreadState &t, RWLock *lock) {
  LockRecord *record = FindRecord(lock);
  Hold *own = FindHold(t, lock);
  const uint32_t ownHolds = own != nullptr && own->kind != kClaim ? 1 : 0;
  if (record != nullptr && record->holds > ownHolds) {
    Begin(RWLOCK_CHECK_INIT, lock);
    Append("the lock is held by another thread (%u hold%s", record->holds - ownHolds,
           record->holds - ownHolds == 1 ? "" : "s");
    if (record->lastHolder != t.serial)
      Append(", the latest taken by thread #%u", record->lastHolder);
    Append("); only a lock that no other thread uses, or a retired one, may be initialized");
    Stop(t);
  }
  // The caller's own hold goes with the reset.
  if (ownHolds != 0) {
    RemoveHold(t, own);
    UncountHold(lock);
    record = FindRecord(lock);
  }
  if (record != nullptr) {
    record->retired = false;
    Tidy(record);
  }
  ForgetLock(lock);
}

void CheckBefore(ThreadState &t, int32_t operation, RWLock *lock) {
  switch (operation) {
    case RWLOCK_CHECK_INIT:
      Init(t, lock);
      return;
    case RWLOCK_CHECK_TRY_ACQUIRE_READ:
    case RWLOCK_CHECK_TRY_ACQUIRE_WRITE:
      return;  // judged by their result
    case RWLOCK_CHECK_ACQUIRE_READ:
    case RWLOCK_CHECK_ACQUIRE_WRITE:
      if (const Hold *first = FindHold(t, lock)) SecondHold(t, operation, lock, *first);
      BeginWait(t, operation, lock);
      if (operation == RWLOCK_CHECK_ACQUIRE_WRITE) AddHold(t, operation, lock, kClaim);
      return;
    case RWLOCK_CHECK_RELEASE_READ:
    case RWLOCK_CHECK_RELEASE_WRITE:
    case RWLOCK_CHECK_RELEASE:
      RemoveHold(t, HoldToDrop(t, operation, lock));
      UncountHold(lock);
      return;
    case RWLOCK_CHECK_DOWNGRADE: {
      Hold *hold = HoldToDrop(t, operation, lock);
      hold->kind = kRead;
      hold->operation = RWLOCK_CHECK_DOWNGRADE;
      return;
    }
    case RWLOCK_CHECK_TRY_UPGRADE:
      (void)HoldToDrop(t, operation, lock);
      return;
    case RWLOCK_CHECK_UPGRADE:
    case RWLOCK_CHECK_UPGRADE_REPORT:
      (void)HoldToDrop(t, operation, lock);
      BeginWait(t, operation, lock);
      return;
    case RWLOCK_CHECK_KILL:
      if (const Hold *hold = FindHold(t, lock)) {
        Begin(operation, lock);
        Append(
            "retiring a lock that the calling thread holds (%s, by %s): it would wait for itself",
            KindName(hold->kind), NameOf(hold->operation));
        Stop(t);
      }
      BeginWait(t, operation, lock);
      return;
    default:
      return;
  }
}

void CheckAfter(ThreadState &t, int32_t operation, RWLock *lock, int32_t result) {
  if (IsWait(operation)) Unregister(t);
  switch (operation) {
    case RWLOCK_CHECK_TRY_ACQUIRE_READ:
    case RWLOCK_CHECK_TRY_ACQUIRE_WRITE:
      if (result == 0) return;
      if (const Hold *first = FindHold(t, lock)) SecondHold(t, operation, lock, *first);
      AddHold(t, operation, lock, operation == RWLOCK_CHECK_TRY_ACQUIRE_READ ? kRead : kWrite);
      CountHold(t, operation, lock);
      return;
    case RWLOCK_CHECK_ACQUIRE_READ:
      AddHold(t, operation, lock, kRead);
      CountHold(t, operation, lock);
      return;
    case RWLOCK_CHECK_ACQUIRE_WRITE: {
      Hold *claim = FindHold(t, lock);
      if (claim != nullptr) claim->kind = kWrite;
      CountHold(t, operation, lock);
      return;
    }
    case RWLOCK_CHECK_TRY_UPGRADE:
    case RWLOCK_CHECK_UPGRADE:
    case RWLOCK_CHECK_UPGRADE_REPORT:
      // Only a failed try keeps the read hold; RWLockUpgradeReport's 0 says
      // how the write hold was had, not that it was not.
      if (operation != RWLOCK_CHECK_TRY_UPGRADE || result != 0) {
        if (Hold *hold = FindHold(t, lock)) {
          // A claim: the upgrade gave up the read hold on the way, and the
          // write hold it now has is counted afresh.
          const bool claimed = hold->kind == kClaim;
          hold->kind = kWrite;
          hold->operation = static_cast<uint8_t>(operation);
          if (claimed) CountHold(t, operation, lock);
        }
      }
      return;
    case RWLOCK_CHECK_KILL:
      RecordOf(t, operation, lock)->retired = true;
      ForgetLock(lock);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// The multi-lock operations.

// The entries of one call, read from its arguments: after the count (listed
// form) or from the array they point to (array form).
class Entries {
 public:
  Entries(int32_t count, va_list arguments) : size_(count < 0 ? -int64_t{count} : count) {
    va_copy(arguments_, arguments);
    if (count < 0) array_ = va_arg(arguments_, RWLock *const *);
  }
  ~Entries() { va_end(arguments_); }
  Entries(const Entries &) = delete;
  Entries &operator=(const Entries &) = delete;
  int64_t size() const { return size_; }
  // Entries in order, one per call.
  RWLock *Next() { return array_ != nullptr ? array_[next_++] : va_arg(arguments_, RWLock *); }

 private:
  int64_t size_;
  int64_t next_ = 0;
  RWLock *const *array_ = nullptr;
  va_list arguments_;
};

struct Entry {
  RWLock *lock;
  int32_t position;
};
Entry entries[RWLOCK_MAX_MANY];
RWLock *sortedLocks[RWLOCK_MAX_MANY];

void SortEntries(int32_t size) {  // by address; insertion sort, at most 300
  for (int32_t i = 1; i < size; ++i) {
    const Entry entry = entries[i];
    int32_t j = i;
    for (; j > 0 && Precedes(entry.lock, entries[j - 1].lock); --j) entries[j] = entries[j - 1];
    entries[j] = entry;
  }
}

void BeginAcquireMany(ThreadState &t, Entries &list) {
  constexpr int32_t operation = RWLOCK_CHECK_ACQUIRE_WRITE_MANY;
  if (list.size() > RWLOCK_MAX_MANY) {
    messageLength = 0;
    Append("rwlock checked: RWLockAcquireWriteMany: %lld entries given, at most %d are allowed",
           static_cast<long long>(list.size()), RWLOCK_MAX_MANY);
    Stop(t);
  }
  int32_t size = 0;
  for (int32_t position = 0; position < list.size(); ++position) {
    RWLock *lock = list.Next();
    if (lock == nullptr) continue;
    if (const Hold *hold = FindHold(t, lock)) {
      Begin(operation, lock);
      Append("entry %d is a lock that the calling thread already holds (%s, by %s)", position,
             KindName(hold->kind), NameOf(hold->operation));
      Stop(t);
    }
    entries[size++] = Entry{lock, position};
  }
  SortEntries(size);
  for (int32_t i = 1; i < size; ++i) {
    if (entries[i].lock != entries[i - 1].lock) continue;
    const int32_t first = entries[i].position < entries[i - 1].position ? entries[i].position
                                                                        : entries[i - 1].position;
    const int32_t second = entries[i].position < entries[i - 1].position ? entries[i - 1].position
                                                                         : entries[i].position;
    Begin(operation, entries[i].lock);
    Append("listed twice, as entries %d and %d", first, second);
    Stop(t);
  }
  // Held locks come before every entry in the lock order; the entries among
  // themselves are taken in no order, which the lists below look after.
  for (int32_t i = 0; i < size; ++i)
    if (NoteOrder(t, operation, entries[i].lock)) CheckOrder(t, operation, entries[i].lock);
  for (int32_t i = 0; i < size; ++i) {
    sortedLocks[i] = entries[i].lock;
    AddHold(t, operation, entries[i].lock, kClaim);
  }
  if (size >= 2) {
    const int32_t slot = AddList(t.serial, sortedLocks, size);
    if (slot >= 0) CheckLists(t, slot);
  }
  if (size > 0) Register(t, operation);
}

void EndAcquireMany(ThreadState &t) {
  Unregister(t);
  for (int i = 0; i < t.holdCount; ++i) {
    Hold &hold = t.holds[i];
    if (hold.kind != kClaim || hold.operation != RWLOCK_CHECK_ACQUIRE_WRITE_MANY) continue;
    hold.kind = kWrite;
    CountHold(t, RWLOCK_CHECK_ACQUIRE_WRITE_MANY, hold.lock);
  }
}

void ReleaseMany(ThreadState &t, Entries &list) {
  constexpr int32_t operation = RWLOCK_CHECK_RELEASE_WRITE_MANY;
  for (int64_t position = 0; position < list.size(); ++position) {
    RWLock *lock = list.Next();
    if (lock == nullptr) continue;
    Hold *hold = FindHold(t, lock);
    if (hold == nullptr || hold->kind != kWrite) {
      Begin(operation, lock);
      Append("entry %lld: no write hold to drop: ", static_cast<long long>(position));
      if (hold == nullptr)
        Append("the calling thread has no hold on it");
      else
        Append("the calling thread holds it for reading (%s)", NameOf(hold->operation));
      Stop(t);
    }
    RemoveHold(t, hold);
    UncountHold(lock);
  }
}

}  // namespace

extern "C" {

void RWLockCheckBefore(int32_t operation, RWLock *lock) {
  ThreadState &t = Self();
  if (t.depth++ > 0) return;  // inside another operation of this thread
  const TablesLock tables;
  if (lock == nullptr) {
    Begin(operation, lock);
    Append("a null lock");
    Stop(t);
  }
  CheckBefore(t, operation, lock);
}

void RWLockCheckAfter(int32_t operation, RWLock *lock, int32_t result) {
  ThreadState &t = Self();
  if (--t.depth > 0) return;
  const TablesLock tables;
  CheckAfter(t, operation, lock, result);
}

void RWLockCheckUpgradeGivesUp(RWLock *lock) {
  ThreadState &t = Self();
  if (t.depth != 1) return;  // the upgrade runs inside another operation
  const TablesLock tables;
  Hold *hold = FindHold(t, lock);
  if (hold == nullptr || hold->kind != kRead) return;
  RemoveHold(t, hold);
  UncountHold(lock);
  AddHold(t, RWLOCK_CHECK_UPGRADE, lock, kClaim);
}

void RWLockCheckManyBefore(int32_t operation, int32_t count, va_list arguments) {
  if (count == 0) return;  // the operation returns at once, without its second hook
  ThreadState &t = Self();
  if (t.depth++ > 0) return;
  const TablesLock tables;
  Entries list(count, arguments);
  if (operation == RWLOCK_CHECK_ACQUIRE_WRITE_MANY)
    BeginAcquireMany(t, list);
  else
    ReleaseMany(t, list);
}

void RWLockCheckManyAfter(int32_t operation, int32_t count, va_list arguments) {
  (void)arguments;
  if (count == 0) return;
  ThreadState &t = Self();
  if (--t.depth > 0) return;
  const TablesLock tables;
  if (operation == RWLOCK_CHECK_ACQUIRE_WRITE_MANY) EndAcquireMany(t);
}

}  // extern "C"
