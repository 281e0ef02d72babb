// The request worker with fake jobs: one job at a time in arrival order under a lock
// file per dependency, a held lock passed over without spinning and its wait said once,
// cancels of queued and running requests, and a stop that cancels the running job and
// drops the queue.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/AgentRequestWorker.h"
#include "base/Paths.h"
#include "base/platform/FileFunctions.h"
#include "base/platform/FileLockByPath.h"
#include "base/platform/CurrentProcess.h"
#include "tests/agent/FakeJobs.h"
#include "tests/base/ScratchFolder.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThreadCpuTime.h"

namespace Vell {
namespace {

class AgentRequestWorkerTest : public testing::Test {
 protected:
  AgentQueuedRequest Request(const std::string& id, const std::string& name) {
    AgentQueuedRequest request;
    request.id = id;
    request.name = name;
    request.downloadRoot = folder_.Path("data");
    request.statusCallback = [this](const ThirdPartyDependencyStatus& status) {
      std::lock_guard<std::mutex> hold(statusMutex_);
      statuses_[status.id].push_back(status.phase);
    };
    return request;
  }
  std::vector<ThirdPartyDependencyStatusPhase> Statuses(const std::string& id) {
    std::lock_guard<std::mutex> hold(statusMutex_);
    return statuses_[id];
  }
  std::string LockFile(const std::string& name) { return Paths::Join(folder_.Path("data"), name + ".lockfile"); }

  Testing::ScopedTemporaryFolder folder_{"agent-worker"};
  Testing::JobBoard board_;
  std::mutex statusMutex_;
  std::map<std::string, std::vector<ThirdPartyDependencyStatusPhase>> statuses_;
};

TEST_F(AgentRequestWorkerTest, RequestsRunOneAtATimeInArrivalOrderUnderTheirLockFiles) {
  AgentRequestWorker worker(board_.Factory());
  worker.Enqueue(Request("a", "Alpha"));
  worker.Enqueue(Request("b", "Beta"));
  worker.Enqueue(Request("c", "Alpha"));
  ASSERT_TRUE(board_.WaitStarted("a"));
  EXPECT_TRUE(FileSystem::Exists(LockFile("Alpha").c_str())) << "held while the job runs";
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(board_.WaitStarted(id)) << id;
    board_.Release(id);
    ASSERT_TRUE(board_.WaitFinished(id)) << id;
  }
  board_.Read([](const Testing::JobBoard& board) {
    EXPECT_EQ(board.started, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(board.mostRunning, 1);
    return 0;
  });
  EXPECT_EQ(Statuses("b"), (std::vector<ThirdPartyDependencyStatusPhase>{kDependencyDownload, kDependencySucceeded}));
  // The lock goes, with its file, once the job has ended.
  for (int i = 0; i < 200 && FileSystem::Exists(LockFile("Alpha").c_str()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(FileSystem::Exists(LockFile("Alpha").c_str()));
}

TEST_F(AgentRequestWorkerTest, CancelsReachTheQueuedRequestOrTheRunningJob) {
  AgentRequestWorker worker(board_.Factory());
  worker.Enqueue(Request("run", "One"));
  ASSERT_TRUE(board_.WaitStarted("run"));
  worker.Enqueue(Request("wait", "Two"));

  worker.Cancel("wait");
  EXPECT_EQ(Statuses("wait"), std::vector<ThirdPartyDependencyStatusPhase>{kDependencyCancelled})
      << "reported at once, on the caller's thread";
  worker.Cancel("nobody");
  worker.Cancel("run");
  ASSERT_TRUE(board_.WaitFinished("run"));
  EXPECT_EQ(Statuses("run"), (std::vector<ThirdPartyDependencyStatusPhase>{kDependencyDownload, kDependencyCancelled}));
  board_.Read([](const Testing::JobBoard& board) {
    // Every cancel reaches the running job with its id, the one that enqueuing makes for
    // a request of the same id first included; the job heeds only its own.
    EXPECT_EQ(board.cancels.at("run"), (std::vector<std::optional<std::string>>{
                                           std::string("wait"), std::string("wait"), std::string("nobody"),
                                           std::string("run")}));
    EXPECT_FALSE(board.HasStarted("wait"));
    return 0;
  });
}

TEST_F(AgentRequestWorkerTest, ALockHeldElsewhereLetsLaterRequestsGoFirstWithoutSpinning) {
  ASSERT_TRUE(FileSystem::CreateDirectories(folder_.Path("data")));
  std::unique_ptr<FileLock> elsewhere = FileLockAtPath::TryLockExclusive(LockFile("Busy").c_str());
  ASSERT_NE(elsewhere, nullptr);
  Testing::LogLines log;
  AgentRequestWorker worker(board_.Factory());
  worker.Enqueue(Request("busy", "Busy"));
  worker.Enqueue(Request("free", "Free"));
  ASSERT_TRUE(board_.WaitStarted("free"));
  board_.Release("free");
  ASSERT_TRUE(board_.WaitFinished("free"));

  // Only the locked request is left: the worker looks again every 100 ms, it does not
  // spin. What its own thread uses is counted, so a busy machine only makes it less.
  const std::chrono::milliseconds before = Testing::ThreadCpuTime("AgentRequests");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(Testing::ThreadCpuTime("AgentRequests") - before, std::chrono::milliseconds(150));
  EXPECT_FALSE(board_.Read([](const Testing::JobBoard& board) { return board.HasStarted("busy"); }));
  // The wait is said once, with the lock file and its holder (this test's process).
  std::vector<std::string> said;
  for (const Testing::LogLines::Line& line : log.Lines()) {
    if (line.level == Log::WARN && line.message.find("request busy") != std::string::npos) said.push_back(line.message);
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("waits for the lock file '" + LockFile("Busy") + "', held by process " +
                         std::to_string(Platform::GetCurrentProcessId())),
            std::string::npos)
      << said[0];

  elsewhere.reset();
  ASSERT_TRUE(board_.WaitStarted("busy"));
  board_.Release("busy");
  ASSERT_TRUE(board_.WaitFinished("busy"));
}

// The download root lies in the data folder, which the shared group may write: what stands
// at a lock file's name and cannot be a held lock is moved aside, never followed, and the
// request runs all the same.
TEST_F(AgentRequestWorkerTest, AStrayThingAtALockFilesNameIsMovedAsideAndBlocksNothing) {
  namespace fs = std::filesystem;
  const std::string elsewhere = folder_.Path("elsewhere");
  const std::string nowhere = folder_.Path("nowhere");
  const struct {
    const char* what;
    std::function<void(const std::string& at)> plant;
  } cases[] = {
      {"a link to another file", [&](const std::string& at) { fs::create_symlink(elsewhere + "/target", at); }},
      {"a link that leads nowhere", [&](const std::string& at) { fs::create_symlink(nowhere, at); }},
      {"a folder", [](const std::string& at) { fs::create_directories(at + "/inner"); }},
  };
  fs::create_directories(folder_.Path("data"));
  fs::create_directories(elsewhere);
  Testing::WriteWholeFile(elsewhere + "/target", "kept");
  AgentRequestWorker worker(board_.Factory());
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "request-" + std::to_string(++number);
    const std::string name = "Dependency" + std::to_string(number);
    c.plant(LockFile(name));
    worker.Enqueue(Request(id, name));
    ASSERT_TRUE(board_.WaitStarted(id));
    board_.Release(id);
    ASSERT_TRUE(board_.WaitFinished(id));
    EXPECT_EQ(Testing::ReadWholeFile(elsewhere + "/target"), "kept");
    EXPECT_FALSE(fs::exists(nowhere));
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(folder_.Path("data"))) {
      aside += entry.path().filename().string().rfind(name + ".lockfile.stale-", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(aside, 1);
  }
}

TEST_F(AgentRequestWorkerTest, DestroyingTheWorkerCancelsTheRunningJobAndDropsTheQueue) {
  {
    AgentRequestWorker worker(board_.Factory());
    worker.Enqueue(Request("run", "One"));
    ASSERT_TRUE(board_.WaitStarted("run"));
    worker.Enqueue(Request("queued", "Two"));
  }
  board_.Read([](const Testing::JobBoard& board) {
    EXPECT_EQ(board.cancels.at("run"),
              (std::vector<std::optional<std::string>>{std::string("queued"), std::nullopt}));
    EXPECT_EQ(board.finished.count("run"), 1u) << "joined after the job ended";
    EXPECT_FALSE(board.HasStarted("queued"));
    return 0;
  });
  EXPECT_TRUE(Statuses("queued").empty()) << "dropped without a status";
}

}  // namespace
}  // namespace Vell
