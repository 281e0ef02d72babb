/*
 * Reads the local clock, converts file times to Unix milliseconds and writes UTC times as ISO 8601
 * text; failures give a default value or an empty string.
 */
#include "base/platform/TimeText.h"

#include <time.h>

#include <cstdio>

namespace Vell {

void GetLocalDateTime(LocalDateTime& out) {
  timespec now;
  // Seconds and milliseconds come from one reading, so they belong together.
  clock_gettime(CLOCK_REALTIME, &now);
  time_t seconds = now.tv_sec;
  tm local;
  if (localtime_r(&seconds, &local) == nullptr) {
    out = LocalDateTime();
    return;
  }
  out.year = local.tm_year + 1900;
  out.month = local.tm_mon + 1;
  out.day = local.tm_mday;
  out.hour = local.tm_hour;
  out.minute = local.tm_min;
  out.second = local.tm_sec;
  out.millisecond = static_cast<int32_t>(now.tv_nsec / 1000000);
}

int64_t FileTimeToUnixMilliseconds(const FileTime* time) {
  if (time == nullptr) return 0;
  uint64_t ticks = (static_cast<uint64_t>(time->highDateTime) << 32) | time->lowDateTime;
  // File times are signed 64-bit quantities; the difference wraps as theirs does.
  int64_t sinceEpoch = static_cast<int64_t>(ticks - kUnixEpochFileTime);
  // A file time counts 100-nanosecond ticks, 10000 to the millisecond. The division cuts towards
  // zero: 15000 ticks give 1 and -15000 give -1.
  return sinceEpoch / 10000;
}

std::string FormatIso8601(int64_t seconds) {
  // Times before 1970 are refused: their millisecond part would come out negative.
  if (seconds < 0) return std::string();
  time_t value = static_cast<time_t>(seconds);
  tm utc;
  if (gmtime_r(&value, &utc) == nullptr) return std::string();
  char buffer[32];
  size_t length = strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buffer, length);
}

std::string FormatIso8601Millis(int64_t milliseconds) {
  if (milliseconds < 0) return std::string();
  // For 1500 the whole second is 1 and the rest 500, so ".500" goes in before the final Z:
  // 1970-01-01T00:00:01.500Z. The padding to three digits keeps 5 milliseconds as ".005".
  int64_t seconds = milliseconds / 1000;
  std::string text = FormatIso8601(seconds);
  if (text.empty()) return text;
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d",
                static_cast<int>(milliseconds - seconds * 1000));
  text.insert(text.size() - 1, fraction);
  return text;
}

}  // namespace Vell
