/*
 * Walks a path one component at a time through O_PATH descriptors, so that each symbolic link on
 * the way can be judged before it is followed. The walk holds the folder reached so far open and
 * opens the next name relative to it, so what is checked and what is entered are the same object.
 * Finding a link that fails the judgement ends the walk with a description of it, which the text
 * functions turn into a message. The remaining functions build on that walk: one reaches a folder
 * a user named, another resolves ".." steps through links.
 */
#include "base/platform/TrustedPath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/platform/ErrnoMapping.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FolderAt.h"
#include "base/platform/RemovableByOthers.h"
#include "base/platform/SharedFiles.h"

namespace Vell::Platform {

namespace {

constexpr int kMostLinks = 40;  // the system's own limit

int OpenPathAt(int folder, const char* name, int more = 0) {
  int fd;
  do {
    // O_PATH together with O_NOFOLLOW opens a link itself instead of failing on it, so the caller
    // can fstat and read the very link it found.
    fd = openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | more);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// "/" and the components.
std::string PathOf(const std::vector<std::string>& components) {
  std::string path;
  for (const std::string& component : components) path += "/" + component;
  return path.empty() ? "/" : path;
}

// The components of the absolute `path`, "." and ".." taken by their text.
std::vector<std::string> TextualComponents(const std::string& path) {
  std::vector<std::string> components;
  for (std::string& component : internal::ComponentsOf(path)) {
    // A ".." with nothing left to drop is ignored, since the folder above "/" is "/": "/a/../../c"
    // gives "/c".
    if (component != "..") {
      components.push_back(std::move(component));
    } else if (!components.empty()) {
      components.pop_back();
    }
  }
  return components;
}

// Why the link of `link` in the open folder `folder` is not followed; none where it is.
std::optional<UntrustedLink::Why> Distrust(int folder, const struct stat& link) {
  // The first reason that applies is the one reported, and the folder's rights are read only once
  // the link itself has passed.
  const uid_t self = geteuid();
  if (link.st_uid != self && link.st_uid != 0) return UntrustedLink::Why::kOwner;
  // A second name could stand anywhere, in a folder others may write among them.
  if (link.st_nlink != 1) return UntrustedLink::Why::kSecondName;
  AccessRights rights;
  if (ReadAccessRights(folder, rights) != 0) return UntrustedLink::Why::kFolderUnknown;
  // Whoever may write the folder may have renamed the link into it from elsewhere, a
  // sticky folder's sticky bit notwithstanding: that keeps others from taking an entry
  // out, not from putting one in.
  if (OthersOnTheWay().Into(rights).Any()) return UntrustedLink::Why::kFolderWritable;
  return std::nullopt;
}

// Closes whatever the walk still held. isFolder keeps its last value, so a caller has to look at
// the error first.
TrustedPath Failed(TrustedPath walked, int error) {
  walked.opened = OwnedFile();
  walked.error = Win32ErrorFromErrno(error);
  return walked;
}

// The text of the link held open O_PATH; errno where it cannot be read.
bool ReadLinkOf(int link, std::string& target) {
  std::string buffer(PATH_MAX, '\0');
  // The empty name makes readlinkat read the link behind the descriptor, so the text comes from
  // the link that was judged, even if its name has been replaced since.
  const ssize_t length = readlinkat(link, "", buffer.data(), buffer.size());
  if (length < 0) return false;
  // readlinkat cuts a long text without saying so; a completely filled buffer therefore counts as
  // too long.
  if (static_cast<size_t>(length) >= buffer.size()) return FailWithErrno(ENAMETOOLONG);
  // With an empty text refused here, a successful read leaves at least one character, which the
  // walk's look at target.front() relies on.
  if (length == 0) return FailWithErrno(ENOENT);
  buffer.resize(static_cast<size_t>(length));
  target = std::move(buffer);
  return true;
}

}  // namespace

TrustedPath WalkTrustedPath(const std::string& path) {
  TrustedPath walked;
  // The system would end the name at a NUL and so walk another path than the one given.
  if (path.empty() || path.find('\0') != std::string::npos) {
    walked.error = Win32Error::InvalidParameter;
    return walked;
  }
  // Kept in step with walked.opened: at the top of each round, both stand for the same place.
  std::vector<std::string> real;  // the folder reached
  if (path.front() != '/') {
    char current[PATH_MAX];
    if (getcwd(current, sizeof current) == nullptr) return Failed(std::move(walked), errno);
    real = TextualComponents(current);
  }
  walked.opened = OwnedFile(OpenPathAt(AT_FDCWD, path.front() == '/' ? "/" : ".", O_DIRECTORY));
  if (!walked.opened.IsOpen()) return Failed(std::move(walked), errno);
  walked.isFolder = true;
  // What is left to walk, the next component last.
  std::vector<std::string> left = internal::ComponentsOf(path);
  // Reversed so that taking the next component, and putting a link's target in front of the rest,
  // both happen at the cheap end of the vector.
  std::reverse(left.begin(), left.end());
  int links = 0;
  while (!left.empty()) {
    const std::string name = std::move(left.back());
    left.pop_back();
    const int at = walked.opened.Get();
    if (name == "..") {
      // The new descriptor is opened through the old one before the assignment replaces it. At "/"
      // the system's ".." stays there, and the empty list of components does too.
      walked.opened = OwnedFile(OpenPathAt(at, "..", O_DIRECTORY));
      if (!walked.opened.IsOpen()) return Failed(std::move(walked), errno);
      if (!real.empty()) real.pop_back();
      continue;
    }
    OwnedFile next(OpenPathAt(at, name.c_str()));
    struct stat info;
    if (!next.IsOpen() || fstat(next.Get(), &info) != 0) return Failed(std::move(walked), errno);
    if (S_ISLNK(info.st_mode)) {
      const std::optional<UntrustedLink::Why> why = Distrust(at, info);
      std::string target;
      // Only links that would be followed count, so the 41st such link ends the walk, while one
      // that is not trusted is still reported as refused.
      if (!why && ++links > kMostLinks) return Failed(std::move(walked), ELOOP);
      if (!ReadLinkOf(next.Get(), target)) {
        // For a refused link an unreadable target is no failure of its own: the refusal stands,
        // with no path to suggest instead.
        if (!why) return Failed(std::move(walked), errno);
        target.clear();
      }
      if (why) {
        UntrustedLink refused{PathOf(real) + (real.empty() ? "" : "/") + name, PathOf(real), info.st_uid, *why, {}};
        // For a link /srv/l to "../data" with "x" left to walk, this builds "/srv/../data/x",
        // which becomes "/data/x".
        std::string instead = target.empty() || target.front() == '/' ? target : PathOf(real) + "/" + target;
        for (auto rest = left.rbegin(); rest != left.rend(); ++rest) instead += "/" + *rest;
        refused.instead = target.empty() ? std::string() : PathOf(TextualComponents(instead));
        walked.refused = std::move(refused);
        walked.opened = OwnedFile();
        walked.error = Win32Error::AccessDenied;
        return walked;
      }
      std::vector<std::string> more = internal::ComponentsOf(target);
      // In "/a/l/c" with l leading to "x/y", the list holds c when l is met and then c, y, x, so x
      // comes next.
      left.insert(left.end(), more.rbegin(), more.rend());
      // A relative target needs no change of folder, because the one that holds the link is still
      // open.
      if (target.front() == '/') {
        walked.opened = OwnedFile(OpenPathAt(AT_FDCWD, "/", O_DIRECTORY));
        if (!walked.opened.IsOpen()) return Failed(std::move(walked), errno);
        real.clear();
      }
      continue;
    }
    // Only a folder has anything below it, "." and ".." included.
    if (!S_ISDIR(info.st_mode) && !left.empty()) return Failed(std::move(walked), ENOTDIR);
    walked.opened = std::move(next);
    walked.isFolder = S_ISDIR(info.st_mode);
    real.push_back(name);
  }
  // Set only when the walk succeeds; it stays empty after a failure or a refusal.
  walked.real = PathOf(real);
  return walked;
}

std::string NotFollowedText(const UntrustedLink& link, const std::string& variable) {
  using Why = UntrustedLink::Why;
  std::string text = link.link + " is a link of " + AccountName(link.owner) + "'s";
  switch (link.why) {
    case Why::kOwner:
      break;
    case Why::kSecondName:
      text += " with a second name";
      break;
    case Why::kFolderWritable:
      text += " in " + link.folder + ", which other accounts may write";
      break;
    case Why::kFolderUnknown:
      text += " in " + link.folder + ", of which it cannot be told who may write it";
      break;
  }
  text += ", so it is not followed: another account could have put it there";
  if (!link.instead.empty()) {
    text += "; to use what it leads to, " + (variable.empty() ? std::string("name") : "set " + variable + " to") +
            " that directly: " + link.instead;
  }
  return text;
}

std::optional<std::string> LinkNotFollowedOn(const std::string& path, const std::string& below,
                                             const std::string& variable) {
  TrustedPath walked = WalkTrustedPath(path);
  if (!walked.refused) return std::nullopt;
  std::string& instead = walked.refused->instead;
  // Without a target to name, `below` alone would mislead, so it is left off.
  if (!instead.empty() && !below.empty()) instead += (instead.back() == '/' ? "" : "/") + below;
  return NotFollowedText(*walked.refused, variable);
}

std::string WhyNoFolderAt(const std::string& path) {
  std::string reached;
  size_t at = 0;
  while (at < path.size()) {
    // For "/a/b" the prefixes tried are "/a" and then "/a/b"; the search returning npos is capped
    // to the path's length.
    const size_t next = std::min(path.find('/', at + 1), path.size());
    reached = path.substr(0, next);
    at = next;
    if (reached == "/") continue;
    struct stat status;
    // stat follows links, so a link to a folder passes as a folder.
    if (stat(reached.c_str(), &status) != 0) {
      return errno == ELOOP ? reached + ": " + std::strerror(ELOOP) : std::string();
    }
    if (!S_ISDIR(status.st_mode)) return reached + " is no folder: " + std::strerror(ENOTDIR);
  }
  return {};
}

NamedFolder ReachNamedFolder(const std::string& path, MissingFolders missing) {
  HeldFolderOrError held = missing == MissingFolders::kMake ? HoldOrMakeTrustedFolder(path) : HoldTrustedFolder(path);
  NamedFolder reached{std::move(held.held), held.error, {}};
  // Access can also be denied by plain permissions, so a second walk finds out whether a link was
  // the cause; `refused` stays empty if none was.
  if (reached.error == Win32Error::AccessDenied) {
    if (std::optional<std::string> link = LinkNotFollowedOn(path)) reached.refused = std::move(*link);
  }
  return reached;
}

std::string ResolveUpSteps(const std::string& path) {
  const std::vector<std::string> components = internal::ComponentsOf(path);
  std::vector<std::string> reached;
  if (!path.empty() && path.front() != '/') {
    char current[PATH_MAX];
    if (getcwd(current, sizeof current) == nullptr) return path;
    reached = TextualComponents(current);
  }
  for (size_t at = 0; at < components.size(); ++at) {
    if (components[at] != "..") {
      reached.push_back(components[at]);
      continue;
    }
    if (reached.empty()) continue;  // above "/" is "/"
    // Links matter here: in "/a/l/../c" with l leading to "/x/y", the walk gives "/x/y", its last
    // component is dropped, and the result is "/x/c", not "/a/c".
    const TrustedPath walked = WalkTrustedPath(PathOf(reached));
    // A walk may end successfully at a plain file, but ".." below a file fails on the system, so
    // that case also hands back the rest.
    if (walked.error != 0 || !walked.isFolder) {
      std::string rest = PathOf(reached);
      for (size_t next = at; next < components.size(); ++next) rest += "/" + components[next];
      return rest;
    }
    reached = internal::ComponentsOf(walked.real);
    if (!reached.empty()) reached.pop_back();
  }
  // Components after the last ".." were never walked, so they may be missing or be links.
  return PathOf(reached);
}

}  // namespace Vell::Platform
