// The canonical form of a path as the system resolves it: absolute, every symbolic link
// followed, "." and ".." gone. Callers that must know what a path really names (a folder
// about to be removed, say) compare this form, never the text they were given.
//
// Stateless; any thread.
#pragma once

#include <string>

namespace Vell::Platform {

// True with the canonical path in `out` when every component exists; false, `out`
// unchanged, when the path cannot be resolved.
bool ResolveRealPath(const std::string& path, std::string& out);

}  // namespace Vell::Platform
