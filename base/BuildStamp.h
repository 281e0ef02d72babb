// The stamps that identify the running build in logs and telemetry: build number, build
// date and build time. They are constants of the release, the same on every machine.
#pragma once

#include <cstdint>

namespace Vell {

int32_t GetBuildNumber();
const char* GetBuildDate();  // "Mmm dd yyyy"
const char* GetBuildTime();  // "hh:mm:ss"

}  // namespace Vell
