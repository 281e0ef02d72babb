// Reading the small record files that lie in folders every user of the machine may
// modify (product settings files, the installs registry): the file is reached from its
// folder without following a link on the way or as the file itself, and a file beyond a
// size limit is refused rather than read into memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/MaybeType.h"
#include "binding/BindingResult.h"

namespace Vell {

// The whole content of the file `name` of the open folder `folder` (`path` names it in
// messages); no value when nothing is there; a failure when it is a link, a folder or
// anything but a regular file, is larger than `limit` bytes, or cannot be read.
MaybeType<Failure, std::optional<std::string>> ReadSharedFileIn(int folder, const std::string& name,
                                                                const std::string& path, uint64_t limit);
// The same for the file at `path` below the trusted folder `folder`, which is opened once
// and from which the folders on the way are reached through the resolver; no value as
// well when a folder on the way is missing.
MaybeType<Failure, std::optional<std::string>> ReadSharedFile(const std::string& folder,
                                                              const std::string& path, uint64_t limit);

// ReadSharedFile and ReadSharedFileIn, then `parse` (Yaml::Parse or Json::Parse) on its
// content; the failure of a parse holds the parser's text.
using DocumentParser = BindingResult (*)(const std::string& text);
MaybeType<Failure, std::optional<BindingProperty>> ReadSharedDocument(const std::string& folder,
                                                                      const std::string& path, uint64_t limit,
                                                                      DocumentParser parse);
MaybeType<Failure, std::optional<BindingProperty>> ReadSharedDocumentIn(int folder, const std::string& name,
                                                                        const std::string& path, uint64_t limit,
                                                                        DocumentParser parse);

}  // namespace Vell
