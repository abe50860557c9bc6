// What a run prints on standard output: the setting at the start and the
// summary at the end.
#ifndef RWLOCK_TORTURE_REPORT_H
#define RWLOCK_TORTURE_REPORT_H

#include <memory>
#include <vector>

#include "torture/torture_thread.h"

namespace rwlock_torture {

// The first line (the seed and the setting) and, in the checked build, the
// line on the multi-lock owners. `cpus` is the number of processors the
// process may run on.
void PrintSetting(int cpus, bool onePolicy);

// After the threads have ended: checks that every lock is idle and its
// shadow empty, prints the summary, and returns the exit status: 0 clean,
// 1 for a lock not idle, or for an operation never run under --expect-all.
int FinalReport(const std::vector<std::unique_ptr<TortureThread>> &threads, double seconds);

}  // namespace rwlock_torture

#endif  // RWLOCK_TORTURE_REPORT_H
