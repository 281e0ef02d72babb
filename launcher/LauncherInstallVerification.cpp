#include "launcher/LauncherInstallVerification.h"

#include "base/HeldPatchFileSystem.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileReplace.h"
#include "launcher/ReleaseSigningKey.h"
#include "patching/engine/InstallVerification.h"
#include "patching/engine/PatchEngine.h"
#include "patching/engine/PatchPlanner.h"
#include "patching/formats/PatchDatabase.h"
#include "patching/progress/PatchLogger.h"

namespace Vell {

namespace {

// The database at `path` opened for reading. The open takes only the regular file at the
// path, and says what it found otherwise (a link, a pipe): checked here before the
// open, what lies there could still change in between.
MaybeType<Failure, std::unique_ptr<PatchDatabase>> OpenDatabase(const std::string& path) {
  auto database = PatchDatabase::OpenForVerify(PatchDatabase::Options(), path, true);
  if (database.Failed()) return database.TakeFailure().AddContext("Error opening patch database at {path}", path);
  return database;
}

MaybeType<Failure, void> VerifyInstallIn(PatchFileSystem& fileSystem, const std::string& databasePath,
                                         const std::string& installPath, const std::vector<std::string>& ignored) {
  auto database = OpenDatabase(databasePath);
  if (database.Failed()) return database.TakeFailure();

  const PatchLogger logger = PatchLogger::WithPrefix(PatchLogger(1), "Verification: ");
  PatchEngine::VerifyContext context;
  context.logger = logger;
  context.fileSystem = &fileSystem;
  PatchEngine::VerifyOptions options;
  options.installPath = installPath;
  options.database = database.GetValue().get();
  options.ignorePatterns = ignored;
  auto verified = PatchEngine::VerifyInstall(context, options, nullptr);
  if (verified.Failed()) return verified.TakeFailure().AddContext("Verification failed for install at {path}", installPath);

  const PatchEngine::VerifyResult& found = verified.GetValue();
  const auto count = [](const auto& list) { return static_cast<uint32_t>(list.size()); };
  if (!found.inconsistentFiles.empty() || !found.missingFiles.empty()) {
    return Failure(
        "Install at {path} failed to verify due to {inconsistentFiles} inconsistent files, {missingFiles} missing files, "
        "{extraFiles} extra files and {extraDirs} extra directories",
        installPath, count(found.inconsistentFiles), count(found.missingFiles), count(found.extraFiles),
        count(found.extraDirs));
  }
  if (found.extraFiles.empty() && found.extraDirs.empty()) {
    logger.Info("Verification completed successfully for install at {path} with {extraFiles} extra files and "
                "{extraDirs} extra directories",
                installPath, count(found.extraFiles), count(found.extraDirs));
  } else {
    logger.Info("Verification completed successfully for install at {path}", installPath);
  }
  return Ok();
}

}  // namespace

MaybeType<Failure, void> VerifyInstall(const std::string& databasePath, const std::string& installPath,
                                       const std::vector<std::string>& ignored) {
  // The install is held once, and only read: below it no link is followed.
  Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(installPath);
  if (held.error != 0) {
    return Failure::FromWin32Error(held.error, "Error opening folder {path}", installPath)
        .AddContext("Verification failed for install at {path}", installPath);
  }
  return VerifyInstall(databasePath, std::move(held.held), ignored);
}

MaybeType<Failure, void> VerifyInstall(const std::string& databasePath, Platform::HeldFolder install,
                                       const std::vector<std::string>& ignored) {
  const std::string installPath = install.path;
  const std::unique_ptr<PatchFileSystem> fileSystem = MakeReadingPatchFileSystem(std::move(install));
  return VerifyInstallIn(*fileSystem, databasePath, installPath, ignored);
}

MaybeType<Failure, void> VerifyInstalledRelease(const std::string& databasePath, const std::string& manifestPath,
                                                const std::string& manifestUrl) {
  MaybeType<Failure, uint64_t> release = PatchEngine::ReleaseIdFromUrl(manifestUrl);
  if (release.Failed()) return release.TakeFailure();
  ReleaseManifest::Options options;
  options.publicKey = ReleaseSigningPublicKey();
  std::string bytes;
  const uint32_t read = Platform::ReadFileContentsNoFollow(manifestPath, options.maxSize, bytes);
  if (read != 0) return Failure::FromWin32Error(read, "Error reading the installed manifest at {path}", manifestPath);
  auto manifest = ReleaseManifest::ParseData(options, bytes.data(), bytes.size());
  if (manifest.Failed()) return manifest.TakeFailure().AddContext("Error reading the installed manifest at {path}", manifestPath);
  if (manifest.GetValue()->GetManifestId() != release.GetValue()) {
    return Failure("The installed manifest at {path} is of release {installed@hex}, not of release {release@hex}",
                   manifestPath, manifest.GetValue()->GetManifestId(), release.GetValue());
  }
  auto database = OpenDatabase(databasePath);
  if (database.Failed()) return database.TakeFailure();
  auto plan = PatchPlanner::CreatePlan(PatchPlanner::Options(), PatchLogger(1), database.GetValue().get(),
                                       manifest.GetValue().get(), {}, {});
  if (plan.Failed()) return plan.TakeFailure().AddContext("Error comparing the patch database at {path} with its release", databasePath);
  if (plan.GetValue() != nullptr) {
    return Failure("The patch database at {path} does not hold release {release@hex} as installed", databasePath,
                   release.GetValue());
  }
  return Ok();
}

}  // namespace Vell
