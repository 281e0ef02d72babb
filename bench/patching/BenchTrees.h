// The trees the patcher's whole-run benchmarks install, update and repair, and the file
// helpers they share: files of 32 MiB in 8 folders, VELL_BENCH_TREE_MIB in total (2048
// by default; less for a quick trial), whose bytes are pseudo-random with four bits of
// entropy each, so zstd halves them as it would typical game data; and the shape of a
// tree of many small files.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/PosixPatchFileSystem.h"
#include "tests/support/ChildProcess.h"

namespace VellBench {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
inline constexpr uint64_t kTreeFileSize = 32 * kMiB;
inline constexpr uint32_t kTreeFolders = 8;

inline uint64_t TreeBytes() {
  const char* text = std::getenv("VELL_BENCH_TREE_MIB");
  const long long mib = text != nullptr ? std::atoll(text) : 0;
  return (mib > 0 ? static_cast<uint64_t>(mib) : 2048) * kMiB;
}

// The install-relative path of the tree's file `number`.
inline std::string TreeFilePath(uint32_t number) {
  return "folder" + std::to_string(number % kTreeFolders) + "/file" + std::to_string(number) + ".dat";
}

// The many-file tree: kManyFiles files in 216 folders of three levels (about 26 files
// a folder), as a game's data often lies; neighbours in number lie in different folders.
inline constexpr uint32_t kManyFiles = 5600;
inline std::string ManyFilePath(uint32_t number) {
  return "d" + std::to_string(number % 6) + "/s" + std::to_string(number / 6 % 6) + "/t" +
         std::to_string(number / 36 % 6) + "/file" + std::to_string(number) + ".dat";
}

// `size` bytes of tree content; `state` carries the generator from call to call.
inline std::string TreeContent(uint64_t size, uint64_t& state) {
  std::string content(size, '\0');
  for (char& byte : content) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<char>('a' + (state >> 60));
  }
  return content;
}

// Writes `data` at `offset` of the file (made when missing); false when that fails.
inline bool WriteTreeFile(Vell::PosixPatchFileSystem& fileSystem, const std::string& path,
                          const std::string& data, uint64_t offset = 0) {
  auto opened = fileSystem.OpenForWriting(path);
  if (opened.Failed()) return false;
  const bool written = fileSystem.Write(*opened, offset, data.data(), data.size()).Succeeded();
  fileSystem.Close(*opened);
  return written;
}

inline void RemoveTree(const std::string& path) {
  (void)Vell::Testing::RunProgram({"rm", "-rf", path}, 600000);
}

}  // namespace VellBench
