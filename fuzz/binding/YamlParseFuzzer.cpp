// Reads arbitrary bytes as YAML; a document that reads must write as YAML that reads
// again (texts become double-quoted strings, so only the shape is compared).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "binding/Yaml.h"

namespace {

bool SameShape(const Vell::BindingProperty& a, const Vell::BindingProperty& b) {
  if (a.IsCollection() != b.IsCollection() || a.IsStructure() != b.IsStructure()) return false;
  if (a.IsCollection() || a.IsStructure()) {
    if (a.Size() != b.Size()) return false;
  }
  if (a.IsCollection()) {
    for (size_t i = 0; i < a.Size(); ++i) {
      if (!SameShape(a.At(i), b.At(i))) return false;
    }
  }
  if (a.IsStructure()) {
    for (auto it = a.MembersBegin(); it != a.MembersEnd(); ++it) {
      if (!b.Has(it->Name()) || !SameShape(it->Value(), b.Find(it->Name()))) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Vell::BindingResult result = Vell::Yaml::Parse(text);
  if (!result.Succeeded()) return 0;
  const std::string written = Vell::Yaml::Serialize(result, nullptr, "\n", false);
  if (written.empty()) return 0;  // empty, or text that is not UTF-8
  Vell::BindingResult again = Vell::Yaml::Parse(written);
  if (!again.Succeeded() || !SameShape(result, again)) std::abort();
  return 0;
}
