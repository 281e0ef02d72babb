/*
 * Turns a template into a printf format and a set of recorded fields in one left-to-right scan.
 * The scan gathers each field's parts in a Placeholder, and FormatFieldImpl converts the argument,
 * records it and appends its printf text. A per-thread cache runs the same scan on valueless
 * Fields to learn the format and the steps, which ApplySteps later replays on real arguments.
 * Since parser and replay share Convert and both work on argument numbers, a change to how fields
 * are converted or recorded has to reach both paths.
 */
#include "base/MessageTemplate.h"

#include <cctype>
#include <cstdio>
#include <algorithm>
#include <vector>

#include "base/IntegerDigits.h"

namespace Vell::StructuredLogging {
namespace {

// Key endings that already say the type; "#" adds none to such a name.
constexpr const char* kTypedEndings[] = {"_bool", "_int", "_long", "_float", "_str", "_time", "_ip"};

// Compares from the last underscore on, so "retry_int" counts as typed while "print" and "int_id"
// do not.
bool HasTypedEnding(const std::string& name) {
  const size_t underscore = name.rfind('_');
  if (underscore == std::string::npos) return false;
  const char* ending = name.c_str() + underscore;
  for (const char* known : kTypedEndings) {
    if (std::strcmp(ending, known) == 0) return true;
  }
  return false;
}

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

enum class Conversion : uint8_t { kNone, kText, kHex };

// Digits are written backwards from the end of the buffer; the longest 64-bit value has 20 of
// them, which leaves room for the sign.
std::string Decimal(uint64_t magnitude, bool negative) {
  char digits[24];
  char* const end = digits + sizeof(digits);
  char* p = Text::PutDigitsBefore<10>(end, magnitude);
  if (negative) *--p = '-';
  return std::string(p, static_cast<size_t>(end - p));
}

void MakeText(Field& field) {
  switch (field.tag) {
    case Field::kBool:
      field.text = field.AsBool() ? "true" : "false";
      break;
    case Field::kInt: {
      const int64_t value = field.AsInt();
      // Negating in unsigned arithmetic keeps the smallest int64_t defined, where -value would
      // overflow; for -5 the complement is 4, and adding 1 gives 5.
      field.text = Decimal(value < 0 ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value), value < 0);
      break;
    }
    case Field::kUInt:
      field.text = Decimal(field.AsUInt(), false);
      break;
    case Field::kDouble: {
      char buffer[512];  // "%f" of the largest double has 309 digits before the point
      std::snprintf(buffer, sizeof(buffer), "%f", field.AsDouble());
      field.text = buffer;
      break;
    }
    default:
      break;
  }
  // The tag changes only after the switch has read the number under its old type; a Field that is
  // already text passes through with its text kept.
  field.tag = Field::kText;
  field.number = 0;
}

// The 64 bits as 16 upper-case hexadecimal digits, as "%016llX" prints them.
void MakeHex(Field& field) {
  if (field.tag == Field::kInt || field.tag == Field::kUInt) {
    char text[16];
    // The minimum of 16 digits fills the whole buffer, so 255 becomes "00000000000000FF" and the
    // assign below can take a fixed length.
    Text::PutDigitsBefore<16>(text + sizeof(text), field.AsUInt(), 16);
    field.text.assign(text, sizeof(text));
  }
  field.tag = Field::kText;
  field.number = 0;
}

// Characters that end a run inside braces. '#' is not among them: it is a sign only right after
// '{' and an ordinary name character later.
bool IsBraceSpecial(char c) {
  switch (c) {
    case '!':
    case ':':
    case '?':
    case '@':
    case '{':
    case '}':
    case '\\':
    case '%':
      return true;
    default:
      return false;
  }
}

void Convert(Field& field, Conversion conversion) {
  if (conversion == Conversion::kText) MakeText(field);
  if (conversion == Conversion::kHex) MakeHex(field);
}

void AppendNumber(std::string& out, uint32_t value) {
  char digits[24];
  char* const end = digits + sizeof(digits);
  const char* first = Text::PutDigitsBefore<10>(end, value);
  out.append(first, static_cast<size_t>(end - first));
}

}  // namespace

void Placeholder::Reset() {
  name.clear();
  alternative.clear();
  printfText.clear();
  suffix.clear();
  typedKey = hidden = alternativePresent = printfPresent = directPrintf = suffixPresent = false;
}

// What compiling a template needs to replay it: the steps that change and record the
// Fields, and whether the text depends on the values ('?').
struct TemplateRecorder {
  std::vector<TemplateDetail::CompiledTemplate::Step> steps;
  bool valueDependent = false;
};

namespace {

// Renders one field in a fixed order: convert, complete the key, try the alternative, record,
// print. The caller guarantees that number lies between 1 and the argument count. The placeholder
// itself is changed on the way, so it needs a Reset before it describes another field.
void FormatFieldImpl(Placeholder& placeholder, Field* fields, uint32_t number, std::string& format,
                     FieldMap& map, TemplateRecorder* recorder) {
  Field& field = fields[number - 1];
  Conversion conversion = Conversion::kNone;
  if (placeholder.suffixPresent) {
    if (placeholder.suffix == "str") {
      conversion = Conversion::kText;
    } else if (placeholder.suffix == "hex") {
      conversion = Conversion::kHex;
      placeholder.printfText = "016llX";
      placeholder.printfPresent = true;
    }
    Convert(field, conversion);
  }
  // Runs after the conversion because the suffix follows the new tag: an integer in "{#code@str}"
  // is recorded as "code_str", not "code_int".
  if (placeholder.typedKey && !HasTypedEnding(placeholder.name)) placeholder.name += TypeSuffix(field.tag);
  if (placeholder.alternativePresent) {
    // Set before the value is tested, since a compile run has no real values and must report the
    // dependence whichever way the test goes.
    if (recorder != nullptr) recorder->valueDependent = true;
    if (IsEmptyValue(field)) {
      format += placeholder.alternative;
      return;
    }
  }
  const bool record = !placeholder.name.empty();
  // A nameless field with a conversion still needs a step, because the conversion changes the
  // Field itself.
  if (recorder != nullptr && (record || conversion != Conversion::kNone)) {
    recorder->steps.push_back({number, static_cast<uint8_t>(conversion), record,
                               record ? placeholder.name : std::string()});
  }
  // The Field is moved from here on, so the step above and the emptiness test have to come first.
  if (record) map.insert_or_assign(placeholder.name, std::move(field));
  if (placeholder.hidden) {
    // Trims what has been built so far, so "done {#ms!}" leaves "done" with no trailing blank.
    while (!format.empty() && std::isspace(static_cast<unsigned char>(format.back()))) {
      format.pop_back();
    }
  } else if (placeholder.directPrintf) {
    format += placeholder.printfText;
  } else {
    // Argument 3 gives "%3", or "%3$.3f" when the printf text is ".3f"; the explicit number keeps
    // the text tied to its argument even when hidden fields lie between.
    format.push_back('%');
    AppendNumber(format, number);
    if (placeholder.printfPresent) {
      format.push_back('$');
      format += placeholder.printfText;
    }
  }
}

void ParseTemplateImpl(const char* text, Field* fields, uint32_t count, std::string& format,
                       FieldMap& map, TemplateRecorder* recorder) {
  map.reserve(map.size() + count);
  if (text == nullptr) return;
  Placeholder placeholder;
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
          placeholder.typedKey = true;
          ++p;
        }
        continue;
      }
      if (c == '}') {
        format.push_back('}');
        // A single '}' outside a field prints just as "}}" does: one brace.
        p += (p[1] == '}') ? 2 : 1;
        continue;
      }
      if (c == '%') {
        // Both signs are kept, because the result is itself a printf format and StringPrintf
        // reduces them to one.
        if (p[1] == '%') {
          format += "%%";
          p += 2;
          continue;
        }
        const char* start = p;
        char directiveBuffer[64];
        uint32_t directiveLength = 0;
        uint32_t widthArgument = 0;
        uint32_t precisionArgument = 0;
        uint32_t index = number;
        uint32_t sequential = number;
        ParseDirective(p, directiveBuffer, directiveLength, widthArgument, precisionArgument, index,
                        sequential, count);
        // The directive is kept with its '%' and goes into the format unchanged, unlike a field's
        // printf text, which gets its '%' and number added.
        placeholder.printfText.assign(start, static_cast<size_t>(p - start));
        placeholder.directPrintf = true;
        if (index <= count) FormatFieldImpl(placeholder, fields, index, format, map, recorder);
        // Numbering goes on from the argument the directive used: after one that took argument 2,
        // the next field takes argument 3.
        number = index + 1;
        placeholder.Reset();
        continue;
      }
      // The character here is none of the three special ones, so the run is never empty and the
      // scan moves on.
      const char* run = p;
      while (*p != '\0' && *p != '{' && *p != '}' && *p != '%') ++p;
      format.append(run, static_cast<size_t>(p - run));
      continue;
    }

    // Inside braces: runs of ordinary characters go to the part being read at once.
    std::string& target = placeholder.printfPresent       ? placeholder.printfText
                          : placeholder.suffixPresent      ? placeholder.suffix
                          : placeholder.alternativePresent ? placeholder.alternative
                                                    : placeholder.name;
    // The part being read is picked by rank, ':' over '@' over '?' over the name, so the parts
    // have to come in the order name, '?', '@', ':'. "{n@str:s}" splits into "n", "str" and "s".
    const char* run = p;
    while (*p != '\0' && !IsBraceSpecial(*p)) ++p;
    if (p != run) {
      target.append(run, static_cast<size_t>(p - run));
      continue;
    }
    ++p;
    switch (c) {
      case '!':
        placeholder.hidden = true;
        break;
      case ':':
        placeholder.printfPresent = true;
        break;
      case '?':
        placeholder.alternativePresent = true;
        break;
      case '@':
        placeholder.suffixPresent = true;
        break;
      case '}':
        // Only the closing brace renders a field, so one left open at the end of the text adds
        // nothing to format or map.
        if (number <= count) FormatFieldImpl(placeholder, fields, number, format, map, recorder);
        ++number;
        placeholder.Reset();
        inside = false;
        break;
      // The next character joins the current part whatever it is, which is how a name can hold '}'
      // or ':'.
      case '\\':
        if (*p == '\0') return;
        target.push_back(*p++);
        break;
      case '%':
        // Skipped in a printf text, which is written without its '%'.
        if (!placeholder.printfPresent) target.push_back('%');
        break;
      default:  // '{'
        break;
    }
  }
}

}  // namespace

// Leaves the placeholder changed, with its key suffix added for instance; Reset it before using it
// again.
void FormatField(Placeholder& placeholder, Field* fields, uint32_t number, std::string& format,
                 FieldMap& map) {
  FormatFieldImpl(placeholder, fields, number, format, map, nullptr);
}

void ParseTemplate(const char* text, Field* fields, uint32_t count, std::string& format,
                   FieldMap& map) {
  ParseTemplateImpl(text, fields, count, format, map, nullptr);
}

namespace TemplateDetail {

namespace {

// Compiled templates of this thread, found by the template's address and checked
// against its text and argument types, so a reused address never serves stale text.
class TemplateCache {
 public:
  static constexpr size_t kSlots = 64;

  // The returned pointer leads into a slot that a later call may overwrite, so it is good only
  // until this thread looks up another template.
  const CompiledTemplate* Find(const char* text, const uint32_t* tags, uint32_t count) {
    // Templates whose addresses lie 512 bytes apart share a slot, 64 steps of 8 bytes, and replace
    // each other.
    const size_t slot = (reinterpret_cast<uintptr_t>(text) >> 3) % kSlots;
    Entry& entry = entries_[slot];
    if (entry.address == text && entry.compiled.tags.size() == count &&
        std::equal(tags, tags + count, entry.compiled.tags.begin()) &&
        std::strcmp(entry.compiled.text.c_str(), text) == 0) {
      // An unusable result is remembered too, so a template with '?' is not compiled again on each
      // call.
      return entry.usable ? &entry.compiled : nullptr;
    }
    entry.address = text;
    entry.usable = Compile(text, tags, count, entry.compiled);
    return entry.usable ? &entry.compiled : nullptr;
  }

 private:
  struct Entry {
    const char* address = nullptr;
    bool usable = false;
    CompiledTemplate compiled;
  };

  static bool Compile(const char* text, const uint32_t* tags, uint32_t count,
                      CompiledTemplate& out) {
    out.text = text;
    out.tags.assign(tags, tags + count);
    out.format.clear();
    // Tags are enough here: conversions and key suffixes depend on the type alone, and '?', the
    // one part that needs values, makes the result unusable.
    std::vector<Field> fields(count);
    for (uint32_t i = 0; i < count; ++i) fields[i].tag = tags[i];
    FieldMap map;
    TemplateRecorder recorder;
    ParseTemplateImpl(text, fields.data(), count, out.format, map, &recorder);
    out.steps = std::move(recorder.steps);
    // Counts distinct names, since a repeated name overwrites its earlier entry in the map.
    out.recorded = static_cast<uint32_t>(map.size());
    return !recorder.valueDependent;
  }

  Entry entries_[kSlots];
};

// Set when the thread's template state is destroyed. Destructors that run after it (of
// other thread-local objects, or of static objects at exit) may still render templates;
// they go the uncached way. Trivially destructible, so it stays readable to the end.
thread_local bool t_stateGone = false;

struct ThreadState {
  TemplateCache cache;
  std::string scratch;
  // The body runs before the members are destroyed, so the flag is already up while cache and
  // scratch go away.
  ~ThreadState() { t_stateGone = true; }
};

ThreadState* State() {
  // Has to be tested before the thread-local below is touched, which may already be destroyed.
  if (t_stateGone) return nullptr;
  thread_local ThreadState state;
  return &state;
}

}  // namespace

// One buffer per thread that keeps its last content: the caller clears it, and the next uncached
// render overwrites it.
std::string* ScratchFormat() {
  ThreadState* state = State();
  return state != nullptr ? &state->scratch : nullptr;
}

const CompiledTemplate* FindCompiledTemplate(const char* text, const uint32_t* tags,
                                             uint32_t count) {
  if (text == nullptr) return nullptr;
  ThreadState* state = State();
  return state != nullptr ? state->cache.Find(text, tags, count) : nullptr;
}

void ApplySteps(const CompiledTemplate& compiled, Field* fields, FieldMap& map) {
  // Only what is recorded: printf directives and missing arguments take no room.
  map.reserve(map.size() + compiled.recorded);
  for (const CompiledTemplate::Step& step : compiled.steps) {
    // In range without a check, because compiling adds steps only for arguments that exist.
    Field& field = fields[step.argument - 1];
    Convert(field, static_cast<Conversion>(step.conversion));
    if (step.record) map.insert_or_assign(step.name, std::move(field));
  }
}

}  // namespace TemplateDetail
}  // namespace Vell::StructuredLogging
