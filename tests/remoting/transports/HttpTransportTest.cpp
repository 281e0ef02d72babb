/*
 * Runs the HTTP transport in a real server and checks what it writes to raw requests sent over
 * sockets. A test adjusts the settings, calls StartHttp and then sends requests; port_ is read
 * after that call. Exchange serves for a single request and reply, while tests that send in
 * pieces, pipeline or watch whether a connection stays open hold an HttpTestClient. ErrorOf and
 * Inflate turn error bodies and compressed bodies into text that can be compared.
 */
#include "remoting/transports/HttpTransport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "binding/Json.h"
#include "binding/MessagePack.h"
#include "tests/remoting/transports/TransportServer.h"

namespace Vell {
namespace {

using Testing::HttpReply;
using Testing::HttpTestClient;

// The error body's three members, as "status code message".
std::string ErrorOf(const HttpReply& reply) {
  BindingResult body = Json::Parse(reply.body);
  // The raw body goes into the result, so a failed comparison shows what came instead of an error
  // body.
  if (!body.Succeeded()) return "unreadable body: " + reply.body;
  return std::to_string(body.Find("httpStatus").GetInteger(0)) + " " + body.Find("errorCode").ToString() + " " +
         body.Find("message").ToString();
}

// windowBits selects the framing zlib expects: 31 for gzip, 15 for a zlib header and -15 for
// deflate data without a header. A reply in another framing fails to decode, so the argument is
// itself a check.
std::string Inflate(const std::string& bytes, int windowBits) {
  z_stream stream = {};
  inflateInit2(&stream, windowBits);
  // One call must hold the whole output, so the buffer of 1 MiB is the limit for what a test can
  // decode.
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  // Anything but a complete stream gives an empty text, so truncated or damaged data can't pass
  // for a shorter body.
  out.resize(result == Z_STREAM_END ? stream.total_out : 0);
  inflateEnd(&stream);
  return out;
}

class HttpTransportTest : public Testing::TransportServerTest {};

TEST_F(HttpTransportTest, RequestsReachFunctionsByRouteAndByNameWithTheStatusTheirResultCalls) {
  StartHttp();
  // The rows show that names match in any case, that a plus sign in the query means a space, that
  // a whole URL and a slash at the end are accepted, and that an unfamiliar method such as BREW
  // still reaches Echo. A known route with the wrong method gives 405, not 404.
  const struct {
    std::string request;
    int status;
    std::string expected;  // the body, or the error body as "status code message"
  } cases[] = {
      {Request("GET", "/Echo?text=hi"), 200, "\"hi\""},
      {Request("GET", "/echo?text=two+words"), 200, "\"two words\""},
      {Request("GET", "/items/7?extra=x"), 200, "\"7+x\""},
      {Request("GET", "http://127.0.0.1:" + std::to_string(port_) + "/Echo/?text=abs"), 200, "\"abs\""},
      {Request("BREW", "/Echo?text=tea"), 200, "\"tea\""},
      {Request("PUT", "/things/3"), 201, "\"put 3\""},
      {Request("GET", "/Nothing"), 204, ""},
      {Request("GET", "/StartJob"), 202, "77"},
      {Request("GET", "/a/b"), 404, "404 RESOURCE_NOT_FOUND Invalid URI format"},
      {Request("GET", "/"), 404, "404 RESOURCE_NOT_FOUND Invalid function"},
      {Request("GET", "/Nope"), 404, "404 RESOURCE_NOT_FOUND Invalid function"},
      {Request("POST", "/items/7"), 405, "405 WRONG_METHOD Wrong HTTP method for this URI"},
      {Request("GET", "/Missing"), 404, "404 RPC_ERROR No such thing"},
      {Request("GET", "/Fail"), 400, "400 RPC_ERROR Broken"},
      {Request("GET", "/Add?a=1&b=x"), 400, ""},
  };
  for (const auto& c : cases) {
    const HttpReply reply = Exchange(c.request);
    ASSERT_TRUE(reply.complete) << c.request;
    EXPECT_EQ(reply.status, c.status) << c.request;
    // An empty expectation on an error means that the status alone is checked, as for Add with a
    // value that is no number. On a success it is compared, as the 204 needs.
    if (c.status >= 400 && !c.expected.empty()) {
      EXPECT_EQ(ErrorOf(reply), c.expected) << c.request;
    } else if (c.status < 400) {
      EXPECT_EQ(reply.body, c.expected) << c.request;
    }
  }
  const HttpReply empty = Exchange(Request("GET", "/Nothing"));
  // Even the 204 states a length and a type.
  EXPECT_EQ(empty.Header("content-length"), "0");
  EXPECT_EQ(empty.Header("content-type"), "application/json");
  // OPTIONS is listed beside the route's own method because the transport answers preflights
  // itself.
  EXPECT_EQ(Exchange(Request("POST", "/items/7")).Header("allow"), "GET, OPTIONS");
  // The location ends in the same job number, 77, that the 202 carries as its body.
  EXPECT_EQ(Exchange(Request("GET", "/StartJob")).Header("location"), "https://127.0.0.1:1/async/v1/status/77");
  // A failed call keeps its value's other members beside the error body.
  BindingResult failed = Json::Parse(Exchange(Request("GET", "/Fail")).body);
  EXPECT_TRUE(failed.Find("implementationDetails").IsStructure());

  // The second argument tells the client that no body follows; otherwise it would wait for the 4
  // bytes that the header announces, "hi" with its quotes.
  const HttpReply head = Exchange(Request("HEAD", "/Echo?text=hi"), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "4");
}

TEST_F(HttpTransportTest, ABasePathScopesEveryRoute) {
  HttpTransportSettings settings = PlainHttp();
  // Given without slashes, and still matched as /api/ below.
  settings.basePath = "api";
  StartHttp(settings);
  EXPECT_EQ(Exchange(Request("GET", "/api/Echo?text=in")).body, "\"in\"");
  // The base path alone names no function and is refused with the same error as a path outside it.
  for (const char* target : {"/other/Echo", "/api/", "/Echo"}) {
    EXPECT_EQ(ErrorOf(Exchange(Request("GET", target))),
              "404 SERVER_ENDPOINT_NOT_FOUND Request URI is not within base URI")
        << target;
  }
}

TEST_F(HttpTransportTest, ReadingErrorsAnswerWithTheirStatusAndEndTheConnectionWhenTheyMust) {
  HttpTransportSettings settings = PlainHttp();
  settings.maxBodySize = 1024;
  StartHttp(settings);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // The limit of 1024 meets chunks in two ways. The size 401 is hexadecimal for 1025, so that
  // chunk is refused as invalid from its size line. Two chunks of 200, which is 512 bytes each,
  // fill the limit exactly, and the single byte after them gives 413 instead.
  const struct {
    std::string request;
    std::string error;  // "status code message"
    bool closes;
  } cases[] = {
      {"GET  /Echo HTTP/1.1\r\n" + host + "\r\n", "400 BAD_REQUEST_HEADERS Invalid request line", true},
      {"GET /Echo HTTP/2.0\r\n" + host + "\r\n", "400 BAD_REQUEST_HEADERS Invalid request line", true},
      {"GET /Echo HTTP/1.1\r\n" + host + "No colon here\r\n\r\n", "400 BAD_REQUEST_HEADERS Invalid headers", true},
      {Request("POST", "/body", "Content-Length: 12abc\r\n"), "413 BAD_REQUEST_HEADERS Content length not found", true},
      {Request("POST", "/body", "Content-Length: 1025\r\n"), "413 BAD_REQUEST_HEADERS Content length is too large",
       true},
      {Request("POST", "/body", "Transfer-Encoding: gzip\r\n"), "501 BAD_REQUEST_HEADERS Unsupported transfer encoding",
       true},
      {Request("GET", "/Echo?text=a", "Expect: fancy\r\n"), "417 BAD_REQUEST_HEADERS Unsupported Expect header value",
       false},
      // Two framings: whichever this server picked, a proxy in front may have picked the other.
      {Request("POST", "/body", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       "400 BAD_REQUEST_HEADERS Content-Length and Transfer-Encoding together", true},
      {Request("POST", "/body", "Transfer-Encoding: identity\r\nContent-Length: 0\r\n"),
       "400 BAD_REQUEST_HEADERS Content-Length and Transfer-Encoding together", true},
      {Request("POST", "/body", "Transfer-Encoding: chunked\r\n", "3\r\nabcX\r\n"),
       "400 BAD_REQUEST_BODY Invalid chunked body", true},
      {Request("POST", "/body", "Transfer-Encoding: chunked\r\n", "401\r\n"), "400 BAD_REQUEST_BODY Invalid chunked body",
       true},
      {Request("POST", "/body", "Transfer-Encoding: chunked\r\n",
               "200\r\n" + std::string(512, 'a') + "\r\n200\r\n" + std::string(512, 'a') + "\r\n1\r\na\r\n0\r\n\r\n"),
       "413 BAD_REQUEST_HEADERS Content length is too large", true},
      {"GET /Echo HTTP/1.1\r\n\r\n", "400 BAD_REQUEST_HEADERS Missing Host header", true},
      {"GET /Echo HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) + "\r\n\r\n",
       "403 HOST_NOT_ALLOWED Host not served here", true},
      {"GET http://evil.example/Echo HTTP/1.1\r\n" + host + "\r\n", "403 HOST_NOT_ALLOWED Host not served here", true},
      {Request("GET", "/Echo?text=a", "Origin: https://evil.example\r\n"), "403 ORIGIN_NOT_ALLOWED Origin not allowed",
       true},
      // Refused before the body was read: its body would be taken for the next request.
      {Request("POST", "/Nope", "Content-Length: 3\r\n", "abc"), "404 RESOURCE_NOT_FOUND Invalid function", true},
  };
  for (const auto& c : cases) {
    // A new connection for each row, since nearly all of them end theirs.
    HttpTestClient client(port_);
    client.Send(c.request);
    const HttpReply reply = client.Read();
    EXPECT_EQ(ErrorOf(reply), c.error) << c.request;
    if (c.closes) {
      EXPECT_TRUE(client.WaitClosed()) << c.request;
      } else {
      // The unsupported Expect value is the one row that stays open: its request has no body, so
      // the next one starts at a known place. A second request proves that the connection is still
      // usable.
      client.Send(Request("GET", "/Echo?text=still"));
      EXPECT_EQ(client.Read().body, "\"still\"") << c.request;
    }
  }
  // The server's own origin and an HTTP/1.0 request without Host are served.
  EXPECT_EQ(Exchange(Request("GET", "/Echo?text=o", "Origin: http://localhost:" + std::to_string(port_) + "\r\n")).status,
            200);
  // The method is in lower case here and is accepted as well.
  EXPECT_EQ(Exchange("get /Echo?text=old HTTP/1.0\r\n\r\n").body, "\"old\"");
}

TEST_F(HttpTransportTest, HeadsAndBodiesAtAndJustPastTheirLimits) {
  HttpTransportSettings settings = PlainHttp();
  settings.maxBodySize = 1024;
  StartHttp(settings);
  // A body of exactly the limit is read whole.
  const std::string json = "\"" + std::string(1022, 'b') + "\"";
  // 1022 letters and two quotes make exactly the 1024 bytes allowed.
  const HttpReply full = Exchange(
      Request("POST", "/body?tag=t", "Content-Type: application/json\r\nContent-Length: 1024\r\n", json));
  EXPECT_EQ(full.status, 200);
  EXPECT_NE(full.body.find(std::string(1022, 'b')), std::string::npos);

  // A head of 16383 bytes without its blank line is refused; one byte less waits.
  const std::string start = "GET /Echo HTTP/1.1\r\nX-Fill: ";
  HttpTestClient waiting(port_);
  // Fills up to one byte below kMaxHeadSize, counting what start already holds, so the single byte
  // sent next reaches the limit.
  waiting.Send(start + std::string(HttpTransport::kMaxHeadSize - 1 - start.size(), 'f'));
  // Silence shows that the server is still waiting for the rest of the head and has not refused it
  // early.
  EXPECT_TRUE(waiting.Quiet(200));
  waiting.Send("f");
  EXPECT_EQ(ErrorOf(waiting.Read()), "400 BAD_REQUEST_HEADERS Couldn't find end of request headers");
  EXPECT_TRUE(waiting.WaitClosed());
}

TEST_F(HttpTransportTest, ContinueIsSentOnceAndBodiesArriveInPieces) {
  StartHttp();
  HttpTestClient client(port_);
  // Sends the head alone and holds the body back until the interim reply has come, as a client
  // with this header does.
  client.Send(Request("POST", "/body?tag=c", "Expect: 100-continue\r\nContent-Type: application/json\r\nContent-Length: 9\r\n"));
  const HttpReply go = client.Read();
  EXPECT_EQ(go.status, 100);
  EXPECT_EQ(go.reason, "Continue");
  // The pieces are 5, 2 and 2 bytes, together the 9 announced. The last two are blanks after the
  // JSON value, so the request is complete only with them, and they must not disturb the parsing.
  client.Send("{\"a\":");
  EXPECT_TRUE(client.Quiet(100)) << "no second 100 Continue";
  client.Send("1}");
  client.Send("  ");
  const HttpReply reply = client.Read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"tag":"c","value":{"a":1}})");
}

TEST_F(HttpTransportTest, PipelinedRequestsRunOneAtATimeAndAreAnsweredInOrder) {
  StartHttp();
  HttpTestClient client(port_);
  std::string requests;
  for (int i = 0; i < 4; ++i) requests += Request("GET", "/Slow?text=" + std::to_string(i));
  // All four go out in one send, so the later ones are already waiting while the first runs.
  client.Send(requests);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client.Read().body, "\"" + std::to_string(i) + "\"");
  // Replies in order would not rule out calls that overlap and are sorted afterwards; the highest
  // number running at once does.
  EXPECT_EQ(maxRunning_.load(), 1);
}

TEST_F(HttpTransportTest, RepliesTakeTheFormatAcceptNames) {
  StartHttp();
  // At equal weights JSON wins even when YAML is named first, but a higher weight for YAML decides
  // for it. The 406 row still has a JSON type, since the error body needs some format the server
  // can write.
  const struct {
    const char* accept;
    int status;
    const char* contentType;
  } cases[] = {
      {nullptr, 200, "application/json"},
      {"text/html", 406, "application/json"},
      {"application/x-msgpack, application/json;q=0.9", 200, "application/x-msgpack"},
      {"*/*", 200, "application/json"},
      {"text/*", 200, "application/x-yaml"},
      {"application/x-yaml, application/json", 200, "application/json"},
      {"application/json;q=0.2, application/x-yaml;q=0.8", 200, "application/x-yaml"},
  };
  for (const auto& c : cases) {
    const std::string header = c.accept == nullptr ? "" : std::string("Accept: ") + c.accept + "\r\n";
    const HttpReply reply = Exchange(Request("GET", "/Echo?text=hi", header));
    EXPECT_EQ(reply.status, c.status) << header;
    EXPECT_EQ(reply.Header("content-type"), c.contentType) << header;
  }
  // In MessagePack the byte a2 starts a string of two bytes, so the body is "hi" without quotes.
  EXPECT_EQ(Exchange(Request("GET", "/Echo?text=hi", "Accept: application/x-msgpack\r\n")).body, "\xa2hi");
  EXPECT_EQ(ErrorOf(Exchange(Request("GET", "/Echo?text=hi", "Accept: text/html\r\n"))),
            "406 BAD_RESPONSE_FORMAT Unsupported response format");
}

TEST_F(HttpTransportTest, BasicCredentialsSplitAtTheFirstColonAndRefusalsCarryTheChallenge) {
  StartHttp(PlainHttp(), AliceOnly());
  // Builds the header line from plain credentials. In alice:se:cret the user is alice and the
  // password se:cret, as the split is at the first colon.
  auto basic = [](const std::string& scheme, const std::string& credentials) {
    return "Authorization: " + scheme + " " + Text::Base64Encode(credentials.data(), credentials.size()) + "\r\n";
  };
  const struct {
    std::string header;
    int status;
  } cases[] = {
      {"", 401},
      {basic("Basic", "alice:se:cret"), 200},
      {basic("basic", "alice:se:cret"), 200},
      {basic("Basic", "alice:wrong"), 401},
      {basic("Bearer", "alice:se:cret"), 401},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh connection, because one that has authenticated would let a later row
    // through.
    HttpTestClient client(port_);
    client.Send(Request("GET", "/Echo?text=x", c.header));
    const HttpReply reply = client.Read();
    EXPECT_EQ(reply.status, c.status) << c.header;
    if (c.status == 401) {
      EXPECT_EQ(reply.Header("www-authenticate"), "Basic realm=\"VellRemoting\"");
      EXPECT_EQ(reply.Header("connection"), "close");
      EXPECT_EQ(ErrorOf(reply), "401 CREDENTIALS_INVALID Invalid username or password");
      EXPECT_TRUE(client.WaitClosed()) << "a refused connection is not kept: " << c.header;
    } else {
      // The counterpart to the refusals: after a success the connection remains open and silent.
      EXPECT_TRUE(client.Quiet(100)) << c.header;
    }
  }
  // A connection that authenticated stays so; preflights need no credentials.
  HttpTestClient client(port_);
  // The second request carries no credentials and is accepted because of the first one on the same
  // connection.
  client.Send(Request("GET", "/Echo?text=1", basic("Basic", "alice:se:cret")) + Request("GET", "/Echo?text=2"));
  EXPECT_EQ(client.Read().status, 200);
  EXPECT_EQ(client.Read().status, 200);
  // Sent without credentials although the server asks for them, and answered with 204 instead of
  // 401.
  EXPECT_EQ(Exchange(Request("OPTIONS", "/items/1")).status, 204);

  // Credentials a connection has proven are not hashed again; other ones are checked.
  HttpTestClient keptAlive(port_);
  // Earlier requests in this test have already been counted, so the checks below use the
  // difference from here.
  const int before = crypto_.hashes.load();
  for (int i = 0; i < 3; ++i) {
    keptAlive.Send(Request("GET", "/Echo?text=again", basic("Basic", "alice:se:cret")));
    EXPECT_EQ(keptAlive.Read().status, 200);
  }
  // Three requests with the same credentials cost a single hash.
  EXPECT_EQ(crypto_.hashes.load() - before, 1);
  // A connection already proven gets no credit for a different password: it is hashed, which makes
  // the count 2, then refused, and the connection ends.
  keptAlive.Send(Request("GET", "/Echo?text=again", basic("Basic", "alice:other")));
  EXPECT_EQ(keptAlive.Read().status, 401);
  EXPECT_EQ(crypto_.hashes.load() - before, 2);
  EXPECT_TRUE(keptAlive.WaitClosed());
}

TEST_F(HttpTransportTest, RepliesAreCompressedWhenLargeAndAskedFor) {
  HttpTransportSettings settings = PlainHttp();
  settings.compressionLevel = 6;
  StartHttp(settings);
  const std::string big = "\"" + std::string(2000, 'x') + "\"";
  // A lower weight for gzip gives way to deflate, and the old browser named in the third row gets
  // deflate without the zlib header. A star does not count as asking for gzip, and identity named
  // first at equal weight keeps the reply plain. The 1000 row, 1002 bytes with its quotes, is too
  // small to be compressed.
  const struct {
    const char* headers;
    uint32_t size;
    const char* coding;
    int windowBits;
  } cases[] = {
      {"Accept-Encoding: gzip, deflate\r\n", 2000, "gzip", 31},
      {"Accept-Encoding: gzip;q=0.5, deflate\r\n", 2000, "deflate", 15},
      {"Accept-Encoding: deflate\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0)\r\n", 2000, "deflate", -15},
      {"Accept-Encoding: gzip\r\n", 2000, "gzip", 31},
      {"Accept-Encoding: *\r\n", 2000, "", 0},
      {"Accept-Encoding: identity, gzip\r\n", 2000, "", 0},
      {"Accept-Encoding: gzip\r\n", 1000, "", 0},
      {"", 2000, "", 0},
  };
  for (const auto& c : cases) {
    const HttpReply reply = Exchange(Request("GET", "/Big?size=" + std::to_string(c.size), c.headers));
    ASSERT_EQ(reply.status, 200) << c.headers;
    EXPECT_EQ(reply.Header("content-encoding"), c.coding) << c.headers;
    // The length must be that of the bytes sent, after compression, or the client would wait for
    // more or cut the reply short.
    EXPECT_EQ(reply.Header("content-length"), std::to_string(reply.body.size()));
    const std::string plain = c.coding[0] == '\0' ? reply.body : Inflate(reply.body, c.windowBits);
    // The two extra bytes are the quotes around the JSON string.
    EXPECT_EQ(plain.size(), c.size + 2u) << c.headers;
  }
  // HEAD gets the uncompressed length and no coding.
  const HttpReply head = Exchange(Request("HEAD", "/Big?size=2000", "Accept-Encoding: gzip\r\n"), true);
  // 2000 letters and two quotes, the length of the plain body, although the request accepts gzip.
  EXPECT_EQ(head.Header("content-length"), "2002");
  EXPECT_FALSE(head.Has("content-encoding"));
  // A streamed reply is compressed piece by piece.
  const HttpReply streamed = Exchange(Request("GET", "/Streamed?size=40000&fail=false", "Accept-Encoding: gzip\r\n"));
  EXPECT_EQ(streamed.Header("content-encoding"), "gzip");
  // The pieces must form one single gzip stream across the chunks, since Inflate stops at the
  // first end it meets and would return too little.
  EXPECT_EQ(Inflate(streamed.body, 31), std::string(40000, 's'));
}

TEST_F(HttpTransportTest, ACompressorThatCannotStartLeavesTheReplyUncompressed) {
  HttpTransportSettings settings = PlainHttp();
  settings.compressionLevel = 42;  // a level zlib refuses
  StartHttp(settings);
  const HttpReply whole = Exchange(Request("GET", "/Big?size=2000", "Accept-Encoding: gzip\r\n"));
  EXPECT_EQ(whole.status, 200);
  // The header has to be absent along with the compression; a client told gzip would fail on the
  // plain bytes.
  EXPECT_FALSE(whole.Has("content-encoding"));
  EXPECT_EQ(whole.body, "\"" + std::string(2000, 'x') + "\"");
  // Replies sent whole and streamed ones are both tried, since the second kind is compressed piece
  // by piece and its headers leave before the body is finished.
  const HttpReply streamed = Exchange(Request("GET", "/Streamed?size=40000&fail=false", "Accept-Encoding: gzip\r\n"));
  EXPECT_FALSE(streamed.Has("content-encoding"));
  EXPECT_EQ(streamed.body, std::string(40000, 's'));
}

TEST_F(HttpTransportTest, CorsHeadersNameTheAllowedOriginAndExposeTheHandlersHeaders) {
  HttpTransportSettings settings = PlainHttp();
  // Configured in mixed case and requested in lower case: origins are compared without regard to
  // case, and the reply uses the lower-case form.
  settings.corsOrigins = {"https://App.Example"};
  StartHttp(settings);
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  const HttpReply fromApp = Exchange(Request("GET", "/Headers", "Origin: https://app.example\r\n"));
  EXPECT_EQ(fromApp.Header("access-control-allow-origin"), "https://app.example");
  EXPECT_EQ(fromApp.Header("vary"), "origin");
  const HttpReply fromOwn = Exchange(Request("GET", "/Headers", "Origin: " + own + "\r\n"));
  // A request from the server's own origin is served too, but the header still names the
  // configured origin and not the one that asked.
  EXPECT_EQ(fromOwn.Header("access-control-allow-origin"), "https://app.example");
  const std::string exposed = fromApp.Header("access-control-expose-headers");
  EXPECT_NE(exposed.find("x-custom"), std::string::npos) << exposed;
  EXPECT_NE(exposed.find("content-length"), std::string::npos) << exposed;
  // The list is a selection: it holds the handler's own header and the length, but leaves out the
  // content type.
  EXPECT_EQ(exposed.find("content-type"), std::string::npos) << exposed;
  // A request that reached no handler has nothing to expose.
  EXPECT_FALSE(Exchange(Request("GET", "/Nope")).Has("access-control-expose-headers"));

  // A handler's header wins over the automatic one; one that would break the head is dropped.
  EXPECT_EQ(fromApp.Header("content-type"), "text/plain");
  EXPECT_FALSE(fromApp.Has("x-bad"));
  // A line break in a header value would make the text after it a header of its own; its absence
  // shows that the value was dropped whole and not cut or split.
  EXPECT_FALSE(fromApp.Has("injected"));

  // The preflight names the methods and only the request headers the server reads.
  const HttpReply preflight = Exchange(Request(
      "OPTIONS", "/items/1",
      "Origin: https://app.example\r\nAccess-Control-Request-Headers: X-Evil, authorization, Extra, Cookie\r\n"));
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("allow"), "GET, OPTIONS");
  EXPECT_EQ(preflight.Header("access-control-allow-methods"), "GET, OPTIONS");
  // Of the four names asked for, X-Evil and Cookie are left out, and the others keep the spelling
  // and order of the request.
  EXPECT_EQ(preflight.Header("access-control-allow-headers"), "authorization, Extra");
  EXPECT_EQ(preflight.Header("access-control-allow-origin"), "https://app.example");
}

TEST_F(HttpTransportTest, AStarAllowsEveryOriginWithoutVary) {
  HttpTransportSettings settings = PlainHttp();
  settings.corsOrigins = {"*"};
  StartHttp(settings);
  const HttpReply reply = Exchange(Request("GET", "/Echo?text=a", "Origin: https://anywhere.example\r\n"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("access-control-allow-origin"), "*");
  // The star is the same answer for any origin, so caches need not keep replies apart by it.
  EXPECT_FALSE(reply.Has("vary"));
}

TEST_F(HttpTransportTest, AliasRoutesRedirectWithEncodedValues) {
  HttpTransportSettings settings = PlainHttp();
  // The {id} taken from the old path is put into the target at the same name.
  settings.extraRoutes = {{"/old/{id}", "/items/{id}?from=old"}};
  StartHttp(settings);
  const HttpReply reply = Exchange(Request("GET", "/old/a%2F%2Fevil%0D%0AX:%201"));
  EXPECT_EQ(reply.status, 302);
  // The value is decoded to a//evil, a line break and X: 1, then encoded anew, which is why the
  // colon that came plain returns as %3A. Put in decoded, the slashes would change the path and
  // the line break would end the header early.
  EXPECT_EQ(reply.Header("location"), "/items/a%2F%2Fevil%0D%0AX%3A%201?from=old");
}

TEST_F(HttpTransportTest, ReplyStreamsGoOutInChunksAndAFailedOneEndsTheConnection) {
  StartHttp();
  HttpTestClient client(port_);
  client.Send(Request("GET", "/Streamed?size=40000&fail=false"));
  // Reads the bytes as they came, since Read would join the chunks and hide their sizes. The
  // connection stays open, so this waits the full 500 ms.
  const std::string raw = client.ReadAll(500);
  const size_t head = raw.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_NE(raw.find("transfer-encoding: chunked"), std::string::npos);
  EXPECT_EQ(raw.find("content-length"), std::string::npos);
  // Chunks of at most 16384 bytes, then the last chunk.
  std::vector<size_t> sizes;
  // Steps from one size line to the next: past the line and its break, the data, and the break
  // behind the data. For the last chunk of size 0 this also passes the closing blank line and
  // reaches the end of the text.
  for (size_t at = head + 4; at < raw.size();) {
    const size_t lineEnd = raw.find("\r\n", at);
    sizes.push_back(std::stoul(raw.substr(at, lineEnd - at), nullptr, 16));
    at = lineEnd + 2 + sizes.back() + 2;
  }
  // 16384 twice and 7232 make the 40000 bytes requested.
  EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 7232, 0}));

  // A request that waited behind a reply stream is read once the stream has ended.
  HttpTestClient pipelined(port_);
  // Both requests arrive together, so the second is in the input before the stream starts and no
  // further bytes come to wake the reader for it.
  pipelined.Send(Request("GET", "/Streamed?size=20000&fail=false") + Request("GET", "/Echo?text=after"));
  EXPECT_EQ(pipelined.Read().body.size(), 20000u);
  EXPECT_EQ(pipelined.Read().body, "\"after\"");

  HttpTestClient failing(port_);
  failing.Send(Request("GET", "/Streamed?size=100&fail=true"));
  const HttpReply cut = failing.Read();
  // The status line has gone out before the failure, so it can't become an error. The missing last
  // chunk and the closed connection are what tell the client that the body is incomplete.
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(cut.complete);
  EXPECT_TRUE(failing.WaitClosed());
}

TEST_F(HttpTransportTest, AStreamedRequestBodyReachesTheHandlerWhatEverItsSize) {
  HttpTransportSettings settings = PlainHttp();
  // Far below the 5000 bytes sent here: the limit holds for bodies collected in memory, not for
  // one that the handler reads as a stream.
  settings.maxBodySize = 1024;
  StartHttp(settings);
  const std::string body(5000, 'u');
  EXPECT_EQ(Exchange(Request("POST", "/Upload", "Content-Length: 5000\r\n", body)).body, "\"5000:uuuuuuuu\"");
  std::string chunked;
  // 3e8 is hexadecimal for 1000, so the five chunks carry the same 5000 bytes as the plain upload.
  for (int i = 0; i < 5; ++i) chunked += "3e8\r\n" + std::string(1000, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  HttpTestClient client(port_);
  // The request right behind the last chunk is answered only if the stream stops exactly at the
  // end of its body.
  client.Send(Request("POST", "/Upload", "Transfer-Encoding: chunked\r\n", chunked) + Request("GET", "/Echo?text=next"));
  EXPECT_EQ(client.Read().body, "\"5000:cccccccc\"");
  EXPECT_EQ(client.Read().body, "\"next\"");
}

TEST_F(HttpTransportTest, FormsMultipartAndTypedBodiesFillArguments) {
  StartHttp();
  const std::string multipart =
      "--b0\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfrom part\r\n--b0--\r\n";
  // Form takes its values from three places: a from the form fields, q from the query and the
  // third from the X-Token header. A form field wins over a query field of the same name, so Echo
  // returns 1 and not 2. A value for a that is given in the query is an error instead of being
  // used. The last row has a JSON-RPC body without a content type and is still understood.
  const struct {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {Request("POST", "/Form?q=2", "Content-Type: application/x-www-form-urlencoded\r\nX-Token: t\r\nContent-Length: 3\r\n",
               "a=1"),
       200, "\"1,2,t\""},
      {Request("POST", "/Echo?text=2", "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 6\r\n",
               "text=1"),
       200, "\"1\""},
      {Request("POST", "/Form?q=2",
               "Content-Type: multipart/form-data; boundary=b0\r\nX-Token: m\r\nContent-Length: " +
                   std::to_string(multipart.size()) + "\r\n",
               multipart),
       200, "\"from part,2,m\""},
      {Request("POST", "/Form?a=1", "Content-Length: 0\r\n"), 400, ""},
      {Request("POST", "/body?tag=t", "Content-Type: text/plain\r\nContent-Length: 2\r\n", "hi"), 415, ""},
      {Request("POST", "/body?tag=t", "Content-Type: application/json\r\nContent-Length: 2\r\n", "{x"), 400, ""},
      {Request("POST", "/body?tag=y", "Accept: application/x-yaml\r\nContent-Length: 9\r\n", "---\na: 1\n"), 200, ""},
      {Request("POST", "/", "Content-Length: 54\r\n", R"({"jsonrpc":"2.0","method":"Add","params":[1,2],"id":1})"), 200,
       R"({"id":1,"jsonrpc":"2.0","result":3})"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = Exchange(c.request);
    EXPECT_EQ(reply.status, c.status) << c.request;
    // An empty expectation here means that the status alone is checked.
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.request;
    }
  }
  // The table above checks this row and the next by their status; these two lines add the error
  // text.
  EXPECT_EQ(ErrorOf(Exchange(Request("POST", "/body?tag=t", "Content-Type: text/plain\r\nContent-Length: 2\r\n", "hi"))),
            "415 BAD_REQUEST_FORMAT Unsupported request format");
  EXPECT_EQ(ErrorOf(Exchange(Request("POST", "/Form?a=1", "Content-Length: 0\r\n"))),
            "400 BAD_REQUEST Argument 'a' for 'Form' was specified in an invalid location.");
}

TEST_F(HttpTransportTest, JsonRpcBodiesAreAnsweredAsJsonRpcInTheirOwnFormat) {
  StartHttp();
  // Takes the length from the body, so that binary bodies with zero bytes are framed correctly
  // too.
  auto post = [this](const std::string& body, const std::string& type) {
    return Exchange(Request("POST", "/", "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                                             "\r\n",
                            body));
  };
  BindingProperty request;
  request["jsonrpc"] = "2.0";
  request["method"] = "Add";
  request["params"][0] = 1;
  request["params"][1] = 2;
  request["id"] = 1;
  // The same call as the JSON text further down, but packed, so the reply's format has to follow
  // the request's content type.
  const std::vector<uint8_t> packed = MessagePack::Serialize(request, nullptr, false);
  const HttpReply reply = post(std::string(packed.begin(), packed.end()), "application/x-msgpack");
  EXPECT_EQ(reply.Header("content-type"), "application/x-msgpack");
  uint32_t consumed = 0;
  // Parsed instead of compared as bytes, so the check does not depend on how the reply was packed.
  EXPECT_EQ(MessagePack::Parse(reinterpret_cast<const uint8_t*>(reply.body.data()),
                               static_cast<uint32_t>(reply.body.size()), consumed)
                .Find("result")
                .GetInteger(0),
            3);

  // A batch refused whole is answered with its JSON-RPC error, not an HTTP error body.
  server_.SetBatchLimits(1, 0);
  const std::string single = R"({"jsonrpc":"2.0","method":"Add","params":[1,2],"id":1})";
  const HttpReply refused = post("[" + single + "," + single + "]", "application/json");
  // The id is null because the error belongs to the batch and to neither of its requests.
  EXPECT_EQ(refused.body, R"({"error":{"code":-32600,"data":"RPC batch can't hold more than 1 requests",)"
                          R"("message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})");
}

TEST_F(HttpTransportTest, AHalfClosedConnectionIsAnsweredBeforeItEnds) {
  HttpTransportSettings settings = PlainHttp();
  settings.maxBodySize = 1024;  // most of the upload waits in the input when the peer ends
  StartHttp(settings);
  HttpTestClient whole(port_);
  // Everything is sent before the sending side closes, so the server learns of the end while most
  // of the work is still waiting. The slow call in front keeps the upload and the last request
  // queued behind it.
  whole.Send(Request("GET", "/Slow?text=one") + Request("POST", "/Upload", "Content-Length: 5000\r\n",
                                                        std::string(5000, 'u')) +
             Request("GET", "/Slow?text=two"));
  whole.ShutdownSend();
  EXPECT_EQ(whole.Read().body, "\"one\"");
  EXPECT_EQ(whole.Read().body, "\"5000:uuuuuuuu\"");
  EXPECT_EQ(whole.Read().body, "\"two\"");
  // The server closes its side once the third reply is out, not before.
  EXPECT_TRUE(whole.WaitClosed());

  // A body cut short by the end fails for its handler at once, which still answers.
  HttpTestClient cut(port_);
  // 2000 of the announced 5000 bytes will not come, so waiting for them would hang the handler.
  cut.Send(Request("POST", "/Upload", "Content-Length: 5000\r\n", std::string(3000, 'u')));
  cut.ShutdownSend();
  const HttpReply reply = cut.Read();
  // How much the handler had read by then depends on timing, so the number after these words is
  // not compared.
  EXPECT_EQ(reply.body.rfind("\"failed after ", 0), 0u) << reply.body;
  EXPECT_TRUE(cut.WaitClosed());
}

TEST_F(HttpTransportTest, ConnectionCloseIsHonouredOnlyAsWritten) {
  StartHttp();
  HttpTestClient closing(port_);
  closing.Send(Request("GET", "/Echo?text=a", "Connection: close\r\n"));
  EXPECT_EQ(closing.Read().status, 200);
  EXPECT_TRUE(closing.WaitClosed());
  HttpTestClient staying(port_);
  // The value is compared with its exact case: "Close" does not count, and the connection stays
  // open.
  staying.Send(Request("GET", "/Echo?text=a", "Connection: Close\r\n"));
  EXPECT_EQ(staying.Read().status, 200);
  EXPECT_TRUE(staying.Quiet(200));
}

TEST_F(HttpTransportTest, ARequestNotCompleteInTimeGets408AndEndsTheConnection) {
  HttpTransportSettings settings = PlainHttp();
  settings.requestTimeoutMs = 150;
  StartHttp(settings);
  // One request stops inside a header and the other after 5 of its 10 body bytes, so the limit is
  // shown to cover both the head and the body.
  for (const std::string& partial :
       {std::string("GET /Echo HTTP/1.1\r\nHo"), Request("POST", "/body", "Content-Length: 10\r\n", "12345")}) {
    HttpTestClient client(port_);
    client.Send(partial);
    const HttpReply reply = client.Read();
    EXPECT_EQ(ErrorOf(reply), "408 REQUEST_TIMEOUT Request not complete in time") << partial;
    EXPECT_EQ(reply.reason, "Request Timeout");
    EXPECT_TRUE(client.WaitClosed());
  }
  // An idle connection between requests is left to the idle time-out.
  HttpTestClient idle(port_);
  idle.Send(Request("GET", "/Echo?text=a"));
  EXPECT_EQ(idle.Read().status, 200);
  // 400 ms is well beyond the 150 ms limit, so the limit is seen not to run while no request has
  // begun.
  EXPECT_TRUE(idle.Quiet(400));
}

TEST_F(HttpTransportTest, AHeadHasALimitOfItsOwnThatTricklingDoesNotExtend) {
  HttpTransportSettings settings = PlainHttp();
  settings.headTimeoutMs = 300;
  // Two minutes keep the request's limit out of the way: a 408 in this test can come from the
  // head's limit alone.
  settings.requestTimeoutMs = 120000;
  StartHttp(settings);
  // The request line at once, then the headers a byte every 50 ms (or slower, on a busy
  // machine): they would need more than 15 s to end, far past the head's limit and short
  // of the request's. The answer coming before the head is complete shows the limit.
  HttpTestClient slow(port_);
  const std::string head = Request("GET", "/Echo?text=slow", "X-Padding: " + std::string(300, 'p') + "\r\n");
  // The offset just past the request line, which is where the slow sending starts.
  size_t sent = head.find("\r\n") + 2;
  slow.Send(head.substr(0, sent));
  while (sent < head.size() && slow.Buffered().empty() && !slow.Ended()) {
    // Serves both as the pause between bytes and as the look for an answer; any bytes received
    // stay buffered for the Read after the loop.
    slow.FillFor(50);
    slow.Send(head.substr(sent++, 1));
  }
  const HttpReply reply = slow.Read();
  EXPECT_EQ(ErrorOf(reply), "408 REQUEST_TIMEOUT Request not complete in time");
  // Part of the head was still unsent when the answer came, so the limit ended the request and not
  // its completion.
  EXPECT_LT(sent, head.size());
  EXPECT_TRUE(slow.WaitClosed());

  // The body is the request limit's: a head sent at once may take its time over the body.
  HttpTestClient body(port_);
  body.Send(Request("POST", "/body?tag=t", "Content-Length: 2\r\nContent-Type: application/json\r\n", "4"));
  // 500 ms is longer than the head's limit of 300, which has stopped counting because the head is
  // complete.
  EXPECT_TRUE(body.Quiet(500));
  body.Send("2");
  // The two pieces join to the number 42.
  EXPECT_EQ(body.Read().body, R"({"tag":"t","value":42})");
}

TEST_F(HttpTransportTest, HooksAndTheEndpointHandlerRunAfterAuthenticationAndAnswerOnce) {
  HttpTransportSettings settings = PlainHttp();
  settings.requestHook = [](HttpResponse& response, HttpRequest& request) {
    // Returning with the response untouched lets the request go on to the other handlers.
    if (request.target != "/hooked") return;
    response.status = 299;
    response.body = {'h', 'i'};
  };
  settings.endpointHandler = [](HttpResponse& response, HttpRequest& request) {
    // The result tells whether the handler answered; false leaves the reply to the transport.
    if (request.target.rfind("/elsewhere", 0) != 0) return false;
    response.status = 200;
    response.headers["X-Handled"] = request.method == kHttpPost ? "post" : "other";
    return true;
  };
  StartHttp(settings, AliceOnly());
  const std::string credentials = "alice:se:cret";
  const std::string authorization =
      "Authorization: Basic " + Text::Base64Encode(credentials.data(), credentials.size()) + "\r\n";
  // Without credentials the hook's 299 does not appear, so authentication comes first.
  EXPECT_EQ(Exchange(Request("GET", "/hooked")).status, 401);
  const HttpReply hooked = Exchange(Request("GET", "/hooked", authorization));
  EXPECT_EQ(hooked.status, 299);
  // 299 has no phrase of its own and takes that of its class.
  EXPECT_EQ(hooked.reason, "OK");
  EXPECT_EQ(hooked.body, "hi");

  HttpTestClient client(port_);
  // The request carries a body that the handler does not look at, and the connection must still be
  // in step afterwards.
  client.Send(Request("POST", "/elsewhere/a/b", authorization + "Content-Length: 1\r\n", "x"));
  const HttpReply handled = client.Read();
  EXPECT_EQ(handled.status, 200);
  EXPECT_EQ(handled.Header("x-handled"), "post");
  EXPECT_TRUE(client.Quiet(150)) << "one reply, not an error and then the handler's";
  // The handler declined this path, and the message differs from the "Invalid URI format" that a
  // path of two parts gets when no handler is set.
  EXPECT_EQ(ErrorOf(Exchange(Request("GET", "/unknown/x", authorization))),
            "404 RESOURCE_NOT_FOUND Endpoint not registered.");
}

}  // namespace
}  // namespace Vell
