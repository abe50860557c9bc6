// The profile build's rows, in the test's own process: what each kind of
// wait adds to its lock's row, a forgotten lock's row, a mutex's, and the
// profile written while other threads wait (ThreadSanitizer checks that the
// rows are safe to read and fill at once).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "rwlock/profile.h"
#include "rwlock/rwlock.h"
#include "rwlock/rwlock.hpp"
#include "support/test_support.h"

#if !RWLOCK_PROFILE
#error "built against the profile library (RWLOCK_PROFILE)"
#endif

namespace {

using rwlock_test::Helper;
using rwlock_test::Watchdog;

// The profile's machine-readable form, as text.
std::string Data() {
  FILE *file = tmpfile();
  EXPECT_NE(file, nullptr);
  EXPECT_EQ(RWLockProfileWriteData(file, RWLOCK_PROFILE_JSON_LINES), 0);
  std::string text;
  rewind(file);
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  fclose(file);
  return text;
}

// The JSON lines of the locks called `name`, in rank order.
std::vector<std::string> LinesOf(const std::string &name) {
  std::vector<std::string> lines;
  const std::string text = Data(), key = "\"lock\":\"" + name + "\"";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find(key) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A number field of a JSON line (its first occurrence: the lock's own).
uint64_t Field(const std::string &line, const std::string &field) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\"" + field + "\":([0-9]+)"))) {
    ADD_FAILURE() << "no " << field << " in " << line;
    return 0;
  }
  return std::stoull(m[1]);
}

struct Counts {
  uint64_t read, write, waits, tries;
};

Counts CountsOf(const std::string &line) {
  return {Field(line, "contended_read"), Field(line, "contended_write"), Field(line, "waits"),
          Field(line, "failed_tries")};
}

RWLock locks[8];

// What each wait adds to its lock's row: the kind of the acquisition, one
// timed wait, nothing else.
TEST(ProfileRows, EachWaitCountsOnceByItsKind) {
  Watchdog watchdog("ProfileRows.EachWaitCountsOnceByItsKind");
  struct Case {
    const char *name;
    bool holdWrite;  // what the test holds while the helper waits
    bool helperWrites;
    Counts expected;
  };
  const Case cases[] = {
      {"read waits for a writer", true, false, {1, 0, 1, 0}},
      {"write waits for a writer", true, true, {0, 1, 1, 0}},
      {"write waits for a reader", false, true, {0, 1, 1, 0}},
  };
  int index = 0;
  for (const Case &c : cases) {
    RWLock *lock = &locks[index++];
    RWLockInit(lock);
    RWLockName(lock, c.name);
    if (c.holdWrite)
      RWLockAcquireWrite(lock);
    else
      RWLockAcquireRead(lock);
    Helper helper([&] {
      if (c.helperWrites) {
        RWLockAcquireWrite(lock);
        RWLockReleaseWrite(lock);
      } else {
        RWLockAcquireRead(lock);
        RWLockReleaseRead(lock);
      }
    });
    helper.WaitUntilWaiting();
    RWLockRelease(lock);
    helper.Join();
    const std::vector<std::string> lines = LinesOf(c.name);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const Counts counts = CountsOf(lines[0]);
    EXPECT_EQ(counts.read, c.expected.read) << c.name;
    EXPECT_EQ(counts.write, c.expected.write) << c.name;
    EXPECT_EQ(counts.waits, c.expected.waits) << c.name;
    EXPECT_EQ(counts.tries, c.expected.tries) << c.name;
    EXPECT_GT(Field(lines[0], "wait_ns"), 0u) << c.name;
    EXPECT_EQ(Field(lines[0], "wait_ns"), Field(lines[0], "longest_ns")) << c.name;
  }
}

// A guard wait is kept by its thread until the thread is out of the guard;
// one that its thread never came back to, the thread having ended, is in
// the next report all the same.
TEST(ProfileRows, GuardWaitOfAnEndedThreadIsReported) {
  Watchdog watchdog("ProfileRows.GuardWaitOfAnEndedThreadIsReported");
  RWLock *lock = &locks[5];
  RWLockInit(lock);
  RWLockName(lock, "guard waited");
  ASSERT_TRUE(RWLockGuardTryAcquire(lock));  // the guard, as an operation holds it
  Helper helper([&] {
    ASSERT_EQ(RWLockTryAcquireRead(lock), 1);
    RWLockReleaseRead(lock);
  });
  helper.WaitUntilWaiting();
  RWLockGuardRelease(lock);
  helper.Join();
  const std::vector<std::string> lines = LinesOf("guard waited");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Field(lines[0], "guard_waits"), 1u);
  EXPECT_EQ(Field(lines[0], "waits"), 1u);
  EXPECT_EQ(Field(lines[0], "contended"), 0u);
  EXPECT_GT(Field(lines[0], "wait_ns"), 0u);
}

TEST(ProfileRows, FailedTriesAreCountedAndNotTimed) {
  RWLock *lock = &locks[3];
  RWLockInit(lock);
  RWLockName(lock, "tried");
  RWLockAcquireRead(lock);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RWLockTryAcquireWrite(lock), 0);
  EXPECT_EQ(RWLockTryUpgrade(lock), 1);  // the only read hold: taken, not counted
  RWLockReleaseWrite(lock);
  const std::vector<std::string> lines = LinesOf("tried");
  ASSERT_EQ(lines.size(), 1u);
  const Counts counts = CountsOf(lines[0]);
  EXPECT_EQ(counts.tries, 3u);
  EXPECT_EQ(counts.waits, 0u);
  EXPECT_EQ(Field(lines[0], "wait_ns"), 0u);
}

// A forgotten lock keeps its row under the name and address it had; a lock
// at the same address afterwards has a row of its own.
TEST(ProfileRows, ForgottenLockKeepsItsRow) {
  Watchdog watchdog("ProfileRows.ForgottenLockKeepsItsRow");
  RWLock *lock = &locks[4];
  for (const char *name : {"before forgetting", "after forgetting"}) {
    RWLockInit(lock);
    RWLockName(lock, name);
    RWLockAcquireWrite(lock);
    Helper helper([&] {
      RWLockAcquireRead(lock);
      RWLockReleaseRead(lock);
    });
    helper.WaitUntilWaiting();
    RWLockReleaseWrite(lock);
    helper.Join();
    if (std::string(name) == "before forgetting") RWLockForget(lock);
  }
  const std::vector<std::string> before = LinesOf("before forgetting");
  const std::vector<std::string> after = LinesOf("after forgetting");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(before[0].find("\"forgotten\":true"), std::string::npos) << before[0];
  EXPECT_NE(after[0].find("\"forgotten\":false"), std::string::npos) << after[0];
  char address[32];
  snprintf(address, sizeof address, "\"address\":\"%p\"", static_cast<void *>(lock));
  EXPECT_NE(before[0].find(address), std::string::npos) << before[0];
  EXPECT_NE(after[0].find(address), std::string::npos) << after[0];
  EXPECT_EQ(Field(before[0], "contended_read"), 1u);
  EXPECT_EQ(Field(after[0], "contended_read"), 1u);
}

// A SharedSpinMutex is named through its RWLock, and its destructor forgets
// it, so its row stays, forgotten.
TEST(ProfileRows, MutexRowByItsName) {
  Watchdog watchdog("ProfileRows.MutexRowByItsName");
  {
    rwlock::SharedSpinMutex mutex;
    RWLockName(mutex.native_handle(), "the mutex");
    mutex.lock();
    Helper helper([&] {
      mutex.lock_shared();
      mutex.unlock_shared();
    });
    helper.WaitUntilWaiting();
    mutex.unlock();
    helper.Join();
  }
  const std::vector<std::string> lines = LinesOf("the mutex");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Field(lines[0], "contended_read"), 1u);
  EXPECT_NE(lines[0].find("\"forgotten\":true"), std::string::npos) << lines[0];
}

// The profile written, both forms, again and again while threads fight over
// four locks: each write is whole, and the rows are read while they are
// filled (a data race here is ThreadSanitizer's report).
TEST(ProfileRows, WrittenWhileThreadsWait) {
  Watchdog watchdog("ProfileRows.WrittenWhileThreadsWait");
  static RWLock busy[4];
  for (RWLock &lock : busy) RWLockInit(&lock);
  RWLockName(&busy[0], "busy 0");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(std::memory_order_relaxed) || i < 2000; ++i) {
        RWLock *lock = &busy[(i + t) % 4];
        if (i % 4 == 0) {
          RWLockAcquireWrite(lock);
          RWLockReleaseWrite(lock);
        } else {
          RWLockAcquireRead(lock);
          RWLockReleaseRead(lock);
        }
        if (i % 64 == 0) {
          if (RWLockTryAcquireWrite(lock)) RWLockReleaseWrite(lock);
          RWLockName(lock, i % 128 == 0 ? "busy renamed" : "busy");
        }
      }
    });
  }
  FILE *sink = tmpfile();
  ASSERT_NE(sink, nullptr);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(RWLockProfileWrite(sink), 0);
    EXPECT_EQ(RWLockProfileWriteData(sink, RWLOCK_PROFILE_JSON_LINES), 0);
    EXPECT_EQ(RWLockProfileWriteData(sink, RWLOCK_PROFILE_CSV), 0);
  }
  EXPECT_EQ(RWLockProfileWriteData(sink, 99), -1);
  fclose(sink);
  stop = true;
  for (std::thread &thread : threads) thread.join();
}

}  // namespace
