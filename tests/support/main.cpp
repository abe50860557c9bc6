// The tests' main: yields are counted before the wait policy is chosen.
#include <gtest/gtest.h>

namespace rwlock_test {
void InstallYieldCounting();
}

int main(int argc, char **argv) {
  rwlock_test::InstallYieldCounting();
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
