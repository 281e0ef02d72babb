/*
 * Implements copying, value assignment and failing for remoting results. The body stream goes
 * whenever the value is replaced, while a plain new value or an error leaves the format override
 * and HTTP reply as they were.
 */
#include "remoting/RemotingResult.h"

#include <utility>

namespace Vell {

RemotingResult::RemotingResult(const RemotingResult& other)
    : BindingResult(other), formatOverride_(other.formatOverride_), http_(other.http_) {}

RemotingResult& RemotingResult::operator=(const RemotingResult& other) {
  // Without this, assigning a result to itself would delete its stream.
  if (this == &other) return *this;
  BindingResult::operator=(other);
  formatOverride_ = other.formatOverride_;
  http_ = other.http_;
  stream_.reset();
  return *this;
}

RemotingResult& RemotingResult::operator=(const BindingResult& value) {
  BindingResult::operator=(value);
  stream_.reset();
  return *this;
}

RemotingResult& RemotingResult::operator=(BindingResult&& value) {
  BindingResult::operator=(std::move(value));
  stream_.reset();
  return *this;
}

void RemotingResult::SetError(const std::string& message) {
  BindingResult::SetError(message);
  stream_.reset();
}

}  // namespace Vell
