#include "base/HeldPatchFileSystem.h"

#include <utility>

#include "base/PosixPatchFileSystem.h"

namespace Vell {

std::unique_ptr<PatchFileSystem> MakeHeldPatchFileSystem(Platform::HeldFolder root) {
  return std::make_unique<PosixPatchFileSystem>(std::move(root), PosixPatchFileSystem::Writes::kBeneathRoot);
}

std::unique_ptr<PatchFileSystem> MakeReadingPatchFileSystem() {
  return std::make_unique<PosixPatchFileSystem>(PosixPatchFileSystem::Writes::kNowhere);
}

std::unique_ptr<PatchFileSystem> MakeReadingPatchFileSystem(Platform::HeldFolder root) {
  return std::make_unique<PosixPatchFileSystem>(std::move(root), PosixPatchFileSystem::Writes::kNowhere);
}

}  // namespace Vell
