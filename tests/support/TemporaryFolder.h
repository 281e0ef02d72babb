// Temporary folders for test peers: a new, uniquely named folder below the system's
// temporary folder, which its caller owns and deletes.
#pragma once

#include <string>

namespace Vell::Testing {

// Creates "<temp>/<prefix>-<random hex>" and returns its path. The folder is private to
// the owner, or readable (and searchable) by everyone when `readableByOthers` is set,
// for peers that read their files after dropping privileges.
std::string MakeTemporaryFolder(const std::string& prefix, bool readableByOthers);

}  // namespace Vell::Testing
