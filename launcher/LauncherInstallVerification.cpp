#include "launcher/LauncherInstallVerification.h"

#include "patching/engine/InstallVerification.h"
#include "patching/formats/PatchDatabase.h"
#include "base/PosixPatchFileSystem.h"
#include "patching/progress/PatchLogger.h"

namespace Vell {

MaybeType<Failure, void> VerifyInstall(const std::string& databasePath, const std::string& installPath,
                                       const std::vector<std::string>& ignored) {
  PosixPatchFileSystem fileSystem(installPath);
  auto database = PatchDatabase::OpenForVerify(PatchDatabase::Options(), databasePath, true);
  if (database.Failed()) return database.TakeFailure().AddContext("Error opening patch database at {path}", databasePath);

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

}  // namespace Vell
