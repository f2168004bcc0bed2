// Test entry shared by every unit-test binary.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Death tests fork from processes that run threads (tickers, loggers); the
  // threadsafe style re-executes the binary instead of forking a copy of them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
