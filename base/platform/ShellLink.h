// ShellLink: a shortcut being built and saved, the way the shortcut code writes one.
//
// A link carries a target program, its working directory, an icon and the program's
// arguments; SaveIn writes it to a link file in an open folder (by path:
// base/platform/ShellLinkByPath.h). The default link is a freedesktop desktop
// entry (Type=Application) whose Exec line quotes the target and every argument, so the
// desktop starts the program with exactly those arguments; its Name is the link file's
// name without the extension. Each setter refuses a text that cannot be stored (a line
// break or another control character) and answers false.
//
// CreateShellLink makes links through the installed factory (tests install one that
// fails on purpose) or, by default, desktop entries; it answers null when no link can be
// made. A ShellLink is used by one thread; the factory is set before links are made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vell::Platform {

class ShellLink {
 public:
  virtual ~ShellLink() = default;
  virtual bool SetPath(const std::string& target) = 0;
  virtual bool SetWorkingDirectory(const std::string& folder) = 0;
  virtual bool SetIconLocation(const std::string& icon, int index) = 0;
  virtual bool SetArguments(const std::vector<std::string>& arguments) = 0;
  // True when the link can be saved as a file.
  virtual bool CanSave() = 0;
  // Writes the link file `name` in the open folder `folder`, replacing what stands there
  // as ReplaceFileContentsIn does (base/platform/FileReplace.h); 0 or the Win32 error of
  // the failure.
  virtual uint32_t SaveIn(int folder, const std::string& name) = 0;
};

using ShellLinkFactory = std::unique_ptr<ShellLink> (*)();

// Null restores the desktop-entry links.
void SetShellLinkFactory(ShellLinkFactory factory);
std::unique_ptr<ShellLink> CreateShellLink();

// The text of a desktop entry's Exec key for `program` and `arguments` (before the
// key-file escaping of backslashes that SaveIn applies).
std::string DesktopEntryExec(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace Vell::Platform
