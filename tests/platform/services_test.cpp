// The operating-system layer on this system: thread creation hands the
// routine its pointer-sized parameter whole and gives it the stack it asked
// for, and the reader of the allowed processors agrees with the processor
// count of the services.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/allowed_cpus.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace {

using rwlock::platform::ThreadResult;

std::atomic<uintptr_t> received{0};
std::atomic<bool> finished{false};

ThreadResult RWLOCK_PLATFORM_THREAD_API Receive(void *parameter) {
  received.store(reinterpret_cast<uintptr_t>(parameter));
  finished.store(true);
  return 0;
}

// Every byte of the parameter differs from its neighbours and none is zero,
// so a parameter cut to 32 bits, or shifted, arrives as another value.
uintptr_t Pattern() {
  uintptr_t value = 0;
  for (std::size_t i = 0; i < sizeof value; ++i)
    value |= static_cast<uintptr_t>(0x11 * (i + 1)) << (8 * i);
  return value;
}

TEST(ServicesTest, CreateThreadPassesThePointerWhole) {
  rwlock_test::Watchdog watchdog("CreateThreadPassesThePointerWhole", std::chrono::seconds(60));
  received.store(0);
  finished.store(false);
  ASSERT_TRUE(rwlock::platform::CreateThread(0, Receive, reinterpret_cast<void *>(Pattern())));
  rwlock_test::WaitUntil([] { return finished.load(); });
  EXPECT_EQ(received.load(), Pattern())
      << "the routine's parameter is " << sizeof(void *) << " bytes";
}

// A request larger than the 1 MiB reservation: 2.5 MiB committed, so the
// reservation is rounded up to 3 MiB, and the routine may use 2 MiB of it.
constexpr uint32_t kLargeStack = 5u << 19;
constexpr std::size_t kStackUse = std::size_t{2} << 20;

#if defined(__GNUC__)
__attribute__((noinline))
#endif
std::size_t
UseStack() {
  volatile char block[kStackUse];
  for (std::size_t i = 0; i < kStackUse; i += 4096) block[i] = static_cast<char>(i >> 12);
  std::size_t sum = 0;
  for (std::size_t i = 0; i < kStackUse; i += 4096) sum += static_cast<unsigned char>(block[i]);
  return sum;
}

std::atomic<std::size_t> stackSum{0};

ThreadResult RWLOCK_PLATFORM_THREAD_API DeepRoutine(void *) {
  stackSum.store(UseStack());
  finished.store(true);
  return 0;
}

TEST(ServicesTest, CreateThreadReservesALargerRequest) {
  rwlock_test::Watchdog watchdog("CreateThreadReservesALargerRequest", std::chrono::seconds(60));
  finished.store(false);
  ASSERT_TRUE(rwlock::platform::CreateThread(kLargeStack, DeepRoutine, nullptr));
  rwlock_test::WaitUntil([] { return finished.load(); });
  std::size_t expected = 0;
  for (std::size_t i = 0; i < kStackUse; i += 4096) expected += static_cast<unsigned char>(i >> 12);
  EXPECT_EQ(stackSum.load(), expected);
}

TEST(AllowedCpusTest, ListsEachAllowedProcessorOnceInOrder) {
  const int count = rwlock::platform::AllowedCpus(nullptr, 0);
  ASSERT_GT(count, 0);
  ASSERT_LE(count, rwlock::platform::kMaxAllowedCpus);
  std::vector<int> cpus(static_cast<std::size_t>(count) + 1, -1);
  EXPECT_EQ(rwlock::platform::AllowedCpus(cpus.data(), count + 1), count);
  for (int i = 0; i < count; ++i) {
    EXPECT_GE(cpus[static_cast<std::size_t>(i)], 0);
    EXPECT_LT(cpus[static_cast<std::size_t>(i)], rwlock::platform::kMaxAllowedCpus);
    if (i > 0) {
      EXPECT_LT(cpus[static_cast<std::size_t>(i) - 1], cpus[static_cast<std::size_t>(i)]);
    }
  }
  EXPECT_EQ(cpus[static_cast<std::size_t>(count)], -1) << "written past the count";
  // A smaller capacity: the count is the whole count, the list cut short.
  int cut[2] = {-1, -1};
  EXPECT_EQ(rwlock::platform::AllowedCpus(cut, 1), count);
  EXPECT_EQ(cut[0], cpus[0]);
  EXPECT_EQ(cut[1], -1) << "written past the capacity";
}

#if !defined(_WIN32)
// On POSIX systems the services count the processors this process may run
// on (on Windows GetSystemInfo counts the machine's).
TEST(AllowedCpusTest, TheServicesCountTheAllowedProcessors) {
  rwlock::platform::SystemInfo info{};
  rwlock::platform::GetSystemInfo(&info);
  EXPECT_EQ(static_cast<int>(info.dwNumberOfProcessors), rwlock::platform::AllowedCpus(nullptr, 0));
}
#endif

}  // namespace
