/*
 * Turns bytes into Base64 text and back. Both directions rest on one alphabet string, from which
 * the reverse table is computed at compile time, so they cannot disagree. The URL form is the
 * standard text rewritten afterwards, and the decoder therefore stops at its '-' and '_'.
 */
#include "base/Base64.h"

#include <array>

namespace Vell::Text {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entries left at -1 end decoding; '=' is among them. The loop stops at 64, so the string's
// terminating NUL gets no value.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::string Base64Encode(const void* data, uint32_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Widening before the
  // addition keeps sizes near the 32-bit limit from wrapping.
  out.resize((static_cast<size_t>(size) + 2) / 3 * 4);
  char* p = out.data();
  uint32_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *p++ = kAlphabet[(group >> 18) & 63];
    *p++ = kAlphabet[(group >> 12) & 63];
    *p++ = kAlphabet[(group >> 6) & 63];
    *p++ = kAlphabet[group & 63];
  }
  if (i < size) {
    const bool two = i + 1 < size;
    const uint32_t group = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
    *p++ = kAlphabet[(group >> 18) & 63];
    *p++ = kAlphabet[(group >> 12) & 63];
    *p++ = two ? kAlphabet[(group >> 6) & 63] : '=';
    *p++ = '=';
  }
  return out;
}

std::string Base64UrlEncode(const void* data, uint32_t size) {
  std::string out = Base64Encode(data, size);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::string Base64Decode(const std::string& text) {
  std::string out;
  out.reserve((text.size() + 3) / 4 * 3);
  uint32_t group = 0;
  int filled = 0;
  for (const char c : text) {
    const int value = kDecode[static_cast<unsigned char>(c)];
    if (value < 0) break;
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++filled == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      filled = 0;
    }
  }
  // Two characters carry 12 bits, of which the low 4 are filler: "QQ" gives 16 * 64 + 16 = 1040,
  // and 1040 >> 4 is 65, 'A'. Three carry 18 bits with 2 of filler.
  if (filled == 2) {
    out.push_back(static_cast<char>(group >> 4));
  } else if (filled == 3) {
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2));
  }
  return out;
}

}  // namespace Vell::Text
