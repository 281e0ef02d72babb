/*
 * Lists a folder by reading it completely when a search is opened: Open collects the matching
 * entries into State, sorts them and hands out the first, and Next then only walks that list. No
 * directory handle outlives Open, so entries that appear or vanish later do not change a search
 * under way. Describe supplies attributes, size and time to both the search and
 * GetLastWriteTimeUnixMs.
 */
#include "base/platform/DirectoryFind.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace Vell::Platform {

struct DirectoryFind::State {
  std::vector<FindData> entries;
  size_t next = 0;
};

namespace {

// Only '*' and '?' are wildcards in search paths; fnmatch would also read brackets and
// backslashes, so those are escaped.
std::string ToFnmatchPattern(const char* pattern) {
  std::string out;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (*p == '[' || *p == ']' || *p == '\\') out.push_back('\\');
    out.push_back(*p);
  }
  return out;
}

bool Describe(const std::string& path, FindData* data) {
  struct stat info;
  // stat follows links, so a link to a folder counts as a folder; lstat steps in where the target
  // cannot be examined, and a dangling link is then described by itself.
  if (stat(path.c_str(), &info) != 0 && lstat(path.c_str(), &info) != 0) return false;
  data->attributes = 0;
  if (S_ISDIR(info.st_mode)) data->attributes |= kFileAttributeDirectory;
  // Judged by the mode bits alone, not by what this process may do: 0444 is read-only, 0464 is
  // not.
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    data->attributes |= kFileAttributeReadOnly;
  }
  data->size = static_cast<uint64_t>(info.st_size);
  data->lastWriteUnixMs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 +
                          static_cast<int64_t>(info.st_mtim.tv_nsec / 1000000);
  return true;
}

}  // namespace

DirectoryFind::DirectoryFind(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryFind::~DirectoryFind() = default;

std::unique_ptr<DirectoryFind> DirectoryFind::Open(const char* searchPath,
                                                   bool directoriesOnly, FindData* first) {
  if (searchPath == nullptr || first == nullptr) return nullptr;
  const char* slash = std::strrchr(searchPath, '/');
  std::string folder = slash == nullptr ? std::string(".")
                       : slash == searchPath ? std::string("/")
                                             : std::string(searchPath, slash);
  const char* pattern = slash == nullptr ? searchPath : slash + 1;
  if (*pattern == '\0') return nullptr;
  const std::string match = ToFnmatchPattern(pattern);

  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return nullptr;
  auto state = std::make_unique<State>();
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // The name must fit with its terminator, so one over 259 bytes is left out rather than cut to
    // a name that does not exist.
    if (std::strlen(name) >= sizeof(FindData::fileName)) continue;
    // Without FNM_PERIOD '*' also matches a leading dot, so hidden entries are listed.
    if (fnmatch(match.c_str(), name, 0) != 0) continue;
    FindData data;
    if (!Describe(folder + "/" + name, &data)) continue;
    if (directoriesOnly && (data.attributes & kFileAttributeDirectory) == 0) continue;
    std::memcpy(data.fileName, name, std::strlen(name) + 1);
    state->entries.push_back(data);
  }
  closedir(dir);
  if (state->entries.empty()) return nullptr;
  std::sort(state->entries.begin(), state->entries.end(),
            [](const FindData& a, const FindData& b) {
              return std::strcmp(a.fileName, b.fileName) < 0;
            });
  *first = state->entries[0];
  // Entry 0 has already gone out through `first`.
  state->next = 1;
  return std::unique_ptr<DirectoryFind>(new DirectoryFind(std::move(state)));
}

bool DirectoryFind::Next(FindData* next) {
  if (next == nullptr || state_->next >= state_->entries.size()) return false;
  *next = state_->entries[state_->next++];
  return true;
}

bool GetLastWriteTimeUnixMs(const char* path, int64_t* unixMs) {
  FindData data;
  if (path == nullptr || unixMs == nullptr || !Describe(path, &data)) return false;
  *unixMs = data.lastWriteUnixMs;
  return true;
}

}  // namespace Vell::Platform
