#include "products/SharedFile.h"

#include "base/FailureCodes.h"
#include "base/PosixPatchFileSystem.h"

namespace Vell {

MaybeType<Failure, std::optional<std::string>> ReadSharedFile(const std::string& folder,
                                                              const std::string& path, uint64_t limit) {
  PosixPatchFileSystem fileSystem(folder);
  MaybeType<Failure, FileStatus> status = fileSystem.GetStatus(path);
  if (status.Failed()) {
    if (status.GetFailure().GetCode() == PatchErrors::FileNotFound) return std::optional<std::string>();
    return status.TakeFailure();
  }
  if (!status->symlinkTarget.empty() || status->isDirectory) {
    return Failure("{path} is not a regular file", path);
  }
  if (status->size > limit) return Failure("File too large at {size} bytes", status->size);
  MaybeType<Failure, std::string> text = Paths::ReadWholeFile(fileSystem, path);
  if (text.Failed()) return text.TakeFailure();
  return std::optional<std::string>(text.TakeValue());
}

MaybeType<Failure, std::optional<BindingProperty>> ReadSharedDocument(const std::string& folder,
                                                                      const std::string& path, uint64_t limit,
                                                                      DocumentParser parse) {
  MaybeType<Failure, std::optional<std::string>> text = ReadSharedFile(folder, path, limit);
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

}  // namespace Vell
