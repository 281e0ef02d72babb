// The operations on an entry of a folder that Folder.cpp's one-name operations and
// FileTree's paths share, and how both split a path. `name` is any text the system takes with `folder` (AT_FDCWD and
// a whole path included); callers check what they may pass. For base/platform only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/Folder.h"

namespace Vell::Platform::internal {

// `noFollow`: a link at the name is refused (5) rather than followed.
OpenedFile OpenForReadingAt(int folder, const char* name, bool noFollow);
// Never follows a link at the name.
OpenedFile OpenForWritingAt(int folder, const char* name);
uint32_t GetAttributesAt(int folder, const char* name, FileAttributes& attributes);
uint32_t GetIdentityAt(int folder, const char* name, FileIdentity& identity);
uint32_t RemoveAt(int folder, const char* name);
uint32_t MakeDirectoryAt(int folder, const char* name);
uint32_t MakeSymbolicLinkAt(int folder, const char* name, const std::string& target);
uint32_t ListAt(int folder, const char* name, bool noFollow, std::vector<FolderEntry>& entries);

// `text` split at '/', without empty and "." components.
std::vector<std::string> ComponentsOf(std::string_view text);

}  // namespace Vell::Platform::internal
