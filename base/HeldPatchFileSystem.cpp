/*
 * Builds PosixPatchFileSystem objects in one of two write modes, beneath a held root or nowhere,
 * and hands them out as PatchFileSystem. What may be written beyond the plain mode is registered
 * here, before the caller gets the object.
 */
#include "base/HeldPatchFileSystem.h"

#include <utility>
#include <vector>

#include "base/PosixPatchFileSystem.h"

namespace Vell {

std::unique_ptr<PatchFileSystem> MakeHeldPatchFileSystem(Platform::HeldFolder root,
                                                         const std::vector<int>& openFolders, bool rootMade,
                                                         const std::vector<Platform::FileIdentity>& madeFolders) {
  // Read before `root` is moved away below, as the moved-from folder need not hold its descriptor
  // any more; kNoFile stands for a root the caller did not make.
  const int made = rootMade ? root.folder.Get() : Platform::kNoFile;
  auto files = std::make_unique<PosixPatchFileSystem>(std::move(root), PosixPatchFileSystem::Writes::kBeneathRoot);
  if (made != Platform::kNoFile) files->TakeAsMade(made);
  for (const Platform::FileIdentity& folder : madeFolders) files->TakeAsMade(folder);
  for (const int folder : openFolders) files->WriteBelowOpenFolder(folder);
  return files;
}

std::unique_ptr<PatchFileSystem> MakeReadingPatchFileSystem() {
  return std::make_unique<PosixPatchFileSystem>(PosixPatchFileSystem::Writes::kNowhere);
}

std::unique_ptr<PatchFileSystem> MakeReadingPatchFileSystem(Platform::HeldFolder root) {
  return std::make_unique<PosixPatchFileSystem>(std::move(root), PosixPatchFileSystem::Writes::kNowhere);
}

}  // namespace Vell
