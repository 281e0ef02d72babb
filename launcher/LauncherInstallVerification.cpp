/*
 * Two separate checks: one compares an installation on disk with its patch database, the other
 * compares that database with the manifest of the expected release. The overloads that take paths
 * open the folders once, then hand the held folders and bare file names down to the overloads that
 * do the work. The database and the manifest are opened by name inside those held folders, and the
 * paths joined from them serve the error messages. Each step returns its failure at once, so a
 * later step can rely on what the earlier ones established. Nothing is shared between calls.
 */
#include "launcher/LauncherInstallVerification.h"

#include "base/HeldPatchFileSystem.h"
#include "base/Paths.h"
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

// The database `name` of the held folder opened for reading. The open takes only the
// regular file at the name, and says what it found otherwise (a link, a pipe): checked
// here before the open, what lies there could still change in between.
MaybeType<Failure, std::unique_ptr<PatchDatabase>> OpenDatabase(const Platform::HeldFolder& folder,
                                                                const std::string& name) {
  auto database = PatchDatabase::OpenForVerify(PatchDatabase::Options(), folder, name, true);
  if (database.Failed()) {
    return database.TakeFailure().AddContext("Error opening patch database at {path}", Paths::Join(folder.path, name));
  }
  return database;
}

// The folder that holds the file at the trusted path `path`, by that path's folder, and the file's name.
MaybeType<Failure, Platform::HeldFolder> HoldParentOf(const std::string& path, std::string& name,
                                                      const char* context) {
  // `name` is an output, filled while the folder is opened, so a caller may use it only once this
  // function has succeeded.
  Platform::OpenedFolder parent = Platform::OpenTrustedParent(path, name);
  if (parent.error != 0) return Failure::FromWin32Error(parent.error, context, path);
  // The path travels with the open folder because later messages are joined from it, while access
  // goes through the folder itself, which is moved into the result.
  return Platform::HeldFolder{Paths::GetParentPath(path), std::move(parent.folder)};
}

// The common end of the three VerifyInstall overloads. `fileSystem` and `databaseFolder` are
// borrowed for the length of the call, and the database's folder is passed apart from the
// installation's because it need not lie inside it.
MaybeType<Failure, void> VerifyInstallIn(PatchFileSystem& fileSystem, const Platform::HeldFolder& databaseFolder,
                                         const std::string& databaseName, const std::string& installPath,
                                         const std::vector<std::string>& ignored) {
  auto database = OpenDatabase(databaseFolder, databaseName);
  if (database.Failed()) return database.TakeFailure();

  const PatchLogger logger = PatchLogger::WithPrefix(PatchLogger(1), "Verification: ");
  PatchEngine::VerifyContext context;
  context.logger = logger;
  context.fileSystem = &fileSystem;
  PatchEngine::VerifyOptions options;
  options.installPath = installPath;
  // The engine gets a plain pointer. The local `database` keeps ownership and has to outlive the
  // VerifyInstall call below.
  options.database = database.GetValue().get();
  options.ignorePatterns = ignored;
  auto verified = PatchEngine::VerifyInstall(context, options, nullptr);
  // A failure here means that the comparison could not be carried out. Differences between disk
  // and database come back in a successful result and are judged below.
  if (verified.Failed()) return verified.TakeFailure().AddContext("Verification failed for install at {path}", installPath);

  const PatchEngine::VerifyResult& found = verified.GetValue();
  // A folder of the installation that this account may not read: what the database records
  // there cannot be looked at. (One the database does not know is tolerated, as extra.)
  for (const PatchEngine::UnreadFolder& folder : found.unreadFolders) {
    // Looked at before the counts, so an unreadable folder with recorded files is the failure
    // reported even when other files are missing or differ. The first such folder ends the check.
    if (folder.holdsRelease) {
      return Failure("Install at {path} failed to verify: {why}, so the files it holds cannot be looked at",
                     installPath, folder.why);
    }
  }
  // Narrows a list's size to the 32-bit number the messages take. Whether the installation passes
  // is decided with empty(), not with these counts.
  const auto count = [](const auto& list) { return static_cast<uint32_t>(list.size()); };
  // Extra files and directories are reported but do not decide. With 0 inconsistent, 0 missing and
  // 5 extra files the check goes on to Ok; with 2 missing and no extra files it fails.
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
    // Carries the same context as a comparison that could not run, so a caller sees one kind of
    // failure for both.
    return Failure::FromWin32Error(held.error, "Error opening folder {path}", installPath)
        .AddContext("Verification failed for install at {path}", installPath);
  }
  return VerifyInstall(databasePath, std::move(held.held), ignored);
}

MaybeType<Failure, void> VerifyInstall(const std::string& databasePath, Platform::HeldFolder install,
                                       const std::vector<std::string>& ignored) {
  std::string name;
  MaybeType<Failure, Platform::HeldFolder> folder = HoldParentOf(databasePath, name, "Error opening folder of {path}");
  if (folder.Failed()) return folder.TakeFailure().AddContext("Error opening patch database at {path}", databasePath);
  // `folder` is passed by reference and stays held here until the check is over; the
  // installation's folder is handed over for good.
  return VerifyInstall(folder.GetValue(), name, std::move(install), ignored);
}

MaybeType<Failure, void> VerifyInstall(const Platform::HeldFolder& databaseFolder, const std::string& databaseName,
                                       Platform::HeldFolder install, const std::vector<std::string>& ignored) {
  // Copied before the move below, which gives `install` away together with its path.
  const std::string installPath = install.path;
  // The file system takes over the held folder, so it must live until VerifyInstallIn returns,
  // which uses it only by reference.
  const std::unique_ptr<PatchFileSystem> fileSystem = MakeReadingPatchFileSystem(std::move(install));
  return VerifyInstallIn(*fileSystem, databaseFolder, databaseName, installPath, ignored);
}

MaybeType<Failure, void> VerifyInstalledRelease(const std::string& databasePath, const std::string& manifestPath,
                                                const std::string& manifestUrl) {
  std::string databaseName;
  MaybeType<Failure, Platform::HeldFolder> databaseFolder =
      HoldParentOf(databasePath, databaseName, "Error opening folder of {path}");
  if (databaseFolder.Failed()) {
    return databaseFolder.TakeFailure().AddContext("Error opening patch database at {path}", databasePath);
  }
  std::string manifestName;
  // Held separately from the database's folder, so the two files may lie in different places.
  MaybeType<Failure, Platform::HeldFolder> manifestFolder =
      HoldParentOf(manifestPath, manifestName, "Error reading the installed manifest at {path}");
  if (manifestFolder.Failed()) return manifestFolder.TakeFailure();
  return VerifyInstalledRelease(databaseFolder.GetValue(), databaseName, manifestFolder.GetValue(), manifestName,
                                manifestUrl);
}

MaybeType<Failure, void> VerifyInstalledRelease(const Platform::HeldFolder& databaseFolder,
                                                const std::string& databaseName,
                                                const Platform::HeldFolder& manifestFolder,
                                                const std::string& manifestName, const std::string& manifestUrl) {
  const std::string databasePath = Paths::Join(databaseFolder.path, databaseName);
  const std::string manifestPath = Paths::Join(manifestFolder.path, manifestName);
  // Taken from the URL before any file is read: a URL that names no release fails without touching
  // the disk.
  MaybeType<Failure, uint64_t> release = PatchEngine::ReleaseIdFromUrl(manifestUrl);
  if (release.Failed()) return release.TakeFailure();
  ReleaseManifest::Options options;
  options.publicKey = ReleaseSigningPublicKey();
  std::string bytes;
  // `options.maxSize` is passed along to bound how much is read, and the same options go to the
  // parser afterwards.
  const uint32_t read = Platform::ReadFileContentsIn(manifestFolder.folder.Get(), manifestName, options.maxSize, bytes);
  if (read != 0) return Failure::FromWin32Error(read, "Error reading the installed manifest at {path}", manifestPath);
  auto manifest = ReleaseManifest::ParseData(options, bytes.data(), bytes.size());
  if (manifest.Failed()) return manifest.TakeFailure().AddContext("Error reading the installed manifest at {path}", manifestPath);
  // A manifest can parse with the right key and still belong to another release, so its ID is
  // compared too. If the URL names release 1B and the manifest says 1A, the check fails here,
  // before the database is opened.
  if (manifest.GetValue()->GetManifestId() != release.GetValue()) {
    return Failure("The installed manifest at {path} is of release {installed@hex}, not of release {release@hex}",
                   manifestPath, manifest.GetValue()->GetManifestId(), release.GetValue());
  }
  auto database = OpenDatabase(databaseFolder, databaseName);
  if (database.Failed()) return database.TakeFailure();
  // The planner is used as a comparison only; the plan is never carried out. It reads the database
  // and the manifest through plain pointers, which both locals keep alive.
  auto plan = PatchPlanner::CreatePlan(PatchPlanner::Options(), PatchLogger(1), database.GetValue().get(),
                                       manifest.GetValue().get(), {}, {});
  if (plan.Failed()) return plan.TakeFailure().AddContext("Error comparing the patch database at {path} with its release", databasePath);
  // A null plan means that there is nothing to update, so the database already matches the
  // manifest. A plan that was made successfully is therefore the failing case.
  if (plan.GetValue() != nullptr) {
    return Failure("The patch database at {path} does not hold release {release@hex} as installed", databasePath,
                   release.GetValue());
  }
  return Ok();
}

}  // namespace Vell
