// C-style file functions that write by path: copy, move, delete, folder creation and C
// streams, on paths given as C texts. The queries (existence, free space, the current
// folder) are in base/platform/FileQueries.h, which this header includes.
//
// Two families: the UTF-8 one (the rule) takes paths as UTF-8 and refuses malformed
// ones (last error 1113); the narrow one (names ending in A) passes its texts to the
// system unchanged, whatever bytes they hold. Functions report failure only through
// their result (false or null); the reason is the thread's last error
// (base/platform/ErrorText.h), which CreateDirectoriesWithError also returns. Nothing
// is logged here.
//
// Streams are opened so that processes this one starts do not inherit them; there are
// no share modes on this system, so the share flag of OpenFileShared restricts nothing.
//
// All functions may be called from any thread; they keep no state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/platform/FileQueries.h"

namespace Vell::FileSystem {

// MoveFile flags.
inline constexpr uint32_t kMoveReplaceExisting = 0x1;
inline constexpr uint32_t kMoveCopyAllowed = 0x2;
inline constexpr uint32_t kMoveDelayUntilReboot = 0x4;  // not supported here: fails
inline constexpr uint32_t kMoveWriteThrough = 0x8;

// OpenFileShared share flags.
inline constexpr int kShareDenyReadWrite = 0x10;
inline constexpr int kShareDenyWrite = 0x20;
inline constexpr int kShareDenyRead = 0x30;
inline constexpr int kShareDenyNone = 0x40;

// Copies a file's contents, permissions and modification time. With failIfExists an
// existing destination is an error (183); copying a file onto itself fails (32). The copy
// is written beside the destination and renamed into place once complete: a copy that
// fails part-way (a full disk) leaves an existing destination whole and untouched, and
// no partial file behind. A destination that existed is replaced by a new file owned by
// this user (a link there is replaced, not written through); the folder must be writable.
bool CopyFile(const char* source, const char* destination, bool failIfExists);
// Flushes the file's data and size to the disk; false when it cannot be opened or
// flushed.
bool SyncFile(const char* path);
// Gives the file at `existing` a second name, `newPath`, in the same volume: one step,
// in which both names come to name the same file (a running program's file too). An
// existing `newPath` is an error (183); so is a file system without such links (5).
bool LinkFile(const char* existing, const char* newPath);

// Moves or renames a file or folder. Without kMoveReplaceExisting an existing
// destination is an error (183), whatever it is, and stays as it was: where the file
// system cannot refuse to replace in a rename, a file is given the destination as a
// second name and then loses its first (a folder is refused there, 5); across file
// systems a file is copied and the source deleted only with kMoveCopyAllowed (else 17),
// as CopyFile copies: a failed copy leaves the destination as it was and the source in
// place; kMoveWriteThrough flushes the copy.
bool MoveFile(const char* source, const char* destination, uint32_t flags);
// Tests: moves that may not replace take the way of a file system that cannot refuse to
// replace in a rename (false), or the rename that refuses (true, the default).
void UseRenameNoReplaceForTesting(bool use);

// Deletes a file. True when nothing is there; false for a folder (5) and when the path
// cannot be examined.
bool DeleteFile(const char* path);

// Creates one folder. True when it was created or a folder is there already (the last
// error is then 183); false when a file is in the way.
bool CreateDirectory(const char* path);

// Creates a folder and every missing parent. True with error 0 on success (an empty
// path succeeds); else false with the Win32 error of the step that failed.
bool CreateDirectoriesWithError(const char* path, uint32_t& error);
bool CreateDirectories(const std::string& path);
bool CreateDirectoriesCString(const char* path);

// Opens a C stream with a C runtime mode ("rb", "wb", "a+t", "wx", ...); null when the
// mode is not one (87), the path is a folder (5) or the open fails.
FILE* OpenFile(const char* path, const char* mode);
// OpenFile with one of the share flags above (any other value fails with 87).
FILE* OpenFileShared(const char* path, const char* mode, int shareFlag);
// Makes the new file `name` in the open folder `folder` (a descriptor of
// base/platform/FileTree.h's kind) and opens it as a stream for appending: never over
// anything already at the name (183, whatever it is) and never through a link. Its mode
// is 0666 less the umask.
FILE* CreateNewFileIn(int folder, const char* name);

// The narrow family: texts passed on unchanged.
bool MoveFileA(const char* source, const char* destination, uint32_t flags);
bool DeleteFileA(const char* path);
FILE* FOpenA(const char* path, const char* mode);

}  // namespace Vell::FileSystem
