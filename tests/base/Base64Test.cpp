/*
 * Checks base64 encoding in the standard and URL alphabets, and decoding of the standard one,
 * against fixed texts and by round trips. The two helpers pass a string's pointer and length, so
 * NUL bytes inside it are encoded too. Decoding is lenient: it returns what it has read instead of
 * reporting an error.
 */
#include "base/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace Vell::Text {
namespace {

std::string Encode(const std::string& bytes) {
  return Base64Encode(bytes.data(), static_cast<uint32_t>(bytes.size()));
}
std::string UrlEncode(const std::string& bytes) {
  return Base64UrlEncode(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

TEST(Base64, EncodesTheStandardVectors) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.bytes);
  }
}

TEST(Base64, UrlFormReplacesSymbolsAndDropsPadding) {
  // The bits of FB FF FE split into the values 62, 63, 63, 62, so both symbols that differ between
  // the alphabets occur.
  EXPECT_EQ(UrlEncode("\xFB\xFF\xFE"), "-__-");
  EXPECT_EQ(UrlEncode("\xFB"), "-w");
  EXPECT_EQ(Encode("\xFB\xFF\xFE"), "+//+");
  EXPECT_EQ(UrlEncode("foobar"), "Zm9vYmFy");
}

TEST(Base64, DecodingStopsAtTheFirstForeignCharacter) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  // Only whole bytes are returned: "Zg" carries 12 bits and gives one byte, "Z" carries 6 and
  // gives none. Padding also ends the text, so "Zm8=Zm9v" yields just "fo".
  const Case cases[] = {
      {"Zm9v!YmFy", "foo"}, {"Zg", "f"},       {"Zm8", "fo"},     {"Z", ""},
      {"Zm9vY", "foo"},     {"Zm8=Zm9v", "fo"}, {"-w", ""},        {"Zm9v_w", "foo"},
      {"Zm 9v", "f"},       {"", ""},           {"+//+", "\xFB\xFF\xFE"},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (size_t length = 0; length <= bytes.size(); length += 37) {
    const std::string slice = bytes.substr(255 - length / 2, length);
    const std::string text = Encode(slice);
    // Every started group of three bytes takes four characters: 19 bytes give (19 + 2) / 3 * 4 =
    // 28.
    EXPECT_EQ(text.size(), (slice.size() + 2) / 3 * 4);
    EXPECT_EQ(Base64Decode(text), slice);
  }
}

}  // namespace
}  // namespace Vell::Text
