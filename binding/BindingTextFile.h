// Whole-file loading and saving for the text forms of value trees (JSON, YAML); saving
// by path is in binding/BindingTextFileByPath.h.
//
// Saving never leaves a half-written file behind: the text goes to a temporary file in
// the same folder, every write and the close are checked, and the temporary replaces the
// old file only when all went well, so a failed save leaves the old file whole and says
// why. Loading reads the whole file or reports that it could not. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/Failure.h"
#include "base/MaybeType.h"

namespace Vell::Binding {

// Files larger than this are refused rather than read into memory.
inline constexpr uint64_t kMaxTextFileBytes = uint64_t{1} << 30;

// Reads the whole file into `text`; false (and `text` empty) when it cannot be opened,
// read to the end, or is larger than kMaxTextFileBytes.
bool LoadTextFile(const std::string& path, std::string& text);

// Replaces the file `name` of the open folder `folder` with `text`: the temporary file is
// made in that folder and renamed over the name there (Platform::ReplaceFileContentsIn),
// whatever the folder's path names by now; a link at the name is replaced, never
// followed. Failures: "Couldn't open file: {filename}" when the file cannot be created in
// the folder, "Unable to write {total} bytes to {filename}. Wrote {written} bytes." when
// writing or replacing fails, the file named by `name`; the code is the system's error
// number. With `forFolderGroup`, a folder that is a group's leaves the file that group's to
// write and replace too, as ReplaceFileContentsIn does: for the records that every member
// of a shared install writes.
MaybeType<Failure, void> SaveTextFileIn(int folder, const std::string& name, const std::string& text,
                                        bool forFolderGroup = false);
// SaveTextFileIn for the text a format's Serialize gave; no text at all (an empty value,
// or a tree the format refused) fails with "Failed to serialize BindingProperty." and
// leaves the file alone.
MaybeType<Failure, void> SaveSerializedFileIn(int folder, const std::string& name, const std::string& text,
                                              bool forFolderGroup = false);

}  // namespace Vell::Binding
