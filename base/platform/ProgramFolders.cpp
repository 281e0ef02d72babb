#include "base/platform/ProgramFolders.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/platform/ErrorText.h"
#include "base/platform/FileFunctions.h"
#include "base/platform/PathBuffer.h"
#include "base/platform/ShellFolders.h"
#include "base/platform/TrustedPath.h"

namespace Vell::Paths {

namespace {

// `folder` (the path of a shell folder) joined with `name`; false when the joined path
// does not fit a path buffer.
bool JoinedIn(const std::string& folder, const char* name, std::string& out) {
  char joined[PATH_MAX];
  if (!Platform::PathJoin(joined, sizeof(joined), folder.c_str(), name)) return false;
  out = joined;
  return true;
}

// The folder `name` in the shell folder `id` (its path in `joined`), both made where
// missing as a folder a user names is (ReachNamedFolder): a link that another account
// could have put on the way makes nothing past it, and the result says what of it. Where
// an environment variable names the shell folder, `refused` names the variable too, and
// says why where its path can be no folder at all (a file or too many links on its way),
// which no other folder may stand in for either.
Platform::NamedFolder MakeNamedFolderIn(uint32_t id, const char* name, std::string& joined) {
  std::string folder;
  if (Platform::GetShellFolderPath(id, folder) != Platform::kShellFolderOk || !JoinedIn(folder, name, joined)) {
    return {{}, Win32Error::PathNotFound, {}};
  }
  Platform::NamedFolder reached = Platform::ReachNamedFolder(joined, Platform::MissingFolders::kMake);
  const char* variable = Platform::ShellFolderVariable(id);
  if (reached.error == 0 || variable == nullptr) return reached;
  const std::string named = std::string(variable) + " names " + folder + ": ";
  if (!reached.refused.empty()) {
    const std::optional<std::string> link = Platform::LinkNotFollowedOn(folder, {}, variable);
    reached.refused = named + link.value_or(reached.refused);
  } else if (const std::string why = Platform::WhyNoFolderAt(joined); !why.empty()) {
    reached.refused = named + why;
  }
  return reached;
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

bool GetPersistentDataFolderNamed(const char* name, std::string& out, std::string* refused) {
  using namespace Platform::ShellFolderId;
  std::string joined;
  // The common folder belongs to the administrator here; a process that may not write
  // into the named folder takes the per-user folder, as when the shell refuses it. A link
  // on its way that another account could have put there is no such refusal: the folder
  // named is not used, and neither is another in its place.
  const Platform::NamedFolder common = MakeNamedFolderIn(CommonAppData, name, joined);
  if (!common.refused.empty()) {
    if (refused != nullptr) *refused = common.refused;
    return false;
  }
  if (common.error == 0 && FileSystem::IsDirectory(joined.c_str()) && FileSystem::AccessA(joined.c_str(), 6)) {
    out = joined;
    return true;
  }
  return GetUserDataFolderNamed(name, out, refused);
}

bool GetUserDataFolderNamed(const char* name, std::string& out, std::string* refused) {
  using namespace Platform::ShellFolderId;
  std::string joined;
  const Platform::NamedFolder user = MakeNamedFolderIn(LocalAppData, name, joined);
  if (user.error != 0) {
    if (refused != nullptr && !user.refused.empty()) *refused = user.refused;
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
