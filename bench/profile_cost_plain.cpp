// The profile-cost workloads (profile_cost.h), plain.
#include "profile_cost.h"

BENCHMARK_MAIN();
