// Checks for texts from outside (product ids, patchline ids, file names) before they are
// joined into a path or a key name: such a text must stay one component and must not
// climb out of the folder or key it is joined to.
#pragma once

#include <string>

namespace Vell {

// False for the empty text, "." and "..", and for a text that holds '/', '\' or NUL.
bool IsSafePathComponent(const std::string& text);

}  // namespace Vell
