// FileLogTarget: a log target that writes rendered lines to a file; and
// AsyncFileLogTarget, which queues the lines and has its own writer thread
// ("AsyncFileLogger") put them on disk, so that logging threads never wait for the disk.
//
// The file's name comes from a pattern: the first "#D" becomes the local time as
// 2019-09-23T10-15-30 and the first "#P" the process id; backslashes become '/'. Opening
// makes a new file and writes the first line, "Logging started at " and the local time,
// as an ALWAYS record; the target is attached only then. The file is made in its folder
// (reached from the folder above it, never through a link at the folder's own name) and
// never over anything already there, nor through a link: when its name is taken, it is
// named "<name>.1<extension>", "<name>.2<extension>" and so on up to 9, and GetPath
// tells which. A file that cannot be made leaves the target detached and silent.
//
// The asynchronous writer wakes at least once per interval (1000 ms) and at once when an
// ERROR or ALWAYS line is queued or when the queue reaches its threshold (100 lines). It
// writes each batch with one flush. Closing stops the writer and writes every line that
// was queued before the target was detached.
//
// Thread-safety: Write may be called from any thread (the logger calls it). Open and
// Close are called by the owner, not concurrently with each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/platform/Folder.h"

#include "base/Mutex.h"
#include "base/Thread.h"
#include "base/platform/Event.h"
#include "base/platform/TimeText.h"
#include "logging/LogTarget.h"

namespace Vell {

namespace Log {
// The folder of log files `folder` names, opened (to reach its files from and to list
// them) from the folder above it without following a link at its own name; not open when
// it cannot be.
Platform::OwnedFolder OpenLogFolder(const std::string& folder);

// For tests: the local time that the "#D" of every file opened from now on stands for,
// in place of the clock's, so that a test knows the names a new log file tries; no value
// gives the clock back. Any thread.
void SetFileTimeForTesting(std::optional<LocalDateTime> time);
}  // namespace Log

struct FileLogTargetSettings {
  std::string path = "#D_log.txt";  // the name pattern
  int32_t sharedOpen = 0;           // 1: other processes may read but not write the file
  int32_t unbuffered = 1;           // 1: no stream buffer after opening
};

class FileLogTarget : public LogTarget {
 public:
  ~FileLogTarget() override;

  // Detaches the target and closes the file.
  void Close() override;
  // The file name: the path after its last '/' or '\'.
  const char* GetName() const override;
  // Writes the rendered line to the file at once.
  bool Write(const Log::LogRecord& record) override;
  void Flush() override;
  // The file stays where it is: a running program never moves its log file.
  bool Rotate(const std::string& path) override;

  // Closes the target, takes over the settings, expands the name and opens the file.
  void OpenFile(const LogTargetSettings& logSettings, const FileLogTargetSettings& fileSettings);
  bool IsOpen() const;
  // The expanded path once opened (the name pattern before).
  std::string GetPath() const;

 protected:
  // Opens the file of the expanded path, writes the first line, and attaches the target.
  void Open();
  // Writes the first line of a new file through the kind of target's own Write.
  void WriteFirstLine();
  // Closes the stream; the caller holds the target's lock.
  void CloseStream();

  std::string path_ = "#D_log.txt";
  int32_t sharedOpen_ = 0;
  int32_t unbuffered_ = 1;
  std::FILE* stream_ = nullptr;  // guarded by lock_
};

struct AsyncFileLogTargetSettings {
  uint32_t wakeIntervalMs = 1000;
  uint32_t queuedLineThreshold = 100;
};

class AsyncFileLogTarget : public FileLogTarget {
 public:
  AsyncFileLogTarget();
  ~AsyncFileLogTarget() override;

  // Opens the file and starts the writer thread.
  void Open(const LogTargetSettings& logSettings, const FileLogTargetSettings& fileSettings,
            const AsyncFileLogTargetSettings& asyncSettings);
  // Stops and joins the writer (which writes what is queued), then closes the file.
  void Close() override;
  // Renders the line and queues it; wakes the writer for ERROR and ALWAYS lines and for a
  // full queue.
  bool Write(const Log::LogRecord& record) override;
  // Wakes the writer.
  void Flush() override;

 private:
  static void ThreadMain(void* self);
  void WriterLoop();
  // Writes the queued lines to the stream and flushes it.
  void WriteQueued();

  Mutex queueLock_;  // held only to append or to take the queue, never while writing
  // Pending lines, one after the other, each with its line end.
  std::string queue_ GUARDED_BY(queueLock_);
  // The lines being written; only the writer (or Close, after the writer ended) uses it.
  std::string batch_;
  std::unique_ptr<Thread> writer_;
  std::shared_ptr<Event> wake_;
  std::atomic<bool> stop_{false};
  uint32_t wakeIntervalMs_ = 1000;
  uint32_t queuedLineThreshold_ = 100;
  uint32_t queuedLines_ GUARDED_BY(queueLock_) = 0;
  bool wakeRequested_ GUARDED_BY(queueLock_) = false;  // the writer was woken for this queue
};

}  // namespace Vell
