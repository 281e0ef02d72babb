#include "base/Utf8Decoder.h"

#include <cstring>

namespace Vell::Text {

bool IsValidUtf8(const char* data, uint32_t size) {
  if (size == 0) return true;
  if (!data) return false;
  const char* cursor = data;
  const char* end = data + size;
  while (cursor < end) {
    // Runs of ASCII need no decoding.
    while (cursor < end && static_cast<unsigned char>(*cursor) < 0x80) ++cursor;
    if (cursor == end) break;
    if (Utf8::DecodeCodePoint(cursor, end, nullptr) != Utf8::kDecoded) return false;
  }
  return true;
}

bool IsValidUtf8CString(const char* text) {
  if (!text) return false;
  size_t length = std::strlen(text);
  if (length > UINT32_MAX) return false;
  return IsValidUtf8(text, static_cast<uint32_t>(length));
}

}  // namespace Vell::Text
