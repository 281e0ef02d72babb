#include "base/StringPrintf.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "base/IntegerDigits.h"

namespace Vell {
namespace {

// A directive stays shorter than this; the directive buffer keeps room for the default length
// modifier and letter that a bare directive gets.
constexpr uint32_t kDirectiveLimit = 60;
constexpr uint32_t kDirectiveBufferSize = 64;

// The C formatter's cost grows with the width and precision of a floating-point
// conversion (padding loops, digit buffers); beyond this it is not asked at all.
constexpr long kFloatFieldLimit = 65536;

bool AppendDirective(char* directive, uint32_t& directiveLength, char c) {
  directive[directiveLength++] = c;
  return directiveLength < kDirectiveLimit;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `c` (not NUL) is one of the few characters of `set`.
bool Contains(const char* set, char c) {
  for (; *set != '\0'; ++set) {
    if (*set == c) return true;
  }
  return false;
}

// A letter that the directive grammar reads as the conversion when it follows '%' at once.
bool IsPlainConversion(char c) {
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return c != 'h' && c != 'l' && c != 'L' && c != 'j' && c != 't' && c != 'z';
}

// The final directive, read back from its text once the adapter has fixed the letter.
struct ParsedDirective {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  long width = -1;      // -1: none
  long precision = -1;  // -1: none
  int lengthBits = 32;  // 8 (hh), 16 (h), 32 (none) or 64 (l, ll, L, j, t, z)
  char conversion = 0;
};

// Reads a decimal field of the directive; false when it does not fit an int, which the C
// formatter refuses as well.
bool ReadNumber(const char*& p, const char* end, long& out) {
  long value = 0;
  while (p < end && IsDigit(*p)) {
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return false;
    ++p;
  }
  out = value;
  return true;
}

// The common directives, a bare %N or a '%' and an accepted letter, need no parsing.
bool QuickDirective(const FormatArgContext& context, ParsedDirective& parsed) {
  if (context.directiveLength == 1) {
    parsed.conversion = context.accepted[0];
    parsed.lengthBits = context.lengthModifier[0] != '\0' ? 64 : 32;
    return true;
  }
  if (context.directiveLength == 2 && Contains(context.accepted, context.directive[1])) {
    parsed.conversion = context.directive[1];
    return true;
  }
  return false;
}

// Completes the directive for the argument's type (default letter, bare-directive modifier) and
// parses it. Returns false when the directive cannot be printed.
bool PrepareDirective(FormatArgContext& context, ParsedDirective& parsed) {
  if (QuickDirective(context, parsed)) {
    context.conversion = parsed.conversion;
    return true;
  }
  char* directive = context.directive;
  const char* accepted = context.accepted;
  if (context.directiveLength <= 1) {
    directive[0] = '%';
    uint32_t length = 1;
    for (const char* m = context.lengthModifier; *m != '\0'; ++m) directive[length++] = *m;
    directive[length++] = accepted[0];
    directive[length] = '\0';
    context.directiveLength = length;
  } else {
    char& last = directive[context.directiveLength - 1];
    if (!Contains(accepted, last)) last = accepted[0];
  }
  const char* p = directive + 1;
  const char* end = directive + context.directiveLength - 1;
  parsed.conversion = *end;
  context.conversion = parsed.conversion;

  uint32_t star = 0;
  auto takeStar = [&](long& field, bool isWidth) {
    if (star >= context.starCount) return;
    long value = context.stars[star++];
    if (value < 0) {
      if (!isWidth) return;  // a negative precision counts as none
      parsed.left = true;
      value = -value;
    }
    field = value;
  };
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '-') parsed.left = true;
    else if (c == '+') parsed.plus = true;
    else if (c == ' ') parsed.space = true;
    else if (c == '#') parsed.alternate = true;
    else if (c == '0') parsed.zero = true;
    else break;
  }
  if (p < end && *p == '*') {
    takeStar(parsed.width, true);
    ++p;
  } else if (p < end && IsDigit(*p)) {
    if (!ReadNumber(p, end, parsed.width)) return false;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p < end && *p == '*') {
      takeStar(parsed.precision, false);
      ++p;
    } else if (!ReadNumber(p, end, parsed.precision)) {
      return false;
    }
  }
  if (p < end) {
    switch (*p) {
      case 'h':
        parsed.lengthBits = (p + 1 < end && p[1] == 'h') ? 8 : 16;
        break;
      case 'l':
      case 'L':
      case 'j':
      case 't':
      case 'z':
        parsed.lengthBits = 64;
        break;
      default:
        break;
    }
  }
  return parsed.width <= INT_MAX && parsed.precision <= INT_MAX;
}

// Writes into the room left, counting what did not fit.
class BoundedWriter {
 public:
  BoundedWriter(char* output, uint32_t room) : begin_(output), p_(output), end_(output + room) {}

  void Put(const char* text, size_t length) {
    total_ += length;
    const size_t n = std::min<size_t>(length, static_cast<size_t>(end_ - p_));
    std::memcpy(p_, text, n);
    p_ += n;
  }
  void Repeat(char c, size_t count) {
    if (count == 0) return;
    total_ += count;
    const size_t n = std::min<size_t>(count, static_cast<size_t>(end_ - p_));
    std::memset(p_, c, n);
    p_ += n;
  }
  // What the engine advances by: the whole room when the text was cut.
  int Result() const {
    const size_t room = static_cast<size_t>(end_ - begin_);
    return static_cast<int>(total_ >= room ? room : total_);
  }

 private:
  char* begin_;
  char* p_;
  char* end_;
  uint64_t total_ = 0;
};

// Writes `body` (the sign or prefix, then `zeros` zeros, then the digits) padded to the
// directive's width.
int WritePadded(FormatArgContext& context, const ParsedDirective& directive, const char* prefix,
                size_t prefixLength, size_t zeros, const char* digits, size_t digitCount,
                bool zeroPad) {
  BoundedWriter out(context.output, context.room);
  const uint64_t body = prefixLength + zeros + digitCount;
  const uint64_t width = directive.width > 0 ? static_cast<uint64_t>(directive.width) : 0;
  const uint64_t padding = width > body ? width - body : 0;
  if (directive.left) {
    out.Put(prefix, prefixLength);
    out.Repeat('0', zeros);
    out.Put(digits, digitCount);
    out.Repeat(' ', padding);
  } else if (zeroPad) {
    out.Put(prefix, prefixLength);
    out.Repeat('0', zeros + padding);
    out.Put(digits, digitCount);
  } else {
    out.Repeat(' ', padding);
    out.Put(prefix, prefixLength);
    out.Repeat('0', zeros);
    out.Put(digits, digitCount);
  }
  return out.Result();
}

}  // namespace

int FormatArgument(FormatArgContext& context, FormatInteger value) {
  ParsedDirective directive;
  if (!PrepareDirective(context, directive)) return -1;
  const char conversion = directive.conversion;
  if (conversion == 'c') {
    const char c = static_cast<char>(static_cast<unsigned char>(value.bits));
    return WritePadded(context, directive, "", 0, 0, &c, 1, false);
  }

  // Narrow the value to what the length modifier says the formatter reads, then extend
  // it again the way the conversion reads it.
  const bool signedConversion = conversion == 'd' || conversion == 'i';
  uint64_t bits = value.bits;
  switch (directive.lengthBits) {
    case 8:
      bits = signedConversion ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(bits)))
                              : static_cast<uint8_t>(bits);
      break;
    case 16:
      bits = signedConversion ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(bits)))
                              : static_cast<uint16_t>(bits);
      break;
    case 32:
      bits = signedConversion ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(bits)))
                              : static_cast<uint32_t>(bits);
      break;
    default:
      break;
  }
  bool negative = false;
  uint64_t magnitude = bits;
  if (signedConversion && static_cast<int64_t>(bits) < 0) {
    negative = true;
    magnitude = ~bits + 1;
  }

  unsigned base = 10;
  if (conversion == 'o') base = 8;
  if (conversion == 'x' || conversion == 'X') base = 16;
  const char* digitSet = conversion == 'x' ? Text::kLowerHexDigits : Text::kUpperHexDigits;
  char digits[24];
  char* end = digits + sizeof(digits);
  char* first = end;
  if (base == 10) {
    first = Text::PutDigitsBefore<10>(end, magnitude, 0);
  } else if (base == 16) {
    first = Text::PutDigitsBefore<16>(end, magnitude, 0, digitSet);
  } else {
    first = Text::PutDigitsBefore<8>(end, magnitude, 0);
  }
  size_t digitCount = static_cast<size_t>(end - first);

  long precision = directive.precision;
  if (precision < 0 && digitCount == 0) {
    *--first = '0';  // zero with the default precision of 1
    digitCount = 1;
  }
  char prefix[2];
  size_t prefixLength = 0;
  if (negative) {
    prefix[prefixLength++] = '-';
  } else if (signedConversion && directive.plus) {
    prefix[prefixLength++] = '+';
  } else if (signedConversion && directive.space) {
    prefix[prefixLength++] = ' ';
  }
  if (directive.alternate && base == 16 && magnitude != 0) {
    prefix[prefixLength++] = '0';
    prefix[prefixLength++] = conversion;
  }
  if (directive.alternate && base == 8 && (digitCount == 0 || *first != '0') &&
      precision <= static_cast<long>(digitCount)) {
    precision = static_cast<long>(digitCount) + 1;
  }
  const size_t zeros =
      precision > static_cast<long>(digitCount) ? static_cast<size_t>(precision) - digitCount : 0;
  return WritePadded(context, directive, prefix, prefixLength, zeros, first, digitCount,
                     directive.zero && directive.precision < 0);
}

int FormatArgument(FormatArgContext& context, double value) {
  ParsedDirective directive;
  if (!PrepareDirective(context, directive)) return -1;
  if (directive.width > kFloatFieldLimit || directive.precision > kFloatFieldLimit) return -1;

  // Rebuilt without length modifiers: the value is a double whatever the directive says, and
  // width and precision go in as numbers so the call matches its arguments exactly.
  char format[16];
  char* f = format;
  *f++ = '%';
  if (directive.left) *f++ = '-';
  if (directive.plus) *f++ = '+';
  if (directive.space) *f++ = ' ';
  if (directive.alternate) *f++ = '#';
  if (directive.zero) *f++ = '0';
  *f++ = '*';
  *f++ = '.';
  *f++ = '*';
  *f++ = directive.conversion;
  *f = '\0';
  const int width = directive.width < 0 ? 0 : static_cast<int>(directive.width);
  const int precision = directive.precision < 0 ? -1 : static_cast<int>(directive.precision);
  const int n = std::snprintf(context.output, context.room, format, width, precision, value);
  if (n < 0) return -1;
  return static_cast<uint32_t>(n) >= context.room ? static_cast<int>(context.room) : n;
}

int FormatArgument(FormatArgContext& context, FormatText value) {
  ParsedDirective directive;
  if (!PrepareDirective(context, directive)) return -1;
  const char* text = value.text;
  size_t length = value.length;
  if (text == nullptr) {
    text = "(null)";
    length = 6;
  }
  if (directive.precision >= 0) length = std::min<size_t>(length, static_cast<size_t>(directive.precision));
  return WritePadded(context, directive, "", 0, 0, text, length, false);
}

bool ParseFormatIndex(const char*& cursor, uint32_t& value) {
  const char* p = cursor;
  if (*p < '1' || *p > '9') return false;
  uint64_t number = 0;
  for (; IsDigit(*p); ++p) {
    if (number <= UINT32_MAX) number = number * 10 + static_cast<uint64_t>(*p - '0');
  }
  value = number > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(number);
  cursor = p;
  return true;
}

bool ScanFormatChars(const char*& cursor, char* directive, uint32_t& directiveLength,
                     const char* characters) {
  while (*cursor != '\0' && Contains(characters, *cursor)) {
    if (directiveLength >= kDirectiveLimit) return false;
    directive[directiveLength++] = *cursor++;
  }
  return directiveLength < kDirectiveLimit;
}

bool ParseFormatWidth(const char*& cursor, char* directive, uint32_t& directiveLength,
                      uint32_t& argumentNumber, uint32_t& sequential) {
  if (*cursor == '*') {
    if (!AppendDirective(directive, directiveLength, '*')) return false;
    ++cursor;
    const char* digits = cursor;
    uint32_t number = 0;
    if (ParseFormatIndex(cursor, number) && *cursor == '$') {
      argumentNumber = number;
      ++cursor;
    } else {
      cursor = digits;
      argumentNumber = sequential++;
      while (IsDigit(*cursor)) ++cursor;
    }
    return true;
  }
  if (*cursor == '-') ++cursor;
  return ScanFormatChars(cursor, directive, directiveLength, "0123456789");
}

bool ParseDirective(const char*& cursor, char* directive, uint32_t& directiveLength,
                     uint32_t& widthArgument, uint32_t& precisionArgument,
                     uint32_t& argumentIndex, uint32_t& sequential, uint32_t count) {
  if (!AppendDirective(directive, directiveLength, '%')) return false;
  ++cursor;
  const char* afterPercent = cursor;
  uint32_t number = 0;
  if (ParseFormatIndex(cursor, number) && number <= count) {
    argumentIndex = number;
    if (*cursor != '$') {
      directive[directiveLength] = '\0';
      return true;  // bare %N: what follows the digits is literal text
    }
    ++cursor;
  } else {
    cursor = afterPercent;
  }
  if (!ScanFormatChars(cursor, directive, directiveLength, "-+ #0")) return false;
  if (!ParseFormatWidth(cursor, directive, directiveLength, widthArgument, sequential)) return false;
  if (*cursor == '.') {
    if (!AppendDirective(directive, directiveLength, '.')) return false;
    ++cursor;
    if (!ParseFormatWidth(cursor, directive, directiveLength, precisionArgument, sequential)) return false;
  }
  const char c = *cursor;
  if (c == 'L' || c == 'j' || c == 't' || c == 'z') {
    if (!AppendDirective(directive, directiveLength, c)) return false;
    ++cursor;
  } else if (c == 'h' || c == 'l') {
    if (!AppendDirective(directive, directiveLength, c)) return false;
    ++cursor;
    if (*cursor == c) {
      if (!AppendDirective(directive, directiveLength, c)) return false;
      ++cursor;
    }
  }
  if (*cursor != '\0') {
    if (!AppendDirective(directive, directiveLength, *cursor)) return false;
    ++cursor;
  }
  if (argumentIndex == 0) argumentIndex = sequential++;
  directive[directiveLength] = '\0';
  return true;
}

size_t FormatToBuffer(char* buffer, size_t size, const char* format,
                      const FormatArgDescriptor* table, const void* const* arguments,
                      unsigned count) {
  char* out = buffer;
  char* const end = buffer + size;
  const char* cursor = format != nullptr ? format : "";
  uint32_t sequential = 1;
  while (*cursor != '\0' && out < end) {
    if (*cursor != '%') {
      const size_t run = static_cast<size_t>(strchrnul(cursor, '%') - cursor);
      const size_t n = std::min(run, static_cast<size_t>(end - out));
      std::memcpy(out, cursor, n);
      out += n;
      cursor += n;
      continue;
    }
    if (cursor[1] == '%') {
      *out++ = '%';
      cursor += 2;
      continue;
    }
    char directive[kDirectiveBufferSize];
    uint32_t directiveLength = 0;
    uint32_t widthArgument = 0;
    uint32_t precisionArgument = 0;
    uint32_t index = 0;
    const char next = cursor[1];
    if (next >= '1' && next <= '9' && static_cast<uint32_t>(next - '0') <= count &&
        !IsDigit(cursor[2]) && cursor[2] != '$') {
      // The forms templates compile to and most formats use, read without the full
      // parser: a bare one-digit %N, and a '%' directly followed by its letter.
      directive[directiveLength++] = '%';
      index = static_cast<uint32_t>(next - '0');
      cursor += 2;
    } else if (IsPlainConversion(next)) {
      directive[directiveLength++] = '%';
      directive[directiveLength++] = next;
      index = sequential++;
      cursor += 2;
    } else if (!ParseDirective(cursor, directive, directiveLength, widthArgument, precisionArgument,
                                index, sequential, count)) {
      break;
    }
    if (index > count) break;

    FormatArgContext context;
    bool usable = true;
    for (uint32_t starArgument : {widthArgument, precisionArgument}) {
      if (starArgument == 0) continue;
      // A '*' may name any argument, in range or not: only an integer argument that
      // exists is read.
      if (starArgument > count || !table[starArgument - 1].usableAsInt) {
        usable = false;
        break;
      }
      context.stars[context.starCount++] = table[starArgument - 1].getInt(arguments[starArgument - 1]);
    }
    if (!usable) break;
    context.output = out;
    context.room = static_cast<uint32_t>(std::min<size_t>(end - out, UINT32_MAX));
    context.directive = directive;
    context.directiveLength = directiveLength;
    context.argument = arguments[index - 1];
    const int written = table[index - 1].format(context);
    if (written < 0) break;
    out += written;
  }
  const size_t length = std::min(size - 1, static_cast<size_t>(out - buffer));
  buffer[length] = '\0';
  return length;
}

}  // namespace Vell
