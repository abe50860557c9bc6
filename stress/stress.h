// What the driver and the workers of the stress program share.
#ifndef RWLOCK_STRESS_STRESS_H
#define RWLOCK_STRESS_STRESS_H

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "rwlock/rwlock.h"

namespace stress {

constexpr int32_t kWorkers = 50;
constexpr int32_t kOperationsPerWorker = 56;
constexpr int32_t kTableSize = 10000;
constexpr int32_t kWrittenEntries = 1000;

extern RWLock dataLock;  // guards sharedTable
extern RWLock gateLock;  // start gate and completion count of the workers
extern RWLock logLock;   // serializes logFile; taken only by LogLine
extern std::FILE *logFile;
extern int8_t sharedTable[kTableSize];
extern std::atomic<int32_t> readTotal;  // sum of every read value; wraps
extern uint32_t runSeed;                // set before the first worker starts

// Workers that have taken their gate hold. The driver retires the gate only
// once every started worker has counted itself here.
extern std::atomic<int32_t> workersAtGate;

// Writes one line to the log under the log lock: `format` with at most one
// "%d", which `value` fills (0 where there is none). Any thread, between
// the log lock's initialization and its retirement, but not one that holds
// the log lock.
void LogLine(const char *format, int32_t value);

// The whole run, on the main thread; returns the exit status: 0 when the
// whole log was written and closed, -1 when a write or the close failed, 1
// when the log could not be created (nothing else is done then).
int Run();

// A worker: waits at the gate, performs its operations on the table, and
// drops its gate hold last. Returns 1.
int32_t WorkerMain(int32_t index);

}  // namespace stress

#endif  // RWLOCK_STRESS_STRESS_H
