/*
 * Checks the conversion of text to an unsigned 64-bit number in a given base. The whole text has
 * to be the number and must not exceed the maximum; otherwise the result is a failure with code 0
 * and one of three messages.
 */
#include "patching/progress/NumberParsing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace Vell {
namespace {

TEST(StringToUInt64, ReadsWholeTextsWithinTheMaximum) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* text;
    int base;
    uint64_t maximum;
    uint64_t value;  // when error is null
    const char* error;
  };
  // 18446744073709551615 is the largest 64-bit value, so one more overflows the type, while 70000
  // fits the type and fails only against its maximum of 65535. A plus sign is accepted. A minus
  // sign is refused, also after a blank, where C's strtoull would wrap -1 to the largest value.
  const Case cases[] = {
      {"0", 10, kMax, 0, nullptr},
      {"18446744073709551615", 10, kMax, kMax, nullptr},
      {"18446744073709551616", 10, kMax, 0, "Out of range"},
      {"65535", 10, 65535, 65535, nullptr},
      {"70000", 10, 65535, 0, "Out of range"},
      {"00000000DEADBEEF", 16, kMax, 0xDEADBEEFull, nullptr},
      {"ffffffffffffffff", 16, kMax, kMax, nullptr},
      {"+42", 10, kMax, 42, nullptr},
      {"", 10, kMax, 0, "Empty string"},
      {nullptr, 10, kMax, 0, "Empty string"},
      {"12a", 10, kMax, 0, "Not a number"},
      {"abc", 10, kMax, 0, "Not a number"},
      {" ", 10, kMax, 0, "Not a number"},
      {"12 ", 10, kMax, 0, "Not a number"},
      {"-1", 10, kMax, 0, "Not a number"},
      {" -5", 10, kMax, 0, "Not a number"},
  };
  for (const Case& c : cases) {
    // A null pointer must not be streamed into the failure text.
    const char* shown = c.text ? c.text : "(null)";
    MaybeType<Failure, uint64_t> parsed = StringToUInt64(c.text, c.base, c.maximum);
    if (c.error) {
      ASSERT_TRUE(parsed.Failed()) << shown;
      EXPECT_STREQ(parsed.GetFailure().GetMessage(), c.error) << shown;
      EXPECT_EQ(parsed.GetFailure().GetCode(), 0) << shown;
    } else {
      ASSERT_TRUE(parsed.Succeeded()) << shown;
      EXPECT_EQ(parsed.GetValue(), c.value) << shown;
    }
  }

  // The unbounded form is the bounded one with the largest value as maximum.
  EXPECT_EQ(StringToUInt64(std::string("18446744073709551615"), 10).GetValue(), kMax);
  EXPECT_STREQ(StringToUInt64(std::string("18446744073709551616"), 10).GetFailure().GetMessage(),
               "Out of range");
}

}  // namespace
}  // namespace Vell
