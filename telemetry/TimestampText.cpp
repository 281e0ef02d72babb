#include "telemetry/TimestampText.h"

#include <chrono>

#include "base/platform/TimeText.h"

namespace Vell {

std::string CurrentTimestampText() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return FormatIso8601Millis(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace Vell
