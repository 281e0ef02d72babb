/*
 * Reads and changes the process's environment through the C library, and searches PATH with the
 * same lookup that treats an empty variable as a missing one.
 */
#include "base/platform/Environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/StringUtils.h"
#include "base/platform/ErrnoMapping.h"
#include "base/platform/FileFunctions.h"

namespace Vell {

bool GetEnvironmentVariable(const char* name, PlatformString& out) {
  if (name == nullptr) return false;
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return false;
  return out.AssignCString(value);
}

std::string FindProgramOnPath(const std::string& name) {
  PlatformString path;
  if (!GetEnvironmentVariable("PATH", path)) return std::string();
  for (const std::string& folder : Text::Split(path.Data(), ":")) {
    // An empty entry, as in "/bin::/usr/bin", would otherwise make the candidate "/" + name, a
    // file in the root folder.
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (FileSystem::IsFile(candidate.c_str())) return candidate;
  }
  return std::string();
}

bool SetEnvironmentVariable(const char* name, const char* value) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr) {
    return Platform::FailWithErrno(EINVAL);
  }
  // The 1 makes setenv replace an existing value; unsetenv also succeeds when the variable is
  // absent.
  return (value != nullptr ? setenv(name, value, 1) : unsetenv(name)) == 0;
}

}  // namespace Vell
