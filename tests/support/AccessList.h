// Access lists for tests, as `setfacl` leaves them: a folder shared with one more account
// or group beside its owner, group and others. The list is written with fsetxattr on the
// file's own descriptor and read back, so a test learns from the file system itself
// whether it keeps access lists where the test runs; where it does not, the call says so
// and the test skips.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Vell::Testing {

struct AccessEntry {
  uint16_t tag;   // ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER
  uint16_t bits;  // 4 read, 2 write, 1 search
  uint32_t id = ACL_UNDEFINED_ID;
};

// Gives the file or folder at `path` the access list `entries` (the default list with
// `isDefault`), and reads it back; false where the file system keeps no access lists or
// gave back another list.
inline bool SetAccessList(const std::string& path, const std::vector<AccessEntry>& entries, bool isDefault = false) {
  std::vector<unsigned char> bytes(sizeof(posix_acl_xattr_header) + entries.size() * sizeof(posix_acl_xattr_entry));
  posix_acl_xattr_header header{};
  header.a_version = POSIX_ACL_XATTR_VERSION;
  std::memcpy(bytes.data(), &header, sizeof header);
  for (size_t i = 0; i < entries.size(); ++i) {
    posix_acl_xattr_entry entry{};
    entry.e_tag = entries[i].tag;
    entry.e_perm = entries[i].bits;
    entry.e_id = entries[i].id;
    std::memcpy(bytes.data() + sizeof header + i * sizeof entry, &entry, sizeof entry);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const char* name = isDefault ? "system.posix_acl_default" : "system.posix_acl_access";
  std::vector<unsigned char> back(bytes.size() + 64);
  const bool set = ::fsetxattr(fd, name, bytes.data(), bytes.size(), 0) == 0;
  const ssize_t read = set ? ::fgetxattr(fd, name, back.data(), back.size()) : -1;
  ::close(fd);
  return read == static_cast<ssize_t>(bytes.size()) && std::memcmp(back.data(), bytes.data(), bytes.size()) == 0;
}

// The access list `setfacl -m u:<user>:<bits>` (or, `group`, g:<id>:<bits>) leaves on a
// file of mode `mode` (its permission bits): the owner's, the owning group's and others'
// entries from the mode, the named entry, and a mask of what the group class may.
inline std::vector<AccessEntry> SharedWith(mode_t mode, uint32_t id, uint16_t bits, bool group = false) {
  const uint16_t groupBits = (mode >> 3) & 7;
  std::vector<AccessEntry> entries{{ACL_USER_OBJ, static_cast<uint16_t>((mode >> 6) & 7)}};
  if (!group) entries.push_back({ACL_USER, bits, id});
  entries.push_back({ACL_GROUP_OBJ, groupBits});
  if (group) entries.push_back({ACL_GROUP, bits, id});
  entries.push_back({ACL_MASK, static_cast<uint16_t>(groupBits | bits)});
  entries.push_back({ACL_OTHER, static_cast<uint16_t>(mode & 7)});
  return entries;
}

}  // namespace Vell::Testing
