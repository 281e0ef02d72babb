// The mount table: the file systems mounted in the calling thread's mount namespace (a
// thread may have mounts of its own) and where, as the system lists them. Reading it
// looks at no mounted file system, so the table tells which file system a path lies on by
// the path's text alone, without waiting on any (a network file system whose server does
// not answer, an automount point that would mount when looked at).
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vell::Platform {

struct MountEntry {
  std::string mountPoint;  // absolute, as seen from this process's root
  uint64_t device = 0;     // the device number of the file system mounted there
};

// Every mount, in the table's order (a mount made over another comes after it); empty
// when the table cannot be read.
std::vector<MountEntry> ReadMountTable();

}  // namespace Vell::Platform
