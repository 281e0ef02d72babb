/*
 * Converts text to unsigned 64-bit numbers with strtoull and turns its loose error reporting into
 * failures.
 */
#include "patching/progress/NumberParsing.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace Vell {

MaybeType<Failure, uint64_t> StringToUInt64(const char* text, int base, uint64_t maximum) {
  if (text == nullptr || *text == '\0') return Failure("Empty string");
  // Skips the white space strtoull would skip, to see the sign it would otherwise accept and
  // negate.
  const char* first = text;
  while (*first == ' ' || (*first >= '\t' && *first <= '\r')) ++first;
  if (*first == '-') return Failure("Not a number");

  char* end = nullptr;
  // strtoull does not clear errno on success, so an old ERANGE would reject a good number.
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, base);
  if (errno == ERANGE || value > maximum) return Failure("Out of range");
  if (end == text || *end != '\0') return Failure("Not a number");
  return static_cast<uint64_t>(value);
}

MaybeType<Failure, uint64_t> StringToUInt64(const char* text, int base) {
  return StringToUInt64(text, base, std::numeric_limits<uint64_t>::max());
}

}  // namespace Vell
