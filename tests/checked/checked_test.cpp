// The checked build (RWLOCK_CHECKED): every breach of the calling rules it
// can see, every lock order that can deadlock and every cycle of waiting
// threads stops the process with a report whose first line names the
// operation, the lock and what was wrong, and whose next lines say what the
// calling thread holds. Each breach runs in a fresh process; the clean
// patterns run here and must pass without a word.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "rwlock/rwlock.h"
#include "rwlock/rwlock.hpp"
#include "support/test_support.h"

#if !RWLOCK_CHECKED
#error "checked_test is built only against the checked library"
#endif

namespace {

using namespace rwlock_test;

// Pieces of the expected messages (extended regular expressions).
#define LOCK "0x[0-9a-f]+"
#define THREAD "thread #[0-9]+"
#define AT(operation) "rwlock checked: " operation " on lock " LOCK ": "
#define IN_OPERATION "\n  " THREAD ", in [A-Za-z]+ on " LOCK "(, called from " LOCK ")?"
#define HOLDS_NOTHING IN_OPERATION ", holds nothing"
// The calling thread's first hold.
#define HOLDS(what) IN_OPERATION ", holds:\n    " LOCK " " what
// The start of a lock-order cycle report, and one of its links.
#define ORDER_CYCLE "potential deadlock: the lock order has a cycle"
#define ORDER(operation, thread)                                                                   \
  "\n    " LOCK " then " LOCK ", first by " operation " in thread #" thread "(, called from " LOCK \
  ")?"
#define ORDERS ".*\n  the cycle of lock orders:"
// The start of a report of waiting threads, and one of its links.
#define WAIT_CYCLE \
  "potential deadlock: a cycle of threads that each hold or claim a lock and wait for another"
#define WAITS ".*\n  the cycle of waits:"
#define WAIT(waiter, operation, how, holder, holdersOperation)                                  \
  "\n    thread #" waiter " waits in " operation " for " LOCK "(, called from " LOCK ")?; " how \
  " by thread #" holder " \\(" holdersOperation

RWLock a, b, c, x, y;

void InitAll() {
  for (RWLock *lock : {&a, &b, &c, &x, &y}) RWLockInit(lock);
}

// Runs `task` on a thread of its own, to its end.
void OnAnotherThread(const std::function<void()> &task) { std::thread(task).join(); }

// A read hold on `lock` taken by another thread, which keeps it (and lives)
// until the process stops: a thread that ended with it would be the breach.
void ReadHeldByAnotherThread(RWLock *lock) {
  static std::atomic<bool> holding{false};
  std::thread([lock] {
    RWLockAcquireRead(lock);
    holding.store(true);
    for (;;) std::this_thread::yield();
  }).detach();
  WaitUntil([] { return holding.load(); });
}

void WriteBoth(RWLock *first, RWLock *second) {
  RWLockAcquireWrite(first);
  RWLockAcquireWrite(second);
  RWLockReleaseWrite(second);
  RWLockReleaseWrite(first);
}

void ReadBoth(RWLock *first, RWLock *second) {
  RWLockAcquireRead(first);
  RWLockAcquireRead(second);
  RWLockRelease(second);
  RWLockRelease(first);
}

void AcquireThreeHundredAndOne() {
  static RWLock many[RWLOCK_MAX_MANY + 1];
  RWLock *entries[RWLOCK_MAX_MANY + 1];
  for (int i = 0; i <= RWLOCK_MAX_MANY; ++i) entries[i] = &many[i];
  RWLockAcquireWriteMany(-(RWLOCK_MAX_MANY + 1), entries);
}

// A thread holds an entry of a running multi-lock acquisition and waits for
// another entry: the acquisition has claimed b and waits for the read hold
// on a, which the main thread keeps while it waits for b.
void HoldOneEntryWaitForAnother() {
  RWLockAcquireRead(&a);
  Helper acquirer([] { RWLockAcquireWriteMany(2, &a, &b); });
  acquirer.WaitUntilWaiting();
  RWLockAcquireRead(&b);
}

// The same, seen from the acquisition that starts while the other thread
// already waits.
void AcquisitionStartsWhileAnEntryHolderWaits() {
  RWLockAcquireWrite(&b);
  Helper waiter([] {
    RWLockAcquireRead(&a);
    RWLockAcquireRead(&b);
  });
  waiter.WaitUntilWaiting();
  Helper acquirer([] { RWLockAcquireWriteMany(2, &a, &b); });
  acquirer.Join();
}

// The chain as it forms: the acquisition (a, b) claims both and waits for
// the read hold on a, which the main thread keeps while it waits for c,
// which T2 holds while it waits for b. Every thread keeps one lock order
// (a, c, b), and no thread holds one entry while it waits for another.
void AChainOfWaitsCloses() {
  RWLockAcquireRead(&a);
  std::atomic<bool> holdsC{false}, claimed{false};
  Helper t2([&] {
    RWLockAcquireWrite(&c);
    holdsC.store(true);
    WaitUntil([&] { return claimed.load(); });
    RWLockAcquireRead(&b);
  });
  WaitUntil([&] { return holdsC.load(); });
  Helper acquisition([] { RWLockAcquireWriteMany(2, &a, &b); });
  acquisition.WaitUntilWaiting();
  claimed.store(true);
  t2.WaitUntilWaiting();
  RWLockAcquireWrite(&c);
}

// Ten thousand lock orders, then one that closes a cycle with the first.
void AnInversionAfterManyOrders() {
  constexpr int kPairs = 10000;
  std::vector<RWLock> locks(2 * kPairs);
  for (RWLock &lock : locks) RWLockInit(&lock);
  for (int i = 0; i < kPairs; ++i) WriteBoth(&locks[2 * i], &locks[2 * i + 1]);
  WriteBoth(&locks[1], &locks[0]);
}

// Rule 1 of the multi-lock rules, behind a crowd: one thread first makes
// 2,000 lists of 101 locks that all share `journal`, then (p, q); another
// makes (journal, p, q), which shares p and q with it. The journal has the
// lowest address, so a search that starts at it meets the crowd first.
void AListCycleBehindTwoThousandLists() {
  constexpr int kLists = 2000, kEach = 100;
  static RWLock rows[3 + kLists + kEach];
  RWLock *journal = &rows[0], *p = &rows[1], *q = &rows[2];
  for (RWLock &row : rows) RWLockInit(&row);
  OnAnotherThread([&] {
    RWLock *list[kEach + 1];
    list[0] = journal;
    for (int i = 0; i < kLists; ++i) {
      for (int k = 0; k < kEach; ++k) list[k + 1] = &rows[3 + i + k];
      RWLockAcquireWriteMany(-(kEach + 1), list);
      RWLockReleaseWriteMany(-(kEach + 1), list);
    }
    RWLockAcquireWriteMany(2, p, q);
    RWLockReleaseWriteMany(2, p, q);
  });
  OnAnotherThread([&] {
    RWLockAcquireWriteMany(3, journal, p, q);
    RWLockReleaseWriteMany(3, journal, p, q);
  });
}

struct Breach {
  const char *what;
  std::function<void()> body;
  const char *message;
};

TEST(CheckedDeathTest, EachBreachStopsTheProcessWithOneMessage) {
  const Breach breaches[] = {
      // Dropping a hold the thread does not have.
      {"ReleaseRead without a hold", [] { RWLockReleaseRead(&a); },
       AT("RWLockReleaseRead") "no read hold to drop: the calling thread has no hold on "
                               "it" HOLDS_NOTHING},
      {"ReleaseRead by the writer",
       [] {
         RWLockAcquireWrite(&a);
         RWLockReleaseRead(&a);
       },
       AT("RWLockReleaseRead") "no read hold to drop: the calling thread holds it for writing "
                               "\\(RWLockAcquireWrite\\)" HOLDS("write, by RWLockAcquireWrite")},
      {"ReleaseWrite by a reader",
       [] {
         RWLockAcquireRead(&a);
         RWLockReleaseWrite(&a);
       },
       AT("RWLockReleaseWrite") "no write hold to drop: the calling thread holds it for reading "
                                "\\(RWLockAcquireRead\\)"},
      {"ReleaseWrite without a hold", [] { RWLockReleaseWrite(&a); },
       AT("RWLockReleaseWrite") "no write hold to drop: the calling thread has no hold on "
                                "it" HOLDS_NOTHING},
      {"Downgrade by a reader",
       [] {
         RWLockAcquireRead(&a);
         RWLockDowngrade(&a);
       },
       AT("RWLockDowngrade") "no write hold to turn into a read hold: the calling thread holds it "
                             "for reading"},
      // An assertion that the calling thread holds the lock.
      {"AssertHeld without a hold", [] { RWLockAssertHeld(&a); },
       AT("RWLockAssertHeld") "the calling thread does not hold the lock" HOLDS_NOTHING},
      {"AssertHeld under a read hold",
       [] {
         RWLockAcquireRead(&a);
         RWLockAssertHeld(&a);
       },
       AT("RWLockAssertHeld") "the calling thread holds a read hold on the lock, by "
                              "RWLockAcquireRead, where a write hold was asserted"},
      {"AssertReaderHeld on a hold another thread took",
       [] {
         ReadHeldByAnotherThread(&a);
         RWLockAssertReaderHeld(&a);
       },
       AT("RWLockAssertReaderHeld") "the calling thread does not hold the lock" HOLDS_NOTHING},
      {"assert_shared_held on a mutex not held",
       [] {
         rwlock::SharedSpinMutex mutex;
         mutex.assert_shared_held();
       },
       AT("RWLockAssertReaderHeld") "the calling thread does not hold the lock"},
      {"Release without a hold", [] { RWLockRelease(&a); },
       AT("RWLockRelease") "no hold to drop: the calling thread has no hold on it" HOLDS_NOTHING},
      {"Release of a hold that another thread took",
       [] {
         ReadHeldByAnotherThread(&a);
         RWLockRelease(&a);
       },
       AT("RWLockRelease") "no hold to drop: the calling thread has no hold on it" HOLDS_NOTHING},
      {"ReleaseWriteMany of a lock not held for writing",
       [] {
         RWLockAcquireWrite(&a);
         RWLockAcquireRead(&b);
         RWLockReleaseWriteMany(2, &a, &b);
       },
       AT("RWLockReleaseWriteMany") "entry 1: no write hold to drop: the calling thread holds it "
                                    "for reading \\(RWLockAcquireRead\\)" HOLDS(
                                        "read, by RWLockAcquireRead")},

      {"a report shows the latest 24 holds",
       [] {
         static RWLock held[30];
         for (RWLock &lock : held) {
           RWLockInit(&lock);
           RWLockAcquireWrite(&lock);
         }
         RWLockReleaseRead(&a);
       },
       AT("RWLockReleaseRead") "no read hold to drop: .*, holds:\n    6 earlier ones, then\n   "
                               " " LOCK " write[^\n]*(\n    " LOCK " write[^\n]*){23}\n$"},

      // Upgrades without exactly one read hold.
      {"Upgrade without a hold", [] { RWLockUpgrade(&a); },
       AT("RWLockUpgrade") "an upgrade needs exactly one read hold on the lock, and the calling "
                           "thread has no hold on it" HOLDS_NOTHING},
      {"Upgrade by the writer",
       [] {
         RWLockAcquireWrite(&a);
         RWLockUpgrade(&a);
       },
       AT("RWLockUpgrade") "an upgrade needs exactly one read hold on the lock, and the calling "
                           "thread holds it for writing"},
      {"UpgradeReport without a hold", [] { (void)RWLockUpgradeReport(&a); },
       AT("RWLockUpgradeReport") "an upgrade needs exactly one read hold"},
      {"TryUpgrade by the writer",
       [] {
         RWLockAcquireWrite(&a);
         (void)RWLockTryUpgrade(&a);
       },
       AT("RWLockTryUpgrade") "an upgrade needs exactly one read hold on the lock, and the calling "
                              "thread holds it for writing"},

      // A second hold on a lock the thread holds.
      {"read twice",
       [] {
         RWLockAcquireRead(&a);
         RWLockAcquireRead(&a);
       },
       AT("RWLockAcquireRead") "a second hold on a lock the calling thread already holds \\(read, "
                               "by RWLockAcquireRead, called from " LOCK "\\)"},
      {"write while reading",
       [] {
         RWLockAcquireRead(&a);
         RWLockAcquireWrite(&a);
       },
       AT("RWLockAcquireWrite") "a second hold on a lock the calling thread already holds "
                                "\\(read, by RWLockAcquireRead"},
      {"write twice",
       [] {
         RWLockAcquireWrite(&a);
         RWLockAcquireWrite(&a);
       },
       AT("RWLockAcquireWrite") "a second hold on a lock the calling thread already holds "
                                "\\(write, by RWLockAcquireWrite"},
      {"read while writing",
       [] {
         RWLockAcquireWrite(&a);
         RWLockAcquireRead(&a);
       },
       AT("RWLockAcquireRead") "a second hold"},
      {"a try that succeeds is a second hold too",
       [] {
         RWLockAcquireRead(&a);
         (void)RWLockTryAcquireRead(&a);
       },
       AT("RWLockTryAcquireRead") "a second hold on a lock the calling thread already holds "
                                  "\\(read, by RWLockAcquireRead"},
      {"a read hold from a downgrade counts",
       [] {
         RWLockAcquireWrite(&a);
         RWLockDowngrade(&a);
         RWLockAcquireRead(&a);
       },
       AT("RWLockAcquireRead") "a second hold on a lock the calling thread already holds "
                               "\\(read, by RWLockDowngrade"},

      // Retiring and resetting.
      {"Kill by the holder",
       [] {
         RWLockAcquireRead(&a);
         RWLockKill(&a);
       },
       AT("RWLockKill") "retiring a lock that the calling thread holds \\(read, by "
                        "RWLockAcquireRead\\): it would wait for itself"},
      {"Init of a lock another thread holds",
       [] {
         std::atomic<bool> holding{false};
         std::thread holder([&] {
           RWLockAcquireWrite(&a);
           holding.store(true);
           for (;;) std::this_thread::yield();  // keeps it until the process stops
         });
         holder.detach();
         WaitUntil([&] { return holding.load(); });
         RWLockInit(&a);
       },
       AT("RWLockInit") "the lock is in use by another thread: " THREAD " holds it for writing "
                        "\\(RWLockAcquireWrite, called from " LOCK "\\); only a lock that no "
                        "other thread uses, or a retired one, may be initialized" HOLDS_NOTHING},

      {"Init while another thread waits in RWLockAcquireWrite",
       [] {
         RWLockAcquireRead(&a);
         Helper writer([] { RWLockAcquireWrite(&a); });  // claims a, waits for the read hold
         writer.WaitUntilWaiting();
         RWLockInit(&a);  // would wipe the claim
       },
       AT("RWLockInit") "the lock is in use by another thread: thread #2 waits for it with a "
                        "claim \\(RWLockAcquireWrite, called from " LOCK "\\); only a lock "
                        "that no other thread uses, or a retired one, may be "
                        "initialized" HOLDS_NOTHING},
      {"Init of a lock that a running multi-lock acquisition has claimed",
       [] {
         RWLockAcquireRead(&b);
         Helper acquisition([] { RWLockAcquireWriteMany(2, &a, &b); });
         acquisition.WaitUntilWaiting();  // a claimed and taken, b claimed
         RWLockInit(&a);
       },
       AT("RWLockInit") "the lock is in use by another thread: thread #2 has claimed it in a "
                        "running call \\(RWLockAcquireWriteMany, called from " LOCK
                        "\\); only a lock.*" HOLDS("read, by RWLockAcquireRead")},
      {"Forget of a lock the caller holds",
       [] {
         RWLockAcquireRead(&a);
         RWLockForget(&a);
       },
       AT("RWLockForget") "the memory of a lock that the calling thread holds \\(read, by "
                          "RWLockAcquireRead\\) goes away"},
      {"a mutex destroyed while another thread holds it",
       [] {
         auto *mutex = new rwlock::SharedSpinMutex;
         std::atomic<bool> holding{false};
         std::thread holder([&] {
           mutex->lock();
           holding.store(true);
           for (;;) std::this_thread::yield();  // keeps it until the process stops
         });
         holder.detach();
         WaitUntil([&] { return holding.load(); });
         delete mutex;
       },
       AT("RWLockForget") "the lock is in use by another thread: thread #2 holds it for writing "
                          "\\(RWLockAcquireWrite, called from " LOCK "\\); a lock's memory "
                          "may go only while no thread holds, claims or waits at it" HOLDS_NOTHING},

      {"RWLockForget while a reader waits at a retired lock's guard",
       [] {
         RWLockKill(&a);
         Helper reader([] { RWLockAcquireRead(&a); });
         reader.WaitUntilWaiting();
         RWLockForget(&a);
       },
       AT("RWLockForget") "the lock is in use by another thread: thread #2 waits for it "
                          "\\(RWLockAcquireRead, called from " LOCK "\\); a lock's memory "
                          "may go only while no thread holds, claims or waits at it" HOLDS_NOTHING},
      {"RWLockForget while a try waits at a retired lock's guard",
       [] {
         RWLockKill(&a);
         Helper trier([] { (void)RWLockTryAcquireWrite(&a); });
         trier.WaitUntilWaiting();
         RWLockForget(&a);
       },
       AT("RWLockForget") "the lock is in use by another thread: thread #2 waits at its guard "
                          "\\(RWLockTryAcquireWrite, called from " LOCK "\\)"},
      {"a mutex destroyed while a reader waits at its guard",
       [] {
         auto *mutex = new rwlock::SharedSpinMutex;
         RWLockKill(mutex->native_handle());
         Helper reader([mutex] { mutex->lock_shared(); });
         reader.WaitUntilWaiting();
         delete mutex;
       },
       AT("RWLockForget") "the lock is in use by another thread: thread #2 waits for it "
                          "\\(RWLockAcquireRead, called from " LOCK "\\)"},
      // A thread that ends holding a lock leaves it held for good.
      {"a thread that ends holding a read hold",
       [] { OnAnotherThread([] { RWLockAcquireRead(&a); }); },
       "rwlock checked: thread #2 ended holding lock " LOCK " \\(read, by RWLockAcquireRead, "
       "called from " LOCK "\\): a hold that no other thread may drop; whoever waits for it "
       "waits for ever\n  thread #2, at its end, holds:\n    " LOCK " read, by RWLockAcquireRead"},
      {"a thread that ends holding a multi-lock call's write holds",
       [] {
         OnAnotherThread([] {
           RWLockAcquireRead(&c);
           RWLockAcquireWriteMany(2, &a, &b);
           RWLockReleaseRead(&c);
         });
       },
       "rwlock checked: thread #2 ended holding lock " LOCK " \\(write, by "
       "RWLockAcquireWriteMany, called from " LOCK
       "\\).*\n  thread #2, at its end, holds:\n    " LOCK
       " write, by RWLockAcquireWriteMany.*\n    " LOCK " write, by RWLockAcquireWriteMany"
       "(, called from " LOCK ")?\n$"},

      // The C++ interface: the thread that unlocks must hold the mutex.
      {"unlock by another thread than the one that locked",
       [] {
         static rwlock::SharedSpinMutex mutex;
         mutex.lock();
         OnAnotherThread([] { mutex.unlock(); });
       },
       AT("RWLockReleaseWrite") "no write hold to drop: the calling thread has no hold on "
                                "it" HOLDS_NOTHING},
      {"unlock_shared by another thread than the one that locked",
       [] {
         static rwlock::SharedSpinMutex mutex;
         mutex.lock_shared();
         OnAnotherThread([] { mutex.unlock_shared(); });
       },
       AT("RWLockReleaseRead") "no read hold to drop: the calling thread has no hold on "
                               "it" HOLDS_NOTHING},

      // Multi-lock lists.
      {"a lock listed twice", [] { RWLockAcquireWriteMany(3, &a, &b, &a); },
       AT("RWLockAcquireWriteMany") "listed twice, as entries 0 and 2" HOLDS_NOTHING},
      {"a lock listed twice in the array form",
       [] {
         RWLock *list[4] = {&b, nullptr, &c, &c};
         RWLockAcquireWriteMany(-4, list);
       },
       AT("RWLockAcquireWriteMany") "listed twice, as entries 2 and 3"},
      {"more than 300 entries", AcquireThreeHundredAndOne,
       "rwlock checked: RWLockAcquireWriteMany: 301 entries given, at most 300 are "
       "allowed" HOLDS_NOTHING},
      {"an entry the caller holds",
       [] {
         RWLockAcquireRead(&b);
         RWLockAcquireWriteMany(2, &a, &b);
       },
       AT("RWLockAcquireWriteMany") "entry 1 is a lock that the calling thread already holds "
                                    "\\(read, by RWLockAcquireRead"},
  };
  for (const Breach &breach : breaches) {
    EXPECT_DEATH(
        {
          Watchdog watchdog(breach.what, std::chrono::seconds(20));
          InitAll();
          breach.body();
        },
        breach.message)
        << breach.what;
  }
}

#if !defined(_WIN32)
// A thread that drops its own read hold in a thread-specific value's
// destructor as it ends, after the checker's own record of the thread has
// seen the end: the hold is still the thread's, and dropping it is no
// breach. The key is made after the checker's (its first operation), so
// that its destructor runs after the checker's.
RWLock endLock;
void DropReadHold(void *lock) { RWLockReleaseRead(static_cast<RWLock *>(lock)); }

void ReadHoldDroppedAtThreadEnd() {
  RWLockInit(&endLock);
  pthread_key_t key;
  CHILD_CHECK(pthread_key_create(&key, DropReadHold) == 0);
  std::thread reader([key] {
    RWLockAcquireRead(&endLock);
    CHILD_CHECK(pthread_setspecific(key, &endLock) == 0);
  });
  reader.join();
  RWLockAcquireWrite(&endLock);  // the read hold is gone
  RWLockReleaseWrite(&endLock);
  std::_Exit(0);
}

TEST(CheckedDeathTest, AReadHoldDroppedAsItsThreadEndsIsNoBreach) {
  EXPECT_EXIT(
      {
        Watchdog watchdog("a read hold dropped at thread end", std::chrono::seconds(20));
        ReadHoldDroppedAtThreadEnd();
      },
      testing::ExitedWithCode(0), "");
}
#endif

#if !defined(_WIN32)
// Holds dropped by the thread's own destructors as it ends, in any order:
// a thread_local's destructor (which glibc runs before the thread-specific
// ones), and a thread-specific value's destructor that sets itself again
// and drops the hold only in the next round, after the checker's record has
// seen the thread's end whichever key's destructor ran first.
struct DropsAtEnd {
  RWLock *lock = nullptr;
  ~DropsAtEnd() {
    if (lock != nullptr) RWLockReleaseRead(lock);
  }
};
thread_local DropsAtEnd dropsAtEnd;

pthread_key_t laterKey;
void DropInTheNextRound(void *lock) {
  static thread_local bool again = false;
  if (!again) {
    again = true;
    CHILD_CHECK(pthread_setspecific(laterKey, lock) == 0);
    return;
  }
  RWLockReleaseRead(static_cast<RWLock *>(lock));
}

TEST(CheckedDeathTest, HoldsDroppedByTheThreadsOwnDestructorsAreNoBreach) {
  EXPECT_EXIT(
      {
        Watchdog watchdog("holds dropped by the thread's own destructors",
                          std::chrono::seconds(20));
        RWLockInit(&endLock);
        RWLockInit(&a);
        CHILD_CHECK(pthread_key_create(&laterKey, DropInTheNextRound) == 0);
        std::thread reader([] {
          RWLockAcquireRead(&endLock);
          dropsAtEnd.lock = &endLock;
          RWLockAcquireRead(&a);
          CHILD_CHECK(pthread_setspecific(laterKey, &a) == 0);
        });
        reader.join();
        for (RWLock *lock : {&endLock, &a}) {
          RWLockAcquireWrite(lock);  // the read holds are gone
          RWLockReleaseWrite(lock);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

// fork() while workers run checked operations all the time (threads made
// and ended, RWLockInit, new lock orders): the child finds the checker's
// locks free and knows only itself, so it may reset a lock that a worker of
// the parent holds, and its own threads come and go as in any process.
void ForkWhileWorkersRun() {
  static RWLock held, nested[64], reset[32], inChild[2];
  for (RWLock *lock : {&held, &inChild[0], &inChild[1]}) RWLockInit(lock);
  for (RWLock &lock : nested) RWLockInit(&lock);
  for (RWLock &lock : reset) RWLockInit(&lock);
  std::atomic<bool> stop{false}, holding{false};
  std::vector<std::thread> workers;
  workers.emplace_back([&] {
    RWLockAcquireRead(&held);
    holding.store(true);
    for (unsigned i = 0; !stop.load(); ++i) {
      RWLockAcquireWrite(&nested[i % 32]);
      RWLockAcquireRead(&nested[32 + (i * 7) % 32]);
      RWLockRelease(&nested[32 + (i * 7) % 32]);
      RWLockRelease(&nested[i % 32]);
    }
    RWLockReleaseRead(&held);
  });
  workers.emplace_back([&] {
    for (unsigned i = 0; !stop.load(); ++i) {
      std::thread([i] {
        RWLockInit(&reset[i % 32]);
        RWLockForget(&reset[(i + 1) % 32]);
      }).join();
    }
  });
  WaitUntil([&] { return holding.load(); });
  for (int round = 0; round < 100; ++round) {
    const pid_t child = fork();
    CHILD_CHECK(child >= 0);
    if (child == 0) {
      RWLockInit(&held);  // its reader is in the parent alone
      RWLockAcquireWrite(&held);
      RWLockAcquireWrite(&inChild[1]);
      RWLockAcquireRead(&inChild[0]);
      RWLockRelease(&inChild[0]);
      RWLockRelease(&inChild[1]);
      RWLockReleaseWrite(&held);
      std::thread([] {  // a thread of its own, in the same order
        RWLockAcquireRead(&inChild[1]);
        RWLockAcquireRead(&inChild[0]);
        RWLockRelease(&inChild[0]);
        RWLockRelease(&inChild[1]);
      })
          .join();
      std::_Exit(0);
    }
    int status = 0;
    CHILD_CHECK(waitpid(child, &status, 0) == child);
    CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop.store(true);
  for (std::thread &worker : workers) worker.join();
}

TEST(CheckedDeathTest, AChildOfForkKnowsOnlyItsOwnThread) {
  EXPECT_EXIT(
      {
        Watchdog watchdog("fork while workers run", std::chrono::seconds(60));
        ForkWhileWorkersRun();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

// A signal handler that takes a lock of its own, sent to a thread that runs
// lock operations all the time: a signal that lands while the thread is in
// the checker (which may hold its own locks) is reported; one that lands
// elsewhere is checked as usual.
RWLock handlerLock;
std::atomic<int> handled{0};
void TakeAndDrop(int) {
  RWLockAcquireWrite(&handlerLock);
  RWLockReleaseWrite(&handlerLock);
  handled.fetch_add(1);
}

// Sends SIGUSR1 to `target` `count` times, each after the last was handled.
void Signal(pthread_t target, int count) {
  for (int i = 0; i < count; ++i) {
    const int before = handled.load();
    CHILD_CHECK(pthread_kill(target, SIGUSR1) == 0);
    WaitUntil([&] { return handled.load() > before; });
  }
}

TEST(CheckedDeathTest, ALockOperationInASignalHandlerWhileTheCheckerIsBusy) {
  EXPECT_DEATH(
      {
        Watchdog watchdog("signals into the checker", std::chrono::seconds(60));
        RWLockInit(&handlerLock);
        RWLockInit(&a);
        CHILD_CHECK(signal(SIGUSR1, TakeAndDrop) != SIG_ERR);
        const pthread_t self = pthread_self();
        std::thread sender([self] { Signal(self, 1000000); });
        for (;;) {
          RWLockAcquireRead(&a);
          RWLockReleaseRead(&a);
        }
      },
      AT("RWLockAcquireWrite") "lock operation in a signal handler while the checker is busy\n  "
                               "thread #1, interrupted inside the checker\n$");
}

TEST(CheckedDeathTest, ALockOperationInASignalHandlerElsewhereIsChecked) {
  EXPECT_EXIT(
      {
        Watchdog watchdog("signals outside the checker", std::chrono::seconds(60));
        RWLockInit(&handlerLock);
        CHILD_CHECK(signal(SIGUSR1, TakeAndDrop) != SIG_ERR);
        const pthread_t self = pthread_self();
        std::atomic<bool> done{false};
        std::thread sender([self, &done] {
          Signal(self, 200);
          done.store(true);
        });
        while (!done.load()) {
        }
        sender.join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^$");
  // The handler's own breach is seen like any other.
  EXPECT_DEATH(
      {
        RWLockInit(&handlerLock);
        CHILD_CHECK(signal(SIGUSR1, TakeAndDrop) != SIG_ERR);
        RWLockAcquireRead(&handlerLock);
        CHILD_CHECK(raise(SIGUSR1) == 0);
      },
      AT("RWLockAcquireWrite") "a second hold on a lock the calling thread already holds");
}
#endif

TEST(CheckedDeathTest, ANullLockStopsEverySingleLockOperation) {
  struct Case {
    const char *operation;
    void (*call)(RWLock *);
  };
  const Case cases[] = {
      {"RWLockInit", RWLockInit},
      {"RWLockTryAcquireRead", [](RWLock *l) { (void)RWLockTryAcquireRead(l); }},
      {"RWLockAcquireRead", RWLockAcquireRead},
      {"RWLockReleaseRead", RWLockReleaseRead},
      {"RWLockTryAcquireWrite", [](RWLock *l) { (void)RWLockTryAcquireWrite(l); }},
      {"RWLockAcquireWrite", RWLockAcquireWrite},
      {"RWLockReleaseWrite", RWLockReleaseWrite},
      {"RWLockRelease", RWLockRelease},
      {"RWLockDowngrade", RWLockDowngrade},
      {"RWLockTryUpgrade", [](RWLock *l) { (void)RWLockTryUpgrade(l); }},
      {"RWLockUpgrade", RWLockUpgrade},
      {"RWLockUpgradeReport", [](RWLock *l) { (void)RWLockUpgradeReport(l); }},
      {"RWLockKill", RWLockKill},
  };
  for (const Case &c : cases) {
    RWLock *volatile none = nullptr;
    EXPECT_DEATH(c.call(none), std::string("rwlock checked: ") + c.operation +
                                   " on lock 0x0: a null lock" HOLDS_NOTHING)
        << c.operation;
  }
}

// Lock orders that can deadlock, made by threads that run one after the
// other and never meet.
TEST(CheckedDeathTest, LockOrderCyclesAreReportedBeforeTheyDeadlock) {
  const Breach cycles[] = {
      {"AB then BA",
       [] {
         OnAnotherThread([] { WriteBoth(&a, &b); });
         OnAnotherThread([] { WriteBoth(&b, &a); });
       },
       AT("RWLockAcquireWrite") ORDER_CYCLE "\n  thread #3, in RWLockAcquireWrite on " LOCK
                                ".*, holds:\n    " LOCK " write, by RWLockAcquireWrite" ORDERS
                                    ORDER("RWLockAcquireWrite", "3")
                                        ORDER("RWLockAcquireWrite", "2") "\n$"},
      {"read holds count like write holds",
       [] {
         OnAnotherThread([] { ReadBoth(&a, &b); });
         OnAnotherThread([] { ReadBoth(&b, &a); });
       },
       AT("RWLockAcquireRead") ORDER_CYCLE ORDERS ".*first by RWLockAcquireRead in thread #2"},
      {"a cycle of three, in three threads",
       [] {
         OnAnotherThread([] { WriteBoth(&a, &b); });
         OnAnotherThread([] { ReadBoth(&b, &c); });
         OnAnotherThread([] { WriteBoth(&c, &a); });
       },
       AT("RWLockAcquireWrite") ORDER_CYCLE ORDERS ORDER("RWLockAcquireWrite", "4")
                                    ORDER("RWLockAcquireWrite", "2") ORDER("RWLockAcquireRead", "3")},
      {"an upgrade waits like an acquisition",
       [] {
         OnAnotherThread([] {
           RWLockAcquireRead(&a);
           RWLockAcquireWrite(&b);
           RWLockUpgrade(&a);
         });
       },
       AT("RWLockUpgrade") ORDER_CYCLE ORDERS ORDER("RWLockUpgrade", "2")
                               ORDER("RWLockAcquireWrite", "2")},
      {"a kill waits like an acquisition",
       [] {
         OnAnotherThread([] { WriteBoth(&a, &b); });
         OnAnotherThread([] {
           RWLockAcquireWrite(&b);
           RWLockKill(&a);
         });
       },
       AT("RWLockKill") ORDER_CYCLE},
      {"held locks come before every entry of a multi-lock call",
       [] {
         OnAnotherThread([] {
           RWLockAcquireWrite(&c);
           RWLockAcquireWriteMany(2, &a, &b);
           RWLockReleaseWriteMany(3, &a, &b, &c);
         });
         OnAnotherThread([] { WriteBoth(&b, &c); });
       },
       AT("RWLockAcquireWrite") ORDER_CYCLE ORDERS ".*first by RWLockAcquireWriteMany in thread #2"},
      {"multi-lock holds nest like any others",
       [] {
         OnAnotherThread([] {
           RWLockAcquireWriteMany(2, &a, &b);
           RWLockAcquireWrite(&c);
           RWLockReleaseWriteMany(3, &a, &b, &c);
         });
         OnAnotherThread([] { WriteBoth(&c, &b); });
       },
       AT("RWLockAcquireWrite") "potential deadlock"},

      // Multi-lock lists of different threads whose shared locks form a cycle.
      {"two lists that share two locks",
       [] {
         OnAnotherThread([] {
           RWLockAcquireWriteMany(2, &a, &b);
           RWLockReleaseWriteMany(2, &a, &b);
         });
         OnAnotherThread([] {
           RWLockAcquireWriteMany(2, &b, &a);
           RWLockReleaseWriteMany(2, &b, &a);
         });
       },
       AT("RWLockAcquireWriteMany") "potential deadlock: the lists of multi-lock acquisitions in "
                                    "different threads form a cycle through distinct locks"},
      {"two lists that share two locks among others",
       [] {
         OnAnotherThread([] {
           RWLockAcquireWriteMany(3, &a, &x, &b);
           RWLockReleaseWriteMany(3, &a, &x, &b);
         });
         OnAnotherThread([] {
           RWLock *list[3] = {&b, &y, &a};
           RWLockAcquireWriteMany(-3, list);
           RWLockReleaseWriteMany(-3, list);
         });
       },
       AT("RWLockAcquireWriteMany") "potential deadlock: .*the cycle of lists:\n    thread #3's "
                                    "\\(.*\\) shares " LOCK " with the next\n    thread #2's "
                                    "\\(.*\\) shares " LOCK " with the first"},
      {"three lists, each pair sharing one lock",
       [] {
         OnAnotherThread([] {
           RWLockAcquireWriteMany(2, &a, &b);
           RWLockReleaseWriteMany(2, &a, &b);
         });
         OnAnotherThread([] {
           RWLockAcquireWriteMany(3, &b, &x, &c);
           RWLockReleaseWriteMany(3, &b, &x, &c);
         });
         OnAnotherThread([] {
           RWLockAcquireWriteMany(2, &c, &a);
           RWLockReleaseWriteMany(2, &c, &a);
         });
       },
       AT("RWLockAcquireWriteMany") "potential deadlock: the lists of multi-lock acquisitions in "
                                    "different threads form a cycle through distinct locks .*"
                                    "thread #4's .*thread #[23]'s .*thread #[23]'s "},

      {"two lists that share two locks, behind 2,000 lists that share a third",
       AListCycleBehindTwoThousandLists,
       AT("RWLockAcquireWriteMany") "potential deadlock: the lists of multi-lock acquisitions in "
                                    "different threads form a cycle through distinct locks "
                                    ".*the cycle of lists:\n    thread #3's \\(" LOCK ", " LOCK
                                    ", " LOCK "\\) shares " LOCK " with the next\n    thread "
                                    "#2's \\(" LOCK ", " LOCK "\\) shares " LOCK
                                    " with the first\n$"},

      // Cycles of waiting threads, as they form.
      {"a thread holds one entry of a running acquisition and waits for another",
       HoldOneEntryWaitForAnother,
       AT("RWLockAcquireRead") WAIT_CYCLE HOLDS("read, by RWLockAcquireRead") WAITS
           WAIT("1", "RWLockAcquireRead", "claimed", "2", "RWLockAcquireWriteMany")
               ".*" WAIT("2", "RWLockAcquireWriteMany", "held for reading", "1",
                         "RWLockAcquireRead")},
      {"an acquisition starts while a holder of one entry waits for another",
       AcquisitionStartsWhileAnEntryHolderWaits,
       AT("RWLockAcquireWriteMany") WAIT_CYCLE WAITS
           WAIT("3", "RWLockAcquireWriteMany", "held for reading", "2", "RWLockAcquireRead")
               ".*" WAIT("2", "RWLockAcquireRead", "claimed", "3", "RWLockAcquireWriteMany")},
      {"a chain through a multi-lock acquisition and two threads", AChainOfWaitsCloses,
       AT("RWLockAcquireWrite") WAIT_CYCLE HOLDS("read, by RWLockAcquireRead") WAITS
           WAIT("1", "RWLockAcquireWrite", "held for writing", "2", "RWLockAcquireWrite")
               ".*" WAIT("2", "RWLockAcquireRead", "claimed", "3", "RWLockAcquireWriteMany")
                   ".*" WAIT("3", "RWLockAcquireWriteMany", "held for reading", "1",
                             "RWLockAcquireRead")},
      {"names in the report",
       [] {
         RWLockName(&a, "accounts");
         RWLockName(&b, "audit log");
         OnAnotherThread([] { WriteBoth(&a, &b); });
         OnAnotherThread([] { WriteBoth(&b, &a); });
       },
       "rwlock checked: RWLockAcquireWrite on lock " LOCK " \"accounts\": " ORDER_CYCLE
       ".*\n    " LOCK " \"audit log\" write, by RWLockAcquireWrite" ORDERS "\n    " LOCK
       " \"audit log\" then " LOCK " \"accounts\", first by RWLockAcquireWrite in thread #3"},
      {"an inversion after many thousand orders", AnInversionAfterManyOrders,
       AT("RWLockAcquireWrite") ORDER_CYCLE ORDERS ORDER("RWLockAcquireWrite", "1")
           ORDER("RWLockAcquireWrite", "1") "\n$"},
  };
  for (const Breach &cycle : cycles) {
    EXPECT_DEATH(
        {
          Watchdog watchdog(cycle.what, std::chrono::seconds(20));
          InitAll();
          cycle.body();
        },
        cycle.message)
        << cycle.what;
  }
}

// ---------------------------------------------------------------------------
// Clean patterns: no report, in this process.

class CheckedClean : public testing::Test {
 protected:
  void SetUp() override {
    for (RWLock &lock : locks) RWLockInit(&lock);
  }
  RWLock locks[4]{};
  RWLock *const p = &locks[0];
  RWLock *const q = &locks[1];
  RWLock *const r = &locks[2];
  RWLock *const s = &locks[3];
  Watchdog watchdog{testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// The stress program's pattern: its three locks taken in one multi-lock
// call before any worker exists, then nested by the workers in another
// order (gate, then data, then log).
TEST_F(CheckedClean, TheStressProgramsPattern) {
  RWLock *const data = p, *const gate = q, *const log = r;
  RWLockAcquireWriteMany(3, data, gate, log);
  RWLockReleaseWriteMany(3, data, gate, log);
  RWLock *list[3] = {data, gate, log};
  RWLockAcquireWriteMany(-3, list);
  RWLockReleaseWriteMany(-3, list);
  const auto logLine = [log] {
    RWLockAcquireWrite(log);
    RWLockReleaseWrite(log);
  };
  RWLockAcquireWrite(gate);
  logLine();
  std::vector<std::thread> workers;
  std::atomic<int> atGate{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      RWLockAcquireRead(gate);
      atGate.fetch_add(1);
      for (int i = 0; i < 200; ++i) {
        logLine();
        if ((i + w) % 5 == 0) {
          RWLockAcquireRead(data);
          logLine();
          RWLockUpgrade(data);
          logLine();
          RWLockRelease(data);
        } else if ((i + w) % 3 == 0) {
          RWLockAcquireWrite(data);
          logLine();
          RWLockReleaseWrite(data);
        } else {
          RWLockAcquireRead(data);
          logLine();
          RWLockReleaseRead(data);
        }
      }
      RWLockReleaseRead(gate);
    });
  }
  RWLockReleaseWrite(gate);
  for (std::thread &worker : workers) worker.join();
  EXPECT_EQ(atGate.load(), 4);
  RWLockKill(gate);
  RWLockKill(data);
  RWLockKill(log);
}

// Any fixed order, read or write, in many threads at once.
TEST_F(CheckedClean, ConsistentNesting) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 300; ++i) {
        if ((i + t) % 2 == 0)
          RWLockAcquireRead(p);
        else
          RWLockAcquireWrite(p);
        RWLockAcquireRead(q);
        if ((i + t) % 3 == 0) {
          RWLockAcquireWrite(r);
          RWLockAcquireWrite(s);
          RWLockReleaseWriteMany(2, r, s);
        } else {
          RWLockAcquireWrite(s);
          RWLockRelease(s);
        }
        RWLockReleaseRead(q);
        RWLockRelease(p);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
}

// A thread that holds a lock waits at a retired one until another thread
// initializes it again.
TEST_F(CheckedClean, WaitingAtARetiredLock) {
  RWLockKill(q);
  Helper waiter([this] {
    RWLockAcquireWrite(p);
    RWLockAcquireRead(q);
    RWLockReleaseRead(q);
    RWLockReleaseWrite(p);
  });
  waiter.WaitUntilWaiting(3);
  EXPECT_FALSE(waiter.done());
  RWLockInit(q);
  waiter.Join();
  EXPECT_EQ(Look(q), kIdle);
}

// An upgrade that gives up its read hold holds nothing while it waits for
// the write hold, so the lock may be retired and initialized again around
// it: W claims p while U reads, U's upgrade gives up and waits, W drops
// its hold, and K's retirement races U's claim. Either may win; neither
// is a breach.
TEST_F(CheckedClean, AnUpgradeThatGaveUpWaitsLikeAWriter) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> reading{false}, upgrade{false}, drop{false};
    std::atomic<int32_t> kept{-1};
    Helper u([&] {
      RWLockAcquireRead(p);
      reading.store(true);
      WaitUntil([&] { return upgrade.load(); });
      kept.store(RWLockUpgradeReport(p));
      RWLockReleaseWrite(p);
    });
    WaitUntil([&] { return reading.load(); });
    Helper w([&] {
      RWLockAcquireWrite(p);
      WaitUntil([&] { return drop.load(); });
      RWLockReleaseWrite(p);
    });
    WaitUntil([&] { return Look(p) == Pending(1); });
    upgrade.store(true);
    WaitUntil([&] { return Look(p) == kWriting; });  // U gave up; W has the hold
    Helper k([&] { RWLockKill(p); });
    drop.store(true);
    w.Join();
    k.Join();  // retired, before U's claim or after U's release
    RWLockInit(p);
    u.Join();
    EXPECT_EQ(kept.load(), 0);
  }
  EXPECT_EQ(Look(p), kIdle);
}

// Tries that fail leave no hold; tries make no order (they never wait).
TEST_F(CheckedClean, FailingTriesAndTriesOutOfOrder) {
  RWLockAcquireRead(p);
  EXPECT_EQ(RWLockTryAcquireWrite(p), 0);
  RWLockAcquireRead(q);
  RWLockReleaseRead(q);
  RWLockRelease(p);

  RWLockAcquireWrite(p);
  EXPECT_EQ(RWLockTryAcquireRead(p), 0);
  EXPECT_EQ(RWLockTryAcquireWrite(p), 0);
  RWLockReleaseWrite(p);

  OnAnotherThread([this] { WriteBoth(p, q); });
  OnAnotherThread([this] {
    RWLockAcquireWrite(q);
    ASSERT_EQ(RWLockTryAcquireWrite(p), 1);  // out of order, but it never waited
    RWLockReleaseWrite(p);
    RWLockReleaseWrite(q);
  });
  // Another thread's try on a held lock fails, and is nothing to report.
  RWLockAcquireWrite(r);
  OnAnotherThread([this] { EXPECT_EQ(RWLockTryAcquireRead(r), 0); });
  RWLockReleaseWrite(r);
}

// One thread's lists in any order, and lists of other threads that share
// one lock with each other and with it.
TEST_F(CheckedClean, ListsThatShareOneLock) {
  RWLockAcquireWriteMany(2, p, q);
  RWLockReleaseWriteMany(2, p, q);
  RWLockAcquireWriteMany(2, q, p);  // the same thread, another order
  RWLockReleaseWriteMany(2, q, p);
  for (RWLock *other : {r, s}) {
    OnAnotherThread([this, other] {
      RWLockAcquireWriteMany(2, other, p);  // all share p
      RWLockReleaseWriteMany(2, other, p);
    });
  }
}

// (p, q), (q, r), (r, s), (s, t): each shares a lock with the next, and the
// chain closes no cycle.
TEST_F(CheckedClean, AChainOfListsClosesNoCycle) {
  RWLock t{};
  RWLockInit(&t);
  RWLock *const chain[][2] = {{p, q}, {q, r}, {r, s}, {s, &t}};
  for (RWLock *const *pair : chain) {
    OnAnotherThread([pair] {
      RWLockAcquireWriteMany(-2, pair);
      RWLockReleaseWriteMany(-2, pair);
    });
  }
}

// A reset or retired address starts afresh: its old orders and lists go.
TEST_F(CheckedClean, InitAndKillForgetALocksOrders) {
  OnAnotherThread([this] { WriteBoth(p, q); });
  RWLockInit(p);
  OnAnotherThread([this] { WriteBoth(q, p); });
  RWLockKill(q);
  RWLockInit(q);
  OnAnotherThread([this] { WriteBoth(p, q); });

  OnAnotherThread([this] {
    RWLockAcquireWriteMany(2, r, s);
    RWLockReleaseWriteMany(2, r, s);
  });
  RWLockInit(r);
  OnAnotherThread([this] {
    RWLockAcquireWriteMany(2, s, r);
    RWLockReleaseWriteMany(2, s, r);
  });
}

// Every way of taking, changing and dropping a hold, each paired rightly.
// The assertions pass where the calling thread holds what they say.
TEST_F(CheckedClean, AssertionsOfHoldsThatAreHeld) {
  RWLockAcquireWrite(p);
  RWLockAssertHeld(p);
  RWLockAssertReaderHeld(p);  // the write hold counts as at least a read hold
  RWLockDowngrade(p);
  RWLockAssertReaderHeld(p);
  RWLockReleaseRead(p);
  rwlock::SharedSpinMutex mutex;
  {
    rwlock::WriteLock writing(mutex);
    mutex.assert_held();
  }
  {
    rwlock::ReadLock reading(mutex);
    mutex.assert_shared_held();
  }
  ASSERT_TRUE(RWLockTryAcquireRead(q));
  ASSERT_TRUE(RWLockTryUpgrade(q));
  RWLockAssertHeld(q);
  RWLockReleaseWrite(q);
}

TEST_F(CheckedClean, EveryHoldPairedRightly) {
  ASSERT_EQ(RWLockTryAcquireRead(p), 1);
  ASSERT_EQ(RWLockTryUpgrade(p), 1);
  RWLockDowngrade(p);
  (void)RWLockUpgradeReport(p);
  RWLockReleaseWriteMany(1, p);

  ASSERT_EQ(RWLockTryAcquireWrite(p), 1);
  RWLockRelease(p);
  RWLockAcquireWriteMany(2, p, q);
  RWLockReleaseWrite(q);
  RWLockRelease(p);
  RWLockAcquireWrite(p);
  RWLockAcquireWrite(q);
  RWLockReleaseWriteMany(2, p, q);

  RWLockAcquireWrite(p);
  RWLockInit(p);  // the caller's own hold goes with the reset
  RWLockAcquireWrite(p);
  RWLockReleaseWrite(p);

  // A read hold that cannot be upgraded at once stays a read hold.
  Helper other([this] {
    RWLockAcquireRead(p);
    RWLockReleaseRead(p);
  });
  other.Join();
  RWLockAcquireRead(p);
  std::atomic<bool> reading{false}, done{false};
  std::thread reader([&] {
    RWLockAcquireRead(p);
    reading.store(true);
    WaitUntil([&] { return done.load(); });
    RWLockReleaseRead(p);
  });
  WaitUntil([&] { return reading.load(); });
  EXPECT_EQ(RWLockTryUpgrade(p), 0);
  done.store(true);
  reader.join();
  RWLockReleaseRead(p);
}

}  // namespace
