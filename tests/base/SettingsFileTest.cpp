/*
 * Checks how a SettingsFile reads, merges and writes a text file of keys and values. Entries come
 * in through a load or through Set, and a save lays the keys that were Set over what the file
 * holds at that moment. SaveSettingsFile goes by the object's path, while LoadIn and SaveIn take a
 * name inside a folder that is already open. Failures come back as false, and several are also
 * looked up in the captured log. The same binary doubles as a writer process: started with
 * kWriterFlag, it saves its keys and exits before a test can run.
 */
#include "base/SettingsFileByPath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/platform/Folder.h"
#include "base/platform/Process.h"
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

constexpr char kWriterFlag[] = "--vell-test-settings-writer";
// Two writers with 60 keys each must leave 120 entries in the shared file.
constexpr int kWriterRounds = 60;

// When this test binary is started as `<exe> --vell-test-settings-writer <path> <name>`,
// it loads the file, adds the key "<name>.<round>" and saves it, kWriterRounds times,
// and exits before the test runner starts: 0 when every save succeeded.
bool RunAsSettingsWriterWhenAsked() {
  // Read from /proc because this runs before main, where argc and argv are not at hand. Each
  // argument there ends in a NUL, so splitting at NUL gives the exact list.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  // The program's own name counts as well: name, flag, path and key prefix make four.
  if (args.size() != 4 || args[1] != kWriterFlag) return false;
  int failures = 0;
  for (int round = 0; round < kWriterRounds; ++round) {
    SettingsFile file(args[2]);
    // The result is not looked at, because the first writer to get here finds no file yet.
    file.Load();
    file.Set(args[3] + "." + std::to_string(round), "written");
    if (!SaveSettingsFile(file)) ++failures;
  }
  // _Exit leaves at once, without running static destructors or the test runner that would
  // otherwise follow.
  std::_Exit(failures == 0 ? 0 : 1);
}
// The initializer is what matters: it runs while the program's globals are set up, ahead of main.
// In an ordinary test run it yields false.
const bool kRanAsWriter = RunAsSettingsWriterWhenAsked();

TEST(SettingsFile, LoadsTheLineGrammar) {
  ScratchFolder folder;
  const std::string path = folder / "launcher.cfg";
  // Line ends are mixed on purpose: CR LF, plain LF, and none after the last entry.
  WriteWholeFile(path,
                 "# comment\r\n; semi\n: colon\n/ slash\n// double\n\n"
                 "  key one \t=\t value with # hash = and more \r\n"
                 "Mixed = first\nMIXED = second\n"
                 "=empty key\nno equals sign here\nlast=no line end");
  LogCapture log;
  SettingsFile file(path);
  ASSERT_TRUE(file.Load());
  // A line splits at its first '=', and blanks around key and value go, so the later "# hash = and
  // more" stays in the value. Mixed and MIXED are one key: the first spelling with the last value.
  // The line without '=' is logged and skipped, and the load still succeeds.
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
  // Set out of order to show the sorting. '_' is 95, between 'A' (65) and 'a' (97), so its place
  // ahead of A shows that keys are compared in lower case.
  file.Set("b", "2");
  file.Set("A", "1");
  file.Set("c", "3");
  file.Set("_u", "0");
  ASSERT_TRUE(SaveSettingsFile(file));
  EXPECT_EQ(ReadWholeFile(path), "_u = 0\r\nA = 1\r\nb = 2\r\nc = 3\r\n");

  SettingsFile again(path);
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.GetEntries(), file.GetEntries());
}

TEST(SettingsFile, FailedSaveIsReported) {
  ScratchFolder folder;
  LogCapture log;
  SettingsFile pathless("");
  EXPECT_FALSE(SaveSettingsFile(pathless));
  EXPECT_TRUE(log.Contains("Trying to save a file without a path."));

  // Saving does not create folders: "no/such" is absent, so the file cannot be opened for writing.
  SettingsFile missing_folder(folder / "no/such/dir.cfg");
  missing_folder.Set("k", "v");
  EXPECT_FALSE(SaveSettingsFile(missing_folder));
  EXPECT_TRUE(log.Contains("Failed to open settings file \"" + (folder / "no/such/dir.cfg") +
                           "\" for output because 3."));

}

TEST(SettingsFile, MissingFileIsReportedAndEmptyFileLoads) {
  ScratchFolder folder;
  LogCapture log;
  SettingsFile missing(folder / "none.cfg");
  EXPECT_FALSE(missing.Load());
  EXPECT_TRUE(log.Contains("does not exist, and was not opened."));
  // Success means that the file could be read, not that it held entries.
  WriteWholeFile(folder / "empty.cfg", "# only a comment\n");
  SettingsFile empty(folder / "empty.cfg");
  EXPECT_TRUE(empty.Load());
  EXPECT_TRUE(empty.GetEntries().empty());
}

TEST(SettingsFile, SetRefusesWhatTheFileCouldNotGiveBackAndTheRestRoundTrips) {
  ScratchFolder folder;
  const std::string path = folder / "round.cfg";
  struct Case {
    std::string key;
    std::string value;
    bool accepted;
  };
  // A refused text is one that loading would change: a line break would start another line, a
  // leading comment sign would hide the entry, '=' in a key would move the split, and outer blanks
  // would be trimmed. The accepted rows hold the same signs where they do no harm, such as '#'
  // inside a key or '=' in a value.
  const Case cases[] = {
      {"server", "example\r\nUpdateChannel = attacker", false},
      {"cr", "a\rb", false},
      {"nul", std::string("a\0b", 3), false},
      {"line\nkey", "v", false},
      {std::string("k\0ey", 4), "v", false},
      {"#hidden", "v", false},
      {";hidden", "v", false},
      {"/hidden", "v", false},
      {":hidden", "v", false},
      {"a=b", "v", false},
      {" padded", "v", false},
      {"padded\t", "v", false},
      {"lead", " v", false},
      {"trail", "v\f", false},
      {"", "empty key", true},
      {"empty value", "", true},
      {"in#side:;/", "= a = b # c ;", true},
      {"inner  blanks", "x \t y", true},
      {"UpdateChannel", "stable", true},
  };
  LogCapture log;
  SettingsFile file(path);
  SettingsFile::Entries expected;
  for (const Case& c : cases) {
    EXPECT_EQ(file.Set(c.key, c.value), c.accepted) << c.key;
    // Built beside the file object, so the comparisons show that a refused Set leaves no trace in
    // the entries.
    if (c.accepted) expected[c.key] = c.value;
  }
  EXPECT_EQ(file.GetEntries(), expected);
  EXPECT_TRUE(log.Contains("Refusing a settings entry that the file cannot hold unchanged."));
  ASSERT_TRUE(SaveSettingsFile(file));
  SettingsFile again(path);
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.GetEntries(), expected);
}

TEST(SettingsFile, SaveRefusesWhatLoadWouldAndKeepsTheOldFile) {
  ScratchFolder folder;
  const std::string path = folder / "big.cfg";
  SettingsFile file(path);
  file.Set("keep", "me");
  ASSERT_TRUE(SaveSettingsFile(file));
  // Kept byte for byte, to prove below that the refused save did not touch the file.
  const std::string saved = ReadWholeFile(path);

  LogCapture log;
  // The value alone is 1 << 20 = 1,048,576 characters. Set takes it, since the limit is on the
  // whole file and is applied when saving.
  file.Set("big", std::string(1 << 20, 'x'));
  EXPECT_FALSE(SaveSettingsFile(file));
  EXPECT_TRUE(log.Contains("for output because 223."));
  EXPECT_EQ(ReadWholeFile(path), saved);
  SettingsFile again(path);
  EXPECT_TRUE(again.Load());

  // A path that is not UTF-8 would save where Load never finds it.
  const std::string notUtf8 = folder / "\xff\xfe.cfg";
  SettingsFile elsewhere(notUtf8);
  elsewhere.Set("k", "v");
  EXPECT_FALSE(SaveSettingsFile(elsewhere));
  EXPECT_TRUE(log.Contains("for output because 1113."));
  EXPECT_FALSE(std::filesystem::exists(notUtf8));
  // The one entry left is big.cfg. A leftover from either refused save would raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()),
                          std::filesystem::directory_iterator()),
            1) << "no lock or temporary file stays behind";
}

TEST(SettingsFile, WritersInTwoProcessesKeepEachOthersKeys) {
  ASSERT_FALSE(kRanAsWriter);
  ScratchFolder folder;
  const std::string path = folder / "shared.cfg";
  // The link leads to the running binary, so the children are this same program and take the
  // writer's path.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::unique_ptr<ProcessHandle>> writers;
  for (const char* name : {"first", "second"}) {
    // Both writers are started before either is waited for, so that their loads and saves can
    // overlap.
    auto spawned = ProcessSpawn(self.c_str(), nullptr, {kWriterFlag, path, name}, false);
    ASSERT_TRUE(spawned.Succeeded()) << spawned.GetFailure().GetMessage();
    writers.push_back(spawned.TakeValue());
  }
  for (const auto& writer : writers) {
    ASSERT_EQ(ProcessWait(writer.get(), 60000), kProcessEnded);
    // Starts at -1 so that a query that stores nothing cannot pass for a clean exit.
    int32_t code = -1;
    ProcessGetExitCode(writer.get(), &code);
    EXPECT_EQ(code, 0);
  }
  SettingsFile file(path);
  ASSERT_TRUE(file.Load());
  // The keys run from first.0 to first.59 and from second.0 to second.59. A save that overwrote
  // the other process's work would leave fewer than 120.
  EXPECT_EQ(file.GetEntries().size(), 2u * kWriterRounds) << ReadWholeFile(path);
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

// A save in a folder held open writes there, whatever has been put at the folder's name
// since: a link there to another folder leads it nowhere.
TEST(SettingsFile, SaveInWritesInTheFolderHeldWhateverStandsAtItsName) {
  ScratchFolder folder;
  std::filesystem::create_directories(folder.Path() / "shared");
  std::filesystem::create_directories(folder.Path() / "private");
  // Opened before the rename, so the handle stands for the folder itself and not for its name.
  const Platform::OpenedFolder held = Platform::OpenTrustedFolder(folder / "shared");
  ASSERT_EQ(held.error, 0u);
  std::filesystem::rename(folder.Path() / "shared", folder.Path() / "moved");
  // From here on the path "shared/machine.cfg" leads into private, which has to stay empty.
  std::filesystem::create_directory_symlink(folder.Path() / "private", folder.Path() / "shared");
  SettingsFile file(folder / "shared/machine.cfg");
  file.Set("id", "1");
  ASSERT_TRUE(file.SaveIn(held.folder.Get(), "machine.cfg"));
  EXPECT_EQ(ReadWholeFile(folder / "moved/machine.cfg"), "id = 1\r\n");
  EXPECT_TRUE(std::filesystem::is_empty(folder.Path() / "private"));
  // The name must stay within the held folder, so one that steps up to the parent is refused.
  EXPECT_FALSE(file.SaveIn(held.folder.Get(), "../machine.cfg"));
}

TEST(SettingsFile, SaveLaysItsOwnChangesOverTheFileAsItIsNow) {
  ScratchFolder folder;
  const std::string path = folder / "merge.cfg";
  WriteWholeFile(path, "a = 1\nb = 1\n");
  SettingsFile mine(path);
  ASSERT_TRUE(mine.Load());
  // Another writer changes b and adds c after this object loaded.
  WriteWholeFile(path, "a = 1\nb = 2\nc = 2\n");
  // Matches the file's "a" despite the case, so it changes that entry and adds no second one.
  mine.Set("A", "3");
  ASSERT_TRUE(SaveSettingsFile(mine));
  // Key a takes the new 3 but keeps the file's spelling. Key b was loaded as 1 and never Set here,
  // so the file's newer 2 wins, and c comes along. CR LF replaces the plain LF.
  EXPECT_EQ(ReadWholeFile(path), "a = 3\r\nb = 2\r\nc = 2\r\n");
  const SettingsFile::Entries written = {{"a", "3"}, {"b", "2"}, {"c", "2"}};
  // After the save the object holds the merged entries too, not just those it had loaded.
  EXPECT_EQ(mine.GetEntries(), written);
}

// A settings file read and saved in an open folder stays there, by its name, wherever the
// folder has gone; a link at the name is not read.
TEST(SettingsFile, ReadAndSavedInAnOpenFolderItStaysThereByItsName) {
  namespace fs = std::filesystem;
  ScratchFolder folder;
  const std::string config = folder / "config";
  const std::string moved = folder / "config.moved";
  fs::create_directories(config);
  WriteWholeFile(config + "/machine.cfg", "a = 1\r\n");
  const Platform::OpenedFolder held = Platform::OpenTrustedFolder(config);
  ASSERT_EQ(held.error, 0u);
  fs::rename(config, moved);
  fs::create_directories(folder / "elsewhere");
  fs::create_directory_symlink(folder / "elsewhere", config);

  // The object's own path now runs through the link into elsewhere. LoadIn and SaveIn must go by
  // the open folder and the name instead.
  SettingsFile file(config + "/machine.cfg");
  ASSERT_TRUE(file.LoadIn(held.folder.Get(), "machine.cfg"));
  ASSERT_TRUE(file.Set("b", "2"));
  ASSERT_TRUE(file.SaveIn(held.folder.Get(), "machine.cfg"));
  EXPECT_EQ(ReadWholeFile(moved + "/machine.cfg"), "a = 1\r\nb = 2\r\n");
  EXPECT_FALSE(fs::exists(moved + "/machine.cfg.lock")) << "the lock goes with its file";
  EXPECT_TRUE(fs::is_empty(folder / "elsewhere"));

  // The target is a good settings file in the same folder, one that loaded a moment ago, so the
  // refusal below is due to the link and not to its content.
  fs::create_symlink(moved + "/machine.cfg", moved + "/linked.cfg");
  SettingsFile linked(config + "/linked.cfg");
  EXPECT_FALSE(linked.LoadIn(held.folder.Get(), "linked.cfg"));
  EXPECT_FALSE(linked.SaveIn(held.folder.Get(), "../machine.cfg"));
}

}  // namespace
}  // namespace Vell
