// The time stamps of telemetry: the current UTC time with milliseconds, as events and
// log records carry it ("2019-09-23T21:14:39.123Z").
//
// Safe on any thread.
#pragma once

#include <cstddef>
#include <string>

namespace Vell {

std::string CurrentTimestampText();

// The same text written into `out`; its length, 0 when the clock is before 1970 or the
// calendar cannot be formatted. For callers that take the text without a string of its
// own (an event's stamp is interned into its tree at once).
inline constexpr size_t kTimestampTextSize = 40;
size_t FormatCurrentTimestamp(char (&out)[kTimestampTextSize]);

}  // namespace Vell
