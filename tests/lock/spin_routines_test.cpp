// The spin-wait routines that run, SpinWaitSingleCpu and SpinWaitMultiCpu,
// counted on a real record, called directly and through the inline
// RWLockGuardAcquire, which runs the several-processor cycles at the call:
// the loop templates are tested step by step in wait_policy_test.cpp, and
// this checks that the routines and the inline wait run them as they should
// (the right loop, the right cycle).
//
// The guard is held, and the record lies alone on a page that is made
// read-only. Every attempt is a locked compare-and-exchange, which writes
// its destination even when it fails, so each one faults: the fault
// handler counts it, lets that one instruction run with the page writable
// (the trap flag stops the thread right after it) and makes the page
// read-only again. Before the k-th attempt the handler frees the guard, so
// that attempt succeeds. Yields are counted through the platform layer.
// x86-64 Linux only (the trap flag); each case runs in a fresh process.
#include <gtest/gtest.h>

#if defined(__linux__) && defined(__x86_64__)

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "rwlock/wait_policy.h"
#include "support/test_support.h"

namespace {

RWLock *record = nullptr;  // alone on its page
void *page = nullptr;
long pageSize = 0;
volatile sig_atomic_t attempts = 0;
volatile sig_atomic_t freeAt = 0;  // the attempt before which the guard is freed

constexpr greg_t kTrapFlag = 0x100;

void OnFault(int, siginfo_t *info, void *context) {
  if (info->si_addr != &record->guard) std::_Exit(4);  // not an attempt at the guard
  ++attempts;
  mprotect(page, static_cast<size_t>(pageSize), PROT_READ | PROT_WRITE);
  if (attempts == freeAt) record->guard.store(0, std::memory_order_relaxed);
  static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

void OnTrap(int, siginfo_t *, void *context) {
  static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
  // Once the guard is taken the routine returns; its page stays writable.
  if (attempts < freeAt) mprotect(page, static_cast<size_t>(pageSize), PROT_READ);
}

struct Expected {
  int attempts;
  int yields;
};

// How the wait is entered: the chosen routine called directly, or
// RWLockGuardAcquire, whose own attempt comes first (so the guard is freed
// before attempt k + 1, and k + 1 attempts are expected).
enum class Entry { kRoutine, kGuardAcquire };

// In a fresh process pinned to `cpus` CPUs, so that the policy for that
// many is chosen: runs the chosen spin-wait on a held guard freed before
// its attempt k, and checks the attempts and yields it made.
void Count(int cpus, int k, Expected expected, Entry entry) {
  if (!rwlock_test::PinToCpus(cpus)) {
    std::fprintf(stderr, "fewer than %d CPUs allowed: nothing to test\n", cpus);
    std::_Exit(0);
  }
  RWLock idle{};
  RWLockInit(&idle);  // chooses the policy
  const RWLockSpinWaitFn routine = RWLockChosenSpinWait();
  CHILD_CHECK(routine == (cpus == 1 ? SpinWaitSingleCpu : SpinWaitMultiCpu));

  pageSize = sysconf(_SC_PAGESIZE);
  page = mmap(nullptr, static_cast<size_t>(pageSize), PROT_READ | PROT_WRITE,
              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  CHILD_CHECK(page != MAP_FAILED);
  record = new (page) RWLock{};
  RWLockInit(record);
  CHILD_CHECK(RWLockGuardTryAcquire(record));  // held: every attempt fails
  const int first = entry == Entry::kGuardAcquire ? 1 : 0;
  freeAt = k + first;
  expected.attempts += first;

  struct sigaction fault {};
  fault.sa_sigaction = OnFault;
  fault.sa_flags = SA_SIGINFO;
  CHILD_CHECK(sigaction(SIGSEGV, &fault, nullptr) == 0);
  struct sigaction trap {};
  trap.sa_sigaction = OnTrap;
  trap.sa_flags = SA_SIGINFO;
  CHILD_CHECK(sigaction(SIGTRAP, &trap, nullptr) == 0);

  const int yieldsBefore = rwlock_test::YieldsOnThisThread();
  CHILD_CHECK(mprotect(page, static_cast<size_t>(pageSize), PROT_READ) == 0);
  if (entry == Entry::kGuardAcquire)
    RWLockGuardAcquire(record);
  else
    routine(record);
  const int yields = rwlock_test::YieldsOnThisThread() - yieldsBefore;
  CHILD_CHECK(record->guard.load() == 1);  // returned holding the guard
  if (attempts != expected.attempts || yields != expected.yields) {
    std::fprintf(stderr,
                 "guard freed before attempt %d: %d attempts and %d yields, expected %d and %d\n",
                 k, static_cast<int>(attempts), yields, expected.attempts, expected.yields);
    std::_Exit(1);
  }
  std::_Exit(0);
}

TEST(SpinRoutinesDeathTest, SeveralProcessorsYieldOnceEveryTwentyAttempts) {
  // k attempts and k / 20 yields: no yield before the 20th attempt, one
  // right before it, two by the 40th.
  for (const Entry entry : {Entry::kRoutine, Entry::kGuardAcquire}) {
    for (const int k : {1, 19, 20, 21, 40}) {
      EXPECT_EXIT(Count(2, k, {k, k / RWLOCK_SPIN_CYCLE}, entry), testing::ExitedWithCode(0), "")
          << "guard freed before attempt " << k
          << (entry == Entry::kGuardAcquire ? " of the inline wait" : " of the routine");
    }
  }
}

TEST(SpinRoutinesDeathTest, OneProcessorYieldsBeforeEveryAttempt) {
  // k attempts and k yields: even the first attempt comes after a yield.
  for (const Entry entry : {Entry::kRoutine, Entry::kGuardAcquire}) {
    for (const int k : {1, 3}) {
      EXPECT_EXIT(Count(1, k, {k, k}, entry), testing::ExitedWithCode(0), "")
          << "guard freed before attempt " << k
          << (entry == Entry::kGuardAcquire ? " of the inline wait" : " of the routine");
    }
  }
}

}  // namespace

#endif
