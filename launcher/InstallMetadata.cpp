/*
 * Keeps the small text files that record an installation's release and level, and the folder they
 * lie in. GetInstallMetadataPaths derives the paths, InstallMetadataFolder::Reach opens or makes
 * the folder, and File hands out files bound to that open folder, which the read and write
 * functions then reach by name. A file given by its path alone takes a second way, through its
 * parent folder. The URL helpers take a release out of the stored URL, and WithRepairAdvice
 * extends the message of a failed write.
 */
#include "launcher/InstallMetadata.h"

#include <cctype>

#include "base/Paths.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileReplace.h"
#include "base/platform/SharedFiles.h"
#include "base/platform/Folder.h"
#include "base/ReachFailure.h"
#include "logging/Log.h"
#include "products/InstallPermissions.h"
#include "products/ProgramNames.h"

namespace Vell {

namespace {

// In bytes; both ways of reading a metadata file pass this limit.
constexpr uint64_t kLargestMetadataFile = 1024 * 1024;
// How often the metadata folder is looked for before the reach gives up: only someone who
// keeps putting things at its name, or taking the folder away, makes it look again.
constexpr int kMostReachAttempts = 10;
constexpr char kLineEnd[] = "\r\n";

// Written beside the file in its folder and renamed over it there; in a folder that is a
// group's, left for the next member to replace.
MaybeType<Failure, void> WriteText(const InstallMetadataFile& file, const std::string& text) {
  uint32_t written = 0;
  if (file.Folder() != Platform::kNoFile) {
    written = Platform::ReplaceFileContentsIn(file.Folder(), file.Name(), text, 0644, true);
  } else {
    // Without an open folder, the parent is opened here and `name` receives the last part of the
    // path. `folder` must live until the replacement is done, since it owns the descriptor.
    std::string name;
    const Platform::OpenedFolder folder = Platform::OpenTrustedParent(file.Path(), name);
    written =
        folder.error != 0 ? folder.error : Platform::ReplaceFileContentsIn(folder.folder.Get(), name, text, 0644, true);
  }
  if (written != 0) return Failure("Failed to open {path}", file.Path());
  return Ok();
}

}  // namespace

InstallMetadataPaths GetInstallMetadataPaths(const std::string& dataRoot, const std::string& installPath) {
  // Only the last part of the install path enters the metadata path: with the data root "/data",
  // an install in "/games/Vell Client" gets the folder "/data/Vell Client" and the base
  // "/data/Vell Client/Vell Client".
  const std::string name = Paths::GetFileName(Paths::Normalize(installPath));
  InstallMetadataPaths paths;
  paths.folder = Paths::Join(dataRoot, name);
  paths.base = Paths::Join(paths.folder, name);
  paths.install = Paths::Normalize(installPath);
  return paths;
}

InstallMetadataFile::InstallMetadataFile(std::string path, int folder, std::string name)
    : path_(std::move(path)), folder_(folder), name_(std::move(name)) {}

MaybeType<Failure, std::shared_ptr<const InstallMetadataFolder>> InstallMetadataFolder::Reach(
    const InstallMetadataPaths& paths) {
  // Splits the folder's path again, "/data/Vell Client" into "/data" and "Vell Client", because
  // the data root is opened first and the folder is then reached by name inside it.
  const std::string dataRoot = Paths::GetParentPath(paths.folder);
  const std::string name = Paths::GetFileName(paths.folder);
  Platform::HeldFolderOrError root = Platform::HoldOrMakeTrustedFolder(dataRoot);
  if (root.error != 0) return Failure::FromWin32Error(root.error, "Failed to create {path}", dataRoot);
  Platform::ReachedFolder reached = Platform::ReachFolderIn(root.held.folder.Get(), name, kMostReachAttempts);
  // Logged before the outcome is checked, so the user learns what was moved even when the reach
  // then fails.
  for (const std::string& aside : reached.movedAside) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Moved %s, which is no folder, out of the way of the installation's metadata to %s",
               paths.folder.c_str(), Paths::Join(dataRoot, aside).c_str());
  }
  if (reached.outcome != Platform::FolderReach::kOpened) {
    return ReachFailure(reached, paths.folder, "the installation's metadata folder");
  }
  // Stays empty for a folder that was already there, or that held something by the time it was
  // opened. Made() then gives no identity, and a failed install has no folder it may remove.
  std::optional<Platform::FileIdentity> made;
  if (reached.made && reached.emptyWhenOpened) made = reached.identity;
  // Made in a data root a group shares, the folder is that group's by inheritance; for an
  // installation the group may not write it stays this account's, so that what is kept
  // in it stays a record nobody else could have written.
  if (made) InstallPermissions::KeepMetadataFolderOwn(root.held.folder.Get(), name, *made, paths.install);
  // The constructor is private, so std::make_shared cannot call it. The data root's handle is
  // moved only now, after its last use above.
  return std::shared_ptr<const InstallMetadataFolder>(
      new InstallMetadataFolder(paths, std::move(root.held), std::move(reached.folder.folder), made));
}

// folder_ takes its path from shown_, because the parameter `shown` has been moved from by then.
// This relies on shown_ being declared before folder_ in the class.
InstallMetadataFolder::InstallMetadataFolder(InstallMetadataPaths shown, Platform::HeldFolder dataRoot,
                                             Platform::OwnedFolder folder, std::optional<Platform::FileIdentity> made)
    : shown_(std::move(shown)),
      dataRoot_(std::move(dataRoot)),
      folder_{shown_.folder, std::move(folder)},
      made_(made) {}

InstallMetadataFolder::~InstallMetadataFolder() = default;

InstallMetadataFile InstallMetadataFolder::File(const std::string& suffix) const {
  // The descriptor is lent, not duplicated: the file may be used only while this object lives.
  return InstallMetadataFile(shown_.base + suffix, folder_.folder.Get(), Name(suffix));
}

std::string InstallMetadataFolder::Name(const std::string& suffix) const {
  // For the base "/data/Vell Client/Vell Client" and the suffix ".ok" this gives "Vell Client.ok".
  return Paths::GetFileName(shown_.base) + suffix;
}

uint32_t InstallMetadataFolder::RemoveFile(const std::string& suffix) const {
  const uint32_t removed = Platform::RemoveFileIn(folder_.folder.Get(), Name(suffix));
  // A file that is already gone counts as removed, so the call can be repeated.
  return removed == Win32Error::FileNotFound ? 0 : removed;
}

MaybeType<Failure, InstallMetadataUrl> ReadInstallMetadataUrl(const InstallMetadataFile& file) {
  std::string text;
  // The metadata folder may be one a whole group can write to: a link there, made by
  // anyone in it, is no seal.
  const uint32_t error = file.Folder() != Platform::kNoFile
                             ? Platform::ReadFileContentsIn(file.Folder(), file.Name(), kLargestMetadataFile, text)
                             : Platform::ReadFileContentsNoFollow(file.Path(), kLargestMetadataFile, text);
  if (error != 0) {
    return Failure("Failed to open {path}", file.Path());
  }
  std::vector<std::string> lines;
  size_t start = 0;
  // "U\r\nA\r\n" gives the lines "U" and "A": a line end that closes the text adds no empty line,
  // and a last line without one still counts. A file with nothing but a line end gives one empty
  // line, hence an empty URL and no failure here.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  if (lines.empty()) return Failure("Didn't find url in {path}", file.Path());
  InstallMetadataUrl read;
  read.url = std::move(lines.front());
  read.lines.assign(std::make_move_iterator(lines.begin() + 1), std::make_move_iterator(lines.end()));
  return read;
}

MaybeType<Failure, void> WriteInstallMetadataUrl(const InstallMetadataFile& file, const std::string& url,
                                                 const std::vector<std::string>& lines) {
  // Neither the URL nor a line may contain a line end, since reading would split it there.
  std::string text = url + kLineEnd;
  for (const std::string& line : lines) text += line + kLineEnd;
  return WriteText(file, text);
}

MaybeType<Failure, void> WriteInstallMetadataLevel(const InstallMetadataFile& file, int32_t level) {
  return WriteText(file, std::to_string(level) + kLineEnd);
}

MaybeType<Failure, std::pair<std::string, std::string>> SplitMetadataUrl(const std::string& url) {
  if (url.empty()) return Failure("Invalid url");
  const size_t last = url.rfind('/');
  if (last == std::string::npos) return Failure("Invalid url");
  // A '/' only at the start is found again by the backward search from the end.
  const size_t second = url.rfind('/', last == 0 ? std::string::npos : last - 1);
  if (second == std::string::npos) return Failure("Invalid url");
  return std::make_pair(url.substr(0, second), url.substr(last + 1));
}

MaybeType<Failure, std::string> GetReleaseFromMetadataUrl(const std::string& url) {
  auto split = SplitMetadataUrl(url);
  if (split.Failed()) return split.TakeFailure();
  // "0123456789ABCDEF.manifest" is cut to "0123456789ABCDEF". A shorter name such as
  // "1234.manifest" has 13 characters and comes back whole, with its extension.
  return split.GetValue().second.substr(0, 16);
}

const std::vector<std::string>& SelfUpdateIgnoredFiles() {
  // Built on the first call and kept, so callers may hold the reference.
  static const std::vector<std::string> kIgnored = {kOldExecutableName};
  return kIgnored;
}

int32_t ParseLevel(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  // Steps over either sign, but only '-' sets `negative`.
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  int64_t value = 0;
  // Stops at the first character that is no digit, so the line end written after a level does no
  // harm: "7\r\n" gives 7.
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    value = value * 10 + (text[at] - '0');
    // Lets 2147483648 through, because "-2147483648" is a valid level; the range check at the end
    // turns the positive one into 0. Leaving here also keeps `value` far from overflowing 64 bits
    // on a long run of digits.
    if (value > INT32_MAX + int64_t{1}) return 0;
  }
  value = negative ? -value : value;
  return value < INT32_MIN || value > INT32_MAX ? 0 : static_cast<int32_t>(value);
}

Failure WithRepairAdvice(Failure refused, int folder) {
  Platform::FileAttributes attributes;
  // 020 is the group's write bit. Mode 0775 has it, so the failure stays as it is; mode 0755 with
  // a group other than 0 gets the advice. Attributes that cannot be read leave the failure
  // unchanged too.
  if (Platform::GetAttributesOfOpen(folder, attributes) != 0 || attributes.group == 0 || (attributes.mode & 020) != 0) {
    return refused;
  }
  const std::string group = Platform::GroupName(attributes.group);
  refused.SetMessage(std::string(refused.GetMessage()) + "; where the group " + group +
                     " shares the install, root gives it its folders back with root's own copy of the program: " +
                     (group == "users" ? std::string() : "VELL_SHARED_GROUP=" + group + " ") +
                     "VellClientServices --repair-permissions");
  return refused;
}

}  // namespace Vell
