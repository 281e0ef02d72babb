// Any format or template text must render without reading past the arguments, and the
// compiled-template path must agree with the plain one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/Base64.h"
#include "base/MessageTemplate.h"
#include "base/StringPrintf.h"

namespace {

// A scoped enum has no implicit conversion to int, so the formatter must accept the type itself.
enum class Kind { Value = 7 };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The format ends at the first zero byte; the Base64 step below still takes the whole text.
  const char* format = text.c_str();

  const int number = -42;
  const long long wide = -0x123456789LL;
  const unsigned long long unsignedWide = 0xFEDCBA9876543210ULL;
  const double real = 3.25;
  const char* pointer = "pointer";
  const char* null = nullptr;
  const std::string owned = "owned";
  // No zero byte follows the 'c', so a reader that ignores the array's length would run past it.
  const char unterminated[3] = {'a', 'b', 'c'};
  const bool flag = true;
  const Kind kind = Kind::Value;

  const std::string printed = Vell::StringPrintf(format, number, wide, unsignedWide, real, pointer,
                                                 null, owned, unterminated, flag, kind);
  // Holds whatever width or precision the input asks for.
  if (printed.size() > 4095) std::abort();

  Vell::StructuredLogging::FieldMap fields;
  std::string compiled;
  // Leaves a printf format in compiled; printing it with the same arguments must give the text
  // RenderTemplate makes, with equal fields.
  Vell::StructuredLogging::FormatFields(compiled, fields, format, number, wide, unsignedWide, real,
                                        pointer, null, owned, unterminated, flag, kind);
  Vell::StructuredLogging::FieldMap cachedFields;
  const std::string message = Vell::StructuredLogging::RenderTemplate(
      cachedFields, format, number, wide, unsignedWide, real, pointer, null, owned, unterminated, flag, kind);
  const std::string expected = Vell::StringPrintf(compiled.c_str(), number, wide, unsignedWide, real,
                                                  pointer, null, owned, unterminated, flag, kind);
  if (message != expected || !(cachedFields == fields)) std::abort();

  const std::string bytes = Vell::Text::Base64Decode(text);
  // Each started group of four characters yields at most three bytes: 5 characters allow (5 + 3) /
  // 4 * 3 = 6.
  if (bytes.size() > (text.size() + 3) / 4 * 3) std::abort();
  return 0;
}
