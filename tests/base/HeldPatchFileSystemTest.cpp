/*
 * Exercises a patch file system that may write only below a folder it holds, below open folders
 * handed to it and in temporary files it made, and a reading variant that may write nowhere. The
 * tests share one table of named write operations aimed at a path, and run it both where writing
 * is allowed and where it must be denied. A refusal is judged by its failure code and then by
 * looking at the disk, where the contents and the number of entries show a stray write. The
 * fixture lays out a folder to hold and another one outside it.
 */
#include "base/HeldPatchFileSystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/FailureCodes.h"
#include "base/Paths.h"
#include "base/platform/Folder.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;
using Testing::ReadWholeFile;
using Testing::ScopedEnvironmentVariable;
using Testing::ScratchFolder;
using Testing::WriteWholeFile;

// Every write of a patch file system at `path` (a temporary file: beside it), each named.
std::vector<std::pair<const char*, std::function<MaybeType<Failure, void>()>>> WritesAt(PatchFileSystem& files,
                                                                                       const std::string& path) {
  // The path is copied into the closure but the file system is captured by reference, so the file
  // system has to outlive the returned table.
  const auto opened = [&files, path]() -> MaybeType<Failure, void> {
    auto handle = files.OpenForWriting(path);
    if (handle.Failed()) return handle.TakeFailure();
    files.Close(handle.GetValue());
    return Ok();
  };
  // Deletes what it creates, so that a run that succeeds leaves no extra entry in the folder. The
  // file goes into the parent of the path, which for the held root itself is already outside the
  // root.
  const auto temporary = [&files, path]() -> MaybeType<Failure, void> {
    auto file = files.CreateTemporaryFile(Paths::GetParentPath(path));
    if (file.Failed()) return file.TakeFailure();
    files.Close(file->handle);
    return files.Delete(file->path);
  };
  // The second names are made by adding a suffix, so they are siblings of the path: for the root
  // itself, root.moved and root.d lie outside it as well. "Rename to" needs a file at path +
  // ".new" before it runs.
  return {
      {"OpenForWriting", opened},
      {"Delete", [&files, path] { return files.Delete(path); }},
      {"Rename from", [&files, path] { return files.Rename(path, path + ".moved"); }},
      {"Rename to", [&files, path] { return files.Rename(path + ".new", path); }},
      {"CreateDirectories", [&files, path] { return files.CreateDirectories(path + ".d/sub"); }},
      {"CreateSymbolicLink", [&files, path] { return files.CreateSymbolicLink(path + ".link", "target"); }},
      {"SetPermissionsAsNew", [&files, path] { return files.SetPermissionsAsNew(path, kPermissionExecutable); }},
      {"CreateTemporaryFile", temporary},
  };
}

class HeldPatchFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.Path() / "root/inside");
    fs::create_directories(scratch_.Path() / "outside");
    WriteWholeFile(scratch_ / "root/inside/file", "in");
    WriteWholeFile(scratch_ / "outside/file", "out");
    // The .new files are the sources for "Rename to"; with them in place, a rename that fails is
    // not failing for want of a source.
    WriteWholeFile(scratch_ / "outside/file.new", "new");
    WriteWholeFile(scratch_ / "root/inside/file.new", "new");
  }

  Platform::HeldFolder Hold(const std::string& path) {
    Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(path);
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // so a failed hold is recorded and the test goes on.
    EXPECT_EQ(held.error, 0u) << path;
    return std::move(held.held);
  }

  // Every write at `path`, "file" in `folder`, succeeds, each on the files as SetUp left them.
  void ExpectEveryWrite(PatchFileSystem& files, const std::string& path, const std::string& folder) {
    for (const auto& [what, write] : WritesAt(files, path)) {
      // Delete and both renames consume or replace these files, so they are written afresh before
      // each operation; otherwise the one after Delete would find nothing to rename.
      WriteWholeFile(folder + "/file", "in");
      WriteWholeFile(folder + "/file.new", "new");
      MaybeType<Failure, void> written = write();
      // The streamed message is evaluated only when the expectation fails, so GetFailure is not
      // called on a success.
      EXPECT_TRUE(written.Succeeded()) << what << ": " << written.GetFailure().GetMessage();
    }
    // The path may spell the folder in another way, such as through a descriptor, so these look
    // under its ordinary name to see that the writes landed there. The link's target does not
    // exist, and is_symlink does not follow it.
    EXPECT_TRUE(fs::is_directory(folder + "/file.d/sub"));
    EXPECT_TRUE(fs::is_symlink(folder + "/file.link"));
  }

  ScratchFolder scratch_;
};

// Below its root it writes; elsewhere, and at the root itself, it writes nothing, whatever
// the operation, and says so; it reads anywhere.
TEST_F(HeldPatchFileSystemTest, WritesOnlyBelowTheFolderHeld) {
  const std::string root = scratch_ / "root";
  std::unique_ptr<PatchFileSystem> files = MakeHeldPatchFileSystem(Hold(root));
  // The root is refused because its own entry lies in its parent, which is not held. The last path
  // starts with the text of the root but climbs out through "..", so comparing prefixes would not
  // be enough to refuse it.
  for (const std::string& path : {scratch_ / "outside/file", root, scratch_ / "root/../outside/file"}) {
    for (const auto& [what, write] : WritesAt(*files, path)) {
      MaybeType<Failure, void> refused = write();
      // Fatal, because the next line asks for a failure that a successful write does not have.
      ASSERT_TRUE(refused.Failed()) << what << " " << path;
      EXPECT_EQ(refused.GetFailure().GetCode(), PatchErrors::AccessDenied) << what << " " << path;
    }
  }
  EXPECT_EQ(ReadWholeFile(scratch_ / "outside/file"), "out");
  EXPECT_EQ(ReadWholeFile(scratch_ / "outside/file.new"), "new");
  // The two entries are file and file.new from SetUp; a leftover temporary file, link, or
  // directory would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_.Path() / "outside"), fs::directory_iterator()), 2);
  EXPECT_TRUE(fs::is_directory(root));

  auto read = Paths::ReadWholeFile(*files, scratch_ / "outside/file");
  ASSERT_TRUE(read.Succeeded()) << read.GetFailure().GetMessage();
  EXPECT_EQ(read.GetValue(), "out");
  EXPECT_TRUE(files->CreateDirectories(root).Succeeded()) << "the root held is there already";

  ExpectEveryWrite(*files, scratch_ / "root/inside/file", scratch_ / "root/inside");
}

// The paths of the open folders it was given and the file system's own temporary files
// are its to write; another file beside a temporary file is not, nor a path through
// another descriptor: an open folder it was not given, or the descriptor of one it was
// given once that descriptor is open on another folder.
TEST_F(HeldPatchFileSystemTest, WritesBelowOpenFoldersItWasGivenAndInItsOwnTemporaryFiles) {
  fs::create_directories(scratch_.Path() / "other");
  WriteWholeFile(scratch_ / "other/file", "theirs");
  const Platform::OpenedFolder open = Platform::OpenTrustedFolder(scratch_ / "outside");
  const Platform::OpenedFolder other = Platform::OpenTrustedFolder(scratch_ / "other");
  ASSERT_EQ(open.error, 0u);
  ASSERT_EQ(other.error, 0u);
  // Only the descriptor's number is handed over. The folder object stays its owner and is declared
  // before the file system, so it is closed after the file system is gone.
  std::unique_ptr<PatchFileSystem> files = MakeHeldPatchFileSystem(Hold(scratch_ / "root"), {open.folder.Get()});
  ExpectEveryWrite(*files, Platform::PathOfOpenFolder(open.folder.Get()) + "/file", scratch_ / "outside");

  // A fatal failure in here leaves only this lambda, not the whole test, and skips the checks of
  // the disk below the loop.
  const auto ExpectNoWrite = [&](const std::string& path) {
    for (const auto& [what, write] : WritesAt(*files, path)) {
      MaybeType<Failure, void> refused = write();
      ASSERT_TRUE(refused.Failed()) << what << " " << path;
      EXPECT_EQ(refused.GetFailure().GetCode(), PatchErrors::AccessDenied) << what << " " << path;
    }
    EXPECT_EQ(ReadWholeFile(scratch_ / "other/file"), "theirs");
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch_.Path() / "other"), fs::directory_iterator()), 1);
  };
  ExpectNoWrite(Platform::PathOfOpenFolder(other.folder.Get()) + "/file");
  // The number it was given now names the other folder.
  ASSERT_EQ(::dup2(other.folder.Get(), open.folder.Get()), open.folder.Get());
  // This is the same path text that let all the writes through above, so the permission has to
  // follow the folder that was opened and not the number.
  ExpectNoWrite(Platform::PathOfOpenFolder(open.folder.Get()) + "/file");

  fs::create_directories(scratch_.Path() / "temporary");
  // Puts the temporary folder inside the scratch tree but outside both the root and the open
  // folder, so neither of those can be what permits the writes below.
  const ScopedEnvironmentVariable temporaryFolder("TMPDIR", scratch_ / "temporary");
  auto temporary = files->CreateTemporaryFile("");
  ASSERT_TRUE(temporary.Succeeded()) << temporary.GetFailure().GetMessage();
  ASSERT_TRUE(files->Write(temporary->handle, 0, "t", 1).Succeeded());
  files->Close(temporary->handle);
  // The first handle is closed by now, so the file must be recognised as its own by more than an
  // open handle.
  auto again = files->OpenForWriting(temporary->path);
  ASSERT_TRUE(again.Succeeded()) << again.GetFailure().GetMessage();
  files->Close(again.GetValue());
  WriteWholeFile(scratch_ / "temporary/stranger", "s");
  EXPECT_TRUE(files->Delete(scratch_ / "temporary/stranger").Failed());
  EXPECT_TRUE(files->Delete(temporary->path).Succeeded());
  EXPECT_TRUE(files->OpenForWriting(temporary->path).Failed()) << "once deleted, no longer its own";
  EXPECT_EQ(ReadWholeFile(scratch_ / "temporary/stranger"), "s");
}

// A handle it opened for reading elsewhere does not lend it the right to change a mode.
TEST_F(HeldPatchFileSystemTest, ChangesTheModeOnlyOfFilesItOpenedForWriting) {
  std::unique_ptr<PatchFileSystem> files = MakeHeldPatchFileSystem(Hold(scratch_ / "root"));
  auto outside = files->OpenForReading(scratch_ / "outside/file");
  ASSERT_TRUE(outside.Succeeded());
  EXPECT_EQ(files->SetPermissions(outside.GetValue(), kPermissionExecutable).GetFailure().GetCode(),
            PatchErrors::AccessDenied);
  // The file whose mode would be copied is below the root, but what counts is the handle that
  // would be changed, and that one is outside.
  EXPECT_TRUE(files->TakePermissions(outside.GetValue(), scratch_ / "root/inside/file").Failed());
  files->Close(outside.GetValue());
  EXPECT_EQ(fs::status(scratch_ / "outside/file").permissions() & fs::perms::owner_exec, fs::perms::none);

  // The counterpart: the same change of mode goes through on a handle opened for writing below the
  // root.
  auto inside = files->OpenForWriting(scratch_ / "root/inside/file");
  ASSERT_TRUE(inside.Succeeded());
  EXPECT_TRUE(files->SetPermissions(inside.GetValue(), kPermissionExecutable).Succeeded());
  files->Close(inside.GetValue());
  EXPECT_NE(fs::status(scratch_ / "root/inside/file").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// The reading one writes nowhere, not even below the folder it holds.
TEST_F(HeldPatchFileSystemTest, TheReadingOneWritesNowhere) {
  // One reader holds the root and the other holds nothing; both have to refuse alike and read
  // alike.
  std::unique_ptr<PatchFileSystem> held = MakeReadingPatchFileSystem(Hold(scratch_ / "root"));
  std::unique_ptr<PatchFileSystem> plain = MakeReadingPatchFileSystem();
  for (PatchFileSystem* files : {held.get(), plain.get()}) {
    for (const std::string& path : {scratch_ / "root/inside/file", scratch_ / "outside/file"}) {
      for (const auto& [what, write] : WritesAt(*files, path)) {
        MaybeType<Failure, void> refused = write();
        ASSERT_TRUE(refused.Failed()) << what << " " << path;
        EXPECT_EQ(refused.GetFailure().GetCode(), PatchErrors::AccessDenied) << what << " " << path;
      }
    }
    auto read = Paths::ReadWholeFile(*files, scratch_ / "root/inside/file");
    ASSERT_TRUE(read.Succeeded());
    EXPECT_EQ(read.GetValue(), "in");
    auto opened = files->OpenForReading(scratch_ / "root/inside/file");
    ASSERT_TRUE(opened.Succeeded());
    // The handle is valid and its file lies below the held folder, yet a change of mode counts as
    // a write.
    EXPECT_TRUE(files->SetPermissions(opened.GetValue(), kPermissionExecutable).Failed());
    files->Close(opened.GetValue());
  }
  EXPECT_EQ(ReadWholeFile(scratch_ / "root/inside/file"), "in");
  EXPECT_EQ(fs::status(scratch_ / "root/inside/file").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// Below the root a link is not followed, by a write or a read: the folder held is the
// one reached, whatever now stands at its name.
TEST_F(HeldPatchFileSystemTest, TheFolderHeldIsWrittenWhateverStandsAtItsName) {
  // The folder is held before the rename. Afterwards its old name is a link to outside, so opening
  // root/new by name alone would create outside/new, while going through the held folder creates
  // moved/new.
  std::unique_ptr<PatchFileSystem> files = MakeHeldPatchFileSystem(Hold(scratch_ / "root"));
  fs::rename(scratch_.Path() / "root", scratch_.Path() / "moved");
  fs::create_directory_symlink(scratch_.Path() / "outside", scratch_.Path() / "root");
  auto opened = files->OpenForWriting(scratch_ / "root/new");
  ASSERT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
  files->Close(opened.GetValue());
  EXPECT_TRUE(fs::exists(scratch_.Path() / "moved/new"));
  EXPECT_FALSE(fs::exists(scratch_.Path() / "outside/new"));
}

}  // namespace
}  // namespace Vell
