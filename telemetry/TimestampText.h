// The time stamps of telemetry: the current UTC time with milliseconds, as events and
// log records carry it ("2019-09-23T21:14:39.123Z").
//
// Safe on any thread.
#pragma once

#include <string>

namespace Vell {

std::string CurrentTimestampText();

}  // namespace Vell
