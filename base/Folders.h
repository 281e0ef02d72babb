// The process's folder set: where the executable lives, where machine-wide metadata and
// self-update data go, where the user's logs and configuration go, and where products are
// installed. The start-up computes it once from the folder options and the system's
// folders; every role of the process then works in it, and started processes receive it
// as the options --app-root, --data-root, --update-root, --log-root and --user-data-root.
// A plain record of UTF-8 paths with '/' separators, copied freely.
#pragma once

#include <string>

namespace Vell::Paths {

struct Folders {
  std::string applicationRoot;     // the executable's folder, or --app-root
  std::string dataRoot;            // machine-wide metadata, or --data-root
  std::string updateRoot;          // self-update data, or --update-root
  std::string logRoot;             // log files, or --log-root
  std::string userDataRoot;        // the user's data, or --user-data-root
  std::string configRoot;          // userDataRoot/Config: lock files and local settings
  std::string installRoot;         // where products go; an install flow's chosen location
  std::string defaultInstallRoot;  // the computed install root, never changed by a flow
};

}  // namespace Vell::Paths
