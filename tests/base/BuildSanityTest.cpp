#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>

namespace {

// Reads one element past the end of a heap block.
[[maybe_unused]] int ReadPastTheEnd() {
  int* block = static_cast<int*>(std::calloc(4, sizeof(int)));
  volatile size_t end = 4;
  const int value = block[end];
  std::free(block);
  return value;
}

// Adds one to the largest int.
[[maybe_unused]] int OverflowASignedInt() {
  volatile int largest = 0x7fffffff;
  return largest + 1;
}

}  // namespace

// The sanitizer build (the whole test suite's) catches the faults its sanitizers are
// for: a build that lost them fails here rather than passing every other test unchecked.
TEST(BuildSanity, TheSanitizersCatchTheirFaults) {
#if defined(VELL_SANITIZE_BUILD)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ReadPastTheEnd(), "AddressSanitizer: heap-buffer-overflow");
  EXPECT_DEATH(OverflowASignedInt(), "runtime error: signed integer overflow");
#else
  GTEST_SKIP() << "a build without sanitizers";
#endif
}
