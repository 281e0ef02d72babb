// Arbitrary bytes as a settings file ("key = value" lines), read as the machine settings
// read machine.cfg. Beyond not crashing: a file that loads saves and loads back to the
// same entries, spellings of keys included, with the one entry set before saving laid
// over them, as the machine settings store a new machine id.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/SettingsFileByPath.h"
#include "fuzz/FuzzSupport.h"
#include "products/MachineSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using FuzzSupport::Check;
  const std::string path = FuzzSupport::WriteScratchFile("settings/machine.cfg", data, size);
  Vell::SettingsFile file(path);
  if (!file.Load()) return 0;
  if (const std::string* id = file.Find("machine_id")) Vell::MachineSettings::IsValidMachineId(*id);

  Vell::SettingsFile::Entries expected = file.GetEntries();
  expected["machine_id"] = "AAAAAAAAAAAAAAAAAAAAAA==";
  Check(file.Set("machine_id", "AAAAAAAAAAAAAAAAAAAAAA=="));
  Check(SaveSettingsFile(file));
  Check(file.GetEntries() == expected);
  Vell::SettingsFile again(path);
  Check(again.Load());
  Check(again.GetEntries() == expected);
  return 0;
}
