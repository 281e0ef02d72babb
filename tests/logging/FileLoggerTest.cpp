#include "logging/FileLogger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/CurrentProcess.h"
#include "logging/Log.h"
#include "tests/logging/TextShape.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() /
            ("vell-log-" + std::to_string(Platform::GetCurrentProcessId()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  // With a trailing '/', as the file logger takes folders.
  std::string Folder() const { return path_.string() + "/"; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // A file whose last write lies `ageSeconds` in the past.
  void Touch(const std::string& name, int ageSeconds) const {
    std::ofstream(path_ / name) << name;
    fs::last_write_time(path_ / name,
                        fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  }

 private:
  fs::path path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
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
    if (ReadFile(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(FileLogger, NamesTheFileAndWritesTheFirstLine) {
  TempFolder folder;
  std::string path;
  {
    auto logger = Log::FileLogger::CreateWithLogSuffix(folder.Folder(), "Launcher", 10, 1);
    path = logger->GetTarget().GetPath();
    EXPECT_STREQ(logger->GetTarget().GetName(), fs::path(path).filename().c_str());
    Log::SetLevel(Log::OKAY);  // as the launcher does; the file takes every level
    Log::Write(Log::OKAY, Log::Channel::GEN, "an okay line on %s", "GEN");
    Log::Write(Log::WARN, Log::Channel::XTR, "muted by the logger");
  }
  const std::string name = fs::path(path).filename().string();
  const std::string pid = std::to_string(Platform::GetCurrentProcessId());
  EXPECT_TRUE(HasShape(name, "####-##-##T##-##-##_" + pid + "_Launcher.log")) << name;
  EXPECT_EQ(folder.Names(), std::vector<std::string>{name});

  const std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(path);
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
    fileSettings.path = folder_.Folder() + "slow.log";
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

  TempFolder folder_;
  AsyncFileLogTarget target_;
  std::string path_;
};

TEST_F(SlowWriter, ErrorLinesAreWrittenWithoutWaitingForTheInterval) {
  Log::Write(Log::WARN, Log::Channel::NET, "a warning waits");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadFile(path_).find("a warning waits"), std::string::npos);
  Log::Write(Log::ERROR, Log::Channel::NET, "an error goes at once");
  EXPECT_TRUE(EventuallyContains(path_, "an error goes at once", std::chrono::seconds(10)));
  // In order, the waiting warning first.
  const std::string text = ReadFile(path_);
  EXPECT_LT(text.find("a warning waits"), text.find("an error goes at once"));
}

TEST_F(SlowWriter, AHundredQueuedLinesWakeTheWriter) {
  for (int i = 0; i < 99; ++i) Log::Write(Log::WARN, Log::Channel::NET, "line %d", i);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadFile(path_).find("line 0\n"), std::string::npos);
  Log::Write(Log::WARN, Log::Channel::NET, "line %d", 99);
  EXPECT_TRUE(EventuallyContains(path_, "line 99\n", std::chrono::seconds(10)));
}

TEST_F(SlowWriter, ClosingWritesWhatIsQueued) {
  for (int i = 0; i < 50; ++i) Log::Write(Log::OKAY, Log::Channel::GEN, "queued %d", i);
  target_.Close();
  EXPECT_FALSE(target_.IsAttached());
  const std::vector<std::string> lines = Lines(ReadFile(path_));
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines[1], "  OKAY| queued 0");
  EXPECT_EQ(lines[50], "  OKAY| queued 49");
}

TEST(FileLogger, DeletesTheOldestFilesBeyondTheKeptNumber) {
  TempFolder folder;
  std::set<std::string> old;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "2019-01-" + std::to_string(10 + i) + "T00-00-00_1_Launcher.log";
    folder.Touch(name, 1000 - i);  // the first is the oldest
    old.insert(name);
  }
  folder.Touch("2018-12-31T00-00-00_1_Launcher.3.log", 2000);  // numbered: the oldest of all
  folder.Touch("Launcher_notes.log", 5000);                   // not the prefix before ".log"
  folder.Touch("Launcher.txt", 5000);                          // another suffix
  { auto logger = Log::FileLogger::CreateWithLogSuffix(folder.Folder(), "Launcher", 10, 1); }

  const std::vector<std::string> names = folder.Names();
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

TEST(FileLogger, FilesOfTheSameMillisecondAreAllCleanedUp) {
  TempFolder folder;
  folder.Touch("a_Agent.log", 100);
  folder.Touch("b_Agent.log", 100);
  fs::last_write_time(folder.Folder() + "b_Agent.log",
                      fs::last_write_time(folder.Folder() + "a_Agent.log"));
  Log::CleanupOldLogFiles(folder.Folder(), "Agent", ".log", 1, 1);
  EXPECT_TRUE(folder.Names().empty());
}

TEST(FileLogger, MissingFolderOrUnopenableFileIsSilent) {
  TempFolder folder;
  Log::CleanupOldLogFiles(folder.Folder() + "missing/", "Launcher", ".log", 1, 1);
  ::testing::internal::CaptureStderr();
  {
    auto logger =
        Log::FileLogger::CreateWithLogSuffix(folder.Folder() + "missing/", "Launcher", 10, 1);
    EXPECT_FALSE(logger->GetTarget().IsAttached());
    Log::Write(Log::OKAY, Log::Channel::GEN, "goes nowhere");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(folder.Names().empty());
}

}  // namespace
}  // namespace Vell

namespace Vell {
namespace {

// Lines logged while the writer is busy with an earlier batch must not be lost when the
// target closes right after them.
TEST(AsyncFileLogTarget, ClosingRightAfterABurstKeepsEveryLine) {
  TempFolder folder;
  Log::AddLoggerReference();
  Log::SetLevel(Log::OKAY);
  for (int round = 0; round < 5; ++round) {
    AsyncFileLogTarget target;
    LogTargetSettings logSettings;
    logSettings.level = Log::OKAY;
    logSettings.pattern = "#M";
    FileLogTargetSettings fileSettings;
    fileSettings.path = folder.Folder() + "burst" + std::to_string(round) + ".log";
    target.Open(logSettings, fileSettings, AsyncFileLogTargetSettings{1000, 100});
    // Long lines keep the writer busy with each batch.
    const std::string padding(4000, '.');
    for (int i = 0; i < 500; ++i) {
      Log::Write(Log::ERROR, Log::Channel::NET, "%s line %d", padding.c_str(), i);
    }
    target.Close();
    const std::vector<std::string> lines = Lines(ReadFile(target.GetPath()));
    ASSERT_EQ(lines.size(), 501u) << "round " << round;
    EXPECT_EQ(lines.back(), padding + " line 499");
  }
  Log::ReleaseLogger();
}

}  // namespace
}  // namespace Vell
