// How a request goes onto the wire and how the response comes back, against a scripted
// server that shows the exact request bytes and answers with exact response bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Gzip.h"
#include "http/HttpClient.h"
#include "tests/http/HttpTestSupport.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell {
namespace {

using Testing::Answer;
using Testing::ScriptedHttpServer;
using Testing::Wait;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The request's header lines whose names are among `names` (lower case), in order.
Lines HeaderLines(const std::string& head, const Lines& names) {
  // Lines are returned as they were sent, and only the comparison ignores case, so a test can
  // check the spelling on the wire.
  Lines found;
  // Skips the request line, so the head has to begin with one that ends in CRLF.
  size_t start = head.find("\r\n") + 2;
  // Stops at the blank line, where the next CRLF sits at start itself and end > start is false.
  // For "GET / HTTP/1.1", CRLF, "Accept: x" and two more CRLFs, the first line spans 16 to 25; the
  // next start is 27, a CRLF is found at 27, and the loop ends.
  for (size_t end; (end = head.find("\r\n", start)) != std::string::npos && end > start; start = end + 2) {
    const std::string line = head.substr(start, end - start);
    std::string name = line.substr(0, line.find(':'));
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(names.begin(), names.end(), name) != names.end()) found.push_back(line);
  }
  return found;
}

// A default counts as present whatever the case of its name: ACCEPT replaces Accept and user-agent
// replaces User-Agent. The caller's own headers come first, and the missing defaults follow.
TEST(HttpTransfer, AddsOnlyTheDefaultHeadersARequestLacks) {
  ScriptedHttpServer server(Answer(ScriptedHttpServer::Response(200, {}, "ok")));
  const std::string bigBody(2 * 1024 * 1024, 'b');  // large enough for libcurl to want 100-continue
  struct Case {
    const char* name;
    const char* method;
    HttpClient::HeaderList headers;
    std::string body;
    Lines expected;
  };
  // The POST with the big body expects no Expect line, so the client has to suppress the one
  // libcurl would add. The last case shows that a caller can still send it explicitly.
  const Case cases[] = {
      {"GET", "GET", {}, "", {"Accept: application/json", "User-Agent: VellNetwork/1.0.0"}},
      {"POST", "POST", {}, bigBody, {"Accept: application/json", "User-Agent: VellNetwork/1.0.0"}},
      {"PUT", "PUT", {}, "", {"Accept: application/json", "User-Agent: VellNetwork/1.0.0"}},
      {"own accept", "GET", {{"ACCEPT", "text/plain"}}, "", {"ACCEPT: text/plain", "User-Agent: VellNetwork/1.0.0"}},
      {"own agent", "GET", {{"user-agent", "Mine/1"}, {"X-Other", "1"}}, "",
       {"user-agent: Mine/1", "Accept: application/json"}},
      {"own expect", "POST", {{"Expect", "100-continue"}}, "x",
       {"Expect: 100-continue", "Accept: application/json", "User-Agent: VellNetwork/1.0.0"}},
  };
  HttpClient client(HttpClient::Options{});
  for (const Case& c : cases) {
    HttpClient::Request request;
    request.method = c.method;
    request.url = server.Url("/");
    request.headers = c.headers;
    request.body = c.body;
    // Counting before and after shows that each call puts exactly one request on the wire, and
    // that back() is the one just sent.
    const size_t before = server.Requests().size();
    EXPECT_TRUE(Wait(client.SendRequest(std::move(request))).succeeded) << c.name;
    ASSERT_EQ(server.Requests().size(), before + 1) << c.name;
    const ScriptedHttpServer::Request seen = server.Requests().back();
    EXPECT_EQ(seen.method, c.method) << c.name;
    EXPECT_EQ(HeaderLines(seen.head, {"accept", "expect", "user-agent"}), c.expected) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
  }
}

// The lower-case "get" must reach the server unchanged, since methods are case-sensitive in HTTP.
TEST(HttpTransfer, SendsUnknownMethodsAsTheyAreWritten) {
  ScriptedHttpServer server(Answer(ScriptedHttpServer::Response(200, {}, "ok")));
  HttpClient client(HttpClient::Options{});
  for (const char* method : {"get", "DELETE", "HEAD"}) {
    HttpClient::Request request;
    request.method = method;
    request.url = server.Url("/m");
    HttpClient::Response response = Wait(client.SendRequest(std::move(request)));
    EXPECT_TRUE(response.succeeded) << method;
    // rfind with position 0 can match only at the very start, so a result of 0 means that the head
    // begins with this request line.
    EXPECT_EQ(server.Requests().back().head.rfind(std::string(method) + " /m HTTP/1.1\r\n", 0), 0u)
        << server.Requests().back().head;
    // The server scripts the same answer for each method, but a response to HEAD has no body, so
    // the client must not deliver the "ok".
    EXPECT_EQ(response.body, std::string(method) == "HEAD" ? "" : "ok") << method;
  }
}

TEST(HttpTransfer, SplitsHeaderLinesIntoLowerCaseNamesAndTrimmedValues) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nX-Mixed-Case:   spaced value \t\r\nEmpty:\r\nContent-Length: 2\r\n\r\nok";
  ScriptedHttpServer server(Answer(reply));
  HttpClient client(HttpClient::Options{});

  // Filled by reference from the callback. Wait returns before the vector is read, so the transfer
  // is over by then.
  Lines statusLines;
  HttpClient::Request request;
  request.method = "GET";
  request.url = server.Url("/");
  request.onStatusLine = [&](const std::string& line) {
    statusLines.push_back(line);
    return true;
  };
  HttpClient::Response stored = Wait(client.SendRequest(std::move(request)));
  // The callback also gets the blank line that ends the headers, and both lines keep their CRLF.
  // Header lines with a name do not pass through it.
  EXPECT_EQ(statusLines, (Lines{"HTTP/1.1 200 OK\r\n", "\r\n"}));
  // Spaces and tabs are trimmed at both ends of a value, while those inside it stay. A header
  // without a value is kept with an empty one.
  EXPECT_EQ(stored.headers, (HttpClient::HeaderList{
                                {"x-mixed-case", "spaced value"}, {"empty", ""}, {"content-length", "2"}}));

  HttpClient::HeaderList delivered;
  HttpClient::Request withCallback;
  withCallback.method = "GET";
  withCallback.url = server.Url("/");
  withCallback.onHeader = [&](const std::string& name, const std::string& value) {
    delivered.emplace_back(name, value);
    return true;
  };
  HttpClient::Response response = Wait(client.SendRequest(std::move(withCallback)));
  // A header callback takes the headers instead of the response, so the list stays empty. Both
  // routes must yield the same names, values and order.
  EXPECT_TRUE(response.headers.empty());
  EXPECT_EQ(delivered, stored.headers);
}

TEST(HttpTransfer, OddHeaderLinesAreKeptApartAndMalformedOnesFailTheTransfer) {
  {
    // A line that begins with a blank is by tradition a continuation of the one before. Here it
    // becomes an entry of its own, split at its colon, and the leading space stays in the name.
    ScriptedHttpServer server(
        Answer("HTTP/1.1 200 OK\r\nX-A: 1\r\n folded: part\r\nContent-Length: 2\r\n\r\nok"));
    HttpClient client(HttpClient::Options{});
    HttpClient::Response response = Wait(client.Get(server.Url("/"), {}));
    EXPECT_TRUE(response.succeeded) << response.error;
    EXPECT_EQ(response.body, "ok");
    EXPECT_EQ(response.headers,
              (HttpClient::HeaderList{{"x-a", "1"}, {" folded", "part"}, {"content-length", "2"}}));
  }
  {
    ScriptedHttpServer server(Answer("HTTP/1.1 200 OK\r\nX-A: 1\r\nNoColonHere\r\nContent-Length: 2\r\n\r\nok"));
    HttpClient client(HttpClient::Options{});
    HttpClient::Response response = Wait(client.Get(server.Url("/"), {}));
    EXPECT_FALSE(response.succeeded);
    EXPECT_EQ(response.curlCode, 8) << response.error;  // CURLE_WEIRD_SERVER_REPLY
    EXPECT_FALSE(response.error.empty());
    // Headers received before the bad line stay in the response even though the transfer failed.
    EXPECT_EQ(response.headers, (HttpClient::HeaderList{{"x-a", "1"}}));
  }
}

TEST(HttpTransfer, HostileHeaderLinesAreSplitWithinTheirBoundsOrFailTheTransfer) {
  // Lines libcurl lets through are split at their first colon, whatever else they hold;
  // those it refuses (NUL bytes, a line past its size limit) fail the transfer, keeping
  // the lines before them. `header` is what a kept line becomes.
  struct Case {
    const char* what;
    std::string line;
    bool kept;
    HttpClient::HeaderList::value_type header;
  };
  // The strings with an embedded NUL are built with an explicit length, since construction from a
  // plain literal would stop at the NUL. In the first one the 12 covers "X-Nul: a", the NUL, "b"
  // and the CRLF.
  const Case cases[] = {
      {"no name", ": value \r\n", true, {"", "value"}},
      {"only a colon", ":\r\n", true, {"", ""}},
      {"value of blanks", "X-Blank: \t \t\r\n", true, {"x-blank", ""}},
      {"colon in the value", "X-Url: http://a:1/ \r\n", true, {"x-url", "http://a:1/"}},
      {"inner CR", "X-Cr: a\rb\r\n", true, {"x-cr", "a\rb"}},
      {"bare LF end", "X-Lf: v\n", true, {"x-lf", "v"}},
      {"inner NUL", std::string("X-Nul: a\0b\r\n", 12), false, {}},
      {"NUL in the name", std::string("X\0Y: v\r\n", 9), false, {}},
      {"high bytes", "X-\xC3\x84: \xFF\xFE\r\n", true, {"x-\xC3\x84", "\xFF\xFE"}},
      {"large value", "X-Large: " + std::string(60000, 'v') + "\r\n", true,
       {"x-large", std::string(60000, 'v')}},
      {"huge value", "X-Huge: " + std::string(400000, 'v') + "\r\n", false, {}},
  };
  HttpClient client(HttpClient::Options{});
  for (const Case& c : cases) {
    // The line under test sits between two ordinary headers. A split that ran past its bounds
    // would damage one of them, and the comparison of the whole list would show it.
    ScriptedHttpServer server(
        Answer("HTTP/1.1 200 OK\r\nX-A: 1\r\n" + c.line + "Content-Length: 2\r\n\r\nok"));
    HttpClient::Response response = Wait(client.Get(server.Url("/"), {}));
    if (c.kept) {
      EXPECT_TRUE(response.succeeded) << c.what << ": " << response.error;
      EXPECT_EQ(response.headers,
                (HttpClient::HeaderList{{"x-a", "1"}, c.header, {"content-length", "2"}}))
          << c.what;
    } else {
      EXPECT_FALSE(response.succeeded) << c.what;
      // Any non-zero code will do here, because the case is about refusing the line and not about
      // which error libcurl picks.
      EXPECT_NE(response.curlCode, 0) << c.what;
      EXPECT_EQ(response.headers, (HttpClient::HeaderList{{"x-a", "1"}})) << c.what;
    }
  }
}

// The code depends on the callback that refused. Status line, header and data end in 23
// (CURLE_WRITE_ERROR); progress and socket end in 42 (CURLE_ABORTED_BY_CALLBACK).
TEST(HttpTransfer, CallbacksThatReturnFalseAbortTheTransfer) {
  ScriptedHttpServer server(Answer(ScriptedHttpServer::Response(200, {"X-A: 1"}, "body")));
  HttpClient client(HttpClient::Options{});
  struct Case {
    const char* name;
    std::function<void(HttpClient::Request&)> configure;
    int curlCode;
  };
  const Case cases[] = {
      {"status line", [](auto& r) { r.onStatusLine = [](const std::string&) { return false; }; }, 23},
      {"header", [](auto& r) { r.onHeader = [](const std::string&, const std::string&) { return false; }; }, 23},
      {"data", [](auto& r) { r.onData = [](const char*, size_t, bool&) { return false; }; }, 23},
      {"progress", [](auto& r) { r.onProgress = [](int64_t, int64_t, int64_t, int64_t) { return false; }; }, 42},
      {"socket", [](auto& r) { r.onSocketOption = [](HttpClient::SocketHandle) { return false; }; }, 42},
  };
  for (const Case& c : cases) {
    HttpClient::Request request;
    request.method = "GET";
    request.url = server.Url("/");
    // Installs the single callback of this case, so nothing else can have aborted the transfer.
    c.configure(request);
    HttpClient::Response response = Wait(client.SendRequest(std::move(request)));
    EXPECT_FALSE(response.succeeded) << c.name;
    EXPECT_EQ(response.curlCode, c.curlCode) << c.name << ": " << response.error;
    EXPECT_FALSE(response.error.empty()) << c.name;
  }
}

TEST(HttpTransfer, ReservesTheAnnouncedBodyOnlyUpToABound) {
  struct Case {
    const char* announced;
    bool reservesAll;
  };
  // The second length is 2 to the power of 40, one tebibyte. Reserving whatever a server announces
  // would let one header line exhaust the memory.
  for (const Case& c : {Case{"1000", true}, Case{"1099511627776", false}}) {
    ScriptedHttpServer server(
        Answer(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.announced + "\r\n\r\n0123456789",
               ScriptedHttpServer::Reply::After::kStall));
    HttpClient client(HttpClient::Options{});
    // The server sends 10 of the announced bytes and then stalls, so the transfer can end only by
    // cancelling. The cancelled response still holds the part that arrived.
    HttpClient::Response response = Testing::CancelAfterBytes(client, server.Url("/"), 10);
    EXPECT_EQ(response.body, "0123456789") << c.announced;
    if (c.reservesAll) {
      // Only 10 bytes are stored, so a capacity of 1000 must come from the announced length.
      EXPECT_GE(response.body.capacity(), 1000u);
    } else {
      // The reservation may reach at most 16 MiB, however much is announced.
      EXPECT_LE(response.body.capacity(), 16u * 1024 * 1024);
    }
  }
}

// Covers two bodies whose final size no Content-Length gives away, so the limit has to be enforced
// while the data arrives.
TEST(HttpTransfer, BodiesHeldInMemoryEndAtTheirLimitCountedAfterDecoding) {
  constexpr size_t kLimit = 64 * 1024;
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are written in hex: 1000 stands for 4096 bytes. 64 pieces make 262144 bytes, four
  // times the limit.
  for (int piece = 0; piece < 64; ++piece) chunked += "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  // A megabyte of zeros shrinks to about a kilobyte.
  const std::string zeros(1 << 20, '\0');
  std::string gzip(16 * 1024, '\0');
  // Goes in as the room in the buffer and comes back as the compressed length, which the resize
  // below uses to cut off the unused rest.
  uint32_t gzipLength = static_cast<uint32_t>(gzip.size());
  ASSERT_EQ(Compression::GzipCompress(reinterpret_cast<uint8_t*>(gzip.data()), &gzipLength,
                                      reinterpret_cast<const uint8_t*>(zeros.data()),
                                      static_cast<uint32_t>(zeros.size()), 9),
            Compression::kGzipOk);
  gzip.resize(gzipLength);
  struct Case {
    const char* name;
    std::string reply;
    bool succeeds;
  };
  // The compressed reply fits in 16 KiB and would pass if wire bytes were counted. Decoded, it is
  // 1048576 bytes, 16 times the limit. The last case has exactly 65536 bytes and must pass, so the
  // limit is inclusive.
  const Case cases[] = {
      {"chunked past the limit", chunked, false},
      {"compressed past the limit",
       ScriptedHttpServer::Response(200, {"Content-Encoding: gzip"}, gzip), false},
      {"exactly the limit", ScriptedHttpServer::Response(200, {}, std::string(kLimit, 'x')), true},
  };
  HttpClient client(HttpClient::Options{});
  for (const Case& c : cases) {
    ScriptedHttpServer server(Answer(c.reply));
    HttpClient::Request request;
    request.method = "GET";
    request.url = server.Url("/");
    request.maxBodyBytes = kLimit;
    HttpClient::Response response = Wait(client.SendRequest(std::move(request)));
    EXPECT_EQ(response.succeeded, c.succeeds) << c.name << ": " << response.error;
    if (c.succeeds) {
      EXPECT_EQ(response.body.size(), kLimit) << c.name;
    } else {
      EXPECT_EQ(response.error, "Response body larger than 65536 bytes") << c.name;
      // What had arrived before the limit was hit is dropped, so a caller cannot mistake a cut-off
      // body for a whole one.
      EXPECT_TRUE(response.body.empty()) << c.name;
    }
  }
}

TEST(HttpTransfer, UploadsFromTheReadCallbackAndFromAFile) {
  ScriptedHttpServer server(Answer(ScriptedHttpServer::Response(201, {}, "")));
  HttpClient client(HttpClient::Options{});

  int calls = 0;
  HttpClient::Request streamed;
  streamed.method = "PUT";
  streamed.url = server.Url("/streamed");
  // size comes in as the room in the buffer and goes out as the number of bytes written. Clearing
  // more ends the upload with this piece, so the callback runs once.
  streamed.onRead = [&](char* buffer, size_t& size, bool& more) {
    ++calls;
    EXPECT_GE(size, 5u);
    std::memcpy(buffer, "piece", 5);
    size = 5;
    more = false;
    return true;
  };
  // Set to show which source wins: with a read callback present, the server must see "piece" and
  // nothing of this.
  streamed.body = "ignored";
  HttpClient::Response response = Wait(client.SendRequest(std::move(streamed)));
  EXPECT_TRUE(response.succeeded) << response.error;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(server.Requests().back().body, "piece");

  Testing::ScopedTemporaryFolder folder("vell-http-upload");
  const std::string path = folder.Path("upload");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the request reads it.
  std::ofstream(path, std::ios::binary) << "file content";
  HttpClient::Request fromFile;
  fromFile.method = "POST";
  fromFile.url = server.Url("/file");
  fromFile.uploadFilePath = path;
  EXPECT_TRUE(Wait(client.SendRequest(std::move(fromFile))).succeeded);
  // An upload from a file must keep the caller's method and not turn into a PUT.
  EXPECT_EQ(server.Requests().back().method, "POST");
  EXPECT_EQ(server.Requests().back().body, "file content");
}

// The upload file is opened before anything else happens: no download file is created and the
// server is never contacted.
TEST(HttpTransfer, AMissingUploadFileFailsAtOnceAndLeavesNoDownloadFile) {
  ScriptedHttpServer server(Answer(ScriptedHttpServer::Response(200, {}, "")));
  HttpClient client(HttpClient::Options{});
  Testing::ScopedTemporaryFolder folder("vell-http-upload");
  const std::string download = folder.Path("download-never");
  HttpClient::Request request;
  request.method = "PUT";
  request.url = server.Url("/");
  request.uploadFilePath = folder.Path("does-not-exist");
  request.downloadFilePath = download;
  HttpClient::Response response = Wait(client.SendRequest(std::move(request)));
  EXPECT_FALSE(response.succeeded);
  // No transfer ran, so there is neither a curl code nor a status. succeeded and the error text
  // are all that tells the caller.
  EXPECT_EQ(response.curlCode, 0);
  EXPECT_EQ(response.statusCode, 0);
  EXPECT_EQ(response.error, "Error opening upload file: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(download));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpTransfer, OnCompleteTakesTheResponseAndTheFutureGetsAnEmptyOne) {
  ScriptedHttpServer server(Answer(ScriptedHttpServer::Response(200, {}, "full")));
  HttpClient client(HttpClient::Options{});
  // Carries the response out of the callback. It lives in the test's scope because the callback
  // refers to it until it has run.
  std::promise<HttpClient::Response> delivered;
  HttpClient::Request request;
  request.method = "GET";
  request.url = server.Url("/");
  request.onComplete = [&](HttpClient::Response&& response) { delivered.set_value(std::move(response)); };
  // The future still becomes ready when a completion callback is set, so waiting on it works, but
  // it must not be used for the result.
  HttpClient::Response empty = Wait(client.SendRequest(std::move(request)));
  HttpClient::Response full = delivered.get_future().get();
  EXPECT_TRUE(full.succeeded);
  EXPECT_EQ(full.body, "full");
  // The response was moved to the callback, so the future's one reads as failed even though the
  // request succeeded.
  EXPECT_FALSE(empty.succeeded);
  EXPECT_TRUE(empty.body.empty() && empty.headers.empty());
}

TEST(HttpTransfer, APausedTransferStaysPausedUntilCancelled) {
  ScriptedHttpServer server(Answer(ScriptedHttpServer::Response(200, {}, "data")));
  HttpClient client(HttpClient::Options{});
  Testing::ScopedTemporaryFolder folder("vell-http-paused");
  struct Case {
    const char* name;
    bool startPaused;
    bool toFile;
    // How often onData may run: once when the callback itself pauses, never when the request
    // starts paused.
    int pieces;
  };
  for (const Case& c : {Case{"paused by onData", false, false, 1}, Case{"started paused", true, false, 0},
                        Case{"file started paused", true, true, 0}}) {
    // Atomic, because onData runs on the client's thread while this one waits.
    std::atomic<int> pieces{0};
    const std::string path = folder.Path("paused-download");
    HttpClient::Request request;
    request.method = "GET";
    request.url = server.Url("/");
    request.startPaused = c.startPaused;
    if (c.toFile) request.downloadFilePath = path;
    request.onData = [&](const char*, size_t, bool& pause) {
      ++pieces;
      // Pausing is separate from aborting: the callback returns true, so the transfer stays alive
      // but delivers nothing more.
      pause = true;
      return true;
    };
    HttpClient::RequestHandle handle = client.SendRequest(std::move(request));
    // The reply is small and local, so still waiting after half a second means that the transfer
    // is held and not just slow.
    EXPECT_EQ(handle.response.wait_for(500ms), std::future_status::timeout) << c.name;
    if (c.toFile) {
      // The file already exists while paused, since file_size would throw for a missing one, but
      // nothing has been written to it.
      EXPECT_EQ(std::filesystem::file_size(path), 0u) << c.name;
    }
    // Cancelling has to work on a paused transfer too; otherwise the future would never become
    // ready.
    client.CancelRequest(handle.id);
    EXPECT_TRUE(Wait(std::move(handle)).cancelled) << c.name;
    EXPECT_EQ(pieces, c.pieces) << c.name;
    // Cancelling removes the empty download file. In the cases without a file, none may appear
    // either.
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
  }
}

TEST(HttpTransfer, ResolveEntriesNameTheAddressOfAHost) {
  ScriptedHttpServer server(Answer(ScriptedHttpServer::Response(200, {}, "resolved")));
  const std::string port = std::to_string(server.Port());
  HttpClient::Options options;
  // An entry has libcurl's form host:port:address. Names under .invalid are reserved and never
  // resolve in DNS, so the request can succeed only through this entry.
  options.resolveEntries = {"vell-client.invalid:" + port + ":127.0.0.1"};
  HttpClient client(options);
  HttpClient::Response response = Wait(client.Get("http://vell-client.invalid:" + port + "/", {}));
  EXPECT_TRUE(response.succeeded) << response.error;
  EXPECT_EQ(response.body, "resolved");
  // The entry changes where the client connects, not what it asks for: the Host header keeps the
  // name from the URL.
  EXPECT_NE(server.Requests().back().head.find("Host: vell-client.invalid:" + port), std::string::npos);
}

TEST(HttpTransfer, SpeaksOnlyHttpAndEndsRedirectLoops) {
  ScriptedHttpServer plain(Answer(ScriptedHttpServer::Response(200, {}, "plain")));
  const std::string port = std::to_string(plain.Port());
  // Every request is sent back to where it came from, for ever.
  ScriptedHttpServer looping([](const ScriptedHttpServer::Request& request) {
    ScriptedHttpServer::Reply reply;
    reply.bytes = ScriptedHttpServer::Response(302, {"Location: " + request.target}, "");
    return reply;
  });
  // A redirect must not lead out of HTTP either, so this server points to a dict URL on the port
  // of the plain one.
  ScriptedHttpServer elsewhere(
      Answer(ScriptedHttpServer::Response(302, {"Location: dict://127.0.0.1:" + port + "/d"}, "")));
  HttpClient client(HttpClient::Options{});
  struct Case {
    std::string url;
    int curlCode;
  };
  // The dict and gopher URLs name a port where a server really listens. A client that spoke those
  // protocols would therefore leave a request in plain, which is checked to be empty below.
  const Case cases[] = {
      {"file:///etc/hostname", 1},  // CURLE_UNSUPPORTED_PROTOCOL
      {"dict://127.0.0.1:" + port + "/d:word", 1},
      {"gopher://127.0.0.1:" + port + "/_GET%20/%20HTTP/1.0%0D%0A%0D%0A", 1},
      {elsewhere.Url("/to-dict"), 1},
      {looping.Url("/again"), 47},  // CURLE_TOO_MANY_REDIRECTS
  };
  for (const Case& c : cases) {
    HttpClient::Request request;
    request.method = "GET";
    request.url = c.url;
    request.timeoutSeconds = 10;  // far beyond what 31 local requests take
    HttpClient::Response response = Wait(client.SendRequest(std::move(request)));
    EXPECT_FALSE(response.succeeded) << c.url;
    EXPECT_EQ(response.curlCode, c.curlCode) << c.url << ": " << response.error;
    EXPECT_TRUE(response.body.empty()) << c.url;
  }
  // The streamed head is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(plain.Requests().empty()) << plain.Requests().front().head;
  // The one request is the one that got the redirect; the hop to dict was refused by the client
  // with code 1.
  EXPECT_EQ(elsewhere.Requests().size(), 1u);
  EXPECT_EQ(looping.Requests().size(), 31u) << "the first request and 30 redirects";
}

TEST(HttpTransfer, InformationalCallbacksSeeTheTransfer) {
  ScriptedHttpServer server(Answer(ScriptedHttpServer::Response(200, {}, std::string(5000, 'x'))));
  HttpClient client(HttpClient::Options{});
  std::vector<std::string> debugLines;
  int64_t lastTotal = 0;
  int64_t lastReceived = 0;
  int sockets = 0;
  HttpClient::Request request;
  request.method = "GET";
  request.url = server.Url("/");
  request.onDebugText = [&](const std::string& text) { debugLines.push_back(text); };
  // The first two values are the expected size and the bytes received so far. Each call overwrites
  // the last, so the final values show the state at the end.
  request.onProgress = [&](int64_t total, int64_t received, int64_t, int64_t) {
    lastTotal = total;
    lastReceived = received;
    return true;
  };
  request.onSocketOption = [&](HttpClient::SocketHandle socket) {
    // Adds 1 for a valid descriptor and 0 for a negative one, so the total counts usable sockets
    // and not mere calls.
    sockets += socket >= 0;
    return true;
  };
  HttpClient::Response response = Wait(client.SendRequest(std::move(request)));
  EXPECT_TRUE(response.succeeded);
  EXPECT_FALSE(debugLines.empty());
  // The last report has to cover the whole body: 5000 of 5000 bytes.
  EXPECT_EQ(lastTotal, 5000);
  EXPECT_EQ(lastReceived, 5000);
  // One request opens one connection, so the socket callback runs once.
  EXPECT_EQ(sockets, 1);
}

}  // namespace
}  // namespace Vell
