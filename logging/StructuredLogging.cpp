#include "logging/StructuredLogging.h"

#include <cstring>

#include "base/Failure.h"
#include "logging/Log.h"
#include "logging/Logger.h"

namespace Vell::StructuredLogging {

namespace {

// The most targets one message is delivered to; the program attaches five at most.
constexpr size_t kMaxTargets = 1024;
constexpr size_t kPrefixLength = sizeof(kStructuredTargetPrefix) - 1;

}  // namespace

void Write(int level, const FieldMap& fields, const std::string& message) {
  uint64_t channels = Log::GetStructuredChannel();
  const auto verbosity = fields.find("verbosity_int");
  if (verbosity != fields.end() && verbosity->second.tag == Field::kInt &&
      verbosity->second.AsInt() > 0) {
    channels |= Log::Channel::XTR;
  }
  Log::Write(level, channels, "%s", message.c_str());

  // Delivered outside the logger's lock from a copy of the list on the stack.
  LogTarget* targets[kMaxTargets];
  size_t count = 0;
  {
    Log::Logger& logger = Log::Logger::Get();
    CriticalSectionLock hold(logger.lock);
    for (LogTarget* target : logger.targets) {
      if (count == kMaxTargets) break;
      targets[count++] = target;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    LogTarget* target = targets[i];
    if (std::strncmp(target->GetName(), kStructuredTargetPrefix, kPrefixLength) != 0) continue;
    if (!target->Admits(level, channels)) continue;
    target->WriteStructured(level, message, fields);
  }
}

}  // namespace Vell::StructuredLogging

namespace Vell {

void Failure::Log(int32_t level) const {
  const char* message = GetMessage();
  StructuredLogging::Write(level, GetFields(), std::string(message != nullptr ? message : ""));
}

}  // namespace Vell
