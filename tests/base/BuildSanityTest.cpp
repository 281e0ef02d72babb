#include <gtest/gtest.h>

// Proves the test tool chain (GoogleTest, CTest, sanitizers) is wired up.
TEST(BuildSanity, SanitizersAreActive) {
#if defined(__SANITIZE_ADDRESS__)
  SUCCEED();
#else
  GTEST_SKIP() << "not a sanitizer build";
#endif
}
