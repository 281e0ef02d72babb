/*
 * Collects the parts of a shortcut and writes them as a desktop entry. Setters check each text as
 * it is stored; SaveIn then builds the whole entry in memory before handing it to
 * ReplaceFileContentsIn, so an invalid name leaves the file untouched. SaveShellLink turns a path
 * into an open folder and a name for SaveIn. Text in the Exec line passes two layers of escaping,
 * first for the command line and then for the key file.
 */
#include "base/platform/ShellLinkByPath.h"

#include <atomic>

#include "base/platform/ErrorText.h"
#include "base/platform/FileReplace.h"

namespace Vell::Platform {

namespace {

// Null stands for the built-in desktop entries.
std::atomic<ShellLinkFactory> g_factory{nullptr};

// Bytes from 0x80 up pass, so UTF-8 text is kept. The loop variable has to be unsigned: as a
// signed char such bytes would be negative and be refused by the test against 0x20.
bool Storable(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Key-file string values write a backslash as "\\".
std::string EscapeValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// One argument of an Exec line: quoted when it holds a reserved character, with '"',
// '`', '$' and '\' escaped inside the quotes; '%' doubled, since it starts a field code.
void AppendExecArgument(const std::string& argument, std::string& out) {
  // An empty argument needs the quotes too, or it would vanish between two spaces and shift the
  // arguments after it.
  const bool quote = argument.empty() ||
                     argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  if (quote) out.push_back('"');
  // The percent sign is doubled with or without quotes, the other escapes apply inside quotes
  // only: 50% $x is written as "50%% \$x".
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
}

class DesktopEntryLink : public ShellLink {
 public:
  bool SetPath(const std::string& target) override { return Store(target, target_); }
  bool SetWorkingDirectory(const std::string& folder) override { return Store(folder, folder_); }
  bool SetIconLocation(const std::string& icon, int index) override {
    (void)index;  // a desktop entry names one icon file
    return Store(icon, icon_);
  }
  bool SetArguments(const std::vector<std::string>& arguments) override {
    // The whole list is checked before any of it is stored, so a refused list leaves the earlier
    // arguments in place.
    for (const std::string& argument : arguments) {
      if (!Storable(argument)) return false;
    }
    arguments_ = arguments;
    return true;
  }
  bool CanSave() override { return !target_.empty(); }

  uint32_t SaveIn(int folder, const std::string& name) override {
    if (!IsSingleName(name)) return Win32Error::InvalidName;
    std::string entry;
    const uint32_t error = Entry(name, entry);
    return error != 0 ? error : ReplaceFileContentsIn(folder, name, entry, 0755);
  }

 private:
  // The entry of a link file named `fileName`.
  uint32_t Entry(std::string fileName, std::string& entry) const {
    const size_t dot = fileName.rfind('.');
    // Only the last extension goes: "a.b.desktop" gives "a.b". A dot in first place is kept, since
    // cutting there would leave an empty name.
    if (dot != std::string::npos && dot > 0) fileName.resize(dot);
    if (!Storable(fileName)) return Win32Error::InvalidName;
    entry = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    entry += "Name=" + EscapeValue(fileName) + "\n";
    // The quoting for Exec comes first and the key-file escaping second, as a reader undoes them
    // in reverse. One backslash in an argument thus ends up as four in the file.
    entry += "Exec=" + EscapeValue(DesktopEntryExec(target_, arguments_)) + "\n";
    if (!folder_.empty()) entry += "Path=" + EscapeValue(folder_) + "\n";
    if (!icon_.empty()) entry += "Icon=" + EscapeValue(icon_) + "\n";
    entry += "Terminal=false\n";
    return 0;
  }

  static bool Store(const std::string& text, std::string& field) {
    if (!Storable(text)) return false;
    field = text;
    return true;
  }

  std::string target_;
  std::string folder_;
  std::string icon_;
  std::vector<std::string> arguments_;
};

}  // namespace

std::string DesktopEntryExec(const std::string& program, const std::vector<std::string>& arguments) {
  std::string exec;
  AppendExecArgument(program, exec);
  for (const std::string& argument : arguments) {
    exec.push_back(' ');
    AppendExecArgument(argument, exec);
  }
  return exec;
}

uint32_t SaveShellLink(ShellLink& link, const std::string& linkPath) {
  std::string name;
  // The opened folder stays in this local until SaveIn returns, because the link writes through
  // the descriptor that Get gives.
  const OpenedFolder folder = OpenTrustedParent(linkPath, name);
  if (folder.error != 0) return folder.error;
  return link.SaveIn(folder.folder.Get(), name);
}

void SetShellLinkFactory(ShellLinkFactory factory) { g_factory.store(factory); }

std::unique_ptr<ShellLink> CreateShellLink() {
  // The pointer is loaded once and kept, so a factory reset at the same moment cannot turn the
  // call into one through null.
  if (ShellLinkFactory factory = g_factory.load()) return factory();
  return std::make_unique<DesktopEntryLink>();
}

}  // namespace Vell::Platform
