/*
 * Reads, compares, copies, formats and parses text in caller-owned buffers. The byte copies
 * measure the source with a bounded scan before writing, so the outcome is settled before the
 * destination is touched. The case-insensitive comparisons share one ASCII fold but differ in
 * signedness and in where they stop.
 */
#include "base/CString.h"

#include <cstdio>
#include <cstring>

namespace Vell::Platform {

namespace {

// Looks at no more than limit bytes, so the text may lack a NUL within them; a result equal to
// limit means none was found.
size_t BoundedLength(const char* text, size_t limit) {
  const void* end = std::memchr(text, 0, limit);
  return end ? static_cast<size_t>(static_cast<const char*>(end) - text) : limit;
}

}  // namespace

size_t StrLenA(const char* text) { return text ? std::strlen(text) : 0; }
size_t StrLen(const char* text) { return StrLenA(text); }

int StrNCmpA(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Signed order puts byte 0xE9 (-23) before 'a' (97), whereas StrNCmp puts it after.
    signed char ca = static_cast<signed char>(a[i]);
    signed char cb = static_cast<signed char>(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

int StrNICmpA(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    signed char ca = static_cast<signed char>(FoldAscii(a[i]));
    signed char cb = static_cast<signed char>(FoldAscii(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  return 0;
}

int StrICmp(const char* a, const char* b) {
  // Needs no length bound: at the end of the shorter text the bytes either differ or are both NUL.
  for (size_t i = 0;; ++i) {
    unsigned char ca = static_cast<unsigned char>(FoldAscii(a[i]));
    unsigned char cb = static_cast<unsigned char>(FoldAscii(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
}

int CompareFolded(std::string_view a, std::string_view b) {
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < common; ++i) {
    unsigned char ca = static_cast<unsigned char>(FoldAscii(a[i]));
    unsigned char cb = static_cast<unsigned char>(FoldAscii(b[i]));
    if (ca != cb) return ca - cb;
  }
  // Reached only when the common part matches, so length decides: "ab" against "abc" gives -1.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

int StrNCmp(const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }

const char* StrRChr(const char* text, char c) { return text ? std::strrchr(text, c) : nullptr; }

int StrCopy(char* destination, size_t size, const char* source) {
  if (!destination || size == 0) return kCopyInvalidArgument;
  if (!source) {
    destination[0] = '\0';
    return kCopyInvalidArgument;
  }
  size_t length = BoundedLength(source, size);
  // No NUL within size bytes leaves no room for one: a 4-byte buffer takes "abc" but not "abcd".
  if (length == size) {
    destination[0] = '\0';
    return kCopyTooLong;
  }
  std::memcpy(destination, source, length + 1);
  return kCopyOk;
}

int StrNCopy(char* destination, size_t size, const char* source, size_t count) {
  if (!destination || size == 0) return kCopyInvalidArgument;
  if (!source) {
    destination[0] = '\0';
    return kCopyInvalidArgument;
  }
  // Reads no further than count bytes, nor further than one past what fits.
  size_t limit = count < size ? count : size;
  size_t length = BoundedLength(source, limit);
  // The NUL is written separately because count may have cut the source before its own. With size
  // 8 and count 3, "abcdef" is stored as "abc".
  if (length < size) {
    std::memcpy(destination, source, length);
    destination[length] = '\0';
    return kCopyOk;
  }
  // kTruncate is the largest size_t, so the scan covered size bytes without meeting a NUL, and
  // size - 1 of them can be copied.
  if (count == kTruncate) {
    std::memcpy(destination, source, size - 1);
    destination[size - 1] = '\0';
    return kCopyTruncated;
  }
  destination[0] = '\0';
  return kCopyTooLong;
}

size_t WcsLen(const char16_t* text) {
  if (!text) return 0;
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

const char16_t* WcsChr(const char16_t* text, char16_t c) {
  if (!text) return nullptr;
  for (;; ++text) {
    // Testing for c before the end lets a search for 0 return the terminator instead of null.
    if (*text == c) return text;
    if (*text == 0) return nullptr;
  }
}

bool WcsCopy(char16_t* destination, size_t capacity, const char16_t* source) {
  if (!destination || capacity == 0) return false;
  if (!source) {
    destination[0] = 0;
    return false;
  }
  // Copies while looking for the NUL, so on failure only the first unit is cleared and the rest
  // keeps the copied part.
  for (size_t i = 0; i < capacity; ++i) {
    destination[i] = source[i];
    if (source[i] == 0) return true;
  }
  destination[0] = 0;
  return false;
}

int SPrintf(char* buffer, size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = VSPrintf(buffer, size, format, arguments);
  va_end(arguments);
  return written;
}

// The argument list is used up by the call; a caller that needs it again must va_copy it first.
int VSPrintf(char* buffer, size_t size, const char* format, va_list arguments) {
  if (!buffer || size == 0) return -1;
  int needed = std::vsnprintf(buffer, size, format, arguments);
  if (needed < 0) {
    buffer[0] = '\0';
    return -1;
  }
  // vsnprintf returns the length of the full text, so a value equal to size already means a cut:
  // "abcd" in 4 bytes leaves "abc" and gives -1.
  return static_cast<size_t>(needed) < size ? needed : -1;
}

int32_t AtoI(const char* text) {
  if (!text) return 0;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // Stops before a long run of digits can overflow 64 bits. The extra 1 lets 2147483648 through,
    // which is in range once negated; without a minus sign it is clamped below.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

void* MemSet(void* buffer, int value, size_t n) { return std::memset(buffer, value, n); }

void FillBytes(void* buffer, uint8_t value, size_t n) {
  // Writes through volatile must be carried out, so the compiler cannot drop the fill even when
  // the buffer is not read again.
  auto* bytes = static_cast<volatile uint8_t*>(buffer);
  for (size_t i = 0; i < n; ++i) bytes[i] = value;
}

}  // namespace Vell::Platform
