// FileLogger: the per-run log file of the program.
//
// Each run writes one file in its log folder, named after the start time, the process
// id and a prefix (the program's mode):
//
//   auto logger = Log::FileLogger::CreateWithLogSuffix("logs/Launcher/", "Launcher", 10, 1);
//   // -> logs/Launcher/2019-09-23T10-15-30_4312_Launcher.log
//
// Every record of every level and channel goes to the file with the pattern
// "#H| #L| #M", written by the "AsyncFileLogger" thread (logging/FileLogTarget.h: the
// file is always a new one, never made through a link). When the file has been created,
// older files of the same prefix are deleted, oldest first, until at most keep - 1 files
// remain, the new one included (9 with keep 10).
//
// The first file logger starts the logger (logging/Log.h) if needed; destroying the last
// one closes the file and tears the logger down.
//
// Thread-safety: create and destroy on one thread; logging through it is free-threaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Failure.h"
#include "logging/FileLogTarget.h"

namespace Vell::Log {

class FileLogger {
 public:
  // `folder` ends with '/'; the suffix is ".log".
  static std::unique_ptr<FileLogger> CreateWithLogSuffix(const std::string& folder,
                                                         const std::string& prefix,
                                                         int32_t keep, int32_t options);

  // `options` 1 opens the file so that other processes cannot write it.
  FileLogger(const std::string& folder, const std::string& prefix, const std::string& suffix,
             int32_t keep, int32_t options);
  ~FileLogger();
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  AsyncFileLogTarget& GetTarget() { return target_; }

 private:
  AsyncFileLogTarget target_;
  std::string folder_;
  std::string prefix_;
  std::string suffix_;
  int32_t keep_;
  int32_t options_;
};

// Deletes the oldest log files of `folder` whose names carry `prefix` before `suffix`
// (an optional ".N" may stand between them) until keep - 1 remain. Stops after about a
// second of deleting. Does nothing for a folder that does not exist, nor for a link at
// the folder's name (the folder is reached from the one above it, OpenLogFolder); only
// regular files count and go, each removed by its name inside the folder.
//
// `inUse` names a file of `folder` that is open for writing: it counts among the files
// that remain but is never deleted. Unlinking an open file succeeds here, and the lines
// still to come would go to a file nobody can find; its last-write time does not tell
// either, since an older file may carry a time from a clock set ahead.
void CleanupOldLogFiles(const std::string& folder, const std::string& prefix,
                        const std::string& suffix, int32_t keep, int32_t options,
                        const std::string& inUse = std::string());

// What MakeLogFolder did.
struct LogFolderMade {
  Failure failure;          // empty once the folder stands
  bool strayStays = false;  // the failure is something in the folder's way that stays
  std::string movedAside;   // the path a stray name was moved to; empty when none was
};

// Makes the log folder `folder` (with or without a trailing '/') where it is missing,
// with the folders above it. Anything but a folder at its own name (a link, whatever it
// leads to, a file, a pipe) is a stray name that must not cost the program its log: it is
// moved aside, whole, to "<name>.stale-XXXXXX" beside it (Platform::MoveAsideIn), inside
// the folder above opened without following a link at the name, and the folder is made
// in its place. The folders above are reached and made as a folder a user names
// (Platform::ReachNamedFolder): a link on the way that another account could have put
// there makes nothing past it, and the failure names the link. Fails naming the path when
// a folder above, or the folder where nothing stood, cannot be made; and, with
// `strayStays`, when a stray name cannot be moved or a
// folder there cannot be opened (another account's, which stays as it is): the program
// then goes on without its log.
LogFolderMade MakeLogFolder(const std::string& folder);

}  // namespace Vell::Log
