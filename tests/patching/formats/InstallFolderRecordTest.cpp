#include "patching/formats/InstallFolderRecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/base/ScratchFolder.h"
#include "tests/products/InstallRecord.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;

// The record is read from the database inside the data root's own folder of the install's
// name: a link at that name, or a name that is more than one, reads nothing, though the
// path it makes leads to a database that records the folder.
TEST(InstallFolderRecord, ReadsTheRecordInTheDataRootsOwnFolderOfTheName) {
  Testing::ScratchFolder folder;
  const std::string install = folder / "Games/Vell Client";
  const std::string dataRoot = folder / "data";
  fs::create_directories(install);
  Testing::RecordInstall(dataRoot, install);
  struct stat info {};
  ASSERT_EQ(::stat(install.c_str(), &info), 0);

  const std::string linked = folder / "linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(dataRoot + "/Vell Client", linked + "/Vell Client");
  fs::create_directories(linked + "/nested/Vell Client");
  fs::create_directory_symlink(dataRoot + "/Vell Client", linked + "/nested/Vell Client/Vell Client");

  struct Case {
    const char* what;
    std::string dataRoot;
    std::string name;
    bool found;
  };
  const Case cases[] = {
      {"the install's record", dataRoot, "Vell Client", true},
      {"no record of that name", dataRoot, "Other", false},
      {"a link at the name", linked, "Vell Client", false},
      {"a name of two components", linked, "nested/Vell Client", false},
      {"a name that leaves the data root", dataRoot + "/Vell Client", "..", false},
      {"no data root", "", "Vell Client", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Platform::FileIdentity> recorded = ReadInstallFolderRecord(c.dataRoot, c.name);
    ASSERT_EQ(recorded.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(recorded->device, static_cast<uint64_t>(info.st_dev));
    EXPECT_EQ(recorded->inode, static_cast<uint64_t>(info.st_ino));
  }
}

}  // namespace
}  // namespace Vell
