/*
 * Writes a value as indented, coloured JSON-style text, driven by the callbacks of
 * WalkBindingProperty. Each container's Begin pushes its announced count and the matching End pops
 * it, so the top of the stack belongs to the innermost open container. Opening brackets wait for
 * the first element or member, which is how empty containers come out as [] or {} on one line.
 */
#include "binding/ConsoleTextWriter.h"

#include <locale>
#include <utility>

#include "base/Base64.h"
#include "base/IntegerDigits.h"
#include "binding/ConsoleColors.h"
#include "binding/Json.h"

namespace Vell {
namespace {

// 9007199254740991: up to here a double holds every integer exactly, so readers that parse numbers
// as doubles lose nothing.
constexpr int64_t kLargestExactInteger = (int64_t{1} << 53) - 1;

}  // namespace

ConsoleTextWriter::ConsoleTextWriter(std::string lineBreak, const BindingRegistry* registry)
    : lineBreak_(std::move(lineBreak)), registry_(registry) {
  // A new stream takes the global locale, which could add digit grouping or a decimal comma.
  output_.imbue(std::locale::classic());
  // Twenty significant digits show the stored double closely: 0.1 prints as
  // 0.10000000000000000555.
  output_.precision(20);
}

void ConsoleTextWriter::Indent() {
  for (uint32_t i = 0; i < level_; ++i) output_ << "    ";
}

template <typename T>
void ConsoleTextWriter::Integer(T value, bool exact) {
  if (exact) {
    output_ << ConsoleColor::Text(ConsoleColor::kInteger) << value;
  } else {
    output_ << ConsoleColor::Text(ConsoleColor::kString) << '"' << value << '"';
  }
  output_ << ConsoleColor::Text(ConsoleColor::kAfterScalar);
}

void ConsoleTextWriter::Null() {
  output_ << ConsoleColor::Text(ConsoleColor::kNullOrBool) << "null" << ConsoleColor::Text(ConsoleColor::kAfterScalar);
}

void ConsoleTextWriter::Bool(bool value) {
  output_ << ConsoleColor::Text(ConsoleColor::kNullOrBool) << (value ? "true" : "false")
          << ConsoleColor::Text(ConsoleColor::kAfterScalar);
}

void ConsoleTextWriter::Signed(int64_t value) {
  // The bare range runs from -2^53 to 2^53 - 1, so 9007199254740992 is written in quotes and its
  // negative is not.
  Integer(value, value >= -kLargestExactInteger - 1 && value <= kLargestExactInteger);
}

void ConsoleTextWriter::Unsigned(uint64_t value) {
  Integer(value, value <= static_cast<uint64_t>(kLargestExactInteger));
}

void ConsoleTextWriter::Float(double value) {
  output_ << ConsoleColor::Text(ConsoleColor::kFloat) << value << ConsoleColor::Text(ConsoleColor::kAfterScalar);
}

void ConsoleTextWriter::String(const std::string& text) {
  output_ << ConsoleColor::Text(ConsoleColor::kString) << '"';
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and land in the
    // control-character branch; with it, UTF-8 passes through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': output_ << "\\\""; break;
      case '\\': output_ << "\\\\"; break;
      case 0x08: output_ << "\\b"; break;
      case 0x09: output_ << "\\t"; break;
      case 0x0A: output_ << "\\n"; break;
      case 0x0C: output_ << "\\f"; break;
      case 0x0D: output_ << "\\r"; break;
      default:
        if (byte < 0x20) {
          output_ << "\\u00" << Text::kUpperHexDigits[byte >> 4] << Text::kUpperHexDigits[byte & 0xF];
        } else {
          output_ << c;
        }
        break;
    }
  }
  output_ << '"' << ConsoleColor::Text(ConsoleColor::kAfterScalar);
}

void ConsoleTextWriter::Blob(const std::vector<uint8_t>& bytes) {
  output_ << ConsoleColor::Text(ConsoleColor::kBlob) << '"'
          << Text::Base64Encode(bytes.data(), static_cast<uint32_t>(bytes.size())) << '"'
          << ConsoleColor::Text(ConsoleColor::kAfterScalar);
}

void ConsoleTextWriter::BeginCollection(uint32_t count) { counts_.push_back(count); }

void ConsoleTextWriter::BeginElement(uint32_t index) {
  if (index == 0) {
    output_ << "[" << lineBreak_;
    ++level_;
  }
  Indent();
}

void ConsoleTextWriter::EndElement(uint32_t index) {
  // With three elements, indexes 0 and 1 get a comma and 2 does not.
  if (index + 1 < counts_.back()) output_ << ",";
  output_ << lineBreak_;
}

void ConsoleTextWriter::EndCollection() {
  const uint32_t count = counts_.back();
  counts_.pop_back();
  if (count == 0) {
    output_ << "[]";
    return;
  }
  // Undoes the step made at the first element; an empty collection never made one and has already
  // returned.
  --level_;
  Indent();
  output_ << "]";
}

void ConsoleTextWriter::BeginStructure(uint32_t count) {
  counts_.push_back(count);
  // EndMember gets no index, so finished members are counted here, one counter per open structure.
  membersWritten_.push_back(0);
}

void ConsoleTextWriter::MemberKey(const std::string& name) {
  if (membersWritten_.back() == 0) {
    output_ << "{" << lineBreak_;
    ++level_;
  }
  Indent();
  output_ << ConsoleColor::Text(ConsoleColor::kKey) << '"' << name << '"'
          << ConsoleColor::Text(ConsoleColor::kAfterScalar) << " : ";
}

void ConsoleTextWriter::EndMember(const std::string&) {
  // The announced count must equal the members walked, or the commas come out wrong.
  if (membersWritten_.back() + 1 < counts_.back()) output_ << ",";
  output_ << lineBreak_;
  ++membersWritten_.back();
}

void ConsoleTextWriter::EndStructure() {
  const uint32_t count = counts_.back();
  counts_.pop_back();
  membersWritten_.pop_back();
  if (count == 0) {
    output_ << "{}";
    return;
  }
  --level_;
  Indent();
  output_ << "}";
}

namespace ConsoleText {

std::string FormatResult(const BindingResult& result, const BindingRegistry* registry, const std::string& lineBreak) {
  if (!result.Succeeded()) {
    return std::string(ConsoleColor::Text(ConsoleColor::kFailure)) +
           Json::Serialize(result, registry, lineBreak.c_str()) + ConsoleColor::Text(ConsoleColor::kReset);
  }
  // An empty success gives no text, not even the final line break added below.
  if (result.IsEmpty()) return std::string();
  ConsoleTextWriter writer(lineBreak, registry);
  WalkBindingProperty(result, writer);
  return writer.TakeText() + lineBreak;
}

}  // namespace ConsoleText
}  // namespace Vell
