// The agent as a real process for tests: the built executable, a folder set in a
// scratch folder, the agent's log files read back, and fake elevators that start the
// agent as an elevation would, or end as a declined prompt does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Folders.h"
#include "base/platform/Elevation.h"
#include "tests/base/TestEnvironment.h"
#include "tests/support/CodeSigningFixtures.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell::Testing {

inline constexpr char kAgentExecutable[] = VELL_LAUNCHER_EXECUTABLE;

// The text of a file of /proc/<pid>/, empty once the process is gone. Read with stdio: a
// process reaped between the open and the read fails the read (ESRCH), on which a C++
// stream would throw.
inline std::string ReadProcessFile(uint32_t pid, const char* name) {
  std::string text;
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/" + name).c_str(), "rb");
  if (file == nullptr) return text;
  char buffer[4096];
  size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, read);
  std::fclose(file);
  return text;
}

// Whether the process runs (an ended child not yet reaped does not).
inline bool ProcessRuns(uint32_t pid) {
  const std::string text = ReadProcessFile(pid, "stat");
  const size_t state = text.rfind(')');
  return state != std::string::npos && text.compare(state + 2, 1, "Z") != 0;
}

// Waits up to 10 s for the process to end; whether it did.
inline bool ProcessEnds(uint32_t pid) {
  for (int i = 0; i < 400 && ProcessRuns(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return !ProcessRuns(pid);
}

// The folder set of an agent, and every folder the program finds by itself (its data, the
// machine's data and its settings, the desktops, the menus and the key stores) pointed
// into the scratch folder through the environment, which the agent processes inherit, for
// the life of the object.
class AgentFolders {
 public:
  AgentFolders() {
    for (const auto& [name, path] : {std::pair<const char*, const char*>{"VELL_SHELL_FOLDER_LOCAL_APPDATA", "shell/local"},
                                     {"VELL_SHELL_FOLDER_COMMON_APPDATA", "shell/common"},
                                     {"VELL_SHELL_FOLDER_USER_DESKTOP", "shell/desktop"},
                                     {"VELL_SHELL_FOLDER_COMMON_DESKTOP", "shell/common-desktop"},
                                     {"VELL_SHELL_FOLDER_USER_PROGRAMS", "shell/menu"},
                                     {"VELL_SHELL_FOLDER_COMMON_PROGRAMS", "shell/common-menu"},
                                     {"VELL_REGISTRY_USER_FILE", "shell/registry/user"},
                                     {"VELL_REGISTRY_MACHINE_FILE", "shell/registry/machine"}}) {
      environment_.push_back(std::make_unique<ScopedEnvironmentVariable>(name, folder_.Path(path)));
    }
    folders_.applicationRoot = folder_.Path("app");
    folders_.dataRoot = folder_.Path("machine/data");
    folders_.updateRoot = folder_.Path("machine/update");
    folders_.logRoot = folder_.Path("logs");
    folders_.userDataRoot = folder_.Path("user");
    folders_.configRoot = folders_.userDataRoot + "/Config";
    folders_.installRoot = folder_.Path("games");
    folders_.defaultInstallRoot = folders_.installRoot;
    for (const std::string* made : {&folders_.applicationRoot, &folders_.dataRoot, &folders_.installRoot}) {
      std::filesystem::create_directories(*made);
    }
  }

  const Paths::Folders& Folders() const { return folders_; }
  std::string Path(const std::string& name) const { return folder_.Path(name); }
  // The five folder options the launcher hands a started process.
  std::vector<std::string> FolderOptions() const {
    return {"--app-root=" + folders_.applicationRoot, "--data-root=" + folders_.dataRoot,
            "--update-root=" + folders_.updateRoot, "--log-root=" + folders_.logRoot,
            "--user-data-root=" + folders_.userDataRoot};
  }
  // The agent executable in `folder` (a link to the built one where the file system
  // allows it), signed by the build's signer unless `signed` is false.
  std::string AgentCopy(const std::string& folder, bool isSigned = true) const {
    const std::string copy = Path(folder) + "/VellClientServices";
    std::filesystem::create_directories(Path(folder));
    std::error_code linked;
    std::filesystem::create_hard_link(kAgentExecutable, copy, linked);
    if (linked) std::filesystem::copy_file(kAgentExecutable, copy);
    if (isSigned) {
      const FileSigner signer = LoadSigner(VELL_BUILD_SIGNER_CERTIFICATE, VELL_BUILD_SIGNER_KEY);
      WriteFileBytes(copy + ".sig", SignDetached(ReadFileBytes(copy), signer.certificate.get(), signer.key.get()));
    }
    return copy;
  }
  // What every agent that ran with these folders logged, oldest file first.
  std::string AgentLogs() const {
    std::vector<std::string> files;
    const std::filesystem::path logs = folders_.logRoot + "/Agent";
    if (std::filesystem::exists(logs)) {
      for (const auto& entry : std::filesystem::directory_iterator(logs)) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const std::string& file : files) text += ReadFileBytes(file);
    return text;
  }

 private:
  ScopedTemporaryFolder folder_{"agent-link"};
  std::vector<std::unique_ptr<ScopedEnvironmentVariable>> environment_;
  Paths::Folders folders_;
};

// Starts the program as the elevation would once the user agreed, input and all, and
// notes what it was asked to start.
class AgreeingElevator : public Elevator {
 public:
  MaybeType<Failure, std::unique_ptr<ProcessHandle>> Start(const std::string& executable,
                                                           const std::string& workingFolder,
                                                           const std::vector<std::string>& arguments) override {
    return StartWithInput(executable, workingFolder, arguments, std::string());
  }
  MaybeType<Failure, std::unique_ptr<ProcessHandle>> StartWithInput(const std::string& executable,
                                                                    const std::string& workingFolder,
                                                                    const std::vector<std::string>& arguments,
                                                                    const std::string& input) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      started_.push_back(arguments);
    }
    return ProcessSpawnWithInput(executable.c_str(), workingFolder.c_str(), arguments, input);
  }
  std::vector<std::vector<std::string>> Started() {
    std::lock_guard<std::mutex> hold(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::string>> started_;
};

// Ends as pkexec does when the user declines: exit code 126, nothing started, the input
// left unread.
class DecliningElevator : public Elevator {
 public:
  MaybeType<Failure, std::unique_ptr<ProcessHandle>> Start(const std::string& executable,
                                                           const std::string& workingFolder,
                                                           const std::vector<std::string>& arguments) override {
    return StartWithInput(executable, workingFolder, arguments, std::string());
  }
  MaybeType<Failure, std::unique_ptr<ProcessHandle>> StartWithInput(const std::string&, const std::string&,
                                                                    const std::vector<std::string>&,
                                                                    const std::string& input) override {
    return ProcessSpawnWithInput("/bin/sh", "/", {"-c", script_}, input);
  }

  // Instead, a prompt nobody answers.
  void NeverAnswer() { script_ = "exec sleep 60"; }

 private:
  std::string script_ = "sleep 0.2; exit 126";
};

// Installs an elevator for the life of the object.
class ScopedElevator {
 public:
  explicit ScopedElevator(Elevator* elevator) { SetElevator(elevator); }
  ~ScopedElevator() { SetElevator(nullptr); }
  ScopedElevator(const ScopedElevator&) = delete;
  ScopedElevator& operator=(const ScopedElevator&) = delete;
};

}  // namespace Vell::Testing
