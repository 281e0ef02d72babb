// Arbitrary bytes as an install-relative path from a manifest or a database row. Beyond
// not crashing, a path that the check accepts must stay inside the install once joined
// to it: resolving its "." and ".." components keeps the install folder in front, and
// no path helper reads it as absolute. The helpers must also take every input, accepted
// or not, without reading outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/Paths.h"
#include "patching/formats/InstallPaths.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string path(reinterpret_cast<const char*>(data), size);
  // Every helper takes every input.
  Vell::Paths::Normalize(path);
  Vell::Paths::GetParentPath(path);
  Vell::Paths::GetFileName(path);
  Vell::Paths::GetStem(path);
  Vell::Paths::MakeAbsolute(path, "/base/dir");
  Vell::Paths::ToLongPath(path);

  const std::string root = "/games/install";
  auto joined = Vell::JoinInstallPath(root, path);
  if (joined.Failed()) return 0;
  Check(!Vell::Paths::IsAbsolute(path));
  Check(joined.GetValue() == root + "/" + path);
  const std::string resolved = Vell::Paths::MakeAbsolute(joined.GetValue(), "/");
  Check(resolved.compare(0, root.size() + 1, root + "/") == 0);
  Check(resolved.size() > root.size() + 1);
  return 0;
}
