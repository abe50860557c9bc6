// The order the benchmarks run in. A run of the suite is a number of passes,
// one process each (bench/passes.py); a pass runs every benchmark once. So
// that a ratio of two lock types compares figures taken moments apart, the
// benchmarks of one row run back to back: a row is every benchmark whose
// name differs only in its third part, the lock type (uncontended/read_pair/*,
// table/r90/*/8, ...). Within a row the order turns from pass to pass in a
// balanced way (BalancedPosition), so that over the passes every lock type
// runs first, and right after each other one, equally often; the rows
// themselves run in an order shuffled per pass from the run's seed. Rows that
// a ratio crosses (a pair against the guard step) are made one block
// (RunTogether): its rows run next to each other, in a balanced order too.
//
// So every benchmark is queued here (Add, AddTimed, Queue) instead of being
// registered with Google Benchmark directly, and main() registers the queue
// in the pass's order (RegisterQueued). Google Benchmark runs benchmarks in
// the order they were registered when its random interleaving is off.
#ifndef RWLOCK_BENCH_REGISTRY_H
#define RWLOCK_BENCH_REGISTRY_H

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Registers a benchmark under `name` with Google Benchmark, with its options.
using Registration = std::function<benchmark::internal::Benchmark *(const char *name)>;

// Queues a benchmark; may be called from a static initializer.
void Queue(const std::string &name, Registration add);

// Queues benchmark::RegisterBenchmark(name, function, args...).
template <class Function, class... Args>
void Add(const std::string &name, Function function, Args... args) {
  Queue(name, [=](const char *queued) {
    return benchmark::RegisterBenchmark(queued, function, args...);
  });
}

// Queues a benchmark that makes one timed run of its own (a threaded run over
// a fixed window): one iteration, its own time, in milliseconds.
template <class Function, class... Args>
void AddTimed(const std::string &name, Function function, Args... args) {
  Queue(name, [=](const char *queued) {
    return benchmark::RegisterBenchmark(queued, function, args...)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  });
}

// The row of a benchmark: its name with the third part, the lock type,
// replaced by "*" (a name of fewer parts is a row of its own).
std::string RowOf(const std::string &name);

// Makes the given rows (names as RowOf gives them) one block, run next to
// each other in every pass.
void RunTogether(const std::vector<std::string> &rows);

// The member of a row (or block) of `size` members, counted in the order
// they were queued, that runs at `position` in pass `pass`: a balanced Latin
// square (for an odd size, followed by its mirror image), so that over
// `size` passes (2 * `size` for an odd size) every member takes every
// position equally often and runs right after every other member equally
// often.
std::size_t BalancedPosition(std::size_t size, uint64_t pass, std::size_t position);

// Registers every queued benchmark with Google Benchmark: blocks in an order
// drawn from `seed` and `pass`, the rows of a block and the members of each
// row back to back in the order BalancedPosition gives. Called once, before benchmark::Initialize.
void RegisterQueued(uint64_t pass, uint64_t seed);

// What the report knows of the suite by name, written by main() into the
// JSON's context as "catalog" (docs/benchmarks.md describes it): each lock
// type's role ("ours", "peer", "floor", "transcription"; a name given no
// role is a "variant"), each workload's label, the unit of its figure and
// its thread counts, each case's label, and the name of every queued
// benchmark in the order queued. A workload or case is the first or second
// part of a benchmark's name, a lock type the third.
void DescribeLock(const std::string &lock, const std::string &role);
void DescribeWorkload(const std::string &workload, const std::string &label,
                      const std::string &unit, const std::vector<int> &threads = {});
void DescribeCase(const std::string &workload, const std::string &kase, const std::string &label);

// `value` with thousands separators, "100,000", as the catalog's labels write counts.
std::string Grouped(std::size_t value);

// The catalog as JSON text. Called before RegisterQueued, which empties the queue.
std::string Catalog();

}  // namespace bench

#endif  // RWLOCK_BENCH_REGISTRY_H
