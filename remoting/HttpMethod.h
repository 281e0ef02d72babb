// HTTP method codes, their names, and the function name that a route registration
// gives its function. Constants and pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Vell {

enum HttpMethodCode : uint32_t {
  kHttpAnyMethod = 0,
  kHttpDelete = 1,
  kHttpGet = 2,
  kHttpHead = 3,
  kHttpOptions = 4,
  kHttpPatch = 5,
  kHttpPost = 6,
  kHttpPut = 7,
  kHttpOtherMethod = 8,  // the method's name travels as text beside the code
};

// "DELETE" ... "PUT" for codes 1 to 7; "" for any other code.
const char* HttpMethodName(uint32_t code);
// The code of a method name, compared after upper-casing its ASCII letters; 0 for a name
// that is none of the seven.
uint32_t HttpMethodFromName(const std::string& name);

}  // namespace Vell
