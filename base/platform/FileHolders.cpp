/*
 * Names the process behind a file by walking the numbered folders of /proc. Files are matched by
 * device and inode, not by name, so a renamed file or one reached by a second name still matches.
 * Both searches test a process first, through its program link or its open descriptors, and only
 * then call Describe to fill in the result. A process that cannot be described does not end the
 * search. The last two functions stand apart and ask the system directly.
 */
#include "base/platform/FileHolders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Vell::Platform {

namespace {

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
};

// Follows links, so a /proc link is compared by the file it leads to; a path that cannot be
// examined counts as a different file.
bool SameFile(const char* path, const Identity& file) {
  struct stat info;
  return stat(path, &info) == 0 && info.st_dev == file.device && info.st_ino == file.inode;
}

bool IsProcessId(const char* name) {
  // Without this test an empty name would pass the loop below and count as a number.
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

bool ReadProgramPath(const std::string& process, std::string& path) {
  char buffer[4096];
  const ssize_t length = readlink((process + "/exe").c_str(), buffer, sizeof buffer);
  if (length <= 0) return false;
  // readlink writes no terminating zero, so the length it returns must bound the text.
  path.assign(buffer, static_cast<size_t>(length));
  return true;
}

// Seconds since the process started, from its start time in clock ticks after boot
// (field 22 of its stat record); 0 when it cannot be read.
double RunningSeconds(const std::string& process) {
  std::ifstream file(process + "/stat");
  std::string record((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks and parentheses: count from its end.
  const size_t nameEnd = record.rfind(')');
  if (nameEnd == std::string::npos) return 0;
  std::istringstream fields(record.substr(nameEnd + 1));
  std::string field;
  // The first word after the name is field 3, so for "7 (a b) S 1 ..." number 3 reads "S". A
  // record that ends before field 22 gives 0.
  for (int number = 3; number <= 22 && (fields >> field); ++number) {
    if (number < 22) continue;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    struct timespec now;
    if (ticksPerSecond <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    const double started =
        std::strtod(field.c_str(), nullptr) / static_cast<double>(ticksPerSecond);
    // With 100 ticks per second, a field of 5000 means a start 50 s after boot; at 80.5 s the
    // result is 30.5. The boot clock also counts time spent suspended.
    const double seconds = static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9 - started;
    return seconds > 0 ? seconds : 0;
  }
  return 0;
}

// Whether the fdinfo file at `path` lists a lock held through its open file.
bool ListsALock(const std::string& path) {
  std::ifstream info(path);
  for (std::string line; std::getline(info, line);) {
    // Searching backwards from position 0 can match only at the start of the line.
    if (line.rfind("lock:", 0) == 0) return true;
  }
  return false;
}

// Whether one of the process's open files is `file`; with `locked`, one through which the
// process holds a lock on it (the system lists such locks beside the open file).
bool HasOpen(const std::string& process, const Identity& file, bool locked) {
  const std::string folder = process + "/fd";
  DIR* descriptors = opendir(folder.c_str());
  if (descriptors == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(descriptors)) {
    // The digit test also fits descriptor numbers and drops "." and "..".
    if (!IsProcessId(entry->d_name) || !SameFile((folder + "/" + entry->d_name).c_str(), file)) continue;
    // A process may have the file open several times with the lock on just one of them, so an
    // unlocked match lets the loop go on.
    found = !locked || ListsALock(process + "/fdinfo/" + entry->d_name);
    if (found) break;
  }
  closedir(descriptors);
  return found;
}

// The program path comes first: when it cannot be read, the holder is left unchanged. An unknown
// running time is no failure and stays 0.
bool Describe(const std::string& process, uint32_t id, FileHolder& holder) {
  if (!ReadProgramPath(process, holder.programPath)) return false;
  holder.processId = id;
  holder.runningSeconds = RunningSeconds(process);
  return true;
}

}  // namespace

bool FindFileHolder(const std::string& path, FileHolder& holder) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  const Identity file{info.st_dev, info.st_ino};
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return false;
  bool found = false;
  bool haveOpener = false;
  FileHolder opener;
  while (const dirent* entry = readdir(processes)) {
    if (!IsProcessId(entry->d_name)) continue;
    const std::string process = std::string("/proc/") + entry->d_name;
    const uint32_t id = static_cast<uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
    if (SameFile((process + "/exe").c_str(), file) && Describe(process, id, holder)) {
      found = true;
      break;
    }
    // Only the first opener that can be described is kept, aside from the result, because a later
    // process may still run the file itself. Once one is kept, the costly walk through descriptors
    // is skipped.
    if (!haveOpener && HasOpen(process, file, false)) haveOpener = Describe(process, id, opener);
  }
  closedir(processes);
  if (!found && haveOpener) {
    holder = opener;
    found = true;
  }
  return found;
}

bool FindLockHolder(const FileIdentity& file, FileHolder& holder) {
  const Identity wanted{static_cast<dev_t>(file.device), static_cast<ino_t>(file.inode)};
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(processes)) {
    if (!IsProcessId(entry->d_name)) continue;
    const std::string process = std::string("/proc/") + entry->d_name;
    const uint32_t id = static_cast<uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
    if (HasOpen(process, wanted, true) && Describe(process, id, holder)) {
      found = true;
      break;
    }
  }
  closedir(processes);
  return found;
}

bool GetFileOwnership(const std::string& path, FileOwnership& ownership) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return false;
  ownership.owner = static_cast<uint32_t>(info.st_uid);
  ownership.group = static_cast<uint32_t>(info.st_gid);
  ownership.mode = static_cast<uint32_t>(info.st_mode);
  return true;
}

uint32_t GetEffectiveUserId() { return static_cast<uint32_t>(geteuid()); }

}  // namespace Vell::Platform
