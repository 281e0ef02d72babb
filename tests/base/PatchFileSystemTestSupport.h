// A folder for one file-system test on a chosen file system (the build disk's temporary
// folder or the tmpfs of /dev/shm), removed with everything in it afterwards. Files are
// set up behind the patch file system's back with the helpers of tests/base/ScratchFolder.h.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/base/ScratchFolder.h"

namespace Vell::Testing {

class TestFolder {
 public:
  // An empty path when `base` cannot hold a folder.
  explicit TestFolder(const std::string& base) {
    std::string pattern = base + "/vell-patchfs-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TestFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Tests take write rights away; give them back so that everything can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
      }
    }
    std::filesystem::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  bool Ok() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace Vell::Testing
