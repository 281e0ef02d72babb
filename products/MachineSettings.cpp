/*
 * Loads the machine id from a settings file, or generates and saves one when the file yields none.
 * LoadOrCreate leaves either a usable id or a failure tag in machineId_, and the constructor only
 * logs what went wrong. A file that is found but cannot be loaded ends the attempt before anything
 * is saved.
 */
#include "products/MachineSettings.h"

#include "base/Base64.h"
#include "base/Guid.h"
#include "base/LogHook.h"
#include "base/SettingsFile.h"
#include "base/platform/ErrorText.h"
#include "base/platform/Folder.h"
#include "base/platform/PathBuffer.h"
#include "products/MakerFolders.h"

namespace Vell {

namespace {
constexpr char kMachineIdKey[] = "machine_id";
constexpr char kFileName[] = "machine.cfg";
}  // namespace

MachineSettings::MachineSettings() {
  if (!LoadOrCreate()) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG, "Could not load or create settings file.");
  }
  if (!IsValidMachineId(machineId_)) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG, "Machine id \"%s\" is not valid.", machineId_.c_str());
  }
}

bool MachineSettings::LoadOrCreate() {
  machineId_.clear();
  std::string folder;
  if (!Paths::GetPersistentDataFolder(folder)) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG, "Failed getting persistent application data path");
    machineId_ = kGetFolderPathFailed;
    return false;
  }
  // The maker's folder is held open, and the file read and written in it by its name.
  const Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(folder);
  if (held.error != 0) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG, "Failed to open '%s' (%u)", folder.c_str(), held.error);
    machineId_ = kFolderCreationFailed;
    return false;
  }
  const int at = held.held.folder.Get();
  SettingsFile file(Platform::PathJoinToString(folder.c_str(), kFileName));
  Platform::FileAttributes attributes;
  // Only a file that is found but does not load is an error. On a first run the attributes cannot
  // be had, loading is skipped, the lookup below finds nothing and a new id is made.
  if (Platform::GetAttributesIn(at, kFileName, attributes) == Win32Error::Success && !file.LoadIn(at, kFileName)) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG, "Failed loading '%s', machine id will be '%s'",
               file.GetPath().c_str(), kFileLoadFailed);
    machineId_ = kFileLoadFailed;
    return false;
  }
  // A stored id that is empty or equals a failure tag counts as none and is replaced.
  if (const std::string* id = file.Find(kMachineIdKey)) machineId_ = *id;
  if (IsValidMachineId(machineId_)) return true;

  LogHook::Write(Log::ALWAYS, Log::Channel::DBG, "Generating new machine id");
  const GUID guid = Guid::Create();
  machineId_ = Text::Base64Encode(guid.bytes, sizeof(guid.bytes));
  file.Set(kMachineIdKey, machineId_);
  if (!file.SaveIn(at, kFileName)) {
    LogHook::Write(Log::ERROR, Log::Channel::DBG, "Error saving machine settings file, '%s'",
               file.GetPath().c_str());
    // The new id is dropped for the tag: kept, it would look valid now but be different after the
    // next start.
    machineId_ = kFileSaveFailed;
    return false;
  }
  return true;
}

// Checks no format: any other text, "abc" for instance, passes.
bool MachineSettings::IsValidMachineId(const std::string& id) {
  if (id.empty()) return false;
  for (const char* tag : {kGetFolderPathFailed, kFolderCreationFailed, kFileLoadFailed,
                          kFileSaveFailed, kPathTooLong}) {
    if (id == tag) return false;
  }
  return true;
}

}  // namespace Vell
