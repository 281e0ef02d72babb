// Reads arbitrary bytes as JSON; a document that reads must write, and read back to the
// same tree. Decimal conversion may move a float by an ulp, so floats compare closely.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "binding/Json.h"

namespace {

bool Same(const Vell::BindingProperty& a, const Vell::BindingProperty& b) {
  // JSON has no negative zero integer: -0 reads signed and comes back unsigned.
  if (a.IsInteger() && b.IsInteger()) return a.GetInteger(1) == b.GetInteger(2);
  if (a.Kind() != b.Kind() || a.Size() != b.Size()) return false;
  switch (a.Kind()) {
    case Vell::BindingProperty::kFloat: {
      const double x = a.GetFloat(0), y = b.GetFloat(0);
      return x == y || std::fabs(x - y) <= std::fabs(x) * 1e-15;
    }
    case Vell::BindingProperty::kCollection:
      for (size_t i = 0; i < a.Size(); ++i) {
        if (!Same(a.At(i), b.At(i))) return false;
      }
      return true;
    case Vell::BindingProperty::kStructure:
      for (auto it = a.MembersBegin(); it != a.MembersEnd(); ++it) {
        if (!b.Has(it->Name()) || !Same(it->Value(), b.Find(it->Name()))) return false;
      }
      return true;
    default:
      return a.ToString() == b.ToString();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Vell::BindingResult result = Vell::Json::Parse(text);
  if (!result.Succeeded()) return 0;
  for (const char* lineBreak : {static_cast<const char*>(nullptr), "\r\n"}) {
    Vell::BindingResult again = Vell::Json::Parse(Vell::Json::Serialize(result, nullptr, lineBreak));
    if (!again.Succeeded() || !Same(result, again)) std::abort();
  }
  return 0;
}
