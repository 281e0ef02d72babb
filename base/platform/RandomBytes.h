// Random bytes from the operating system's cryptographic generator.
//
// Safe on any thread. Blocks only while the system's generator is not yet seeded, early
// in boot.
#pragma once

#include <cstddef>

namespace Vell::Platform {

// Fills `buffer` with `size` random bytes; false (buffer contents unspecified) when the
// system cannot provide them.
bool GetRandomBytes(void* buffer, size_t size);

}  // namespace Vell::Platform
