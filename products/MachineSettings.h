// MachineSettings: the machine id, a random and persistent identifier of this machine.
//
// The id lives under the key "machine_id" in machine.cfg in the persistent data folder
// (products/MakerFolders.h). Constructing the settings loads it, or makes a new one
// (the Base64 text of a fresh GUID's 16 bytes: 24 characters ending in "==") and saves it
// together with whatever else the file held. When that fails the id becomes one of the
// failure tags below, so the rest of the program always has some id text; problems are
// written to the log. The file lies in a folder every account shares: a save writes a new
// file beside it and renames it over the name (SettingsFile::SaveIn), never into the file
// in place, so a second name someone gave it keeps its bytes.
//
// Built once on the start-up thread; read-only afterwards.
#pragma once

#include <string>

namespace Vell {

class MachineSettings {
 public:
  static constexpr char kGetFolderPathFailed[] = "GET_FOLDER_PATH_FAILED";
  static constexpr char kFolderCreationFailed[] = "FOLDER_CREATION_FAILED";
  static constexpr char kFileLoadFailed[] = "FILE_LOAD_FAILED";
  static constexpr char kFileSaveFailed[] = "FILE_SAVE_FAILED";
  static constexpr char kPathTooLong[] = "PATH_TOO_LONG";

  MachineSettings();

  // True when the id came from the file, or a new one was made and saved; false when
  // the id is a failure tag.
  bool LoadOrCreate();
  // False for the empty text and the five failure tags (exact, case-sensitive).
  static bool IsValidMachineId(const std::string& id);

  const std::string& GetMachineId() const { return machineId_; }

 private:
  std::string machineId_;
};

}  // namespace Vell
