/*
 * Joins path components in one pass over the caller's buffer and splits paths by scanning for the
 * last separator. Both join entry points feed one loop that keeps a write position, moved back to
 * the start by an absolute component and forward past each copied one. The string-returning forms
 * run the buffer forms on a local array and ignore their result, so a failure shows only in the
 * text.
 */
#include "base/platform/PathBuffer.h"

#include <cstring>
#include <functional>

namespace Vell::Platform {
namespace {

constexpr size_t kMaxPartLength = kLongestPathPart;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// std::less and its kin order unrelated pointers too, where the built-in comparison gives no
// specified result.
bool PointsInto(const char* pointer, const char* begin, size_t size) {
  return std::greater_equal<const char*>()(pointer, begin) &&
         std::less<const char*>()(pointer, begin + size);
}

bool JoinComponents(char* buffer, uint32_t size, uint32_t count,
                    const char* const* components) {
  if (buffer == nullptr || size == 0) return false;
  char* const end = buffer + size;
  // Stays below `end` after every step, so there is room for the terminator that `fail` and the
  // successful end write.
  char* position = buffer;
  // A failed join leaves what it wrote so far, terminated.
  auto fail = [&position] {
    *position = '\0';
    return false;
  };
  // Null and empty components leave this set, so the buffer's own text may still follow them.
  bool first = true;
  for (uint32_t i = 0; i < count; ++i) {
    const char* component = components[i];
    if (component == nullptr) continue;
    bool inPlace = component == buffer;
    size_t length = 0;
    if (inPlace) {
      // The buffer's own text can only be the start of the result.
      if (!first) return fail();
      length = strnlen(buffer, size);
      if (length == size) return fail();
      if (length == 0) continue;
    } else {
      // Copying a text that overlaps the output would read what the join overwrites.
      if (PointsInto(component, buffer, size)) return fail();
      if (component[0] == '\0') continue;
    }
    first = false;
    // component[1] is readable because empty texts were skipped above.
    if (IsSeparator(component[0]) || component[1] == ':') position = buffer;
    size_t room = static_cast<size_t>(end - position);
    // The '/' needs room for itself and the NUL. Joining "abc" and "d" in 4 bytes leaves room 1:
    // no '/' is added and the length test below fails, leaving "abc"; 5 bytes leave "abc/", and 6
    // succeed.
    if (position != buffer && !IsSeparator(position[-1]) && room >= 2) {
      *position++ = '/';
      --room;
    }
    if (!inPlace) length = strnlen(component, room);
    if (length >= room) return fail();
    if (!inPlace) std::memcpy(position, component, length + 1);
    for (char* c = position; c != position + length; ++c) {
      if (*c == '\\') *c = '/';
    }
    position += length;
  }
  *position = '\0';
  return true;
}

}  // namespace

bool PathJoin(char* buffer, uint32_t size, const char* c1, const char* c2, const char* c3,
              const char* c4, const char* c5, const char* c6, const char* c7,
              const char* c8) {
  const char* const components[] = {c1, c2, c3, c4, c5, c6, c7, c8};
  return JoinComponents(buffer, size, 8, components);
}

bool PathJoinArray(char* buffer, uint32_t size, uint32_t count,
                   const char* const* components) {
  if (components == nullptr) count = 0;
  return JoinComponents(buffer, size, count, components);
}

std::string PathJoinToString(const char* c1, const char* c2, const char* c3, const char* c4,
                             const char* c5, const char* c6, const char* c7,
                             const char* c8) {
  char buffer[kPathBufferSize] = {};
  PathJoin(buffer, sizeof buffer, c1, c2, c3, c4, c5, c6, c7, c8);
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

bool PathDirectoryPart(const char* path, char* out, uint32_t outSize) {
  if (out != nullptr && outSize > 0) out[0] = '\0';
  if (path == nullptr || out == nullptr || outSize == 0) return false;
  if (path[0] == '\0') return true;

  size_t driveLength = path[1] == ':' ? 2 : 0;
  const char* rest = path + driveLength;
  const char* name = rest;
  for (const char* c = rest; *c != '\0'; ++c) {
    if (IsSeparator(*c)) name = c + 1;
  }
  size_t folderLength = static_cast<size_t>(name - rest);
  if (folderLength > kMaxPartLength || std::strlen(name) > kMaxPartLength) return false;
  // A drive alone has no folder part to give.
  if (driveLength != 0 && folderLength == 0 && name[0] == '\0') return false;

  // An empty name here means at least one separator was found, so the subtraction below cannot
  // wrap.
  if (name[0] == '\0') {
    // A path to a folder: its parent is the folder part without the last separator,
    // cut behind its last '/' (or, without one, its last '\\'). A folder part without
    // a further separator is its own parent.
    size_t shortened = folderLength - 1;
    size_t cut = shortened;
    while (cut > 0 && rest[cut - 1] != '/') --cut;
    if (cut == 0) {
      cut = shortened;
      while (cut > 0 && rest[cut - 1] != '\\') --cut;
    }
    // "/" and "a/" stay as they are, so a loop that climbs by parents must stop once the text no
    // longer changes.
    folderLength = cut == 0 ? folderLength : cut;
  }

  size_t length = driveLength + folderLength;
  if (length >= outSize) return false;
  std::memcpy(out, path, length);
  out[length] = '\0';
  return true;
}

std::string PathParent(const std::string& path) {
  // Two drive bytes, 255 folder bytes and the NUL make 258, so this size never causes the failure.
  char buffer[kPathBufferSize] = {};
  PathDirectoryPart(path.c_str(), buffer, sizeof buffer);
  return std::string(buffer);
}

const char* PathFileNamePart(const char* path) {
  if (path == nullptr) return nullptr;
  const char* name = path;
  for (const char* c = path; *c != '\0'; ++c) {
    // A ':' counts anywhere, not only after a drive letter: "a/b:c" gives "c".
    if (*c == '/' || *c == '\\' || *c == ':') name = c + 1;
  }
  return name;
}

}  // namespace Vell::Platform
