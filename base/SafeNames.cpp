/*
 * Vets a text as one path component.
 */
#include "base/SafeNames.h"

namespace Vell {

bool IsSafePathComponent(const std::string& text) {
  if (text.empty() || text == "." || text == "..") return false;
  // The length 3 keeps the NUL in the set.
  return text.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace Vell
