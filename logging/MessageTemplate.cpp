/*
 * Turns a message template into a printf-style format and collects its named arguments in a field
 * map. ParseTemplate walks the text once, gathering the parts of the current placeholder in a
 * FieldSpec, and hands that to FormatField at the closing brace or after a plain % specification.
 * Arguments count from 1 and the format refers to them by position, so {path} as the first
 * argument becomes %1. A placeholder beyond the argument count adds nothing to either output.
 */
#include "logging/MessageTemplate.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

namespace Vell::StructuredLogging {
namespace {

// Key endings that already say the type; "#" adds none to such a name.
constexpr const char* kTypedEndings[] = {"_bool", "_int", "_long", "_float", "_str", "_time", "_ip"};

// Only the part from the last underscore on counts: size_int has a typed ending, int_size has
// none.
bool HasTypedEnding(const std::string& name) {
  const size_t underscore = name.rfind('_');
  if (underscore == std::string::npos) return false;
  const char* ending = name.c_str() + underscore;
  for (const char* known : kTypedEndings) {
    if (std::strcmp(ending, known) == 0) return true;
  }
  return false;
}

const char* TypeEnding(uint32_t tag) {
  switch (tag) {
    case Field::kBool:
      return "_bool";
    case Field::kInt:
    case Field::kUInt:
      return "_int";
    case Field::kDouble:
      return "_float";
    default:
      return "_str";
  }
}

// Decides whether the text after ? replaces the value: false, 0, 0.0 and empty text do, a field of
// tag kNone does not.
bool IsEmptyValue(const Field& field) {
  switch (field.tag) {
    case Field::kBool:
      return !field.AsBool();
    case Field::kInt:
    case Field::kUInt:
      return field.number == 0;
    case Field::kDouble:
      return field.AsDouble() == 0.0;
    case Field::kText:
      return field.text.empty();
    default:
      return false;
  }
}

// Rewrites the field in place. The number is cleared because field equality compares it too, so a
// leftover would make equal texts differ.
void MakeText(Field& field) {
  char buffer[64];
  switch (field.tag) {
    case Field::kBool:
      field.text = field.AsBool() ? "true" : "false";
      break;
    case Field::kInt:
      std::snprintf(buffer, sizeof(buffer), "%" PRId64, field.AsInt());
      field.text = buffer;
      break;
    case Field::kUInt:
      std::snprintf(buffer, sizeof(buffer), "%" PRIu64, field.AsUInt());
      field.text = buffer;
      break;
    case Field::kDouble:
      std::snprintf(buffer, sizeof(buffer), "%f", field.AsDouble());
      field.text = buffer;
      break;
    default:
      break;
  }
  field.tag = Field::kText;
  field.number = 0;
}

// Remainders come out lowest digit first, so 42 is stored as 2, 4 and pushed backwards. Ten digits
// hold the largest uint32_t, 4294967295, and the do loop still writes one digit for 0.
void AppendNumber(std::string& out, uint32_t value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

// One spec serves all placeholders of a template, so without this call the flags and text of one
// would leak into the next.
void FieldSpec::Reset() {
  name.clear();
  alternative.clear();
  printfText.clear();
  suffix.clear();
  typedKey = hidden = alternativePresent = printfPresent = directSpec = suffixPresent = false;
}

// The number counts from 1 and must not exceed the length of fields. The suffix is applied first
// because it can change the tag that the type ending and the empty test look at: an integer
// written {#id@hex} is stored as id_str, and a 0 with @str becomes the text "0", which no longer
// counts as empty.
void FormatField(FieldSpec& spec, Field* fields, uint32_t number, std::string& format,
                 FieldMap& map) {
  Field& field = fields[number - 1];
  if (spec.suffixPresent) {
    if (spec.suffix == "str") {
      MakeText(field);
    } else if (spec.suffix == "hex") {
      if (field.tag == Field::kInt || field.tag == Field::kUInt) {
        char buffer[20];
        std::snprintf(buffer, sizeof(buffer), "%016" PRIX64, field.AsUInt());
        field.text = buffer;
      }
      field.tag = Field::kText;
      field.number = 0;
      spec.printfText = "016llX";
      spec.printfPresent = true;
    }
  }
  if (spec.typedKey && !HasTypedEnding(spec.name)) spec.name += TypeEnding(field.tag);
  if (spec.alternativePresent && IsEmptyValue(field)) {
    format += spec.alternative;
    return;
  }
  // An unnamed placeholder leaves no field. A named one moves the value out of fields, and a
  // repeated name keeps the last value.
  if (!spec.name.empty()) map.insert_or_assign(spec.name, std::move(field));
  if (spec.hidden) {
    // A hidden value reaches the map but not the text, and the blanks before it go too: "Done
    // {!id}" becomes "Done".
    while (!format.empty() && std::isspace(static_cast<unsigned char>(format.back()))) {
      format.pop_back();
    }
  } else if (spec.directSpec) {
    format += spec.printfText;
  } else {
    format.push_back('%');
    AppendNumber(format, number);
    // As second argument, {n:5d} gives %2$5d.
    if (spec.printfPresent) {
      format.push_back('$');
      format += spec.printfText;
    }
  }
}

void ParseTemplate(const char* text, Field* fields, uint32_t count, std::string& format,
                   FieldMap& map) {
  map.reserve(map.size() + count);
  if (text == nullptr) return;
  FieldSpec spec;
  uint32_t number = 1;
  bool inside = false;
  const char* p = text;
  while (*p != '\0') {
    const char c = *p;
    if (!inside) {
      if (c == '{') {
        if (p[1] == '{') {
          format.push_back('{');
          p += 2;
          continue;
        }
        inside = true;
        ++p;
        if (*p == '#') {
          spec.typedKey = true;
          ++p;
        }
        continue;
      }
      if (c == '}') {
        format.push_back('}');
        p += (p[1] == '}') ? 2 : 1;
        continue;
      }
      if (c == '%') {
        if (p[1] == '%') {
          format += "%%";
          p += 2;
          continue;
        }
        const char* start = p;
        char specBuffer[64];
        uint32_t specLength = 0;
        uint32_t widthArgument = 0;
        uint32_t precisionArgument = 0;
        uint32_t index = number;
        uint32_t sequential = number;
        ParseFormatSpec(p, specBuffer, specLength, widthArgument, precisionArgument, index,
                        sequential, count);
        spec.printfText.assign(start, static_cast<size_t>(p - start));
        spec.directSpec = true;
        if (index <= count) FormatField(spec, fields, index, format, map);
        // Numbering goes on after the argument just used, so a {name} that follows %d takes the
        // next one.
        number = index + 1;
        spec.Reset();
        continue;
      }
      const char* run = p;
      while (*p != '\0' && *p != '{' && *p != '}' && *p != '%') ++p;
      format.append(run, static_cast<size_t>(p - run));
      continue;
    }

    ++p;
    char literal = c;
    switch (c) {
      case '!':
        spec.hidden = true;
        continue;
      case ':':
        spec.printfPresent = true;
        continue;
      case '?':
        spec.alternativePresent = true;
        continue;
      case '@':
        spec.suffixPresent = true;
        continue;
      case '{':
        continue;
      case '}':
        if (number <= count) FormatField(spec, fields, number, format, map);
        ++number;
        spec.Reset();
        inside = false;
        continue;
      case '\\':
        if (*p == '\0') return;
        literal = *p++;
        break;
      default:
        // The percent sign is optional after the colon: {x:%.2f} and {x:.2f} both store .2f.
        if (spec.printfPresent && c == '%') continue;
        break;
    }
    // Once a colon was seen, the remaining literals belong to the printf text, whatever other
    // marks follow; the suffix comes next in rank, then the alternative.
    if (spec.printfPresent) {
      spec.printfText.push_back(literal);
    } else if (spec.suffixPresent) {
      spec.suffix.push_back(literal);
    } else if (spec.alternativePresent) {
      spec.alternative.push_back(literal);
    } else {
      spec.name.push_back(literal);
    }
  }
}

namespace TemplateDetail {

// Each thread reuses one string, so no lock is needed, but a second use on the same thread
// overwrites the first.
std::string& ScratchFormat() {
  thread_local std::string scratch;
  return scratch;
}

}  // namespace TemplateDetail
}  // namespace Vell::StructuredLogging
