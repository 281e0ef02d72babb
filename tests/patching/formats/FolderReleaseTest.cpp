// The release tool's streaming writer: the release it makes of a folder is byte for byte
// the one the in-memory release writer makes of the same files, however the tree is cut
// into blocks and however many threads work on it.
#include "tools/release/FolderRelease.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/PosixPatchFileSystem.h"
#include "tests/base/ScratchFolder.h"
#include "tests/support/FaultInjectingPatchFileSystem.h"
#include "tests/support/ReleaseWriter.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestCertificates.h"

namespace Vell::Testing {
namespace {

namespace fs = std::filesystem;

std::string Pattern(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    bytes[i] = static_cast<char>('a' + (seed >> 60));
  }
  return bytes;
}

TEST(FolderRelease, IsTheReleaseWriterReleaseOfTheSameFiles) {
  ScopedTemporaryFolder folder("vell-folder-release");
  const std::string tree = folder.Path("tree");
  // Files of several chunks, one not a whole number of them, one that repeats another's
  // chunks, an empty one, a link and an executable.
  std::map<std::string, std::string> contents;
  contents["a.bin"] = Pattern(64 * 7 + 30, 1);
  contents["dir/sub/b.bin"] = Pattern(64 * 4, 2);
  contents["dir/c.bin"] = contents["a.bin"].substr(0, 128) + Pattern(64 * 9, 3);
  contents["empty.txt"] = "";
  contents["tool.sh"] = "#!/bin/sh\necho hi\n";
  for (const auto& [path, bytes] : contents) {
    fs::create_directories(fs::path(tree + "/" + path).parent_path());
    WriteWholeFile(tree + "/" + path, bytes);
  }
  fs::permissions(tree + "/tool.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("c.bin", tree + "/dir/link");

  const EvpPkeyPtr key = GenerateKey(KeyKind::kRsa2048);
  ManifestFileOptions fileOptions;
  fileOptions.signingKey = key.get();
  ReleaseWriter::Options writerOptions;
  writerOptions.chunkSize = 64;
  writerOptions.maxChunksPerBundle = 3;
  writerOptions.firstBundleId = 7;
  ReleaseWriter writer(writerOptions);
  // The writer takes the files in path order, the link and the executable as they are.
  for (const std::string path : {"a.bin", "dir/c.bin", "dir/link", "dir/sub/b.bin", "empty.txt", "tool.sh"}) {
    ReleaseWriter::File file;
    file.path = path;
    if (path == "dir/link") {
      file.symlinkTarget = "c.bin";
    } else {
      file.content = contents.at(path);
    }
    file.executable = path == "tool.sh";
    writer.AddFile(std::move(file));
  }
  const Release expected = writer.Build(fileOptions);

  struct Case {
    uint32_t threads;
    uint64_t blockBytes;
    uint64_t maxBytesInFlight;
  };
  for (const Case& c : {Case{1, 4 << 20, 256 << 20}, Case{3, 128, 256}, Case{8, 64, 64}}) {
    SCOPED_TRACE(c.threads);
    const std::string output = folder.Path("out" + std::to_string(c.threads));
    FolderReleaseOptions options;
    options.chunkSize = 64;
    options.maxChunksPerBundle = 3;
    options.firstBundleId = 7;
    options.threads = c.threads;
    options.blockBytes = c.blockBytes;
    options.maxBytesInFlight = c.maxBytesInFlight;
    auto made = WriteFolderRelease(options, tree, output, fileOptions);
    ASSERT_TRUE(made.Succeeded()) << made.GetFailure().GetMessage();
    EXPECT_EQ(made->releaseId, expected.releaseId);
    EXPECT_EQ(made->files, 6u);
    EXPECT_EQ(made->chunks, expected.chunks.size());
    EXPECT_EQ(made->bundles, expected.bundles.size());
    EXPECT_TRUE(ReadWholeFile(output + "/" + made->manifestPath) == expected.manifestFile);
    size_t bundles = 0;
    for (const Release::Bundle& bundle : expected.bundles) {
      EXPECT_TRUE(ReadWholeFile(output + "/bundles/" + Release::BundleFileName(bundle.id)) == bundle.file)
          << bundle.id;
      ++bundles;
    }
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(output + "/bundles"), fs::directory_iterator())),
              bundles);
  }

  auto missing = WriteFolderRelease({}, folder.Path("nowhere"), folder.Path("out"));
  ASSERT_TRUE(missing.Failed());
  EXPECT_NE(std::string(missing.GetFailure().GetMessage()).find("Cannot list"), std::string::npos);
}

// A bundle is written as its chunks come, not gathered first: one bundle of every chunk,
// with chunks larger than the write buffer beside small ones, comes out whole, and what a
// stopped run left beside it goes. The file layer holds the read of the tree's last file
// back until the bundle's first write has come (or 30 s have passed): a writer that
// gathered the bundle first would write nothing before it had read everything. One
// worker thread reads the blocks in order, so the third file opened is that last one.
TEST(FolderRelease, WritesOneLargeBundleAsItsChunksCome) {
  ScopedTemporaryFolder folder("vell-folder-release-large");
  const std::string tree = folder.Path("tree");
  fs::create_directories(tree);
  const std::string big = Pattern((5 << 20) + 123, 4);  // chunks of 2 MiB: about 1 MiB compressed each
  WriteWholeFile(tree + "/big.bin", big);
  WriteWholeFile(tree + "/small.bin", Pattern(3000, 5));

  ReleaseWriter::Options writerOptions;
  writerOptions.chunkSize = 2 << 20;
  writerOptions.maxChunksPerBundle = 1000000;
  ReleaseWriter writer(writerOptions);
  writer.AddFile("big.bin", big);
  writer.AddFile("small.bin", Pattern(3000, 5));
  const Release expected = writer.Build({});
  ASSERT_EQ(expected.bundles.size(), 1u);

  const std::string output = folder.Path("out");
  const std::string name = Release::BundleFileName(expected.bundles[0].id);
  fs::create_directories(output + "/bundles");
  WriteWholeFile(output + "/bundles/" + name + ".partial", "left by a run that stopped");

  PosixPatchFileSystem files;
  FaultInjectingPatchFileSystem recording(files);
  std::mutex mutex;
  std::condition_variable wrote;
  bool written = false;
  std::optional<bool> writtenBeforeLastRead;
  recording.BeforeCall(FaultInjectingPatchFileSystem::Operation::Write, [&] {
    std::lock_guard<std::mutex> hold(mutex);
    written = true;
    wrote.notify_all();
  });
  int opened = 0;  // by the one worker only
  recording.BeforeCall(FaultInjectingPatchFileSystem::Operation::OpenForReading, [&] {
    if (++opened != 3) return;
    std::unique_lock<std::mutex> hold(mutex);
    writtenBeforeLastRead = wrote.wait_for(hold, std::chrono::seconds(30), [&] { return written; });
  });

  FolderReleaseOptions options;
  options.chunkSize = writerOptions.chunkSize;
  options.maxChunksPerBundle = writerOptions.maxChunksPerBundle;
  options.threads = 1;
  auto made = WriteFolderRelease(recording, options, tree, output);
  ASSERT_TRUE(made.Succeeded()) << made.GetFailure().GetMessage();
  EXPECT_EQ(opened, 3);
  EXPECT_EQ(writtenBeforeLastRead, std::optional<bool>(true));
  EXPECT_EQ(made->releaseId, expected.releaseId);
  EXPECT_TRUE(ReadWholeFile(output + "/bundles/" + name) == expected.bundles[0].file);
  EXPECT_FALSE(fs::exists(output + "/bundles/" + name + ".partial"));
}

// A bundle that cannot be written whole fails the release with its name and leaves no
// part of it, and no manifest, behind: one that cannot be put at its name, and one whose
// disk fills in the middle of it.
TEST(FolderRelease, ABundleThatCannotBeWrittenFailsAndLeavesNothing) {
  ScopedTemporaryFolder folder("vell-folder-release-blocked");
  const std::string tree = folder.Path("tree");
  fs::create_directories(tree);
  WriteWholeFile(tree + "/a.bin", Pattern(64 * 5, 6));
  const std::string output = folder.Path("out");
  const std::string blocked = output + "/bundles/" + Release::BundleFileName(1);
  fs::create_directories(blocked + "/held");  // a folder that holds something stands at the bundle's name

  FolderReleaseOptions options;
  options.chunkSize = 64;
  auto made = WriteFolderRelease(options, tree, output);
  ASSERT_TRUE(made.Failed());
  EXPECT_NE(std::string(made.GetFailure().GetMessage()).find(blocked), std::string::npos)
      << made.GetFailure().GetMessage();
  EXPECT_FALSE(fs::exists(blocked + ".partial"));
  EXPECT_TRUE(fs::exists(blocked + "/held"));
  EXPECT_TRUE(fs::is_empty(output + "/manifests"));

  // A bundle of 6 MiB goes out in several writes through the write buffer; the second
  // writes a part of its bytes, then meets a full disk.
  const std::string large = folder.Path("large");
  fs::create_directories(large);
  WriteWholeFile(large + "/big.bin", Pattern(6 << 20, 7));
  PosixPatchFileSystem files;
  FaultInjectingPatchFileSystem filling(files);
  filling.ShortTransfer(FaultInjectingPatchFileSystem::Operation::Write, 2, 1000);
  const std::string filled = folder.Path("filled");
  FolderReleaseOptions largeOptions;
  largeOptions.chunkSize = 64 << 10;
  largeOptions.maxChunksPerBundle = 1000;
  auto full = WriteFolderRelease(filling, largeOptions, large, filled);
  ASSERT_TRUE(full.Failed());
  const std::string partial = filled + "/bundles/" + Release::BundleFileName(1) + ".partial";
  EXPECT_NE(std::string(full.GetFailure().GetMessage()).find("Cannot write " + partial), std::string::npos)
      << full.GetFailure().GetMessage();
  EXPECT_NE(std::string(full.GetFailure().GetMessage()).find("Could only write 1000"), std::string::npos)
      << full.GetFailure().GetMessage();
  EXPECT_GE(filling.CallCount(FaultInjectingPatchFileSystem::Operation::Write), 2u);
  EXPECT_TRUE(fs::is_empty(filled + "/bundles"));
  EXPECT_TRUE(fs::is_empty(filled + "/manifests"));
}

}  // namespace
}  // namespace Vell::Testing
