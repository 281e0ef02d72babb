#include "remoting/HttpMethod.h"

namespace Vell {

const char* HttpMethodName(uint32_t code) {
  static const char* const kNames[] = {"", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"};
  return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : "";
}

}  // namespace Vell
