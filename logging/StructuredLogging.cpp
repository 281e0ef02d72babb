/*
 * Sends a message first to the text log and then to the structured targets, both with the same
 * level and channels.
 */
#include "logging/StructuredLogging.h"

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
  // Passed as an argument, the message may contain percent signs without their being read as
  // conversions.
  Log::Write(level, channels, "%s", message.c_str());
  Log::Logger::Get().DeliverStructured(level, channels, message, fields);
}

void Log(int level, const Failure& failure) {
  const char* message = failure.GetMessage();
  Write(level, failure.GetFields(), std::string(message != nullptr ? message : ""));
}

}  // namespace Vell::StructuredLogging
