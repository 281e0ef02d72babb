// Small helpers the launcher's flow tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/Failure.h"
#include "base/Folders.h"
#include "launcher/InstallMetadata.h"
#include "products/LauncherErrors.h"
#include "binding/BindingProperty.h"
#include "binding/Yaml.h"
#include "tests/base/ScratchFolder.h"
#include "tests/support/ChildProcess.h"

namespace Vell::Testing {

// The failure's "launcherErrorCode" text, or "" when it has none.
inline std::string ErrorCodeOf(const Failure& failure) {
  const auto field = failure.GetFields().find(kLauncherErrorCodeField);
  return field == failure.GetFields().end() ? std::string() : field->second.text;
}

inline BindingProperty SettingsFromYaml(const std::string& yaml) {
  BindingResult parsed = Yaml::Parse(yaml);
  EXPECT_TRUE(parsed.Succeeded()) << parsed.GetError();
  return BindingProperty(std::move(parsed));
}

// The settings a configuration query needs, with the service at `configUrl`.
inline BindingProperty QuerySettings(const std::string& configUrl) {
  return SettingsFromYaml(
      "app: {app_name: Vell Client, local_settings_file: VellClientSettings.yaml}\n"
      "default_region: NA\n"
      "build: {patchline: live, patchline-visible-name: Beta}\n"
      "region_data: {NA: {servers: {client_config: {client_config_url: '" + configUrl + "'}}}}\n");
}

// The metadata folder of the installation in `folders`, reached as a launcher reaches it;
// null, and a failed test, when it cannot be. Not in a child of another account.
inline std::shared_ptr<const InstallMetadataFolder> ReachMetadata(const Paths::Folders& folders) {
  auto reached = InstallMetadataFolder::Reach(GetInstallMetadataPaths(folders.dataRoot, folders.applicationRoot));
  EXPECT_TRUE(reached.Succeeded()) << reached.GetFailure().GetMessage();
  return reached.Succeeded() ? reached.TakeValue() : nullptr;
}

// The configuration service's answer naming `manifestUrl` at `level`, with `cookie`.
inline std::string ClientConfigAnswer(const std::string& manifestUrl, const std::string& level,
                                      const std::string& cookie = "c") {
  return "{\"anvelo.self_update.http_cookie\": \"" + cookie + "\", \"anvelo.self_update.manifest_url\": \"" +
         manifestUrl + "\", \"anvelo.self_update.level\": \"" + level + "\"}";
}

// Another process that holds an exclusive lock on a lock file, as a running product
// holds its lock or a launcher stuck in its probe holds the probe mutex, until it is
// destroyed. Its output goes to `outputPath`, which says "locked" once the lock is held.
class LockHolderProcess {
 public:
  LockHolderProcess(const std::string& lockPath, const std::string& outputPath) : output_(outputPath) {
    EXPECT_EQ(holder_.Start({VELL_PRODUCT_LOCK_HOLDER, lockPath}, outputPath), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!Holding() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~LockHolderProcess() { holder_.Kill(); }
  LockHolderProcess(const LockHolderProcess&) = delete;
  LockHolderProcess& operator=(const LockHolderProcess&) = delete;

  bool Holding() const { return ReadWholeFile(output_) == "locked\n"; }

 private:
  std::string output_;
  ChildProcess holder_;
};

}  // namespace Vell::Testing
