/*
 * Turns realpath's answer into a string.
 */
#include "base/platform/RealPath.h"

#include <stdlib.h>

#include <memory>

namespace Vell::Platform {

bool ResolveRealPath(const std::string& path, std::string& out) {
  if (path.empty()) return false;
  // Given a null buffer, realpath allocates the result itself, so free must release it.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (resolved == nullptr) return false;
  out = resolved.get();
  return true;
}

}  // namespace Vell::Platform
