#include "logging/StructuredLogging.h"

#include "base/Failure.h"
#include "logging/Log.h"
#include "logging/Logger.h"

namespace Vell::StructuredLogging {

void Write(int level, const FieldMap& fields, const std::string& message) {
  uint64_t channels = Log::GetStructuredChannel();
  const auto verbosity = fields.find("verbosity_int");
  if (verbosity != fields.end() && verbosity->second.tag == Field::kInt &&
      verbosity->second.AsInt() > 0) {
    channels |= Log::Channel::XTR;
  }
  Log::Write(level, channels, "%s", message.c_str());
  Log::Logger::Get().DeliverStructured(level, channels, message, fields);
}

}  // namespace Vell::StructuredLogging

namespace Vell {

void Failure::Log(int32_t level) const {
  const char* message = GetMessage();
  StructuredLogging::Write(level, GetFields(), std::string(message != nullptr ? message : ""));
}

}  // namespace Vell
