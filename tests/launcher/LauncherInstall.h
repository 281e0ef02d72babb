// A launcher installed in a scratch folder for tests that run it as a real process: the
// built executable and the signed demo component in "<scratch>/Launcher Folder", the
// system's application-data folders pointed into the scratch folder, and the component's
// report file (democlient/Corvane.c) read back.
//
// The installation is current: a configuration service of the test's own (which Run and
// Start name with --client-config-url, the last option before any "--") names the
// release that the installation's ".ok" seal records, a release without files whose
// signed manifest lies beside the patch database, which knows no file: every file is one
// that verification tolerates. A start thus goes through the window (headless) and the
// self-update check and hands over to the component.
//
// The environment is changed for the life of the object (the process's folders, the
// headless window and the report file), so tests that use it must not start threads
// that read the environment.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "launcher/InstallMetadata.h"
#include "patching/formats/PatchDatabase.h"
#include "tests/launcher/LauncherReleases.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CodeSigningFixtures.h"
#include "tests/support/ScriptedHttpServer.h"

namespace Vell::Testing {

inline constexpr char kLauncherExecutable[] = VELL_LAUNCHER_EXECUTABLE;
inline constexpr char kDemoComponent[] = VELL_DEMO_COMPONENT;

class LauncherInstall {
 public:
  LauncherInstall()
      : app_(scratch_.Path() / "Launcher Folder"),
        local_("VELL_SHELL_FOLDER_LOCAL_APPDATA", (scratch_.Path() / "local").string()),
        common_("VELL_SHELL_FOLDER_COMMON_APPDATA", (scratch_.Path() / "common").string()),
        report_("CORVANE_REPORT_FILE", (scratch_.Path() / "report.txt").string()),
        headless_("VELL_UI_HEADLESS", "1"),
        configuration_([this](const ScriptedHttpServer::Request&) {
          ScriptedHttpServer::Reply reply;
          reply.bytes = ScriptedHttpServer::Response(200, {"Content-Type: application/json"}, Answer());
          return reply;
        }) {
    std::filesystem::create_directories(app_);
    // A link where the file system allows it: the executable is large.
    std::error_code linked;
    std::filesystem::create_hard_link(kLauncherExecutable, Executable(), linked);
    if (linked) std::filesystem::copy_file(kLauncherExecutable, Executable());
    std::filesystem::copy_file(kDemoComponent, Component());
    std::filesystem::copy_file(std::string(kDemoComponent) + ".sig", Component() + ".sig");

    const InstallMetadataPaths metadata = GetInstallMetadataPaths(DataRoot(), app_.string());
    std::filesystem::create_directories(metadata.folder);
    const std::string release = WriteRelease(Scratch("installed-release"), "empty", {}, BuildReleaseKey());
    std::filesystem::copy_file(Scratch("installed-release/" + release), metadata.base + ".manifest");
    currentManifestUrl_ = "http://127.0.0.1:9/releases/" + release;
    EXPECT_TRUE(WriteInstallMetadataUrl(InstallMetadataFile(metadata.base + ".ok"), currentManifestUrl_, {}).Succeeded());
    EXPECT_TRUE(PatchDatabase::OpenForWriting(PatchDatabase::Options(), metadata.base + ".db", false).Succeeded());
  }

  std::string Executable() const { return (app_ / "VellClientServices").string(); }
  std::string Component() const { return (app_ / "Corvane.so").string(); }
  std::string Scratch(const std::string& name) const { return (scratch_.Path() / name).string(); }
  std::string UserDataRoot() const { return (scratch_.Path() / "local" / "Vell Games" / "Launcher Folder").string(); }
  std::string ConfigRoot() const { return UserDataRoot() + "/Config"; }
  std::string DataRoot() const { return (scratch_.Path() / "common" / "Vell Games" / "Metadata").string(); }
  // The --client-config-url option that Run and Start add.
  std::string ConfigurationOption() const { return "--client-config-url=" + configuration_.Url(""); }
  const ScriptedHttpServer& Configuration() const { return configuration_; }
  // From now on the configuration service names the release of `manifestUrl`.
  void SetCurrentRelease(const std::string& manifestUrl) {
    std::lock_guard<std::mutex> hold(answerMutex_);
    currentManifestUrl_ = manifestUrl;
  }

  // Runs the launcher to its end; its exit code, or -1 when it did not end in time.
  int64_t Run(const std::vector<std::string>& arguments, uint64_t timeoutMs = 60000) {
    ChildProcess process;
    Start(process, arguments);
    if (!process.WaitFor(timeoutMs)) return -1;
    return process.ExitStatus();
  }
  void Start(ChildProcess& process, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {Executable()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto passThrough = std::find(command.begin(), command.end(), "--");
    command.insert(passThrough, ConfigurationOption());
    ASSERT_EQ(process.Start(command, Scratch("output.txt")), 0);
  }

  // What the component reported: "loaded", "entered <time> <pid>" and its arguments, a line each.
  std::vector<std::string> Report() const { return Lines(ReadWholeFile(Scratch("report.txt"))); }
  // Waits until the report holds `count` lines that begin with `prefix`.
  bool WaitForReport(const std::string& prefix, size_t count, uint64_t timeoutMs = 60000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t found = 0;
      for (const std::string& line : Report()) found += line.rfind(prefix, 0) == 0 ? 1 : 0;
      if (found >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The texts of every launcher log file, oldest first.
  std::string Logs() const {
    std::vector<std::string> files;
    const std::filesystem::path folder = UserDataRoot() + "/Logs/Launcher";
    if (std::filesystem::exists(folder)) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const std::string& file : files) text += ReadWholeFile(file);
    return text;
  }
  std::string Output() const { return ReadWholeFile(Scratch("output.txt")); }

  // Waits until every launcher that wrote a log file here has ended (a restarted one is
  // no child of the test); false when one is still running after `timeoutMs`.
  bool WaitForLaunchersToEnd(uint64_t timeoutMs = 60000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::filesystem::path folder = UserDataRoot() + "/Logs/Launcher";
    for (;;) {
      bool running = false;
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // "<time>_<process id>_Launcher.log"
        const std::string name = entry.path().filename().string();
        const size_t first = name.find('_');
        const size_t second = name.find('_', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string pid = name.substr(first + 1, second - first - 1);
        running = running || RunsFromHere(pid);
      }
      if (!running) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Whether process `pid` runs a program of this installation's folder: a process id
  // that another program took after a launcher ended (a busy machine reuses them
  // quickly), or a launcher that has ended but is not yet reaped, does not count.
  bool RunsFromHere(const std::string& pid) const {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/" + pid + "/exe", error);
    if (error) return false;
    const std::string folder = std::filesystem::weakly_canonical(app_, error).string() + "/";
    return program.string().compare(0, folder.size(), folder) == 0;
  }

  std::string Answer() const {
    std::lock_guard<std::mutex> hold(answerMutex_);
    return "{\"anvelo.self_update.http_cookie\": \"session=1\", \"anvelo.self_update.manifest_url\": \"" +
           currentManifestUrl_ + "\", \"anvelo.self_update.level\": \"1\"}";
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  ScratchFolder scratch_;
  std::filesystem::path app_;
  ScopedEnvironmentVariable local_;
  ScopedEnvironmentVariable common_;
  ScopedEnvironmentVariable report_;
  ScopedEnvironmentVariable headless_;
  mutable std::mutex answerMutex_;
  // At first the manifest URL of the release the installation is at.
  std::string currentManifestUrl_;
  ScriptedHttpServer configuration_;
};

}  // namespace Vell::Testing
