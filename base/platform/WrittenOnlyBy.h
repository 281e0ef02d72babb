// Whether a file could have been written by nobody but root and one account, judged by
// what the system says of the very file a descriptor holds (fstat): with no second name
// (one link), owned by root or by that account, and writable by neither its group nor
// others (with an access list, the group bits bound every named entry). For the platform
// code that reads records others could have put in a file's place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace Vell::Platform {

inline bool WrittenOnlyBy(const struct stat& info, uid_t account) {
  return info.st_nlink == 1 && (info.st_uid == 0 || info.st_uid == account) &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace Vell::Platform
