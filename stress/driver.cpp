// The stress program's run: the log file, the three locks, the multi-lock
// calls, the gated start of the workers, the pause, the retirements, and
// the exit status.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "stress/log_texts.h"
#include "stress/stress.h"

namespace stress {

RWLock dataLock;
RWLock gateLock;
RWLock logLock;
std::FILE *logFile;
int8_t sharedTable[kTableSize];
std::atomic<int32_t> readTotal{0};
uint32_t runSeed;
std::atomic<int32_t> workersAtGate{0};

namespace {

constexpr const char *kLogName = "logfile.txt";
constexpr uint32_t kPauseBeforeEachStart = 50;  // ms
constexpr uint32_t kWorkerStackSize = 10000;    // bytes
constexpr uint32_t kPauseAfterGate = 10000;     // ms

// Set by LogLine, under the log lock, when a write to the log fails.
bool logWriteFailed = false;

rwlock::platform::ThreadResult RWLOCK_PLATFORM_THREAD_API WorkerThread(void *parameter) {
  return static_cast<rwlock::platform::ThreadResult>(
      WorkerMain(static_cast<int32_t>(reinterpret_cast<intptr_t>(parameter))));
}

}  // namespace

int Run() {
  logFile = std::fopen(kLogName, "wb");
  if (logFile == nullptr) {
    std::fprintf(stderr, "rwlock_stress: cannot create %s: %s\n", kLogName, std::strerror(errno));
    return 1;
  }
  rwlock::platform::UseBinaryStandardOutput();  // console lines go out byte for byte
  std::fputs(kStartingConsole, stdout);

  RWLockInit(&dataLock);
  RWLockInit(&gateLock);
  RWLockInit(&logLock);
  // For the checked build's reports and the profile build's rows; nothing
  // in the plain build.
  RWLockName(&dataLock, "dataLock");
  RWLockName(&gateLock, "gateLock");
  RWLockName(&logLock, "logLock");

  RWLockAcquireWriteMany(3, &dataLock, &gateLock, &logLock);
  RWLockReleaseWriteMany(3, &dataLock, &gateLock, &logLock);
  RWLock *locks[3] = {&dataLock, &gateLock, &logLock};
  RWLockAcquireWriteMany(-3, locks);
  RWLockReleaseWriteMany(-3, locks);

  runSeed = static_cast<uint32_t>(std::time(nullptr));
  LogLine(kReadyLine, 0);

  RWLockAcquireWrite(&gateLock);  // the gate is closed
  int32_t workersStarted = 0;
  for (int32_t i = 0; i < kWorkers; ++i) {
    LogLine(kCreatingLine, 0);
    rwlock::platform::Sleep(kPauseBeforeEachStart);
    if (rwlock::platform::CreateThread(kWorkerStackSize, WorkerThread,
                                       reinterpret_cast<void *>(static_cast<intptr_t>(i))))
      ++workersStarted;
  }
  RWLockReleaseWrite(&gateLock);  // the gate opens

  rwlock::platform::Sleep(kPauseAfterGate);
  LogLine(kKillingLine, 0);

  // The gate counts only workers that hold it; one that has not reached it
  // yet would be missed. Wait until every started worker has been counted.
  while (workersAtGate.load() < workersStarted) rwlock::platform::Sleep(1);
  RWLockKill(&gateLock);  // every worker is through
  LogLine(kKilled1Line, 0);
  RWLockKill(&dataLock);
  LogLine(kKilled2Line, 0);
  RWLockKill(&logLock);  // LogLine can no longer be called

  std::fputs(kKilled3Console, stdout);
  std::fputs(kKilledConsole, stdout);
  const int closed = std::fclose(logFile);
  // A log that lost a write is not a success, even if the close went well.
  return closed == 0 && !logWriteFailed ? 0 : -1;
}

void LogLine(const char *format, int32_t value) {
  RWLockAcquireWrite(&logLock);
  // Texts without a conversion get the value too; printf ignores it.
  // cppcheck-suppress wrongPrintfScanfArgNum
  if (std::fprintf(logFile, format, value) < 0) logWriteFailed = true;
  RWLockReleaseWrite(&logLock);
}

}  // namespace stress
