#include "torture/affinity.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace rwlock_torture {

void PinToCpus(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    std::perror("rwlock_torture: sched_getaffinity");
    std::exit(3);
  }
  if (CPU_COUNT(&allowed) < count) {
    std::fprintf(stderr, "rwlock_torture: --cpus %d, but the process may run on only %d\n", count,
                 CPU_COUNT(&allowed));
    std::exit(3);
  }
  const int here = std::max(sched_getcpu(), 0);
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int step = 0; step < CPU_SETSIZE && taken < count; ++step) {
    const int cpu = (here + step) % CPU_SETSIZE;
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
    std::perror("rwlock_torture: sched_setaffinity");
    std::exit(3);
  }
}

int AllowedCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  return sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : -1;
}

}  // namespace rwlock_torture
