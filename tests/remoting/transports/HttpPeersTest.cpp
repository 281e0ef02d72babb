// The HTTP transport against real clients: curl and Python's http.client and h11.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/remoting/transports/TransportServer.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell {
namespace {

// Gives an empty text when the file can't be opened, so an output that a peer did not write shows
// up as a failed comparison in the test.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class HttpPeersTest : public Testing::TransportServerTest {
 protected:
  // Reads port_, so the tests call it after StartHttp.
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Testing::ScopedTemporaryFolder folder_{"http-peers"};
};

TEST_F(HttpPeersTest, PythonReadsRepliesStrictlyOnKeptAliveAndPipelinedConnections) {
  StartHttp();
  const int64_t status =
      RunPeer({"/usr/bin/python3", PeerScript("http_peer.py"), std::to_string(port_), folder_.Path("out")});
  // Read before the exit status is asserted, so that a failure can show the error the script wrote
  // down.
  const BindingProperty result = ReadJson(folder_.Path("out"));
  ASSERT_EQ(status, 0) << result.Find("error").ToString();
  // The bodies are JSON texts held as strings inside the result's JSON, hence the escaped quotes.
  EXPECT_EQ(Json::Serialize(result.Find("first")), R"([200,"\"one\""])");
  EXPECT_EQ(Json::Serialize(result.Find("head")), R"([200,"6"])");
  EXPECT_EQ(Json::Serialize(result.Find("upload")), R"([200,"{\"tag\":\"chunked\",\"value\":{\"up\":\"loaded\"}}"])");
  EXPECT_TRUE(result.Find("same_socket").GetBool(false));
  // Of the four replies only the one of 40000 came in chunks, and the 404 and 204 behind it were
  // still read correctly from the same stream.
  EXPECT_EQ(Json::Serialize(result.Find("pipelined")), R"([[200,4,null],[200,40000,"chunked"],[404,80,null],[204,0,null]])");
  // One interim 100 was seen before the final 200.
  EXPECT_EQ(Json::Serialize(result.Find("continued")), R"([[100],200,"{\"tag\":\"e\",\"value\":[1,2]}"])");
}

TEST_F(HttpPeersTest, CurlKeepsAliveUploadsInChunksWaitsForContinueAndDecompresses) {
  HttpTransportSettings settings = PlainHttp();
  settings.compressionLevel = 6;
  StartHttp(settings);
  const std::string curl = "/usr/bin/curl";
  auto path = [this](const char* name) { return folder_.Path(name); };

  // Two requests on one connection.
  ASSERT_EQ(RunPeer({curl, "-sS", "-v", "--stderr", path("keep.log"), "-o", path("a"), Url("/Echo?text=a"), "-o",
                     path("b"), Url("/Echo?text=b")}),
            0);
  EXPECT_EQ(ReadFile(path("a")), "\"a\"");
  EXPECT_EQ(ReadFile(path("b")), "\"b\"");
  // This is the wording of curl's verbose log, so the check depends on the installed curl.
  EXPECT_NE(ReadFile(path("keep.log")).find("Re-using existing connection"), std::string::npos);

  // A chunked upload, after an explicit 100-continue.
  std::ofstream(path("body.json")) << R"({"n":[1,2,3]})";
  // The explicit headers make curl send even this small body in chunks and wait for the interim
  // reply first.
  ASSERT_EQ(RunPeer({curl, "-sS", "-v", "--stderr", path("up.log"), "-H", "Transfer-Encoding: chunked", "-H",
                     "Expect: 100-continue", "-H", "Content-Type: application/json", "--data-binary",
                     "@" + path("body.json"), "-o", path("up"), Url("/body?tag=up")}),
            0);
  EXPECT_EQ(ReadFile(path("up")), R"({"tag":"up","value":{"n":[1,2,3]}})");
  const std::string upLog = ReadFile(path("up.log"));
  EXPECT_NE(upLog.find("HTTP/1.1 100 Continue"), std::string::npos) << upLog;

  // Compressed replies are asked for and decoded.
  ASSERT_EQ(RunPeer({curl, "-sS", "--compressed", "-D", path("big.head"), "-o", path("big"), Url("/Big?size=5000")}), 0);
  EXPECT_EQ(ReadFile(path("big")), "\"" + std::string(5000, 'x') + "\"");
  // The saved body is already decoded by curl, so the header is what proves that it travelled
  // compressed.
  EXPECT_NE(ReadFile(path("big.head")).find("content-encoding: gzip"), std::string::npos);

  // A forged Host or Origin is refused.
  for (const std::string& header : {std::string("Host: evil.example"), std::string("Origin: http://evil.example")}) {
    // The exit status is not checked, since curl without its fail option counts a 403 as a
    // successful transfer; the saved head tells the result.
    RunPeer({curl, "-sS", "-H", header, "-D", path("forged.head"), "-o", path("forged"), Url("/Echo?text=f")});
    EXPECT_EQ(ReadFile(path("forged.head")).rfind("HTTP/1.1 403 Forbidden", 0), 0u) << header;
  }
}

}  // namespace
}  // namespace Vell
