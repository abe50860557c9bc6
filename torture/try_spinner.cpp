#include "torture/try_spinner.h"

#include <atomic>

#include "rwlock/rwlock.h"

namespace rwlock_torture {

void TrySpinner::Step() {
  const int lock = static_cast<int>(random_.Below(layout.locks));
  const bool write = random_.Below(4) == 0;
  if (!SpinToAcquire(write ? kTryAcquireWrite : kTryAcquireRead, lock)) return;
  uint64_t stamp = 0;
  if (write) {
    shadow_.WriteHeld(lock, &stamp);
  } else {
    shadow_.ReadHeld(lock, &stamp);
  }
  hold_.push_back(Hold{lock, write, stamp});
  PublishHolds(hold_);
  if (!write && random_.Below(2) == 0) Upgrade();
  Release();
}

bool TrySpinner::SpinToAcquire(int op, int lock) {
  RWLock *l = &subjects[lock].lock;
  Begin(op, lock);
  uint64_t calls = 0;
  for (;;) {
    const int32_t taken =
        op == kTryAcquireWrite ? RWLockTryAcquireWrite(l) : RWLockTryAcquireRead(l);
    ++calls;
    if (taken != 0) {
      End(op, calls);
      shadow_.CheckZeroOrOne(lock, op, taken);
      return true;
    }
    if (stopping.load(std::memory_order_relaxed)) {
      End(op, calls);
      return false;
    }
  }
}

// Upgrade and Release are not analysed for thread safety: they change and
// drop the hold that Step took through SpinToAcquire, kept in hold_, of a
// kind chosen at random; and a successful RWLockTryUpgrade's write hold is
// beyond what the analysis follows.
void TrySpinner::Upgrade() RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  Hold &h = hold_.front();
  RWLock *l = &subjects[h.lock].lock;
  // The shadow read hold ends before the first try, since the blocking
  // upgrade may give the read hold up.
  shadow_.BeforeReadRelease(h);
  Begin(kTryUpgrade, h.lock);
  int32_t converted = 0;
  uint64_t calls = 0;
  while (converted == 0 && calls < kUpgradeTries) {
    converted = RWLockTryUpgrade(l);
    ++calls;
  }
  End(kTryUpgrade, calls);
  shadow_.CheckZeroOrOne(h.lock, kTryUpgrade, converted);
  if (converted == 0) {
    shadow_.FailedTryUpgrade(h);
    Begin(kUpgrade, h.lock);
    RWLockUpgrade(l);
    End(kUpgrade);
  }
  h.stamp = shadow_.Upgraded(h, converted == 1);
  h.write = true;
  PublishHolds(hold_);
}

// Not analysed: see Upgrade.
void TrySpinner::Release() RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  const Hold h = hold_.front();
  RWLock *l = &subjects[h.lock].lock;
  const bool own = random_.Below(2) == 0;
  int op;
  if (h.write) {
    shadow_.BeforeWriteRelease(h);
    op = own ? kReleaseWrite : kReleaseAfterWrite;
  } else {
    shadow_.BeforeReadRelease(h);
    op = own ? kReleaseRead : kReleaseAfterRead;
  }
  Begin(op, h.lock);
  if (!own) {
    RWLockRelease(l);
  } else if (h.write) {
    RWLockReleaseWrite(l);
  } else {
    RWLockReleaseRead(l);
  }
  End(op);
  hold_.clear();
  PublishHolds(hold_);
}

}  // namespace rwlock_torture
