// Writing whole buffers to file descriptors, and the temporary files beside a target
// through which the platform layer replaces files whole, for its own files.
//
// Re-entrant; the descriptor belongs to the caller.
#pragma once

#include <cstddef>
#include <string>

namespace Vell::Platform {

// Writes all `size` bytes, resuming after interruptions and short writes; false with
// errno set when a write fails.
bool WriteAll(int fd, const char* data, size_t size);

// Creates a new, empty file with a unique name beside `path`, in the same folder (so
// that renaming it over `path` replaces the target in one step), open for writing and
// not inherited by child processes. Returns its descriptor and names it in
// `temporaryPath`; -1 with errno set when it cannot be made (ENOENT: the folder is
// missing; EISDIR: `path` ends in '/').
int CreateTemporaryBeside(const std::string& path, std::string& temporaryPath);

}  // namespace Vell::Platform
