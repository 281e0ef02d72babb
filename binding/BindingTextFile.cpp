/*
 * Turns the platform's file error numbers into the outcomes callers see. Both plain savers, by
 * path and by folder, pass the number straight to Saved, which picks success or one of two
 * messages. The serialized savers refuse empty text and then delegate to the plain ones, while
 * loading reduces every error to false.
 */
#include "binding/BindingTextFileByPath.h"

#include <cstdint>

#include "base/platform/ErrorText.h"
#include "base/platform/FileReplaceByPath.h"

namespace Vell::Binding {
namespace {

// Errors of creating the temporary file beside the target, i.e. of opening it.
bool IsOpenError(uint32_t error) {
  // Only the number decides: AccessDenied reads as an open failure at whatever step it arose.
  return error == Win32Error::PathNotFound || error == Win32Error::AccessDenied ||
         error == Win32Error::InvalidName || error == Win32Error::InvalidParameter ||
         error == Win32Error::FileNotFound;
}

// The outcome of replacing the file `filename` with `text`.
MaybeType<Failure, void> Saved(uint32_t error, const std::string& filename, const std::string& text) {
  if (error == Win32Error::Success) return Ok();
  if (IsOpenError(error)) return Failure(static_cast<int32_t>(error), "Couldn't open file: {filename}", filename);
  // The platform call reports no byte count, so the written figure is fixed: 12 bytes of text give
  // "Unable to write 12 bytes to a.json. Wrote 0 bytes."
  return Failure(static_cast<int32_t>(error), "Unable to write {total} bytes to {filename}. Wrote {written} bytes.",
                 static_cast<uint32_t>(text.size()), filename, uint32_t{0});
}

}  // namespace

bool LoadTextFile(const std::string& path, std::string& text) {
  return Platform::ReadFileContents(path, kMaxTextFileBytes, text) == Win32Error::Success;
}

MaybeType<Failure, void> SaveTextFile(const std::string& path, const std::string& text) {
  return Saved(Platform::ReplaceFileContents(path, text), path, text);
}

MaybeType<Failure, void> SaveSerializedFile(const std::string& path, const std::string& text) {
  // Only this wrapper rejects empty text; SaveTextFile itself would pass it on as the new
  // contents.
  if (text.empty()) return Failure("Failed to serialize BindingProperty.");
  return SaveTextFile(path, text);
}

MaybeType<Failure, void> SaveTextFileIn(int folder, const std::string& name, const std::string& text,
                                        bool forFolderGroup) {
  return Saved(Platform::ReplaceFileContentsIn(folder, name, text, 0644, forFolderGroup), name, text);
}

MaybeType<Failure, void> SaveSerializedFileIn(int folder, const std::string& name, const std::string& text,
                                              bool forFolderGroup) {
  if (text.empty()) return Failure("Failed to serialize BindingProperty.");
  return SaveTextFileIn(folder, name, text, forFolderGroup);
}

}  // namespace Vell::Binding
