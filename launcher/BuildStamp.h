// The stamps that identify the running build in logs and telemetry: build number, build
// date and build time. The number is a constant of the release, the same on every
// machine; the date and time are the build's own (cmake/VellBuildStamp.cmake): in UTC,
// the time of the build that last changed the program, or the time that
// SOURCE_DATE_EPOCH names when it is set, so that a build made again from the same
// sources and epoch is the same build.
#pragma once

#include <cstdint>

namespace Vell {

int32_t GetBuildNumber();
const char* GetBuildDate();  // "Mmm dd yyyy"
const char* GetBuildTime();  // "hh:mm:ss"

}  // namespace Vell
