// The multi-lock calls compiled with RWLOCK_CHECKED=1 for the checked half
// of the checked-cost workloads (checked_cost.h), under names of their own
// (bench/CMakeLists.txt renames them here and in checked_cost_checked.cpp)
// beside the plain library's.
#include "rwlock/multi_lock.cpp"
