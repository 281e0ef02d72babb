// Arbitrary bytes as the installs registry (VellClientInstalls.json), read as the
// installer reads it for a patchline's client folder and rewritten as a move install
// rewrites it. Beyond not crashing: a registry that loads is saved with exactly its
// "associated_client" members that lay in the old client folder pointing at the new
// client, every other value kept. No folder is an allowed root, so none is removed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/Paths.h"
#include "fuzz/FuzzSupport.h"
#include "products/InstallsRegistry.h"

namespace {

using FuzzSupport::Check;
using Vell::BindingProperty;

struct Places {
  Places() {
    // The uninstall keys the move rewrites live in a store of the fuzzer's own.
    setenv("VELL_REGISTRY_USER_FILE", FuzzSupport::ScratchPath("keys/user").c_str(), 1);
    setenv("VELL_REGISTRY_MACHINE_FILE", FuzzSupport::ScratchPath("keys/machine").c_str(), 1);
  }
  const std::string registryFolder = FuzzSupport::ScratchPath("installs");
  // Fixed texts, so that seeds can name them.
  const std::string oldFolder = "/games/Old Place/Vell Client";
  const std::string newFolder = "/games/Vell Games/Vell Client";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Places* folders = new Places;
  const std::string path = FuzzSupport::WriteScratchFile("installs/VellClientInstalls.json", data, size);
  auto loaded = Vell::LoadInstallsRegistry(path);
  if (loaded.Failed()) return 0;
  Check(loaded->has_value());
  const BindingProperty& before = **loaded;

  BindingProperty settings;
  settings["build"]["patchline"] = "live";
  std::string patchline;
  auto client = Vell::ReadDirectLaunchInstalls(settings, folders->registryFolder, patchline);
  Check(client.Succeeded() && patchline == "live");

  BindingProperty expected;
  expected.CopyFrom(before);
  if (expected.Find("associated_client").IsStructure()) {
    BindingProperty& associated = expected["associated_client"];
    for (auto member = associated.MembersBegin(); member != associated.MembersEnd(); ++member) {
      const std::string* value = member->Value().GetString(nullptr);
      if (value != nullptr && Vell::Products::IsPathAtOrBelow(*value, folders->oldFolder)) {
        member->Value() = Vell::Paths::Join(folders->newFolder, Vell::kClientExecutableName);
      }
    }
  }
  const Vell::Products::AllowedRoots noRoots;
  auto updated = Vell::UpdateInstallsRegistry(path, folders->newFolder, folders->oldFolder, noRoots);
  if (before.IsEmpty()) return 0;  // nothing to save
  Check(updated.Succeeded());
  auto again = Vell::LoadInstallsRegistry(path);
  Check(again.Succeeded() && again->has_value());
  Check(FuzzSupport::SameValue(expected, **again));
  return 0;
}
