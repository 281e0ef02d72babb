/*
 * Checks that large buffers start on a 2 MiB boundary, read zero at both ends, can be written to
 * their last byte and, where the kernel offers huge pages, lie in a mapping marked for them. That
 * mark is read back from the kernel's own account of the process. Sizes of 0 and SIZE_MAX must
 * give null.
 */
#include "base/platform/LargeBuffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace Vell {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// The VmFlags of the mapping that holds `address` (/proc/self/smaps), or "" when none does.
std::string MappingFlags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const uintptr_t wanted = reinterpret_cast<uintptr_t>(address);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    char dash = 0;
    std::istringstream fields(line);
    // A detail line can begin with a hex digit too: "AnonHugePages:" reads as 0xA, but 'n' follows
    // instead of '-', so `inside` stays as it was.
    if (fields >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= wanted && wanted < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

bool HugePagesOffered() {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(setting, text);
  // The kernel puts brackets round the setting in force, as in "always [madvise] never".
  return !text.empty() && text.find("[never]") == std::string::npos;
}

TEST(LargeBuffersTest, BuffersStartOnAHugePageBoundaryAndAreWritableToTheirLastByte) {
  for (const size_t size : {kMiB, 2 * kMiB, 2 * kMiB + 1, 17 * kMiB + 123}) {
    SCOPED_TRACE(size);
    LargeBuffers::Buffer buffer = LargeBuffers::Make(size);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.get()) % (2 * kMiB), 0u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[size - 1], 0);
    std::memset(buffer.get(), 0xA5, size);
    EXPECT_EQ(buffer[size - 1], 0xA5);
    if (HugePagesOffered()) {
      EXPECT_NE(MappingFlags(buffer.get()).find(" hg"), std::string::npos);
    }
  }
}

TEST(LargeBuffersTest, NothingIsMadeOfNoBytesAndFreeingNullDoesNothing) {
  EXPECT_EQ(LargeBuffers::Allocate(0), nullptr);
  EXPECT_EQ(LargeBuffers::Allocate(SIZE_MAX), nullptr);
  LargeBuffers::Free(nullptr, kMiB);
}

}  // namespace
}  // namespace Vell
