// Failure: the program's error value.
//
// A Failure carries what went wrong: a 32-bit code (0 = no code; its meaning belongs to
// whoever raised it: a Win32-style error number, a patcher code, a launcher or HTTP
// client code), a message, and a map of named, typed context fields that structured
// logging and telemetry pick up. A message made from a string literal is kept as the
// pointer and costs no allocation; any message composed at run time is owned.
//
// The empty Failure (null static message, code 0, no fields) stands for "no failure":
// HasMessage() is false for it and only for it.
//
// Messages that carry data are written as `{name}` templates (base/MessageTemplate.h):
//   Failure("Failed to create directory {path}", path)
// gives the message with the path in it and the text field "path"; the template front
// ends below (constructors, AddContext, FromWin32Error) all work this way.
//
// The code and the field "failureCode_int" are kept in step: a non-zero code is also
// recorded as that signed integer field; a zero code has no such field.
//
// A failure is logged with StructuredLogging::Log or Logged (logging/StructuredLogging.h),
// or, from base/ itself, with LogHook::WriteFailure (base/LogHook.h).
//
// A Failure is a plain value without internal locking: one thread uses an instance at a
// time and hands it over by moving it.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "base/MessageTemplate.h"
#include "base/StructuredFields.h"

namespace Vell {

class Failure {
 public:
  using FieldMap = StructuredLogging::FieldMap;

  // The empty Failure.
  Failure() noexcept = default;
  // A static message and no code; a null text gives the empty Failure.
  explicit Failure(const char* text) noexcept : static_message_(text) {}
  // A static message and a code (SetCode, so a non-zero code is also a field).
  Failure(int32_t code, const char* text) : static_message_(text) { SetCode(code); }
  // The message rendered from a `{name}` template with the arguments, whose fields go
  // into the field map; code 0.
  template <typename... Args>
    requires(sizeof...(Args) > 0)
  explicit Failure(const char* format, const Args&... args) {
    SetMessage(StructuredLogging::RenderTemplate(fields_, format, args...));
  }
  // The same after SetCode(code).
  template <typename... Args>
    requires(sizeof...(Args) > 0)
  Failure(int32_t code, const char* format, const Args&... args) {
    SetCode(code);
    SetMessage(StructuredLogging::RenderTemplate(fields_, format, args...));
  }

  // A failure for a Win32 error number: the message is `context`, ": " and the system's
  // text for the code (the system text alone when `context` is empty, "Failed to get
  // error text" when the system has none); SetCode(code).
  static Failure FromWin32Error(uint32_t code, const std::string& context);
  // The same with a `{name}` template as the context; its fields join the failure's.
  template <typename... Args>
    requires(sizeof...(Args) > 0)
  static Failure FromWin32Error(uint32_t code, const char* format, const Args&... args) {
    FieldMap fields;
    const std::string context = StructuredLogging::RenderTemplate(fields, format, args...);
    Failure failure = FromWin32Error(code, context);
    failure.AddFieldsMoved(fields);
    return failure;
  }
  // FromWin32Error with the calling thread's last error, read before anything else.
  static Failure FromLastError(const std::string& context);

  Failure(const Failure&) = default;
  Failure& operator=(const Failure&) = default;
  // The moved-from source keeps an empty owned message and an empty field map.
  Failure(Failure&& other) noexcept { MoveFrom(other); }
  Failure& operator=(Failure&& other) noexcept {
    if (this != &other) MoveFrom(other);
    return *this;
  }
  ~Failure() = default;

  int32_t GetCode() const { return code_; }
  // Stores the code; a non-zero code is also stored as the field "failureCode_int", a
  // zero code removes that field. No other field is touched.
  void SetCode(int32_t code);
  Failure& WithCode(int32_t code) {
    SetCode(code);
    return *this;
  }

  // The static text (may be null) or the owned text (never null).
  const char* GetMessage() const { return owned_ ? owned_message_.c_str() : static_message_; }
  // False only for a null static message; an owned text counts even when empty.
  bool HasMessage() const { return owned_ || static_message_ != nullptr; }
  // Makes `message` the owned message.
  void SetMessage(std::string message);

  // Prefixes the message with "<context>: "; applied repeatedly it builds the chain
  // "c: b: a", latest context first. Code and fields are unchanged. The empty Failure
  // takes the context as its message.
  Failure& AddContext(const std::string& context);
  // The same with a `{name}` template as the context; its fields are inserted into the
  // failure's (replacing fields of the same name).
  template <typename... Args>
    requires(sizeof...(Args) > 0)
  Failure& AddContext(const char* format, const Args&... args) {
    return AddContext(StructuredLogging::RenderTemplate(fields_, format, args...));
  }

  const FieldMap& GetFields() const { return fields_; }
  FieldMap& GetFields() { return fields_; }
  // Inserts or replaces a signed integer field.
  Failure& SetIntField(const char* name, const int32_t& value);
  // Inserts or replaces every field of `other` (copied / with its texts moved out).
  Failure& AddFields(const FieldMap& other);
  Failure& AddFieldsMoved(FieldMap& other);
  // Inserts or replaces a text field under `name` as given (no type suffix). A null
  // character pointer stores "(null)"; a std::string is moved in.
  template <typename T>
  Failure& SetStringField(const char* name, T&& value) {
    using Value = std::decay_t<T>;
    if constexpr (std::is_array_v<std::remove_reference_t<T>>) {
      fields_.insert_or_assign(name, StructuredLogging::Field::Text(value));
    } else if constexpr (std::is_same_v<Value, const char*> || std::is_same_v<Value, char*>) {
      fields_.insert_or_assign(name, StructuredLogging::Field::Text(value != nullptr ? value : "(null)"));
    } else {
      fields_.insert_or_assign(name, StructuredLogging::Field::Text(std::string(std::forward<T>(value))));
    }
    return *this;
  }

 private:
  void MoveFrom(Failure& other) noexcept;

  int32_t code_ = 0;
  bool owned_ = false;  // which of the two messages is live
  const char* static_message_ = nullptr;
  std::string owned_message_;
  FieldMap fields_;
};

}  // namespace Vell
