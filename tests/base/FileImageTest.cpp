#include "base/platform/FileImage.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/platform/Folder.h"
#include "base/platform/Process.h"
#include "tests/base/ScratchFolder.h"

namespace Vell::Platform {
namespace {

std::string Bytes(const FileImage& image) {
  return std::string(reinterpret_cast<const char*>(image.Data()), image.Size());
}

TEST(FileImage, ViewsAndSealedCopies) {
  Testing::ScratchFolder folder;
  const std::string path = folder / "file.bin";
  Testing::WriteWholeFile(path, "contents");
  FileImage::Error error;
  auto view = FileImage::Map(path, error);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(Bytes(*view), "contents");
  EXPECT_FALSE(view->IsSealed());
  EXPECT_EQ(view->DescriptorPath(), "");

  for (bool memoryFile : {true, false}) {
    auto copy = memoryFile ? FileImage::SealedCopy(path, error) : FileImage::SealedCopyWithoutMemoryFile(path, error);
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(copy->IsSealed());
    Testing::WriteWholeFile(path, "changed on disk");
    EXPECT_EQ(Bytes(*copy), "contents");
    EXPECT_EQ(Testing::ReadWholeFile(copy->DescriptorPath()), "contents");
    // The copy cannot be written through its descriptor; a memory file refuses writes
    // through any descriptor, a temporary file is read-only for its owner too.
    EXPECT_LT(pwrite(copy->Descriptor(), "X", 1, 0), 0);
    if (memoryFile) {
      const int reopened = ::open(copy->DescriptorPath().c_str(), O_WRONLY);
      if (reopened >= 0) {
        EXPECT_LT(::write(reopened, "X", 1), 0);
        ::close(reopened);
      }
    } else {
      struct stat status;
      ASSERT_EQ(fstat(copy->Descriptor(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0400u);
    }
    Testing::WriteWholeFile(path, "contents");
  }

  Testing::WriteWholeFile(path, "");
  auto empty = FileImage::SealedCopy(path, error);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Size(), 0u);

  EXPECT_EQ(FileImage::Map(folder / "missing", error), nullptr);
  EXPECT_EQ(error.step, FileImage::Step::kOpen);
  EXPECT_EQ(error.code, 2u);
  EXPECT_EQ(FileImage::SealedCopy(folder.Path().string(), error), nullptr);
  EXPECT_EQ(error.step, FileImage::Step::kOpen);

  // A pipe in place of a file is refused at once, never waited on.
  ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(FileImage::Map(folder / "pipe", error), nullptr);
  EXPECT_EQ(FileImage::SealedCopy(folder / "pipe", error), nullptr);

  std::vector<uint8_t> small;
  EXPECT_FALSE(FileImage::ReadSmallFile(folder / "pipe", 4, small, error));
  Testing::WriteWholeFile(path, "12345");
  ASSERT_TRUE(FileImage::ReadSmallFile(path, 4, small, error));
  EXPECT_EQ(small.size(), 5u);
  ASSERT_TRUE(FileImage::ReadSmallFile(path, 5, small, error));
  EXPECT_EQ(std::string(small.begin(), small.end()), "12345");
}

TEST(FileImage, AProgramStartsFromItsSealedCopy) {
  Testing::ScratchFolder folder;
  const std::string shell = folder / "sh";
  std::filesystem::copy_file("/bin/sh", shell);
  FileImage::Error error;
  auto image = FileImage::SealedCopy(shell, error);
  ASSERT_NE(image, nullptr);
  // The file on disk is no program any more; the copy still is.
  Testing::WriteWholeFile(shell, "#!/bin/false\n");
  auto started = ProcessSpawnImage(*image, "sh", nullptr, {"-c", "exit 7"});
  ASSERT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage();
  ASSERT_EQ(ProcessWait(started.GetValue().get(), 30000), kProcessEnded);
  int32_t code = -1;
  ASSERT_EQ(ProcessGetExitCode(started.GetValue().get(), &code), kProcessExitCodeReady);
  EXPECT_EQ(code, 7);

  auto view = FileImage::Map("/bin/sh", error);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(ProcessSpawnImage(*view, "sh", nullptr, {}).Failed());
}

int32_t ExitCodeOf(MaybeType<Failure, std::unique_ptr<ProcessHandle>>& started) {
  EXPECT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage();
  if (started.Failed()) return -1;
  EXPECT_EQ(ProcessWait(started.GetValue().get(), 30000), kProcessEnded);
  int32_t code = -1;
  EXPECT_EQ(ProcessGetExitCode(started.GetValue().get(), &code), kProcessExitCodeReady);
  return code;
}

// A program held in its folder is what starts, whatever anyone puts at its name before the
// start: the file itself, which knows its own path (a script's interpreter reads it too).
// Only this account's own file with one name is held from a folder.
TEST(FileImage, AProgramStartsFromTheFileHeldWhateverStandsAtItsName) {
  Testing::ScratchFolder folder;
  const Platform::OpenedFolder opened = Platform::OpenTrustedFolder(folder.Path().string());
  ASSERT_EQ(opened.error, 0u);
  const int at = opened.folder.Get();
  std::filesystem::copy_file("/bin/sh", folder / "program");
  Testing::WriteWholeFile(folder / "script", "#!/bin/sh\nexit 5\n");
  std::filesystem::permissions(folder / "script", std::filesystem::perms(0755));
  FileImage::Error error;
  auto program = FileImage::HoldOwnIn(at, "program", error);
  auto script = FileImage::HoldOwnIn(at, "script", error);
  ASSERT_NE(program, nullptr);
  ASSERT_NE(script, nullptr);
  EXPECT_TRUE(program->IsHeld());
  EXPECT_FALSE(program->IsSealed());
  // Swapped: the held files keep a name elsewhere, and programs that end at once stand at
  // theirs.
  std::filesystem::rename(folder / "program", folder / "kept");
  std::filesystem::rename(folder / "script", folder / "kept script");
  for (const char* name : {"program", "script"}) {
    Testing::WriteWholeFile(folder / name, "#!/bin/sh\nexit 9\n");
    std::filesystem::permissions(folder / name, std::filesystem::perms(0755));
  }
  auto started = ProcessSpawnImage(*program, "program", folder.Path().c_str(),
                                   {"-c", "[ \"$(readlink /proc/$$/exe)\" = \"$1\" ] && exit 7; exit 1", "sh",
                                    folder / "kept"});
  EXPECT_EQ(ExitCodeOf(started), 7);
  started = ProcessSpawnImage(*script, "script", folder.Path().c_str(), {});
  EXPECT_EQ(ExitCodeOf(started), 5);

  // Refused: a file with a second name, a link, a file another user owns.
  std::filesystem::create_hard_link(folder / "kept", folder / "second");
  std::filesystem::create_symlink(folder / "kept script", folder / "link");
  EXPECT_EQ(FileImage::HoldOwnIn(at, "second", error), nullptr);
  EXPECT_EQ(error.code, 5u);
  EXPECT_EQ(FileImage::HoldOwnIn(at, "link", error), nullptr);
  if (geteuid() == 0) {
    ASSERT_EQ(::chown((folder / "program").c_str(), 65534, 65534), 0);
    EXPECT_EQ(FileImage::HoldOwnIn(at, "program", error), nullptr);
    EXPECT_EQ(error.code, 5u);
  }
  // The running program is held as the file it runs from.
  auto running = FileImage::HoldRunningProgram(error);
  ASSERT_NE(running, nullptr);
  EXPECT_TRUE(running->IsHeld());
  FileIdentity self;
  ASSERT_EQ(GetRunningProgramIdentity(self), 0u);
  EXPECT_EQ(running->SourceIdentity().inode, self.inode);
  EXPECT_EQ(running->SourceIdentity().device, self.device);
}

}  // namespace
}  // namespace Vell::Platform
