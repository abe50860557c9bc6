// The program the profile's tests run (tests/profile/profile_check.py): a
// profile build's program of the size users run, whose profile the library
// writes at exit as the environment says.
//
//   profile_workload hot TALLY   1,000 named per-object locks ("cold lock
//                                0" to "cold lock 999") and one named lock
//                                ("hot lock") that 8 threads fight over;
//                                writes to TALLY, one "name count" a line,
//                                how many acquisitions it made of each lock
//   profile_workload idle        one thread, a few locks, no wait at all
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "rwlock/profile.h"
#include "rwlock/rwlock.h"

#if !RWLOCK_PROFILE
#error "built against the profile library (RWLOCK_PROFILE)"
#endif

namespace {

constexpr int kCold = 1000;
constexpr int kThreads = 8;
constexpr int kRounds = 4000;

struct alignas(64) Padded {
  RWLock lock;
  long value;
};

Padded hot;
Padded cold[kCold];

uint32_t Next(uint32_t &state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// One thread's acquisitions: of the hot lock, and of each cold lock.
struct Tally {
  long hot = 0;
  std::vector<long> cold = std::vector<long>(kCold, 0);
};

void Work(int index, Tally *tally) {
  uint32_t random = 0x9E3779B9u * static_cast<uint32_t>(index + 1);
  for (int round = 0; round < kRounds; ++round) {
    const uint32_t draw = Next(random);
    // The hot lock: every thread, every round; one in eight a write.
    if (draw % 8 == 0) {
      RWLockAcquireWrite(&hot.lock);
      for (int i = 0; i < 50; ++i) hot.value = hot.value + i;
      // Now and then the writer loses the processor while it holds the
      // lock, as a preempted holder does: the others then wait for it, on
      // one processor too.
      if (draw % 64 == 0) std::this_thread::yield();
      RWLockReleaseWrite(&hot.lock);
    } else {
      RWLockAcquireRead(&hot.lock);
      long seen = 0;
      for (int i = 0; i < 20; ++i) seen += hot.value;
      RWLockReleaseRead(&hot.lock);
      if (seen == -1) std::abort();
    }
    ++tally->hot;
    // A cold lock, drawn from 1,000: rarely shared by two threads at once.
    const int which = static_cast<int>((draw >> 8) % kCold);
    RWLockAcquireWrite(&cold[which].lock);
    ++cold[which].value;
    if (draw % 4096 == 1) std::this_thread::yield();
    RWLockReleaseWrite(&cold[which].lock);
    ++tally->cold[which];
  }
}

int Hot(const char *tallyPath) {
  RWLockInit(&hot.lock);
  RWLockName(&hot.lock, "hot lock");
  char name[32];
  for (int i = 0; i < kCold; ++i) {
    RWLockInit(&cold[i].lock);
    snprintf(name, sizeof name, "cold lock %d", i);
    RWLockName(&cold[i].lock, name);
  }
  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  // The threads start together, behind the hot lock's write hold.
  RWLockAcquireWrite(&hot.lock);
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(Work, i, &tallies[i]);
  RWLockReleaseWrite(&hot.lock);
  for (std::thread &thread : threads) thread.join();

  FILE *out = fopen(tallyPath, "w");
  if (out == nullptr) {
    perror(tallyPath);
    return 2;
  }
  long hotTotal = 0;
  for (const Tally &tally : tallies) hotTotal += tally.hot;
  fprintf(out, "hot lock %ld\n", hotTotal);
  for (int i = 0; i < kCold; ++i) {
    long total = 0;
    for (const Tally &tally : tallies) total += tally.cold[i];
    fprintf(out, "cold lock %d %ld\n", i, total);
  }
  return fclose(out) == 0 ? 0 : 2;
}

int Idle() {
  static RWLock locks[4];
  for (RWLock &lock : locks) {
    RWLockInit(&lock);
    RWLockAcquireRead(&lock);
    RWLockReleaseRead(&lock);
    RWLockAcquireWrite(&lock);
    RWLockReleaseWrite(&lock);
  }
  RWLockName(&locks[0], "idle lock");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "hot") == 0) return Hot(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "idle") == 0) return Idle();
  fprintf(stderr, "usage: profile_workload hot TALLY | profile_workload idle\n");
  return 2;
}
