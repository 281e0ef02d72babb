#include "logging/FileLogger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/CurrentProcess.h"
#include "logging/Log.h"
#include "tests/base/PrivateMounts.h"
#include "tests/base/ScratchFolder.h"
#include "tests/logging/TextShape.h"
#include "tests/support/OtherAccount.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;

// The scratch folder as the file logger takes folders: with a trailing '/'.
std::string FolderOf(const Testing::ScratchFolder& folder) {
  return folder.Path().string() + "/";
}

std::vector<std::string> NamesIn(const Testing::ScratchFolder& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.Path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file whose last write lies `ageSeconds` in the past.
void Touch(const Testing::ScratchFolder& folder, const std::string& name, int ageSeconds) {
  Testing::WriteWholeFile(folder / name, name);
  fs::last_write_time(folder / name,
                      fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls until `path` holds `needle` or the time is up.
bool EventuallyContains(const std::string& path, const std::string& needle,
                        std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Testing::ReadWholeFile(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(FileLogger, NamesTheFileAndWritesTheFirstLine) {
  Testing::ScratchFolder folder;
  std::string path;
  {
    auto logger = Log::FileLogger::CreateWithLogSuffix(FolderOf(folder), "Launcher", 10, 1);
    path = logger->GetTarget().GetPath();
    EXPECT_STREQ(logger->GetTarget().GetName(), fs::path(path).filename().c_str());
    Log::SetLevel(Log::OKAY);  // as the launcher does; the file takes every level
    Log::Write(Log::OKAY, Log::Channel::GEN, "an okay line on %s", "GEN");
    Log::Write(Log::WARN, Log::Channel::XTR, "muted by the logger");
  }
  const std::string name = fs::path(path).filename().string();
  const std::string pid = std::to_string(Platform::GetCurrentProcessId());
  EXPECT_TRUE(HasShape(name, "####-##-##T##-##-##_" + pid + "_Launcher.log")) << name;
  EXPECT_EQ(NamesIn(folder), std::vector<std::string>{name});

  const std::vector<std::string> lines = Lines(Testing::ReadWholeFile(path));
  ASSERT_EQ(lines.size(), 2u) << Testing::ReadWholeFile(path);
  EXPECT_TRUE(
      HasShape(lines[0], "######.###| ALWAYS| Logging started at ####-##-##T##:##:##.###"))
      << lines[0];
  EXPECT_TRUE(HasShape(lines[1], "######.###|   OKAY| an okay line on GEN")) << lines[1];
}

// A target that would wait a minute between batches unless woken.
class SlowWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::AddLoggerReference();
    Log::SetLevel(Log::OKAY);
    LogTargetSettings logSettings;
    logSettings.level = Log::OKAY;
    logSettings.pattern = "#L| #M";
    FileLogTargetSettings fileSettings;
    fileSettings.path = FolderOf(folder_) + "slow.log";
    fileSettings.unbuffered = 0;
    target_.Open(logSettings, fileSettings, AsyncFileLogTargetSettings{60000, 100});
    path_ = target_.GetPath();
    ASSERT_TRUE(target_.IsAttached());
    // The first line wakes the writer once; after that it sleeps for the interval.
    ASSERT_TRUE(EventuallyContains(path_, "Logging started", std::chrono::seconds(10)));
  }
  void TearDown() override {
    target_.Close();
    Log::ReleaseLogger();
  }

  Testing::ScratchFolder folder_;
  AsyncFileLogTarget target_;
  std::string path_;
};

TEST_F(SlowWriter, ErrorLinesAreWrittenWithoutWaitingForTheInterval) {
  Log::Write(Log::WARN, Log::Channel::NET, "a warning waits");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Testing::ReadWholeFile(path_).find("a warning waits"), std::string::npos);
  Log::Write(Log::ERROR, Log::Channel::NET, "an error goes at once");
  EXPECT_TRUE(EventuallyContains(path_, "an error goes at once", std::chrono::seconds(10)));
  // In order, the waiting warning first.
  const std::string text = Testing::ReadWholeFile(path_);
  EXPECT_LT(text.find("a warning waits"), text.find("an error goes at once"));
}

TEST_F(SlowWriter, AHundredQueuedLinesWakeTheWriter) {
  for (int i = 0; i < 99; ++i) Log::Write(Log::WARN, Log::Channel::NET, "line %d", i);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Testing::ReadWholeFile(path_).find("line 0\n"), std::string::npos);
  Log::Write(Log::WARN, Log::Channel::NET, "line %d", 99);
  EXPECT_TRUE(EventuallyContains(path_, "line 99\n", std::chrono::seconds(10)));
}

TEST_F(SlowWriter, ClosingWritesWhatIsQueued) {
  for (int i = 0; i < 50; ++i) Log::Write(Log::OKAY, Log::Channel::GEN, "queued %d", i);
  target_.Close();
  EXPECT_FALSE(target_.IsAttached());
  const std::vector<std::string> lines = Lines(Testing::ReadWholeFile(path_));
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines[1], "  OKAY| queued 0");
  EXPECT_EQ(lines[50], "  OKAY| queued 49");
}

TEST(FileLogger, DeletesTheOldestFilesBeyondTheKeptNumber) {
  Testing::ScratchFolder folder;
  std::set<std::string> old;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "2019-01-" + std::to_string(10 + i) + "T00-00-00_1_Launcher.log";
    Touch(folder, name, 1000 - i);  // the first is the oldest
    old.insert(name);
  }
  Touch(folder, "2018-12-31T00-00-00_1_Launcher.3.log", 2000);  // numbered: the oldest of all
  Touch(folder, "Launcher_notes.log", 5000);                   // not the prefix before ".log"
  Touch(folder, "Launcher.txt", 5000);                          // another suffix
  { auto logger = Log::FileLogger::CreateWithLogSuffix(FolderOf(folder), "Launcher", 10, 1); }

  const std::vector<std::string> names = NamesIn(folder);
  std::set<std::string> left(names.begin(), names.end());
  EXPECT_TRUE(left.count("Launcher_notes.log"));
  EXPECT_TRUE(left.count("Launcher.txt"));
  EXPECT_FALSE(left.count("2018-12-31T00-00-00_1_Launcher.3.log"));
  // 13 old files and the new one: the 5 oldest go, 9 remain with the new one.
  for (int i = 0; i < 12; ++i) {
    const std::string name = "2019-01-" + std::to_string(10 + i) + "T00-00-00_1_Launcher.log";
    EXPECT_EQ(left.count(name), i < 4 ? 0u : 1u) << name;
  }
  EXPECT_EQ(left.size(), 9u + 2u);
}

TEST(FileLogger, CleanupNeverDeletesTheFileInUse) {
  // Age in seconds; negative: a time ahead of the clock, so the new file is not the newest.
  struct Case {
    int32_t keep;
    int olderAge;
  } const cases[] = {{1, 100}, {2, -3600}, {3, -3600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    Testing::ScratchFolder folder;
    Touch(folder, "a_Agent.log", c.olderAge);
    Touch(folder, "b_Agent.log", c.olderAge);
    std::string path;
    {
      auto logger = Log::FileLogger::CreateWithLogSuffix(FolderOf(folder), "Agent", c.keep, 1);
      path = logger->GetTarget().GetPath();
      Log::Write(Log::ERROR, Log::Channel::GEN, "after the clean-up");
    }
    EXPECT_NE(Testing::ReadWholeFile(path).find("after the clean-up"), std::string::npos);
    const std::vector<std::string> names = NamesIn(folder);
    EXPECT_EQ(names.size(), static_cast<size_t>(c.keep < 2 ? 1 : c.keep - 1));
    EXPECT_NE(std::find(names.begin(), names.end(), fs::path(path).filename().string()),
              names.end());
  }
}

TEST(FileLogger, FilesOfTheSameMillisecondAreAllCleanedUp) {
  Testing::ScratchFolder folder;
  Touch(folder, "a_Agent.log", 100);
  Touch(folder, "b_Agent.log", 100);
  fs::last_write_time(FolderOf(folder) + "b_Agent.log",
                      fs::last_write_time(FolderOf(folder) + "a_Agent.log"));
  Log::CleanupOldLogFiles(FolderOf(folder), "Agent", ".log", 1, 1);
  EXPECT_TRUE(NamesIn(folder).empty());
}

TEST(FileLogger, MissingFolderOrUnopenableFileIsSilent) {
  Testing::ScratchFolder folder;
  Log::CleanupOldLogFiles(FolderOf(folder) + "missing/", "Launcher", ".log", 1, 1);
  ::testing::internal::CaptureStderr();
  {
    auto logger =
        Log::FileLogger::CreateWithLogSuffix(FolderOf(folder) + "missing/", "Launcher", 10, 1);
    EXPECT_FALSE(logger->GetTarget().IsAttached());
    Log::Write(Log::OKAY, Log::Channel::GEN, "goes nowhere");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(NamesIn(folder).empty());
}

// A fixed time for the names of the log files made while it lives.
class FixedFileTime {
 public:
  FixedFileTime() { Log::SetFileTimeForTesting(LocalDateTime{2019, 9, 23, 10, 15, 30, 0}); }
  ~FixedFileTime() { Log::SetFileTimeForTesting(std::nullopt); }
  FixedFileTime(const FixedFileTime&) = delete;
  FixedFileTime& operator=(const FixedFileTime&) = delete;

  // The launcher's log file name of this process at that time, with `numbered` ".N".
  static std::string LauncherLog(const std::string& numbered = std::string()) {
    return "2019-09-23T10-15-30_" + std::to_string(Platform::GetCurrentProcessId()) + "_Launcher" + numbered + ".log";
  }
};

// Whatever already has the new log file's name, such as a link put there so that the
// log would overwrite the file it leads to, stays as it is: the log file is a new file
// under the next numbered name that is free.
TEST(FileLogger, ANameAlreadyTakenIsNeverWrittenThrough) {
  Testing::ScratchFolder folder;
  Testing::ScratchFolder elsewhere;
  const FixedFileTime time;
  const std::string target = elsewhere / "precious";
  Testing::WriteWholeFile(target, "precious");
  std::vector<std::string> links;
  for (const char* numbered : {"", ".1"}) {
    links.push_back(folder / FixedFileTime::LauncherLog(numbered));
    fs::create_symlink(target, links.back());
  }
  std::string path;
  {
    auto logger = Log::FileLogger::CreateWithLogSuffix(FolderOf(folder), "Launcher", 10, 1);
    path = logger->GetTarget().GetPath();
    Log::Write(Log::ERROR, Log::Channel::GEN, "into a file of its own");
  }
  EXPECT_EQ(Testing::ReadWholeFile(target), "precious");
  EXPECT_EQ(path, folder / FixedFileTime::LauncherLog(".2"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_NE(Testing::ReadWholeFile(path).find("into a file of its own"), std::string::npos);
  for (const std::string& link : links) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(fs::read_symlink(link), target) << link;
  }
}

// A link at the log folder's name, put there so that the clean-up would delete files
// where it leads, is not followed: those files stay, and no log file is made there.
TEST(FileLogger, ALinkAtTheLogFolderIsNeverFollowed) {
  Testing::ScratchFolder root;
  Testing::ScratchFolder elsewhere;
  for (int i = 0; i < 12; ++i) {
    Touch(elsewhere, "2019-01-" + std::to_string(10 + i) + "T00-00-00_1_Launcher.log", 1000 - i);
  }
  const std::vector<std::string> kept = NamesIn(elsewhere);
  fs::create_symlink(elsewhere.Path(), root.Path() / "Launcher");
  const std::string linked = FolderOf(root) + "Launcher/";
  Log::CleanupOldLogFiles(linked, "Launcher", ".log", 10, 1);
  EXPECT_EQ(NamesIn(elsewhere), kept);
  {
    auto logger = Log::FileLogger::CreateWithLogSuffix(linked, "Launcher", 10, 1);
    EXPECT_FALSE(logger->GetTarget().IsOpen());
  }
  EXPECT_EQ(NamesIn(elsewhere), kept);
  EXPECT_TRUE(fs::is_symlink(root.Path() / "Launcher"));
}

// Anything but a folder at the log folder's name (a link to a folder, one that leads
// nowhere, a file, a pipe) is moved aside whole to "Launcher.stale-XXXXXX", and a folder
// made in its place takes the log file; what a link led to stays as it was. A folder
// there is kept, and missing folders are made with those above them.
TEST(LogFolder, AStrayNameIsMovedAsideAndTheFolderMadeInItsPlace) {
  Testing::ScratchFolder elsewhere;
  for (int i = 0; i < 12; ++i) {
    Touch(elsewhere, "2019-01-" + std::to_string(10 + i) + "T00-00-00_1_Launcher.log", 1000 - i);
  }
  const std::vector<std::string> kept = NamesIn(elsewhere);
  const std::string away = elsewhere / "2019-01-10T00-00-00_1_Launcher.log";
  const struct {
    const char* what;
    std::function<void(const std::string& at)> plant;
    fs::file_type stray;  // none: nothing is moved aside
  } cases[] = {
      {"nothing, nor the folder above", [](const std::string&) {}, fs::file_type::none},
      {"a folder", [](const std::string& at) { fs::create_directories(at); }, fs::file_type::none},
      {"a link to a folder", [&](const std::string& at) { fs::create_directory_symlink(elsewhere.Path(), at); },
       fs::file_type::symlink},
      {"a link that leads nowhere", [&](const std::string& at) { fs::create_symlink(elsewhere / "none", at); },
       fs::file_type::symlink},
      {"a link to a file", [&](const std::string& at) { fs::create_symlink(away, at); }, fs::file_type::symlink},
      {"a file", [](const std::string& at) { Testing::WriteWholeFile(at, "x"); }, fs::file_type::regular},
      {"a pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, fs::file_type::fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::ScratchFolder root;
    const std::string at = root / "Logs/Launcher";
    if (c.stray != fs::file_type::none) fs::create_directories(root / "Logs");
    c.plant(at);
    const Log::LogFolderMade made = Log::MakeLogFolder(at + "/");
    ASSERT_FALSE(made.failure.HasMessage()) << made.failure.GetMessage();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
    if (c.stray == fs::file_type::none) {
      EXPECT_EQ(made.movedAside, "");
    } else {
      EXPECT_EQ(fs::path(made.movedAside).parent_path(), root / "Logs");
      const std::string name = fs::path(made.movedAside).filename().string();
      EXPECT_TRUE(name.starts_with("Launcher.stale-") && name.size() == 21) << name;
      EXPECT_EQ(fs::symlink_status(made.movedAside).type(), c.stray);
    }
    {
      auto logger = Log::FileLogger::CreateWithLogSuffix(at + "/", "Launcher", 10, 1);
      ASSERT_TRUE(logger->GetTarget().IsOpen());
      EXPECT_EQ(fs::path(logger->GetTarget().GetPath()).parent_path(), at);
    }
    EXPECT_EQ(NamesIn(elsewhere), kept);
    EXPECT_EQ(Testing::ReadWholeFile(away), "2019-01-10T00-00-00_1_Launcher.log");
  }
}

// What keeps the log folder from being made is a failure that names it: a file where a
// folder above it belongs, or a stray name that cannot be moved (here a file mounted at
// the folder's name), which is told apart, as it costs the program only its log file.
TEST(LogFolder, WhatCannotBeMadeOrMovedIsAFailureThatNamesIt) {
  Testing::ScratchFolder root;
  Testing::WriteWholeFile(root / "file", "x");
  const Log::LogFolderMade above = Log::MakeLogFolder(root / "file/Launcher");
  ASSERT_TRUE(above.failure.HasMessage());
  EXPECT_FALSE(above.strayStays);
  EXPECT_NE(std::string(above.failure.GetMessage()).find(root / "file"), std::string::npos)
      << above.failure.GetMessage();
  // The cause as the system names it.
  EXPECT_TRUE(std::string(above.failure.GetMessage()).ends_with(std::strerror(ENOTDIR))) << above.failure.GetMessage();

  const std::string at = root / "Logs/Launcher";
  fs::create_directories(root / "Logs");
  Testing::WriteWholeFile(at, "in the way");
  Testing::PrivateMounts mounts;
  if (!mounts.Bind(root / "file", at)) GTEST_SKIP() << mounts.Refusal();
  const Log::LogFolderMade stuck = Log::MakeLogFolder(at);
  ASSERT_TRUE(stuck.failure.HasMessage());
  EXPECT_TRUE(stuck.strayStays);
  EXPECT_EQ(stuck.movedAside, "");
  EXPECT_TRUE(std::string(stuck.failure.GetMessage()).starts_with("Failed to move " + at + ", which is no folder"))
      << stuck.failure.GetMessage();
  EXPECT_EQ(Testing::ReadWholeFile(at), "x");
}

// A folder at the log folder's name that this account may not write (another account's)
// is a folder all the same: it stays as it is, with what it holds, and no log file goes
// there, nor anywhere else. The folder is made as root's; the logger runs as another
// account.
TEST(LogFolder, AFolderThisAccountMayNotWriteIsKept) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "needs root to act as another account";
  Testing::ScratchFolder root;
  const std::string at = root / "Logs/Launcher";
  fs::create_directories(at);
  Testing::WriteWholeFile(at + "/2019-01-10T00-00-00_1_Launcher.log", "old");
  ASSERT_TRUE(Testing::OpenToEveryAccount(root.Path()));
  fs::permissions(root / "Logs", fs::perms(0777));
  fs::permissions(at, fs::perms(0700));
  // No assertion can be made in the child: its exit code says what it met.
  const int outcome = Testing::RunAsStranger([&] {
    const Log::LogFolderMade made = Log::MakeLogFolder(at);
    if (made.failure.HasMessage() || !made.movedAside.empty()) return 1;
    auto logger = Log::FileLogger::CreateWithLogSuffix(at + "/", "Launcher", 10, 1);
    return logger->GetTarget().IsOpen() ? 2 : 0;
  });
  EXPECT_EQ(outcome, 0);
  std::vector<std::string> inLogs;
  for (const auto& entry : fs::directory_iterator(root / "Logs")) inLogs.push_back(entry.path().filename().string());
  EXPECT_EQ(inLogs, std::vector<std::string>{"Launcher"});
  EXPECT_EQ(Testing::ReadWholeFile(at + "/2019-01-10T00-00-00_1_Launcher.log"), "old");
}

// The log folder's path is one a user names (base/platform/TrustedPath.h): through
// another account's link in a folder every account may write, which leads to a private
// folder of this account's, nothing is made there, below the link or further down, and
// the failure names the link; through this account's own link in a folder only it may
// write, the log folder is made where the link leads.
TEST(LogFolder, ALogFolderNamedThroughAnotherAccountsLinkIsNotMade) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "another account's link needs root";
  Testing::ScratchFolder root;
  ASSERT_EQ(::chmod(root.Path().c_str(), 0711), 0);
  const std::string target = root / "private";
  const std::string own = root / "own";
  for (const std::string& made : {target, own, root / "own-target"}) {
    ASSERT_TRUE(fs::create_directory(made));
    ASSERT_EQ(::chmod(made.c_str(), made == own ? 0755 : 0700), 0);
  }
  const std::string strangers = Testing::StrangersLinkInAnOpenFolder(root / "open", target);
  ASSERT_FALSE(strangers.empty()) << "no link of another account's in a folder others may write";
  fs::create_directory_symlink(root / "own-target", own + "/link");
  const struct {
    std::string folder;
    std::string made;  // where the log folder stands then; empty: nowhere
  } cases[] = {
      {strangers + "/Launcher", ""},
      {strangers + "/Logs/Launcher", ""},
      {own + "/link/Logs/Launcher", root / "own-target/Logs/Launcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const Log::LogFolderMade made = Log::MakeLogFolder(c.folder);
    if (!c.made.empty()) {
      EXPECT_FALSE(made.failure.HasMessage()) << made.failure.GetMessage();
      EXPECT_TRUE(fs::is_directory(c.made));
      continue;
    }
    ASSERT_TRUE(made.failure.HasMessage());
    EXPECT_FALSE(made.strayStays);
    EXPECT_NE(std::string(made.failure.GetMessage()).find(strangers + " is a link of "), std::string::npos)
        << made.failure.GetMessage();
    EXPECT_TRUE(fs::is_empty(target)) << "made through the link";
  }
}

}  // namespace
}  // namespace Vell

namespace Vell {
namespace {

// Lines logged while the writer is busy with an earlier batch must not be lost when the
// target closes right after them.
TEST(AsyncFileLogTarget, ClosingRightAfterABurstKeepsEveryLine) {
  Testing::ScratchFolder folder;
  Log::AddLoggerReference();
  Log::SetLevel(Log::OKAY);
  for (int round = 0; round < 5; ++round) {
    AsyncFileLogTarget target;
    LogTargetSettings logSettings;
    logSettings.level = Log::OKAY;
    logSettings.pattern = "#M";
    FileLogTargetSettings fileSettings;
    fileSettings.path = FolderOf(folder) + "burst" + std::to_string(round) + ".log";
    target.Open(logSettings, fileSettings, AsyncFileLogTargetSettings{1000, 100});
    // Long lines keep the writer busy with each batch.
    const std::string padding(4000, '.');
    for (int i = 0; i < 500; ++i) {
      Log::Write(Log::ERROR, Log::Channel::NET, "%s line %d", padding.c_str(), i);
    }
    target.Close();
    const std::vector<std::string> lines = Lines(Testing::ReadWholeFile(target.GetPath()));
    ASSERT_EQ(lines.size(), 501u) << "round " << round;
    EXPECT_EQ(lines.back(), padding + " line 499");
  }
  Log::ReleaseLogger();
}

}  // namespace
}  // namespace Vell
