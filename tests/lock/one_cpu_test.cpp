// Every wait on one processor. Each case runs in a fresh process that pins
// itself to one CPU before its first RWLockInit, so the one-processor wait
// policy is chosen and a waiter and the holders it waits for take turns on
// that CPU: a wait that does not give the processor up starves the release
// it waits for. Holders and waiters are threads of their own; the watchdog
// ends a case that hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "rwlock/rwlock.h"
#include "rwlock/wait_policy.h"
#include "support/test_support.h"

namespace {

using namespace rwlock_test;

constexpr int kRounds = 20;
constexpr int kHolders = 8;

// Threads that each take a hold, say so, and drop it when told to.
class Holders {
 public:
  Holders(int count, std::function<void()> take, std::function<void()> drop) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, take, drop] {
        take();
        holding_.fetch_add(1);
        while (!drop_.load()) std::this_thread::yield();
        drop();
      });
    }
    WaitUntil([&] { return holding_.load() == count; });
  }
  void DropAll() {
    drop_.store(true);
    for (std::thread &t : threads_) t.join();
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<int> holding_{0};
  std::atomic<bool> drop_{false};
};

// One wait: holders take their holds, the waiter starts and is seen to
// yield (it is waiting), the holders drop theirs, and the waiter must
// return.
struct WaitCase {
  const char *what;
  int holders;
  void (*take)(RWLock *);
  void (*drop)(RWLock *);
  void (*wait)(RWLock *);  // the waiting operation
  void (*undo)(RWLock *);  // afterwards, by the waiter
};

void RunPinned(const WaitCase &c) {
  PinToOneCpu();
  static RWLock lock, other;
  RWLockInit(&lock);
  RWLockInit(&other);
  CHILD_CHECK(RWLockChosenSpinWait() == SpinWaitSingleCpu);
  Watchdog watchdog(c.what, std::chrono::seconds(10));
  for (int round = 0; round < kRounds; ++round) {
    Holders holders(
        c.holders, [&] { c.take(&lock); }, [&] { c.drop(&lock); });
    // The waiter undoes its own operation: a hold is dropped by the thread
    // that took it.
    Helper waiter([&] {
      c.wait(&lock);
      c.undo(&lock);
    });
    waiter.WaitUntilWaiting();
    CHILD_CHECK(!waiter.done());
    holders.DropAll();
    waiter.Join();
  }
  std::_Exit(0);
}

void Read(RWLock *l) { RWLockAcquireRead(l); }
void DropRead(RWLock *l) { RWLockReleaseRead(l); }
void Write(RWLock *l) { RWLockAcquireWrite(l); }
void DropWrite(RWLock *l) { RWLockReleaseWrite(l); }
void Kill(RWLock *l) { RWLockKill(l); }
void Revive(RWLock *l) { RWLockInit(l); }
void Many(RWLock *l) { RWLockAcquireWriteMany(2, (RWLock *)nullptr, l); }
void ReadThenUpgrade(RWLock *l) {
  RWLockAcquireRead(l);
  RWLockUpgrade(l);
}

TEST(OneCpuDeathTest, EveryWaitLetsTheHoldersRun) {
  const WaitCase cases[] = {
      {"Kill waits for read holds", kHolders, Read, DropRead, Kill, Revive},
      {"Kill waits for the write hold", 1, Write, DropWrite, Kill, Revive},
      {"AcquireWrite waits for read holds", kHolders, Read, DropRead, Write, DropWrite},
      {"AcquireWrite waits for a writer", 1, Write, DropWrite, Write, DropWrite},
      {"AcquireRead waits for a writer", 1, Write, DropWrite, Read, DropRead},
      {"Upgrade waits for the other read holds", kHolders, Read, DropRead, ReadThenUpgrade,
       DropWrite},
      {"AcquireWriteMany waits for read holds", kHolders, Read, DropRead, Many, DropWrite},
      {"AcquireRead waits at a retired lock", 1, Kill, Revive, Read, DropRead},
  };
  for (const WaitCase &c : cases) {
    EXPECT_EXIT(RunPinned(c), testing::ExitedWithCode(0), "") << c.what;
  }
}

}  // namespace
