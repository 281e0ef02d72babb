#include "binding/JsonWriter.h"

#include <cmath>

#include "base/Base64.h"

namespace Vell {

template <typename RapidWriter>
void BasicJsonWriter<RapidWriter>::Float(double value) {
  // RapidJSON refuses non-finite numbers after it has written the separator, which would
  // leave invalid JSON behind; null keeps the document well formed.
  if (!std::isfinite(value)) {
    writer_.Null();
    return;
  }
  writer_.Double(value);
}

template <typename RapidWriter>
void BasicJsonWriter<RapidWriter>::Blob(const std::vector<uint8_t>& bytes) {
  const std::string text = Text::Base64Encode(bytes.data(), static_cast<uint32_t>(bytes.size()));
  String(text);
}

template class BasicJsonWriter<rapidjson::Writer<JsonTextBuffer>>;
template class BasicJsonWriter<rapidjson::PrettyWriter<JsonTextBuffer>>;

}  // namespace Vell
