#include "base/platform/ProgramFolders.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/platform/FileFunctions.h"
#include "base/platform/PathBuffer.h"
#include "base/platform/ShellFolders.h"

namespace Vell::Paths {

namespace {

// `folder` joined with `name`, which is created when missing; false when the joined path
// does not fit a path buffer.
bool NamedFolderIn(const std::string& folder, const char* name, std::string& out) {
  char joined[PATH_MAX];
  if (!Platform::PathJoin(joined, sizeof(joined), folder.c_str(), name)) return false;
  out = joined;
  FileSystem::CreateDirectories(out);
  return true;
}

}  // namespace

void GetExecutablePath(std::string& out) {
  char path[PATH_MAX + 1] = {};
  const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
  out.assign(path, length > 0 ? static_cast<size_t>(length) : 0);
  // The system marks the name of a file that no longer has it.
  static constexpr std::string_view kGone = " (deleted)";
  struct stat status;
  if (out.ends_with(kGone) && lstat(out.c_str(), &status) != 0) out.resize(out.size() - kGone.size());
}

void GetExecutableFolder(std::string& out) {
  GetExecutablePath(out);
  out = Platform::PathParent(out);
}

bool GetPersistentDataFolderNamed(const char* name, std::string& out) {
  using namespace Platform::ShellFolderId;
  std::string folder;
  std::string joined;
  // The common folder belongs to the administrator here; a process that may not write
  // into the named folder takes the per-user folder, as when the shell refuses it.
  if (Platform::GetShellFolderPath(CommonAppData | CreateFlag, folder) == Platform::kShellFolderOk &&
      NamedFolderIn(folder, name, joined) && FileSystem::IsDirectory(joined.c_str()) &&
      FileSystem::AccessA(joined.c_str(), 6)) {
    out = joined;
    return true;
  }
  return GetUserDataFolderNamed(name, out);
}

bool GetUserDataFolderNamed(const char* name, std::string& out) {
  using namespace Platform::ShellFolderId;
  std::string folder;
  std::string joined;
  if (Platform::GetShellFolderPath(LocalAppData | CreateFlag, folder) != Platform::kShellFolderOk ||
      !NamedFolderIn(folder, name, joined)) {
    return false;
  }
  out = joined;
  return true;
}

std::string GetTempFolder() {
  const char* configured = std::getenv("TMPDIR");
  std::string folder = configured != nullptr && configured[0] == '/' ? configured : "/tmp";
  if (folder.back() != '/') folder.push_back('/');
  return folder;
}

}  // namespace Vell::Paths
