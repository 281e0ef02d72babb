#include "logging/FileLogTarget.h"

#include <cstring>

#include "base/FileSystemPaths.h"
#include "base/platform/Clock.h"
#include "base/platform/CurrentProcess.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileFunctions.h"
#include "base/platform/Folder.h"
#include "base/platform/TimeText.h"
#include "logging/LinePattern.h"

namespace Vell {

namespace {

void ReplaceFirst(std::string& text, const char* item, const std::string& by) {
  const size_t at = text.find(item);
  if (at != std::string::npos) text.replace(at, std::strlen(item), by);
}

// "name.N.ext" for the name "name.ext" (or "name.N" without an extension): a name of the
// same log file family (Log::CleanupOldLogFiles) when the first one is taken.
std::string Numbered(const std::string& name, int number) {
  const size_t dot = name.rfind('.');
  const std::string mark = "." + std::to_string(number);
  if (dot == std::string::npos || dot == 0) return name + mark;
  return name.substr(0, dot) + mark + name.substr(dot);
}

// How many numbered names a new log file may take when its own name is taken.
constexpr int kMostNumberedNames = 9;

Mutex gFileTimeMutex;
std::optional<LocalDateTime> gFileTime GUARDED_BY(gFileTimeMutex);

// The local time a new file is named after: the clock's, unless a test set one.
LocalDateTime FileTimeNow() {
  {
    MutexLock hold(gFileTimeMutex);
    if (gFileTime) return *gFileTime;
  }
  LocalDateTime now;
  GetLocalDateTime(now);
  return now;
}

}  // namespace

void Log::SetFileTimeForTesting(std::optional<LocalDateTime> time) {
  MutexLock hold(gFileTimeMutex);
  gFileTime = time;
}

Platform::OwnedFolder Log::OpenLogFolder(const std::string& folder) {
  std::string name;
  Platform::OpenedFolder above = Platform::OpenTrustedParent(folder, name);
  if (above.error == Win32Error::InvalidParameter) {
    // No name of its own ("." and the like): the folder as the system resolves it.
    above = Platform::OpenTrustedFolder(folder);
    name = ".";
  }
  if (above.error != 0) return Platform::OwnedFolder();
  Platform::FileIdentity identity;
  return std::move(Platform::OpenFolderToListIn(above.folder.Get(), name, identity).folder);
}

FileLogTarget::~FileLogTarget() { FileLogTarget::Close(); }

void FileLogTarget::Close() {
  Detach();
  CriticalSectionLock hold(lock_);
  CloseStream();
}

void FileLogTarget::CloseStream() {
  if (stream_ == nullptr) return;
  std::fclose(stream_);
  stream_ = nullptr;
}

const char* FileLogTarget::GetName() const {
  const size_t at = path_.find_last_of("/\\");
  return path_.c_str() + (at == std::string::npos ? 0 : at + 1);
}

bool FileLogTarget::Write(const Log::LogRecord& record) {
  char line[Log::kLineBufferSize];
  const size_t length = Log::ExpandLinePattern(line, sizeof(line), GetPattern(record), record);
  CriticalSectionLock hold(lock_);
  if (stream_ == nullptr) return false;
  return std::fwrite(line, 1, length, stream_) == length;
}

void FileLogTarget::Flush() {
  CriticalSectionLock hold(lock_);
  if (stream_ != nullptr) std::fflush(stream_);
}

bool FileLogTarget::Rotate(const std::string&) { return false; }

bool FileLogTarget::IsOpen() const {
  CriticalSectionLock hold(lock_);
  return stream_ != nullptr;
}

std::string FileLogTarget::GetPath() const {
  CriticalSectionLock hold(lock_);
  return path_;
}

void FileLogTarget::OpenFile(const LogTargetSettings& logSettings,
                             const FileLogTargetSettings& fileSettings) {
  Close();
  const LocalDateTime now = FileTimeNow();
  {
    CriticalSectionLock hold(lock_);
    SetLevel(logSettings.level);
    SetChannelFilter(logSettings.channels, logSettings.mutedChannels);
    SetPattern(logSettings.pattern);
    path_ = fileSettings.path;
    sharedOpen_ = fileSettings.sharedOpen;
    unbuffered_ = fileSettings.unbuffered;

    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02dT%02d-%02d-%02d", now.year, now.month,
                  now.day, now.hour, now.minute, now.second);
    ReplaceFirst(path_, "#D", stamp);
    ReplaceFirst(path_, "#P", std::to_string(Platform::GetCurrentProcessId()));
    FileSystem::NormalizePath(path_);
  }
  Open();
}

void FileLogTarget::Open() {
  {
    CriticalSectionLock hold(lock_);
    if (stream_ != nullptr) return;
    const size_t slash = path_.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    const Platform::OwnedFolder opened = Log::OpenLogFolder(folderPath);
    if (!opened.IsOpen()) return;
    const int folder = opened.Get();
    // Whatever already has the name (a link made to have the log overwrite its target,
    // an earlier file) is left as it is.
    for (int number = 0; stream_ == nullptr && number <= kMostNumberedNames; ++number) {
      const std::string made = number == 0 ? name : Numbered(name, number);
      stream_ = FileSystem::CreateNewFileIn(folder, made.c_str());
      if (stream_ != nullptr) {
        path_ = (slash == std::string::npos ? std::string() : folderPath) + made;
      } else if (GetLastError() != Win32Error::AlreadyExists) {
        break;
      }
    }
    if (stream_ == nullptr) return;
    if (unbuffered_ == 1) std::setvbuf(stream_, nullptr, _IONBF, 0);
  }
  WriteFirstLine();
  // Attached last, so the first line is the file's first line.
  Attach();
}

void FileLogTarget::WriteFirstLine() {
  Log::LogRecord record = Log::MakeLogRecord(Log::ALWAYS, Log::Channel::DBG, "");
  char stamp[32];
  Log::FormatTimestamp(stamp, sizeof(stamp), record.year, record.month, record.day,
                       record.hour, record.minute, record.second, record.millisecond);
  const std::string message = std::string("Logging started at ") + stamp;
  record.message = message.c_str();
  Write(record);
}

}  // namespace Vell
