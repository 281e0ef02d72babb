/*
 * Keeps the success flag in step with the value tree: failing clears the tree, lowers the flag and
 * then writes "error", while assignment carries flag and tree over together.
 */
#include "binding/BindingResult.h"

#include <utility>

namespace Vell {
namespace {

const std::string kNoError;

}  // namespace

BindingResult& BindingResult::operator=(const BindingResult& other) {
  success_ = other.success_;
  if (this != &other) CopyFrom(other);
  return *this;
}

BindingResult& BindingResult::operator=(BindingResult&& other) noexcept {
  success_ = other.success_;
  if (this != &other) MoveFrom(other);
  return *this;
}

void BindingResult::Reset() {
  BindingProperty::Reset();
  success_ = 1;
}

void BindingResult::SetError(const std::string& message) {
  BindingProperty::Reset();
  success_ = 0;
  (*this)["error"] = message;
}

void BindingResult::SetError(const BindingProperty& error) {
  // Two values without an arena would compare equal here, so the null test keeps them from being
  // taken for one tree.
  if (error.PeekArena() != nullptr && error.PeekArena() == PeekArena()) {
    // The error lives in this result's own tree, which the reset releases: copy it out
    // first.
    BindingProperty copy(error);
    SetError(copy);
    return;
  }
  BindingProperty::Reset();
  success_ = 0;
  (*this)["error"] = error;
}

void BindingResult::SetFailure(const Failure& failure) {
  const char* message = failure.GetMessage();
  // A null message becomes "", so GetError can be empty on a failed result too; only Succeeded
  // tells the two apart.
  SetError(std::string(message == nullptr ? "" : message));
}

BindingResult BindingResult::FromError(const std::string& message) {
  BindingResult result;
  result.SetError(message);
  return result;
}

const std::string& BindingResult::GetError() const {
  if (Succeeded()) return kNoError;
  // The reference points into this tree, or at kNoError, and a tree reference ends with the next
  // Reset or SetError.
  return *Find("error").GetString(&kNoError);
}

}  // namespace Vell
