// The workers: 56 random operations each on the shared table under the data
// lock (reads, writes, and reads turned into writes), every step logged.
#include <cstdio>

#include "platform/platform.h"
#include "stress/random_below.h"
#include "stress/stress.h"

namespace stress {
namespace {

thread_local Generator generator;

// One console line per call: the stream takes each call whole, also when
// workers write at once.
void ConsoleLine(const char *format, int32_t value) { std::printf(format, value); }

void ReadWork() {
  LogLine("---- READ ------\r\n", 0);
  int32_t sum = 0;  // at most 10,000 * 128 in magnitude: no overflow
  for (int i = 0; i < kTableSize; ++i) sum += sharedTable[RandomBelow(kTableSize)];
  readTotal.fetch_add(sum, std::memory_order_relaxed);
}

void WriteWork() {
  LogLine("==== WRITE =====\r\n", 0);
  for (int i = 0; i < kWrittenEntries; ++i)
    sharedTable[i] = static_cast<int8_t>(static_cast<uint8_t>(RandomBelow(256)));
}

void ReadOperation(int32_t index) {
  LogLine("Read:Start %d\r\n", index);
  RWLockAcquireRead(&dataLock);
  LogLine("Read:Working %d\r\n", index);
  ReadWork();
  LogLine("Read:Stopping %d\r\n", index);
  RWLockReleaseRead(&dataLock);
  LogLine("Read:Done%d\r\n", index);
}

void WriteOperation(int32_t index) {
  LogLine("**Write:Start %d\r\n", index);
  RWLockAcquireWrite(&dataLock);
  LogLine("**Write:Working %d\r\n", index);
  WriteWork();
  LogLine("**Write:Stopping %d\r\n", index);
  RWLockReleaseWrite(&dataLock);
  LogLine("**Write:Done%d\r\n", index);
}

void ReadToWriteOperation(int32_t index) {
  LogLine("ReadToWrite:Read:Start %d\r\n", index);
  RWLockAcquireRead(&dataLock);
  LogLine("ReadToWrite:Read:Working %d\r\n", index);
  ReadWork();
  LogLine("****ReadToWrite:Upgrading %d\r\n", index);
  RWLockUpgrade(&dataLock);
  LogLine("****ReadToWrite:Upgraded %d\r\n", index);
  WriteWork();
  LogLine("****ReadToWrite:Write:Stopping %d\r\n", index);
  RWLockRelease(&dataLock);
  LogLine("****ReadToWrite:Done %d\r\n", index);
}

}  // namespace

int32_t RandomBelow(int32_t n) { return RandomBelowFrom(generator.Next(), n); }

int32_t WorkerMain(int32_t index) {
  generator = WorkerGenerator(runSeed, index);
  RWLockAcquireRead(&gateLock);
  workersAtGate.fetch_add(1);
  ConsoleLine("Started thread %d\n", index);
  rwlock::platform::Sleep(static_cast<uint32_t>(10 + RandomBelow(80)));
  for (int32_t i = 0; i < kOperationsPerWorker; ++i) {
    rwlock::platform::Sleep(static_cast<uint32_t>(15 * RandomBelow(3)));
    if (RandomBelow(50) == 0)
      ReadToWriteOperation(index);
    else if (RandomBelow(5) != 0)
      ReadOperation(index);
    else
      WriteOperation(index);
  }
  ConsoleLine("Ended thread %d\n", index);
  RWLockReleaseRead(&gateLock);
  return 1;
}

}  // namespace stress
