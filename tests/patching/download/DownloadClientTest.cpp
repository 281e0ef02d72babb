// The download client's requests served from disk: byte-exact framing of single and
// multiple ranges, refused range texts, failures and cancellation; and which URLs go to
// the HTTP client instead.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <utility>

#include "patching/download/DownloadClient.h"
#include "patching/download/PatchDownloader.h"
#include "base/PosixPatchFileSystem.h"
#include "base/platform/ErrorText.h"
#include "patching/progress/PatchErrors.h"
#include "tests/patching/download/FakeNetwork.h"
#include "tests/support/OtherAccount.h"
#include "tests/support/RecordingPatchSink.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell::PatchDownloader {
namespace {

// Counts opens and closes on the way to the real file system; the next opening or read
// fails with the system error set for it, once.
class CountingFileSystem final : public PatchFileSystem {
 public:
  MaybeType<Failure, FileHandle> OpenForReading(const std::string& path) override {
    if (const uint32_t error = std::exchange(failNextOpen, 0); error != 0) return FailureFromWin32Error(error, path);
    MaybeType<Failure, FileHandle> handle = inner.OpenForReading(path);
    opened += handle.Succeeded();
    return handle;
  }
  void Close(FileHandle handle) override {
    ++closed;
    inner.Close(handle);
  }
  MaybeType<Failure, void> Read(FileHandle handle, uint64_t offset, void* data, uint64_t size) override {
    ++reads;
    if (const uint32_t error = std::exchange(failNextRead, 0); error != 0) return FailureFromWin32Error(error, "");
    return inner.Read(handle, offset, data, size);
  }
  MaybeType<Failure, FileStatus> GetStatus(const std::string& path) override { return inner.GetStatus(path); }
  MaybeType<Failure, FileHandle> OpenForWriting(const std::string& path) override { return inner.OpenForWriting(path); }
  MaybeType<Failure, TemporaryFile> CreateTemporaryFile(const std::string& directory) override {
    return inner.CreateTemporaryFile(directory);
  }
  MaybeType<Failure, void> Write(FileHandle handle, uint64_t offset, const void* data, uint64_t size) override {
    return inner.Write(handle, offset, data, size);
  }
  MaybeType<Failure, void> Resize(FileHandle handle, uint64_t size) override { return inner.Resize(handle, size); }
  MaybeType<Failure, void> SetPermissions(FileHandle handle, uint32_t permissions) override {
    return inner.SetPermissions(handle, permissions);
  }
  MaybeType<Failure, void> Delete(const std::string& path) override { return inner.Delete(path); }
  MaybeType<Failure, void> ListDirectory(const std::string& directory, const ListCallback& callback,
                                         bool recursive) override {
    return inner.ListDirectory(directory, callback, recursive);
  }
  MaybeType<Failure, void> CreateDirectories(const std::string& path) override { return inner.CreateDirectories(path); }
  MaybeType<Failure, void> CreateSymbolicLink(const std::string& linkPath, const std::string& target) override {
    return inner.CreateSymbolicLink(linkPath, target);
  }

  PosixPatchFileSystem inner;
  int opened = 0;
  int closed = 0;
  int reads = 0;
  // Set before a request starts; the request's thread takes them.
  uint32_t failNextOpen = 0;
  uint32_t failNextRead = 0;
};

// Everything a request served from disk hands to its callbacks.
struct Delivery {
  uint64_t id = 99;
  HttpClient::HeaderList headers;
  std::string body;
  int dataCalls = 0;
  bool completed = false;
  HttpClient::Response response;
};

class LocalFileRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    content_.resize(1000);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
    path_ = folder_.Path("file.bin");
    std::ofstream(path_, std::ios::binary) << content_;
  }

  // What a downloader makes its clients with: clients that read through this fixture's
  // file system.
  auto LocalClients() {
    return [this](const HttpClient::Options& options) { return CreateClient(&fileSystem_, options); };
  }

  Delivery Send(const std::string& url, HttpClient::HeaderList headers, int stopAfterDataCalls = -1,
                const char* method = "GET") {
    Delivery delivery;
    auto client = CreateClient(&fileSystem_, HttpClient::Options());
    HttpClient::Request request;
    request.method = method;
    request.url = url;
    request.headers = std::move(headers);
    request.onHeader = [&](const std::string& name, const std::string& value) {
      delivery.headers.emplace_back(name, value);
      return true;
    };
    request.onData = [&](const char* data, size_t size, bool& pause) {
      pause = true;  // ignored: a local read keeps going
      ++delivery.dataCalls;
      delivery.body.append(data, size);
      return stopAfterDataCalls < 0 || delivery.dataCalls < stopAfterDataCalls;
    };
    request.onComplete = [&](HttpClient::Response&& response) {
      delivery.completed = true;
      delivery.response = std::move(response);
    };
    delivery.id = (*client)->Request(std::move(request));
    return delivery;
  }

  Testing::ScopedTemporaryFolder folder_{"vell-local-download"};
  CountingFileSystem fileSystem_;
  std::string content_;
  std::string path_;
};

TEST_F(LocalFileRequests, WholeFileThroughPathsAndFileUrls) {
  for (const std::string& url : {path_, "file://" + path_}) {
    const Delivery delivery = Send(url, {});
    EXPECT_EQ(delivery.id, 0u);
    ASSERT_TRUE(delivery.completed) << "completes before Request returns";
    EXPECT_TRUE(delivery.response.succeeded);
    EXPECT_EQ(delivery.response.statusCode, 0);
    EXPECT_EQ(delivery.response.serverAddress, "127.0.0.1");
    EXPECT_TRUE(delivery.headers.empty());
    EXPECT_EQ(delivery.body, content_);
  }
  // A header spelled "Range" is not the range header.
  const Delivery capital = Send(path_, {{"Range", "bytes=0-9"}});
  EXPECT_TRUE(capital.headers.empty());
  EXPECT_EQ(capital.body, content_);
  EXPECT_EQ(fileSystem_.opened, fileSystem_.closed);
}

TEST_F(LocalFileRequests, LengthQueriesGetTheLengthOnly) {
  const Delivery delivery = Send(path_, {}, -1, "HEAD");
  EXPECT_TRUE(delivery.response.succeeded);
  EXPECT_EQ(delivery.headers, (HttpClient::HeaderList{{"content-length", "1000"}}));
  EXPECT_EQ(delivery.dataCalls, 0);
  EXPECT_EQ(fileSystem_.reads, 0);
}

TEST_F(LocalFileRequests, LargeFilesStreamInPiecesOf16KiB) {
  std::string large(40000, 'x');
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << large;
  const Delivery delivery = Send(path_, {});
  EXPECT_EQ(delivery.body, large);
  EXPECT_EQ(delivery.dataCalls, 3);
  EXPECT_EQ(fileSystem_.reads, 3);
}

TEST_F(LocalFileRequests, EmptyFileSucceedsWithoutData) {
  std::ofstream(path_, std::ios::trunc);
  const Delivery delivery = Send(path_, {});
  EXPECT_TRUE(delivery.response.succeeded);
  EXPECT_EQ(delivery.dataCalls, 0);
}

TEST_F(LocalFileRequests, SingleRangeIsAnsweredWithContentRange) {
  const Delivery delivery = Send(path_, {{"range", "bytes=0-99"}});
  ASSERT_TRUE(delivery.response.succeeded);
  EXPECT_EQ(delivery.headers, (HttpClient::HeaderList{{"content-range", "bytes 0-99/*"}}));
  EXPECT_EQ(delivery.body, content_.substr(0, 100));
}

TEST_F(LocalFileRequests, SeveralRangesAreFramedAsMultipartByteRanges) {
  const Delivery delivery = Send(path_, {{"range", "bytes=0-99,200-299"}});
  ASSERT_TRUE(delivery.response.succeeded);
  ASSERT_EQ(delivery.headers.size(), 1u);
  EXPECT_EQ(delivery.headers[0].first, "content-type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(delivery.headers[0].second.starts_with(prefix));
  const std::string b = delivery.headers[0].second.substr(prefix.size());
  EXPECT_EQ(b.size(), 43u);
  EXPECT_EQ(b.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos) << b;
  EXPECT_EQ(delivery.body, "\r\n--" + b + "\r\nContent-Range: bytes 0-99/*\r\n\r\n" + content_.substr(0, 100) +
                               "\r\n--" + b + "\r\nContent-Range: bytes 200-299/*\r\n\r\n" + content_.substr(200, 100) +
                               "\r\n--" + b + "--");
  // A fresh boundary every time.
  EXPECT_NE(Send(path_, {{"range", "bytes=0-1,3-4"}}).headers[0].second, delivery.headers[0].second);
}

TEST_F(LocalFileRequests, MalformedRangesFailBeforeAnyData) {
  for (const char* value : {"bytes=5-", "bytes=-5", "bytes=9-5", "bytes=abc", "bytes", "bytes=0-1,", "bytes=1-2x"}) {
    const Delivery delivery = Send(path_, {{"range", value}});
    EXPECT_FALSE(delivery.response.succeeded) << value;
    EXPECT_EQ(delivery.response.curlCode, PatchErrors::DownloaderClientError) << value;
    EXPECT_EQ(delivery.response.error, std::string("Invalid range header: ") + value);
    EXPECT_EQ(delivery.dataCalls, 0) << value;
  }
  EXPECT_EQ(fileSystem_.opened, fileSystem_.closed);
}

// A file shorter than the bytes asked of it will not grow by asking again: its failure
// says so, with the status a server gives for the same (416), which no retry follows.
TEST_F(LocalFileRequests, RangePastTheEndFailsAfterWhatCouldBeRead) {
  const Delivery delivery = Send(path_, {{"range", "bytes=0-9,990-1000"}});
  EXPECT_FALSE(delivery.response.succeeded);
  EXPECT_EQ(delivery.response.curlCode, PatchErrors::DownloadedCorruptData);
  EXPECT_EQ(delivery.response.statusCode, 416);
  EXPECT_TRUE(delivery.response.error.starts_with("it holds 1000 bytes, and bytes 990-1000 were asked of it: the file is "
                                                  "shorter than the release says it is"))
      << delivery.response.error;
  EXPECT_NE(delivery.body.find(content_.substr(0, 10)), std::string::npos);
  EXPECT_EQ(fileSystem_.opened, fileSystem_.closed);
}

TEST_F(LocalFileRequests, FailuresReachTheCompletion) {
  const Delivery missing = Send(folder_.Path("missing.bin"), {});
  EXPECT_FALSE(missing.response.succeeded);
  EXPECT_EQ(missing.response.curlCode, PatchErrors::FileNotFound);
  EXPECT_TRUE(missing.response.error.starts_with("Error opening file: ")) << missing.response.error;

  const Delivery cancelled = Send(path_, {}, 1);
  EXPECT_EQ(cancelled.dataCalls, 1);
  EXPECT_EQ(cancelled.response.curlCode, PatchErrors::Cancelled);
  EXPECT_EQ(cancelled.response.error, "Cancelled");

  auto client = CreateClient(nullptr, HttpClient::Options());
  HttpClient::Response response;
  HttpClient::Request request;
  request.url = path_;
  request.onComplete = [&](HttpClient::Response&& r) { response = std::move(r); };
  EXPECT_EQ((*client)->Request(std::move(request)), 0u);
  EXPECT_FALSE(response.succeeded);
  EXPECT_EQ(response.curlCode, 1);
  EXPECT_EQ(response.error, "Local file downloads are not supported");
  EXPECT_EQ(fileSystem_.opened, fileSystem_.closed);
}

TEST_F(LocalFileRequests, TheDownloaderReadsLocalMirrorsAsServers) {
  Testing::FakeResolver resolver;
  auto made = Downloader::Create(Options(), PatchLogger(), LocalClients(), resolver.Function());
  ASSERT_TRUE(made.Succeeded());
  Downloader& downloader = **made;
  for (const std::string& url : {path_, "file://" + path_}) {
    MaybeType<Failure, std::string> whole = Testing::Await(downloader.StartFileDownload(url, nullptr));
    ASSERT_TRUE(whole.Succeeded()) << whole.GetFailure().GetMessage();
    EXPECT_EQ(*whole, content_);
    MaybeType<Failure, uint64_t> length = Testing::Await(downloader.DownloadFileLength(url, nullptr));
    ASSERT_TRUE(length.Succeeded());
    EXPECT_EQ(*length, 1000u);
    for (const std::vector<ByteRange>& ranges : {std::vector<ByteRange>{{10, 20}},
                                                 std::vector<ByteRange>{{0, 1}, {500, 100}, {999, 1}}}) {
      MaybeType<Failure, RangeBuffers> buffers = Testing::Await(downloader.DownloadRanges(url, ranges, nullptr));
      ASSERT_TRUE(buffers.Succeeded()) << buffers.GetFailure().GetMessage();
      for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ(Testing::Bytes(*buffers, i, ranges[i].size), content_.substr(ranges[i].offset, ranges[i].size));
      }
    }
  }
  EXPECT_EQ(fileSystem_.opened, fileSystem_.closed);
}

// A local file that cannot be read ends the download at once, whatever the retry
// settings, whole or in ranges: a missing file, a folder where the file belongs, a path
// through a file. The failure keeps the file layer's code and names the path. (The
// clock never moves, so a retry would never come due.)
TEST_F(LocalFileRequests, AFileThatCannotBeReadEndsTheDownloadAtOnce) {
  std::filesystem::create_directory(folder_.Path("folder.bin"));
  const std::pair<std::string, int32_t> cases[] = {
      {folder_.Path("missing.bin"), PatchErrors::FileNotFound},
      {folder_.Path("folder.bin"), PatchErrors::AccessDenied},
      {path_ + "/inside.bin", PatchErrors::FileNotFound},
  };
  Testing::ManualClock clock;
  Testing::FakeResolver resolver;
  Testing::RecordingSink sink;
  auto made = Downloader::Create(Options(), sink.MakeLogger(1), LocalClients(), resolver.Function(), clock);
  ASSERT_TRUE(made.Succeeded());
  Downloader& downloader = **made;
  size_t asked = 0;
  for (const auto& [path, code] : cases) {
    for (const std::string& url : {path, "file://" + path}) {
      SCOPED_TRACE(url);
      const auto expectFailure = [&, path = path, code = code](const Failure& failure) {
        EXPECT_EQ(failure.GetCode(), code);
        EXPECT_TRUE(std::string(failure.GetMessage()).starts_with("Error reading the local file " + path + ": "))
            << failure.GetMessage();
      };
      MaybeType<Failure, std::string> whole = Testing::Await(downloader.StartFileDownload(url, nullptr));
      ASSERT_TRUE(whole.Failed());
      expectFailure(whole.GetFailure());
      MaybeType<Failure, RangeBuffers> ranges =
          Testing::Await(downloader.DownloadRanges(url, {{0, 10}, {500, 10}}, nullptr));
      ASSERT_TRUE(ranges.Failed());
      expectFailure(ranges.GetFailure());
      ++asked;
    }
  }
  EXPECT_EQ(sink.CountEvents("downloader.file_download_started"), asked) << "one attempt each";
  EXPECT_EQ(sink.CountEvents("downloader.range_request_started"), asked);
  EXPECT_EQ(fileSystem_.opened, fileSystem_.closed);

  // A client without a file system reads no file at all: a failure without a code of its
  // own is the client's, never a cancellation.
  auto without = Downloader::Create(
      Options(), PatchLogger(), [](const HttpClient::Options& options) { return CreateClient(nullptr, options); },
      resolver.Function(), clock);
  ASSERT_TRUE(without.Succeeded());
  MaybeType<Failure, std::string> unread = Testing::Await((*without)->StartFileDownload(path_, nullptr));
  ASSERT_TRUE(unread.Failed());
  EXPECT_EQ(unread.GetFailure().GetCode(), PatchErrors::DownloaderClientError);
  EXPECT_EQ(std::string(unread.GetFailure().GetMessage()),
            "Error reading the local file " + path_ + ": Local file downloads are not supported");
}

// What a file on a network file system meets for a moment (an input/output error, the
// handle gone stale, a time-out), opening it or reading it, passes: the download is
// tried again, whole or in ranges, and gets the file. What no retry mends (the file or
// a folder on its way missing, access refused, a name the system takes for none) ends
// it at the first attempt, with the status a server gives for it.
TEST_F(LocalFileRequests, OnlyAFailureThatMayPassIsRetried) {
  const struct {
    const char* name;
    uint32_t error;
    bool whileReading;  // else while opening
    bool retried;
    int32_t code;  // of the failure that ends a download at once
  } cases[] = {
      {"an input/output error", Win32Error::IoDevice, true, true, 0},
      {"an input/output error opening", Win32Error::IoDevice, false, true, 0},
      {"a stale handle", Win32Error::FromErrno(ESTALE), false, true, 0},
      {"a time-out", Win32Error::SocketTimedOut, true, true, 0},
      {"a missing file", Win32Error::FileNotFound, false, false, PatchErrors::FileNotFound},
      {"a missing folder", Win32Error::PathNotFound, false, false, PatchErrors::FileNotFound},
      {"refused access", Win32Error::AccessDenied, false, false, PatchErrors::AccessDenied},
      {"refused access reading", Win32Error::AccessDenied, true, false, PatchErrors::AccessDenied},
      {"an invalid name", Win32Error::InvalidName, false, false, PatchErrors::DownloaderClientError},
      {"a name too long", Win32Error::FilenameExceedsRange, false, false, PatchErrors::DownloaderClientError},
  };
  Options options;
  options.retryInitialDelay = 0;  // a retry is due at once
  options.retryMaxDelay = 0;
  Testing::FakeResolver resolver;
  Testing::RecordingSink sink;
  auto made = Downloader::Create(options, sink.MakeLogger(1), LocalClients(), resolver.Function());
  ASSERT_TRUE(made.Succeeded());
  Downloader& downloader = **made;
  const std::string url = "file://" + path_;
  for (const auto& c : cases) {
    for (const bool ranges : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ranges ? ", in ranges" : ", whole"));
      (c.whileReading ? fileSystem_.failNextRead : fileSystem_.failNextOpen) = c.error;
      const size_t before = sink.CountEvents(ranges ? "downloader.range_request_started" : "downloader.file_download_started");
      Failure failure;
      if (ranges) {
        MaybeType<Failure, RangeBuffers> read = Testing::Await(downloader.DownloadRanges(url, {{0, 10}, {500, 10}}, nullptr));
        if (read.Failed()) {
          failure = read.TakeFailure();
        } else {
          EXPECT_EQ(Testing::Bytes(*read, 1, 10), content_.substr(500, 10));
        }
      } else {
        MaybeType<Failure, std::string> read = Testing::Await(downloader.StartFileDownload(url, nullptr));
        if (read.Failed()) {
          failure = read.TakeFailure();
        } else {
          EXPECT_EQ(*read, content_);
        }
      }
      const size_t attempts =
          sink.CountEvents(ranges ? "downloader.range_request_started" : "downloader.file_download_started") - before;
      EXPECT_EQ(attempts, c.retried ? 2u : 1u);
      EXPECT_EQ(failure.HasMessage(), !c.retried) << failure.GetMessage();
      if (failure.HasMessage()) {
        EXPECT_EQ(failure.GetCode(), c.code);
        EXPECT_TRUE(std::string(failure.GetMessage()).starts_with("Error reading the local file " + path_ + ": "))
            << failure.GetMessage();
      }
    }
  }
  EXPECT_EQ(fileSystem_.opened, fileSystem_.closed);

  // The client's own answers carry the status that decides.
  const struct {
    uint32_t error;
    int32_t status;
  } statuses[] = {{Win32Error::FileNotFound, 404}, {Win32Error::PathNotFound, 404}, {Win32Error::AccessDenied, 403},
                  {Win32Error::InvalidName, 400},  {Win32Error::IoDevice, 0},      {Win32Error::FromErrno(ESTALE), 0}};
  for (const auto& [error, status] : statuses) {
    fileSystem_.failNextOpen = error;
    EXPECT_EQ(Send(path_, {}).response.statusCode, status) << error;
  }
  EXPECT_EQ(Send(path_, {{"range", "bytes=x"}}).response.statusCode, 400);
}

// A file that ends before the bytes asked of it (a bundle cut short on disk) does not
// grow by asking again: the download ends at its first attempt, naming the file, its
// size and the bytes asked for, whether the ranges reach past its end in one request or
// in several.
TEST_F(LocalFileRequests, AFileShorterThanTheBytesAskedEndsTheDownloadAtOnce) {
  Options options;
  options.maxRetries = 2;  // a failure that is retried is tried three times
  options.retryInitialDelay = 0;
  options.retryMaxDelay = 0;
  Testing::FakeResolver resolver;
  Testing::RecordingSink sink;
  auto made = Downloader::Create(options, sink.MakeLogger(1), LocalClients(), resolver.Function());
  ASSERT_TRUE(made.Succeeded());
  const std::vector<std::vector<ByteRange>> asked = {{{990, 20}}, {{0, 10}, {500, 10}, {995, 10}}};
  for (const std::vector<ByteRange>& ranges : asked) {
    SCOPED_TRACE(std::to_string(ranges.size()) + " ranges");
    const size_t before = sink.CountEvents("downloader.range_request_started");
    MaybeType<Failure, RangeBuffers> read = Testing::Await((*made)->DownloadRanges("file://" + path_, ranges, nullptr));
    ASSERT_TRUE(read.Failed());
    EXPECT_EQ(sink.CountEvents("downloader.range_request_started") - before, 1u);
    EXPECT_EQ(read.GetFailure().GetCode(), PatchErrors::DownloadedCorruptData);
    const std::string message = read.GetFailure().GetMessage();
    EXPECT_TRUE(message.starts_with("Error reading the local file " + path_ + ": it holds 1000 bytes, and bytes "))
        << message;
    EXPECT_NE(message.find("the file is shorter than the release says it is"), std::string::npos) << message;
  }
  EXPECT_EQ(fileSystem_.opened, fileSystem_.closed);
}

// A file this account may not read (here another account's, readable by its owner only)
// ends the download at once too. The download runs as the other account: root reads
// every file.
TEST_F(LocalFileRequests, AFileThisAccountMayNotReadEndsTheDownloadAtOnce) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_TRUE(Testing::OpenToEveryAccount(folder_.Path()));
  std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string url = "file://" + path_;
  // No assertion can be made in the child: its exit code says what it met.
  enum Outcome { kFailedAtOnce = 0, kSucceeded, kStillWaiting, kOtherFailure };
  const int outcome = Testing::RunAsStranger([&] {
    Testing::ManualClock clock;
    Testing::FakeResolver resolver;
    PosixPatchFileSystem fileSystem;
    auto made = Downloader::Create(
        Options(), PatchLogger(),
        [&fileSystem](const HttpClient::Options& options) { return CreateClient(&fileSystem, options); },
        resolver.Function(), clock);
    if (made.Failed()) return static_cast<int>(kOtherFailure);
    ResultFuture<std::string> download = (*made)->StartFileDownload(url, nullptr);
    if (download.WaitFor(10) != kWaitReady) return static_cast<int>(kStillWaiting);
    MaybeType<Failure, std::string> result = download.Get();
    if (result.Succeeded()) return static_cast<int>(kSucceeded);
    const bool named = std::string(result.GetFailure().GetMessage()).find(path_) != std::string::npos;
    return static_cast<int>(result.GetFailure().GetCode() == PatchErrors::AccessDenied && named ? kFailedAtOnce
                                                                                                  : kOtherFailure);
  });
  EXPECT_EQ(outcome, kFailedAtOnce);
}

// A symbolic link at a file's name (here to an 18-byte file outside the folder, and one
// that leads nowhere) is not followed: the download ends at its first attempt, whole, in
// ranges or asking the length, saying that the name is a link and where it leads, with
// the status a server gives for a refused file. Nothing is opened through it.
TEST_F(LocalFileRequests, ALinkAtTheFilesNameIsRefusedAsALink) {
  Testing::ScopedTemporaryFolder outside("vell-local-download-outside");
  std::ofstream(outside.Path("small.bin"), std::ios::binary) << "eighteen bytes ...";
  const struct {
    const char* what;
    std::string target;
  } cases[] = {{"a link to a file elsewhere", outside.Path("small.bin")}, {"a link to nothing", outside.Path("none")}};
  Options options;
  options.maxRetries = 2;  // a failure that is retried is tried three times
  options.retryInitialDelay = 0;
  options.retryMaxDelay = 0;
  Testing::FakeResolver resolver;
  Testing::RecordingSink sink;
  auto made = Downloader::Create(options, sink.MakeLogger(1), LocalClients(), resolver.Function());
  ASSERT_TRUE(made.Succeeded());
  Downloader& downloader = **made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string link = folder_.Path("linked.bin");
    std::filesystem::remove(link);
    std::filesystem::create_symlink(c.target, link);
    const std::string said = "it is a symbolic link to " + c.target + ", and a link is not followed";
    const auto expectRefused = [&](const Failure& failure) {
      EXPECT_EQ(failure.GetCode(), PatchErrors::AccessDenied);
      EXPECT_EQ(std::string(failure.GetMessage()), "Error reading the local file " + link + ": " + said);
    };
    const int opened = fileSystem_.opened;
    const size_t wholeBefore = sink.CountEvents("downloader.file_download_started");
    const size_t rangesBefore = sink.CountEvents("downloader.range_request_started");
    MaybeType<Failure, std::string> whole = Testing::Await(downloader.StartFileDownload("file://" + link, nullptr));
    ASSERT_TRUE(whole.Failed());
    expectRefused(whole.GetFailure());
    MaybeType<Failure, RangeBuffers> ranges =
        Testing::Await(downloader.DownloadRanges("file://" + link, {{0, 10}, {10, 100}}, nullptr));
    ASSERT_TRUE(ranges.Failed());
    expectRefused(ranges.GetFailure());
    EXPECT_EQ(sink.CountEvents("downloader.file_download_started") - wholeBefore, 1u);
    EXPECT_EQ(sink.CountEvents("downloader.range_request_started") - rangesBefore, 1u);

    for (const char* method : {"GET", "HEAD"}) {
      const Delivery delivery = Send(link, {}, -1, method);
      EXPECT_FALSE(delivery.response.succeeded) << method;
      EXPECT_EQ(delivery.response.statusCode, 403) << method;
      EXPECT_EQ(delivery.response.error, said) << method;
      EXPECT_TRUE(delivery.headers.empty()) << method;
      EXPECT_EQ(delivery.dataCalls, 0) << method;
    }
    EXPECT_EQ(fileSystem_.opened, opened) << "nothing opened through the link";
  }
}

TEST(DownloadClient, OnlyPathsAndLowerCaseFileUrlsAreLocal) {
  EXPECT_TRUE(IsLocalFileUrl("/srv/file"));
  EXPECT_TRUE(IsLocalFileUrl("relative/file"));
  EXPECT_TRUE(IsLocalFileUrl("file:///srv/file"));
  EXPECT_FALSE(IsLocalFileUrl("FILE:///srv/file"));
  EXPECT_FALSE(IsLocalFileUrl("https://cdn.example/file"));
  EXPECT_FALSE(IsLocalFileUrl("gopher://cdn.example/file"));

  // Those go to the HTTP client, which gives them an ID and refuses what it does not speak.
  auto client = CreateClient(nullptr, HttpClient::Options());
  std::promise<HttpClient::Response> done;
  HttpClient::Request request;
  request.method = "GET";
  request.url = "FILE:///srv/file";
  request.onComplete = [&](HttpClient::Response&& response) { done.set_value(std::move(response)); };
  EXPECT_NE((*client)->Request(std::move(request)), 0u);
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(future.get().succeeded);
}

}  // namespace
}  // namespace Vell::PatchDownloader
