// The command line of rwlock_torture: one table of options, from which the
// parser, the usage line and the --help text are all made.
#ifndef RWLOCK_TORTURE_OPTIONS_H
#define RWLOCK_TORTURE_OPTIONS_H

#include <cstdint>

namespace rwlock_torture {

struct Options {
  int threads = 8;
  double seconds = 5;
  int locks = 8;
  uint64_t seed = 0;
  bool seedGiven = false;
  int cpus = 0;  // 0: leave the affinity as it is
  bool retire = true;
  double watchdog = 20;
  uint64_t steps = 0;  // 0: no limit but time
  bool expectAll = false;
  int trySpinners = 0;  // threads beside the workers that loop on try-operations
};

// The options of a command line. A usage error prints the message and the
// usage line to standard error and ends the process with status 3; --help
// prints the help text to standard output and ends it with status 0. A seed
// not given is taken from the clock and the process id.
Options ParseOptions(int argc, char **argv);

}  // namespace rwlock_torture

#endif  // RWLOCK_TORTURE_OPTIONS_H
