/*
 * Reads small files relative to an open folder and, for documents, hands the text to the caller's
 * parser. The path-based reader checks that the path lies below the given folder, opens that
 * folder, resolves the folders between and ends in the folder-based reader, so the size limit and
 * error mapping are applied in one place. A missing file or folder comes back as success without a
 * value, which callers must tell apart from an empty file and from a failure.
 */
#include "products/SharedFile.h"

#include "base/platform/ErrorText.h"
#include "base/platform/FileReplace.h"

namespace Vell {

namespace {

bool IsMissing(uint32_t error) { return error == Win32Error::FileNotFound || error == Win32Error::PathNotFound; }

// Passes a read failure or a missing file through without calling the parser. An empty file still
// has a value, so its empty text is parsed.
MaybeType<Failure, std::optional<BindingProperty>> Parsed(MaybeType<Failure, std::optional<std::string>> text,
                                                          DocumentParser parse) {
  if (text.Failed()) return text.TakeFailure();
  if (!text->has_value()) return std::optional<BindingProperty>();
  BindingResult parsed = parse(**text);
  if (!parsed.Succeeded()) {
    Failure failure;
    failure.SetMessage(parsed.GetError());
    return failure;
  }
  BindingProperty document;
  document.MoveFrom(parsed);
  return std::optional<BindingProperty>(std::move(document));
}

}  // namespace

MaybeType<Failure, std::optional<std::string>> ReadSharedFileIn(int folder, const std::string& name,
                                                                const std::string& path, uint64_t limit) {
  std::string text;
  const uint32_t error = Platform::ReadFileContentsIn(folder, name, limit, text);
  if (IsMissing(error)) return std::optional<std::string>();
  // The error code alone does not tell a refused regular file from some other kind of entry, so
  // the attributes are looked up. If that lookup fails, the general read failure below is
  // reported.
  if (error == Win32Error::AccessDenied) {
    Platform::FileAttributes attributes;
    if (Platform::GetAttributesIn(folder, name, attributes) == 0 && !attributes.isRegularFile) {
      return Failure("{path} is not a regular file", path);
    }
  }
  if (error == Win32Error::FileTooLarge) return Failure("{path} is larger than {limit} bytes", path, limit);
  if (error != 0) return Failure::FromWin32Error(error, "Failed to read {path}", path);
  return std::optional<std::string>(std::move(text));
}

MaybeType<Failure, std::optional<std::string>> ReadSharedFile(const std::string& folder, const std::string& path,
                                                              uint64_t limit) {
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const size_t slash = path.rfind('/');
  // A matching prefix must end at a separator: with base "/data", "/data/x" passes but
  // "/database/x" is refused.
  if (slash == std::string::npos || path.compare(0, base.size(), base) != 0 ||
      (path.size() > base.size() && base != "/" && path[base.size()] != '/') || slash < base.size()) {
    return Failure("{path} does not lie below {folder}", path, folder);
  }
  const Platform::HeldFolderOrError root = Platform::HoldTrustedFolder(base);
  if (IsMissing(root.error)) return std::optional<std::string>();
  if (root.error != 0) return Failure::FromWin32Error(root.error, "Failed to open {path}", base);
  // For base "/data" and path "/data/a.live/f.yaml", start is 6 and slash 12, giving "a.live". A
  // file directly in the base gives an empty string.
  const size_t start = base == "/" ? 1 : base.size() + 1;
  const std::string between = slash > start ? path.substr(start, slash - start) : std::string();
  const Platform::OpenedFolder reached = Platform::ResolveFolder(root.held.folder.Get(), between);
  if (IsMissing(reached.error)) return std::optional<std::string>();
  if (reached.error != 0) {
    return Failure::FromWin32Error(reached.error, "Failed to open {path}", path.substr(0, slash));
  }
  return ReadSharedFileIn(reached.folder.Get(), path.substr(slash + 1), path, limit);
}

MaybeType<Failure, std::optional<BindingProperty>> ReadSharedDocument(const std::string& folder,
                                                                      const std::string& path, uint64_t limit,
                                                                      DocumentParser parse) {
  return Parsed(ReadSharedFile(folder, path, limit), parse);
}

MaybeType<Failure, std::optional<BindingProperty>> ReadSharedDocumentIn(int folder, const std::string& name,
                                                                        const std::string& path, uint64_t limit,
                                                                        DocumentParser parse) {
  return Parsed(ReadSharedFileIn(folder, name, path, limit), parse);
}

}  // namespace Vell
