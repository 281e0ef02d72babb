#include "logging/FileLogTarget.h"

#include <cstring>

#include "base/FileSystemPaths.h"
#include "base/platform/Clock.h"
#include "base/platform/CurrentProcess.h"
#include "base/platform/FileFunctions.h"
#include "base/platform/TimeText.h"
#include "logging/LinePattern.h"

namespace Vell {

namespace {

void ReplaceFirst(std::string& text, const char* item, const std::string& by) {
  const size_t at = text.find(item);
  if (at != std::string::npos) text.replace(at, std::strlen(item), by);
}

std::FILE* OpenStream(const std::string& path, const char* mode, bool shared) {
  return shared ? FileSystem::OpenFileShared(path.c_str(), mode, FileSystem::kShareDenyWrite)
                : FileSystem::OpenFile(path.c_str(), mode);
}

}  // namespace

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
  LocalDateTime now;
  GetLocalDateTime(now);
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
    stream_ = OpenStream(path_, "wt", sharedOpen_ == 1);
    if (stream_ == nullptr) return;
  }
  WriteFirstLine();
  {
    CriticalSectionLock hold(lock_);
    // Reopened for appending, so that every later write lands at the end.
    CloseStream();
    stream_ = OpenStream(path_, "at", sharedOpen_ == 1);
    if (stream_ == nullptr) return;
    if (unbuffered_ == 1) std::setvbuf(stream_, nullptr, _IONBF, 0);
  }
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
