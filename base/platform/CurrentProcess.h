// The running program's own process id.
//
// Thread-safety: may be called from any thread; keeps no state.
#pragma once

#include <cstdint>

namespace Vell::Platform {

uint32_t GetCurrentProcessId();

}  // namespace Vell::Platform
