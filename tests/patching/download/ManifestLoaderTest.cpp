// The manifest loader and the manifest download, with a fake fetch in place of the
// Downloader and the real file system below a temporary folder.
#include "patching/download/ManifestLoader.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "patching/download/ManifestDownload.h"
#include "base/PosixPatchFileSystem.h"
#include "patching/progress/PatchErrors.h"
#include "tests/base/PrivateMounts.h"
#include "tests/support/FaultInjectingPatchFileSystem.h"
#include "tests/support/RecordingPatchSink.h"
#include "tests/support/ReleaseWriter.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell::Testing {
namespace {

using Manifest = MaybeType<Failure, std::unique_ptr<ReleaseManifest>>;

// Answers fetches from a table of URLs; a URL without an answer never completes.
class FakeDownload {
 public:
  // Serve and Fail fill the table without taking the mutex, so they belong before any fetch that
  // may run on another thread. A second call for the same URL replaces its answer.
  void Serve(const std::string& url, const std::string& bytes) { state_->answers[url] = bytes; }
  void Fail(const std::string& url, const Failure& failure) { state_->answers[url] = failure; }

  // The returned function holds the state itself, so it stays usable apart from this object, and
  // answers added later still reach it. Each fetch is logged before its answer is looked up, so
  // Calls also counts the ones that fail or stall.
  PatchEngine::ManifestLoader::DownloadFunction Function() const {
    auto state = state_;
    return [state](const std::string& url) {
      std::lock_guard<std::mutex> guard(state->mutex);
      state->calls.push_back(url);
      Promise<std::string> promise = Promise<std::string>::MakeState();
      auto answer = state->answers.find(url);
      if (answer != state->answers.end()) {
        promise.SetResult(answer->second);
      } else {
        // Kept so that the promise outlives this call; nothing sets its result, which leaves the
        // caller's future waiting.
        state->pending.push_back(promise);
      }
      return promise.GetFuture();
    };
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, MaybeType<Failure, std::string>> answers;
    std::vector<std::string> calls;
    std::vector<Promise<std::string>> pending;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A file that cannot be opened reads as an empty string, so comparing with the expected bytes
// fails for a missing file too.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// Sixteen upper-case digits with leading zeros, plus the terminating null: 0x1F becomes
// 000000000000001F. The expected messages are compared whole, so the padding and the case matter.
std::string Hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
  return text;
}

// Releases made here differ only in the content of bin/tool.
Release MakeRelease(const std::string& content) {
  ReleaseWriter writer;
  writer.AddFile("bin/tool", content);
  writer.AddFile("readme.txt", "read me");
  return writer.Build();
}

// Each test gets two releases, already served at their URLs, and an empty temporary folder. Tests
// adjust settings_, retry_ or the served answers first and then call Loader, which passes on the
// values of that moment.
class ManifestLoading : public ::testing::Test {
 protected:
  ManifestLoading() {
    settings_.allowUnsignedManifests = true;
    // The first number is how many tries may follow a failed one: 0 here means a single try, and
    // the tests that count tries raise it.
    retry_ = {0, 0.001, 0.001};
    download_.Serve(kUrlA, a_.manifestFile);
    download_.Serve(kUrlB, b_.manifestFile);
  }

  // Without an argument the loader works on the real file system; a test passes a wrapper around
  // it to inject failures.
  PatchEngine::ManifestLoader Loader(PatchFileSystem* fileSystem = nullptr) const {
    return PatchEngine::ManifestLoader(settings_, retry_, sink_.MakeLogger(0),
                                       fileSystem != nullptr ? fileSystem : &fileSystem_,
                                       download_.Function());
  }

  std::string Path(const std::string& name) const { return folder_.Path(name); }

  // Matches a whole message, logged at any time in the test so far, so it proves neither the order
  // nor how often it was logged.
  bool Logged(const std::string& message) const {
    const std::vector<std::string> messages = sink_.Messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  static constexpr const char kUrlA[] = "https://cdn.example/a.manifest";
  static constexpr const char kUrlB[] = "https://cdn.example/b.manifest";

  // Both releases are built before the constructor body runs, which already serves their manifest
  // files.
  const Release a_ = MakeRelease("release a");
  const Release b_ = MakeRelease("release b");
  ScopedTemporaryFolder folder_{"vell-manifest-loader"};
  // Mutable because the const Loader hands out a non-const pointer to it.
  mutable PosixPatchFileSystem fileSystem_;
  mutable RecordingSink sink_;
  ManifestSettings settings_;
  RetryOptions retry_;
  FakeDownload download_;
};

// DownloadManifest goes to the URL whatever is on disk, in contrast to LoadReleaseManifest, which
// first tries the file.
TEST_F(ManifestLoading, DownloadStoresExactlyTheBytesItChecked) {
  // A folder that is not there yet, and a damaged file in one that is.
  std::ofstream(Path("damaged.manifest")) << "garbage";
  for (const std::string& file : {Path("new/nested/a.manifest"), Path("damaged.manifest")}) {
    Manifest manifest = PatchDownloader::DownloadManifest(Loader(), a_.releaseId, kUrlA, file, nullptr);
    ASSERT_TRUE(manifest.Succeeded()) << manifest.GetFailure().GetMessage();
    EXPECT_EQ(manifest.GetValue()->GetManifestId(), a_.releaseId);
    EXPECT_EQ(ReadAll(file), a_.manifestFile);
    EXPECT_TRUE(Logged("Downloading manifest for release ID " + Hex(a_.releaseId) + " to " + file));
  }

  // Without a file name nothing is written.
  Manifest unstored = PatchDownloader::DownloadManifest(Loader(), b_.releaseId, kUrlB, "", nullptr);
  ASSERT_TRUE(unstored.Succeeded());
  EXPECT_EQ(unstored.GetValue()->GetManifestId(), b_.releaseId);
  // With no file to store, the message ends after the release ID, without the " to " part.
  EXPECT_TRUE(Logged("Downloading manifest for release ID " + Hex(b_.releaseId)));
  // Two stored downloads and one unstored: three fetches, one for each call.
  EXPECT_EQ(download_.Calls().size(), 3u);
}

// Covers a refusal at each stage: the fetch, the parsing, the signature check and the comparison
// of release IDs. In none of them may a file appear at the target path.
TEST_F(ManifestLoading, RefusedDownloadsWriteNothing) {
  download_.Fail("https://cdn.example/refused", Failure(PatchErrors::DownloaderConnection, "Connection refused"));
  download_.Serve("https://cdn.example/garbage", "not a manifest");
  struct Case {
    const char* name;
    std::string url;
    bool keyRequired;
    int32_t code;
    std::string message;
  };
  // A failed fetch comes through with its own code and message, while a manifest that cannot be
  // read gets the URL put in front. A readable manifest of the wrong release has a different code
  // from an unreadable one.
  const Case cases[] = {
      {"another release", kUrlB, false, PatchErrors::DownloadedCorruptData,
       "The manifest " + std::string(kUrlB) + " is that of another release: release " + Hex(b_.releaseId) + ", not release " +
           Hex(a_.releaseId) + ", which its file name names"},
      {"download failed", "https://cdn.example/refused", false, PatchErrors::DownloaderConnection,
       "Connection refused"},
      {"not a manifest", "https://cdn.example/garbage", false, PatchErrors::CorruptData,
       "Error reading the manifest https://cdn.example/garbage: Truncated manifest header"},
      {"unsigned without opt-out", kUrlA, true, PatchErrors::CorruptData,
       "Error reading the manifest " + std::string(kUrlA) + ": No public key to verify the manifest signature with"},
  };
  for (const Case& c : cases) {
    // Set anew for each case, before Loader() is called. The last case fetches the same good bytes
    // as the other tests, so only the missing key can refuse them.
    settings_.allowUnsignedManifests = !c.keyRequired;
    Manifest manifest =
        PatchDownloader::DownloadManifest(Loader(), a_.releaseId, c.url, Path("dir/a.manifest"), nullptr);
    ASSERT_TRUE(manifest.Failed()) << c.name;
    EXPECT_EQ(manifest.GetFailure().GetCode(), c.code) << c.name;
    EXPECT_EQ(std::string(manifest.GetFailure().GetMessage()), c.message) << c.name;
    EXPECT_FALSE(Exists(Path("dir/a.manifest"))) << c.name;
  }
}

// Each case fails one file operation in two ways, once and then at every call, to tell a passing
// lock from a lasting one. A lasting failure must keep its code and gain the name of the step in
// front.
TEST_F(ManifestLoading, FileStepsAreRetriedAndNamedWhenTheyFail) {
  using Operation = FaultInjectingPatchFileSystem::Operation;
  struct Case {
    Operation operation;
    const char* context;
  };
  const Case cases[] = {
      {Operation::CreateDirectories, "Error creating manifest directory"},
      {Operation::Delete, "Error deleting manifest file"},
      {Operation::OpenForWriting, "Error creating manifest file"},
      {Operation::Write, "Error writing manifest to disk"},
  };
  // One retry, so a step that fails once can still succeed on its second try.
  retry_ = {1, 0.001, 0.001};
  for (const Case& c : cases) {
    // The path is the same for every case, so when Delete is tested the first case has already
    // stored a copy there.
    const std::string file = Path("steps/a.manifest");
    // One failure is retried away (a write is not retried, so it fails).
    FaultInjectingPatchFileSystem once(fileSystem_);
    once.FailCall(c.operation, 1, Failure(PatchErrors::FileLocked, "held"));
    Manifest first = PatchDownloader::DownloadManifest(Loader(&once), a_.releaseId, kUrlA, file, nullptr);
    EXPECT_EQ(first.Succeeded(), c.operation != Operation::Write) << c.context;

    FaultInjectingPatchFileSystem always(fileSystem_);
    always.FailCall(c.operation, 1, Failure(PatchErrors::FileLocked, "held"),
                    FaultInjectingPatchFileSystem::kEveryCallFromThen);
    Manifest failed = PatchDownloader::DownloadManifest(Loader(&always), a_.releaseId, kUrlA, file, nullptr);
    ASSERT_TRUE(failed.Failed()) << c.context;
    EXPECT_EQ(failed.GetFailure().GetCode(), PatchErrors::FileLocked);
    EXPECT_EQ(std::string(failed.GetFailure().GetMessage()), std::string(c.context) + ": held");
    if (c.operation != Operation::Write) {
      // The first try and the one retry make two calls; a third would mean that the limit is not
      // kept.
      EXPECT_EQ(always.CallCount(c.operation), 2u) << c.context;
    }
  }
}

// A full disk met while the copy is stored is named as one, with the folder that holds
// the copy, and ends the storing at once: no retry mends it. So in a folder held open on a
// real full disk (a tmpfs with no byte free, whose every try makes a file beside the copy),
// and through a file system that finds the disk full.
TEST_F(ManifestLoading, AFullDiskEndsTheStoringAtOnceAndIsNamedWithItsFolder) {
  // Two retries would allow three tries, so the single try counted below shows that the full disk
  // itself ended the storing.
  retry_ = {2, 0.001, 0.001};
  const Failure full(PatchErrors::NoDiskSpace, "Error code 112: No space left on device");
  {
    SCOPED_TRACE("a file system that finds the disk full");
    for (const FaultInjectingPatchFileSystem::Operation operation :
         {FaultInjectingPatchFileSystem::Operation::OpenForWriting, FaultInjectingPatchFileSystem::Operation::Write}) {
      FaultInjectingPatchFileSystem disk(fileSystem_);
      disk.FailCall(operation, 1, full, FaultInjectingPatchFileSystem::kEveryCallFromThen);
      Manifest stored =
          PatchDownloader::DownloadManifest(Loader(&disk), a_.releaseId, kUrlA, Path("copies/a.manifest"), nullptr);
      ASSERT_TRUE(stored.Failed());
      EXPECT_EQ(stored.GetFailure().GetCode(), PatchErrors::NoDiskSpace) << stored.GetFailure().GetMessage();
      // The failure carries the folder, not the path of the manifest file.
      EXPECT_EQ(PatchErrors::FullFolderOf(stored.GetFailure()), Path("copies"));
      EXPECT_EQ(disk.CallCount(operation), 1u) << "the full disk was tried again";
    }
  }
  SCOPED_TRACE("a folder on a full disk");
  PrivateMounts mounts;
  // The checks with the injected failure have already run here; only the part that needs a real
  // mount is skipped.
  if (!mounts.Refusal().empty()) GTEST_SKIP() << mounts.Refusal();
  const std::string small = Path("small");
  ASSERT_TRUE(std::filesystem::create_directories(small));
  ASSERT_TRUE(mounts.MemoryFileSystem(small, "size=64k")) << mounts.Refusal();
  {
    std::ofstream filler(small + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Writes until the stream fails: 64k has room for 16 blocks of 4096 bytes.
    while (filler.write(block.data(), block.size())) {
    }
  }
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(small.c_str(), &figures), 0);
  // Makes sure that the filler left no block free; otherwise the failure expected below would not
  // be down to the disk.
  ASSERT_EQ(figures.f_bavail, 0u) << "the disk is not full";
  Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(small);
  ASSERT_EQ(held.error, 0u);
  // Each try makes its file beside the copy: the files made there count the tries.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Must come before the download, as inotify reports only what happens after the watch is added.
  // It comes after the filler, whose creation is therefore not among the events.
  ASSERT_GE(::inotify_add_watch(watch, small.c_str(), IN_CREATE), 0);
  Manifest stored = PatchDownloader::DownloadManifestIn(Loader(), a_.releaseId, kUrlA, held.held, "a.manifest", nullptr);
  int tries = 0;
  alignas(inotify_event) char events[4096];
  // The descriptor does not block, so once the queued events are read, read returns -1 and the
  // loop ends instead of waiting for more.
  for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // The name is padded with null bytes up to len, and building a string from it stops at the
      // first one.
      if (event->len != 0 && std::string(event->name).starts_with("a.manifest.tmp-")) ++tries;
      // Events vary in length: the fixed header is 16 bytes, so with a len of 32 the next event
      // starts 48 bytes further on.
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  ASSERT_TRUE(stored.Failed());
  EXPECT_EQ(stored.GetFailure().GetCode(), PatchErrors::NoDiskSpace) << stored.GetFailure().GetMessage();
  EXPECT_EQ(PatchErrors::FullFolderOf(stored.GetFailure()), small);
  EXPECT_EQ(tries, 1) << "the full disk was tried again";
  // The failed try must leave nothing under the final name either.
  EXPECT_FALSE(Exists(small + "/a.manifest"));
}

TEST_F(ManifestLoading, CancellationEndsTheWaitWithoutTheDownload) {
  // The fetch never completes: only the cancel can end the wait for it.
  CancellationToken token;
  // Lets the canceller leave its loop if the download returns without ever fetching; otherwise
  // join would wait forever.
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    // Once the fetch is under way, so that it is the wait for it that ends.
    while (download_.Calls().empty() && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    token.Cancel();
  });
  Manifest manifest = PatchDownloader::DownloadManifest(Loader(), a_.releaseId, "https://cdn.example/stalled",
                                                        Path("a.manifest"), &token);
  returned = true;
  canceller.join();
  // Shows that the fetch had really begun, so the cancel ended a wait and not a call that had yet
  // to start.
  EXPECT_EQ(download_.Calls(), std::vector<std::string>{"https://cdn.example/stalled"});
  ASSERT_TRUE(manifest.Failed());
  EXPECT_EQ(manifest.GetFailure().GetCode(), PatchErrors::Cancelled);
  EXPECT_STREQ(manifest.GetFailure().GetMessage(), "Cancelled");
  EXPECT_FALSE(Exists(Path("a.manifest")));
}

// One file path goes through four states: missing, right, holding another release, and damaged.
// The number of fetches tells whether the file was used: 1, 1, 2 and 3 after the four loads.
TEST_F(ManifestLoading, FileOnDiskIsUsedOnlyWhenItHoldsTheRelease) {
  const std::string file = Path("cache/release.manifest");
  auto loader = Loader();

  // No file yet: downloaded and stored.
  Manifest first = loader.LoadReleaseManifest(a_.releaseId, kUrlA, file, nullptr);
  ASSERT_TRUE(first.Succeeded()) << first.GetFailure().GetMessage();
  EXPECT_EQ(download_.Calls().size(), 1u);

  // The file holds the release: no download.
  Manifest second = loader.LoadReleaseManifest(a_.releaseId, kUrlA, file, nullptr);
  ASSERT_TRUE(second.Succeeded());
  EXPECT_EQ(download_.Calls().size(), 1u);
  EXPECT_TRUE(Logged("Loading manifest " + file + " for release ID " + Hex(a_.releaseId)));

  // Another release wanted: the file is replaced by a download.
  Manifest other = loader.LoadReleaseManifest(b_.releaseId, kUrlB, file, nullptr);
  ASSERT_TRUE(other.Succeeded());
  EXPECT_EQ(other.GetValue()->GetManifestId(), b_.releaseId);
  // The message names the release found in the file first and the wanted one second.
  EXPECT_TRUE(Logged("Manifest on disk for release " + Hex(a_.releaseId) +
                     " doesn't match the target release of " + Hex(b_.releaseId)));
  EXPECT_EQ(ReadAll(file), b_.manifestFile);

  // A damaged file is reported and replaced.
  std::ofstream(file, std::ios::trunc) << "VMAN damaged";
  Manifest repaired = loader.LoadReleaseManifest(b_.releaseId, kUrlB, file, nullptr);
  // Damage to the local copy is only logged; the load still succeeds, because the download
  // replaces the file.
  ASSERT_TRUE(repaired.Succeeded());
  EXPECT_TRUE(Logged("The local copy of the release manifest " + file + " cannot be used, so the manifest is fetched "
                     "anew from " + std::string(kUrlB) + ": Error reading manifest: Truncated manifest header"));
  EXPECT_EQ(ReadAll(file), b_.manifestFile);
  EXPECT_EQ(download_.Calls().size(), 3u);
}

TEST_F(ManifestLoading, ReadFileFailures) {
  auto missing = Loader().ReadFile(Path("missing.manifest"));
  ASSERT_TRUE(missing.Failed());
  EXPECT_EQ(missing.GetFailure().GetCode(), PatchErrors::FileNotFound);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(std::string(missing.GetFailure().GetMessage()).rfind("Error opening file: ", 0), 0u);

  std::ofstream(Path("a.manifest"), std::ios::binary) << a_.manifestFile;
  // One byte below the file's size, so the file is too large by the smallest possible amount.
  settings_.maxSize = a_.manifestFile.size() - 1;
  auto large = Loader().ReadFile(Path("a.manifest"));
  ASSERT_TRUE(large.Failed());
  EXPECT_EQ(large.GetFailure().GetCode(), PatchErrors::CorruptData);
  EXPECT_EQ(std::string(large.GetFailure().GetMessage()),
            "Manifest file too large at " + std::to_string(a_.manifestFile.size()) + " bytes");

  // A size equal to the limit is accepted. Taking the larger of the file and the body lets the
  // read pass whichever of the two the limit is held against.
  settings_.maxSize = std::max(a_.manifestFile.size(), a_.body.size());
  EXPECT_TRUE(Loader().ReadFile(Path("a.manifest")).Succeeded());
}

}  // namespace
}  // namespace Vell::Testing
