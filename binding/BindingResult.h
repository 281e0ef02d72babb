// BindingResult: the outcome of every binding operation that produces or checks a value.
//
// A result is a BindingProperty (pass it wherever a value is expected) with a success
// flag. A successful result carries its value; a failed one is a structure whose only
// member is "error", holding the message as a string (or, after SetError with a value,
// a copy of that value), so a failure can be written, sent and read back like any other
// value. Operations that run in sequence on one result test Succeeded() before each step
// so that the first failure's message is the one that remains.
//
// Thread-safety: as any value tree, one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"

namespace Vell {

class BindingResult : public BindingProperty {
 public:
  BindingResult() = default;
  // A deep copy of the value, succeeded.
  BindingResult(const BindingProperty& value) : BindingProperty(value) {}
  BindingResult(const BindingResult& other) : BindingProperty(other), success_(other.success_) {}
  BindingResult(BindingResult&& other) noexcept
      : BindingProperty(std::move(other)), success_(other.success_) {}
  // Empty and succeeded when `maybe` holds a value (the value is not carried over);
  // failed with the failure's message otherwise.
  template <typename T>
  BindingResult(const MaybeType<Failure, T>& maybe) {
    if (maybe.Failed()) SetFailure(maybe.GetFailure());
  }

  BindingResult& operator=(const BindingResult& other);
  BindingResult& operator=(BindingResult&& other) noexcept;

  // Empty and succeeded.
  void Reset();
  bool Succeeded() const { return success_ != 0; }
  // Drops the value and fails with the message in "error".
  void SetError(const std::string& message);
  // Drops the value and fails with a copy of `error` in "error".
  void SetError(const BindingProperty& error);
  static BindingResult FromError(const std::string& message);
  // The "error" text of a failed result; the empty text when it succeeded or when
  // "error" is missing or not a string.
  const std::string& GetError() const;

 private:
  void SetFailure(const Failure& failure);

  uint8_t success_ = 1;
};

}  // namespace Vell
