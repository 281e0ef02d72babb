// Reads arbitrary bytes as JSON; a document that reads must write, and read back to the
// same tree. Decimal conversion may move a float by an ulp, so floats compare closely.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "binding/Json.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Vell::BindingResult result = Vell::Json::Parse(text);
  if (!result.Succeeded()) return 0;
  for (const char* lineBreak : {static_cast<const char*>(nullptr), "\r\n"}) {
    Vell::BindingResult again = Vell::Json::Parse(Vell::Json::Serialize(result, nullptr, lineBreak));
    if (!again.Succeeded() || !FuzzSupport::SameValue(result, again)) std::abort();
  }
  return 0;
}
