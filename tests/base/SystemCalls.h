// The system calls the platform layer uses where the system has them, turned off for a
// test to stand for an older system (or a sandbox that refuses them).
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/platform/Folder.h"

namespace Vell::Testing {

struct SystemCalls {
  const char* name;
  bool openat2 = true;
  bool statx = true;
  bool fileHandles = true;    // name_to_handle_at's mount ID
  bool openFileTable = true;  // the mount ID /proc lists for an open descriptor
};

inline constexpr SystemCalls kAllSystemCalls{"All"};
// Each way a mount point below a folder is told: openat2; the walk with statx's mount
// mark; without statx (kernels before 5.8), by mount IDs.
inline constexpr SystemCalls kWaysThatTellMounts[] = {
    {"Openat2", true, true, true, true},
    {"Walk", false, true, true, true},
    {"WalkWithoutStatx", false, false, true, true},
    {"WalkByOpenFileTable", false, false, false, true},
};
// A system where nothing tells a mount point.
inline constexpr SystemCalls kNothingTellsMounts{"NothingTells", false, false, false, false};

inline void Use(const SystemCalls& calls) {
  Platform::UseOpenat2ForTesting(calls.openat2);
  Platform::UseStatxForTesting(calls.statx);
  Platform::UseMountIdsForTesting(calls.fileHandles, calls.openFileTable);
}

inline void PrintTo(const SystemCalls& calls, std::ostream* out) { *out << calls.name; }

inline std::string NameOf(const ::testing::TestParamInfo<SystemCalls>& info) { return info.param.name; }

// Uses `calls` for its life, then all of them again.
class UsingSystemCalls {
 public:
  explicit UsingSystemCalls(const SystemCalls& calls) { Use(calls); }
  ~UsingSystemCalls() { Use(kAllSystemCalls); }
  UsingSystemCalls(const UsingSystemCalls&) = delete;
  UsingSystemCalls& operator=(const UsingSystemCalls&) = delete;
};

}  // namespace Vell::Testing
