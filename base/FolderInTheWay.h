// What stands in the way of a folder a user named: a file (or something else that is no
// folder, a link that leads nowhere or one that leads through more links than the system
// follows) at one of the path's parts, which a system call reports only as "No such file
// or directory" (or "Too many levels of symbolic links"). Commands that open or make a
// folder the user named ask this once their open has failed, so that their message names
// the file in the way; and they take the path itself as the system does (AbsoluteNamedPath).
//
// The path is looked at as the system resolves it (links followed); nothing is opened or
// written. Any thread may call it.
#pragma once

#include <optional>
#include <string>

#include "base/platform/TrustedPath.h"

namespace Vell {

struct NotAFolder {
  enum class Kind { kFile, kOther, kLinkToNothing, kTooManyLinks };
  std::string path;  // the part of the path where it stands
  Kind kind = Kind::kOther;

  // What it is, to follow "<part> is " or "it is ": "a file, not a folder", "not a folder
  // (a pipe, a socket or a device)", "a link that leads nowhere" or "a link that leads
  // through too many links (...)".
  const char* What() const;
};

// The first part of `path`, from the top down to `path` itself, that is there and is no
// folder (a link whose target is missing counts, and so does one the system gives up on
// for too many links); nothing when every part that is there is a folder (or cannot be
// looked at).
std::optional<NotAFolder> FindNotAFolder(const std::string& path);

// A path a user named, made absolute from the folder `here` with "." dropped and each
// ".." taken as the system takes it (Platform::ResolveUpSteps): after a link, the folder
// above the one it leads to. Empty for an empty path.
struct NamedPath {
  std::string path;
  // Where a ".." follows a part that the system cannot reach either (nothing is there, no
  // folder, too many links), the system's reason, with `path` kept as written from there;
  // else 0. A ".." after a link that is not followed is kept in `path` with error 0, for
  // the walk that reaches the link to name it.
  uint32_t error = 0;
};
NamedPath AbsoluteNamedPath(const std::string& path, const std::string& here);

// What to say of a link on the way of a path a user named that the program does not follow,
// and of the first such link on the way to a folder (base/platform/TrustedPath.h).
using Platform::LinkNotFollowedOn;
using Platform::NotFollowedText;

}  // namespace Vell
