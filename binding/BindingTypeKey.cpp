#include "binding/BindingTypeKey.h"

namespace Vell {

BindingTypeKey::BindingTypeKey(uint32_t id) : id_(id) {
  static const char kDigits[] = "0123456789ABCDEF";
  text_[0] = '#';
  for (int i = 0; i < 8; ++i) text_[1 + i] = kDigits[(id >> (28 - 4 * i)) & 0xF];
  text_[9] = '\0';
}

}  // namespace Vell
