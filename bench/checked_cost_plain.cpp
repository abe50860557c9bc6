// The checked-cost workloads (checked_cost.h), plain.
#include "checked_cost.h"

BENCHMARK_MAIN();
