// Compares a text with a shape in which '#' stands for any decimal digit and every other
// character for itself: HasShape("2019-09-23", "####-##-##").
#pragma once

#include <string>

namespace Vell {

inline bool HasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (shape[i] == '#' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace Vell
