// The Downloader against real servers on 127.0.0.1: nginx (whole files and lengths over
// http and https, failures, redirects, the four answers to range requests, size
// limits on sparse files, an untrusted certificate) and scripted servers for what
// nginx will not do: stall, lie about lengths, send broken multipart bodies, redirect
// to another port.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "base/StringUtils.h"
#include "patching/download/PatchDownloader.h"
#include "patching/progress/PatchErrors.h"
#include "tests/patching/download/FakeNetwork.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RecordingPatchSink.h"
#include "tests/support/ScriptedHttpServer.h"

namespace Vell::PatchDownloader {
namespace {

using Testing::Await;
using Testing::Bytes;
using Testing::NginxServer;
using Testing::ScriptedHttpServer;

std::string RandomContent(size_t size) {
  std::mt19937 generator(1234);
  std::string content(size, '\0');
  for (char& c : content) c = static_cast<char>(generator());
  return content;
}

// The value of the Range header in a request's head, lower-cased; empty without one.
std::string RangeHeader(const std::string& head) {
  const std::string lower = Text::ToLower(head);
  const size_t at = lower.find("\r\nrange: ");
  if (at == std::string::npos) return std::string();
  const size_t start = at + 9;
  return lower.substr(start, lower.find("\r\n", start) - start);
}

class DownloaderServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    NginxServer::Options options;
    options.serverDirectives = std::string(NginxServer::kRangeLimitingLocations) +
                               "    location = /moved { return 302 /none/file.bin; }\n";
    auto started = NginxServer::Start(options);
    ASSERT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage();
    server_ = started.TakeValue().release();
    content_ = new std::string(RandomContent(300000));
    for (const char* path : {"file.bin", "single/file.bin", "none/file.bin"}) server_->WriteFile(path, *content_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete content_;
    server_ = nullptr;
  }

  static Options Quick() {
    Options options;
    options.maxRetries = 0;
    options.retryInitialDelay = 0;
    options.retryMaxDelay = 0;
    options.httpClient.caFile = server_->CaFile();
    return options;
  }

  std::unique_ptr<Downloader> Make(const Options& options, RetryClock& clock = RetryClock::System()) {
    return MakeWith(options, sink_.MakeLogger(2), clock);
  }
  // With the Quick options, logging into `sink`, the events of each attempt included.
  std::unique_ptr<Downloader> MakeLogging(Testing::RecordingSink& sink) {
    return MakeWith(Quick(), sink.MakeLogger(1));
  }
  std::unique_ptr<Downloader> MakeWith(const Options& options, const PatchLogger& logger,
                                       RetryClock& clock = RetryClock::System()) {
    auto made = Downloader::Create(
        options, logger,
        [](const HttpClient::Options& clientOptions) { return CreateClient(nullptr, clientOptions); },
        resolver_.Function(), clock);
    EXPECT_TRUE(made.Succeeded());
    return made.Succeeded() ? made.TakeValue() : nullptr;
  }

  static NginxServer* server_;
  static std::string* content_;
  Testing::RecordingSink sink_;
  Testing::FakeResolver resolver_;
};

NginxServer* DownloaderServers::server_ = nullptr;
std::string* DownloaderServers::content_ = nullptr;

TEST_F(DownloaderServers, WholeFilesAndLengthsOverHttpAndHttps) {
  auto downloader = Make(Quick());
  for (const std::string& url : {server_->HttpUrl("/file.bin"), server_->HttpsUrl("/file.bin")}) {
    MaybeType<Failure, std::string> body = Await(downloader->StartFileDownload(url, nullptr));
    ASSERT_TRUE(body.Succeeded()) << body.GetFailure().GetMessage();
    EXPECT_TRUE(*body == *content_) << url;
    MaybeType<Failure, uint64_t> length = Await(downloader->DownloadFileLength(url, nullptr));
    ASSERT_TRUE(length.Succeeded()) << length.GetFailure().GetMessage();
    EXPECT_EQ(*length, content_->size());
    MaybeType<Failure, std::string> parts = Await(downloader->DownloadFileInParts(url, nullptr));
    ASSERT_TRUE(parts.Succeeded()) << parts.GetFailure().GetMessage();
    EXPECT_TRUE(*parts == *content_) << url;
  }
  // A redirect is followed.
  MaybeType<Failure, std::string> moved = Await(downloader->StartFileDownload(server_->HttpUrl("/redirect"), nullptr));
  ASSERT_TRUE(moved.Succeeded());
  EXPECT_EQ(*moved, "Hello from nginx\n");
  MaybeType<Failure, std::string> missing = Await(downloader->StartFileDownload(server_->HttpUrl("/missing"), nullptr));
  ASSERT_TRUE(missing.Failed());
  EXPECT_EQ(missing.GetFailure().GetCode(), PatchErrors::DownloaderServerError);
  EXPECT_TRUE(std::string(missing.GetFailure().GetMessage()).ends_with("HTTP request failed with response code 404"));
}

TEST_F(DownloaderServers, ThePatchResolverPicksTheServer) {
  PatchResolver resolver(PatchResolver::Options(), PatchLogger(), &PatchResolver::Resolve);
  auto made = Downloader::Create(
      Quick(), PatchLogger(),
      [](const HttpClient::Options& clientOptions) { return CreateClient(nullptr, clientOptions); },
      ResolveWith(resolver));
  ASSERT_TRUE(made.Succeeded());
  MaybeType<Failure, std::string> body = Await((*made)->StartFileDownload(server_->HttpUrl("/hello.txt"), nullptr));
  ASSERT_TRUE(body.Succeeded()) << body.GetFailure().GetMessage();
  EXPECT_EQ(*body, "Hello from nginx\n");
  EXPECT_EQ(resolver.AddressRecords().count("127.0.0.1"), 1u);
}

TEST_F(DownloaderServers, RangeRequestsTakeAllFourAnswers) {
  const std::vector<ByteRange> several = {{0, 100}, {1000, 1}, {5000, 60000}, {299990, 10}};
  const std::vector<ByteRange> one = {{123, 4567}};
  struct Case {
    const char* path;
    const std::vector<ByteRange>* ranges;
    size_t attempts;
  };
  const Case cases[] = {
      {"/file.bin", &one, 1},              // 206 with Content-Range
      {"/file.bin", &several, 1},          // 206 multipart/byteranges
      {"/single/file.bin", &one, 1},       // one range is still allowed
      // 200 with the whole file: refused, and the server is asked for one range a
      // request from then on.
      {"/single/file.bin", &several, 5},
      // 200 with the whole file to one range: refused once, and then taken, since the
      // server sends whole files whatever it is asked.
      {"/none/file.bin", &one, 2},
      {"/moved", &one, 2},                 // the redirect's status does not hide the 200
  };
  for (const Case& c : cases) {
    for (const bool tls : {false, true}) {
      Testing::RecordingSink sink;
      Options options = Quick();
      options.maxRetries = 5;
      std::unique_ptr<Downloader> downloader = MakeWith(options, sink.MakeLogger(1));
      ASSERT_NE(downloader, nullptr);
      const std::string url = tls ? server_->HttpsUrl(c.path) : server_->HttpUrl(c.path);
      MaybeType<Failure, RangeBuffers> result = Await(downloader->DownloadRanges(url, *c.ranges, nullptr));
      ASSERT_TRUE(result.Succeeded()) << url << ": " << result.GetFailure().GetMessage();
      for (size_t i = 0; i < c.ranges->size(); ++i) {
        const ByteRange& range = (*c.ranges)[i];
        EXPECT_TRUE(Bytes(*result, i, range.size) == content_->substr(range.offset, range.size)) << url << " " << i;
      }
      size_t attempts = 0;
      for (const Testing::LoggedRecord& record : sink.Records()) {
        const auto* event = record.Find("event");
        attempts += event != nullptr && event->text == "downloader.range_request_started";
      }
      EXPECT_EQ(attempts, c.attempts) << url;
    }
  }
  // A range past the end: 416.
  auto downloader = Make(Quick());
  MaybeType<Failure, RangeBuffers> past =
      Await(downloader->DownloadRanges(server_->HttpUrl("/file.bin"), {{400000, 10}}, nullptr));
  ASSERT_TRUE(past.Failed());
  EXPECT_EQ(past.GetFailure().GetCode(), PatchErrors::DownloaderServerError);
  EXPECT_TRUE(std::string(past.GetFailure().GetMessage()).ends_with("HTTP request failed with response code 416"));
}

// A file asked for as two ranges comes whole from nginx whatever ranges it allows, and
// its answer shows how the server takes several ranges before any are asked for: through
// max_ranges 1 a request for four stretches goes as four requests of one, none answered
// with the whole file (asked blind, the first of them is, and is sent again). What the
// Downloader learned is known to its caller, and another Downloader told it acts alike.
TEST_F(DownloaderServers, AFileAskedForAsTwoRangesShowsHowItsServerTakesThem) {
  const std::vector<ByteRange> several = {{0, 100}, {1000, 1}, {5000, 60000}, {299990, 10}};
  struct Case {
    const char* path;
    bool severalRanges;
    size_t rangeRequests;  // 0: not counted
  };
  const Case cases[] = {{"/file.bin", true, 1}, {"/single/file.bin", false, several.size()}, {"/none/file.bin", false, 0}};
  for (const Case& c : cases) {
    for (const bool tls : {false, true}) {
      const std::string url = tls ? server_->HttpsUrl(c.path) : server_->HttpUrl(c.path);
      SCOPED_TRACE(url);
      Testing::RecordingSink learnerSink;
      std::unique_ptr<Downloader> learner = MakeLogging(learnerSink);
      EXPECT_FALSE(learner->KnownRangeSupport(url).has_value());
      MaybeType<Failure, std::string> body = Await(learner->StartFileDownloadLearningRanges(url, nullptr));
      ASSERT_TRUE(body.Succeeded()) << body.GetFailure().GetMessage();
      EXPECT_TRUE(*body == *content_);
      const std::optional<ServerRangeSupport> known = learner->KnownRangeSupport(url);
      ASSERT_TRUE(known.has_value());
      EXPECT_EQ(known->server, std::string(tls ? "https" : "http") + "://127.0.0.1:" +
                                   std::to_string(tls ? server_->HttpsPort() : server_->HttpPort()));
      EXPECT_EQ(known->severalRanges, c.severalRanges);
      if (c.rangeRequests == 0) continue;
      Testing::RecordingSink toldSink;
      std::unique_ptr<Downloader> told = MakeLogging(toldSink);
      told->AssumeRangeSupport(*known);
      for (auto [downloader, sink] : {std::pair{learner.get(), &learnerSink}, std::pair{told.get(), &toldSink}}) {
        MaybeType<Failure, RangeBuffers> ranges = Await(downloader->DownloadRanges(url, several, nullptr));
        ASSERT_TRUE(ranges.Succeeded()) << ranges.GetFailure().GetMessage();
        for (size_t i = 0; i < several.size(); ++i) {
          EXPECT_TRUE(Bytes(*ranges, i, several[i].size) == content_->substr(several[i].offset, several[i].size)) << i;
        }
        EXPECT_EQ(sink->CountEvents("downloader.range_request_started"), c.rangeRequests);
        EXPECT_EQ(sink->CountEvents("downloader.range_request_whole_file"), 0u);
        EXPECT_EQ(sink->CountEvents("downloader.range_request_failed"), 0u);
      }
    }
  }
}

// Whatever shape the answer to a file asked for as two ranges takes, the body is the
// file: the answers that make it up take one request and show what they show of the
// server (the next request for two stretches goes as one, or, after a whole file, as
// two of one range); the ones that do not (a part short or missing, a gap, a broken
// multipart body, 416 for an empty file) are followed at once by a plain GET, and show
// nothing; an error that refuses several ranges in one request (400, 501, 416 for a
// file of some length) is followed at once by a plain GET too, and shows a server that
// takes one range a request.
TEST_F(DownloaderServers, EveryAnswerToAFileAskedForAsTwoRangesGivesTheFile) {
  const std::string content = "0123456789";
  const auto part = [](const std::string& range, const std::string& bytes) {
    return "\r\n--B\r\nContent-Range: bytes " + range + "\r\n\r\n" + bytes;
  };
  const auto multipart = [](const std::string& body) {
    return ScriptedHttpServer::Response(206, {"Content-Type: multipart/byteranges; boundary=B"},
                                        body + "\r\n--B--\r\n");
  };
  struct Case {
    const char* name;
    std::string answer;
    size_t requests;          // for the file
    // The Range of the requests for {0, 4} and {6, 4} that follow, in order of their text.
    const char* nextRanges;
    // What the Downloader knows of the server then: several ranges in one answer, one
    // range a request, or nothing.
    std::optional<bool> severalRanges;
    // The event that says why a plain GET followed.
    const char* againEvent;
  };
  constexpr char kPartial[] = "downloader.file_download_partial";
  constexpr char kRefused[] = "downloader.file_download_ranges_refused";
  const std::optional<bool> nothing;
  constexpr char kTogether[] = "bytes=0-3,6-9";
  constexpr char kApart[] = "bytes=0-3 bytes=6-9";
  const Case cases[] = {
      {"multipart", multipart(part("0-0/10", "0") + part("1-9/10", "123456789")), 1, kTogether, true, ""},
      {"multipart without the length", multipart(part("0-0/*", "0") + part("1-9/*", "123456789")), 1, kTogether,
       true, ""},
      {"the whole file", ScriptedHttpServer::Response(200, {"Accept-Ranges: bytes"}, content), 1, kApart, false, ""},
      {"one range joining both", ScriptedHttpServer::Response(206, {"Content-Range: bytes 0-9/10"}, content), 1,
       kTogether, nothing, ""},
      {"the first byte only", ScriptedHttpServer::Response(206, {"Content-Range: bytes 0-0/10"}, "0"), 2, kTogether,
       nothing, kPartial},
      {"no Content-Range", ScriptedHttpServer::Response(206, {}, content), 2, kTogether, nothing, kPartial},
      {"a part missing", multipart(part("1-9/10", "123456789")), 2, kTogether, nothing, kPartial},
      {"a gap", multipart(part("0-0/10", "0") + part("2-9/10", "23456789")), 2, kTogether, nothing, kPartial},
      {"a part short", multipart(part("0-0/10", "0") + part("1-9/10", "1234")), 2, kTogether, nothing, kPartial},
      {"a broken body", multipart("junk"), 2, kTogether, nothing, kPartial},
      {"not satisfiable: an empty file", ScriptedHttpServer::Response(416, {"Content-Range: bytes */0"}, ""), 2,
       kTogether, nothing, kPartial},
      {"refused with 416", ScriptedHttpServer::Response(416, {"Content-Range: bytes */10"}, ""), 2, kApart, false,
       kRefused},
      {"refused with 416 without a length", ScriptedHttpServer::Response(416, {}, ""), 2, kApart, false, kRefused},
      {"refused with 400", ScriptedHttpServer::Response(400, {}, "Too many ranges"), 2, kApart, false, kRefused},
      {"refused with 501", ScriptedHttpServer::Response(501, {}, "Not here"), 2, kApart, false, kRefused},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked for as two ranges, the file gets the case's answer; everything else gets
    // what a server that takes any ranges sends.
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request& request) {
      ScriptedHttpServer::Reply reply;
      const std::string head = Text::ToLower(request.head);
      const size_t at = head.find("\r\nrange: bytes=");
      if (at == std::string::npos) {
        reply.bytes = ScriptedHttpServer::Response(200, {}, content);
      } else if (head.find("\r\nrange: bytes=0-0,1-\r\n") != std::string::npos) {
        reply.bytes = c.answer;
      } else {
        const size_t start = at + 15;
        std::string body;
        std::vector<std::string> spans = Text::Split(head.substr(start, head.find("\r\n", start) - start), ",");
        for (const std::string& span : spans) {
          const size_t dash = span.find('-');
          const size_t first = std::stoul(span.substr(0, dash));
          const size_t last = std::stoul(span.substr(dash + 1));
          const std::string range = span + "/10";
          const std::string bytes = content.substr(first, last - first + 1);
          if (spans.size() == 1) {
            reply.bytes = ScriptedHttpServer::Response(206, {"Content-Range: bytes " + range}, bytes);
            return reply;
          }
          body += part(range, bytes);
        }
        reply.bytes = multipart(body);
      }
      return reply;
    });
    Testing::RecordingSink sink;
    std::unique_ptr<Downloader> made = MakeLogging(sink);
    ASSERT_NE(made, nullptr);
    MaybeType<Failure, std::string> body = Await(made->StartFileDownloadLearningRanges(server.Url("/f"), nullptr));
    ASSERT_TRUE(body.Succeeded()) << body.GetFailure().GetMessage();
    EXPECT_EQ(*body, content);
    std::vector<ScriptedHttpServer::Request> requests = server.Requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_NE(Text::ToLower(requests[0].head).find("\r\nrange: bytes=0-0,1-\r\n"), std::string::npos);
    const std::optional<ServerRangeSupport> known = made->KnownRangeSupport(server.Url("/f"));
    EXPECT_EQ(known.has_value() ? std::optional<bool>(known->severalRanges) : std::nullopt, c.severalRanges);
    if (c.requests == 2) {
      EXPECT_EQ(Text::ToLower(requests[1].head).find("\r\nrange:"), std::string::npos) << "a plain GET";
      EXPECT_EQ(sink.CountEvents(c.againEvent), 1u);
      EXPECT_EQ(sink.CountEvents("downloader.file_download_failed"), 0u) << "a fallback, not a failure";
    }
    MaybeType<Failure, RangeBuffers> ranges = Await(made->DownloadRanges(server.Url("/f"), {{0, 4}, {6, 4}}, nullptr));
    ASSERT_TRUE(ranges.Succeeded()) << ranges.GetFailure().GetMessage();
    EXPECT_EQ(Bytes(*ranges, 0, 4), "0123");
    EXPECT_EQ(Bytes(*ranges, 1, 4), "6789");
    requests = server.Requests();
    ASSERT_GT(requests.size(), c.requests);
    std::vector<std::string> next;
    for (size_t i = c.requests; i < requests.size(); ++i) next.push_back(RangeHeader(requests[i].head));
    std::sort(next.begin(), next.end());
    EXPECT_EQ(Text::Join(next, " ", 0, next.size()), c.nextRanges);
  }
}

// A server may refuse a request for several ranges as a whole and still serve each range
// alone. Whatever error it answers several ranges with (400, 416 naming the file's
// length, 501), the request goes again at once as one request a stretch, counting no
// retry and failing nothing, and every later request for several ranges to that server
// goes so from the start. A file asked for as two ranges learns the same of the server
// and is fetched with a plain GET. The log says what happened, never "Error making", and
// what the Downloader learned is known to its caller.
TEST_F(DownloaderServers, ServersThatRefuseSeveralRangesAreAskedOneRangeAtATime) {
  const std::vector<ByteRange> several = {{0, 100}, {1000, 1}, {5000, 60000}, {299990, 10}};
  const std::vector<std::string> stretches = {"bytes=0-99", "bytes=1000-1000", "bytes=299990-299999",
                                              "bytes=5000-64999"};  // in order of their text
  const std::string length = std::to_string(content_->size());
  for (const int status : {400, 416, 501}) {
    SCOPED_TRACE(status);
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request& request) {
      ScriptedHttpServer::Reply reply;
      const std::string range = RangeHeader(request.head);
      if (range.empty()) {
        reply.bytes = ScriptedHttpServer::Response(200, {}, *content_);
      } else if (range.find(',') != std::string::npos) {
        std::vector<std::string> headers;
        if (status == 416) headers.push_back("Content-Range: bytes */" + length);
        reply.bytes = ScriptedHttpServer::Response(status, headers, "<html>Too many ranges</html>");
      } else {
        const size_t dash = range.find('-');
        const uint64_t first = std::stoull(range.substr(6, dash - 6));
        const uint64_t last = std::stoull(range.substr(dash + 1));
        reply.bytes = ScriptedHttpServer::Response(
            206, {"Content-Range: bytes " + range.substr(6) + "/" + length}, content_->substr(first, last - first + 1));
      }
      return reply;
    });
    const std::string url = server.Url("/f");
    const std::string refusedLine = "The server of " + url +
                                    " refused several ranges in one request with HTTP status " +
                                    std::to_string(status) + ": it is asked for one range at a time from now on";
    const auto ranges = [&server](size_t from) {
      std::vector<std::string> asked;
      const std::vector<ScriptedHttpServer::Request> requests = server.Requests();
      for (size_t i = from; i < requests.size(); ++i) asked.push_back(RangeHeader(requests[i].head));
      std::sort(asked.begin(), asked.end());
      return asked;
    };
    const auto expectRanges = [&](const RangeBuffers& buffers) {
      for (size_t i = 0; i < several.size(); ++i) {
        EXPECT_TRUE(Bytes(buffers, i, several[i].size) == content_->substr(several[i].offset, several[i].size)) << i;
      }
    };

    // Refused, then asked one range at a time.
    Testing::RecordingSink sink;
    std::unique_ptr<Downloader> made = MakeLogging(sink);
    ASSERT_NE(made, nullptr);
    Downloader& downloader = *made;
    MaybeType<Failure, RangeBuffers> result = Await(downloader.DownloadRanges(url, several, nullptr));
    ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    expectRanges(*result);
    std::vector<ScriptedHttpServer::Request> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1 + several.size());
    EXPECT_EQ(RangeHeader(requests[0].head), "bytes=0-99,1000-1000,5000-64999,299990-299999");
    EXPECT_EQ(ranges(1), stretches);
    EXPECT_EQ(sink.CountEvents("downloader.range_request_ranges_refused"), 1u);
    EXPECT_EQ(sink.CountEvents("downloader.range_request_failed"), 0u);
    const std::vector<std::string> messages = sink.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), refusedLine), 1);
    for (const std::string& message : messages) EXPECT_EQ(message.find("Error making"), std::string::npos) << message;
    std::optional<ServerRangeSupport> known = downloader.KnownRangeSupport(url);
    ASSERT_TRUE(known.has_value());
    EXPECT_FALSE(known->severalRanges);
    const std::vector<RangeLimitedServer> limited = downloader.RangeLimitedServers();
    ASSERT_EQ(limited.size(), 1u);
    EXPECT_FALSE(limited[0].ignoresRanges);

    // The server is known: one range a request from the start.
    result = Await(downloader.DownloadRanges(url, several, nullptr));
    ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    expectRanges(*result);
    EXPECT_EQ(ranges(requests.size()), stretches);
    EXPECT_EQ(sink.CountEvents("downloader.range_request_ranges_refused"), 1u);

    // A file asked for as two ranges shows the same, and comes whole with a plain GET.
    Testing::RecordingSink learnerSink;
    std::unique_ptr<Downloader> learner = MakeLogging(learnerSink);
    ASSERT_NE(learner, nullptr);
    const size_t before = server.Requests().size();
    MaybeType<Failure, std::string> body = Await(learner->StartFileDownloadLearningRanges(url, nullptr));
    ASSERT_TRUE(body.Succeeded()) << body.GetFailure().GetMessage();
    EXPECT_TRUE(*body == *content_);
    requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(RangeHeader(requests[before].head), "bytes=0-0,1-");
    EXPECT_EQ(RangeHeader(requests[before + 1].head), "") << "a plain GET";
    EXPECT_EQ(learnerSink.CountEvents("downloader.file_download_ranges_refused"), 1u);
    EXPECT_EQ(learnerSink.CountEvents("downloader.file_download_failed"), 0u);
    const std::vector<std::string> learned = learnerSink.Messages();
    EXPECT_EQ(std::count(learned.begin(), learned.end(), refusedLine), 1);
    known = learner->KnownRangeSupport(url);
    ASSERT_TRUE(known.has_value());
    EXPECT_FALSE(known->severalRanges);
    result = Await(learner->DownloadRanges(url, several, nullptr));
    ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    expectRanges(*result);
    EXPECT_EQ(ranges(before + 2), stretches);
    EXPECT_EQ(learnerSink.CountEvents("downloader.range_request_ranges_refused"), 0u);
  }
}

TEST_F(DownloaderServers, SparseFilesPastTheSizeLimitAreRefused) {
  server_->CreateSizedFile("sparse/2MiB.bin", 2u << 20);
  server_->CreateSizedFile("sparse/4GiB.bin", 1ull << 32);
  const std::tuple<uint64_t, const char*, const char*> cases[] = {
      {1u << 20, "/sparse/2MiB.bin", "File download too large at 2097152 bytes"},
      {0, "/sparse/4GiB.bin", "File download too large at 4294967296 bytes"},
  };
  for (const auto& [limit, path, message] : cases) {
    Options options = Quick();
    options.maxWholeFileSize = limit;
    auto downloader = Make(options);
    MaybeType<Failure, std::string> body = Await(downloader->StartFileDownload(server_->HttpUrl(path), nullptr));
    ASSERT_TRUE(body.Failed());
    EXPECT_TRUE(std::string(body.GetFailure().GetMessage()).ends_with(message)) << body.GetFailure().GetMessage();
    MaybeType<Failure, uint64_t> length = Await(downloader->DownloadFileLength(server_->HttpUrl(path), nullptr));
    ASSERT_TRUE(length.Failed());
    EXPECT_TRUE(std::string(length.GetFailure().GetMessage()).ends_with(message));
  }
}

TEST_F(DownloaderServers, UntrustedCertificatesFailWithTheirFields) {
  Options options = Quick();
  options.httpClient.caFile.clear();
  auto downloader = Make(options);
  MaybeType<Failure, std::string> body = Await(downloader->StartFileDownload(server_->HttpsUrl("/file.bin"), nullptr));
  ASSERT_TRUE(body.Failed());
  const Failure& failure = body.GetFailure();
  EXPECT_EQ(failure.GetCode(), PatchErrors::DownloaderServerError);
  EXPECT_NE(std::string(failure.GetMessage()).find("HTTP request failed with error code 60: "), std::string::npos)
      << failure.GetMessage();
  ASSERT_TRUE(failure.GetFields().contains("certCount"));
  ASSERT_GE(failure.GetFields().at("certCount").AsUInt(), 1u);
  EXPECT_NE(failure.GetFields().at("certSubject").text.find("CN=localhost"), std::string::npos);
  EXPECT_NE(failure.GetFields().at("certIssuer").text.find("Vell Test CA"), std::string::npos);
  EXPECT_FALSE(failure.GetFields().at("certSerial").text.empty());
}

// A body that trickles in is reported while it comes, not only once a mebibyte of it is
// in: after the first piece, the next piece that arrives half a second after the last
// report is reported too, for whole files and ranges alike.
TEST_F(DownloaderServers, ATricklingBodyIsReportedWhileItComes) {
  constexpr size_t kSize = 64 << 10;
  constexpr size_t kPiece = 512;
  const struct {
    const char* event;
    const char* head;
  } cases[] = {
      {"downloader.file_download_data_received", "HTTP/1.1 200 OK\r\n"},
      {"downloader.range_request_data_received",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-65535/65536\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // About 2.5 s for the whole body, a piece every 20 ms.
    ScriptedHttpServer trickling([&c](const ScriptedHttpServer::Request&) {
      ScriptedHttpServer::Reply reply;
      reply.bytes = std::string(c.head) + "Content-Length: " + std::to_string(kSize) + "\r\n\r\n" +
                    std::string(kPiece, 'x');
      reply.after = ScriptedHttpServer::Reply::After::kRepeat;
      reply.repeat = std::string(kPiece, 'x');
      reply.interval = std::chrono::milliseconds(20);
      return reply;
    });
    sink_.Clear();
    Testing::ManualClock clock;
    auto downloader = Make(Quick(), clock);
    const bool range = std::string(c.event).find("range") != std::string::npos;
    ResultFuture<std::string> file;
    ResultFuture<RangeBuffers> ranges;
    if (range) {
      ranges = downloader->DownloadRanges(trickling.Url("/f"), {{0, kSize}}, nullptr);
    } else {
      file = downloader->StartFileDownload(trickling.Url("/f"), nullptr);
    }
    // The bytes each event reported so far, of a body not yet complete.
    const auto partReports = [this, &c] {
      std::vector<uint64_t> written;
      for (const Testing::LoggedRecord& record : sink_.Records()) {
        const auto* event = record.Find("event");
        const auto* bytes = record.Find("writtenBytes");
        if (event != nullptr && event->text == c.event && bytes != nullptr && bytes->AsUInt() < kSize) {
          written.push_back(bytes->AsUInt());
        }
      }
      return written;
    };
    for (int i = 0; i < 1000 && partReports().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(partReports().size(), 1u);
    clock.AdvanceSeconds(1);
    for (int i = 0; i < 1000 && partReports().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<uint64_t> written = partReports();
    ASSERT_GE(written.size(), 2u);
    EXPECT_GT(written[1], written[0]);
    if (range) {
      ASSERT_TRUE(Await(ranges).Succeeded());
    } else {
      ASSERT_TRUE(Await(file).Succeeded());
    }
  }
}

TEST_F(DownloaderServers, StalledBodiesAreCancelledAndLyingLengthsFail) {
  ScriptedHttpServer stalling([](const ScriptedHttpServer::Request&) {
    ScriptedHttpServer::Reply reply;
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x');
    reply.after = ScriptedHttpServer::Reply::After::kStall;
    return reply;
  });
  Testing::ManualClock clock;
  auto downloader = Make(Quick(), clock);
  ResultFuture<std::string> stalled = downloader->StartFileDownload(stalling.Url("/slow"), nullptr);
  // Once part of the body is in, the clock moves past the stall limit.
  const auto bodyArrived = [this] {
    for (const Testing::LoggedRecord& record : sink_.Records()) {
      const auto* event = record.Find("event");
      if (event != nullptr && event->text == "downloader.file_download_data_received") return true;
    }
    return false;
  };
  for (int i = 0; i < 1000 && !bodyArrived(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(bodyArrived());
  clock.AdvanceSeconds(11);
  MaybeType<Failure, std::string> result = Await(stalled);
  ASSERT_TRUE(result.Failed());
  EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::DownloaderConnection);
  EXPECT_TRUE(std::string(result.GetFailure().GetMessage()).ends_with("Download stalled")) << result.GetFailure().GetMessage();

  ScriptedHttpServer lying([](const ScriptedHttpServer::Request&) {
    ScriptedHttpServer::Reply reply;
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'x');
    reply.after = ScriptedHttpServer::Reply::After::kClose;
    return reply;
  });
  auto honest = Make(Quick());
  MaybeType<Failure, std::string> shortBody = Await(honest->StartFileDownload(lying.Url("/short"), nullptr));
  ASSERT_TRUE(shortBody.Failed());
  EXPECT_EQ(shortBody.GetFailure().GetCode(), PatchErrors::DownloaderClientError);
  EXPECT_NE(std::string(shortBody.GetFailure().GetMessage()).find("HTTP request failed with error code 18"),
            std::string::npos)
      << shortBody.GetFailure().GetMessage();
}

TEST_F(DownloaderServers, BrokenMultipartAnswersFail) {
  const std::pair<std::string, const char*> cases[] = {
      {"\r\n--B\r\nContent-Range bytes 0-3/10\r\n\r\nabcd\r\n--B--\r\n", "Incomplete part header"},
      {"\r\n--B\r\nContent-Range: bytes 0-3/10\r\n\r\nabcd\r\n--B\r\nContent-Type: x\r\n\r\nefgh\r\n--B--\r\n",
       "Error reading part 1: Error parsing part: No Content-Range header"},
      {"junk\r\n--B\r\n", "Invalid multipart boundary"},
  };
  for (const auto& [body, message] : cases) {
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request&) {
      ScriptedHttpServer::Reply reply;
      reply.bytes = ScriptedHttpServer::Response(206, {"Content-Type: multipart/byteranges; boundary=B"}, body);
      return reply;
    });
    auto downloader = Make(Quick());
    MaybeType<Failure, RangeBuffers> result =
        Await(downloader->DownloadRanges(server.Url("/f"), {{0, 4}, {6, 4}}, nullptr));
    ASSERT_TRUE(result.Failed()) << message;
    EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::DownloaderServerError);
    EXPECT_NE(std::string(result.GetFailure().GetMessage()).find(message), std::string::npos)
        << result.GetFailure().GetMessage();
  }
}

// Whatever a server does, a request ends: answers that break the protocol and
// redirects the client will not follow fail after a few attempts; failures that may
// pass (a closed port, a body cut short, a trickle the minimum speed turns into stalls)
// are retried until no request has got anywhere for the no-progress bound, then fail
// with the last failure; a body that runs on past the requested bytes is cut off.
TEST_F(DownloaderServers, BadServersEndEveryRequest) {
  constexpr double kEndlessBound = 2.0;
  using Reply = ScriptedHttpServer::Reply;
  const std::string content = "0123456789";
  const auto reply = [](std::string bytes, Reply::After after = Reply::After::kKeepAlive) {
    Reply made;
    made.bytes = std::move(bytes);
    made.after = after;
    return made;
  };
  const auto repeating = [](std::string bytes, std::string again, int intervalMs) {
    Reply made;
    made.bytes = std::move(bytes);
    made.after = Reply::After::kRepeat;
    made.repeat = std::move(again);
    made.interval = std::chrono::milliseconds(intervalMs);
    return made;
  };
  const std::string ranged = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\n";
  struct Case {
    const char* name;
    Reply answer;
    bool closedPort;
    size_t attempts;   // 0: as many as fit in the bound
    const char* tail;  // null: the ranges arrive
  };
  const Case cases[] = {
      {"closed port", Reply(), true, 0, "HTTP request failed with error code 7: "},
      {"wrong boundary",
       reply(ScriptedHttpServer::Response(206, {"Content-Type: multipart/byteranges; boundary=B"},
                                          "\r\n--Z\r\nContent-Range: bytes 0-3/10\r\n\r\n0123\r\n--Z--\r\n")),
       false, 1 + kPermanentFailureRetries, "Invalid multipart boundary"},
      {"redirect to file://", reply(ScriptedHttpServer::Response(302, {"Location: file:///etc/passwd"}, "")), false,
       1 + kPermanentFailureRetries, "HTTP request failed with error code 1: "},
      {"wrong Content-Range", reply(ScriptedHttpServer::Response(206, {"Content-Range: bytes 5-9/10"}, "56789")),
       false, 1 + kPermanentFailureRetries, "Content-Range bytes 5-9 does not cover the requested bytes 0-9"},
      {"partial answer without Content-Range", reply(ScriptedHttpServer::Response(206, {}, content)), false,
       1 + kPermanentFailureRetries, "Partial answer without Content-Range header"},
      {"connection closed mid-body", reply(ranged + "Content-Length: 10\r\n\r\n01234", Reply::After::kClose),
       false, 0, "HTTP request failed with error code 18: "},
      {"trickle", repeating(ranged + "Content-Length: 10\r\n\r\n", "x", 100), false, 0, "Download stalled"},
      {"endless body", repeating(ranged + "\r\n" + content, std::string(65536, 'e'), 0), false, 1, nullptr},
  };
  Options options = Quick();
  options.maxRetries = -1;
  options.retryInitialDelay = 0.01;
  options.retryMaxDelay = 0.01;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<ScriptedHttpServer>([&c](const ScriptedHttpServer::Request&) { return c.answer; });
    const std::string url = server->Url("/bundle");
    if (c.closedPort) server.reset();
    // Only the trickle is to be taken for a stall: on a loaded machine any attempt may be
    // slower than a minimum speed over a short window.
    const bool trickle = c.answer.after == Reply::After::kRepeat && c.answer.interval.count() > 0;
    options.minimumSpeed = trickle ? 1024 : 0;
    options.minimumSpeedWindow = 0.2;
    // The no-progress bound ends the requests that retry without end, once an attempt has
    // failed (a loaded machine may take a while over the first); the others must end by
    // their retry limit, long before a bound that a loaded machine cannot reach.
    options.noProgressTimeout = c.attempts == 0 ? kEndlessBound : 20;
    auto downloader = Make(options);
    MaybeType<Failure, RangeBuffers> result = Await(downloader->DownloadRanges(url, {{0, 4}, {6, 4}}, nullptr));
    if (c.tail == nullptr) {
      ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
      EXPECT_EQ(Bytes(*result, 0, 4), "0123");
      EXPECT_EQ(Bytes(*result, 1, 4), "6789");
    } else {
      ASSERT_TRUE(result.Failed());
      const std::string message = result.GetFailure().GetMessage();
      EXPECT_NE(message.find(c.tail), std::string::npos) << message;
      EXPECT_EQ(message.ends_with("; no download made progress in 2 secs"), c.attempts == 0) << message;
    }
    if (server != nullptr && c.attempts != 0) {
      EXPECT_EQ(server->Requests().size(), c.attempts);
    }
  }
}

TEST_F(DownloaderServers, CredentialsDoNotFollowARedirectToAnotherPort) {
  ScriptedHttpServer target([](const ScriptedHttpServer::Request&) {
    ScriptedHttpServer::Reply reply;
    reply.bytes = ScriptedHttpServer::Response(200, {}, "moved content");
    return reply;
  });
  const std::string location = target.Url("/target");
  ScriptedHttpServer origin([&](const ScriptedHttpServer::Request&) {
    ScriptedHttpServer::Reply reply;
    reply.bytes = ScriptedHttpServer::Response(302, {"Location: " + location}, "");
    return reply;
  });
  Options options = Quick();
  options.extraHeaders = {{"Authorization", "Bearer s3cret"}, {"Cookie", "session=s3cret"}};
  auto downloader = Make(options);
  MaybeType<Failure, std::string> body = Await(downloader->StartFileDownload(origin.Url("/start"), nullptr));
  ASSERT_TRUE(body.Succeeded()) << body.GetFailure().GetMessage();
  EXPECT_EQ(*body, "moved content");
  ASSERT_EQ(origin.Requests().size(), 1u);
  ASSERT_EQ(target.Requests().size(), 1u);
  const std::string sent = Text::ToLower(origin.Requests()[0].head);
  const std::string forwarded = Text::ToLower(target.Requests()[0].head);
  EXPECT_NE(sent.find("authorization: bearer s3cret"), std::string::npos);
  EXPECT_NE(sent.find("cookie: session=s3cret"), std::string::npos);
  EXPECT_EQ(forwarded.find("s3cret"), std::string::npos) << forwarded;
}

}  // namespace
}  // namespace Vell::PatchDownloader
