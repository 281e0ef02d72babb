/*
 * Checks how a machine id is read from machine.cfg, made when there is none to use, and saved for
 * the next object. The fixture points the common data folder at a scratch folder, so each test
 * decides what the file holds before it builds a MachineSettings. When no id can be loaded or
 * saved, the id is a tag naming the failure, and such tags must not be accepted as ids later.
 */
#include "products/MachineSettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/base/LogCapture.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"

namespace Vell {
namespace {

using Testing::LogCapture;
using Testing::ReadWholeFile;
using Testing::ScopedEnvironmentVariable;
using Testing::ScratchFolder;
using Testing::WriteWholeFile;

class MachineSettingsTest : public ::testing::Test {
 protected:
  std::string ConfigPath() const { return (folder_ / "common") + "/Vell Games/machine.cfg"; }
  // The parent folder has to be made first, since the tests write the file before any
  // MachineSettings has created it.
  void WriteConfig(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(ConfigPath()).parent_path());
    WriteWholeFile(ConfigPath(), text);
  }
  ScratchFolder folder_;
  ScopedEnvironmentVariable common_{"VELL_SHELL_FOLDER_COMMON_APPDATA", folder_ / "common"};
};

TEST_F(MachineSettingsTest, NewIdIsMadeAndSaved) {
  MachineSettings settings;
  const std::string id = settings.GetMachineId();
  // 24 characters ending in two equals signs is what Base64 makes of 16 bytes: five groups of
  // three give 20, and the byte left over gives two more and the padding.
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.substr(22), "==");
  EXPECT_TRUE(MachineSettings::IsValidMachineId(id));
  EXPECT_EQ(ReadWholeFile(ConfigPath()), "machine_id = " + id + "\r\n");
  MachineSettings again;
  EXPECT_EQ(again.GetMachineId(), id);
}

TEST_F(MachineSettingsTest, ExistingIdIsKeptAndTheFileLeftAlone) {
  // The name in capitals and the bare LF would both show a rewrite, as a saved file has CRLF line
  // ends.
  WriteConfig("MACHINE_ID = abc\n");
  MachineSettings settings;
  EXPECT_EQ(settings.GetMachineId(), "abc");
  EXPECT_EQ(ReadWholeFile(ConfigPath()), "MACHINE_ID = abc\n");
}

TEST_F(MachineSettingsTest, InvalidIdIsReplacedAndOtherEntriesKept) {
  for (const char* old : {"", "FILE_SAVE_FAILED", "PATH_TOO_LONG"}) {
    WriteConfig(std::string("zeta = last\nmachine_id = ") + old + "\nAlpha = first\n");
    MachineSettings settings;
    const std::string id = settings.GetMachineId();
    ASSERT_EQ(id.size(), 24u) << old;
    // Saving writes the entries in order of their names, not in the order read, and turns LF into
    // CRLF.
    EXPECT_EQ(ReadWholeFile(ConfigPath()),
              "Alpha = first\r\nmachine_id = " + id + "\r\nzeta = last\r\n");
  }
}

TEST_F(MachineSettingsTest, FailuresBecomeTags) {
  LogCapture log;
  {
    // These overrides end with the block, so the second half of the test has the fixture's common
    // folder again.
    ScopedEnvironmentVariable common("VELL_SHELL_FOLDER_COMMON_APPDATA", std::string(""));
    ScopedEnvironmentVariable local("VELL_SHELL_FOLDER_LOCAL_APPDATA", std::string(""));
    MachineSettings settings;
    EXPECT_EQ(settings.GetMachineId(), "GET_FOLDER_PATH_FAILED");
    EXPECT_TRUE(log.Contains("Could not load or create settings file."));
    EXPECT_TRUE(log.Contains("Machine id \"GET_FOLDER_PATH_FAILED\" is not valid."));
  }
  // A folder where machine.cfg should be: it exists but does not load.
  std::filesystem::create_directories(ConfigPath());
  MachineSettings unreadable;
  EXPECT_EQ(unreadable.GetMachineId(), "FILE_LOAD_FAILED");
}

// machine.cfg lies in a folder the group shares: anyone may give it a second name, or
// make it one of a file of theirs. An id it holds is taken and the file left alone; an id
// made anew is saved into a new file that takes the name, so the other name keeps every
// byte.
TEST_F(MachineSettingsTest, AFileWithASecondNameIsNeverWrittenThrough) {
  const struct {
    const char* what;
    std::string content;
    bool keepsId;
  } cases[] = {
      {"holding an id", "machine_id = kept==\r\n", true},
      {"holding no id", "Demo release 2\n", false},
  };
  const std::string other = folder_ / "other";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(ConfigPath());
    // Called only to make the folder; the file goes again at once, because a hard link cannot be
    // made over an existing name. The removal before it matters as well: it drops the link of the
    // previous case, through which this write would empty the other file.
    WriteConfig("");
    std::filesystem::remove(ConfigPath());
    WriteWholeFile(other, c.content);
    std::filesystem::create_hard_link(other, ConfigPath());
    MachineSettings settings;
    EXPECT_EQ(ReadWholeFile(other), c.content);
    if (c.keepsId) {
      EXPECT_EQ(settings.GetMachineId(), "kept==");
      continue;
    }
    ASSERT_EQ(settings.GetMachineId().size(), 24u);
    // A count of 1 shows that the name now belongs to a new file; writing in place would have left
    // it at 2.
    EXPECT_EQ(std::filesystem::hard_link_count(ConfigPath()), 1u);
    EXPECT_NE(ReadWholeFile(ConfigPath()).find("machine_id = " + settings.GetMachineId()), std::string::npos);
    EXPECT_EQ(MachineSettings().GetMachineId(), settings.GetMachineId());
    std::filesystem::remove(other);
  }
}

TEST(MachineSettings, OnlyTheFiveTagsAndEmptyAreInvalid) {
  for (const char* tag : {"", "GET_FOLDER_PATH_FAILED", "FOLDER_CREATION_FAILED",
                          "FILE_LOAD_FAILED", "FILE_SAVE_FAILED", "PATH_TOO_LONG"}) {
    EXPECT_FALSE(MachineSettings::IsValidMachineId(tag)) << tag;
  }
  // Validity is an exact comparison with the tags, not a check of form: another letter case or a
  // trailing space already makes a valid id.
  for (const char* id : {"x", "file_save_failed", "FILE_SAVE_FAILED ", "abc=="}) {
    EXPECT_TRUE(MachineSettings::IsValidMachineId(id)) << id;
  }
}

}  // namespace
}  // namespace Vell
