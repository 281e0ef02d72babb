#include "logging/FileLogger.h"

#include <map>

#include "base/DirectoryIterator.h"
#include "base/FileSystemPaths.h"
#include "base/StringUtils.h"
#include "base/platform/Clock.h"
#include "base/platform/FileFunctions.h"

namespace Vell::Log {

namespace {

constexpr uint32_t kCleanupTimeBudgetMs = 1000;

bool AllDigits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// True when the name before the extension (and before an optional numbered piece, as
// in "..._Launcher.3.log") ends with the prefix.
bool BelongsToPrefix(const std::string& path, const std::string& prefix,
                     const std::string& extension) {
  std::vector<std::string> pieces = Text::Split(path, ".");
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
  if (!FileSystem::ExistsA(folder.c_str())) return;
  const std::string extension =
      !suffix.empty() && suffix[0] == '.' ? suffix.substr(1) : suffix;

  // Oldest first. Files written in the same millisecond are all kept in view, so that
  // none of them escapes the clean-up.
  std::multimap<uint64_t, std::string> byAge;
  size_t inUseFound = 0;
  const std::string pattern = folder + "*" + prefix + "*" + suffix;
  for (auto it = FileSystem::OpenDirectory(pattern.c_str(), 0); it->IsValid(); it->Next()) {
    const std::string path = folder + it->GetName();
    uint64_t lastWrite = 0;
    if (!FileSystem::GetLastWriteTime(path.c_str(), &lastWrite)) continue;
    if (!BelongsToPrefix(path, prefix, extension)) continue;
    if (!inUse.empty() && inUse == it->GetName()) {
      inUseFound = 1;
      continue;
    }
    byAge.emplace(lastWrite, path);
  }

  const size_t keepOld = static_cast<size_t>(keep < 1 ? 1 : keep) - 1;
  size_t remaining = byAge.size() + inUseFound;
  Stopwatch stopwatch;
  stopwatch.Start();
  for (auto it = byAge.begin(); it != byAge.end() && remaining > keepOld; ++it) {
    if (stopwatch.ElapsedMilliseconds() > static_cast<int32_t>(kCleanupTimeBudgetMs)) break;
    FileSystem::DeleteFileA(it->second.c_str());
    --remaining;
  }
}

}  // namespace Vell::Log
