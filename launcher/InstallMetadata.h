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
// write replaces the whole file at once (written beside it, synced, renamed over it), so
// a reader never sees half a file. Reading refuses files larger than 1 MiB, and anything
// but a regular file at the path itself: a symbolic link there is not followed.
//
// Stateless functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/MaybeType.h"

namespace Vell {

// Where an installation's metadata lies.
struct InstallMetadataPaths {
  std::string folder;  // <dataRoot>/N
  std::string base;    // <dataRoot>/N/N, to which ".ok", ".level", ".db" and ".manifest" are appended
};

InstallMetadataPaths GetInstallMetadataPaths(const std::string& dataRoot, const std::string& installPath);

// One metadata file, by its full path.
class InstallMetadataFile {
 public:
  explicit InstallMetadataFile(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

struct InstallMetadataUrl {
  std::string url;
  std::vector<std::string> lines;  // the lines after the first
};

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
