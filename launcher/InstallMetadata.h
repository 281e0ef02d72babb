// The self-update metadata of an installation, and the files every self-update and
// install verification leaves alone.
//
// For an installation folder named N the metadata lies in <dataRoot>/N, under the base
// <dataRoot>/N/N with four suffixes:
//
//   .ok        written after a successful self-update: the installed release's manifest
//              URL on its first line, then any further lines (the self-update writes
//              none). It is the installation's seal: the self-update deletes it before
//              it touches anything and writes it last.
//   .level     the configuration's level, a decimal number and a line end
//   .db        the installation's patch database (the patch run writes it)
//   .manifest  the installed release's manifest (the patch run writes it)
//
// The two text files end their lines with "\r\n" and are read with either line end. A
// write replaces the whole file at once (written beside it in its folder, synced, renamed
// over it there), so a reader never sees half a file. Reading refuses files larger than
// 1 MiB, and anything but a regular file at the path itself: a symbolic link there is not
// followed.
//
// Stateless functions; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/MaybeType.h"
#include "base/platform/Folder.h"

namespace Vell {

// Where an installation's metadata lies.
struct InstallMetadataPaths {
  std::string folder;  // <dataRoot>/N
  std::string base;    // <dataRoot>/N/N, to which ".ok", ".level", ".db" and ".manifest" are appended
  std::string install;  // the installation folder, normalised
};

InstallMetadataPaths GetInstallMetadataPaths(const std::string& dataRoot, const std::string& installPath);

// One metadata file: by its full path, which messages name, and where it is reached. A
// file given by its path alone is written in the folder that holds it, opened for the
// write as the system gives it; one of an open folder (InstallMetadataFolder::File) is
// read and written by its name in that folder, whatever has become of the folder's path.
class InstallMetadataFile {
 public:
  explicit InstallMetadataFile(std::string path) : path_(std::move(path)) {}
  // The file `name` of the open folder `folder`, which the caller keeps open while the
  // object is used; `path` is where the user knows it.
  InstallMetadataFile(std::string path, int folder, std::string name);
  const std::string& Path() const { return path_; }
  // The open folder (Platform::kNoFile for a file given by its path) and the name in it.
  int Folder() const { return folder_; }
  const std::string& Name() const { return name_; }

 private:
  std::string path_;
  int folder_ = Platform::kNoFile;
  std::string name_;
};

// The metadata folder of an installation, held open, and the data root it lies in. It is
// reached from the data root (made when missing, and taken as the system resolves it,
// Platform::HoldOrMakeTrustedFolder; held as long as the object) without following a link:
// the data root may be one a whole group can write to, and a link, a file or anything
// else but a folder at the metadata folder's name is moved aside as it is
// (Platform::MoveAsideIn, inside the open data root) and the folder made. Its files are
// reached by name in the open folder, so that whatever is written, made or removed lies
// in the folder reached, even once someone has moved it or put a link or another folder
// at its name; Shown() gives the paths the user knows, for messages. A launcher reaches it once and does everything in it through this object
// (the update lock, the seal, the database, the manifest), so that no step can land in
// another folder than the one before it. Shared by whoever works in the folder; its
// members may be called from any thread; the folder is closed when the last holder lets
// it go.
class InstallMetadataFolder {
 public:
  static MaybeType<Failure, std::shared_ptr<const InstallMetadataFolder>> Reach(const InstallMetadataPaths& paths);
  ~InstallMetadataFolder();
  InstallMetadataFolder(const InstallMetadataFolder&) = delete;
  InstallMetadataFolder& operator=(const InstallMetadataFolder&) = delete;

  const InstallMetadataPaths& Shown() const { return shown_; }
  // The metadata file <base> + `suffix` (".ok", ".level").
  InstallMetadataFile File(const std::string& suffix) const;
  // The open folder (a descriptor for the file layer's "In" operations; the object keeps
  // it), and the name of <base> + `suffix` in it.
  int Descriptor() const { return folder_.folder.Get(); }
  // The folder held, by the path the user knows; and the data root that holds it.
  const Platform::HeldFolder& Held() const { return folder_; }
  const Platform::HeldFolder& DataRoot() const { return dataRoot_; }
  std::string Name(const std::string& suffix) const;
  // Removes the metadata file <base> + `suffix` from the folder reached, by its name there:
  // a file, or a link itself; anything else at the name stays (5). 0 when nothing is
  // there, else the Win32 error.
  uint32_t RemoveFile(const std::string& suffix) const;
  // The folder's identity when this reach made it, taken while it still held nothing: a
  // failed install removes only such a folder, and only while it is still at its name.
  const std::optional<Platform::FileIdentity>& Made() const { return made_; }

 private:
  InstallMetadataFolder(InstallMetadataPaths shown, Platform::HeldFolder dataRoot, Platform::OwnedFolder folder,
                        std::optional<Platform::FileIdentity> made);

  InstallMetadataPaths shown_;
  Platform::HeldFolder dataRoot_;
  Platform::HeldFolder folder_;
  std::optional<Platform::FileIdentity> made_;
};

struct InstallMetadataUrl {
  std::string url;
  std::vector<std::string> lines;  // the lines after the first
};

// `refused`, a failure to write in the open folder `folder` of an installation, with what
// settles it where the folder is a group's but the group may not write it (a shared
// install whose write someone took away): root's repair of the permissions, with its own
// copy of the program, gives the install's folders back to the group. Any other failure
// stays as it is.
Failure WithRepairAdvice(Failure refused, int folder);

// Failures (code 0): "Failed to open <path>" when the file cannot be read (or is a link),
// "Didn't find url in <path>" when it is empty.
MaybeType<Failure, InstallMetadataUrl> ReadInstallMetadataUrl(const InstallMetadataFile& file);
// "Failed to open <path>" when the file cannot be written.
MaybeType<Failure, void> WriteInstallMetadataUrl(const InstallMetadataFile& file, const std::string& url,
                                                 const std::vector<std::string>& lines);
MaybeType<Failure, void> WriteInstallMetadataLevel(const InstallMetadataFile& file, int32_t level);

// The text before the second-to-last '/' and the text after the last '/'; "Invalid url"
// when the URL is empty or has fewer than two '/'.
MaybeType<Failure, std::pair<std::string, std::string>> SplitMetadataUrl(const std::string& url);
// The first 16 characters of the URL's last component (all of it when shorter): the
// release of a manifest URL such as ".../releases/0123456789ABCDEF.manifest".
MaybeType<Failure, std::string> GetReleaseFromMetadataUrl(const std::string& url);

// The file names that a self-update and the verification of the launcher's installation
// leave alone: the second name the running executable gets during a self-update.
const std::vector<std::string>& SelfUpdateIgnoredFiles();

// A level text as a number: an optional sign and the decimal digits that follow it, 0
// when there are none (or when the number does not fit 32 bits).
int32_t ParseLevel(const std::string& text);

}  // namespace Vell
