#include "base/SettingsFileByPath.h"

#include <cstring>
#include <string_view>

#include "base/CString.h"
#include "base/LogHook.h"
#include "base/StringUtils.h"
#include "base/Utf8Decoder.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileFunctions.h"
#include "base/platform/FileLock.h"
#include "base/platform/FileReplace.h"

namespace Vell {

namespace {

constexpr char kBlanks[] = " \t\n\r\f\v";
// Far beyond any settings file this program writes; a larger file is not taken in.
constexpr uint64_t kMaxSettingsBytes = 1u << 20;

bool IsCommentStart(char c) { return c == ':' || c == ';' || c == '/' || c == '#'; }

// True when the text survives a line of the file unchanged: no line ends or NUL inside,
// nothing that trimming would take off its ends.
bool FitsOnALine(const std::string& text) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  return text.empty() || (std::strchr(kBlanks, text.front()) == nullptr &&
                          std::strchr(kBlanks, text.back()) == nullptr);
}

// Adds an entry, or replaces the value of the one whose key equals it ignoring case.
void Store(SettingsFile::Entries& entries, const std::string& key, const std::string& value) {
  auto found = entries.find(key);
  if (found == entries.end()) {
    entries.emplace(key, value);
  } else {
    found->second = value;
  }
}

// Adds the entries of a file's text; lines without '=' are reported when `report` is set.
void Parse(const std::string& text, SettingsFile::Entries& entries, bool report) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line;
    Text::Trim(text.substr(start, end - start), line, kBlanks);
    start = end + 1;
    if (line.empty() || IsCommentStart(line[0])) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      if (report) {
        LogHook::Write(Log::ERROR, Log::Channel::DBG,
                       "Skipping invalid line in launcher config file: %s", line.c_str());
      }
      continue;
    }
    std::string key;
    std::string value;
    Text::Trim(line.substr(0, equals), key, kBlanks);
    Text::Trim(line.substr(equals + 1), value, kBlanks);
    Store(entries, key, value);
  }
}

bool ReportSaveFailure(const std::string& path, uint32_t error) {
  LogHook::Write(Log::ERROR, Log::Channel::DBG,
                 "Failed to open settings file \"%s\" for output because %d.", path.c_str(),
                 static_cast<int>(error));
  SetLastError(error);
  return false;
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return Platform::CompareFolded(a, b) < 0;
}

bool SettingsFile::Load() {
  if (!FileSystem::IsFile(path_.c_str())) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG,
                   "Settings file \"%s\" does not exist, and was not opened.", path_.c_str());
    return false;
  }
  std::string text;
  const uint32_t error = Platform::ReadFileContents(path_, kMaxSettingsBytes, text);
  return Loaded(error, text);
}

bool SettingsFile::LoadIn(int folder, const std::string& name) {
  std::string text;
  const uint32_t error = Platform::ReadFileContentsIn(folder, name, kMaxSettingsBytes, text);
  if (error == Win32Error::FileNotFound || error == Win32Error::PathNotFound) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG,
                   "Settings file \"%s\" does not exist, and was not opened.", path_.c_str());
    return false;
  }
  return Loaded(error, text);
}

bool SettingsFile::Loaded(uint32_t error, const std::string& text) {
  if (error != 0) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG,
                   "Failed to open settings file \"%s\" for input because %d.", path_.c_str(),
                   static_cast<int>(error));
    return false;
  }
  Parse(text, entries_, true);
  return true;
}

bool SettingsFile::SaveIn(int folder, const std::string& name) {
  if (!Platform::IsSingleName(name) || name.find('\0') != std::string::npos ||
      !Text::IsValidUtf8CString(name.c_str())) {
    return ReportSaveFailure(path_, Win32Error::InvalidName);
  }
  return SaveThrough(
      [&] { return FileLock::AcquireIn(folder, name + ".lock", path_ + ".lock", true, FileLock::kExclusive); },
      [&](std::string& text) { return Platform::ReadFileContentsIn(folder, name, kMaxSettingsBytes, text); },
      [&](const std::string& text) { return Platform::ReplaceFileContentsIn(folder, name, text); });
}

bool SettingsFile::SaveThrough(const std::function<std::unique_ptr<FileLock>()>& lock,
                               const std::function<uint32_t(std::string&)>& read,
                               const std::function<uint32_t(const std::string&)>& write) {
  // Writers of one file take turns, so that each lays its keys over the other's.
  SetLastError(Win32Error::Success);
  const std::unique_ptr<FileLock> held = lock();
  if (!held) {
    // The lock file cannot be missing, only its folder can: that is "path not found".
    uint32_t error = GetLastError();
    if (error == Win32Error::FileNotFound) error = Win32Error::PathNotFound;
    return ReportSaveFailure(path_, error != 0 ? error : Win32Error::AccessDenied);
  }
  std::string text;
  const uint32_t readError = read(text);
  // A file that is there but cannot be read is not written over: it may hold entries
  // that would be lost.
  if (readError != Win32Error::Success && readError != Win32Error::FileNotFound) {
    return ReportSaveFailure(path_, readError);
  }
  Entries merged;
  Parse(text, merged, false);
  for (const std::string& key : changed_) {
    if (auto own = entries_.find(key); own != entries_.end()) Store(merged, own->first, own->second);
  }
  text.clear();
  for (const auto& [key, value] : merged) text.append(key).append(" = ").append(value).append("\r\n");
  // Load refuses a larger file: writing it would lose every entry at the next start.
  if (text.size() > kMaxSettingsBytes) return ReportSaveFailure(path_, Win32Error::FileTooLarge);
  const uint32_t error = write(text);
  if (error != 0) return ReportSaveFailure(path_, error);
  entries_ = std::move(merged);
  changed_.clear();
  return true;
}

bool SaveSettingsFile(SettingsFile& file) {
  const std::string& path = file.GetPath();
  if (path.empty()) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG, "Trying to save a file without a path.");
    return false;
  }
  // Load finds no file under a path that is not UTF-8: saving there would report a
  // success that could never be read back.
  if (path.find('\0') != std::string::npos || !Text::IsValidUtf8CString(path.c_str())) {
    return ReportSaveFailure(path, Win32Error::NoUnicodeTranslation);
  }
  std::string name;
  const Platform::OpenedFolder folder = Platform::OpenTrustedParent(path, name);
  if (folder.error != 0) {
    return ReportSaveFailure(path, folder.error == Win32Error::FileNotFound ? Win32Error::PathNotFound : folder.error);
  }
  return file.SaveIn(folder.folder.Get(), name);
}

bool SettingsFile::Set(const std::string& key, const std::string& value) {
  if (!FitsOnALine(key) || !FitsOnALine(value) || key.find('=') != std::string::npos ||
      (!key.empty() && IsCommentStart(key[0]))) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG,
                   "Refusing a settings entry that the file cannot hold unchanged.");
    return false;
  }
  Store(entries_, key, value);
  changed_.insert(key);
  return true;
}

const std::string* SettingsFile::Find(const std::string& key) const {
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : &found->second;
}

}  // namespace Vell
