/*
 * Translates between HTTP method codes and names through one table indexed by code.
 */
#include "remoting/HttpMethod.h"

#include "base/StringUtils.h"

namespace Vell {
namespace {

// The order must follow HttpMethodCode. The empty entry 0 is skipped by the search, so an empty
// name gives kHttpAnyMethod by falling through.
const char* const kMethodNames[] = {"", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"};
constexpr uint32_t kMethodCount = sizeof kMethodNames / sizeof kMethodNames[0];

}  // namespace

const char* HttpMethodName(uint32_t code) { return code < kMethodCount ? kMethodNames[code] : ""; }

uint32_t HttpMethodFromName(const std::string& name) {
  const std::string upper = Text::ToUpper(name);
  for (uint32_t code = 1; code < kMethodCount; ++code) {
    if (upper == kMethodNames[code]) return code;
  }
  return kHttpAnyMethod;
}

}  // namespace Vell
