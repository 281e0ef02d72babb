// Shared helpers of the UI tests: archives signed with a test key or with the build's
// key, and streams over their bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Memory.h"
#include "base/MemoryFile.h"
#include "tests/logging/RecordingTarget.h"
#include "tools/wad/WadWriter.h"

namespace Vell::Testing {

// One RSA key for the whole test program: making keys is slow.
inline EVP_PKEY* TestKey() {
  static WadWriter::Key key = WadWriter::GenerateKey();
  return key.get();
}

// The key the build signs its archives with, which the program's resource manager accepts.
inline EVP_PKEY* BuildKey() {
  static WadWriter::Key key = WadWriter::ReadPrivateKeyPem(VELL_WAD_SIGNING_KEY);
  return key.get();
}

inline std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A stream that owns a copy of `bytes`.
inline std::unique_ptr<FileSystem::Stream> StreamOver(const std::vector<uint8_t>& bytes) {
  void* copy = Memory::Allocate(bytes.empty() ? 1 : bytes.size());
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  return std::make_unique<FileSystem::MemoryFile>(copy, static_cast<uint32_t>(bytes.size()), true);
}

inline std::string ReadAll(FileSystem::Stream& stream) {
  std::string text(static_cast<size_t>(stream.GetSize()), '\0');
  stream.Seek(0);
  const uint64_t n = stream.Read(text.data(), text.size());
  text.resize(static_cast<size_t>(n));
  return text;
}

// The messages the logger writes while it exists.
class LoggedLines {
 public:
  LoggedLines() { target_.Configure(TakeEverything("#M")); }
  bool Contains(const std::string& text) const {
    for (const std::string& line : target_.Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  RecordingTarget target_;
};

}  // namespace Vell::Testing
