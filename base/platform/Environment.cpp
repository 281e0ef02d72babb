#include "base/platform/Environment.h"

#include <cstdlib>

namespace Vell {

bool GetEnvironmentVariable(const char* name, PlatformString& out) {
  if (name == nullptr) return false;
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return false;
  return out.AssignCString(value);
}

}  // namespace Vell
