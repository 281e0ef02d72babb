/*
 * Builds and rewrites the message, code and fields of the error value. Text composed here goes
 * through SetMessage, which switches to the owned string, and a new code goes through SetCode so
 * that its field follows. Context is prefixed to whatever message is live.
 */
#include "base/Failure.h"

#include "base/StringPrintf.h"
#include "base/platform/ErrorText.h"

namespace Vell {

namespace {
constexpr const char kCodeField[] = "failureCode_int";
}  // namespace

void Failure::SetCode(int32_t code) {
  code_ = code;
  if (code != 0) {
    SetIntField(kCodeField, code);
  } else if (!fields_.empty()) {
    fields_.erase(kCodeField);
  }
}

void Failure::SetMessage(std::string message) {
  owned_message_ = std::move(message);
  owned_ = true;
  static_message_ = nullptr;
}

Failure& Failure::AddContext(const std::string& context) {
  if (!HasMessage()) {
    SetMessage(context);
    return *this;
  }
  // The new text is complete before SetMessage replaces the string that GetMessage points into.
  SetMessage(StringPrintf("%1: %2", context, GetMessage()));
  return *this;
}

Failure Failure::FromWin32Error(uint32_t code, const std::string& context) {
  char text[256];
  GetErrorText(code, text, sizeof(text));
  Failure failure;
  failure.SetMessage(context.empty() ? std::string(text) : context + ": " + text);
  // Codes above 0x7FFFFFFF turn negative: 0x80070005 is stored as -2147024891.
  failure.SetCode(static_cast<int32_t>(code));
  return failure;
}

Failure Failure::FromLastError(const std::string& context) {
  const uint32_t code = GetLastError();
  return FromWin32Error(code, context);
}

Failure& Failure::SetIntField(const char* name, const int32_t& value) {
  fields_.insert_or_assign(name, StructuredLogging::Field::Int(value));
  return *this;
}

Failure& Failure::AddFields(const FieldMap& other) {
  for (const auto& [name, field] : other) fields_.insert_or_assign(name, field);
  return *this;
}

Failure& Failure::AddFieldsMoved(FieldMap& other) {
  for (auto& [name, field] : other) fields_.insert_or_assign(name, std::move(field));
  return *this;
}

// Must not be called with `other` being this object, since the clearing below would wipe it; move
// assignment checks that first. With `owned_` left true, the source's GetMessage gives an empty
// text, not null.
void Failure::MoveFrom(Failure& other) noexcept {
  code_ = other.code_;
  static_message_ = other.static_message_;
  owned_message_ = std::move(other.owned_message_);
  owned_ = other.owned_;
  fields_ = std::move(other.fields_);
  other.owned_message_.clear();
  other.owned_ = true;
  other.static_message_ = nullptr;
  other.fields_.clear();
}

}  // namespace Vell
