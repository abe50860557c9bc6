// rwlock_allowed_cpus: prints the numbers of the processors this process may
// run on, in increasing order, on one line separated by spaces, so that the
// test scripts ask the same reader as the library and the tests rather than
// read the system's files themselves. Exits 1 with a message when the
// system does not say.
#include <cstdio>
#include <vector>

#include "platform/allowed_cpus.h"

int main() {
  std::vector<int> cpus(rwlock::platform::kMaxAllowedCpus);
  const int count = rwlock::platform::AllowedCpus(cpus.data(), rwlock::platform::kMaxAllowedCpus);
  if (count <= 0) {
    std::fprintf(stderr,
                 "rwlock_allowed_cpus: the system does not say which processors are allowed\n");
    return 1;
  }
  for (int i = 0; i < count; ++i)
    std::printf(i == 0 ? "%d" : " %d", cpus[static_cast<std::size_t>(i)]);
  std::printf("\n");
  return 0;
}
