// Wall-clock time: the local date and time, file times, and UTC texts in ISO 8601 form.
//
// A FileTime counts 100-nanosecond ticks since 1601-01-01 00:00:00 UTC, split into two
// 32-bit halves; files, logs and telemetry store times in that form.
//
// All functions may be called from any thread; they keep no state.
#pragma once

#include <cstdint>
#include <string>

namespace Vell {

struct LocalDateTime {
  int32_t year = 0;
  int32_t month = 0;  // 1 to 12
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t millisecond = 0;
};

struct FileTime {
  uint32_t lowDateTime = 0;
  uint32_t highDateTime = 0;
};

// The file time of 1970-01-01 00:00:00 UTC.
inline constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;

// The local date and time now.
void GetLocalDateTime(LocalDateTime& out);

// Milliseconds from 1970-01-01 UTC to the file time (negative before it); 0 for null.
int64_t FileTimeToUnixMilliseconds(const FileTime* time);

// The UTC time of `seconds` since 1970 as "2019-09-23T21:14:39Z"; the empty text for a
// time that cannot be converted (before 1970, or beyond the calendar's range).
std::string FormatIso8601(int64_t seconds);

// The same for milliseconds since 1970, with the milliseconds before the 'Z':
// "2019-09-23T21:14:39.123Z".
std::string FormatIso8601Millis(int64_t milliseconds);

}  // namespace Vell
