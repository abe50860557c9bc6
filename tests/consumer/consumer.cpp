// A C++ program that uses the lock from three threads at once, so that the
// inline operations also take their waiting paths, which call into the
// library (RWLockWaitForGuard, RWLockYield).
#include <rwlock/rwlock.h>
#if __has_include(<rwlock/rwlock.hpp>)
#include <rwlock/rwlock.hpp>  // every installed header compiles on its own
#endif

#include <cstdio>
#include <thread>

namespace {

RWLock lock;
long counter = 0;  // written under the write hold only
constexpr int kRounds = 20000;
constexpr int kThreads = 3;

// Adds kRounds to counter, one write hold at a time, and checks under read
// holds that it never goes back.
bool Work() {
  long last = 0;
  for (int i = 0; i < kRounds; ++i) {
    RWLockAcquireWrite(&lock);
    ++counter;
    RWLockReleaseWrite(&lock);
    RWLockAcquireRead(&lock);
    long seen = counter;
    RWLockReleaseRead(&lock);
    if (seen < last) return false;
    last = seen;
  }
  return true;
}

}  // namespace

int main() {
  RWLockInit(&lock);
  bool ok[kThreads] = {};
  std::thread threads[kThreads];
  for (int t = 0; t < kThreads; ++t) threads[t] = std::thread([&ok, t] { ok[t] = Work(); });
  for (std::thread &thread : threads) thread.join();
  for (bool each : ok) {
    if (!each) {
      std::fprintf(stderr, "a read hold saw the counter go back\n");
      return 1;
    }
  }
  if (counter != static_cast<long>(kThreads) * kRounds) {
    std::fprintf(stderr, "counter %ld, expected %ld\n", counter,
                 static_cast<long>(kThreads) * kRounds);
    return 1;
  }
  RWLockAcquireRead(&lock);
  if (RWLockUpgradeReport(&lock) != 1) return 1;  // the sole read hold converts at once
  RWLockRelease(&lock);
  RWLockKill(&lock);
  std::printf("consumer (C++) ok: rwlock %d.%d.%d\n", RWLOCK_VERSION_MAJOR, RWLOCK_VERSION_MINOR,
              RWLOCK_VERSION_PATCH);
  return 0;
}
