// The record an install run keeps of its folder, made by a test: the patch database of
// the folder's name below a data root (<dataRoot>/<name>/<name>.db), written by this
// process, recording the folder's identity (ReadInstallFolderRecord reads it for
// products/InstallPlaces.h).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/platform/Folder.h"
#include "patching/formats/PatchDatabase.h"

namespace Vell::Testing {

inline void RecordInstall(const std::string& dataRoot, const std::string& folder) {
  const std::string name = std::filesystem::path(folder).filename().string();
  std::filesystem::create_directories(dataRoot + "/" + name);
  auto database =
      PatchDatabase::OpenForWriting(PatchDatabase::Options(), dataRoot + "/" + name + "/" + name + ".db", false);
  ASSERT_TRUE(database.Succeeded()) << database.GetFailure().GetMessage();
  Platform::FileIdentity identity;
  ASSERT_EQ(Platform::GetResolvedIdentity(folder, identity), 0u) << folder;
  ASSERT_TRUE(database.GetValue()->SetInstallFolder(identity).Succeeded());
}

}  // namespace Vell::Testing
