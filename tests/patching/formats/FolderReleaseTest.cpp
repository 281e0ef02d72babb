// The release tool's streaming writer: the release it makes of a folder is byte for byte
// the one the in-memory release writer makes of the same files, with the same chunk
// sizes, however many threads cut the files and however their chunks are handed on; its
// chunks are cut by content, so that an edit costs only the chunks around it, and a
// patch run that repairs the install cuts the files on disk into the very same chunks.
#include "tools/release/FolderRelease.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/CancellationToken.h"
#include "base/Paths.h"
#include "base/PosixPatchFileSystem.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileLockByPath.h"
#include "patching/engine/PatchEngine.h"
#include "patching/formats/ReleaseManifest.h"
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
  // chunks, an empty one, a link, an executable, and one of more than a megabyte.
  std::map<std::string, std::string> contents;
  contents["a.bin"] = Pattern(64 * 7 + 30, 1);
  contents["dir/sub/b.bin"] = Pattern(64 * 4, 2);
  contents["dir/c.bin"] = contents["a.bin"].substr(0, 128) + Pattern(64 * 9, 3);
  contents["empty.txt"] = "";
  const std::string unit = Pattern(100 * 1024, 9);  // repeated: its chunks repeat too
  for (int i = 0; i < 12; ++i) contents["large.bin"] += unit;
  contents["large.bin"] += unit.substr(0, 77777);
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

  // Fixed chunks, as earlier releases were cut; and chunks cut by content, with the
  // sizes derived from the average and with sizes given.
  struct Sizes {
    const char* name;
    uint32_t minimum;  // 0: derived
    uint32_t average;
    uint32_t maximum;  // 0: derived
    ChunkSizes expected;
  };
  const Sizes sizes[] = {
      {"fixed", 8192, 8192, 8192, {8192, 8192, 8192}},
      {"derived from the mean", 0, 8192, 0, {4100, 32764, 32764}},
      {"given", 1024, 4096, 9999, {1024, 4096, 9999}},
  };
  // Derived sizes keep within 32 bytes and 8 MiB; a mean that is no power of two.
  for (const Sizes& bound : {Sizes{"smallest", 0, 32, 0, {32, 124, 124}}, Sizes{"small", 0, 64, 0, {32, 252, 252}},
                             Sizes{"between", 0, 96 << 10, 0, {33036, 384 << 10, 384 << 10}},
                             Sizes{"largest", 0, 8 << 20, 0, {8 << 20, 8 << 20, 8 << 20}}}) {
    FolderReleaseOptions options;
    options.chunkSize = bound.average;
    const ChunkSizes derived = ChunkSizesOf(options);
    EXPECT_EQ(std::tuple(derived.minimum, derived.average, derived.maximum),
              std::tuple(bound.expected.minimum, bound.expected.average, bound.expected.maximum))
        << bound.name;
  }
  for (const Sizes& set : sizes) {
    SCOPED_TRACE(set.name);
    ReleaseWriter::Options writerOptions;
    writerOptions.maxChunksPerBundle = 3;
    writerOptions.firstBundleId = 7;
    ReleaseWriter writer(writerOptions);
    writer.AddChunkingParameterSet(0, set.expected.minimum, set.expected.average, set.expected.maximum);
    // The writer takes the files in path order, the link and the executable as they are.
    for (const std::string path :
         {"a.bin", "dir/c.bin", "dir/link", "dir/sub/b.bin", "empty.txt", "large.bin", "tool.sh"}) {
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

    // One thread; several, each chunk handed on alone, while little may be in flight.
    struct Case {
      uint32_t threads;
      uint64_t blockBytes;
      uint64_t maxBytesInFlight;
    };
    for (const Case& c : {Case{1, 4 << 20, 256 << 20}, Case{3, 128, 256}, Case{8, 64, 64}}) {
      SCOPED_TRACE(c.threads);
      const std::string output = folder.Path("out" + std::to_string(c.threads) + "-" + std::to_string(&set - sizes));
      FolderReleaseOptions options;
      options.minChunkSize = set.minimum;
      options.chunkSize = set.average;
      options.maxChunkSize = set.maximum;
      options.maxChunksPerBundle = 3;
      options.firstBundleId = 7;
      options.threads = c.threads;
      options.blockBytes = c.blockBytes;
      options.maxBytesInFlight = c.maxBytesInFlight;
      const ChunkSizes derived = ChunkSizesOf(options);
      EXPECT_EQ(std::tuple(derived.minimum, derived.average, derived.maximum),
                std::tuple(set.expected.minimum, set.expected.average, set.expected.maximum));
      auto made = WriteFolderRelease(options, tree, output, fileOptions);
      ASSERT_TRUE(made.Succeeded()) << made.GetFailure().GetMessage();
      EXPECT_EQ(made->releaseId, expected.releaseId);
      EXPECT_EQ(made->files, 7u);
      EXPECT_EQ(made->chunks, expected.chunks.size());
      EXPECT_EQ(made->bundles, expected.bundles.size());
      EXPECT_TRUE(ReadWholeFile(output + "/" + made->manifestPath) == expected.manifestFile);
      size_t bundles = 0;
      for (const Release::Bundle& bundle : expected.bundles) {
        EXPECT_TRUE(ReadWholeFile(output + "/bundles/" + Release::BundleFileName(bundle.id)) == bundle.file)
            << bundle.id;
        ++bundles;
      }
      EXPECT_EQ(
          static_cast<size_t>(std::distance(fs::directory_iterator(output + "/bundles"), fs::directory_iterator())),
          bundles);
    }
  }

  auto missing = WriteFolderRelease({}, folder.Path("nowhere"), folder.Path("out"));
  ASSERT_TRUE(missing.Failed());
  EXPECT_NE(std::string(missing.GetFailure().GetMessage()).find("Cannot list"), std::string::npos);
}

// A bundle is written as its chunks come, not gathered first: one bundle of every chunk,
// with chunks larger than the write buffer beside small ones, comes out whole. A file
// beside a bundle's name that no run of the tool left (it has a second name) stays as
// it was, and its ID counts as taken: the release takes the next one. The file layer holds the read of the tree's last file
// back until the bundle's first write has come (or 30 s have passed): a writer that
// gathered the bundle first would write nothing before it had read everything. One
// worker thread cuts the files in order, opening each once, so the second file opened
// is that last one.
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
  writerOptions.firstBundleId = 2;
  ReleaseWriter writer(writerOptions);
  writer.AddFile("big.bin", big);
  writer.AddFile("small.bin", Pattern(3000, 5));
  const Release expected = writer.Build({});
  ASSERT_EQ(expected.bundles.size(), 1u);

  const std::string output = folder.Path("out");
  const std::string name = Release::BundleFileName(expected.bundles[0].id);
  const std::string left = output + "/bundles/" + Release::BundleFileName(1) + ".partial";
  fs::create_directories(output + "/bundles");
  WriteWholeFile(left, "a file with a second name");
  fs::create_hard_link(left, folder.Path("second name"));  // no leftover of a run: it stays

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
    if (++opened != 2) return;
    std::unique_lock<std::mutex> hold(mutex);
    writtenBeforeLastRead = wrote.wait_for(hold, std::chrono::seconds(30), [&] { return written; });
  });

  FolderReleaseOptions options;  // the fixed chunks of the writer's release
  options.minChunkSize = options.chunkSize = options.maxChunkSize = writerOptions.chunkSize;
  options.maxChunksPerBundle = writerOptions.maxChunksPerBundle;
  options.firstBundleId = kAfterExistingBundles;
  options.threads = 1;
  auto made = WriteFolderRelease(recording, options, tree, output);
  ASSERT_TRUE(made.Succeeded()) << made.GetFailure().GetMessage();
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(writtenBeforeLastRead, std::optional<bool>(true));
  EXPECT_EQ(made->releaseId, expected.releaseId);
  EXPECT_TRUE(ReadWholeFile(output + "/bundles/" + name) == expected.bundles[0].file);
  EXPECT_FALSE(fs::exists(output + "/bundles/" + name + ".partial"));
  EXPECT_EQ(ReadWholeFile(left), "a file with a second name");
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
  EXPECT_FALSE(fs::exists(output + "/manifests"));  // refused before anything is written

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
  EXPECT_FALSE(fs::exists(filled));  // the run made it, and removed it with all it had made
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
  EXPECT_FALSE(fs::exists(output + "/manifests"));  // the run made it, and removed it
}

// Everything below `folder` by its path below it, links not followed: a file with its
// bytes, a folder, a link with its target; the tool's streams (RunTool) left out.
std::map<std::string, std::string> Listing(const std::string& folder) {
  std::map<std::string, std::string> found;
  if (!fs::exists(fs::symlink_status(folder))) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string path = fs::relative(entry.path(), folder).string();
    if (path == "tool.out" || path == "tool.err") continue;
    if (entry.is_symlink()) {
      found[path] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      found[path] = "folder";
    } else if (entry.is_regular_file()) {
      found[path] = "file " + ReadWholeFile(entry.path());
    } else {
      found[path] = "other";
    }
  }
  return found;
}

// `key` as a PEM file, encrypted with `passphrase` unless it is empty.
std::string KeyPem(EVP_PKEY* key, const std::string& passphrase) {
  if (passphrase.empty()) return PrivateKeyToPem(key);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(passphrase.data()),
                           static_cast<int>(passphrase.size()), nullptr, nullptr);
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(bio, &bytes);
  std::string pem(bytes, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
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
// the last line on standard error) before it writes anything, and what it makes, and
// that it never changes a file another release holds in the output folder. A refused run
// leaves everything as it was: the input, and the output folder (also one it would have
// made); a key it cannot sign with is refused with its type or the passphrase it needs.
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
  // A key file in the scratch folder.
  const auto keyFile = [](const Paths& at, const char* name, EVP_PKEY* key, const std::string& passphrase) {
    const std::string path = at.scratch + "/" + name;
    WriteWholeFile(path, KeyPem(key, passphrase));
    return path;
  };
  struct Case {
    const char* name;
    // Makes the input and whatever the output folder holds before the run; the arguments.
    std::function<std::vector<std::string>(const Paths&)> arrange;
    int64_t exitCode;
    // In the last line of standard error ({tree}, {out}, {scratch} stand for their
    // paths); null: nothing on standard error.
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
      {"a first bundle ID taken by a file beside a bundle's name that no run left",
       [&](const Paths& at) {
         MakeTree(at.tree, 20);
         fs::create_directories(at.out + "/bundles");
         WriteWholeFile(at.out + "/bundles/0000000000000003.bundle.partial", "a file with a second name");
         fs::create_hard_link(at.out + "/bundles/0000000000000003.bundle.partial", at.scratch + "/second name");
         return with({"--first-bundle-id", "3", at.tree, at.out});
       },
       1, "{out}/bundles/0000000000000003.bundle.partial is already there"},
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
         return with({"--first-bundle-id", "18446744073709551614", at.tree, at.out});
       },
       1, "--first-bundle-id 18446744073709551614 leaves no room"},
      // A release of one bundle at the largest ID would leave the next release into the
      // folder no ID after it: the option's range ends before it, and says so, as it does
      // for numbers past any ID and for what is no number.
      {"a one-bundle release at the largest ID",
       [&](const Paths& at) {
         fs::create_directories(at.tree);
         WriteWholeFile(at.tree + "/small.txt", "a file of one chunk");
         return with({"--first-bundle-id", "18446744073709551615", at.tree, at.out});
       },
       2, "vell_make_release: --first-bundle-id 18446744073709551615: not a number from 1 to 18446744073709551614"},
      {"a first bundle ID past any ID",
       [&](const Paths& at) {
         MakeTree(at.tree, 30);
         return with({"--first-bundle-id", "18446744073709551616", at.tree, at.out});
       },
       2, "vell_make_release: --first-bundle-id 18446744073709551616: not a number from 1 to 18446744073709551614"},
      {"a negative first bundle ID",
       [&](const Paths& at) {
         MakeTree(at.tree, 30);
         return with({"--first-bundle-id", "-1", at.tree, at.out});
       },
       2, "vell_make_release: --first-bundle-id -1: not a number from 1 to 18446744073709551614"},
      // The largest the option takes is one a release of one bundle can take.
      {"a one-bundle release at the largest first ID the option takes",
       [&](const Paths& at) {
         fs::create_directories(at.tree);
         WriteWholeFile(at.tree + "/small.txt", "a file of one chunk");
         return with({"--first-bundle-id", "18446744073709551614", at.tree, at.out});
       },
       0, nullptr},
      {"a release after a bundle at the largest ID",
       [&](const Paths& at) {
         MakeTree(at.tree, 30);
         fs::create_directories(at.out + "/bundles");
         WriteWholeFile(at.out + "/bundles/FFFFFFFFFFFFFFFF.bundle", "a bundle another tool made");
         return with({at.tree, at.out});
       },
       1, "Cannot choose bundle IDs after those in {out}/bundles: {out}/bundles/FFFFFFFFFFFFFFFF.bundle leaves none "
          "below 18446744073709551615, the largest ID there is, which no release takes; give this release free IDs "
          "with --first-bundle-id"},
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
      {"a name with a backslash",
       [&](const Paths& at) {
         MakeTree(at.tree, 60);
         WriteWholeFile(at.tree + "/dir/a\\b", "x");
         return with({at.tree, at.out});
       },
       1, "Cannot release {tree}/dir/a\\b: Unsafe install name a\\b: backslash"},
      {"an output folder that is a file",
       [&](const Paths& at) {
         MakeTree(at.tree, 60);
         WriteWholeFile(at.out, "a file");
         return with({at.tree, at.out});
       },
       1, "Cannot make the output folder {out}: it is a file, not a folder"},
      {"an output folder below a file",
       [&](const Paths& at) {
         MakeTree(at.tree, 60);
         WriteWholeFile(at.out, "a file");
         return with({at.tree, at.out + "/release"});
       },
       1, "Cannot make the output folder {out}/release: {out} is a file, not a folder"},
      {"an output folder below a link that leads nowhere",
       [&](const Paths& at) {
         MakeTree(at.tree, 60);
         EXPECT_EQ(::symlink((at.out + ".gone").c_str(), at.out.c_str()), 0);
         return with({at.tree, at.out + "/release"});
       },
       1, "Cannot make the output folder {out}/release: {out} is a link that leads nowhere"},
      {"an output folder inside the folder",
       [&](const Paths& at) {
         MakeTree(at.tree, 60);
         return with({at.tree, at.tree + "/www"});
       },
       1, "Cannot release {tree} into {tree}/www: the output folder would be made inside the folder released"},
      {"the folder as its own output folder",
       [&](const Paths& at) {
         MakeTree(at.tree, 60);
         return with({at.tree, at.tree});
       },
       1, "Cannot release {tree} into {tree}: the output folder is the folder released"},
      {"an output folder inside the folder, named through a link",
       [&](const Paths& at) {
         MakeTree(at.tree, 60);
         fs::create_directories(at.tree + "/www/manifests");
         WriteWholeFile(at.tree + "/www/manifests/0000000000000001.manifest", "an earlier release");
         fs::create_directory_symlink(at.tree + "/www", at.out);
         return with({at.tree, at.out});
       },
       1, "Cannot release {tree} into {out}: the output folder lies inside the folder released (it is {tree}/www)"},
      {"an output folder to be made below the folder, named through a link",
       [&](const Paths& at) {
         MakeTree(at.tree, 60);
         fs::create_directory_symlink(at.tree + "/dir", at.out);
         return with({at.tree, at.out + "/www"});
       },
       1, "Cannot release {tree} into {out}/www: the output folder would be made inside the folder released (in "
          "{tree}/dir)"},
      {"an Ed25519 key",
       [&](const Paths& at) {
         MakeTree(at.tree, 60);
         EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
         const std::string key = keyFile(at, "ed25519.key", ed, "");
         EVP_PKEY_free(ed);
         return std::vector<std::string>{"--key", key, at.tree, at.out};
       },
       1, "cannot sign with the private key {scratch}/ed25519.key: it is a key of type ED25519, and manifests are "
          "signed with RSA keys"},
      {"an EC key",
       [&](const Paths& at) {
         MakeTree(at.tree, 60);
         const std::string key = keyFile(at, "ec.key", GenerateKey(KeyKind::kEcP256).get(), "");
         return std::vector<std::string>{"--key", key, at.tree, at.out};
       },
       1, "cannot sign with the private key {scratch}/ec.key: it is a key of type EC"},
      {"an RSA key of 1024 bits",
       [&](const Paths& at) {
         MakeTree(at.tree, 60);
         const std::string key = keyFile(at, "small.key", GenerateKey(KeyKind::kRsa1024).get(), "");
         return std::vector<std::string>{"--key", key, at.tree, at.out};
       },
       1, "cannot sign with the private key {scratch}/small.key: it is an RSA key of 1024 bits, and manifests are "
          "signed with RSA keys of at least 2048 bits"},
      {"a key protected by a passphrase, with no terminal to ask on",
       [&](const Paths& at) {
         MakeTree(at.tree, 60);
         const std::string key = keyFile(at, "locked.key", GenerateKey(KeyKind::kRsa2048).get(), "secret");
         return std::vector<std::string>{"--key", key, at.tree, at.out};
       },
       1, "cannot use the private key {scratch}/locked.key: it is protected by a passphrase, which is asked for "
          "only on a terminal"},
      {"a key file that holds no key",
       [&](const Paths& at) {
         MakeTree(at.tree, 60);
         WriteWholeFile(at.scratch + "/no.key", "not a key\n");
         return std::vector<std::string>{"--key", at.scratch + "/no.key", at.tree, at.out};
       },
       1, "cannot read the private key {scratch}/no.key: it holds no PEM private key"},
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
      {"an empty folder to release",
       [&](const Paths& at) {
         fs::create_directories(at.tree);
         return with({at.tree, at.out});
       },
       1, "Cannot release the empty folder {tree}: a release of nothing would delete every file"},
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
    const std::map<std::string, std::string> before = Listing(folder.Path());

    const ToolRun run = RunTool(arguments, at.scratch);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.errors;
    if (c.lastError == nullptr) {
      EXPECT_EQ(run.errors, "");
    } else {
      std::string expected = c.lastError;
      for (const auto& [name, path] : {std::pair<std::string, std::string>{"{tree}", at.tree},
                                       {"{out}", at.out},
                                       {"{scratch}", at.scratch}}) {
        for (size_t place = expected.find(name); place != std::string::npos; place = expected.find(name)) {
          expected.replace(place, name.size(), path);
        }
      }
      EXPECT_NE(LastLine(run.errors).find(expected), std::string::npos) << run.errors;
    }

    // What was there stays as it was; a refusal adds nothing, a release its manifest.
    const std::map<std::string, std::string> after = Listing(folder.Path());
    for (const auto& [path, bytes] : before) {
      EXPECT_TRUE(after.contains(path) && after.at(path) == bytes) << path;
    }
    if (arguments == std::vector<std::string>{"--help"}) {
      EXPECT_EQ(run.output.rfind("usage: vell_make_release", 0), 0u) << run.output;
    }
    if (run.exitCode != 0 || arguments == std::vector<std::string>{"--help"}) {
      for (const auto& [path, what] : after) EXPECT_TRUE(before.contains(path)) << "left behind: " << path;
      continue;
    }
    const std::string manifest = "out/" + LastLine(run.output);
    EXPECT_TRUE(after.contains(manifest)) << run.output;
    EXPECT_FALSE(before.contains(manifest));
  }
}

// The folder released and the output folder are taken as the system takes their paths: a
// ".." after a link is the folder above the one the link leads to. The release is made of
// the folder there and goes into the output folder there; nothing is made where the
// paths' text would name.
TEST(FolderRelease, TheToolTakesAnUpStepAfterALinkAsTheSystemDoes) {
  ScopedTemporaryFolder folder("vell-release-up-step");
  fs::create_directories(folder.Path("elsewhere/deep"));
  fs::create_directory_symlink(folder.Path("elsewhere/deep"), folder.Path("link"));
  MakeTree(folder.Path("elsewhere/tree"), 110);
  // The system reaches the tree through the link.
  ASSERT_TRUE(fs::exists(folder.Path("link/../tree/dir/b.bin")));
  const ToolRun run = RunTool({"--chunk-size", "64", folder.Path("link/../tree"), folder.Path("link/../out")},
                              folder.Path());
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  const std::string manifests = folder.Path("elsewhere/out/manifests");
  ASSERT_TRUE(fs::is_directory(manifests));
  EXPECT_FALSE(fs::is_empty(manifests));
  EXPECT_FALSE(fs::exists(folder.Path("out")));
  EXPECT_FALSE(fs::exists(folder.Path("tree")));
}

// A run killed before it named its files leaves them at their partial names, and bundles
// that no manifest names. The next run, which holds the folder, removes the files at
// partial names that are this account's own with one name (no run of the tool writes
// there meanwhile), and says so; a file there with a second name is no run's and stays.
// Bundles no manifest names it only names, with the command that removes them (their
// manifest may be kept elsewhere): that command removes them.
TEST(FolderRelease, TheNextRunRemovesWhatAKilledRunLeftAndNamesTheBundlesNoManifestNames) {
  ScopedTemporaryFolder folder("vell-release-tool-leftovers");
  const std::string out = folder.Path("it's out");
  MakeTree(folder.Path("tree1"), 170);
  const std::vector<std::string> small = {"--chunk-size", "64", "--bundle-chunks", "2"};
  auto with = [&small](std::vector<std::string> more) {
    std::vector<std::string> all = small;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const ToolRun first = RunTool(with({folder.Path("tree1"), out}), folder.Path());
  ASSERT_EQ(first.exitCode, 0) << first.errors;
  const std::map<std::string, std::string> released = Listing(out);
  const size_t bundles = static_cast<size_t>(
      std::distance(fs::directory_iterator(out + "/bundles"), fs::directory_iterator()));

  // What a run killed while it made the next release would leave.
  const auto bundle = [&](uint64_t id) { return out + "/bundles/" + Release::BundleFileName(id); };
  const std::string named = bundle(bundles + 1);
  WriteWholeFile(named, "a bundle of a release whose manifest never came");
  const std::vector<std::string> left = {bundle(bundles + 2) + ".partial", bundle(bundles + 2) + ".partial.1",
                                         out + "/manifests/00000000000000AB.manifest.partial"};
  for (const std::string& path : left) WriteWholeFile(path, "cut short");
  const std::string stranger = bundle(bundles + 5) + ".partial";
  WriteWholeFile(stranger, "a file with a second name");
  fs::create_hard_link(stranger, folder.Path("second name"));

  MakeTree(folder.Path("tree2"), 171);
  const ToolRun next = RunTool(with({folder.Path("tree2"), out}), folder.Path());
  ASSERT_EQ(next.exitCode, 0) << next.errors;
  EXPECT_NE(next.errors.find("removed what runs that were killed left: " + left[0] + ", " + left[1] + " and " +
                             left[2] + "\n"),
            std::string::npos)
      << next.errors;
  for (const std::string& path : left) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(ReadWholeFile(stranger), "a file with a second name");
  for (const auto& [path, what] : released) EXPECT_EQ(Listing(out)[path], what) << path;
  EXPECT_EQ(ReadWholeFile(named), "a bundle of a release whose manifest never came");
  const std::string command = "rm -- '" + folder.Path("it'\\''s out") + "/bundles/" +
                              Release::BundleFileName(bundles + 1) + "'";
  const std::string line = named + " is named by no manifest in " + out + "/manifests";
  const size_t said = next.errors.find(line);
  ASSERT_NE(said, std::string::npos) << next.errors;
  EXPECT_EQ(next.errors.substr(next.errors.find("remove them with: ", said) + 18, command.size() + 1), command + "\n")
      << next.errors;
  EXPECT_EQ(RunProgram({"/bin/sh", "-c", command}, 60000), 0);
  EXPECT_FALSE(fs::exists(named));
  EXPECT_TRUE(fs::exists(stranger));
}

// The release the writer makes of the files below `tree`, in path order, cut with the
// chunk sizes `sizes`, `bundleChunks` to a bundle, from the bundle ID `firstBundleId`.
Release WriterRelease(const std::string& tree, const ChunkSizes& sizes, uint32_t bundleChunks,
                      uint64_t firstBundleId) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), tree).string()] = ReadWholeFile(entry.path());
  }
  ReleaseWriter::Options options;
  options.maxChunksPerBundle = bundleChunks;
  options.firstBundleId = firstBundleId;
  ReleaseWriter writer(options);
  writer.AddChunkingParameterSet(0, sizes.minimum, sizes.average, sizes.maximum);
  for (const auto& [path, bytes] : files) writer.AddFile(path, bytes);
  return writer.Build({});
}

// `output` holds `release` whole: its manifest at `manifestPath` and each of its bundles,
// byte for byte.
void ExpectHolds(const std::string& output, const std::string& manifestPath, const Release& release) {
  EXPECT_TRUE(ReadWholeFile(output + "/" + manifestPath) == release.manifestFile) << manifestPath;
  for (const Release::Bundle& bundle : release.bundles) {
    EXPECT_TRUE(ReadWholeFile(output + "/bundles/" + Release::BundleFileName(bundle.id)) == bundle.file)
        << bundle.id;
  }
}

// Waits until the tool has written `text` on standard error (its file `errors`) or has
// ended, four minutes at most; what it wrote.
std::string AwaitLine(ChildProcess& tool, const std::string& errors, const std::string& text) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  for (;;) {
    tool.Poll();
    const std::string written = ReadWholeFile(errors);
    if (written.find(text) != std::string::npos || tool.Exited() || std::chrono::steady_clock::now() > giveUp) {
      return written;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Between the run and the disk: records the calls that write, close and flush files and
// give and flush names, in order, with what the file system says of the files and folders
// they touch. The writes come through the file system the run is given (Wrote).
class RecordingDisk : public OutputDisk {
 public:
  using Identity = std::pair<uint64_t, uint64_t>;  // device, inode
  enum class Kind { kWrite, kClose, kSyncFile, kRename, kSyncFolder, kSyncFileSystem };
  struct Event {
    Kind kind;
    Identity folder;     // kRename, kSyncFolder, kSyncFileSystem (its device)
    Identity file;       // kWrite, kClose, kSyncFile, kRename
    int64_t size = 0;    // of the file, kSyncFile and kRename
    std::string name;    // given, kRename
  };

  void Wrote(int file) {
    struct stat info {};
    EXPECT_EQ(::fstat(file, &info), 0);
    Record({Kind::kWrite, {}, Of(info), 0, {}});
  }
  void Close(Platform::OwnedFile file) override {
    struct stat info {};
    EXPECT_EQ(::fstat(file.Get(), &info), 0);
    Record({Kind::kClose, {}, Of(info), 0, {}});
    OutputDisk::Close(std::move(file));
  }

  static Identity Of(const struct stat& info) { return {info.st_dev, info.st_ino}; }
  static Identity OfPath(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return Of(info);
  }

  uint32_t SyncFile(int file) override {
    struct stat info {};
    EXPECT_EQ(::fstat(file, &info), 0);
    Record({Kind::kSyncFile, {}, Of(info), info.st_size, {}});
    return OutputDisk::SyncFile(file);
  }
  uint32_t SyncFolder(int folder) override {
    struct stat info {};
    EXPECT_EQ(::fstat(folder, &info), 0);
    Record({Kind::kSyncFolder, Of(info), {}, 0, {}});
    return OutputDisk::SyncFolder(folder);
  }
  uint32_t SyncFileSystem(int folder) override {
    struct stat info {};
    EXPECT_EQ(::fstat(folder, &info), 0);
    Record({Kind::kSyncFileSystem, Of(info), {}, 0, {}});
    return failFlush ? Win32Error::IoDevice : OutputDisk::SyncFileSystem(folder);
  }
  uint32_t RenameNew(int folder, const std::string& from, const std::string& to) override {
    struct stat where {};
    struct stat file {};
    EXPECT_EQ(::fstat(folder, &where), 0);
    EXPECT_EQ(::fstatat(folder, from.c_str(), &file, AT_SYMLINK_NOFOLLOW), 0) << from;
    Record({Kind::kRename, Of(where), Of(file), file.st_size, to});
    return OutputDisk::RenameNew(folder, from, to);
  }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }

  bool failFlush = false;

 private:
  void Record(Event event) {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(std::move(event));
  }

  std::mutex mutex_;
  std::vector<Event> events_;
};

// What a run reports done survives a power cut, which keeps a file's bytes once they are
// synced and a name given in a folder once the folder is synced after it (before that,
// the name may be kept or lost). So a file is closed, and its bytes synced after the last
// of them was written, before its name is given; when the manifest gets its name, every
// bundle's name and every folder the run made are on the disk (a manifest kept must
// never name a bundle lost); and the manifest's name is on the disk before the run
// succeeds. A flush of the file system that holds a file puts its bytes written by then
// on the disk as its own sync does; the bundles are synced by one such flush, not one by
// one (each sync a commit of the disk).
TEST(FolderRelease, WhatARunReportsDoneIsOnTheDiskBeforeItIsNamed) {
  ScopedTemporaryFolder folder("vell-folder-release-durable");
  const std::string tree = folder.Path("tree");
  MakeTree(tree, 160);
  WriteWholeFile(tree + "/large.bin", Pattern(200000, 161));
  const std::string output = folder.Path("out/www");  // both made by the run

  RecordingDisk disk;
  PosixPatchFileSystem files;
  FaultInjectingPatchFileSystem writes(files);
  writes.BeforeWrite([&disk](FileHandle file, uint64_t, uint64_t) { disk.Wrote(file); });
  FolderReleaseOptions options;
  options.chunkSize = 4096;
  options.maxChunksPerBundle = 4;
  options.threads = 2;
  options.disk = &disk;
  auto made = WriteFolderRelease(writes, options, tree, output);
  ASSERT_TRUE(made.Succeeded()) << made.GetFailure().GetMessage();
  ASSERT_GT(made->bundles, 3u);

  using Kind = RecordingDisk::Kind;
  const std::vector<RecordingDisk::Event> events = disk.Events();
  const auto syncedBetween = [&events](RecordingDisk::Identity folder, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (events[i].kind == Kind::kSyncFolder && events[i].folder == folder) return true;
    }
    return false;
  };
  // The folders that hold the names of the folders the run made, and bundles/ and
  // manifests/ themselves.
  const std::vector<std::string> madeIn = {folder.Path(), folder.Path("out"), output};
  size_t bundles = 0;
  size_t bundleSyncs = 0;
  bool manifestNamed = false;
  for (size_t i = 0; i < events.size(); ++i) {
    const RecordingDisk::Event& named = events[i];
    if (named.kind != Kind::kRename) continue;
    SCOPED_TRACE(named.name);
    // Its last write, its close, and a flush of its bytes after that write, all before its name.
    std::optional<size_t> lastWrite;
    bool closed = false;
    for (size_t j = 0; j < i; ++j) {
      if (events[j].file != named.file) continue;
      if (events[j].kind == Kind::kWrite) lastWrite = j;
      closed = closed || events[j].kind == Kind::kClose;
    }
    ASSERT_TRUE(lastWrite.has_value()) << "no write of it was seen";
    EXPECT_TRUE(closed) << "named while still open";
    bool bytesSynced = false;
    for (size_t j = *lastWrite + 1; j < i; ++j) {
      bytesSynced = bytesSynced || (events[j].kind == Kind::kSyncFile && events[j].file == named.file &&
                                    events[j].size == named.size);
      bytesSynced = bytesSynced || (events[j].kind == Kind::kSyncFileSystem &&
                                    events[j].folder.first == named.file.first);
    }
    EXPECT_TRUE(bytesSynced) << "named before its last bytes are on the disk";
    for (size_t j = i + 1; j < events.size(); ++j) {
      EXPECT_FALSE(events[j].kind == Kind::kWrite && events[j].file == named.file) << "written after it was named";
    }
    if (named.name.ends_with(".bundle")) {
      ++bundles;
      continue;
    }
    for (size_t j = 0; j < i; ++j) {
      bundleSyncs += events[j].kind == Kind::kSyncFileSystem ? 1 : 0;
      for (size_t k = j + 1; k < i && events[j].kind == Kind::kSyncFile; ++k) {
        bundleSyncs += events[k].kind == Kind::kRename && events[k].file == events[j].file ? 1 : 0;
      }
    }
    ASSERT_EQ(named.name, Paths::GetFileName(made->manifestPath));
    manifestNamed = true;
    for (size_t j = 0; j < i; ++j) {
      if (events[j].kind != Kind::kRename) continue;
      EXPECT_TRUE(syncedBetween(events[j].folder, j + 1, i)) << events[j].name << " not on the disk when named";
    }
    for (const std::string& path : madeIn) {
      EXPECT_TRUE(syncedBetween(RecordingDisk::OfPath(path), 0, i)) << path << " not on the disk when named";
    }
    for (const char* place : {"/bundles", "/manifests"}) {
      EXPECT_TRUE(syncedBetween(RecordingDisk::OfPath(output + place), 0, i) ||
                  RecordingDisk::OfPath(output + place) == named.folder)
          << place;
    }
    EXPECT_TRUE(syncedBetween(named.folder, i + 1, events.size())) << "its name is not on the disk";
  }
  EXPECT_TRUE(manifestNamed);
  EXPECT_EQ(bundles, made->bundles);
  EXPECT_EQ(bundleSyncs, 1u) << "the bundles are not synced together";
}

// A flush that fails fails the run as a sync does: naming the bundle it was to put on the
// disk, with nothing named and the folders the run made removed.
TEST(FolderRelease, AFlushThatFailsFailsTheRunAndNamesNothing) {
  ScopedTemporaryFolder folder("vell-folder-release-flush-fails");
  const std::string tree = folder.Path("tree");
  MakeTree(tree, 170);
  const std::string output = folder.Path("out");

  RecordingDisk disk;
  disk.failFlush = true;
  FolderReleaseOptions options;
  options.chunkSize = 4096;
  options.maxChunksPerBundle = 4;
  options.disk = &disk;
  auto made = WriteFolderRelease(options, tree, output);
  ASSERT_TRUE(made.Failed());
  const std::string message(made.GetFailure().GetMessage());
  EXPECT_NE(message.find("Cannot write " + output + "/bundles/" + Release::BundleFileName(1) + ".partial"),
            std::string::npos)
      << message;
  for (const RecordingDisk::Event& event : disk.Events()) EXPECT_NE(event.kind, RecordingDisk::Kind::kRename);
  EXPECT_FALSE(fs::exists(output)) << message;
}

// Two runs into one output folder at once. The first, held at its first bundle, holds the
// folder; the tool started meanwhile says that it waits, naming the first run's process,
// and makes its release once the first has ended. Both releases are whole: byte for byte
// what the release writer makes of their files, the second's bundle IDs after the
// first's; nothing else is left in the folder.
TEST(FolderRelease, ASecondRunWaitsForTheFirstAndBothReleasesAreWhole) {
  ScopedTemporaryFolder folder("vell-folder-release-two-runs");
  const std::string first = folder.Path("first");
  const std::string second = folder.Path("second");
  MakeTree(first, 110);
  MakeTree(second, 120);
  const std::string output = folder.Path("out");

  PosixPatchFileSystem files;
  FaultInjectingPatchFileSystem holding(files);
  std::mutex mutex;
  std::condition_variable changed;
  bool atFirstBundle = false;
  bool ended = false;
  bool goOn = false;
  holding.BeforeCall(FaultInjectingPatchFileSystem::Operation::Write, [&] {
    std::unique_lock<std::mutex> hold(mutex);
    if (atFirstBundle) return;
    atFirstBundle = true;
    changed.notify_all();
    changed.wait(hold, [&] { return goOn; });
  });
  FolderReleaseOptions options;
  options.chunkSize = 64;
  options.maxChunksPerBundle = 2;
  options.firstBundleId = kAfterExistingBundles;
  options.threads = 1;
  std::optional<MaybeType<Failure, FolderRelease>> firstRun;
  std::thread firstThread([&] {
    firstRun.emplace(WriteFolderRelease(holding, options, first, output));
    std::lock_guard<std::mutex> hold(mutex);
    ended = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return atFirstBundle || ended; });
  }

  const std::string out = folder.Path("tool.out");
  const std::string err = folder.Path("tool.err");
  ChildProcess tool;
  const int started = tool.Start(
      {VELL_MAKE_RELEASE, "--chunk-size", "64", "--bundle-chunks", "2", "--threads", "1", second, output}, out, err);
  if (started == 0) (void)AwaitLine(tool, err, " is in use: ");
  {
    std::lock_guard<std::mutex> hold(mutex);
    goOn = true;
    changed.notify_all();
  }
  firstThread.join();
  ASSERT_EQ(started, 0);
  ASSERT_TRUE(tool.WaitFor(240000));
  const std::string errors = ReadWholeFile(err);
  EXPECT_EQ(tool.ExitStatus(), 0) << errors;
  EXPECT_NE(errors.find(output + " is in use: process " + std::to_string(getpid()) + " ("), std::string::npos)
      << errors;
  EXPECT_NE(errors.find(output + " is free after "), std::string::npos) << errors;
  ASSERT_TRUE(firstRun.has_value() && firstRun->Succeeded()) << (firstRun ? firstRun->GetFailure().GetMessage() : "");

  // Both cut by content, with the sizes the tool derives from --chunk-size 64.
  const ChunkSizes sizes = ChunkSizesOf(options);
  const Release firstRelease = WriterRelease(first, sizes, 2, 1);
  const Release secondRelease = WriterRelease(second, sizes, 2, 1 + firstRelease.bundles.size());
  ExpectHolds(output, (*firstRun)->manifestPath, firstRelease);
  ExpectHolds(output, LastLine(ReadWholeFile(out)), secondRelease);
  std::map<std::string, std::string> expected = {{"bundles", "folder"}, {"manifests", "folder"}};
  for (const Release* release : {&firstRelease, &secondRelease}) {
    char name[40];
    std::snprintf(name, sizeof name, "manifests/%016llX.manifest", static_cast<unsigned long long>(release->releaseId));
    expected[name] = "file " + release->manifestFile;
    for (const Release::Bundle& bundle : release->bundles) {
      expected["bundles/" + Release::BundleFileName(bundle.id)] = "file " + bundle.file;
    }
  }
  EXPECT_TRUE(Listing(output) == expected);
}

// The tool stopped (SIGINT, SIGTERM) while it waits for the output folder that another
// run holds: its last line says it was interrupted, it ends by that signal, and the
// output folder is as it was.
TEST(FolderRelease, TheToolStoppedWhileItWaitsSaysSoAndLeavesTheOutputAsItWas) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    ScopedTemporaryFolder folder("vell-release-tool-stopped");
    const std::string tree = folder.Path("tree");
    const std::string output = folder.Path("out");
    MakeTree(tree, 130);
    fs::create_directories(output + "/bundles");
    WriteWholeFile(output + "/bundles/0000000000000001.bundle", "an earlier release's bundle");
    // This test holds the folder as a run of the tool holds it.
    const std::unique_ptr<FileLock> held =
        FileLockAtPath::TryLockExclusive((output + "/vell_make_release.lock").c_str());
    ASSERT_NE(held, nullptr);
    const std::map<std::string, std::string> before = Listing(output);

    const std::string err = folder.Path("tool.err");
    ChildProcess tool;
    ASSERT_EQ(tool.Start({VELL_MAKE_RELEASE, tree, output}, folder.Path("tool.out"), err), 0);
    const std::string waiting = AwaitLine(tool, err, " is in use: ");
    ASSERT_FALSE(tool.Exited()) << waiting;
    ASSERT_EQ(kill(tool.ProcessId(), signal), 0);
    ASSERT_TRUE(tool.WaitFor(240000));
    EXPECT_EQ(tool.ExitStatus(), -1);  // ended by the signal
    EXPECT_EQ(LastLine(ReadWholeFile(err)), "vell_make_release: Interrupted") << ReadWholeFile(err);
    EXPECT_TRUE(Listing(output) == before);
  }
}

// A run that fails once it has begun to write, or that is stopped, removes everything it
// made, and only that, and its failure says what it removed: a file cut short while it is
// read, after bundles were written and with one being written; a run cancelled at its
// third bundle, which stops at its next chunk. A new output folder goes as a whole; in one that held a release already,
// that release stays as it was.
TEST(FolderRelease, ARunThatFailsOrIsStoppedRemovesWhatItMadeAndSaysSo) {
  struct Case {
    const char* name;
    bool earlierRelease;
    bool stop;
  };
  for (const Case& c : {Case{"a file cut short, a new folder", false, false},
                        Case{"a file cut short, the folder of another release", true, false},
                        Case{"stopped, a new folder", false, true},
                        Case{"stopped, the folder of another release", true, true}}) {
    SCOPED_TRACE(c.name);
    ScopedTemporaryFolder folder("vell-folder-release-undone");
    const std::string tree = folder.Path("tree");
    fs::create_directories(tree);
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) WriteWholeFile(tree + "/" + name, Pattern(64 * 20, name[0]));
    const std::string output = folder.Path("out");
    FolderReleaseOptions options;  // fixed chunks: 20 a file, so the 40 of a and b leave a bundle open
    options.minChunkSize = options.chunkSize = options.maxChunkSize = 64;
    options.maxChunksPerBundle = 3;
    options.firstBundleId = kAfterExistingBundles;
    options.threads = 1;
    options.blockBytes = 64 * 4;
    options.maxBytesInFlight = 64 * 64;
    if (c.earlierRelease) {
      MakeTree(folder.Path("earlier"), 140);
      ASSERT_TRUE(WriteFolderRelease(options, folder.Path("earlier"), output).Succeeded());
    }
    const std::map<std::string, std::string> before = Listing(output);

    PosixPatchFileSystem files;
    FaultInjectingPatchFileSystem faults(files);
    CancellationToken stop;
    options.cancel = &stop;
    int calls = 0;  // by one thread: the writer's writes, or the one worker's opens
    if (c.stop) {
      faults.BeforeCall(FaultInjectingPatchFileSystem::Operation::Write, [&] {
        if (++calls == 3) stop.Cancel();
      });
    } else {
      // c.bin, the third file opened: the chunks of a and b are written before its own.
      faults.BeforeCall(FaultInjectingPatchFileSystem::Operation::OpenForReading, [&] {
        if (++calls == 3) fs::resize_file(tree + "/c.bin", 100);
      });
    }
    auto made = WriteFolderRelease(faults, options, tree, output);
    ASSERT_TRUE(made.Failed());
    const std::string message = made.GetFailure().GetMessage();
    const std::string changed = "Cannot release " + tree + "/c.bin: it changed while it was read";
    EXPECT_EQ(message.rfind(c.stop ? "Interrupted; " : changed, 0), 0u) << message;
    if (c.stop) {
      // Stopped at the chunk after its third bundle: those three (whole, their names to
      // come with their batch), and no fourth begun.
      const uint64_t first = c.earlierRelease ? 4 : 1;
      EXPECT_NE(message.find("; removed what this run had made: " + Release::BundleFileName(first) + ".partial, " +
                             Release::BundleFileName(first + 1) + ".partial and " +
                             Release::BundleFileName(first + 2) + ".partial in " + output + "/bundles"),
                std::string::npos)
          << message;
    } else {
      EXPECT_NE(message.find("; removed what this run had made: the "), std::string::npos) << message;
      EXPECT_NE(message.find(".bundle.partial in " + output + "/bundles"), std::string::npos) << message;
    }
    const std::string folders = "the folders " + output + "/manifests, " + output + "/bundles and " + output;
    EXPECT_EQ(message.ends_with(folders), !c.earlierRelease) << message;
    EXPECT_TRUE(Listing(output) == before);
  }
}

// A file written while the run reads it, rewritten in place or grown, would go out with
// chunks of neither version: the run fails naming it, and removes what it made. So does
// a rewrite whose writer put the modification time back (its change time tells).
TEST(FolderRelease, AFileChangedWhileItIsReadFailsTheRunNamingIt) {
  struct Case {
    const char* name;
    bool grow;
    bool timePutBack;
  };
  for (const Case& c : {Case{"rewritten in place", false, false}, Case{"grown", true, false},
                        Case{"rewritten, its modification time put back", false, true}}) {
    SCOPED_TRACE(c.name);
    ScopedTemporaryFolder folder("vell-folder-release-changed");
    const std::string tree = folder.Path("tree");
    fs::create_directories(tree);
    const std::string path = tree + "/big.bin";
    WriteWholeFile(path, Pattern(2 << 20, 17));
    WriteWholeFile(tree + "/small.bin", Pattern(3000, 18));
    // Written long ago: a write during the run gives it another modification time.
    const fs::file_time_type written = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(path, written);
    const std::string output = folder.Path("out");

    PosixPatchFileSystem files;
    FaultInjectingPatchFileSystem changing(files);
    int reads = 0;  // by the one worker
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const auto changeTime = [](const struct stat& info) {
      return std::pair(info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
    };
    changing.BeforeCall(FaultInjectingPatchFileSystem::Operation::Read, [&] {
      if (++reads != 2) return;
      // The write is to get a change time of its own: wait until the file system's clock
      // has moved past the one it stamped the file with.
      const std::string clock = folder.Path("clock");
      for (struct stat now {}; changeTime(now) <= changeTime(before);) {
        WriteWholeFile(clock, "tick");
        ASSERT_EQ(::stat(clock.c_str(), &now), 0);
        if (changeTime(now) <= changeTime(before)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::FILE* file = std::fopen(path.c_str(), c.grow ? "ab" : "r+b");
      ASSERT_NE(file, nullptr);
      if (!c.grow) std::fseek(file, 1 << 20, SEEK_SET);
      const std::string bytes = Pattern(1000, 19);
      std::fwrite(bytes.data(), 1, bytes.size(), file);
      std::fclose(file);
      if (c.timePutBack) fs::last_write_time(path, written);
    });
    FolderReleaseOptions options;
    options.threads = 1;
    auto made = WriteFolderRelease(changing, options, tree, output);
    ASSERT_GE(reads, 2);
    // The file system saw the write: in its modification time, or only in its change time.
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(fs::last_write_time(path) == written, c.timePutBack);
    ASSERT_EQ(after.st_size, before.st_size + (c.grow ? 1000 : 0));
    ASSERT_GT(changeTime(after), changeTime(before));
    ASSERT_TRUE(made.Failed());
    const std::string message = made.GetFailure().GetMessage();
    EXPECT_EQ(message.rfind("Cannot release " + path + ": it changed while it was read", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with("the folders " + output + "/manifests, " + output + "/bundles and " + output))
        << message;
    EXPECT_FALSE(fs::exists(output));
  }
}

// A run stopped while a file is cut stops the cut at its next chunk: of a file of 8 MiB,
// cut in blocks of 1 MiB, no more is read than the first chunk needs, none of it is
// written, and the folders the run made go.
TEST(FolderRelease, ARunStoppedWhileAFileIsCutReadsNoFurther) {
  ScopedTemporaryFolder folder("vell-folder-release-stopped-cut");
  const std::string tree = folder.Path("tree");
  fs::create_directories(tree);
  WriteWholeFile(tree + "/big.bin", Pattern(8 << 20, 16));
  const std::string output = folder.Path("out");

  PosixPatchFileSystem files;
  FaultInjectingPatchFileSystem faults(files);
  CancellationToken stop;
  int reads = 0;  // by the one worker
  faults.BeforeCall(FaultInjectingPatchFileSystem::Operation::Read, [&] {
    if (++reads == 1) stop.Cancel();
  });
  FolderReleaseOptions options;
  options.threads = 1;
  options.blockBytes = 1 << 20;
  options.cancel = &stop;
  auto made = WriteFolderRelease(faults, options, tree, output);
  ASSERT_TRUE(made.Failed());
  EXPECT_EQ(std::string(made.GetFailure().GetMessage()),
            "Interrupted; removed what this run had made: the folders " + output + "/manifests, " + output +
                "/bundles and " + output);
  EXPECT_LE(reads, 2);  // the chunker's first window, a maximum chunk and a read ahead
  EXPECT_EQ(faults.CallCount(FaultInjectingPatchFileSystem::Operation::Write), 0u);
  EXPECT_FALSE(fs::exists(output));
}

// A run that may not wait as long as another run holds the output folder fails naming
// that run's process, after a line that says it waits when it may wait at all, and
// writes nothing.
TEST(FolderRelease, ARunThatMayNotWaitForTheOutputFolderFailsNamingItsHolder) {
  for (const int seconds : {0, 1}) {
    SCOPED_TRACE(seconds);
    ScopedTemporaryFolder folder("vell-folder-release-held");
    const std::string tree = folder.Path("tree");
    MakeTree(tree, 150);
    const std::string output = folder.Path("out");
    fs::create_directories(output);
    const std::unique_ptr<FileLock> held =
        FileLockAtPath::TryLockExclusive((output + "/vell_make_release.lock").c_str());
    ASSERT_NE(held, nullptr);
    const std::map<std::string, std::string> before = Listing(output);

    FolderReleaseOptions options;
    options.chunkSize = 64;
    options.lockWait = std::chrono::seconds(seconds);
    std::vector<std::string> lines;
    options.notice = [&lines](const std::string& line) { lines.push_back(line); };
    auto made = WriteFolderRelease(options, tree, output);
    ASSERT_TRUE(made.Failed());
    const std::string holder = "process " + std::to_string(getpid()) + " (";
    const std::string message = made.GetFailure().GetMessage();
    EXPECT_EQ(message.rfind("Cannot make the release in " + output + ": " + holder, 0), 0u) << message;
    if (seconds == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(output + " is in use: " + holder, 0), 0u) << lines[0];
    }
    EXPECT_TRUE(Listing(output) == before);
  }
}

// A run puts at a bundle's name only the file it wrote: when another file has taken the
// name beside it meanwhile, the run fails naming both, puts nothing at the bundle's name,
// and leaves that file as it is.
TEST(FolderRelease, PutsAtABundlesNameOnlyTheFileItWrote) {
  ScopedTemporaryFolder folder("vell-folder-release-swapped");
  const std::string tree = folder.Path("tree");
  fs::create_directories(tree);
  WriteWholeFile(tree + "/a.bin", Pattern(64 * 3, 9));
  const std::string output = folder.Path("out");
  const std::string bundle = output + "/bundles/" + Release::BundleFileName(1);

  PosixPatchFileSystem files;
  FaultInjectingPatchFileSystem swapping(files);
  swapping.BeforeCall(FaultInjectingPatchFileSystem::Operation::Write, [&] {
    if (fs::exists(bundle + ".moved")) return;
    fs::rename(bundle + ".partial", bundle + ".moved");
    WriteWholeFile(bundle + ".partial", "a stranger's file");
  });
  FolderReleaseOptions options;
  options.chunkSize = 64;
  options.threads = 1;
  auto made = WriteFolderRelease(swapping, options, tree, output);
  ASSERT_TRUE(made.Failed());
  EXPECT_NE(std::string(made.GetFailure().GetMessage())
                .find("Cannot put " + bundle + ".partial at " + bundle +
                      ": that name no longer leads to the file this run wrote"),
            std::string::npos)
      << made.GetFailure().GetMessage();
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(ReadWholeFile(bundle + ".partial"), "a stranger's file");
}

// The chunk IDs and sizes of the file at `path` in the release whose manifest is at
// `manifest` (signed with `key`), in file order; none when it cannot be read.
std::vector<std::pair<uint64_t, uint32_t>> FileChunks(const std::string& manifest, EVP_PKEY* key,
                                                      const std::string& path) {
  std::vector<std::pair<uint64_t, uint32_t>> chunks;
  ReleaseManifest::Options options;
  options.publicKey = key;
  const std::string bytes = ReadWholeFile(manifest);
  auto parsed = ReleaseManifest::ParseData(options, bytes.data(), bytes.size());
  if (parsed.Failed()) {
    ADD_FAILURE() << manifest << ": " << parsed.GetFailure().GetMessage();
    return chunks;
  }
  const ReleaseManifest& release = **parsed;
  for (const ManifestFile* file : release.GetFiles()) {
    if (release.GetFilePath(file) != path) continue;
    for (const uint64_t id : release.GetFileChunkIds(file->id())) {
      chunks.emplace_back(id, release.FindChunk(id)->chunk->uncompressed_size());
    }
  }
  return chunks;
}

// The tool cuts by content: one release of a file and one of the file edited share all
// but the chunks around the edit, so an update fetches those and no more, whether bytes
// came in at the start or went out of the middle. (Fixed chunks would all move after an
// insertion: the whole file fetched for one byte.) The chunks are the size asked on
// average, none larger than four times it.
TEST(FolderRelease, TheToolCutsByContentSoAnEditCostsOnlyTheChunksAroundIt) {
  ScopedTemporaryFolder folder("vell-release-edits");
  const EvpPkeyPtr key = GenerateKey(KeyKind::kRsa2048);
  WriteWholeFile(folder.Path("release.key"), PrivateKeyToPem(key.get()));
  const std::string original = Pattern(1 << 19, 11);
  struct Edit {
    const char* name;
    std::string edited;
  };
  const Edit edits[] = {
      {"a byte inserted at the start", "x" + original},
      {"a byte inserted in the middle", original.substr(0, 250000) + "x" + original.substr(250000)},
      {"1000 bytes deleted from the middle", original.substr(0, 250000) + original.substr(251000)},
      {"the first byte deleted", original.substr(1)},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    ScopedTemporaryFolder scratch("vell-release-edit");
    std::vector<std::vector<std::pair<uint64_t, uint32_t>>> releases;
    for (const std::string* bytes : {&original, &edit.edited}) {
      const std::string tree = scratch.Path("tree" + std::to_string(releases.size()));
      fs::create_directories(tree);
      WriteWholeFile(tree + "/data.bin", *bytes);
      const ToolRun run =
          RunTool({"--key", folder.Path("release.key"), "--chunk-size", "4096", tree, scratch.Path("out")},
                  scratch.Path());
      ASSERT_EQ(run.exitCode, 0) << run.errors;
      releases.push_back(FileChunks(scratch.Path("out/" + LastLine(run.output)), key.get(), "data.bin"));
    }
    const auto& [before, after] = std::tie(releases[0], releases[1]);
    ASSERT_GT(before.size(), 100u);  // chunks of 2 KiB to 16 KiB
    std::set<uint64_t> had;
    for (const auto& [id, size] : before) {
      had.insert(id);
      EXPECT_LE(size, 16384u);
    }
    const double mean = static_cast<double>(original.size()) / static_cast<double>(before.size());
    EXPECT_GT(mean, 4096 * 0.9);
    EXPECT_LT(mean, 4096 * 1.1);
    size_t fetched = 0;
    uint64_t fetchedBytes = 0;
    for (const auto& [id, size] : after) {
      if (had.contains(id)) continue;
      ++fetched;
      fetchedBytes += size;
    }
    EXPECT_LE(fetched, 3u) << "of " << after.size();
    EXPECT_LE(fetchedBytes, 3u * 16384) << "of " << edit.edited.size();
  }
}

// What the tool makes installs, updates by the chunks that changed and stands a repair:
// the repair cuts the installed files on disk into the very chunks the manifest lists
// (nothing fetched, nothing written, and the verification finds nothing), with chunks
// cut by content and with the fixed chunks of releases that earlier builds of the tool
// made.
TEST(FolderRelease, AnInstallOfTheToolsReleasesUpdatesByWhatChangedAndARepairFindsItsChunks) {
  const EvpPkeyPtr key = GenerateKey(KeyKind::kRsa2048);
  const std::string original = Pattern(1 << 20, 12);
  struct Case {
    const char* name;
    uint32_t minimum;  // 0: derived
    uint32_t maximum;
    bool byContent;
  };
  for (const Case& c : {Case{"cut by content", 0, 0, true}, Case{"fixed, as earlier builds cut", 8192, 8192, false}}) {
    SCOPED_TRACE(c.name);
    ScopedTemporaryFolder folder("vell-release-install");
    const std::string out = folder.Path("out");
    std::vector<std::string> manifests;
    for (const std::string& data : {original, "x" + original}) {
      const std::string tree = folder.Path("tree" + std::to_string(manifests.size()));
      fs::create_directories(tree + "/dir");
      WriteWholeFile(tree + "/dir/data.bin", data);
      WriteWholeFile(tree + "/readme.txt", "a release\n");
      FolderReleaseOptions options;
      options.minChunkSize = c.minimum;
      options.chunkSize = 8192;
      options.maxChunkSize = c.maximum;
      options.firstBundleId = kAfterExistingBundles;
      ManifestFileOptions framing;
      framing.signingKey = key.get();
      auto made = WriteFolderRelease(options, tree, out, framing);
      ASSERT_TRUE(made.Succeeded()) << made.GetFailure().GetMessage();
      manifests.push_back("file://" + out + "/" + made->manifestPath);
    }

    PosixPatchFileSystem files;
    PatchEngine::Options options;
    options.manifest.publicKey = key.get();
    options.downloader.maxRetries = 0;
    auto patch = [&](const std::string& manifest, bool repair) {
      PatchEngine::Request request;
      request.manifestUrl = manifest;
      request.installPath = folder.Path("install");
      request.databasePath = folder.Path("install.db");
      request.manifestPath = folder.Path("release.manifest");
      request.repair = repair;
      request.verifyAfter = true;
      return PatchEngine::Start(options, PatchLogger(), &files, {}, request, nullptr);
    };
    auto installed = patch(manifests[0], false);
    ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
    EXPECT_TRUE(ReadWholeFile(folder.Path("install/dir/data.bin")) == original);

    auto updated = patch(manifests[1], false);
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    EXPECT_TRUE(ReadWholeFile(folder.Path("install/dir/data.bin")) == "x" + original);
    EXPECT_TRUE(updated->verified);
    EXPECT_EQ(updated->finalFindings.Total(), 0u);
    const uint64_t manifestBytes = ReadWholeFile(folder.Path("release.manifest")).size();
    if (c.byContent) {
      // The chunks around the new byte, compressed, beside the manifest: a few of 32 KiB at most.
      EXPECT_LE(updated->bytesFetched, manifestBytes + 3 * 32768) << "of " << original.size();
    } else {
      EXPECT_GE(updated->bytesFetched, manifestBytes + original.size() / 3) << "every chunk moved";
    }

    auto repaired = patch(manifests[1], true);
    ASSERT_TRUE(repaired.Succeeded()) << repaired.GetFailure().GetMessage();
    EXPECT_EQ(repaired->bytesFetched, 0u);
    EXPECT_EQ(repaired->filesWritten, 0u);
    EXPECT_EQ(repaired->findings.Total(), 0u);
    EXPECT_TRUE(repaired->verified);
    EXPECT_EQ(repaired->finalFindings.Total(), 0u);
    EXPECT_TRUE(ReadWholeFile(folder.Path("install/dir/data.bin")) == "x" + original);
  }
}

}  // namespace
}  // namespace Vell::Testing
