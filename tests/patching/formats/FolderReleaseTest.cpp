// The release tool's streaming writer: the release it makes of a folder is byte for byte
// the one the in-memory release writer makes of the same files, however the tree is cut
// into blocks and however many threads work on it.
#include "tools/release/FolderRelease.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/PosixPatchFileSystem.h"
#include "tests/base/ScratchFolder.h"
#include "tests/support/ChildProcess.h"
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


// The bundle that a rename would put at a name taken meanwhile (after the IDs were
// chosen) fails the release naming it, and what stands there stays as it was.
TEST(FolderRelease, NeverPutsABundleAtATakenName) {
  ScopedTemporaryFolder folder("vell-folder-release-taken");
  const std::string tree = folder.Path("tree");
  fs::create_directories(tree);
  WriteWholeFile(tree + "/a.bin", Pattern(64 * 3, 8));
  const std::string output = folder.Path("out");
  const std::string taken = output + "/bundles/" + Release::BundleFileName(1);

  PosixPatchFileSystem files;
  FaultInjectingPatchFileSystem planting(files);
  planting.BeforeCall(FaultInjectingPatchFileSystem::Operation::Write, [&] {
    if (!fs::exists(taken)) WriteWholeFile(taken, "another release's bundle");
  });
  FolderReleaseOptions options;
  options.chunkSize = 64;
  options.threads = 1;
  auto made = WriteFolderRelease(planting, options, tree, output);
  ASSERT_TRUE(made.Failed());
  EXPECT_NE(std::string(made.GetFailure().GetMessage()).find(taken + " is already there"), std::string::npos)
      << made.GetFailure().GetMessage();
  EXPECT_EQ(ReadWholeFile(taken), "another release's bundle");
  EXPECT_FALSE(fs::exists(taken + ".partial"));
  EXPECT_TRUE(fs::is_empty(output + "/manifests"));
}

// Every regular file below `folder` with its bytes, by its path below it.
std::map<std::string, std::string> FilesBelow(const std::string& folder) {
  std::map<std::string, std::string> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) found[fs::relative(entry.path(), folder).string()] = ReadWholeFile(entry.path());
  }
  return found;
}

struct ToolRun {
  int64_t exitCode = -1;
  std::string output;
  std::string errors;
};

// The release tool run to its end as a user runs it; its streams go to files in `scratch`.
ToolRun RunTool(const std::vector<std::string>& arguments, const std::string& scratch) {
  std::vector<std::string> command = {VELL_MAKE_RELEASE};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const std::string out = scratch + "/tool.out";
  const std::string err = scratch + "/tool.err";
  fs::remove(out);
  fs::remove(err);
  ToolRun run;
  ChildProcess tool;
  if (tool.Start(command, out, err) != 0) return run;
  // A tool that waits for ever (on a pipe it opened) fails the test instead of hanging it.
  if (!tool.WaitFor(240000)) return run;
  run.exitCode = tool.ExitStatus();
  run.output = ReadWholeFile(out);
  run.errors = ReadWholeFile(err);
  return run;
}

// Makes a tree of a few files of several 64-byte chunks, its bytes varied by `seed`.
void MakeTree(const std::string& tree, uint64_t seed) {
  fs::create_directories(tree + "/dir");
  WriteWholeFile(tree + "/a.bin", Pattern(64 * 5 + 9, seed));
  WriteWholeFile(tree + "/dir/b.bin", Pattern(64 * 3, seed + 1));
}

// The release tool from its command line: what it refuses (naming the path and why, as
// the last line on standard error) and what it makes, and that it never changes a file
// another release holds in the output folder.
TEST(FolderRelease, TheToolMakesOnlyReleasesPatchInstallsAndKeepsOthersWhole) {
  ScopedTemporaryFolder shared("vell-release-tool");
  const std::string key = shared.Path("release.key");
  WriteWholeFile(key, PrivateKeyToPem(GenerateKey(KeyKind::kRsa2048).get()));
  const std::vector<std::string> small = {"--key", key, "--chunk-size", "64", "--bundle-chunks", "2"};
  auto with = [&small](std::vector<std::string> more) {
    std::vector<std::string> all = small;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };

  struct Paths {
    std::string tree;
    std::string out;
    std::string scratch;
  };
  struct Case {
    const char* name;
    // Makes the input and whatever the output folder holds before the run; the arguments.
    std::function<std::vector<std::string>(const Paths&)> arrange;
    int64_t exitCode;
    // In the last line of standard error ({tree}, {out} stand for their paths); null:
    // nothing on standard error.
    const char* lastError;
  };
  auto released = [&](const Paths& at, std::vector<std::string> arguments) {
    const ToolRun first = RunTool(arguments, at.scratch);
    EXPECT_EQ(first.exitCode, 0) << first.errors;
  };
  const Case cases[] = {
      {"a second release into the output folder of the first",
       [&](const Paths& at) {
         MakeTree(at.tree + "1", 10);
         released(at, with({at.tree + "1", at.out}));
         MakeTree(at.tree, 20);
         return with({at.tree, at.out});
       },
       0, nullptr},
      {"a first bundle ID whose range holds a bundle already there",
       [&](const Paths& at) {
         MakeTree(at.tree + "1", 10);
         released(at, with({at.tree + "1", at.out}));
         MakeTree(at.tree, 20);
         return with({"--first-bundle-id", "3", at.tree, at.out});
       },
       1, "{out}/bundles/0000000000000003.bundle is already there"},
      {"bundle IDs past the largest",
       [&](const Paths& at) {
         MakeTree(at.tree, 30);
         return with({"--first-bundle-id", "18446744073709551615", at.tree, at.out});
       },
       1, "Bundle IDs from 18446744073709551615 do not fit"},
      {"an absolute link",
       [&](const Paths& at) {
         MakeTree(at.tree, 40);
         fs::create_symlink("/etc/passwd", at.tree + "/passwd");
         return with({at.tree, at.out});
       },
       1, "Cannot release the link {tree}/passwd: Unsafe link target /etc/passwd: absolute"},
      {"a link out of the folder",
       [&](const Paths& at) {
         MakeTree(at.tree, 50);
         fs::create_symlink("../../outside", at.tree + "/dir/up");
         return with({at.tree, at.out});
       },
       1, "Cannot release the link {tree}/dir/up: Unsafe link target ../../outside: climbs out of the install"},
      {"a name patch refuses",
       [&](const Paths& at) {
         MakeTree(at.tree, 60);
         WriteWholeFile(at.tree + "/dir/a:b", "x");
         return with({at.tree, at.out});
       },
       1, "Cannot release {tree}/dir/a:b: Unsafe install name a:b: colon"},
      {"a pipe",
       [&](const Paths& at) {
         MakeTree(at.tree, 70);
         EXPECT_EQ(mkfifo((at.tree + "/dir/pipe").c_str(), 0600), 0);
         return with({at.tree, at.out});
       },
       1, "Cannot release {tree}/dir/pipe: it is neither a file, a folder nor a symbolic link"},
      {"an empty folder",
       [&](const Paths& at) {
         MakeTree(at.tree, 80);
         fs::create_directories(at.tree + "/dir/empty");
         return with({at.tree, at.out});
       },
       1, "Cannot release the empty folder {tree}/dir/empty: "},
      {"a file for the folder",
       [&](const Paths& at) {
         WriteWholeFile(at.tree, "a file");
         return with({at.tree, at.out});
       },
       1, "Cannot release {tree}: it is a file, not a folder"},
      {"a number out of range",
       [&](const Paths& at) {
         MakeTree(at.tree, 90);
         return std::vector<std::string>{"--chunk-size", "5", at.tree, at.out};
       },
       2, "vell_make_release: --chunk-size 5: not a number from 32 to 8388608"},
      {"an unknown option",
       [&](const Paths& at) {
         MakeTree(at.tree, 90);
         return std::vector<std::string>{"--chunk", "64", at.tree, at.out};
       },
       2, "vell_make_release: unknown option --chunk"},
      {"no output folder",
       [&](const Paths& at) {
         MakeTree(at.tree, 90);
         return with({at.tree});
       },
       2, "expected a folder and an output folder, got 1 argument"},
      {"help", [&](const Paths&) { return std::vector<std::string>{"--help"}; }, 0, nullptr},
      {"no key",
       [&](const Paths& at) {
         MakeTree(at.tree, 100);
         return std::vector<std::string>{at.tree, at.out};
       },
       0, "no --key: the manifest is unsigned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTemporaryFolder folder("vell-release-tool-case");
    const Paths at{folder.Path("tree"), folder.Path("out"), folder.Path()};
    const std::vector<std::string> arguments = c.arrange(at);
    const std::map<std::string, std::string> before = FilesBelow(at.out);

    const ToolRun run = RunTool(arguments, at.scratch);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.errors;
    if (c.lastError == nullptr) {
      EXPECT_EQ(run.errors, "");
    } else {
      std::string expected = c.lastError;
      for (const auto& [name, path] : {std::pair<std::string, std::string>{"{tree}", at.tree}, {"{out}", at.out}}) {
        for (size_t place = expected.find(name); place != std::string::npos; place = expected.find(name)) {
          expected.replace(place, name.size(), path);
        }
      }
      EXPECT_NE(LastLine(run.errors).find(expected), std::string::npos) << run.errors;
    }

    // What was there stays as it was; a refusal adds nothing, a release its manifest.
    const std::map<std::string, std::string> after = FilesBelow(at.out);
    for (const auto& [path, bytes] : before) {
      EXPECT_TRUE(after.contains(path) && after.at(path) == bytes) << path;
    }
    if (arguments == std::vector<std::string>{"--help"}) {
      EXPECT_EQ(run.output.rfind("usage: vell_make_release", 0), 0u) << run.output;
    }
    if (run.exitCode != 0 || arguments == std::vector<std::string>{"--help"}) {
      EXPECT_EQ(after.size(), before.size());
      continue;
    }
    const std::string manifest = LastLine(run.output);
    EXPECT_TRUE(after.contains(manifest)) << run.output;
    EXPECT_FALSE(before.contains(manifest));
  }
}

}  // namespace
}  // namespace Vell::Testing
