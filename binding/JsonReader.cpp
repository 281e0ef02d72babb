// Json::Parse: RapidJSON's reader tokenizes and converts numbers; the handler below maps
// its events onto a value tree. The reader works on a copy of the text, in which it
// decodes each string where it stands: reading from the caller's text, it would copy
// every string into a stack of its own before handing it on.
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/StringPrintf.h"
#include "binding/BindingReaderLimits.h"
#include "binding/BindingShapeCache.h"
#include "binding/BindingTextLookahead.h"
#include "binding/Json.h"

namespace Vell {

class BindingJsonSaxHandler {
 public:
  enum class Refusal { kNone, kTooDeep, kTooManyElements, kNumberTooBig };

  BindingJsonSaxHandler() = default;

  BindingProperty& Root() { return root_; }
  Refusal GetRefusal() const { return refusal_; }
  // Before the root is moved away or dropped.
  void Finish() {
    texts_.Settle();
    shapes_.Release();
  }

  bool Null() { return Target() != nullptr; }
  bool Bool(bool value) { return Store(value); }
  bool Int(int value) { return Store(static_cast<int64_t>(value)); }
  bool Uint(unsigned value) { return Store(static_cast<uint64_t>(value)); }
  bool Int64(int64_t value) { return Store(value); }
  bool Uint64(uint64_t value) { return Store(value); }
  bool Double(double value) {
    // The reader's quick conversion can overflow to infinity without saying so; JSON has
    // no infinities, so such a number is as much too big as the ones it reports itself.
    if (!std::isfinite(value)) {
      refusal_ = Refusal::kNumberTooBig;
      return false;
    }
    return Store(value);
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    BindingProperty* target = Writable(Target());
    if (target == nullptr) return false;
    texts_.Assign(*target, text, length);
    return true;
  }
  bool Key(const char* name, rapidjson::SizeType length, bool) {
    const OpenContainer& open = Innermost();
    if (open.recordShapes) {
      current_ = &shapes_.Member(*open.value, depth_ - 1, name, length);
    } else {
      current_ = &BindingShapeCache::LoneMember(*open.value, name, length);
    }
    return true;
  }
  bool StartObject() { return Open(true); }
  bool EndObject(rapidjson::SizeType) {
    if (Innermost().recordShapes) shapes_.End(depth_ - 1);
    --depth_;
    return true;
  }
  bool StartArray() { return Open(false); }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return true;
  }

 private:
  struct OpenContainer {
    BindingProperty* value;
    bool structure;
    // The structure has siblings of its shape ahead: it is an element of an array, or
    // lies inside one. Lone structures (a request, a settings file) skip the shapes.
    bool recordShapes;
  };

  OpenContainer& Innermost() { return open_[depth_ - 1]; }

  // The value the next event fills: a new element inside an array, else the member of
  // the last key (or the root).
  BindingProperty* Target() {
    if (depth_ == 0 || Innermost().structure) return current_;
    BindingProperty& array = *Innermost().value;
    if (array.Size() >= BindingProperty::kMaxElements) {
      refusal_ = Refusal::kTooManyElements;
      return nullptr;
    }
    return &texts_.Append(array);
  }

  // The target, once the texts waiting to be interned are settled if it holds anything
  // (a repeated key's value, which may be one of them or hold some).
  BindingProperty* Writable(BindingProperty* target) {
    if (target != nullptr && !target->IsEmpty()) texts_.Settle();
    return target;
  }

  template <typename T>
  bool Store(T value) {
    BindingProperty* target = Writable(Target());
    if (target == nullptr) return false;
    *target = value;
    return true;
  }

  bool Open(bool structure) {
    if (depth_ >= Binding::kMaxNestingDepth) {
      refusal_ = Refusal::kTooDeep;
      return false;
    }
    BindingProperty* target = Writable(Target());
    if (target == nullptr) return false;
    const bool recordShapes = depth_ != 0 && (!Innermost().structure || Innermost().recordShapes);
    if (structure) {
      target->MakeStructure();
      if (recordShapes) shapes_.Begin(*target, depth_, 0);
    } else {
      target->MakeCollection();
    }
    open_[depth_++] = {target, structure, recordShapes};
    return true;
  }

  BindingProperty root_;
  BindingProperty* current_ = &root_;
  // The open containers, innermost last, with room for the deepest nesting allowed: a
  // document takes no heap block for them.
  OpenContainer open_[Binding::kMaxNestingDepth];
  size_t depth_ = 0;
  // After the root: it holds names of the root's tree, and goes first.
  BindingShapeCache shapes_;
  BindingTextLookahead texts_;
  Refusal refusal_ = Refusal::kNone;
};

namespace Json {
namespace {

const char* ParseErrorText(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorNone: return "No error.";
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "The document root must not be followed by other values.";
    case rapidjson::kParseErrorValueInvalid: return "Invalid value.";
    case rapidjson::kParseErrorObjectMissName: return "Missing a name for object member.";
    case rapidjson::kParseErrorObjectMissColon:
      return "Missing a colon after a name of object member.";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "Missing a comma or '}' after an object member.";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "Missing a comma or ']' after an array element.";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "Incorrect hex digit after \\u escape in string.";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "The surrogate pair in string is invalid.";
    case rapidjson::kParseErrorStringEscapeInvalid: return "Invalid escape character in string.";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "Missing a closing quotation mark in string.";
    case rapidjson::kParseErrorStringInvalidEncoding: return "Invalid encoding in string.";
    case rapidjson::kParseErrorNumberTooBig: return "Number too big to be stored in double.";
    case rapidjson::kParseErrorNumberMissFraction: return "Miss fraction part in number.";
    case rapidjson::kParseErrorNumberMissExponent: return "Miss exponent in number.";
    case rapidjson::kParseErrorTermination: return "Terminate parsing due to Handler error.";
    case rapidjson::kParseErrorUnspecificSyntaxError: return "Unspecific syntax error.";
    default: return "Unknown error.";
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A copy of a text, NUL-terminated, for the reader to decode its strings in: the
// thread's own block for texts of up to kKept bytes (requests and replies), else a block
// of the text's size.
class TextCopy {
 public:
  TextCopy(const char* text, size_t length) {
    if (length < kKept) {
      thread_local std::unique_ptr<char[]> kept;
      if (kept == nullptr) kept = std::make_unique_for_overwrite<char[]>(kKept);
      data_ = kept.get();
    } else {
      own_ = std::make_unique_for_overwrite<char[]>(length + 1);
      data_ = own_.get();
    }
    std::memcpy(data_, text, length);
    data_[length] = '\0';
  }
  char* Data() { return data_; }

 private:
  static constexpr size_t kKept = 16384;
  std::unique_ptr<char[]> own_;
  char* data_;
};

// `length`: the text's bytes up to its first NUL byte.
BindingResult ParseText(const char* text, size_t length) {
  BindingResult result;
  const char* start = text;
  while (IsBlank(*start)) ++start;
  if (*start == '\0') return result;

  BindingJsonSaxHandler handler;
  if (length >= Binding::kReserveTextsFrom) {
    handler.Root().GetArena()->ReserveTexts(length / Binding::kBytesPerText);
  }
  TextCopy copy(text, length);
  // Handed to the reader, which would otherwise make one on the heap for its stack.
  rapidjson::CrtAllocator stackAllocator;
  rapidjson::Reader reader(&stackAllocator);
  rapidjson::InsituStringStream stream(copy.Data());
  const rapidjson::ParseResult parsed = reader.Parse<rapidjson::kParseInsituFlag>(stream, handler);
  handler.Finish();
  if (!parsed.IsError()) {
    result.MoveFrom(handler.Root());
    return result;
  }
  const char* what = ParseErrorText(parsed.Code());
  if (handler.GetRefusal() == BindingJsonSaxHandler::Refusal::kTooDeep) {
    what = "The document is nested more than 512 levels deep.";
  } else if (handler.GetRefusal() == BindingJsonSaxHandler::Refusal::kTooManyElements) {
    what = "The array holds too many elements.";
  } else if (handler.GetRefusal() == BindingJsonSaxHandler::Refusal::kNumberTooBig) {
    what = ParseErrorText(rapidjson::kParseErrorNumberTooBig);
  }
  result.SetError(StringPrintf("Error: %s at offset %u.", what, static_cast<unsigned>(parsed.Offset())));
  return result;
}

}  // namespace

BindingResult Parse(const char* text) {
  if (text == nullptr) return BindingResult();
  return ParseText(text, std::strlen(text));
}

BindingResult Parse(const std::string& text) {
  const void* nul = std::memchr(text.data(), '\0', text.size());
  return ParseText(text.data(), nul == nullptr ? text.size() : static_cast<const char*>(nul) - text.data());
}

}  // namespace Json
}  // namespace Vell
