// Joining and splitting paths in fixed-size buffers.
//
// These helpers work on bytes (UTF-8 or whatever the caller holds) and treat '/' and
// '\\' alike as separators; a component whose second character is ':' names a drive and
// counts as absolute. Joined paths use '/'. Nothing here allocates except the functions
// that return a std::string; texts that do not fit their buffer make the call fail.
// Paths of any length, by the rules that the patcher stores and logs, are joined and
// split by Vell::Paths (base/Paths.h).
//
// All functions may be called from any thread; they keep no state.
#pragma once

#include <cstdint>
#include <string>

namespace Vell::Platform {

// The buffer size of the std::string forms below.
inline constexpr uint32_t kPathBufferSize = 260;
// The longest folder part (with its trailing separator) and file name that
// PathDirectoryPart splits off, in bytes.
inline constexpr uint32_t kLongestPathPart = 255;

// Joins up to eight components into `buffer` of `size` bytes, skipping null and empty
// ones: an absolute component ('/' or '\\' first, or ':' second) discards what came
// before it, a '/' goes between components unless one is there, and every '\\' becomes
// '/'. False when the buffer is null, `size` is 0 or the result and its NUL do not fit;
// the text written so far then stays in the buffer. `buffer` itself may be passed as
// the first component only.
bool PathJoin(char* buffer, uint32_t size, const char* c1, const char* c2 = nullptr,
              const char* c3 = nullptr, const char* c4 = nullptr, const char* c5 = nullptr,
              const char* c6 = nullptr, const char* c7 = nullptr, const char* c8 = nullptr);

// The same over `count` components; a count of 0 gives the empty text.
bool PathJoinArray(char* buffer, uint32_t size, uint32_t count,
                   const char* const* components);

// PathJoin into a buffer of kPathBufferSize bytes; the text as far as it was written.
std::string PathJoinToString(const char* c1, const char* c2 = nullptr,
                             const char* c3 = nullptr, const char* c4 = nullptr,
                             const char* c5 = nullptr, const char* c6 = nullptr,
                             const char* c7 = nullptr, const char* c8 = nullptr);

// The folder part of `path`, with its trailing separator, into `out`: for a path to a
// file its folder ("C:\a\b.txt" gives "C:\a\"), for a path that ends with a separator
// the folder above ("a/b/" gives "a/"). The empty path gives the empty text. False (and
// the empty text when `outSize` allows) when the folder part or the file name is longer
// than 255 bytes, for a bare drive ("C:"), or when the result does not fit.
bool PathDirectoryPart(const char* path, char* out, uint32_t outSize);

// PathDirectoryPart into a buffer of kPathBufferSize bytes; empty on failure.
std::string PathParent(const std::string& path);

// Points into `path` just behind its last '/', '\\' or ':'; `path` itself when it has
// none; null for a null path.
const char* PathFileNamePart(const char* path);

}  // namespace Vell::Platform
