/*
 * Relies on the creation itself to claim a free name, and removes the folder with its contents on
 * destruction.
 */
#include "tests/support/TemporaryFolder.h"

#include <filesystem>
#include <random>
#include <sstream>

namespace Vell::Testing {

std::string MakeTemporaryFolder(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::random_device random;
  for (;;) {
    std::ostringstream name;
    name << prefix << "-" << std::hex << random() << random();
    fs::path folder = fs::temp_directory_path() / name.str();
    // False means a folder of that name already exists, so another name is drawn; other failures
    // throw.
    if (fs::create_directory(folder)) {
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
      return folder.string();
    }
  }
}

ScopedTemporaryFolder::~ScopedTemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace Vell::Testing
