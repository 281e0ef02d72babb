#include "base/SettingsFile.h"

#include "base/CString.h"
#include "base/LogHook.h"
#include "base/StringUtils.h"
#include "base/platform/FileFunctions.h"
#include "base/platform/FileReplace.h"

namespace Vell {

namespace {

constexpr char kBlanks[] = " \t\n\r\f\v";
// Far beyond any settings file this program writes; a larger file is not taken in.
constexpr uint64_t kMaxSettingsBytes = 1u << 20;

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
  if (error != 0) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG,
               "Failed to open settings file \"%s\" for input because %d.", path_.c_str(),
               static_cast<int>(error));
    return false;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line;
    Text::Trim(text.substr(start, end - start), line, kBlanks);
    start = end + 1;
    if (line.empty() || line[0] == ':' || line[0] == ';' || line[0] == '/' || line[0] == '#') {
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      LogHook::Write(Log::ERROR, Log::Channel::DBG, "Skipping invalid line in launcher config file: %s",
                 line.c_str());
      continue;
    }
    std::string key;
    std::string value;
    Text::Trim(line.substr(0, equals), key, kBlanks);
    Text::Trim(line.substr(equals + 1), value, kBlanks);
    Set(key, value);
  }
  return true;
}

bool SettingsFile::Save() {
  if (path_.empty()) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG, "Trying to save a file without a path.");
    return false;
  }
  std::string text;
  for (const auto& [key, value] : entries_) text.append(key).append(" = ").append(value).append("\r\n");
  const uint32_t error = Platform::ReplaceFileContents(path_, text);
  if (error != 0) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG,
               "Failed to open settings file \"%s\" for output because %d.", path_.c_str(),
               static_cast<int>(error));
    return false;
  }
  return true;
}

void SettingsFile::Set(const std::string& key, const std::string& value) {
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    entries_.emplace(key, value);
  } else {
    found->second = value;
  }
}

const std::string* SettingsFile::Find(const std::string& key) const {
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : &found->second;
}

}  // namespace Vell
