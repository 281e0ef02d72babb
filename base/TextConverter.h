// TextConverter: the checked conversions between UTF-8 (the program's text everywhere
// inside) and UTF-16 and UTF-32 (at the edges), which give the empty text for input
// that is not valid.
//
// Valid means well-formed: shortest-form UTF-8 of code points up to U+10FFFF without
// surrogates; UTF-16 with every surrogate in a pair; UTF-32 of such code points. A
// conversion whose result equals the converters' error text ("VellText-CodeConversion-
// Error") also gives the empty text, so that the text can never stand for a result.
// Callers treat an empty result of a non-empty input as a failure where it matters.
// None of them reads outside its input.
//
// UTF-16 text is char16_t (std::u16string); UTF-32 text is char32_t.
//
// TextConverter holds the three conversions that a piece of code uses repeatedly; it
// keeps no state, so one instance may be used from several threads at once. The free
// functions are re-entrant.
#ifndef VELL_BASE_TEXTCONVERTER_H_
#define VELL_BASE_TEXTCONVERTER_H_

#include <memory>
#include <string>
#include <string_view>

namespace Vell {

namespace Text {

inline constexpr std::string_view kConversionErrorText = "VellText-CodeConversion-Error";

std::u16string Utf8ToWide(const std::string& text);
std::u16string Utf8CStringToWide(const char* text);
// The UTF-16 text up to its NUL.
std::string WideToUtf8(const char16_t* text);
std::string WideStringToUtf8(const std::u16string& text);
std::u32string Utf8ToUtf32(const std::string& text);
std::u32string Utf8CStringToUtf32(const char* text);
// The UTF-32 text up to its first NUL.
std::string Utf32ToUtf8(const std::u32string& text);
// UTF-8 text in the multibyte encoding of the current C locale; empty when it has
// characters that encoding cannot hold.
std::string WideToUtf8Checked(const std::string& text);

}  // namespace Text

class TextConverter {
 public:
  using Pointer = std::unique_ptr<TextConverter, void (*)(TextConverter*)>;

  // Null when memory runs out.
  static Pointer Create();
  static void Destroy(TextConverter* converter);

  std::u16string Utf8ToWide(const std::string& text) const;
  std::string WideToUtf8(const char16_t* text) const;
  std::string WideStringToUtf8(const std::u16string& text) const;

 private:
  TextConverter() = default;
};

}  // namespace Vell

#endif  // VELL_BASE_TEXTCONVERTER_H_
