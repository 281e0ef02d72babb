#include "logging/FileLogger.h"

#include <map>
#include <vector>

#include "base/StringUtils.h"
#include "base/platform/Clock.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileReplace.h"
#include "base/platform/Folder.h"
#include "base/platform/TrustedPath.h"
#include "base/ReachFailure.h"

namespace Vell::Log {

namespace {

constexpr uint32_t kCleanupTimeBudgetMs = 1000;
// Rounds of looking at the log folder's name, for someone who keeps putting new things
// there.
constexpr int kMostFolderAttempts = 4;

bool AllDigits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// True when the name before the extension (and before an optional numbered piece, as
// in "..._Launcher.3.log") ends with the prefix.
bool BelongsToPrefix(const std::string& name, const std::string& prefix,
                     const std::string& extension) {
  std::vector<std::string> pieces = Text::Split(name, ".");
  size_t index = pieces.size() - 1;
  if (pieces[index] == extension) {
    if (index == 0) return false;
    --index;
  }
  if (AllDigits(pieces[index])) {
    if (index == 0) return false;
    --index;
  }
  return Text::EndsWith(pieces[index], prefix);
}

}  // namespace

std::unique_ptr<FileLogger> FileLogger::CreateWithLogSuffix(const std::string& folder,
                                                            const std::string& prefix,
                                                            int32_t keep, int32_t options) {
  return std::make_unique<FileLogger>(folder, prefix, ".log", keep, options);
}

FileLogger::FileLogger(const std::string& folder, const std::string& prefix,
                       const std::string& suffix, int32_t keep, int32_t options)
    : folder_(folder), prefix_(prefix), suffix_(suffix), keep_(keep < 1 ? 1 : keep),
      options_(options) {
  AddLoggerReference();
  LogTargetSettings logSettings;
  logSettings.level = OKAY;
  logSettings.pattern = "#H| #L| #M";
  FileLogTargetSettings fileSettings;
  fileSettings.path = folder_ + "#D_#P_" + prefix_ + suffix_;
  fileSettings.sharedOpen = options_;
  fileSettings.unbuffered = 0;
  target_.Open(logSettings, fileSettings, AsyncFileLogTargetSettings{1000, 100});
  CleanupOldLogFiles(folder_, prefix_, suffix_, keep_, options_,
                     target_.IsOpen() ? std::string(target_.GetName()) : std::string());
}

FileLogger::~FileLogger() {
  target_.Close();
  ReleaseLogger();
}

void CleanupOldLogFiles(const std::string& folder, const std::string& prefix,
                        const std::string& suffix, int32_t keep, int32_t,
                        const std::string& inUse) {
  // The folder is reached from the one above it and its files by name inside it, so that
  // a link at its name (or at a file's) never has files elsewhere deleted.
  const Platform::OwnedFolder folderHeld = OpenLogFolder(folder);
  if (!folderHeld.IsOpen()) return;
  const int opened = folderHeld.Get();
  std::vector<Platform::FolderItem> entries;
  if (Platform::ListKinds(opened, entries) != 0) entries.clear();
  const std::string extension =
      !suffix.empty() && suffix[0] == '.' ? suffix.substr(1) : suffix;

  // Oldest first. Files written in the same moment are all kept in view, so that none of
  // them escapes the clean-up.
  std::multimap<uint64_t, std::string> byAge;
  size_t inUseFound = 0;
  for (const Platform::FolderItem& entry : entries) {
    // Only the log files this program names: "*<prefix>*<suffix>", and regular files.
    const std::string& name = entry.name;
    if (entry.isDirectory || entry.isSymbolicLink || name.size() < suffix.size() || !Text::EndsWith(name, suffix) ||
        name.substr(0, name.size() - suffix.size()).find(prefix) == std::string::npos ||
        !BelongsToPrefix(name, prefix, extension)) {
      continue;
    }
    Platform::FileAttributes attributes;
    if (Platform::GetAttributesIn(opened, name, attributes) != 0 || !attributes.isRegularFile) continue;
    if (!inUse.empty() && inUse == name) {
      inUseFound = 1;
      continue;
    }
    byAge.emplace(attributes.lastWriteTime, name);
  }

  const size_t keepOld = static_cast<size_t>(keep < 1 ? 1 : keep) - 1;
  size_t remaining = byAge.size() + inUseFound;
  Stopwatch stopwatch;
  stopwatch.Start();
  for (auto it = byAge.begin(); it != byAge.end() && remaining > keepOld; ++it) {
    if (stopwatch.ElapsedMilliseconds() > static_cast<int32_t>(kCleanupTimeBudgetMs)) break;
    Platform::RemoveIn(opened, it->second);
    --remaining;
  }
}

namespace {

// MakeLogFolder's steps at the name `name` of the open folder `parent`; `path` is the log
// folder's path, `above` its text up to the name (empty, or ending with '/').
LogFolderMade MakeLogFolderIn(int parent, const std::string& name, const std::string& path,
                              const std::string& above) {
  const Platform::ReachedFolder reached = Platform::ReachFolderIn(parent, name, kMostFolderAttempts);
  LogFolderMade made;
  if (!reached.movedAside.empty()) made.movedAside = above + reached.movedAside.back();
  if (reached.outcome == Platform::FolderReach::kOpened) return made;
  made.failure = ReachFailure(reached, path, "the log folder");
  // Nothing was there to move aside, or what is there stays: a folder this process may not
  // open (another account's) is kept as it is.
  if (reached.outcome == Platform::FolderReach::kNotMade || reached.outcome == Platform::FolderReach::kNotLooked) {
    return made;
  }
  made.strayStays = true;
  return made;
}

}  // namespace

LogFolderMade MakeLogFolder(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  const std::string above = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  LogFolderMade made;
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (!Platform::IsSingleName(name)) {
    made.failure = Failure::FromWin32Error(Win32Error::InvalidParameter, "Failed to create {path}", path);
    return made;
  }
  // The folders above, as any a user names: nothing is made past a link that another
  // account could have put on the way.
  const Platform::NamedFolder parent = Platform::ReachNamedFolder(above, Platform::MissingFolders::kMake);
  if (!parent.refused.empty()) {
    made.failure = Failure("Cannot use the folder {path}: {link}", above, parent.refused);
    return made;
  }
  if (parent.error != 0) {
    // A file or too many links on the way is named for what it is.
    const std::string why = Platform::WhyNoFolderAt(above);
    made.failure = why.empty() ? Failure::FromWin32Error(parent.error, "Failed to create {path}", above)
                               : Failure("Failed to create {path}: {why}", above, why);
    return made;
  }
  return MakeLogFolderIn(parent.held.folder.Get(), name, path, path.substr(0, slash == std::string::npos ? 0 : slash + 1));
}

}  // namespace Vell::Log
