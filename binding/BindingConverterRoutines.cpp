// The checking and value-making routines of BindingConverter.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/StringPrintf.h"
#include "binding/BindingConverters.h"
#include "binding/BindingRegistry.h"
#include "binding/BindingResult.h"

namespace Vell {
namespace {

// Turns loosely typed value trees into checked native values and native objects back into trees.
// The scalar routines switch on the kind of the input, test it against the target's range or
// declared enumerators, and either return the value or put a message into the shared BindingResult
// and return zero. The structure routines walk the registered fields of a type entry and call each
// field's converter, which can lead back here for nested structures. The BindingResult carries
// control as well as data: once it has failed, the scalar routines return at once and the field
// loops stop.
constexpr double kTwoTo63 = 9223372036854775808.0;
// Both powers are exact as doubles, while INT64_MAX and UINT64_MAX are not and round up to them.
// Range checks on doubles therefore need a strict comparison with these constants.
constexpr double kTwoTo64 = 18446744073709551616.0;

const char* KindName(const BindingProperty& value) { return BindingProperty::KindName(value.Kind()); }

void Required(BindingResult& result, const char* name) {
  result.SetError(StringPrintf("A value for '%1' is required.", name));
}

void InvalidType(BindingResult& result, const char* name, const char* typeName, const BindingProperty& value) {
  result.SetError(StringPrintf(
      "Couldn't assign value to '%1' of type %2 because the input is of an invalid type %3.", name,
      typeName, KindName(value)));
}

// The input appears in the message as the caller gave it: a text is shown as text, not as the
// number parsed from it.
template <typename T>
void OutOfRange(BindingResult& result, const T& input, const char* name, const char* typeName) {
  result.SetError(StringPrintf("Value %1 for '%2' of type %3 is out of range", input, name, typeName));
}

void IncorrectFormat(BindingResult& result, const std::string& text, const char* name, const char* typeName) {
  result.SetError(StringPrintf("Value %1 for '%2' of type %3 is in an incorrect format", text, name, typeName));
}

// A number read from a text by strtoll, strtoull or strtod: whether the whole text was
// read (a parse that stops early, at trailing blanks or a NUL byte inside the text, is an
// incorrect format) and whether the C library reported it out of its range.
template <typename T>
struct ParsedText {
  T number;
  bool whole;
  bool overflow;
};

// Runs one C parsing function over the text. The caller's lambda picks the function and the number
// base; judging the outcome is left to the caller, which tests whole before the range. An empty
// text counts as wholly read and gives 0.
template <typename T, typename Parse>
ParsedText<T> ParseText(const std::string& text, Parse parse) {
  char* end = nullptr;
  // The C functions set errno on a range error but do not reset it on success, so an old ERANGE
  // would otherwise be taken for an overflow.
  errno = 0;
  const T number = parse(text.c_str(), &end);
  // For "12 " the parse stops after two of three characters, so end differs from the end of the
  // text and whole is false.
  return {number, end == text.c_str() + text.size(), errno == ERANGE};
}

// Without a type entry the message has an empty type name instead of reading through null.
template <typename T>
void NotValidEnum(BindingResult& result, const T& input, const BindingTypeEntry* type, const char* name) {
  result.SetError(StringPrintf("%1 is not a valid %2 enumeration value for '%3'.", input,
                               type != nullptr ? type->name : std::string(), name));
}

// Decides whether StructToValue may leave out a field flagged kFieldOmitWhenDefault. A structure
// without members counts as default, so a nested structure whose own fields were all left out can
// be left out too. Kinds not listed are never default.
bool IsDefault(const BindingProperty& value) {
  switch (value.Kind()) {
    case BindingProperty::kEmpty:
      return true;
    case BindingProperty::kBool:
      return !value.GetBool(false);
    case BindingProperty::kSigned:
    case BindingProperty::kUnsigned:
      return value.GetInteger(0) == 0;
    case BindingProperty::kFloat:
      return value.GetFloat(0) == 0.0;
    case BindingProperty::kEnum:
      return value.GetEnum(nullptr)->value == 0;
    case BindingProperty::kString:
    case BindingProperty::kBlob:
    case BindingProperty::kCollection:
    case BindingProperty::kStructure:
      return value.Size() == 0;
    default:
      return false;
  }
}

}  // namespace

namespace Binding {

// Enumerators are keyed by name, so finding a value takes a scan over them. Combined values are
// not recognised: with only 1 and 2 declared, 3 is rejected. A null type declares nothing.
bool IsDeclaredEnumValue(const BindingTypeEntry* type, int32_t value) {
  if (type == nullptr) return false;
  for (const auto& [name, enumerator] : type->enumerators) {
    if (enumerator.value == value) return true;
  }
  return false;
}

}  // namespace Binding

// Accepts only booleans and four exact texts. The text "1" is true, but the integer 1 has an
// invalid type, and "True" fails because case matters.
bool BindingConverter::ToBool(BindingResult& result, const BindingProperty& value, const char* name) {
  if (!result.Succeeded()) return false;
  switch (value.Kind()) {
    case BindingProperty::kEmpty:
      Required(result, name);
      return false;
    case BindingProperty::kBool:
      return value.GetBool(false);
    case BindingProperty::kString: {
      // The null fallback is never dereferenced: the switch has already established that the value
      // holds a string. The GetEnum(nullptr) calls in the other routines rely on the same check.
      const std::string& text = *value.GetString(nullptr);
      if (text == "1" || text == "true") return true;
      if (text == "0" || text == "false") return false;
      result.SetError(StringPrintf(
          "Value %1 for '%2' of type bool is in an incorrect format. Options are \"true\", \"false\", \"1\", \"0\".",
          text, name));
      return false;
    }
    default:
      result.SetError(StringPrintf(
          "Couldn't assign value to '%1' of type bool because the input is of an invalid type %2.", name,
          KindName(value)));
      return false;
  }
}

// Serves the signed integer types through min and max; with -128 and 127, for example, an unsigned
// 200 is out of range. Each kind is compared in its own type before it is cast, so no value wraps
// into the range.
int64_t BindingConverter::ToSignedInteger(BindingResult& result, const BindingProperty& value,
                                          const char* name, int64_t min, int64_t max,
                                          const char* typeName) {
  if (!result.Succeeded()) return 0;
  switch (value.Kind()) {
    case BindingProperty::kEmpty:
      Required(result, name);
      return 0;
    case BindingProperty::kSigned: {
      const int64_t v = value.GetSigned(0);
      if (v >= min && v <= max) return v;
      OutOfRange(result, static_cast<long long>(v), name, typeName);
      return 0;
    }
    case BindingProperty::kUnsigned: {
      const uint64_t v = value.GetUnsigned(0);
      // The test of max comes first because a negative bound cast to uint64_t would become huge
      // and let nearly everything through.
      if (max >= 0 && v <= static_cast<uint64_t>(max)) return static_cast<int64_t>(v);
      OutOfRange(result, static_cast<unsigned long long>(v), name, typeName);
      return 0;
    }
    case BindingProperty::kFloat: {
      // A NaN, and 2^63 (which the largest bound rounds up to), have no signed integer.
      const double d = value.GetFloat(0);
      if (d >= static_cast<double>(min) && d <= static_cast<double>(max) && d < kTwoTo63) {
        // The fraction is cut off only after the range check: 3.9 becomes 3, but 127.5 with a max
        // of 127 has already been refused.
        return static_cast<int64_t>(d);
      }
      OutOfRange(result, d, name, typeName);
      return 0;
    }
    case BindingProperty::kString: {
      const std::string& text = *value.GetString(nullptr);
      // Base 0 lets the text choose its base, so "0x10" is 16 and "010" is 8.
      const auto parsed =
          ParseText<long long>(text, [](const char* s, char** end) { return std::strtoll(s, end, 0); });
      if (!parsed.whole) {
        IncorrectFormat(result, text, name, typeName);
        return 0;
      }
      // On overflow strtoll returns the nearest 64-bit limit, which would pass the comparisons
      // when min and max are those limits; the overflow flag catches it.
      if (parsed.overflow || parsed.number < min || parsed.number > max) {
        OutOfRange(result, text, name, typeName);
        return 0;
      }
      return parsed.number;
    }
    case BindingProperty::kEnum: {
      const int32_t v = value.GetEnum(nullptr)->value;
      if (v >= min && v <= max) return v;
      OutOfRange(result, v, name, typeName);
      return 0;
    }
    default:
      InvalidType(result, name, typeName, value);
      return 0;
  }
}

// Works like ToSignedInteger with a fixed lower bound of zero. Negative input of whatever kind is
// reported as out of range and never wraps to a large number.
uint64_t BindingConverter::ToUnsignedInteger(BindingResult& result, const BindingProperty& value,
                                             const char* name, uint64_t max, const char* typeName) {
  if (!result.Succeeded()) return 0;
  switch (value.Kind()) {
    case BindingProperty::kEmpty:
      Required(result, name);
      return 0;
    case BindingProperty::kSigned: {
      const int64_t v = value.GetSigned(0);
      // The sign is tested before the cast, as -1 would otherwise turn into 2^64 - 1.
      if (v >= 0 && static_cast<uint64_t>(v) <= max) return static_cast<uint64_t>(v);
      OutOfRange(result, static_cast<long long>(v), name, typeName);
      return 0;
    }
    case BindingProperty::kUnsigned: {
      const uint64_t v = value.GetUnsigned(0);
      if (v <= max) return v;
      OutOfRange(result, static_cast<unsigned long long>(v), name, typeName);
      return 0;
    }
    case BindingProperty::kFloat: {
      const double d = value.GetFloat(0);
      // For the largest max the cast rounds up to 2^64, so the last comparison is what keeps 2^64
      // itself out. A NaN fails the first comparison.
      if (d >= 0.0 && d <= static_cast<double>(max) && d < kTwoTo64) {
        // Values from 2^63 up are converted in two parts, so the cast stays within the signed
        // range: 2^63 + 2048 leaves 2048, to which the top bit is added back.
        if (d >= kTwoTo63) return static_cast<uint64_t>(d - kTwoTo63) + (uint64_t{1} << 63);
        return static_cast<uint64_t>(d);
      }
      OutOfRange(result, d, name, typeName);
      return 0;
    }
    case BindingProperty::kString: {
      const std::string& text = *value.GetString(nullptr);
      const auto parsed = ParseText<unsigned long long>(
          text, [](const char* s, char** end) { return std::strtoull(s, end, 0); });
      if (!parsed.whole) {
        IncorrectFormat(result, text, name, typeName);
        return 0;
      }
      // strtoull negates what follows a minus sign, also after the white space it skips.
      const size_t sign = text.find_first_not_of(" \t\n\v\f\r");
      const bool negative = sign != std::string::npos && text[sign] == '-';
      // For "-1" strtoull returns 2^64 - 1 without reporting a range error, which would pass when
      // max is that number. The sign test refuses it, and "-0" as well.
      if (parsed.number > max || parsed.overflow || negative) {
        OutOfRange(result, text, name, typeName);
        return 0;
      }
      return parsed.number;
    }
    case BindingProperty::kEnum: {
      const int32_t v = value.GetEnum(nullptr)->value;
      if (v >= 0 && static_cast<uint64_t>(v) <= max) return static_cast<uint64_t>(v);
      OutOfRange(result, v, name, typeName);
      return 0;
    }
    default:
      InvalidType(result, name, typeName, value);
      return 0;
  }
}

// Checks a number against floating-point bounds. Integers are compared as integers where the
// bounds allow it and converted afterwards, so a result beyond 2^53 in magnitude may be rounded.
double BindingConverter::ToDouble(BindingResult& result, const BindingProperty& value, const char* name,
                                  double min, double max, const char* typeName) {
  if (!result.Succeeded()) return 0;
  // These tell whether a bound may be cast to int64_t, since casting a double outside that range
  // is undefined. With the limits of float, about 3.4e38 either way, both are false and each
  // signed integer is accepted.
  const bool minIsInteger = min >= -kTwoTo63 && min < kTwoTo63;
  const bool maxIsSigned = max >= -kTwoTo63 && max < kTwoTo63;
  switch (value.Kind()) {
    case BindingProperty::kEmpty:
      Required(result, name);
      return 0;
    case BindingProperty::kSigned:
    case BindingProperty::kEnum: {
      const bool isEnum = value.Kind() == BindingProperty::kEnum;
      const int64_t v = isEnum ? value.GetEnum(nullptr)->value : value.GetSigned(0);
      // Comparing v as a double could round it first: 2^53 + 1 would become 2^53 and slip under a
      // max of 2^53.
      if ((minIsInteger && v < static_cast<int64_t>(min)) || (maxIsSigned && v > static_cast<int64_t>(max))) {
        if (isEnum) {
          OutOfRange(result, static_cast<int32_t>(v), name, typeName);
        } else {
          OutOfRange(result, static_cast<long long>(v), name, typeName);
        }
        return 0;
      }
      return static_cast<double>(v);
    }
    case BindingProperty::kUnsigned: {
      const uint64_t v = value.GetUnsigned(0);
      // A max of 2^64 or more skips the test, because no uint64_t exceeds it and the cast of the
      // bound would be undefined.
      if (max >= 0 && max < kTwoTo64 && v > static_cast<uint64_t>(max)) {
        OutOfRange(result, static_cast<unsigned long long>(v), name, typeName);
        return 0;
      }
      return static_cast<double>(v);
    }
    case BindingProperty::kFloat: {
      const double d = value.GetFloat(0);
      // A NaN compares false with both bounds and is returned as it is; an infinity is out of
      // range when the bounds are finite.
      if (d < min || d > max) {
        OutOfRange(result, d, name, typeName);
        return 0;
      }
      return d;
    }
    case BindingProperty::kString: {
      const std::string& text = *value.GetString(nullptr);
      // strtod also reads exponents, hexadecimal floats, "inf" and "nan", and it takes the decimal
      // point from the current C locale.
      const auto parsed = ParseText<double>(text, [](const char* s, char** end) { return std::strtod(s, end); });
      if (!parsed.whole) {
        IncorrectFormat(result, text, name, typeName);
        return 0;
      }
      // A text such as "1e999" gives infinity and sets the overflow flag. The C library may also
      // report ERANGE for a number too small to represent, which is then refused the same way.
      if (parsed.number < min || parsed.number > max || parsed.overflow) {
        OutOfRange(result, text, name, typeName);
        return 0;
      }
      return parsed.number;
    }
    default:
      InvalidType(result, name, typeName, value);
      return 0;
  }
}

// Accepts a number, a text or an enumeration value, but returns it only if the type declares it.
// With a null type nothing is declared, so such input fails.
int32_t BindingConverter::ToEnum(BindingResult& result, const BindingProperty& value, const char* name,
                                 const BindingTypeEntry* type) {
  if (!result.Succeeded()) return 0;
  switch (value.Kind()) {
    case BindingProperty::kEmpty:
      Required(result, name);
      return 0;
    case BindingProperty::kSigned:
    case BindingProperty::kUnsigned: {
      // The lookup uses the low 32 bits, so an enumerator of -1 is found both from a signed -1 and
      // from an unsigned 4294967295.
      const auto low = static_cast<int32_t>(static_cast<uint32_t>(value.GetInteger(0)));
      if (Binding::IsDeclaredEnumValue(type, low)) return low;
      // The message shows the full 64-bit input in its own signedness, not the shortened number
      // used for the lookup.
      if (value.Kind() == BindingProperty::kSigned) {
        NotValidEnum(result, static_cast<long long>(value.GetSigned(0)), type, name);
      } else {
        NotValidEnum(result, static_cast<unsigned long long>(value.GetUnsigned(0)), type, name);
      }
      return 0;
    }
    case BindingProperty::kString: {
      const std::string& text = *value.GetString(nullptr);
      if (type != nullptr) {
        // Names are tried first and must match exactly; only a text that is no enumerator's name
        // is read as a number, so "2" can stand for the enumerator with value 2.
        auto found = type->enumerators.find(text);
        if (found != type->enumerators.end()) return found->second.value;
      }
      const int64_t number = ToSignedInteger(result, value, name, INT32_MIN, INT32_MAX,
                                             type != nullptr ? type->name.c_str() : "");
      // Success has to be tested before the value: a failed parse returns 0, which may well be a
      // declared enumerator.
      if (result.Succeeded() && Binding::IsDeclaredEnumValue(type, static_cast<int32_t>(number))) {
        return static_cast<int32_t>(number);
      }
      NotValidEnum(result, text, type, name);
      return 0;
    }
    case BindingProperty::kEnum: {
      const int32_t v = value.GetEnum(nullptr)->value;
      if (Binding::IsDeclaredEnumValue(type, v)) return v;
      NotValidEnum(result, v, type, name);
      return 0;
    }
    default:
      result.SetError(StringPrintf(
          "Couldn't assign value to '%1' of enum type because the input is of an invalid type %2.", name,
          KindName(value)));
      return 0;
  }
}

// Gives the text of a string, or the enumerator's name for an enumeration value. Numbers and
// booleans are refused rather than formatted.
std::string BindingConverter::ToStringOrEnumName(BindingResult& result, const BindingProperty& value,
                                                 const char* name, const BindingRegistry* registry) {
  if (!result.Succeeded()) return std::string();
  switch (value.Kind()) {
    case BindingProperty::kEmpty:
      Required(result, name);
      return std::string();
    case BindingProperty::kString:
      return *value.GetString(nullptr);
    case BindingProperty::kEnum: {
      const BindingEnumValue& enumeration = *value.GetEnum(nullptr);
      // The name can only be found through a registry. Without one, or when the value has no name
      // there, the conversion fails instead of falling back to the number.
      const char* enumeratorName =
          registry == nullptr ? nullptr : Binding::EnumValueName(enumeration.type, enumeration.value, *registry);
      if (enumeratorName != nullptr) return enumeratorName;
      result.SetError(StringPrintf("%1 is not a valid enumeration value for '%2'.", enumeration.value, name));
      return std::string();
    }
    default:
      result.SetError(StringPrintf("Couldn't assign value to '%1' because the input is not a string.", name));
      return std::string();
  }
}

void BindingConverter::ToStdString(BindingResult& result, std::string& target, const BindingProperty& value,
                                   const char* name, const BindingTypeEntry*, const BindingRegistry* registry) {
  // The assignment happens on failure too, so the target is then left empty and its earlier text
  // is lost.
  target = ToStringOrEnumName(result, value, name, registry);
}

void BindingConverter::ToStruct(BindingResult& result, void* target, const BindingProperty& value,
                                const char* name, const BindingTypeEntry* type, BindingRegistry* registry,
                                uint32_t context) {
  ToStructFields(registry, result, target, value, name, type, context);
}

// Walks the registered fields rather than the input's members, so members the type does not know
// are ignored. Fields are written straight into the target; those assigned before a failure keep
// their new values, so a caller should discard the target when the result has failed.
void BindingConverter::ToStructFields(BindingRegistry* registry, BindingResult& result, void* target,
                                      const BindingProperty& value, const char* name,
                                      const BindingTypeEntry* type, uint32_t context) {
  if (value.IsEmpty()) {
    Required(result, name);
    return;
  }
  if (type == nullptr) {
    result.SetError(StringPrintf(
        "Couldn't assign value to '%1' because the input is an unregistered structure or not a structure at all.",
        name));
    return;
  }
  if (!result.Succeeded()) return;
  if (!value.IsStructure()) {
    result.SetError(StringPrintf("Couldn't assign value to '%1' of type %2 because the input not a structure.",
                                 name, type->name));
    return;
  }
  // Field offsets count bytes, so the addition has to be done on a byte pointer. The target must
  // be an object of the type that the entry describes.
  auto* base = static_cast<uint8_t*>(target);
  for (const BindingField& field : type->fields) {
    if (!result.Succeeded()) return;
    // A member that is present but empty is treated like a missing one: an optional field leaves
    // the native member untouched, a required one fails.
    const BindingProperty& member = value.Find(field.name);
    if (!member.IsEmpty()) {
      if (field.converter != nullptr) {
        // The field's own name replaces the outer name here, so a message from a nested conversion
        // names the innermost field and not the path to it.
        field.converter->ValueToNative(result, base + field.offset, member, field.name.c_str(),
                                       field.nativeType.entry, registry, context);
      }
    } else if ((field.flags & kFieldRequired) != 0) {
      // The loop needs no return here, since the check at its top ends it before the next field is
      // touched.
      result.SetError(StringPrintf(
          "Couldn't assign value to '%1' of type %2 because the input structure doesn't have required field '%3'.",
          name, type->name, field.name));
    }
  }
}

// The reverse of ToStructFields: builds a structure with one member for each field that has a
// converter, in the order in which the fields were registered.
void BindingConverter::StructToValue(BindingRegistry* registry, BindingResult& result, const void* native,
                                     const BindingTypeEntry* type) {
  if (type == nullptr) {
    result.SetError(std::string("Couldn't convert native value because it's an unregistered structure."));
    return;
  }
  // Done before the loop, so a type without fields still gives a structure and not an empty value.
  result.MakeStructure();
  const auto* base = static_cast<const uint8_t*>(native);
  for (const BindingField& field : type->fields) {
    if (!result.Succeeded()) return;
    if (field.converter == nullptr) continue;
    // Each member is made in a result of its own, so that it can be checked for failure and for
    // being default before anything is added to the outer structure.
    BindingResult member;
    field.converter->NativeToValue(member, base + field.offset, field.nativeType.entry, registry);
    if (!member.Succeeded()) {
      const std::string error = member.GetError();
      result.SetError(error);
      return;
    }
    // ToStructFields leaves the target alone for a missing optional member, so an omitted field
    // reads back correctly into a default-made object. A field flagged as required as well would
    // fail on the way back.
    if ((field.flags & kFieldOmitWhenDefault) != 0 && IsDefault(member)) continue;
    result[field.name].MoveFrom(member);
  }
}

// The collection is made first, so an empty vector gives an empty collection rather than an empty
// value.
void BindingConverter::StringVectorToValue(BindingResult& result, const std::vector<std::string>& native) {
  result.MakeCollection();
  result.Reserve(native.size());
  for (size_t i = 0; i < native.size(); ++i) result[i] = native[i];
}

void BindingConverter::PropertyVectorToValue(BindingResult& result, const std::vector<BindingProperty>& native) {
  result.MakeCollection();
  result.Reserve(native.size());
  // The source vector is const and keeps its elements, hence CopyFrom where StructToValue can move
  // its temporary member.
  for (size_t i = 0; i < native.size(); ++i) result[i].CopyFrom(native[i]);
}

}  // namespace Vell
