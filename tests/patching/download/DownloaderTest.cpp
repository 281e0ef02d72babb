// The Downloader against fake clients, a scripted resolver and a clock the test moves:
// queueing and range checks, the summary line and events, outcomes and their codes,
// retries and their waits, the watchdog, cancellation, stop, connections and their
// pins, the https -> http fallback without credentials, and files fetched in parts.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "patching/download/PatchDownloader.h"
#include "patching/progress/PatchErrors.h"
#include "tests/patching/download/FakeNetwork.h"
#include "tests/support/RecordingPatchSink.h"
#include "tests/support/TestCertificates.h"

namespace Vell::PatchDownloader {
namespace {

using Testing::Await;
using Testing::Bytes;
using Testing::FakeAnswer;
using Testing::FakeNetwork;
using Testing::LoggedRecord;
using Testing::RecordedRequest;

constexpr char kUrl[] = "http://cdn.example/files/data.bin";

FakeAnswer Status(int32_t status) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = "error page";
  return answer;
}

FakeAnswer Held() {
  FakeAnswer answer;
  answer.hold = true;
  return answer;
}

std::string Content(size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + 3);
  return content;
}

// A sink that keeps what it takes at its place in a file of `size` bytes.
struct FileSink final : RangeSink {
  explicit FileSink(size_t size) : file(size, '\0') {}
  void BeginWholeFile() override {
    std::lock_guard<std::mutex> lock(mutex);
    whole = true;
  }
  void Take(uint64_t offset, const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_LE(offset + length, file.size());
    file.replace(offset, length, reinterpret_cast<const char*>(data), length);
    taken += length;
  }
  std::string Bytes(uint64_t offset, uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    return file.substr(offset, size);
  }
  std::mutex mutex;
  std::string file;
  bool whole = false;
  uint64_t taken = 0;
};

// Requests for ".../fail" fail with 503, the others stay open.
FakeAnswer HoldOrFail(const RecordedRequest& request) {
  return request.url.ends_with("/fail") ? Status(503) : Held();
}

class DownloaderTest : public ::testing::Test {
 protected:
  // No waits between attempts and no retries unless a test asks for them.
  static Options Quick() {
    Options options;
    options.maxRetries = 0;
    options.retryInitialDelay = 0;
    options.retryMaxDelay = 0;
    return options;
  }

  // Two connections; a failed request is parked for a retry that never comes due.
  static Options Parking() {
    Options options = Quick();
    options.connectionCount = 2;
    options.maxRetries = -1;
    options.retryInitialDelay = 1000;
    options.retryMaxDelay = 1000;
    return options;
  }

  std::unique_ptr<Downloader> Make(const Options& options, FakeNetwork& network) {
    auto made = Downloader::Create(options, sink_.MakeLogger(2), network.Factory(), resolver_.Function(), clock_);
    EXPECT_TRUE(made.Succeeded());
    return made.Succeeded() ? made.TakeValue() : nullptr;
  }

  std::vector<LoggedRecord> Events(const std::string& name) const {
    std::vector<LoggedRecord> found;
    for (LoggedRecord& record : sink_.Records()) {
      const auto* event = record.Find("event");
      if (event != nullptr && event->text == name) found.push_back(std::move(record));
    }
    return found;
  }

  // Waits until `count` events of that name were logged.
  bool WaitForEvents(const std::string& name, size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Events(name).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Events(name).size() >= count;
  }

  // Moves the clock and waits until the Downloader's loop has gone through a whole pass
  // that saw the new time: the loop reads the clock a few times in each pass, so a dozen
  // reads after the move take it through one at least.
  void AdvanceAndLetTheLoopSee(std::chrono::nanoseconds by) {
    clock_.Advance(by);
    ASSERT_TRUE(clock_.WaitForReads(clock_.Reads() + 12));
  }

  Testing::RecordingSink sink_;
  Testing::FakeResolver resolver_;
  Testing::ManualClock clock_;
};

TEST_F(DownloaderTest, RefusesZeroConnections) {
  Options options;
  options.connectionCount = 0;
  FakeNetwork network([](const RecordedRequest&) { return FakeAnswer(); });
  auto made = Downloader::Create(options, PatchLogger(), network.Factory(), resolver_.Function());
  ASSERT_TRUE(made.Failed());
  EXPECT_EQ(made.GetFailure().GetCode(), PatchErrors::InvalidArgument);
}

TEST_F(DownloaderTest, RangeListsAreCheckedBeforeAnythingIsSent) {
  FakeNetwork network([](const RecordedRequest&) { return FakeAnswer(); });
  auto downloader = Make(Quick(), network);
  const std::pair<std::vector<ByteRange>, const char*> invalid[] = {
      {{{0, 0}}, "Invalid range size"},
      {{{0, 1ull << 32}}, "Invalid range size"},
      {{{18446744073709551614ull, 5}}, "Invalid overflowing range"},
      {{{0, 10}, {9, 5}}, "Invalid ranges"},
      {{{20, 1}, {10, 1}}, "Invalid ranges"},
  };
  for (const auto& [ranges, message] : invalid) {
    ResultFuture<RangeBuffers> future = downloader->DownloadRanges(kUrl, ranges, nullptr);
    ASSERT_EQ(future.WaitFor(0), kWaitReady) << message;
    MaybeType<Failure, RangeBuffers> result = future.Get();
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::InvalidArgument);
    EXPECT_STREQ(result.GetFailure().GetMessage(), message);
  }
  ResultFuture<RangeBuffers> empty = downloader->DownloadRanges(kUrl, {}, nullptr);
  ASSERT_EQ(empty.WaitFor(0), kWaitReady);
  MaybeType<Failure, RangeBuffers> none = empty.Get();
  ASSERT_TRUE(none.Succeeded());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(network.Requests().empty());

  // Touching ranges are one request for one span.
  const std::string content = Content(100);
  FakeNetwork files([&](const RecordedRequest& request) { return FakeNetwork::ServeFile(content, request); });
  auto served = Make(Quick(), files);
  MaybeType<Failure, RangeBuffers> touching = Await(served->DownloadRanges(kUrl, {{0, 10}, {10, 5}}, nullptr));
  ASSERT_TRUE(touching.Succeeded()) << touching.GetFailure().GetMessage();
  EXPECT_EQ(Bytes(*touching, 1, 5), content.substr(10, 5));
  EXPECT_EQ(files.Requests().at(0).Header("range"), "bytes=0-14");
}

TEST_F(DownloaderTest, FetchesFilesLengthsAndRanges) {
  const std::string content = Content(1000);
  FakeNetwork network([&](const RecordedRequest& request) { return FakeNetwork::ServeFile(content, request); });
  Options options = Quick();
  options.extraHeaders = {{"X-Client", "patcher"}};
  auto downloader = Make(options, network);

  MaybeType<Failure, std::string> whole = Await(downloader->StartFileDownload(kUrl, nullptr));
  ASSERT_TRUE(whole.Succeeded()) << whole.GetFailure().GetMessage();
  EXPECT_EQ(*whole, content);
  MaybeType<Failure, uint64_t> length = Await(downloader->DownloadFileLength(kUrl, nullptr));
  ASSERT_TRUE(length.Succeeded());
  EXPECT_EQ(*length, 1000u);
  MaybeType<Failure, RangeBuffers> ranges =
      Await(downloader->DownloadRanges(kUrl, {{0, 10}, {10, 5}, {20, 5}, {990, 10}}, nullptr));
  ASSERT_TRUE(ranges.Succeeded()) << ranges.GetFailure().GetMessage();
  EXPECT_EQ(Bytes(*ranges, 0, 10), content.substr(0, 10));
  EXPECT_EQ(Bytes(*ranges, 1, 5), content.substr(10, 5));
  EXPECT_EQ(Bytes(*ranges, 2, 5), content.substr(20, 5));
  EXPECT_EQ(Bytes(*ranges, 3, 10), content.substr(990, 10));
  MaybeType<Failure, RangeBuffers> single = Await(downloader->DownloadRanges(kUrl, {{100, 1}}, nullptr));
  ASSERT_TRUE(single.Succeeded());
  EXPECT_EQ((*single)[0][0], static_cast<uint8_t>(content[100]));

  const std::vector<RecordedRequest> requests = network.Requests();
  ASSERT_EQ(requests.size(), 4u);
  const HttpClient::HeaderList fileHeaders = {{"pragma", "akamai-x-get-request-id, akamai-x-cache-on"},
                                              {"X-Client", "patcher"}};
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers, fileHeaders);
  EXPECT_EQ(requests[1].method, "HEAD");
  EXPECT_EQ(requests[1].headers, fileHeaders);
  EXPECT_EQ(requests[2].headers,
            (HttpClient::HeaderList{{"accept", "multipart/byteranges"}, {"range", "bytes=0-14,20-24,990-999"},
                                    fileHeaders[0], fileHeaders[1]}));
  EXPECT_EQ(requests[3].Header("accept"), "application/octet-stream");
  EXPECT_EQ(requests[3].Header("range"), "bytes=100-100");
}

TEST_F(DownloaderTest, EveryAttemptLogsOneSummaryLine) {
  const std::string content = Content(100);
  FakeNetwork network([&](const RecordedRequest& request) {
    FakeAnswer answer = FakeNetwork::ServeFile(content, request);
    answer.headers.emplace_back("x-amz-cf-id", "REQ-1");
    answer.headers.emplace_back("x-cache", "Hit from cloudfront");
    answer.pieceSize = 7;
    return answer;
  });
  auto downloader = Make(Quick(), network);
  ASSERT_TRUE(Await(downloader->DownloadRanges(kUrl, {{0, 10}, {50, 5}}, nullptr)).Succeeded());

  const std::vector<LoggedRecord> started = Events("downloader.range_request_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].message,
            "Started 15-byte 2-range request for URL http://cdn.example/files/data.bin with ID 1 over connection 7 "
            "to server 127.0.0.1");
  const std::vector<LoggedRecord> completed = Events("downloader.range_request_completed");
  ASSERT_EQ(completed.size(), 1u);
  const LoggedRecord& line = completed[0];
  const uint64_t received = line.Find("downloadedBytes")->AsUInt();
  EXPECT_EQ(line.message, "Completed 15-byte 2-range request with ID 1 / REQ-1 to server 127.0.0.1 from CDN "
                          "cloudfront over connection 7 for URL http://cdn.example/files/data.bin after 0.000 secs, " +
                              std::to_string(received) + " downloaded bytes and 0 retries");
  EXPECT_GT(received, 15u);  // the multipart framing counts too
  EXPECT_EQ(line.level, 0);
  EXPECT_EQ(line.Find("verbosity_int")->AsInt(), 1);
  EXPECT_EQ(line.Find("size")->AsUInt(), 15u);
  EXPECT_EQ(line.Find("ranges")->AsUInt(), 2u);
  EXPECT_EQ(line.Find("id")->AsUInt(), 1u);
  EXPECT_EQ(line.Find("remoteId")->text, "REQ-1");
  EXPECT_EQ(line.Find("server")->text, "127.0.0.1");
  EXPECT_EQ(line.Find("cdn")->text, "cloudfront");
  EXPECT_EQ(line.Find("connection")->AsUInt(), 7u);
  EXPECT_EQ(line.Find("url")->text, kUrl);
  EXPECT_EQ(line.Find("retries")->AsInt(), 0);
  EXPECT_EQ(line.Find("ttfb")->AsDouble(), 0.25);
  EXPECT_EQ(line.Find("cache")->text, "Hit from cloudfront");
  // The progress tracker follows the data events.
  const std::vector<LoggedRecord> data = Events("downloader.range_request_data_received");
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back().Find("writtenBytes")->AsUInt(), 15u);
  EXPECT_EQ(data.back().Find("receivedBytes")->AsUInt(), received);
  // The tracker counts only the bytes of a request it knows, and this answer (as a local file's)
  // came before the call that sent the request returned: the request is announced first.
  std::vector<std::string> order;
  for (const LoggedRecord& record : sink_.Records()) {
    const auto* event = record.Find("event");
    if (event != nullptr && event->text.starts_with("downloader.range_request_")) order.push_back(event->text);
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "downloader.range_request_started");
}

TEST_F(DownloaderTest, OutcomesCarryThePatcherCodes) {
  Testing::TestCertificateAuthority authority;
  Testing::IssuedCertificate server = authority.IssueServerCertificate("cdn.example", {}, {"cdn.example"});
  X509_up_ref(server.certificate.get());
  const std::shared_ptr<X509> certificate(server.certificate.get(), X509_free);
  struct Case {
    FakeAnswer answer;
    int32_t code;
    const char* tail;
    bool certificateFields;
  };
  const auto transport = [&](int32_t curlCode, const char* error, bool withCertificate = false) {
    FakeAnswer answer;
    answer.curlCode = curlCode;
    answer.error = error;
    if (withCertificate) answer.certificates = {certificate};
    return answer;
  };
  const Case cases[] = {
      {transport(6, "Could not resolve host: cdn.example"), 11,
       "HTTP request failed with error code 6: Could not resolve host: cdn.example", false},
      {transport(7, "Failed to connect"), 5, "HTTP request failed with error code 7: Failed to connect", false},
      {transport(28, "Timed out"), 5, "HTTP request failed with error code 28: Timed out", false},
      {transport(56, "Recv failure"), 5, "HTTP request failed with error code 56: Recv failure", false},
      {transport(18, "Transferred a partial file"), 6,
       "HTTP request failed with error code 18: Transferred a partial file", false},
      {transport(35, "TLS connect error", true), 7, "HTTP request failed with error code 35: TLS connect error", true},
      {transport(60, "SSL certificate problem", true), 7,
       "HTTP request failed with error code 60: SSL certificate problem", true},
      {transport(83, "Issuer check failed", true), 7, "HTTP request failed with error code 83: Issuer check failed",
       true},
      {transport(91, "Invalid status", true), 7, "HTTP request failed with error code 91: Invalid status", true},
      {Status(401), 8, "HTTP request failed with response code 401", false},
      {Status(403), 8, "HTTP request failed with response code 403", false},
      {Status(404), 7, "HTTP request failed with response code 404", false},
      {Status(503), 7, "HTTP request failed with response code 503", false},
  };
  for (const Case& c : cases) {
    FakeNetwork network([&](const RecordedRequest&) { return c.answer; });
    auto downloader = Make(Quick(), network);
    MaybeType<Failure, std::string> result = Await(downloader->StartFileDownload(kUrl, nullptr));
    ASSERT_TRUE(result.Failed()) << c.tail;
    const Failure& failure = result.GetFailure();
    EXPECT_EQ(failure.GetCode(), c.code) << c.tail;
    const std::string message = failure.GetMessage();
    EXPECT_TRUE(message.starts_with("Error making 0-byte 0-range file download request with ID 1 / unknown")) << message;
    EXPECT_TRUE(message.ends_with(std::string(" retries: ") + c.tail)) << message;
    EXPECT_TRUE(failure.GetFields().contains("url")) << "the summary fields come along";
    EXPECT_EQ(failure.GetFields().contains("certSubject"), c.certificateFields) << c.tail;
    if (c.certificateFields) {
      EXPECT_EQ(failure.GetFields().at("certCount").AsUInt(), 1u);
    }
  }
  const std::vector<LoggedRecord> failed = Events("downloader.file_download_failed");
  ASSERT_EQ(failed.size(), std::size(cases));
  EXPECT_EQ(failed[0].level, 1);
  EXPECT_EQ(failed[0].Find("verbosity_int"), nullptr);
}

TEST_F(DownloaderTest, AnswersAboveTheSizeLimitAreRefused) {
  struct Case {
    uint64_t limit;
    bool lengthOnly;
    HttpClient::HeaderList headers;
    size_t bodySize;
    const char* failure;  // null: accepted
  };
  const Case cases[] = {
      {100, false, {{"content-length", "100"}}, 100, nullptr},
      {100, true, {{"content-length", "100"}}, 0, nullptr},
      {100, false, {{"content-length", "101"}}, 101, "File download too large at 101 bytes"},
      {100, true, {{"content-length", "101"}}, 0, "File download too large at 101 bytes"},
      {100, false, {}, 101, "File download too large"},
      {0, false, {{"content-length", "4294967296"}}, 0, "File download too large at 4294967296 bytes"},
      {0, false, {{"content-length", "4294967295"}}, 10, nullptr},
      {100, false, {{"content-length", "12x"}}, 12, "Invalid Content-Length header value: 12x"},
  };
  for (const Case& c : cases) {
    FakeNetwork network([&](const RecordedRequest&) {
      FakeAnswer answer;
      answer.headers = c.headers;
      answer.body = Content(c.bodySize);
      answer.pieceSize = 40;
      return answer;
    });
    Options options = Quick();
    options.maxWholeFileSize = c.limit;
    auto downloader = Make(options, network);
    std::string message;
    if (c.lengthOnly) {
      MaybeType<Failure, uint64_t> result = Await(downloader->DownloadFileLength(kUrl, nullptr));
      if (result.Failed()) message = result.GetFailure().GetMessage();
    } else {
      MaybeType<Failure, std::string> result = Await(downloader->StartFileDownload(kUrl, nullptr));
      if (result.Failed()) {
        message = result.GetFailure().GetMessage();
        EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::DownloaderServerError);
      } else {
        EXPECT_EQ(result->size(), c.bodySize);
      }
    }
    if (c.failure == nullptr) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_TRUE(message.ends_with(std::string(" retries: ") + c.failure)) << message;
    }
  }
}

TEST_F(DownloaderTest, RetriesWaitLongerEachTimeUpToTheMaximum) {
  FakeNetwork network([](const RecordedRequest&) { return Status(503); }, &clock_);
  Options options;  // the default delays and no limit
  auto downloader = Make(options, network);
  CancellationToken token;
  ResultFuture<std::string> future = downloader->StartFileDownload(kUrl, &token);
  ASSERT_TRUE(network.WaitForRequests(1));
  const std::chrono::seconds waits[] = {std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
                                        std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(30),
                                        std::chrono::seconds(30)};
  for (size_t i = 0; i < std::size(waits); ++i) {
    // The clock moves only once the failure has been handled and its retry scheduled: the
    // loop reads the clock for the retry's due time right after it logs the failure, so
    // a read after the event shows that the time is taken.
    ASSERT_TRUE(WaitForEvents("downloader.file_download_failed", i + 1));
    ASSERT_TRUE(clock_.WaitForReads(clock_.Reads() + 1));
    clock_.Advance(waits[i] - std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(network.Requests().size(), i + 1) << "retry " << i + 1 << " came early";
    clock_.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(network.WaitForRequests(i + 2)) << "retry " << i + 1;
    const std::vector<RecordedRequest> requests = network.Requests();
    EXPECT_EQ(requests[i + 1].at - requests[i].at, waits[i]);
  }
  // A parked request ends when its token is cancelled.
  token.Cancel();
  MaybeType<Failure, std::string> result = Await(future);
  ASSERT_TRUE(result.Failed());
  EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::Cancelled);
  EXPECT_EQ(Events("downloader.file_download_failed").back().Find("retries")->AsInt(), 7);
}

TEST_F(DownloaderTest, RetryLimitsCountAttempts) {
  struct Case {
    int32_t maxRetries;
    FakeAnswer answer;
    size_t attempts;
  };
  FakeAnswer tooLarge;
  tooLarge.headers = {{"content-length", "1000000000"}};
  FakeAnswer badLength;
  badLength.headers = {{"content-length", "12x"}};
  // A handshake the server's answer failed, and one whose connection broke off.
  const auto handshake = [](int32_t curlCode, const char* refusal) {
    FakeAnswer answer;
    answer.curlCode = curlCode;
    answer.error = "TLS handshake failed";
    answer.tlsRefusal = refusal;
    return answer;
  };
  const Case cases[] = {
      {0, Status(503), 1},
      {3, Status(503), 4},
      {3, Status(404), 4},
      // Failures that will not pass are not retried for ever.
      {-1, Status(404), 1 + kPermanentFailureRetries},
      {-1, Status(401), 1 + kPermanentFailureRetries},
      {-1, tooLarge, 1 + kPermanentFailureRetries},
      {-1, badLength, 1 + kPermanentFailureRetries},
      // Nor at all where no retry mends them.
      {3, handshake(35, "does not answer in TLS"), 1},
      {-1, handshake(60, "presented a certificate that does not verify"), 1},
      {3, handshake(35, ""), 4},
  };
  for (const Case& c : cases) {
    FakeNetwork network([&](const RecordedRequest&) { return c.answer; });
    Options options = Quick();
    options.maxRetries = c.maxRetries;
    auto downloader = Make(options, network);
    MaybeType<Failure, std::string> failed = Await(downloader->StartFileDownload(kUrl, nullptr));
    ASSERT_TRUE(failed.Failed());
    EXPECT_EQ(network.Requests().size(), c.attempts) << c.maxRetries << " " << c.answer.status << " "
                                                     << c.answer.tlsRefusal;
    if (!c.answer.tlsRefusal.empty()) {
      // Named by the server and why, as the last words of the failure.
      EXPECT_TRUE(std::string(failed.GetFailure().GetMessage())
                      .ends_with("TLS handshake failed; the server cdn.example:80 " + c.answer.tlsRefusal +
                                 ", which no retry mends"))
          << failed.GetFailure().GetMessage();
    }
  }
  // Transient failures keep going while the limit is negative.
  int failures = 0;
  FakeNetwork flaky([&](const RecordedRequest& request) {
    return ++failures <= 8 ? Status(failures % 2 == 0 ? 429 : 500) : FakeNetwork::ServeFile("done", request);
  });
  Options unlimited = Quick();
  unlimited.maxRetries = -1;
  auto downloader = Make(unlimited, flaky);
  MaybeType<Failure, std::string> result = Await(downloader->StartFileDownload(kUrl, nullptr));
  ASSERT_TRUE(result.Succeeded());
  EXPECT_EQ(*result, "done");
}

TEST_F(DownloaderTest, WholeFileAnswersTeachHowTheServerTakesRanges) {
  const std::string content = Content(500);
  FakeNetwork network([&](const RecordedRequest&) {
    FakeAnswer answer;
    answer.body = content;
    return answer;
  });
  Options options = Quick();
  options.maxRetries = 5;
  options.connectionCount = 1;
  auto downloader = Make(options, network);
  MaybeType<Failure, RangeBuffers> result = Await(downloader->DownloadRanges(kUrl, {{10, 5}, {400, 20}}, nullptr));
  ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
  EXPECT_EQ(Bytes(*result, 0, 5), content.substr(10, 5));
  EXPECT_EQ(Bytes(*result, 1, 20), content.substr(400, 20));
  // Two ranges answered whole: refused, and the retry asks for each range alone; one
  // range answered whole as well: refused once, then whole files are taken as they come.
  const std::vector<RecordedRequest> requests = network.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Header("range"), "bytes=10-14,400-419");
  for (size_t i = 1; i < requests.size(); ++i) {
    const std::string range = requests[i].Header("range");
    EXPECT_TRUE(range == "bytes=10-14" || range == "bytes=400-419") << range;
  }
  const std::vector<LoggedRecord> failed = Events("downloader.range_request_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_TRUE(std::string(failed[0].message).ends_with(": Server didn't honor range request")) << failed[0].message;
  EXPECT_EQ(failed[0].Find("responseCode")->AsInt(), 200);
  // Every byte of the four whole answers came, those turned down too, and all but the
  // requested ones are what the server's way with ranges cost.
  EXPECT_EQ(downloader->BytesReceived(), 4 * content.size());
  ASSERT_EQ(downloader->RangeLimitedServers().size(), 1u);
  EXPECT_EQ(downloader->RangeLimitedServers()[0].extraBytes, 4 * content.size() - 5 - 20);

  // The server is known now: a whole answer is taken at once, the ranges cut out of it.
  MaybeType<Failure, RangeBuffers> again = Await(downloader->DownloadRanges(kUrl, {{0, 3}, {100, 3}}, nullptr));
  ASSERT_TRUE(again.Succeeded()) << again.GetFailure().GetMessage();
  EXPECT_EQ(Bytes(*again, 1, 3), content.substr(100, 3));
  EXPECT_EQ(network.Requests().size(), 5u);

  // A caller that takes the file's beginning gets it from the first whole answer.
  auto fresh = Make(options, network);
  auto sink = std::make_shared<FileSink>(500);
  MaybeType<Failure, RangeData> whole = Await(fresh->DownloadRangesInto(kUrl, {{10, 5}, {400, 20}}, sink, 450, nullptr));
  ASSERT_TRUE(whole.Succeeded()) << whole.GetFailure().GetMessage();
  EXPECT_TRUE(whole->buffers.empty());
  EXPECT_TRUE(whole->wholeFile);
  EXPECT_TRUE(sink->whole);
  EXPECT_EQ(sink->Bytes(0, 450), content.substr(0, 450));
  EXPECT_EQ(network.Requests().size(), 6u);
  EXPECT_EQ(Events("downloader.range_request_whole_file").size(), 1u);
}

// A server that says it takes byte ranges but answers several with the whole file (as
// nginx does past max_ranges): one range a request is asked from then on, and only
// the beginning of a whole answer that is read is what the ranges cover.
TEST_F(DownloaderTest, ServersThatTakeOneRangeARequestAreAskedOneRangeAtATime) {
  const std::string content = Content(5000);
  FakeNetwork network([&](const RecordedRequest& request) {
    const std::string range = request.Header("range");
    FakeAnswer answer;
    answer.pieceSize = 100;
    answer.headers = {{"accept-ranges", "bytes"}};
    if (range.find(',') != std::string::npos) {
      answer.body = content;  // the whole file
      return answer;
    }
    const size_t dash = range.find('-');
    const uint64_t first = std::stoull(range.substr(6, dash - 6));
    const uint64_t last = std::stoull(range.substr(dash + 1));
    answer.status = 206;
    answer.headers.emplace_back("content-range",
                                "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/5000");
    answer.body = content.substr(first, last - first + 1);
    return answer;
  });
  Options options = Quick();
  options.maxRetries = 3;
  auto downloader = Make(options, network);
  struct Case {
    std::vector<ByteRange> ranges;
    size_t requests;  // made for it
  };
  const Case cases[] = {
      // Far apart: the whole answer ends at its head, and the request goes as three, the
      // first alone until it shows that one range is honoured.
      {{{10, 5}, {2000, 20}, {4000, 30}}, 4},
      // The server is known now: two requests straight away.
      {{{100, 10}, {3000, 10}}, 2},
      // One stretch of touching ranges is one range anyway.
      {{{0, 10}, {10, 10}}, 1},
  };
  for (const Case& c : cases) {
    const size_t before = network.Requests().size();
    MaybeType<Failure, RangeBuffers> result = Await(downloader->DownloadRanges(kUrl, c.ranges, nullptr));
    ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(Bytes(*result, i, c.ranges[i].size), content.substr(c.ranges[i].offset, c.ranges[i].size));
    }
    EXPECT_EQ(network.Requests().size() - before, c.requests);
  }
  EXPECT_EQ(Events("downloader.range_request_failed").size(), 0u);
  const std::vector<LoggedRecord> ended = Events("downloader.range_request_whole_file");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].message.find("Server didn't honor range request"), std::string::npos) << ended[0].message;
  std::vector<RangeLimitedServer> limited = downloader->RangeLimitedServers();
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0].server, "http://cdn.example:80");
  EXPECT_FALSE(limited[0].ignoresRanges);
  EXPECT_EQ(limited[0].extraBytes, 0u) << "the whole answer ended at its head";

  // Ranges that fill most of the file's beginning are read from a whole answer, up to
  // the last of them, by a Downloader that does not know the server yet; the same
  // server over https is another server.
  for (const char* url : {kUrl, "https://cdn.example/files/data.bin"}) {
    auto fresh = Make(options, network);
    const size_t before = network.Requests().size();
    MaybeType<Failure, RangeBuffers> head = Await(fresh->DownloadRanges(url, {{0, 1000}, {1050, 1000}}, nullptr));
    ASSERT_TRUE(head.Succeeded()) << head.GetFailure().GetMessage();
    EXPECT_EQ(Bytes(*head, 1, 1000), content.substr(1050, 1000));
    EXPECT_EQ(network.Requests().size() - before, 1u);
    limited = fresh->RangeLimitedServers();
    ASSERT_EQ(limited.size(), 1u);
    EXPECT_EQ(limited[0].extraBytes, 100u) << "the gap between the ranges, and the rest of the last piece";
  }
}

// An error answer to a request for several ranges sends it again one range at a time
// only once, and only when it turned down asking for several at once: a server that
// answers every range request with an error ends the request with that error after the
// retries of a failure that will not pass, range by range; a 416 that shows none of the
// ranges inside the file is the answer to those ranges, and is retried as it is.
TEST_F(DownloaderTest, ErrorsThatRefuseEverythingEndTheRequest) {
  struct Case {
    int32_t status;
    const char* contentRange;  // of the answer; "" for none
    size_t requests;           // made for the request
    bool split;                // the requests after the first ask for one range each
  };
  const size_t perPart = 1 + kPermanentFailureRetries;
  const Case cases[] = {
      {400, "", 1 + 2 * perPart, true},
      {416, "bytes */100000", 1 + 2 * perPart, true},
      {416, "", 1 + 2 * perPart, true},
      {416, "bytes */50", perPart, false},  // the file ends before the first range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.contentRange);
    FakeNetwork network([&c](const RecordedRequest&) {
      FakeAnswer answer = Status(c.status);
      if (*c.contentRange != '\0') answer.headers = {{"content-range", c.contentRange}};
      return answer;
    });
    Options options = Quick();
    options.maxRetries = -1;
    auto downloader = Make(options, network);
    MaybeType<Failure, RangeBuffers> result = Await(downloader->DownloadRanges(kUrl, {{100, 10}, {300, 10}}, nullptr));
    ASSERT_TRUE(result.Failed());
    EXPECT_TRUE(std::string(result.GetFailure().GetMessage())
                    .ends_with("HTTP request failed with response code " + std::to_string(c.status)))
        << result.GetFailure().GetMessage();
    const std::vector<RecordedRequest> requests = network.Requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests[0].Header("range"), "bytes=100-109,300-309");
    for (size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].Header("range").find(',') == std::string::npos, c.split) << requests[i].Header("range");
    }
  }
}

// Until a server has shown how it takes several ranges, one request for several goes at
// a time: the others wait for the head of its answer, not for its end.
TEST_F(DownloaderTest, RequestsForSeveralRangesWaitForTheFirstAnswerToAnUnknownServer) {
  const std::string content = Content(1000);
  FakeNetwork network([&](const RecordedRequest&) {
    FakeAnswer answer = Held();
    answer.opened = true;
    answer.status = 206;
    answer.headers = {{"content-type", "multipart/byteranges; boundary=XY"}};
    answer.body = "\r\n--XY\r\nContent-Range: bytes 10-14/1000\r\n\r\n" + content.substr(10, 5);
    return answer;
  });
  Options options = Quick();
  options.connectionCount = 3;
  auto downloader = Make(options, network);
  // A held request opens with its head: the next may go as soon as it arrived.
  ResultFuture<RangeBuffers> first = downloader->DownloadRanges(kUrl, {{10, 5}, {20, 5}}, nullptr);
  ASSERT_TRUE(network.WaitForRequests(1));
  ResultFuture<RangeBuffers> second = downloader->DownloadRanges(kUrl, {{10, 5}, {30, 5}}, nullptr);
  EXPECT_TRUE(network.WaitForRequests(2));

  // A server not seen yet: the second request waits while the first has no answer.
  FakeNetwork silent([](const RecordedRequest&) { return Held(); });
  auto waiting = Make(options, silent);
  ResultFuture<RangeBuffers> probe = waiting->DownloadRanges(kUrl, {{10, 5}, {20, 5}}, nullptr);
  ResultFuture<RangeBuffers> behind = waiting->DownloadRanges(kUrl, {{10, 5}, {30, 5}}, nullptr);
  ResultFuture<RangeBuffers> one = waiting->DownloadRanges(kUrl, {{10, 5}}, nullptr);
  ResultFuture<RangeBuffers> elsewhere =
      waiting->DownloadRanges("http://mirror.example/files/data.bin", {{10, 5}, {20, 5}}, nullptr);
  ASSERT_TRUE(silent.WaitForRequests(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // more than one pass of the loop
  const std::vector<RecordedRequest> sent = silent.Requests();
  ASSERT_EQ(sent.size(), 3u) << "one range, and another server, do not wait";
  EXPECT_EQ(sent[0].Header("range"), "bytes=10-14,20-24");
}

TEST_F(DownloaderTest, RangeAnswersMustCoverEveryRequestedByte) {
  const std::string content = Content(100);
  const auto multipart = [&content](std::vector<std::pair<int, int>> parts) {
    FakeAnswer answer;
    answer.status = 206;
    answer.headers = {{"content-type", "multipart/byteranges; boundary=XY"}};
    for (const auto& [first, last] : parts) {
      answer.body += "\r\n--XY\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                     "/100\r\n\r\n" + content.substr(first, last - first + 1);
    }
    answer.body += "\r\n--XY--\r\n";
    return answer;
  };
  struct Case {
    FakeAnswer answer;
    const char* failure;
  };
  FakeAnswer noContentRange;
  noContentRange.status = 206;
  noContentRange.body = content.substr(50, 10);
  const Case cases[] = {
      {multipart({{10, 19}}), "Server only sent 10 of the requested bytes"},
      {multipart({{10, 19}, {10, 19}}), "Server only sent 10 of the requested bytes"},
      // A server that joined the ranges: completed, with the extra bytes reported.
      {multipart({{10, 59}}), nullptr},
      {noContentRange, "Partial answer without Content-Range header"},
  };
  for (const Case& c : cases) {
    FakeNetwork network([&](const RecordedRequest&) { return c.answer; });
    auto downloader = Make(Quick(), network);
    MaybeType<Failure, RangeBuffers> result = Await(downloader->DownloadRanges(kUrl, {{10, 10}, {50, 10}}, nullptr));
    if (c.failure == nullptr) {
      ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
      EXPECT_EQ(Bytes(*result, 1, 10), content.substr(50, 10));
      const std::vector<LoggedRecord> ignored = Events("downloader.range_request_ignored");
      ASSERT_EQ(ignored.size(), 1u);
      EXPECT_TRUE(ignored[0].message.starts_with("Received 50 bytes unexpectedly after making 20-byte")) << ignored[0].message;
      EXPECT_EQ(ignored[0].level, 1);
    } else {
      ASSERT_TRUE(result.Failed()) << c.failure;
      EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::DownloaderServerError);
      EXPECT_TRUE(std::string(result.GetFailure().GetMessage()).ends_with(c.failure)) << result.GetFailure().GetMessage();
    }
  }
}

TEST_F(DownloaderTest, WatchdogCancelsStalledTransfers) {
  FakeNetwork network([](const RecordedRequest&) { return Held(); });
  Options options = Quick();
  options.stallTimeout = 10;
  auto downloader = Make(options, network);
  ResultFuture<std::string> future = downloader->StartFileDownload(kUrl, nullptr);
  ASSERT_TRUE(network.WaitForRequests(1));
  clock_.AdvanceSeconds(10);  // exactly the limit: not yet
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(network.Cancelled().empty());
  clock_.AdvanceSeconds(0.001);
  MaybeType<Failure, std::string> result = Await(future);
  ASSERT_TRUE(result.Failed());
  EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::DownloaderConnection);
  EXPECT_TRUE(std::string(result.GetFailure().GetMessage()).ends_with(" retries: Download stalled"))
      << result.GetFailure().GetMessage();
  EXPECT_TRUE(result.GetFailure().GetFields().at("stalled").AsBool());
  EXPECT_EQ(Events("downloader.file_download_failed").size(), 1u);

  // A stall is retried like any passing failure.
  FakeNetwork second([](const RecordedRequest& request) {
    return request.id == 1 ? Held() : FakeNetwork::ServeFile("late", request);
  });
  options.maxRetries = 1;
  auto retrying = Make(options, second);
  ResultFuture<std::string> again = retrying->StartFileDownload(kUrl, nullptr);
  ASSERT_TRUE(second.WaitForRequests(1));
  clock_.AdvanceSeconds(11);
  MaybeType<Failure, std::string> recovered = Await(again);
  ASSERT_TRUE(recovered.Succeeded());
  EXPECT_EQ(*recovered, "late");
}

TEST_F(DownloaderTest, StallTimeoutZeroNeverCancels) {
  FakeNetwork network([](const RecordedRequest&) { return Held(); });
  Options options = Quick();
  options.stallTimeout = 0;
  // The minimum speed and the bound on a Downloader without progress have their own tests.
  options.minimumSpeed = 0;
  options.noProgressTimeout = 0;
  auto downloader = Make(options, network);
  ResultFuture<std::string> future = downloader->StartFileDownload(kUrl, nullptr);
  ASSERT_TRUE(network.WaitForRequests(1));
  clock_.AdvanceSeconds(100000);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_TRUE(network.Cancelled().empty());
  FakeAnswer late;
  late.body = "slow but sure";
  network.Answer(network.Requests()[0].id, late);
  MaybeType<Failure, std::string> result = Await(future);
  ASSERT_TRUE(result.Succeeded());
  EXPECT_EQ(*result, "slow but sure");
}

// An answer whose first bytes and headers arrived and whose transfer stays open for Feed.
FakeAnswer Opened(std::string body = std::string()) {
  FakeAnswer answer = Held();
  answer.opened = true;
  answer.body = std::move(body);
  return answer;
}

TEST_F(DownloaderTest, TransfersBelowTheMinimumSpeedAreCancelledAsStalled) {
  FakeNetwork network([](const RecordedRequest&) { return Opened("first"); });
  Options options = Quick();
  options.minimumSpeed = 100;
  options.minimumSpeedWindow = 4;
  auto downloader = Make(options, network);
  ResultFuture<std::string> future = downloader->StartFileDownload(kUrl, nullptr);
  ASSERT_TRUE(network.WaitForRequests(1));
  // 405 bytes in the first window of four seconds keep the transfer; the 392 of the
  // second do not, although data never stops for as long as the stall timeout. The loop
  // is let see every second of the clock.
  for (int second = 1; second <= 8; ++second) {
    network.Feed(1, std::string(second <= 4 ? 100 : 98, 'x'));
    AdvanceAndLetTheLoopSee(std::chrono::seconds(1));
    if (second == 4) {
      EXPECT_TRUE(network.Cancelled().empty()) << "the first window was fast enough";
    }
  }
  EXPECT_EQ(network.Cancelled(), std::vector<uint64_t>{1});
  MaybeType<Failure, std::string> result = Await(future);
  ASSERT_TRUE(result.Failed());
  EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::DownloaderConnection);
  EXPECT_TRUE(std::string(result.GetFailure().GetMessage()).ends_with(" retries: Download stalled"))
      << result.GetFailure().GetMessage();
  // The reason is a warning of its own, before the failure.
  bool warned = false;
  for (const LoggedRecord& record : sink_.Records()) {
    if (record.level == 1 && record.message.find("received 392 bytes in 4.0 secs, below the minimum of 100 bytes "
                                                 "per second") != std::string::npos) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(DownloaderTest, WithoutProgressEveryWaitingRequestFailsWithTheLastFailure) {
  // Two connections: one transfer that stays open, one request failing with 503 and
  // parked for its retry, one queued behind them.
  FakeNetwork network([](const RecordedRequest& request) {
    if (request.url.ends_with("/fail")) return Status(503);
    return Opened();
  }, &clock_);
  Options options = Parking();
  options.stallTimeout = 0;
  options.minimumSpeed = 0;
  options.noProgressTimeout = 60;
  auto downloader = Make(options, network);
  ResultFuture<std::string> open = downloader->StartFileDownload("http://cdn.example/open", nullptr);
  ResultFuture<std::string> failing = downloader->StartFileDownload("http://cdn.example/fail", nullptr);
  ASSERT_TRUE(WaitForEvents("downloader.file_download_failed", 1));
  ResultFuture<std::string> blocking = downloader->StartFileDownload("http://cdn.example/open", nullptr);
  ASSERT_TRUE(network.WaitForRequests(3));
  ResultFuture<std::string> queued = downloader->StartFileDownload("http://cdn.example/queued", nullptr);

  // Bytes beyond what the request had before are progress.
  for (int i = 0; i < 3; ++i) {
    clock_.AdvanceSeconds(50);
    network.Feed(1, "more");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_EQ(network.Cancelled(), std::vector<uint64_t>{});
  clock_.AdvanceSeconds(60.5);
  for (const ResultFuture<std::string>* future : {&open, &failing, &blocking, &queued}) {
    MaybeType<Failure, std::string> result = Await(*future);
    ASSERT_TRUE(result.Failed());
    const std::string message = result.GetFailure().GetMessage();
    EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::DownloaderServerError) << message;
    EXPECT_EQ(message,
              "Cannot download from cdn.example:80: HTTP request failed with response code 503; no download made "
              "progress in 60 secs");
  }
  EXPECT_EQ(network.Cancelled().size(), 2u) << "both open transfers end";
  EXPECT_EQ(network.Requests().size(), 3u) << "nothing is retried or started afterwards";

  // The Downloader goes on; without any failure the verdict stands alone.
  ResultFuture<std::string> later = downloader->StartFileDownload("http://cdn.example/open", nullptr);
  ASSERT_TRUE(network.WaitForRequests(4));
  clock_.AdvanceSeconds(60.5);
  MaybeType<Failure, std::string> result = Await(later);
  ASSERT_TRUE(result.Failed());
  EXPECT_STREQ(result.GetFailure().GetMessage(), "No download made progress in 60 secs");
  EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::DownloaderConnection);
}

// Retries that get nowhere are told in a warning: when they begin (the server, the
// reason, how long the Downloader keeps trying) and every 30 s after, the latest reason
// with what is left of the bound.
TEST_F(DownloaderTest, RetriesWithoutProgressAreToldWhenTheyBeginAndEvery30Seconds) {
  FakeNetwork network([](const RecordedRequest&) { return Status(503); }, &clock_);
  Options options = Parking();
  options.noProgressTimeout = 300;
  auto downloader = Make(options, network);
  ResultFuture<std::string> failing = downloader->StartFileDownload("http://cdn.example:8080/fail", nullptr);
  ASSERT_TRUE(WaitForEvents("downloader.retrying", 1));
  clock_.AdvanceSeconds(30);
  ASSERT_TRUE(WaitForEvents("downloader.retrying", 2));
  const std::vector<LoggedRecord> told = Events("downloader.retrying");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].level, 1);
  EXPECT_EQ(told[0].message,
            "Cannot download from cdn.example:8080: HTTP request failed with response code 503; retrying for up to "
            "300 s");
  EXPECT_EQ(told[1].message,
            "Still cannot download from cdn.example:8080: HTTP request failed with response code 503; retrying for up "
            "to 270 s more");
}

// Answers that break the protocol, and transfers the client cannot make, are failures
// that asking again will not mend: retried as few times as a 404.
TEST_F(DownloaderTest, ProtocolErrorsAreRetriedOnlyAFewTimes) {
  const std::string content = Content(100);
  const auto partial = [&content](HttpClient::HeaderList headers, std::string body) {
    FakeAnswer answer;
    answer.status = 206;
    answer.headers = std::move(headers);
    answer.body = std::move(body);
    return answer;
  };
  const std::string part = "\r\n--XY\r\nContent-Range: bytes 10-19/100\r\n\r\n" + content.substr(10, 10);
  FakeAnswer unsupported;
  unsupported.curlCode = 1;
  unsupported.error = "Protocol \"file\" not supported";
  struct Case {
    FakeAnswer answer;
    const char* tail;
  };
  const Case cases[] = {
      {unsupported, "HTTP request failed with error code 1: Protocol \"file\" not supported"},
      {partial({{"content-type", "multipart/byteranges"}}, part),
       "Invalid Content-Type header multipart/byteranges: No multipart boundary"},
      {partial({{"content-type", "multipart/byteranges; boundary=ZZ"}}, part), "Invalid multipart boundary"},
      {partial({{"content-range", "bytes 60-69/100"}}, content.substr(60, 10)),
       "Content-Range bytes 60-69 does not cover the requested bytes 10-59"},
      {partial({}, content.substr(10, 50)), "Partial answer without Content-Range header"},
      {partial({{"content-type", "multipart/byteranges; boundary=XY"}}, part + "\r\n--XY--\r\n"),
       "Server only sent 10 of the requested bytes"},
  };
  for (const Case& c : cases) {
    FakeNetwork network([&](const RecordedRequest&) { return c.answer; });
    Options options = Quick();
    options.maxRetries = -1;
    auto downloader = Make(options, network);
    MaybeType<Failure, RangeBuffers> result = Await(downloader->DownloadRanges(kUrl, {{10, 10}, {50, 10}}, nullptr));
    ASSERT_TRUE(result.Failed()) << c.tail;
    EXPECT_TRUE(std::string(result.GetFailure().GetMessage()).ends_with(c.tail)) << result.GetFailure().GetMessage();
    EXPECT_EQ(network.Requests().size(), 1u + kPermanentFailureRetries) << c.tail;
  }
}

// An answer is read no further than the request could need: once every requested byte
// is in, the rest of a body that runs on is not waited for; a body that runs on without
// them, or an error page that does, fails.
TEST_F(DownloaderTest, AnswersThatRunOnAreCutOff) {
  const std::string content = Content(100);
  const std::string endless(4 << 20, 'e');
  FakeAnswer ranged;
  ranged.status = 206;
  ranged.headers = {{"content-range", "bytes 10-59/100"}};
  ranged.body = content.substr(10, 50) + endless;
  FakeAnswer whole;
  whole.body = content + endless;
  FakeAnswer repeated;
  repeated.status = 206;
  repeated.headers = {{"content-type", "multipart/byteranges; boundary=XY"}};
  while (repeated.body.size() < (1u << 20)) {
    repeated.body += "\r\n--XY\r\nContent-Range: bytes 10-19/100\r\n\r\n" + content.substr(10, 10);
  }
  FakeAnswer errorPage = Status(500);
  errorPage.body = endless;
  struct Case {
    FakeAnswer answer;
    const char* failure;  // null: the ranges arrive
  };
  const Case cases[] = {
      {ranged, nullptr},
      {whole, nullptr},
      {repeated, "Answer runs past 196668 bytes without the requested ones"},
      {errorPage, "HTTP request failed with response code 500"},
  };
  for (const Case& c : cases) {
    FakeNetwork network([&](const RecordedRequest&) {
      FakeAnswer answer = c.answer;
      answer.pieceSize = 16384;
      return answer;
    });
    Options options = Quick();
    options.maxRangeRetries = 0;  // a whole file is taken at once
    auto downloader = Make(options, network);
    MaybeType<Failure, RangeBuffers> result = Await(downloader->DownloadRanges(kUrl, {{10, 10}, {50, 10}}, nullptr));
    if (c.failure == nullptr) {
      ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
      EXPECT_EQ(Bytes(*result, 0, 10), content.substr(10, 10));
      EXPECT_EQ(Bytes(*result, 1, 10), content.substr(50, 10));
      const std::vector<LoggedRecord> completed = Events("downloader.range_request_completed");
      ASSERT_FALSE(completed.empty());
      EXPECT_LT(completed.back().Find("downloadedBytes")->AsUInt(), 256u << 10) << "the rest was not read";
    } else {
      ASSERT_TRUE(result.Failed()) << c.failure;
      EXPECT_TRUE(std::string(result.GetFailure().GetMessage()).ends_with(c.failure))
          << result.GetFailure().GetMessage();
    }
  }
}

TEST_F(DownloaderTest, CancelledTokensEndQueuedRunningAndParkedRequests) {
  FakeNetwork network(HoldOrFail);
  auto downloader = Make(Parking(), network);
  CancellationToken running;
  CancellationToken parked;
  CancellationToken queued;
  ResultFuture<std::string> runningFuture = downloader->StartFileDownload("http://cdn.example/hold", &running);
  ResultFuture<std::string> parkedFuture = downloader->StartFileDownload("http://cdn.example/fail", &parked);
  ASSERT_TRUE(WaitForEvents("downloader.file_download_failed", 1));
  ResultFuture<std::string> blocking = downloader->StartFileDownload("http://cdn.example/hold", nullptr);
  ASSERT_TRUE(network.WaitForRequests(3));
  ResultFuture<std::string> queuedFuture = downloader->StartFileDownload("http://cdn.example/queued", &queued);

  for (CancellationToken* token : {&queued, &parked, &running}) token->Cancel();
  for (const ResultFuture<std::string>* future : {&queuedFuture, &parkedFuture, &runningFuture}) {
    MaybeType<Failure, std::string> result = Await(*future);
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::Cancelled);
    EXPECT_STREQ(result.GetFailure().GetMessage(), "Cancelled");
  }
  EXPECT_EQ(network.Cancelled(), std::vector<uint64_t>{1});
  EXPECT_EQ(network.Requests().size(), 3u) << "nothing cancelled is retried or started";
  EXPECT_EQ(Events("downloader.file_download_cancelled").size(), 1u);
  EXPECT_EQ(Events("downloader.file_download_failed").size(), 1u);
  EXPECT_EQ(blocking.WaitFor(0), kWaitTimedOut);
}

TEST_F(DownloaderTest, StopCancelsEverythingAndRefusesLaterRequests) {
  FakeNetwork network(HoldOrFail);
  auto downloader = Make(Parking(), network);
  ResultFuture<std::string> running = downloader->StartFileDownload("http://cdn.example/hold", nullptr);
  ResultFuture<uint64_t> parked = downloader->DownloadFileLength("http://cdn.example/fail", nullptr);
  ASSERT_TRUE(WaitForEvents("downloader.file_download_failed", 1));
  ResultFuture<RangeBuffers> runningRanges = downloader->DownloadRanges("http://cdn.example/hold", {{0, 4}}, nullptr);
  ASSERT_TRUE(network.WaitForRequests(3));
  ResultFuture<std::string> queued = downloader->StartFileDownload("http://cdn.example/queued", nullptr);

  // A continuation that asks for more while everything is being cancelled is refused.
  Downloader* raw = downloader.get();
  ResultFuture<std::string> later;
  std::atomic<bool> asked{false};
  CompletionFuture chained = running.Then([&](MaybeType<Failure, std::string>) {
    later = raw->StartFileDownload(kUrl, nullptr);
    asked = true;
  });
  downloader.reset();

  const auto expectCancelled = [](const Failure& failure) {
    EXPECT_EQ(failure.GetCode(), PatchErrors::Cancelled);
    EXPECT_STREQ(failure.GetMessage(), "Cancelled");
  };
  ASSERT_EQ(chained.WaitFor(10), kWaitReady);
  ASSERT_TRUE(asked);
  ASSERT_EQ(later.WaitFor(0), kWaitReady);
  expectCancelled(later.Get().GetFailure());
  expectCancelled(Await(parked).GetFailure());
  expectCancelled(Await(runningRanges).GetFailure());
  expectCancelled(Await(queued).GetFailure());
  const std::vector<uint64_t> cancelled = network.Cancelled();
  EXPECT_EQ(std::set<uint64_t>(cancelled.begin(), cancelled.end()), (std::set<uint64_t>{1, 3}));
}

TEST_F(DownloaderTest, ConnectionsBoundTransfersAndDueRetriesGoFirst) {
  FakeNetwork network([](const RecordedRequest& request) {
    if (request.url.ends_with("/fail") && request.id == 1) return Status(503);
    return Held();
  }, &clock_);
  Options options = Quick();
  options.connectionCount = 1;
  options.maxRetries = 1;
  options.retryInitialDelay = 1;
  options.retryMaxDelay = 1;
  auto downloader = Make(options, network);
  ResultFuture<std::string> retried = downloader->StartFileDownload("http://cdn.example/fail", nullptr);
  ASSERT_TRUE(WaitForEvents("downloader.file_download_failed", 1));
  ResultFuture<std::string> first = downloader->StartFileDownload("http://cdn.example/first", nullptr);
  ASSERT_TRUE(network.WaitForRequests(2));
  ResultFuture<std::string> second = downloader->StartFileDownload("http://cdn.example/second", nullptr);
  clock_.AdvanceSeconds(1);  // the retry is due, but the only connection is busy
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(network.Requests().size(), 2u);
  network.Answer(2, FakeAnswer());
  ASSERT_TRUE(network.WaitForRequests(3));
  EXPECT_EQ(network.Requests()[2].url, "http://cdn.example/fail") << "the due retry starts before the queue";
  network.Answer(3, FakeAnswer());
  ASSERT_TRUE(network.WaitForRequests(4));
  EXPECT_EQ(network.Requests()[3].url, "http://cdn.example/second");
  network.Answer(4, FakeAnswer());
  for (auto* future : {&retried, &first, &second}) EXPECT_TRUE(Await(*future).Succeeded());

  // Eight connections run eight of twenty at once.
  FakeNetwork many([](const RecordedRequest&) { return Held(); });
  auto wide = Make(Quick(), many);
  std::vector<ResultFuture<std::string>> futures;
  for (int i = 0; i < 20; ++i) futures.push_back(wide->StartFileDownload(kUrl, nullptr));
  ASSERT_TRUE(many.WaitForRequests(8));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(many.Requests().size(), 8u);
  for (uint64_t id = 1; id <= 20; ++id) {
    ASSERT_TRUE(many.WaitForRequests(id));
    many.Answer(id, FakeAnswer());
  }
  for (auto& future : futures) EXPECT_TRUE(Await(future).Succeeded());
}

TEST_F(DownloaderTest, ConnectionsArePinnedToTheResolvedAddresses) {
  resolver_.addresses = {{"a.example", "192.0.2.1"}, {"b.example", "192.0.2.2"}};
  FakeNetwork network([](const RecordedRequest&) { return FakeAnswer(); });
  Options options = Quick();
  options.connectionCount = 1;
  auto downloader = Make(options, network);
  for (const char* url : {"http://a.example/x", "http://b.example:8080/y", "http://a.example/z"}) {
    ASSERT_TRUE(Await(downloader->StartFileDownload(url, nullptr)).Succeeded());
  }
  std::vector<HttpClient::Options> clients = network.ClientOptions();
  ASSERT_EQ(clients.size(), 2u) << "the third request reuses the client";
  EXPECT_EQ(clients[0].resolveEntries, std::vector<std::string>{"a.example:80:192.0.2.1"});
  EXPECT_EQ(clients[1].resolveEntries,
            (std::vector<std::string>{"a.example:80:192.0.2.1", "b.example:8080:192.0.2.2"}));
  EXPECT_EQ(clients[1].maxHostConnections, 1) << "the other options are the Downloader's";

  // The resolver moves a host: a new client with the new pin.
  resolver_.addresses["a.example"] = "192.0.2.3";
  ASSERT_TRUE(Await(downloader->StartFileDownload("http://a.example/x", nullptr)).Succeeded());
  clients = network.ClientOptions();
  ASSERT_EQ(clients.size(), 3u);
  EXPECT_EQ(clients[2].resolveEntries,
            (std::vector<std::string>{"a.example:80:192.0.2.3", "b.example:8080:192.0.2.2"}));
}

TEST_F(DownloaderTest, ResolverAndClientFailuresAreAttempts) {
  FakeNetwork network([](const RecordedRequest& request) { return FakeNetwork::ServeFile("ok", request); });
  auto downloader = Make(Quick(), network);
  resolver_.failuresLeft = 1;
  MaybeType<Failure, std::string> unresolved = Await(downloader->StartFileDownload(kUrl, nullptr));
  ASSERT_TRUE(unresolved.Failed());
  EXPECT_EQ(unresolved.GetFailure().GetCode(), PatchErrors::AddressResolution);
  EXPECT_TRUE(std::string(unresolved.GetFailure().GetMessage())
                  .ends_with(" retries: Error resolving cdn.example: No address for cdn.example"))
      << unresolved.GetFailure().GetMessage();
  ASSERT_EQ(Events("downloader.name_resolution_failed").size(), 1u);
  EXPECT_EQ(Events("downloader.name_resolution_failed")[0].message, "Error resolving cdn.example: No address for cdn.example");

  network.FailNextClients(1);
  MaybeType<Failure, std::string> noClient = Await(downloader->StartFileDownload(kUrl, nullptr));
  ASSERT_TRUE(noClient.Failed());
  EXPECT_TRUE(std::string(noClient.GetFailure().GetMessage())
                  .ends_with(" retries: Error creating HTTP connection: No client today"))
      << noClient.GetFailure().GetMessage();
  // The connection without a client gets one at its next request.
  MaybeType<Failure, std::string> recovered = Await(downloader->StartFileDownload(kUrl, nullptr));
  ASSERT_TRUE(recovered.Succeeded());

  // With retries allowed, a failed resolution is retried before any transfer.
  Options options = Quick();
  options.maxRetries = 2;
  auto retrying = Make(options, network);
  resolver_.failuresLeft = 2;
  EXPECT_TRUE(Await(retrying->StartFileDownload(kUrl, nullptr)).Succeeded());
}

TEST_F(DownloaderTest, FallbackToHttpNeverSendsCredentials) {
  resolver_.addresses = {{"cdn.example", "10.1.2.3"}};
  int answers = 0;
  FakeNetwork network([&](const RecordedRequest& request) {
    return ++answers <= 2 ? Status(503) : FakeNetwork::ServeFile("content", request);
  });
  Options options = Quick();
  options.maxRetries = -1;
  options.httpFallbackHosts = {"cdn.example"};
  options.extraHeaders = {{"Authorization", "Bearer s3cret"}, {"COOKIE", "session=s3cret"}, {"X-Trace", "t1"}};
  auto downloader = Make(options, network);
  MaybeType<Failure, std::string> result =
      Await(downloader->StartFileDownload("https://cdn.example:8443/dir/file?sig=s3cret", nullptr));
  ASSERT_TRUE(result.Succeeded());
  const std::vector<RecordedRequest> requests = network.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.url, "http://cdn.example/dir/file?sig=s3cret");
    EXPECT_FALSE(request.HasHeader("Authorization"));
    EXPECT_FALSE(request.HasHeader("COOKIE"));
    EXPECT_EQ(request.Header("X-Trace"), "t1");
  }
  EXPECT_EQ(network.ClientOptions().at(0).resolveEntries, std::vector<std::string>{"cdn.example:80:10.1.2.3"});
  for (const LoggedRecord& record : sink_.Records()) {
    EXPECT_EQ(record.message.find("s3cret"), std::string::npos) << record.message;
    for (const auto& [name, field] : record.fields) EXPECT_EQ(field.text.find("s3cret"), std::string::npos) << name;
  }

  // No fallback for hosts not listed, for http URLs, or for public addresses.
  const std::pair<const char*, const char*> unchanged[] = {
      {"https://other.example/file", "10.1.2.3"},
      {"http://cdn.example/file", "10.1.2.3"},
      {"https://cdn.example/file", "192.0.2.10"},
  };
  for (const auto& [url, address] : unchanged) {
    FakeNetwork plain([](const RecordedRequest& request) { return FakeNetwork::ServeFile("x", request); });
    resolver_.addresses = {{"cdn.example", address}, {"other.example", "10.1.2.3"}};
    auto direct = Make(options, plain);
    ASSERT_TRUE(Await(direct->StartFileDownload(url, nullptr)).Succeeded());
    EXPECT_EQ(plain.Requests().at(0).url, url);
    EXPECT_EQ(plain.Requests().at(0).Header("Authorization"), "Bearer s3cret");
  }
}

TEST_F(DownloaderTest, NoCredentialReachesTheLog) {
  int answers = 0;
  FakeNetwork network([&](const RecordedRequest& request) {
    return ++answers == 1 ? Status(500) : FakeNetwork::ServeFile("content", request);
  });
  Options options = Quick();
  options.maxRetries = 1;
  options.extraHeaders = {{"authorization", "Basic c2VjcmV0"}};
  auto downloader = Make(options, network);
  const std::string url = "https://user:c2VjcmV0@cdn.example/file.bin?token=c2VjcmV0#c2VjcmV0";
  ASSERT_TRUE(Await(downloader->StartFileDownload(url, nullptr)).Succeeded());
  resolver_.failuresLeft = 1;
  (void)Await(downloader->DownloadFileLength(url, nullptr));
  EXPECT_EQ(network.Requests().at(0).url, url) << "the request itself keeps everything";
  ASSERT_FALSE(sink_.Records().empty());
  bool sawUrl = false;
  for (const LoggedRecord& record : sink_.Records()) {
    EXPECT_EQ(record.message.find("c2VjcmV0"), std::string::npos) << record.message;
    for (const auto& [name, field] : record.fields) {
      EXPECT_EQ(field.text.find("c2VjcmV0"), std::string::npos) << name << "=" << field.text;
      sawUrl = sawUrl || (name == "url" && field.text == "https://cdn.example/file.bin");
    }
  }
  EXPECT_TRUE(sawUrl);
}

TEST_F(DownloaderTest, FilesInPartsAreFetchedInParallelRanges) {
  const std::string content = Content(1000);
  FakeNetwork network([&](const RecordedRequest& request) { return FakeNetwork::ServeFile(content, request); });
  Options options = Quick();
  options.connectionCount = 4;
  options.splitThreshold = 100;
  auto downloader = Make(options, network);
  MaybeType<Failure, std::string> whole = Await(downloader->DownloadFileInParts(kUrl, nullptr));
  ASSERT_TRUE(whole.Succeeded()) << whole.GetFailure().GetMessage();
  EXPECT_EQ(*whole, content);
  std::multiset<std::string> ranges;
  for (const RecordedRequest& request : network.Requests()) ranges.insert(request.method + " " + request.Header("range"));
  EXPECT_EQ(ranges, (std::multiset<std::string>{"HEAD ", "GET bytes=0-249", "GET bytes=250-499", "GET bytes=500-749",
                                                 "GET bytes=750-999"}));

  // Fewer bytes than connections: one-byte parts, never empty ones.
  const std::string tiny = "abc";
  FakeNetwork small([&](const RecordedRequest& request) { return FakeNetwork::ServeFile(tiny, request); });
  Options eight = Quick();
  eight.splitThreshold = 1;
  auto splitting = Make(eight, small);
  MaybeType<Failure, std::string> three = Await(splitting->DownloadFileInParts(kUrl, nullptr));
  ASSERT_TRUE(three.Succeeded()) << three.GetFailure().GetMessage();
  EXPECT_EQ(*three, tiny);
  EXPECT_EQ(small.Requests().size(), 4u);

  // Below the threshold, or without a length, one GET.
  for (const bool announceLength : {true, false}) {
    FakeNetwork plain([&](const RecordedRequest& request) {
      FakeAnswer answer = FakeNetwork::ServeFile(content.substr(0, 50), request);
      if (!announceLength) answer.headers.clear();
      return answer;
    });
    auto single = Make(options, plain);
    MaybeType<Failure, std::string> result = Await(single->DownloadFileInParts(kUrl, nullptr));
    ASSERT_TRUE(result.Succeeded());
    EXPECT_EQ(*result, content.substr(0, 50));
    ASSERT_EQ(plain.Requests().size(), 2u);
    EXPECT_EQ(plain.Requests()[1].method, "GET");
    EXPECT_FALSE(plain.Requests()[1].HasHeader("range"));
  }

  // One failing part fails the whole.
  FakeNetwork broken([&](const RecordedRequest& request) {
    return request.Header("range") == "bytes=500-749" ? Status(500) : FakeNetwork::ServeFile(content, request);
  });
  auto failing = Make(options, broken);
  MaybeType<Failure, std::string> failed = Await(failing->DownloadFileInParts(kUrl, nullptr));
  ASSERT_TRUE(failed.Failed());
  EXPECT_TRUE(std::string(failed.GetFailure().GetMessage()).ends_with("HTTP request failed with response code 500"));
}

}  // namespace
}  // namespace Vell::PatchDownloader
