// The checked-cost workloads (checked_cost.h), compiled with RWLOCK_CHECKED=1.
#include "checked_cost.h"

#if !RWLOCK_CHECKED
#error "compiled with RWLOCK_CHECKED=1 (bench/CMakeLists.txt)"
#endif
