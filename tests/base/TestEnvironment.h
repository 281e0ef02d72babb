// Sets or removes an environment variable for the life of a scope and puts the earlier
// state back afterwards. Tests that use it must not run threads that read the
// environment at the same time.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "base/platform/Environment.h"

namespace Vell::Testing {

class ScopedEnvironmentVariable {
 public:
  // Sets `name` to `value`, or removes it when `value` is empty (std::nullopt).
  ScopedEnvironmentVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    SetEnvironmentVariable(name, value ? value->c_str() : nullptr);
  }
  ~ScopedEnvironmentVariable() {
    SetEnvironmentVariable(name_.c_str(), old_ ? old_->c_str() : nullptr);
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace Vell::Testing
