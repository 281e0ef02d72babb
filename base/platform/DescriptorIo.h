// Writing whole buffers to file descriptors, for the platform layer's own files.
//
// Re-entrant; the descriptor belongs to the caller.
#pragma once

#include <cstddef>

namespace Vell::Platform {

// Writes all `size` bytes, resuming after interruptions and short writes; false with
// errno set when a write fails.
bool WriteAll(int fd, const char* data, size_t size);

}  // namespace Vell::Platform
