#include "base/SettingsFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/MachineSettings.h"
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

TEST(SettingsFile, LoadsTheLineGrammar) {
  ScratchFolder folder;
  const std::string path = folder / "launcher.cfg";
  WriteWholeFile(path,
                 "# comment\r\n; semi\n: colon\n/ slash\n// double\n\n"
                 "  key one \t=\t value with # hash = and more \r\n"
                 "Mixed = first\nMIXED = second\n"
                 "=empty key\nno equals sign here\nlast=no line end");
  LogCapture log;
  SettingsFile file(path);
  ASSERT_TRUE(file.Load());
  const SettingsFile::Entries expected = {{"key one", "value with # hash = and more"},
                                          {"Mixed", "second"},
                                          {"", "empty key"},
                                          {"last", "no line end"}};
  EXPECT_EQ(file.GetEntries(), expected);
  EXPECT_EQ(file.GetEntries().begin()->first, "");
  EXPECT_EQ(file.GetEntries().find("mixed")->first, "Mixed") << "the first spelling stays";
  EXPECT_TRUE(log.Contains("Skipping invalid line in launcher config file: no equals sign here"));
}

TEST(SettingsFile, SavesInCaseInsensitiveKeyOrderWithCrLf) {
  ScratchFolder folder;
  const std::string path = folder / "out.cfg";
  SettingsFile file(path);
  file.Set("b", "2");
  file.Set("A", "1");
  file.Set("c", "3");
  file.Set("_u", "0");
  ASSERT_TRUE(file.Save());
  EXPECT_EQ(ReadWholeFile(path), "_u = 0\r\nA = 1\r\nb = 2\r\nc = 3\r\n");

  SettingsFile again(path);
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.GetEntries(), file.GetEntries());
}

TEST(SettingsFile, FailedSaveIsReported) {
  ScratchFolder folder;
  LogCapture log;
  EXPECT_FALSE(SettingsFile("").Save());
  EXPECT_TRUE(log.Contains("Trying to save a file without a path."));

  SettingsFile missing_folder(folder / "no/such/dir.cfg");
  missing_folder.Set("k", "v");
  EXPECT_FALSE(missing_folder.Save());
  EXPECT_TRUE(log.Contains("Failed to open settings file \"" + (folder / "no/such/dir.cfg") +
                           "\" for output because 3."));

}

TEST(SettingsFile, MissingFileIsReportedAndEmptyFileLoads) {
  ScratchFolder folder;
  LogCapture log;
  SettingsFile missing(folder / "none.cfg");
  EXPECT_FALSE(missing.Load());
  EXPECT_TRUE(log.Contains("does not exist, and was not opened."));
  WriteWholeFile(folder / "empty.cfg", "# only a comment\n");
  SettingsFile empty(folder / "empty.cfg");
  EXPECT_TRUE(empty.Load());
  EXPECT_TRUE(empty.GetEntries().empty());
}

class MachineSettingsTest : public ::testing::Test {
 protected:
  std::string ConfigPath() const { return (folder_ / "common") + "/Vell Games/machine.cfg"; }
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
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.substr(22), "==");
  EXPECT_TRUE(MachineSettings::IsValidMachineId(id));
  EXPECT_EQ(ReadWholeFile(ConfigPath()), "machine_id = " + id + "\r\n");
  MachineSettings again;
  EXPECT_EQ(again.GetMachineId(), id);
}

TEST_F(MachineSettingsTest, ExistingIdIsKeptAndTheFileLeftAlone) {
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
    EXPECT_EQ(ReadWholeFile(ConfigPath()),
              "Alpha = first\r\nmachine_id = " + id + "\r\nzeta = last\r\n");
  }
}

TEST_F(MachineSettingsTest, FailuresBecomeTags) {
  LogCapture log;
  {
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

TEST(MachineSettings, OnlyTheFiveTagsAndEmptyAreInvalid) {
  for (const char* tag : {"", "GET_FOLDER_PATH_FAILED", "FOLDER_CREATION_FAILED",
                          "FILE_LOAD_FAILED", "FILE_SAVE_FAILED", "PATH_TOO_LONG"}) {
    EXPECT_FALSE(MachineSettings::IsValidMachineId(tag)) << tag;
  }
  for (const char* id : {"x", "file_save_failed", "FILE_SAVE_FAILED ", "abc=="}) {
    EXPECT_TRUE(MachineSettings::IsValidMachineId(id)) << id;
  }
}

}  // namespace
}  // namespace Vell
