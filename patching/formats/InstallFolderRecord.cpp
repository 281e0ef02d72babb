/*
 * Reads the install folder that an install's patch database records, and gives none at the first
 * step that fails. The data root is held first, the metadata folder is opened from its handle, and
 * the database is opened through that folder. Who could have written the database then decides
 * which of its two getters answers.
 */
#include "patching/formats/InstallFolderRecord.h"

#include <memory>

#include "base/platform/SharedFiles.h"
#include "patching/formats/PatchDatabase.h"

namespace Vell {

std::optional<Platform::FileIdentity> ReadInstallFolderRecord(const std::string& dataRoot, const std::string& name,
                                                              int folder) {
  if (dataRoot.empty() || !Platform::IsSingleName(name)) return std::nullopt;
  const Platform::HeldFolderOrError data = Platform::HoldTrustedFolder(dataRoot);
  if (data.error != 0) return std::nullopt;
  Platform::OpenedFolder metadata = Platform::OpenFolderIn(data.held.folder.Get(), name);
  if (metadata.error != 0) return std::nullopt;
  const Platform::HeldFolder held{dataRoot + "/" + name, std::move(metadata.folder)};
  MaybeType<Failure, std::unique_ptr<PatchDatabase>> opened =
      PatchDatabase::OpenForVerify(PatchDatabase::Options(), held, name + ".db", true);
  if (opened.Failed()) return std::nullopt;
  PatchDatabase& database = *opened.GetValue();
  // With kNoFile this stays false, so GetInstallFolder answers for a shared database as well.
  const bool shared = !database.WrittenOnlyByThisAccount() && folder != Platform::kNoFile &&
                      Platform::MayWriteFolder(database.WrittenRights(), folder);
  MaybeType<Failure, std::optional<Platform::FileIdentity>> recorded =
      shared ? database.GetRecordedInstallFolder() : database.GetInstallFolder();
  if (recorded.Failed()) return std::nullopt;
  return recorded.TakeValue();
}

}  // namespace Vell
