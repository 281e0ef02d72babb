// A fresh folder under the system's temporary folder for one test, removed with
// everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Vell::Testing {

class ScratchFolder {
 public:
  ScratchFolder() {
    static std::atomic<unsigned> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "vell-";
    if (info != nullptr) name += std::string(info->test_suite_name()) + "." + info->name();
    // Parameterized tests have '/' in their names; the folder is one level all the same.
    std::replace(name.begin(), name.end(), '/', '_');
    name += "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
            "-" + std::to_string(counter++);
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::error_code unknown;
  const std::uintmax_t size = std::filesystem::file_size(path, unknown);
  if (in && !unknown && size > 0) {
    // Read in one piece: a stream that grows its text piece by piece copies a large file
    // many times over, which the sanitizers make slow.
    text.resize(static_cast<size_t>(size));
    in.read(text.data(), static_cast<std::streamsize>(size));
    text.resize(static_cast<size_t>(in.gcount()));
  }
  // The rest: what was written since, and files that tell no size (those of /proc).
  std::ostringstream rest;
  rest << in.rdbuf();
  text += rest.str();
  return text;
}

inline void WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The entries beside `path` that a stray thing there was moved aside to
// ("<path>.stale-XXXXXX").
inline std::vector<std::filesystem::path> MovedAside(const std::string& path) {
  std::vector<std::filesystem::path> moved;
  const std::string prefix = std::filesystem::path(path).filename().string() + ".stale-";
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) moved.push_back(entry.path());
  }
  return moved;
}

}  // namespace Vell::Testing
