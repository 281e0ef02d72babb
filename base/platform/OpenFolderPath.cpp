/*
 * Parsing is layered: the splitter reads the descriptor number, the entry parser narrows the rest
 * to one name, and the open call picks open, openat or failure from the form returned. Output
 * arguments are meaningful only with kBelow.
 */
#include "base/platform/OpenFolderPath.h"

#include <errno.h>
#include <limits.h>

#include <cstring>

namespace Vell::Platform {

namespace {

constexpr char kPrefix[] = "/proc/self/fd/";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;

}  // namespace

OpenFolderPathForm SplitOpenFolderPath(const char* path, int& folder, const char*& below) {
  if (std::strncmp(path, kPrefix, kPrefixLength) != 0) return OpenFolderPathForm::kOther;
  const char* at = path + kPrefixLength;
  long number = 0;
  const char* const digits = at;
  while (*at >= '0' && *at <= '9') {
    number = number * 10 + (*at - '0');
    // Testing after each digit ends a long run before a 64-bit `number` can overflow.
    if (number > INT_MAX) return OpenFolderPathForm::kMalformed;
    ++at;
  }
  // Without the end test "/proc/self/fd/7x" would pass as descriptor 7.
  if (at == digits || (*at != '\0' && *at != '/')) return OpenFolderPathForm::kMalformed;
  folder = static_cast<int>(number);
  below = at;
  return OpenFolderPathForm::kBelow;
}

OpenFolderPathForm EntryOfOpenFolderPath(const char* path, int& folder, const char*& name) {
  const char* below = nullptr;
  const OpenFolderPathForm form = SplitOpenFolderPath(path, folder, below);
  if (form != OpenFolderPathForm::kBelow) return form;
  if (*below == '\0') {
    name = ".";
    return form;
  }
  const char* const entry = below + 1;
  // O_NOFOLLOW guards only the last component, so "a/b" is refused here: a link at "a" would still
  // be followed.
  if (*entry == '\0' || std::strchr(entry, '/') != nullptr || std::strcmp(entry, ".") == 0 ||
      std::strcmp(entry, "..") == 0) {
    return OpenFolderPathForm::kMalformed;
  }
  name = entry;
  return form;
}

int OpenPath(const char* path, int flags, mode_t mode) {
  int folder = -1;
  const char* name = nullptr;
  switch (EntryOfOpenFolderPath(path, folder, name)) {
    case OpenFolderPathForm::kOther:
      return open(path, flags, mode);
    case OpenFolderPathForm::kBelow:
      return openat(folder, name, flags | O_NOFOLLOW, mode);
    case OpenFolderPathForm::kMalformed:
      break;
  }
  errno = EINVAL;
  return -1;
}

}  // namespace Vell::Platform
