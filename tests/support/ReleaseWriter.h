// The release writer of tools/release under the tests' namespace, so that the suites
// name it Vell::Testing::ReleaseWriter as they name every other fixture.
#pragma once

#include "tools/release/ReleaseWriter.h"

namespace Vell::Testing {
using namespace Vell::Releases;
}  // namespace Vell::Testing
