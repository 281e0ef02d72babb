/*
 * Formats the id once at construction: 0x1C4DE261 reads "#1C4DE261" from Text().
 */
#include "binding/BindingTypeKey.h"

#include "base/IntegerDigits.h"

namespace Vell {

BindingTypeKey::BindingTypeKey(uint32_t id) : id_(id) {
  text_[0] = '#';
  Text::PutDigitsBefore<16>(text_ + 9, id, 8);
  text_[9] = '\0';
}

}  // namespace Vell
