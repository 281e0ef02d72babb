// Opening a web page in the user's browser.
//
// Only http and https URLs are opened; anything else (files, other schemes, texts that
// a handler could take for an option) is refused and logged, since the URL may come
// from outside. The page is handed to the desktop's URL handler ("xdg-open", found
// along PATH) as a single argument; nothing goes through a shell.
//
// Thread-safety: may be called from any thread; keeps no state.
#pragma once

#include <string>

namespace Vell {

// True when the desktop's handler was started for the URL. Every refusal and failure is
// logged as an ERROR on the DBG channel.
bool LoadURLInBrowser(const std::string& url);

}  // namespace Vell
