/*
 * Checks GUID text formatting against fixed bytes, then the marker bits, length and uniqueness of
 * freshly created GUIDs.
 */
#include "base/Guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace Vell {
namespace {

TEST(Guid, TextShowsTheBytesInMemoryOrder) {
  GUID guid;
  // Byte i becomes its own hex digit doubled, 10 giving 0xaa, so any reordered byte shows in the
  // text.
  for (int i = 0; i < 16; ++i) guid.bytes[i] = static_cast<uint8_t>(i * 0x11);
  EXPECT_EQ(Guid::NewString(guid), "00112233-4455-6677-8899-aabbccddeeff");
  const GUID zero{};
  EXPECT_EQ(Guid::NewString(zero), "00000000-0000-0000-0000-000000000000");
}

TEST(Guid, CreateGivesDistinctVersion4Guids) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const GUID guid = Guid::Create();
    EXPECT_EQ(guid.bytes[7] >> 4, 4);
    // The mask keeps the top two bits, so 0x80 through 0xBF pass.
    EXPECT_EQ(guid.bytes[8] & 0xC0, 0x80);
    const std::string text = Guid::NewString(guid);
    EXPECT_EQ(text.size(), 36u);
    // insert reports false in second for a repeated text.
    EXPECT_TRUE(seen.insert(text).second) << text;
  }
}

}  // namespace
}  // namespace Vell
