// Third-party dependency jobs against a real nginx on 127.0.0.1 that serves a small
// installer program signed by the build's signer, the same program unsigned, signed by a
// stranger, or slowly: what runs, what is refused before it runs, and the statuses and
// folders each job leaves.
#include "agent/ThirdPartyDependencyJob.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/OpenSslUtilities.h"
#include "tests/support/CodeSigningFixtures.h"
#include "tests/support/NginxServer.h"
#include "tests/support/OtherAccount.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;

class ThirdPartyDependencyJobTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto nginx = Testing::NginxServer::Start({"location /slow/ { limit_rate 8k; }"});
    ASSERT_TRUE(nginx.Succeeded()) << nginx.GetFailure().GetMessage();
    nginx_ = nginx.TakeValue().release();
    const std::string program = Testing::ReadFileBytes(VELL_TEST_INSTALLER);
    installerBytes_ = new std::string(program);
    const Testing::FileSigner signer = Testing::LoadSigner(VELL_BUILD_SIGNER_CERTIFICATE, VELL_BUILD_SIGNER_KEY);
    const std::string signature = Testing::SignDetached(program, signer.certificate.get(), signer.key.get());
    ASSERT_FALSE(signature.empty());
    nginx_->WriteFile("signed/setup", program);
    nginx_->WriteFile("signed/setup.sig", signature);
    nginx_->WriteFile("unsigned/setup", program);
    Testing::TestCertificateAuthority stranger("Stranger");
    const Testing::IssuedCertificate strangerSigner = stranger.IssueCodeSigningCertificate("Stranger Signer");
    nginx_->WriteFile("stranger/setup", program);
    nginx_->WriteFile("stranger/setup.sig", Testing::SignDetached(program, strangerSigner.certificate.get(),
                                                                  strangerSigner.key.get()));
    nginx_->WriteFile("slow/setup", std::string(512 * 1024, 'x'));
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete installerBytes_;
    installerBytes_ = nullptr;
  }

  ThirdPartyDependencyJobTest() {
    options_.trustedCertificates = {nginx_->CaCertificate()};
    options_.downloader.retryInitialDelay = 0.01;
    options_.downloader.retryMaxDelay = 0.02;
  }

  // `alsoTell` hears every status too, on the thread that reports it.
  std::unique_ptr<ThirdPartyDependencyJob> MakeJob(
      const std::string& url, std::vector<std::string> arguments,
      std::function<void(const ThirdPartyDependencyStatus&)> alsoTell = nullptr) {
    AgentQueuedRequest request;
    request.id = "request-1";
    request.name = "Tools";
    request.arguments = std::move(arguments);
    request.downloadRoot = folder_.Path("data");
    request.url = url;
    request.statusCallback = [this, alsoTell](const ThirdPartyDependencyStatus& status) {
      if (alsoTell) alsoTell(status);
      std::lock_guard<std::mutex> hold(mutex_);
      statuses_.push_back(status);
    };
    return MakeThirdPartyDependencyJob(request, options_);
  }
  std::vector<ThirdPartyDependencyStatus> Statuses() {
    std::lock_guard<std::mutex> hold(mutex_);
    return statuses_;
  }
  std::string Record() const { return Testing::ReadFileBytes(record_); }
  std::string DownloadFolder() const { return folder_.Path("data/Tools"); }

  // Waits until `condition` holds; false after a minute, which only a broken run reaches.
  template <typename Condition>
  bool WaitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }

  static Testing::NginxServer* nginx_;
  static std::string* installerBytes_;
  Testing::ScopedTemporaryFolder folder_{"agent-job"};
  const std::string record_ = folder_.Path("record.txt");
  ThirdPartyDependencyJobOptions options_;
  std::mutex mutex_;
  std::vector<ThirdPartyDependencyStatus> statuses_;
};

Testing::NginxServer* ThirdPartyDependencyJobTest::nginx_ = nullptr;
std::string* ThirdPartyDependencyJobTest::installerBytes_ = nullptr;

TEST_F(ThirdPartyDependencyJobTest, ASignedInstallerRunsInItsFolderAndItsStepsAreReported) {
  auto job = MakeJob(nginx_->HttpsUrl("/signed/setup"), {record_, "/quiet", "a b"});
  auto result = job->Run();
  ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
  EXPECT_EQ(Record(), "ran " + DownloadFolder() + "\n/quiet\na b\n");
  EXPECT_FALSE(fs::exists(DownloadFolder())) << "removed once installed";

  const std::vector<ThirdPartyDependencyStatus> statuses = Statuses();
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses.front().phase, kDependencyDownload);
  ASSERT_TRUE(statuses.front().download.has_value());
  EXPECT_EQ(statuses.front().download->downloadedBytes, 0u);
  EXPECT_EQ(statuses.front().download->bytesToDownload, 100u);
  const ThirdPartyDependencyStatus& received = statuses[statuses.size() - 4];
  EXPECT_EQ(received.phase, kDependencyDownload);
  EXPECT_EQ(received.download->downloadedBytes, installerBytes_->size());
  EXPECT_EQ(received.download->bytesToDownload, 0u);
  EXPECT_DOUBLE_EQ(received.progress, 90.0);
  EXPECT_EQ(statuses[statuses.size() - 3].phase, kDependencyInstall);
  EXPECT_DOUBLE_EQ(statuses[statuses.size() - 3].progress, 90.0);
  const std::vector<uint8_t> digest = Sha256(installerBytes_->data(), installerBytes_->size());
  EXPECT_EQ(statuses[statuses.size() - 2].hash, std::optional<std::string>(BytesToHex(digest)));
  const ThirdPartyDependencyStatus& last = statuses.back();
  EXPECT_EQ(last.phase, kDependencySucceeded);
  EXPECT_DOUBLE_EQ(last.progress, 100.0);
  EXPECT_EQ(last.id, "request-1");
  EXPECT_EQ(last.dependency, "Tools");
  EXPECT_EQ(last.arguments, (std::optional<std::vector<std::string>>({record_, "/quiet", "a b"})));
  EXPECT_FALSE(last.error.has_value());
}

// The download folder lies in the data folder, which the shared group may write: what
// stands at its name is cleared without reaching through a link, and blocks nothing.
TEST_F(ThirdPartyDependencyJobTest, WhateverStandsAtTheDownloadFolderGoesWithoutReachingThroughALink) {
  const std::string outside = folder_.Path("outside");
  const std::string kept = outside + "/kept";
  struct Case {
    const char* name;
    std::function<void(const std::string& at)> plant;
  };
  const Case cases[] = {
      {"a link that leads nowhere", [&](const std::string& at) { fs::create_directory_symlink(folder_.Path("gone"), at); }},
      {"a link to another folder", [&](const std::string& at) { fs::create_directory_symlink(outside, at); }},
      {"a file", [](const std::string& at) { Testing::WriteFileBytes(at, "x"); }},
      {"a folder holding a link to another folder",
       [&](const std::string& at) {
         fs::create_directories(at);
         fs::create_directory_symlink(outside, at + "/" + kInstallerFileName);
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    fs::create_directories(outside);
    Testing::WriteFileBytes(kept, "kept");
    fs::create_directories(folder_.Path("data"));
    test.plant(DownloadFolder());
    auto result = MakeJob(nginx_->HttpsUrl("/signed/setup"), {record_})->Run();
    EXPECT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    EXPECT_EQ(Testing::ReadFileBytes(kept), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(DownloadFolder())));
    EXPECT_FALSE(fs::exists(folder_.Path("gone"))) << "nothing is made where a link leads";
  }
}

// The data folder is the shared group's to write, the job runs as root: a member who puts
// a link to a folder of root's at the download folder's name, before the job or once the
// job has made its folder, leads nothing of root's behind it. The job writes, checks and
// runs its installer in the folder it made, wherever that has gone.
TEST_F(ThirdPartyDependencyJobTest, ALinkAMemberPutsAtTheDownloadFolderLeadsNoWriteBehindIt) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_TRUE(Testing::OpenToEveryAccount(folder_.Path()));
  const std::string data = folder_.Path("data");
  const std::string secret = folder_.Path("private");
  const std::string moved = DownloadFolder() + ".moved";
  // As the member: the folder (when there) renamed away, and the link put at its name.
  const auto swap = [&] {
    return Testing::RunAsStranger([&] {
      (void)::rename(DownloadFolder().c_str(), moved.c_str());
      return ::symlink(secret.c_str(), DownloadFolder().c_str()) == 0 ? 0 : 1;
    });
  };
  const struct {
    const char* when;
    bool duringTheJob;
  } cases[] = {{"before the job", false}, {"once the folder is made", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    fs::remove_all(data);
    fs::remove_all(secret);
    fs::remove(record_);
    fs::create_directories(data);
    fs::permissions(data, fs::perms::all);  // no sticky bit: members rename what is there
    fs::create_directories(secret);
    fs::permissions(secret, fs::perms::owner_all);
    Testing::WriteFileBytes(secret + "/kept", "kept");
    if (!c.duringTheJob) {
      ASSERT_EQ(swap(), 0);
    }
    // The first Download status comes once the folder is made, before anything is written.
    std::atomic<int> swapped{-1};
    auto job = MakeJob(nginx_->HttpsUrl("/signed/setup"), {record_}, [&](const ThirdPartyDependencyStatus& status) {
      // Progress reports later come from the download's thread, once this one has swapped.
      if (c.duringTheJob && status.phase == kDependencyDownload && swapped.load() == -1) swapped = swap();
    });
    auto result = job->Run();
    EXPECT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    if (c.duringTheJob) {
      EXPECT_EQ(swapped.load(), 0);
    }

    std::vector<std::string> inSecret;
    for (const auto& entry : fs::directory_iterator(secret)) inSecret.push_back(entry.path().filename());
    EXPECT_EQ(inSecret, std::vector<std::string>{"kept"}) << "nothing written behind the link";
    EXPECT_EQ(Testing::ReadFileBytes(secret + "/kept"), "kept");
    struct stat info {};
    ASSERT_EQ(::stat(secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(Record(), "ran " + (c.duringTheJob ? moved : DownloadFolder()) + "\n") << "run in the folder it made";
    if (c.duringTheJob) {
      EXPECT_TRUE(fs::is_symlink(DownloadFolder())) << "the member's link is left alone";
      EXPECT_TRUE(fs::exists(moved + "/" + kInstallerFileName)) << "written where the job's folder went";
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(DownloadFolder())));
    }
  }
}

TEST_F(ThirdPartyDependencyJobTest, FailuresEndTheJobWithTheirStepsAndNothingUncheckedRuns) {
  struct Case {
    const char* path;  // on nginx; a full URL when it has a scheme
    const char* exitArgument;
    const char* error;  // the beginning of the reported error
    bool runs;
  };
  const Case cases[] = {
      {"/signed/setup", "--exit=67", "Unable to run installation: Process exited with non-zero exit code 67", true},
      {"/unsigned/setup", "", "Failed verifying installer signature: Code signing (", false},
      {"/stranger/setup", "", "Failed verifying installer signature: Code signing (", false},
      {"/missing/setup", "", "Failed to download and save file: Failed to download file", false},
      {"/signed/", "", "Failed to download and save file: The URL names no file", false},
      {"http://127.0.0.1/signed/setup", "", "Failed to download and save file: Only https URLs are downloaded", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    statuses_.clear();
    fs::remove(record_);
    const std::string path = test.path;
    const std::string url = path.find("://") == std::string::npos ? nginx_->HttpsUrl(path) : path;
    std::vector<std::string> arguments = {record_};
    if (*test.exitArgument != '\0') arguments.push_back(test.exitArgument);
    EXPECT_TRUE(MakeJob(url, arguments)->Run().Failed());
    const ThirdPartyDependencyStatus last = Statuses().back();
    EXPECT_EQ(last.phase, kDependencyFailed);
    ASSERT_TRUE(last.error.has_value());
    EXPECT_EQ(last.error->rfind(test.error, 0), 0u) << *last.error;
    EXPECT_EQ(fs::exists(record_), test.runs);
    EXPECT_FALSE(fs::exists(DownloadFolder()));
  }
}

// An installer that does not end holds the agent's worker no longer than its time.
TEST_F(ThirdPartyDependencyJobTest, AnInstallerThatRunsPastItsTimeIsStoppedAndFailsTheJob) {
  options_.installerTimeout = std::chrono::milliseconds(300);
  auto job = MakeJob(nginx_->HttpsUrl("/signed/setup"), {record_, "--sleep=600"});
  const auto start = std::chrono::steady_clock::now();
  auto result = job->Run();
  // Far short of the ten minutes the installer would run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  ASSERT_TRUE(result.Failed());
  EXPECT_TRUE(fs::exists(record_)) << "the installer ran";
  const ThirdPartyDependencyStatus last = Statuses().back();
  EXPECT_EQ(last.phase, kDependencyFailed);
  EXPECT_EQ(last.error.value_or(""), "Unable to run installation: The installer did not end within 300 ms and was stopped");
  EXPECT_FALSE(fs::exists(DownloadFolder()));
}

TEST_F(ThirdPartyDependencyJobTest, ACancelEndsTheDownloadOrTheRunningInstallerAsCancelled) {
  // During the download, which nginx sends slowly.
  auto downloading = MakeJob(nginx_->HttpsUrl("/slow/setup"), {record_});
  std::thread cancelDownload([&] {
    EXPECT_TRUE(WaitFor([&] {
      for (const ThirdPartyDependencyStatus& status : Statuses()) {
        if (status.download.has_value() && status.download->downloadedBytes > 0) return true;
      }
      return false;
    }));
    downloading->Cancel(std::string("another-request"));
    downloading->Cancel(std::nullopt);
  });
  EXPECT_TRUE(downloading->Run().Failed());
  cancelDownload.join();
  EXPECT_EQ(Statuses().back().phase, kDependencyCancelled);
  EXPECT_FALSE(fs::exists(DownloadFolder()));

  // During the install: the installer is ended at once.
  statuses_.clear();
  auto installing = MakeJob(nginx_->HttpsUrl("/signed/setup"), {record_, "--sleep=60"});
  std::thread cancelInstall([&] {
    EXPECT_TRUE(WaitFor([&] { return fs::exists(record_); }));
    installing->Cancel(std::string("request-1"));
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(installing->Run().Succeeded()) << "a killed installer reads exit code 0";
  cancelInstall.join();
  // Half the minute the installer would run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(Statuses().back().phase, kDependencyCancelled);
}

}  // namespace
}  // namespace Vell
