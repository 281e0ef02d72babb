// The number of hardware threads (logical processors) the machine offers, which sizes
// the patcher's worker pools.
//
// The count is the system's number of online processors; 0 means the system would not
// tell. Tests set an override to see how pools size themselves on other machines; the
// override is process-wide and read atomically, so it may be set from any thread, but a
// test that sets it must not run beside another test that reads it.
#pragma once

#include <cstdint>

namespace Vell::Platform {

// The override when one is set, else the system's count; 0 when unknown.
uint32_t GetHardwareThreadCount();

// Makes GetHardwareThreadCount answer `count` (0 included: "unknown") until
// ClearHardwareThreadCountOverride.
void SetHardwareThreadCountOverride(uint32_t count);
void ClearHardwareThreadCountOverride();

}  // namespace Vell::Platform
