// The profile-cost workloads (profile_cost.h), compiled with RWLOCK_PROFILE=1.
#include "profile_cost.h"

#if !RWLOCK_PROFILE
#error "compiled with RWLOCK_PROFILE=1 (bench/CMakeLists.txt)"
#endif
