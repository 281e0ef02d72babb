#include "telemetry/TimestampText.h"

#include <chrono>
#include <cstring>

#include "base/platform/TimeText.h"

namespace Vell {

std::string CurrentTimestampText() {
  char stamp[kTimestampTextSize];
  return std::string(stamp, FormatCurrentTimestamp(stamp));
}

size_t FormatCurrentTimestamp(char (&stamp)[kTimestampTextSize]) {
  const int64_t milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  if (milliseconds < 0) return 0;
  // Every event and record is stamped, and most stamps fall into a second already
  // formatted: the calendar part is worked out once per second and thread.
  thread_local int64_t cachedSecond = -1;
  thread_local char prefix[32];  // "2019-09-23T21:14:39"
  thread_local size_t prefixLength = 0;
  const int64_t second = milliseconds / 1000;
  if (second != cachedSecond) {
    const std::string text = FormatIso8601(second);
    if (text.empty() || text.size() > sizeof prefix) return 0;
    prefixLength = text.size() - 1;  // without the 'Z'
    std::memcpy(prefix, text.data(), prefixLength);
    cachedSecond = second;
  }
  const auto fraction = static_cast<int>(milliseconds - second * 1000);
  std::memcpy(stamp, prefix, prefixLength);
  char* p = stamp + prefixLength;
  *p++ = '.';
  *p++ = static_cast<char>('0' + fraction / 100);
  *p++ = static_cast<char>('0' + fraction / 10 % 10);
  *p++ = static_cast<char>('0' + fraction % 10);
  *p++ = 'Z';
  return static_cast<size_t>(p - stamp);
}

}  // namespace Vell
