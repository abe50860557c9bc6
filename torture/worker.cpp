#include "torture/worker.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace rwlock_torture {

namespace {
constexpr int kArrayMost = 12;                  // most entries of an ordinary array call
constexpr bool kChecked = RWLOCK_CHECKED != 0;  // see "Checked build" in worker.h
}  // namespace

Worker::Worker(int index) : TortureThread(index) {}

void Worker::AddHold(int lock, bool write, uint64_t stamp) {
  Hold h{lock, write, stamp};
  holds_.insert(std::upper_bound(holds_.begin(), holds_.end(), h,
                                 [](const Hold &a, const Hold &b) { return a.lock < b.lock; }),
                h);
  PublishHolds(holds_);
}

void Worker::RemoveHold(size_t which) {
  holds_.erase(holds_.begin() + static_cast<std::ptrdiff_t>(which));
  PublishHolds(holds_);
  if (groupTurn_ >= 0 && !HoldsGroupLock()) GiveBackGroupTurn();
}

bool Worker::HoldsGroupLock() const {
  for (const Hold &h : holds_)
    if (layout.IsGroupLock(h.lock)) return true;
  return false;
}

bool Worker::HoldsGroupWrite() const {
  if (groupTurn_ < 0) return false;
  for (const Hold &h : holds_)
    if (layout.IsGroupLock(h.lock) && h.write) return true;
  return false;
}

int Worker::HighestHeld() const { return holds_.empty() ? -1 : holds_.back().lock; }

// Whether the thread may wait at `lock` (which it holds) in an upgrade: it
// is the highest lock held, and either the only hold or every hold is on a
// nested lock.
bool Worker::MayWaitAt(int lock) const {
  if (lock != HighestHeld()) return false;
  return holds_.size() == 1 || !HoldsGroupLock();
}

void Worker::GiveBackGroupTurn() {
  groupTurns[groupTurn_].taken.store(0, std::memory_order_relaxed);
  groupTurn_ = -1;
}

// Holds last across a yield now and then, so that on few processors other
// threads run, and wait, while they are held.
void Worker::MaybeYieldHolding() {
  if (random_.Below(8) == 0) std::this_thread::yield();
}

// Drops every hold, by the same choices as a step that does nothing else.
void Worker::Drain() {
  draining_ = true;
  while (!holds_.empty()) {
    if (HoldsGroupWrite() && random_.Below(2) == 0) {
      MultiRelease();
      continue;
    }
    const size_t which = random_.Below(static_cast<uint32_t>(holds_.size()));
    if (holds_[which].write) {
      ActOnWrite(which);
    } else {
      ActOnRead(which);
    }
  }
}

void Worker::Step() {
  if (holds_.empty()) {
    StepIdle();
  } else {
    StepHolding();
  }
}

void Worker::StepIdle() {
  const uint32_t pick = random_.Below(100);
  if (options.retire && pick < 2) {
    RetireAndRevive(static_cast<int>(random_.Below(layout.locks)));
  } else if (pick < 14) {
    MultiAcquire(static_cast<int>(random_.Below(layout.groups)));
  } else {
    Acquire(static_cast<int>(random_.Below(layout.locks)), random_.Below(4));
  }
}

void Worker::StepHolding() {
  const uint32_t pick = random_.Below(100);
  const bool nestedOnly = !HoldsGroupLock();
  const int above = HighestHeld() + 1;
  if (pick < 20 && nestedOnly && static_cast<int>(holds_.size()) < kMaxNested &&
      above < layout.nested) {
    Acquire(above + static_cast<int>(random_.Below(layout.nested - above)), random_.Below(4));
    return;
  }
  if (pick >= 20 && pick < 28 && nestedOnly && holds_.size() == 1) {
    MultiAcquire(static_cast<int>(random_.Below(layout.groups)));
    return;
  }
  if (HoldsGroupWrite() && random_.Below(2) == 0) {
    MultiRelease();
    return;
  }
  const size_t which = random_.Below(static_cast<uint32_t>(holds_.size()));
  MaybeYieldHolding();
  if (holds_[which].write) {
    ActOnWrite(which);
  } else {
    ActOnRead(which);
  }
}

// Takes a new hold on `lock`, by one of four forms; a try that fails is
// followed by the blocking form.
//
// Acquire, ActOnRead and ActOnWrite are not analysed for thread safety: the
// thread's holds live in holds_ from one step to another, each taken by one
// function and changed or dropped by another, of a kind chosen at random.
void Worker::Acquire(int lock, uint32_t form) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  RWLock *l = &subjects[lock].lock;
  uint64_t stamp = 0;
  const bool write = form % 2 == 1;
  if (form >= 2) {
    const int op = write ? kTryAcquireWrite : kTryAcquireRead;
    Begin(op, lock);
    const int32_t taken = write ? RWLockTryAcquireWrite(l) : RWLockTryAcquireRead(l);
    End(op);
    shadow_.CheckZeroOrOne(lock, op, taken);
    if (taken) {
      if (write) {
        shadow_.WriteHeld(lock, &stamp);
      } else {
        shadow_.ReadHeld(lock, &stamp);
      }
      AddHold(lock, write, stamp);
      return;
    }
  }
  const int op = write ? kAcquireWrite : kAcquireRead;
  Begin(op, lock);
  if (write) {
    RWLockAcquireWrite(l);
  } else {
    RWLockAcquireRead(l);
  }
  End(op);
  if (write) {
    shadow_.WriteHeld(lock, &stamp);
  } else {
    shadow_.ReadHeld(lock, &stamp);
  }
  AddHold(lock, write, stamp);
}

// Not analysed: drops or upgrades a read hold of holds_ (see Acquire).
void Worker::ActOnRead(size_t which) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  const Hold h = holds_[which];
  RWLock *l = &subjects[h.lock].lock;
  const bool mayUpgrade = MayWaitAt(h.lock) && !draining_;
  const uint32_t pick = random_.Below(mayUpgrade ? 5 : 2);
  if (pick < 2) {
    shadow_.BeforeReadRelease(h);
    const int op = pick == 0 ? kReleaseRead : kReleaseAfterRead;
    Begin(op, h.lock);
    if (pick == 0) {
      RWLockReleaseRead(l);
    } else {
      RWLockRelease(l);
    }
    End(op);
    RemoveHold(which);
    return;
  }
  // An upgrade: the shadow read hold ends before the call, since the call
  // may give the read hold up.
  shadow_.BeforeReadRelease(h);
  bool kept = false;  // whether the read hold was kept throughout
  if (pick == 2) {
    Begin(kTryUpgrade, h.lock);
    const int32_t converted = RWLockTryUpgrade(l);
    End(kTryUpgrade);
    shadow_.CheckZeroOrOne(h.lock, kTryUpgrade, converted);
    kept = converted == 1;
    if (!kept) {
      // Still a reader, lock unchanged; then the blocking form.
      shadow_.FailedTryUpgrade(h);
      Begin(kUpgrade, h.lock);
      RWLockUpgrade(l);
      End(kUpgrade);
    }
  } else if (pick == 3) {
    Begin(kUpgrade, h.lock);
    RWLockUpgrade(l);
    End(kUpgrade);
  } else {
    Begin(kUpgradeReport, h.lock);
    const int32_t report = RWLockUpgradeReport(l);
    End(kUpgradeReport);
    shadow_.CheckZeroOrOne(h.lock, kUpgradeReport, report);
    kept = report == 1;
  }
  holds_[which].write = true;
  holds_[which].stamp = shadow_.Upgraded(h, kept);
  PublishHolds(holds_);
}

// Not analysed: drops or downgrades a write hold of holds_ (see Acquire).
void Worker::ActOnWrite(size_t which) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  const Hold h = holds_[which];
  RWLock *l = &subjects[h.lock].lock;
  const uint32_t pick = random_.Below(5);
  if (pick == 2) {
    // Downgrade: the write hold becomes a read hold at once.
    shadow_.BeforeDowngrade(h);
    Begin(kDowngrade, h.lock);
    RWLockDowngrade(l);
    End(kDowngrade);
    shadow_.Downgraded(h);
    holds_[which].write = false;
    PublishHolds(holds_);
    return;
  }
  shadow_.BeforeWriteRelease(h);
  switch (pick) {
    case 0:
      Begin(kReleaseWrite, h.lock);
      RWLockReleaseWrite(l);
      End(kReleaseWrite);
      break;
    case 1:
      Begin(kReleaseAfterWrite, h.lock);
      RWLockRelease(l);
      End(kReleaseAfterWrite);
      break;
    case 3: {
      // The one lock among nulls, listed.
      RWLock *entries[3] = {nullptr, nullptr, nullptr};
      const int count = 1 + static_cast<int>(random_.Below(3));
      entries[random_.Below(count)] = l;
      Begin(kReleaseManyListed, h.lock);
      ReleaseListed(entries, count);
      End(kReleaseManyListed);
      break;
    }
    default: {
      RWLock *entries[4] = {nullptr, nullptr, nullptr, nullptr};
      const int count = 1 + static_cast<int>(random_.Below(4));
      entries[random_.Below(count)] = l;
      Begin(kReleaseManyArray, h.lock);
      RWLockReleaseWriteMany(-count, entries);
      End(kReleaseManyArray);
      break;
    }
  }
  RemoveHold(which);
}

// Takes the write hold on a random non-empty subset of the group's locks, in
// a random order, with nulls among them, by one call in either form. In the
// checked build only the group's owner takes more than one lock this way.
void Worker::MultiAcquire(int group) {
  Begin(kWaitGroupTurn, group);
  int32_t expected = 0;
  while (!groupTurns[group].taken.compare_exchange_weak(expected, 1, std::memory_order_relaxed)) {
    expected = 0;
    std::this_thread::yield();
  }
  status_.op.store(kBetween, std::memory_order_relaxed);
  groupTurn_ = group;

  int chosen[kGroupSize];
  int count = 0;
  for (int lock = layout.GroupBegin(group); lock < layout.GroupEnd(group); ++lock)
    if (random_.Below(2) == 0) chosen[count++] = lock;
  if (count == 0) chosen[count++] = layout.GroupBegin(group);
  for (int i = count - 1; i > 0; --i) std::swap(chosen[i], chosen[random_.Below(i + 1)]);
  if (kChecked && group % options.threads != index_) count = 1;  // the group's owner lists more

  const bool listed = random_.Below(2) == 0;
  // Mostly a short list; now and then an array of the most entries allowed,
  // nearly all null.
  const bool longest = !listed && random_.Below(16) == 0;
  const int size = longest ? RWLOCK_MAX_MANY
                           : count + static_cast<int>(random_.Below(
                                         (listed ? kListedMost : kArrayMost) - count + 1));
  std::vector<RWLock *> entries(size, nullptr);
  // Spread the chosen locks over the entries, in their order.
  std::vector<int> positions(size);
  for (int i = 0; i < size; ++i) positions[i] = i;
  for (int i = 0; i < count; ++i)
    std::swap(positions[i], positions[i + random_.Below(static_cast<uint32_t>(size - i))]);
  std::sort(positions.begin(), positions.begin() + count);
  for (int i = 0; i < count; ++i) entries[positions[i]] = &subjects[chosen[i]].lock;

  const int op = listed ? kAcquireManyListed : kAcquireManyArray;
  Begin(op, group);
  if (listed) {
    AcquireListed(entries.data(), size);
  } else {
    RWLockAcquireWriteMany(-size, entries.data());
  }
  End(op);
  for (int i = 0; i < count; ++i) {
    uint64_t stamp = 0;
    shadow_.WriteHeld(chosen[i], &stamp);
    AddHold(chosen[i], true, stamp);
  }
}

// Drops every write hold the thread has on group locks (there is one at
// least) by one call in either form, in a random order, with nulls among
// them.
void Worker::MultiRelease() {
  std::vector<RWLock *> entries;
  std::vector<int> locks;
  for (const Hold &h : holds_)
    if (layout.IsGroupLock(h.lock) && h.write) locks.push_back(h.lock);
  for (size_t i = locks.size(); i > 1; --i)
    std::swap(locks[i - 1], locks[random_.Below(static_cast<uint32_t>(i))]);
  const bool listed = random_.Below(2) == 0;
  const int most = listed ? kListedMost : kArrayMost;
  for (int lock : locks) {
    while (static_cast<int>(entries.size()) < most - static_cast<int>(locks.size()) &&
           random_.Below(3) == 0)
      entries.push_back(nullptr);
    entries.push_back(&subjects[lock].lock);
  }
  for (size_t i = 0; i < holds_.size();) {
    if (layout.IsGroupLock(holds_[i].lock) && holds_[i].write) {
      shadow_.BeforeWriteRelease(holds_[i]);
      holds_.erase(holds_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  const int op = listed ? kReleaseManyListed : kReleaseManyArray;
  Begin(op, locks[0]);
  if (listed) {
    ReleaseListed(entries.data(), static_cast<int>(entries.size()));
  } else {
    RWLockReleaseWriteMany(-static_cast<int32_t>(entries.size()), entries.data());
  }
  End(op);
  PublishHolds(holds_);
  if (groupTurn_ >= 0 && !HoldsGroupLock()) GiveBackGroupTurn();
}

void Worker::RetireAndRevive(int lock) {
  Subject &s = subjects[lock];
  Begin(kWaitRetireTurn, lock);
  int32_t expected = 0;
  while (!s.retireTurn.compare_exchange_weak(expected, 1, std::memory_order_relaxed)) {
    expected = 0;
    std::this_thread::yield();
  }
  Begin(kKill, lock);
  RWLockKill(&s.lock);
  End(kKill);
  shadow_.Retired(lock);
  for (uint32_t n = 1 + random_.Below(4); n > 0; --n) std::this_thread::yield();
  Begin(kInit, lock);
  RWLockInit(&s.lock);
  End(kInit);
  s.retireTurn.store(0, std::memory_order_relaxed);
}

}  // namespace rwlock_torture
