// Files of the releases the engine's suites make with the release writer. Contents are
// written as names: each character stands for kUnit bytes of itself (Expand), so with
// 32-byte chunks "AAAA" is one chunk of 'A's and "CC" a 16-byte one.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/ReleaseWriter.h"

namespace Vell::Testing {

inline constexpr uint64_t kUnit = 8;

// Each character of `text` as kUnit bytes.
inline std::string Expand(const std::string& text) {
  std::string bytes;
  for (const char c : text) bytes.append(kUnit, c);
  return bytes;
}

inline ReleaseWriter::File Plain(const std::string& path, const std::string& content) {
  ReleaseWriter::File file;
  file.path = path;
  file.content = content;
  return file;
}

inline ReleaseWriter::File Link(const std::string& path, const std::string& target) {
  ReleaseWriter::File file;
  file.path = path;
  file.symlinkTarget = target;
  return file;
}

inline ReleaseWriter::File Executable(const std::string& path, const std::string& content) {
  ReleaseWriter::File file = Plain(path, content);
  file.executable = true;
  return file;
}

inline ReleaseWriter::File Tagged(const std::string& path, const std::string& content,
                                  uint64_t tagMask, uint8_t stage) {
  ReleaseWriter::File file = Plain(path, content);
  file.tagMask = tagMask;
  file.stage = stage;
  return file;
}

}  // namespace Vell::Testing
