// Type-checked printf-style formatting into a std::string.
//
// `StringPrintf(format, args...)` understands the C library's printf grammar plus
// positional references: "%N$" followed by flags, width, precision and conversion picks
// argument N, and a bare "%N" prints argument N in its type's default conversion.
// Every argument type has a fixed set of conversion letters it accepts; a letter the
// type does not accept is replaced by the type's default, and length modifiers are
// applied to the value the caller really passed, so no format can make the formatter
// read an argument as something it is not. Formatting stops, keeping what was produced
// so far, at a directive that cannot be parsed, an argument number beyond the arguments
// given, or a '*' naming an argument that is not an integer. The text is cut at 4095
// characters.
//
// All functions here are pure and re-entrant; arguments are read through pointers to
// the caller's objects during the call only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace Vell {

// What one conversion works with: the engine fills it, the argument's adapter
// completes it and writes the argument at `output`.
struct FormatArgContext {
  char* output = nullptr;
  uint32_t room = 0;  // bytes from `output` to the end of the buffer, at least 1
  char* directive = nullptr;  // '%' through the conversion letter, positional index removed
  uint32_t directiveLength = 0;
  const char* accepted = "";  // conversion letters of the argument's type, default first
  char conversion = 0;
  const char* lengthModifier = "";  // appended to a bare directive: "", "l" or "ll"
  const void* argument = nullptr;
  int32_t stars[2] = {0, 0};  // '*' values, width's first
  uint32_t starCount = 0;
};

using FormatArgFunction = int (*)(FormatArgContext& context);
using FormatArgIntFunction = int32_t (*)(const void* argument);

// One row per argument of a StringPrintf instance.
struct FormatArgDescriptor {
  FormatArgFunction format;
  FormatArgIntFunction getInt;  // the value of the argument used as a '*' width or precision
  bool usableAsInt;
};

// An integer as its type hands it to the formatter: the value extended to 64 bits (sign-
// extended when `isSigned`). The directive's length modifier decides how much of it is shown.
struct FormatInteger {
  uint64_t bits;
  bool isSigned;
};

// A text and its length; `text` may be null, which prints "(null)".
struct FormatText {
  const char* text;
  size_t length;
};

// Completes the directive in `context` for the argument's type and writes the value. Returns
// the characters written (the whole room left when the text was cut), or -1 when the
// directive cannot be printed safely, which ends the formatting.
int FormatArgument(FormatArgContext& context, FormatInteger value);
int FormatArgument(FormatArgContext& context, double value);
int FormatArgument(FormatArgContext& context, FormatText value);

// Formats into `buffer` of `size` bytes (at least 1); returns the length of the text,
// at most size - 1, and always writes the terminating NUL.
size_t FormatToBuffer(char* buffer, size_t size, const char* format,
                      const FormatArgDescriptor* table, const void* const* arguments,
                      unsigned count);

// Parsers of one directive. `cursor` starts on the '%' and ends behind the directive; an argument
// index of 0 on entry means none chosen yet, argument numbers of 0 mean no '*'. Returns
// false when the directive reaches 60 characters.
bool ParseDirective(const char*& cursor, char* directive, uint32_t& directiveLength,
                     uint32_t& widthArgument, uint32_t& precisionArgument,
                     uint32_t& argumentIndex, uint32_t& sequential, uint32_t count);
// Reads a decimal number starting with '1' to '9'; false (cursor unchanged) otherwise.
bool ParseFormatIndex(const char*& cursor, uint32_t& value);
bool ParseFormatWidth(const char*& cursor, char* directive, uint32_t& directiveLength,
                      uint32_t& argumentNumber, uint32_t& sequential);
bool ScanFormatChars(const char*& cursor, char* directive, uint32_t& directiveLength,
                     const char* characters);

namespace FormatDetail {

template <typename T>
struct Traits {
  static_assert(sizeof(T) == 0, "StringPrintf: unsupported argument type");
};

template <typename T, typename Value, bool kSigned>
struct IntegerTraits {
  static FormatInteger Get(const T& value) {
    if constexpr (kSigned) {
      return {static_cast<uint64_t>(static_cast<int64_t>(static_cast<Value>(value))), true};
    } else {
      return {static_cast<uint64_t>(static_cast<Value>(value)), false};
    }
  }
  static int32_t AsInt(const T& value) {
    return static_cast<int32_t>(static_cast<Value>(value));
  }
};

inline constexpr char kSignedLetters[] = "dciouxX";
inline constexpr char kUnsignedLetters[] = "ucdioxX";
inline constexpr char kCharLetters[] = "cdiouxX";
inline constexpr char kFloatLetters[] = "gaefGAEF";
inline constexpr char kTextLetters[] = "s";

#define VELL_FORMAT_INTEGER(type, value, isSigned, letters, modifier)      \
  template <>                                                              \
  struct Traits<type> : IntegerTraits<type, value, isSigned> {             \
    static constexpr const char* kAccepted = letters;                      \
    static constexpr const char* kModifier = modifier;                     \
    static constexpr bool kUsableAsInt = true;                             \
  }

VELL_FORMAT_INTEGER(int, int32_t, true, kSignedLetters, "");
VELL_FORMAT_INTEGER(short, int32_t, true, kSignedLetters, "");
VELL_FORMAT_INTEGER(signed char, int32_t, true, kSignedLetters, "");
VELL_FORMAT_INTEGER(long, int64_t, true, kSignedLetters, "l");
VELL_FORMAT_INTEGER(long long, int64_t, true, kSignedLetters, "ll");
VELL_FORMAT_INTEGER(bool, uint32_t, false, kUnsignedLetters, "");
VELL_FORMAT_INTEGER(unsigned char, uint32_t, false, kUnsignedLetters, "");
VELL_FORMAT_INTEGER(unsigned short, uint32_t, false, kUnsignedLetters, "");
VELL_FORMAT_INTEGER(unsigned int, uint32_t, false, kUnsignedLetters, "");
VELL_FORMAT_INTEGER(unsigned long, uint64_t, false, kUnsignedLetters, "l");
VELL_FORMAT_INTEGER(unsigned long long, uint64_t, false, kUnsignedLetters, "ll");
VELL_FORMAT_INTEGER(char, int32_t, true, kCharLetters, "");

#undef VELL_FORMAT_INTEGER

template <typename T>
  requires std::is_enum_v<T>
struct Traits<T> {
  using Value = std::conditional_t<(sizeof(T) <= 4), int32_t, int64_t>;
  static constexpr const char* kAccepted = kSignedLetters;
  static constexpr const char* kModifier = sizeof(T) <= 4 ? "" : "ll";
  static constexpr bool kUsableAsInt = false;
  static FormatInteger Get(const T& value) {
    return {static_cast<uint64_t>(static_cast<int64_t>(static_cast<Value>(value))), true};
  }
  static int32_t AsInt(const T&) { return 0; }
};

template <typename T>
struct FloatTraits {
  static constexpr const char* kAccepted = kFloatLetters;
  static constexpr const char* kModifier = "";
  static constexpr bool kUsableAsInt = false;
  static double Get(const T& value) { return static_cast<double>(value); }
  static int32_t AsInt(const T&) { return 0; }
};
template <>
struct Traits<float> : FloatTraits<float> {};
template <>
struct Traits<double> : FloatTraits<double> {};

struct TextTraits {
  static constexpr const char* kAccepted = kTextLetters;
  static constexpr const char* kModifier = "";
  static constexpr bool kUsableAsInt = false;
};
template <>
struct Traits<const char*> : TextTraits {
  static FormatText Get(const char* value) {
    return {value, value != nullptr ? std::strlen(value) : 0};
  }
  static int32_t AsInt(const char*) { return 0; }
};
template <>
struct Traits<char*> : TextTraits {
  static FormatText Get(const char* value) { return Traits<const char*>::Get(value); }
  static int32_t AsInt(const char*) { return 0; }
};
// A character array stops at its first NUL, or at its end when it has none.
template <size_t N>
struct Traits<char[N]> : TextTraits {
  static FormatText Get(const char (&value)[N]) {
    const void* nul = std::memchr(value, 0, N);
    return {value, nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - value) : N};
  }
  static int32_t AsInt(const char (&)[N]) { return 0; }
};
template <size_t N>
struct Traits<const char[N]> : Traits<char[N]> {};
template <>
struct Traits<std::string> : TextTraits {
  static FormatText Get(const std::string& value) { return {value.data(), value.size()}; }
  static int32_t AsInt(const std::string&) { return 0; }
};

}  // namespace FormatDetail

// The adapter of one argument type.
template <typename T>
int FormatArg(FormatArgContext& context) {
  using Traits = FormatDetail::Traits<T>;
  context.accepted = Traits::kAccepted;
  context.lengthModifier = Traits::kModifier;
  return FormatArgument(context, Traits::Get(*static_cast<const T*>(context.argument)));
}

template <typename T>
int32_t FormatArgInt(const void* argument) {
  return FormatDetail::Traits<T>::AsInt(*static_cast<const T*>(argument));
}

template <typename T>
inline constexpr FormatArgDescriptor kFormatArgDescriptor = {
    &FormatArg<T>, &FormatArgInt<T>, FormatDetail::Traits<T>::kUsableAsInt};

template <typename... Args>
inline constexpr FormatArgDescriptor kFormatArgTable[] = {kFormatArgDescriptor<Args>...};

inline constexpr size_t kStringPrintfBufferSize = 4096;

// Formats into a caller-provided buffer; the building block of StringPrintf.
template <typename... Args>
size_t FormatToBufferWith(char* buffer, size_t size, const char* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatToBuffer(buffer, size, format, nullptr, nullptr, 0);
  } else {
    const void* const pointers[] = {static_cast<const void*>(&args)...};
    return FormatToBuffer(buffer, size, format, kFormatArgTable<Args...>, pointers,
                          sizeof...(Args));
  }
}

template <typename... Args>
std::string StringPrintf(const char* format, const Args&... args) {
  char buffer[kStringPrintfBufferSize];
  const size_t length = FormatToBufferWith(buffer, sizeof(buffer), format, args...);
  return std::string(buffer, length);
}

template <typename... Args>
size_t StringPrintfTo(std::string& out, const char* format, const Args&... args) {
  char buffer[kStringPrintfBufferSize];
  const size_t length = FormatToBufferWith(buffer, sizeof(buffer), format, args...);
  out.assign(buffer, length);
  return length;
}

}  // namespace Vell
