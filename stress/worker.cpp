// The workers: 56 random operations each on the shared table under the data
// lock (reads, writes, and reads turned into writes), every step logged.
#include <cstdio>

#include "platform/platform.h"
#include "stress/log_texts.h"
#include "stress/random_below.h"
#include "stress/stress.h"

namespace stress {
namespace {

thread_local Generator generator;

// One console line per call: the stream takes each call whole, also when
// workers write at once.
void ConsoleLine(const char *format, int32_t value) { std::printf(format, value); }

void ReadWork() {
  LogLine(kReadBannerLine, 0);
  int32_t sum = 0;  // at most 10,000 * 128 in magnitude: no overflow
  for (int i = 0; i < kTableSize; ++i) sum += sharedTable[RandomBelow(kTableSize)];
  readTotal.fetch_add(sum, std::memory_order_relaxed);
}

void WriteWork() {
  LogLine(kWriteBannerLine, 0);
  for (int i = 0; i < kWrittenEntries; ++i)
    sharedTable[i] = static_cast<int8_t>(static_cast<uint8_t>(RandomBelow(256)));
}

void ReadOperation(int32_t index) {
  LogLine(kReadStartLine, index);
  RWLockAcquireRead(&dataLock);
  LogLine(kReadWorkingLine, index);
  ReadWork();
  LogLine(kReadStoppingLine, index);
  RWLockReleaseRead(&dataLock);
  LogLine(kReadDoneLine, index);
}

void WriteOperation(int32_t index) {
  LogLine(kWriteStartLine, index);
  RWLockAcquireWrite(&dataLock);
  LogLine(kWriteWorkingLine, index);
  WriteWork();
  LogLine(kWriteStoppingLine, index);
  RWLockReleaseWrite(&dataLock);
  LogLine(kWriteDoneLine, index);
}

void ReadToWriteOperation(int32_t index) {
  LogLine(kReadToWriteStartLine, index);
  RWLockAcquireRead(&dataLock);
  LogLine(kReadToWriteWorkingLine, index);
  ReadWork();
  LogLine(kReadToWriteUpgradingLine, index);
  RWLockUpgrade(&dataLock);
  LogLine(kReadToWriteUpgradedLine, index);
  WriteWork();
  LogLine(kReadToWriteStoppingLine, index);
  RWLockRelease(&dataLock);
  LogLine(kReadToWriteDoneLine, index);
}

}  // namespace

int32_t RandomBelow(int32_t n) { return RandomBelowFrom(generator.Next(), n); }

int32_t WorkerMain(int32_t index) {
  generator = WorkerGenerator(runSeed, index);
  RWLockAcquireRead(&gateLock);
  workersAtGate.fetch_add(1);
  ConsoleLine(kStartedConsole, index);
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
  ConsoleLine(kEndedConsole, index);
  RWLockReleaseRead(&gateLock);
  return 1;
}

}  // namespace stress
