// An install folder for the engine's suites: a temporary folder with an "install"
// folder inside, the real patch file system rooted there and a fault-injecting one in
// front of it, which is what the code under test gets.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/PosixPatchFileSystem.h"
#include "tests/base/ScratchFolder.h"
#include "tests/support/FaultInjectingPatchFileSystem.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell::Testing {

class InstallFolder {
 public:
  explicit InstallFolder(const std::string& prefix)
      : folder_(prefix),
        install_(folder_.Path("install")),
        inner_((std::filesystem::create_directories(install_), install_)),
        fileSystem_(inner_) {}

  // The folder around the install, for paths outside it.
  const ScopedTemporaryFolder& Outer() const { return folder_; }
  const std::string& Path() const { return install_; }
  std::string Path(const std::string& relative) const { return install_ + "/" + relative; }
  PosixPatchFileSystem& Inner() { return inner_; }
  FaultInjectingPatchFileSystem& FileSystem() { return fileSystem_; }

  // Writes a file at an install-relative path, making its folders.
  void Write(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
    WriteWholeFile(Path(relative), content);
  }

  // Whether anything (a link too) lies at the install-relative path.
  bool Holds(const std::string& relative) const {
    return std::filesystem::exists(std::filesystem::symlink_status(Path(relative)));
  }

 private:
  ScopedTemporaryFolder folder_;
  std::string install_;
  PosixPatchFileSystem inner_;
  FaultInjectingPatchFileSystem fileSystem_;
};

}  // namespace Vell::Testing
