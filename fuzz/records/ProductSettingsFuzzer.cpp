// Arbitrary bytes as a product settings file, read as the installer and the uninstaller
// read it. Beyond not crashing: a file that reads is written again by the installer's
// record of the product, which must keep every member it does not write, with its value
// as YAML writes it (floats with six decimals, blobs as Base64 texts), and leave a file
// that reads back with the members it wrote.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "binding/Yaml.h"
#include "fuzz/FuzzSupport.h"
#include "products/ProductSettings.h"

namespace {

using FuzzSupport::Check;
using FuzzSupport::SameValue;
using Vell::BindingProperty;

// Whether `after` holds every member of `before` but those named, with the same value.
bool KeepsOthers(const BindingProperty& before, const BindingProperty& after,
                 std::initializer_list<const char*> written) {
  if (!before.IsStructure()) return true;
  for (auto it = before.MembersBegin(); it != before.MembersEnd(); ++it) {
    bool isWritten = false;
    for (const char* name : written) isWritten = isWritten || it->Name() == std::string(name);
    if (!isWritten && !SameValue(it->Value(), after.Find(it->Name()))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Vell::Paths::Folders folders;
  folders.dataRoot = FuzzSupport::ScratchPath("data");
  const Vell::ProductInstall product{"fuzz_game", "live", "Fuzz Game", "Fuzz Game", BindingProperty()};
  auto key = Vell::ProductInstallKey::Make(product.product, product.patchline);
  Check(key.Succeeded());
  FuzzSupport::WriteScratchFile("data/fuzz_game.live/fuzz_game.live.product_settings.yaml", data, size);
  auto read = Vell::ReadProductSettings(key->SettingsFile(folders.dataRoot));
  if (read.Failed()) return 0;
  Check(read->has_value());
  // The members as the file holds them once written: YAML's own rendering.
  const Vell::BindingResult before = Vell::Yaml::Parse(Vell::Yaml::Serialize(**read, nullptr, "\r\n", false));
  Check(before.Succeeded());

  BindingProperty settings;
  settings["locale_data"]["available_locales"][0] = "en_US";
  const std::string folder = "/games/Fuzz Game";
  Check(Vell::WriteProductSettings(settings, folders, product, "/games", folder, true, false, "en_US")
            .Succeeded());
  auto again = Vell::ReadProductSettings(key->SettingsFile(folders.dataRoot));
  Check(again.Succeeded() && again->has_value());
  const BindingProperty& after = **again;

  Check(KeepsOthers(before, after, {"product_install_full_path", "product_install_root", "locale_data", "settings"}));
  Check(KeepsOthers(before.Find("settings"), after.Find("settings"),
                    {"locale", "create_shortcut", "create_uninstall_key"}));
  Check(after.Find("product_install_full_path").ToString() == folder);
  const BindingProperty& root = before.Find("product_install_root");
  Check(before.Has("product_install_root") ? SameValue(root, after.Find("product_install_root"))
                                            : after.Find("product_install_root").ToString() == "/games");
  Check(SameValue(after.Find("locale_data"), settings.Find("locale_data")));
  Check(after.Find("settings").Find("locale").ToString() == "en_US");
  Check(after.Find("settings").Find("create_shortcut").GetBool(false));
  Check(!after.Find("settings").Find("create_uninstall_key").GetBool(true));
  return 0;
}
