/*
 * Works on path texts alone and never asks the file system. Paths are first brought to forward
 * slashes and a settled ending, so that the last '/' is the one place to cut or join.
 * IsRootForward tells the cutting functions where to stop, and relies on its caller having turned
 * the backslashes already. MakeAbsolute builds on the others: it peels names off the end until a
 * root or nothing is left, resolves the dots, and joins the rest back on.
 */
#include "base/Paths.h"

#include <algorithm>
#include <vector>

namespace Vell::Paths {

namespace {

std::string WithForwardSlashes(const std::string& path) {
  std::string copy = path;
  std::replace(copy.begin(), copy.end(), '\\', '/');
  return copy;
}

// IsRoot on a path whose backslashes are already forward slashes.
bool IsRootForward(const std::string& path) {
  if (path == "/") return true;
  if (path.size() >= 2 && path[1] == ':') {
    return path.size() == 2 || (path.size() == 3 && path[2] == '/');
  }
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    const size_t server_end = path.find('/', 2);
    if (server_end == std::string::npos) return true;
    // For "//s/x/" the third separator is at 5, the last byte, so it is a root; "//s/x/y" goes on
    // after it and is not.
    const size_t share_end = path.find('/', server_end + 1);
    return share_end == std::string::npos || share_end == path.size() - 1;
  }
  return false;
}

}  // namespace

bool IsRoot(const std::string& path) {
  if (path == "/") return true;
  return IsRootForward(WithForwardSlashes(path));
}

std::string Normalize(const std::string& path) {
  std::string copy = WithForwardSlashes(path);
  // Roots are tested first, since "C:/" would otherwise lose its '/' and "/" would become empty.
  if (IsRootForward(copy)) {
    if (copy.back() != '/') copy.push_back('/');
  } else if (!copy.empty() && copy.back() == '/') {
    copy.pop_back();
  }
  return copy;
}

bool IsAbsolute(const std::string& path) {
  if (path.empty()) return false;
  return path[0] == '/' || path[0] == '\\' || (path.size() >= 2 && path[1] == ':');
}

std::string Join(const std::string& first, const std::string& second) {
  std::string a = Normalize(first);
  std::string b = Normalize(second);
  // An empty first part must not add a '/', or the relative "x" would become "/x".
  if (IsAbsolute(b) || a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() != '/') a.push_back('/');
  a += b;
  return a;
}

std::string GetParentPath(const std::string& path) {
  std::string n = Normalize(path);
  if (IsRootForward(n)) return n;
  const size_t last = n.rfind('/');
  if (last == std::string::npos) return std::string();
  n.resize(last);
  // Cutting "//s/x/y" leaves "//s/x", a root without its final '/', which is put back here.
  if (n.empty() || IsRootForward(n)) n.push_back('/');
  return n;
}

std::string GetFileName(const std::string& path) {
  const std::string n = Normalize(path);
  if (IsRootForward(n)) return std::string();
  const size_t last = n.rfind('/');
  if (last == std::string::npos) return path;
  return n.substr(last + 1);
}

std::string GetStem(const std::string& path) {
  std::string name = GetFileName(path);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

std::string MakeAbsolute(const std::string& path, const std::string& base) {
  if (path.empty()) return std::string();
  std::string p = IsAbsolute(path) ? Normalize(path) : Join(base, path);
  std::vector<std::string> peeled;  // innermost first
  // "C:/x/../y" peels into "y", "..", "x" and leaves "C:/"; read backwards, ".." drops "x" and the
  // result is "C:/y".
  while (!p.empty() && !IsRootForward(p)) {
    peeled.push_back(GetFileName(p));
    p = GetParentPath(p);
  }
  std::vector<std::string> kept;
  for (auto it = peeled.rbegin(); it != peeled.rend(); ++it) {
    if (*it == ".") continue;
    if (*it == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(*it);
  }
  std::string tail;
  for (const std::string& component : kept) {
    if (!tail.empty()) tail.push_back('/');
    tail += component;
  }
  return Join(p, tail);
}

std::string ToLongPath(const std::string& path) {
  // The length test comes first, so the second byte surely exists when it is read.
  if (path.size() <= 250 || path[1] != ':') return path;
  std::string long_path = "\\\\?\\";
  long_path.reserve(4 + path.size());
  for (char c : path) long_path.push_back(c == '/' ? '\\' : c);
  return long_path;
}

}  // namespace Vell::Paths
