#include "base/BuildStamp.h"

namespace Vell {

// Collectors group reports by these values, so they name the release, not the moment a
// particular machine compiled it.
int32_t GetBuildNumber() { return 2903936; }
const char* GetBuildDate() { return "Sep 23 2019"; }
const char* GetBuildTime() { return "21:14:39"; }

}  // namespace Vell
