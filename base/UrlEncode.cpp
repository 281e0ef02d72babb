#include "base/UrlEncode.h"

#include "base/IntegerDigits.h"

namespace Vell {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string UrlEncode(const std::string& text, bool encodeSlash) {
  std::string encoded;
  encoded.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || (c == '/' && !encodeSlash)) {
      encoded.push_back(ch);
      continue;
    }
    encoded.push_back('%');
    encoded.push_back(Text::kUpperHexDigits[c >> 4]);
    encoded.push_back(Text::kUpperHexDigits[c & 0x0F]);
  }
  return encoded;
}

}  // namespace Vell
