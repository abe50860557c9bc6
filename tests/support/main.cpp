// The tests' main: yields are counted before the wait policy is chosen, and
// every test runs under a watchdog, so that a test that deadlocks fails with
// its name on standard error instead of hanging until ctest's timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/test_support.h"

namespace rwlock_test {
void InstallYieldCounting();
}

namespace {

// Longer than any test needs on a loaded two-core machine, shorter than
// ctest's limit for the whole program; tests that know their own bound set
// a tighter watchdog of their own.
constexpr std::chrono::seconds kEveryTestLimit{400};

class WatchEveryTest : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo &test) override {
    watchdog_ = std::make_unique<rwlock_test::Watchdog>(
        std::string(test.test_suite_name()) + "." + test.name(), kEveryTestLimit, kEveryTestLimit);
  }
  void OnTestEnd(const testing::TestInfo &) override { watchdog_.reset(); }

 private:
  std::unique_ptr<rwlock_test::Watchdog> watchdog_;
};

}  // namespace

int main(int argc, char **argv) {
  rwlock_test::InstallYieldCounting();
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::UnitTest::GetInstance()->listeners().Append(new WatchEveryTest);
  return RUN_ALL_TESTS();
}
