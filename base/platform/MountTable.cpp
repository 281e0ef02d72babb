/*
 * Reads the thread's mountinfo whole, then makes one entry of each line from its device number and
 * mount point. Lines are split at blanks before any escape is undone, because an unescaped space
 * would break a path into two fields. A line that does not have the expected form is skipped and
 * the rest still count.
 */
#include "base/platform/MountTable.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace Vell::Platform {

namespace {

// A path of the table with the system's escapes ("\040" for a space, and so on) undone.
std::string Unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // When only octal digits follow, the search gives npos, the largest value, so the comparison
    // holds there too. In "a\040b" the digits 040 give 32, a space, and the index moves past all
    // three.
    const bool octal = i + 3 < text.size() && text[i] == '\\' &&
                       text.find_first_not_of("01234567", i + 1) >= i + 4;
    if (octal) {
      out.push_back(static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<MountEntry> ReadMountTable() {
  std::vector<MountEntry> mounts;
  std::FILE* table = std::fopen("/proc/thread-self/mountinfo", "re");
  if (table == nullptr) return mounts;
  std::string text;
  char piece[4096];
  for (size_t read; (read = std::fread(piece, 1, sizeof piece, table)) > 0;) text.append(piece, read);
  std::fclose(table);
  // "<id> <parent id> <major>:<minor> <root> <mount point> <options> ..." a line each.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
    const size_t colon = device.find(':');
    if (colon == std::string::npos || mountPoint.empty() || mountPoint[0] != '/') continue;
    const unsigned long major = std::strtoul(device.substr(0, colon).c_str(), nullptr, 10);
    const unsigned long minor = std::strtoul(device.substr(colon + 1).c_str(), nullptr, 10);
    // Packs the two numbers into one device number, the form in which stat reports st_dev.
    mounts.push_back(MountEntry{Unescaped(mountPoint), static_cast<uint64_t>(makedev(major, minor))});
  }
  return mounts;
}

}  // namespace Vell::Platform
