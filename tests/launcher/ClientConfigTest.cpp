// The configuration query against a scripted service: the request it sends, what it
// reads from the answer, and the launcher error code of every way it fails.
#include "launcher/ClientConfig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/StringUtils.h"
#include "tests/launcher/LauncherTestSupport.h"
#include "tests/support/ScriptedHttpServer.h"

namespace Vell {
namespace {

using Testing::ErrorCodeOf;
using Testing::QuerySettings;
using Testing::ScriptedHttpServer;
using Testing::SettingsFromYaml;

constexpr char kAnswer[] =
    "{\"anvelo.self_update.http_cookie\": \"session=abc\", "
    "\"anvelo.self_update.manifest_url\": \"https://cdn/releases/0123456789ABCDEF.manifest\", "
    "\"anvelo.self_update.level\": \"3\", \"anvelo\": {\"self_update\": {\"level\": \"wrong\"}}}";

ScriptedHttpServer::Reply Answer(int status, const std::string& body) {
  ScriptedHttpServer::Reply reply;
  reply.bytes = ScriptedHttpServer::Response(status, {"Content-Type: application/json"}, body);
  return reply;
}

std::unique_ptr<ScriptedHttpServer> Serving(int status, const std::string& body) {
  return std::make_unique<ScriptedHttpServer>([status, body](const ScriptedHttpServer::Request&) {
    return Answer(status, body);
  });
}

HttpClient::Options Options() { return BuildLauncherHttpOptions("1.7.0.5"); }

// The service an answer read alone came from.
const std::string kService = "http://127.0.0.1:9/api/v1/config/public";

TEST(ClientConfig, TheQueryNamesItsParametersEncodedAndReadsTheFlatKeys) {
  auto service = Serving(200, kAnswer);
  BindingProperty settings = QuerySettings("http://127.0.0.1:9/unused");
  settings["app"]["app_name"] = "Vell Client/X";
  // A base URL's trailing '/' is not doubled before the path.
  auto config = QueryClientConfig(Options(), settings, {"--client-config-url=" + service->Url("/base/")}, "beta 2");
  ASSERT_TRUE(config.Succeeded()) << config.GetFailure().GetMessage();
  EXPECT_EQ(config->appName, "Vell Client/X");
  EXPECT_EQ(config->patchlineVisibleName, "Beta");
  EXPECT_EQ(config->httpCookie, "session=abc");
  EXPECT_EQ(config->manifestUrl, "https://cdn/releases/0123456789ABCDEF.manifest");
  EXPECT_EQ(config->level, "3");
  EXPECT_TRUE(config->verifyManifestSignature);
  EXPECT_TRUE(config->parallelDownloads);

  const auto requests = service->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/base/api/v1/config/public?region=NA&os=linux&app=Vell%20Client%2FX&version=1.7.0.5&patchline=beta%202"
            "&namespace=anvelo.self_update");
  EXPECT_NE(requests[0].head.find("\r\nuser-agent: VellClient\r\n"), std::string::npos) << requests[0].head;
  EXPECT_NE(requests[0].head.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos) << requests[0].head;

  // Without the option the region's service is asked, with the settings' patchline.
  auto regional = QueryClientConfig(Options(), QuerySettings(service->Url("//")), {}, std::nullopt);
  ASSERT_TRUE(regional.Succeeded());
  EXPECT_EQ(service->Requests().back().target.rfind("/api/v1/config/public?", 0), 0u)
      << service->Requests().back().target;
  EXPECT_NE(service->Requests().back().target.find("&patchline=live&"), std::string::npos);
}

TEST(ClientConfig, SettingsAndAnswersThatFailTheQuery) {
  const struct {
    const char* remove;  // a settings member to remove: "app", "default_region", "build", "region_data"
    int status;
    std::string answer;
    const char* code;
    const char* message;
  } cases[] = {
      {"app", 200, kAnswer, "LauncherErrorCode::SystemSettingsMissing", "System settings failed to find [app][app_name]"},
      {"default_region", 200, kAnswer, "LauncherErrorCode::SystemSettingsMissing",
       "System settings failed to find [default_region]"},
      {"build", 200, kAnswer, "LauncherErrorCode::SystemSettingsMissing",
       "System settings failed to find [build][patchline] or in patchline override"},
      // No configuration-service URL: the configuration is missing, nothing to repair.
      {"region_data", 200, kAnswer, "LauncherErrorCode::ClientConfigMissing", nullptr},
      // An answer's failure names the service that answered ({url}), without its query.
      {"", 200, "{\"anvelo.self_update.http_cookie\": \"c\", \"anvelo.self_update.manifest_url\": \"u\"}",
       "LauncherErrorCode::ClientConfigMissing",
       "Client config data is missing [anvelo.self_update.level] (the answer of {url})"},
      {"", 200, "{\"anvelo.self_update.http_cookie\": \"c\", \"anvelo.self_update.manifest_url\": 5}",
       "LauncherErrorCode::ClientConfigMissing",
       "Client config data [anvelo.self_update.manifest_url] is the JSON number 5 where a text is expected (the "
       "answer of {url})"},
      {"", 200, "{}", "LauncherErrorCode::ClientConfigMissing",
       "Client config data is missing [anvelo.self_update.http_cookie] (the answer of {url})"},
      {"", 200,
       "{\"anvelo.self_update.http_cookie\": \"c\", \"anvelo.self_update.manifest_url\": \"u\", "
       "\"anvelo.self_update.level\": \"abc\"}",
       "LauncherErrorCode::ClientConfigMissing",
       "Client config data [anvelo.self_update.level] is no whole number: \"abc\"; a level is decimal digits, '-' "
       "before those below 0, from -2147483648 to 2147483647 (the answer of {url})"},
      {"", 200, "[1, 2]", "LauncherErrorCode::ClientConfigMissing",
       "Client config data is not a JSON object (the answer of {url})"},
      {"", 200, "<html>busy</html>", "LauncherErrorCode::ClientConfigMissing",
       "Client config data is not a JSON object (the answer of {url})"},
      {"", 404, "{}", "LauncherErrorCode::ClientConfigRequestFailed", nullptr},
      // An answer past the size bound is not read.
      {"", 200, "{\"pad\": \"" + std::string(2 << 20, 'x') + "\"}", "LauncherErrorCode::ClientConfigRequestFailed",
       nullptr},
  };
  for (const auto& c : cases) {
    auto service = Serving(c.status, c.answer);
    BindingProperty settings = QuerySettings(service->Url(""));
    if (*c.remove != '\0') settings.Remove(c.remove);
    auto config = QueryClientConfig(Options(), settings, {}, std::nullopt);
    ASSERT_TRUE(config.Failed()) << c.remove << " " << c.status;
    EXPECT_EQ(ErrorCodeOf(config.GetFailure()), c.code) << config.GetFailure().GetMessage();
    if (c.message != nullptr) {
      EXPECT_EQ(std::string(config.GetFailure().GetMessage()),
                Text::ReplaceAll(c.message, "{url}", service->Url("/api/v1/config/public")));
    }
  }
}

// The level is recorded as a number beside the installation: an answer whose level is
// none, or more than a number, is refused as one without a level is.
TEST(ClientConfig, ALevelIsAWholeNumberOf32Bits) {
  const struct {
    const char* level;
    bool read;
  } cases[] = {{"1", true},         {"0", true},          {"-12", true},        {"2147483647", true},
               {"-2147483648", true}, {"2147483648", false}, {"-2147483649", false}, {"abc", false},
               {"7abc", false},     {" 42", false},       {"42 ", false},       {"+5", false},
               {"1.5", false},      {"-", false}};
  for (const auto& c : cases) {
    SelfUpdateConfig config;
    const std::string answer =
        "{\"anvelo.self_update.http_cookie\": \"c\", \"anvelo.self_update.manifest_url\": \"u\", "
        "\"anvelo.self_update.level\": \"" + std::string(c.level) + "\"}";
    const MaybeType<Failure, void> read = ReadClientConfigAnswer(answer, kService, config);
    EXPECT_EQ(read.Succeeded(), c.read) << c.level;
    if (read.Failed()) {
      EXPECT_EQ(ErrorCodeOf(read.GetFailure()), "LauncherErrorCode::ClientConfigMissing") << c.level;
      EXPECT_NE(std::string(read.GetFailure().GetMessage()).find(c.level), std::string::npos)
          << read.GetFailure().GetMessage();
    } else {
      EXPECT_EQ(config.level, c.level);
    }
  }
}

// An answer refused says what the service sent where a text belongs, as what it is, in
// one line that names the service: the service's own text is shown with its control
// characters escaped, so that nothing it sends ends the line or steers the terminal.
TEST(ClientConfig, ARefusedAnswerSaysWhatItHeldInOneLine) {
  const auto answer = [](const std::string& level) {
    return "{\"anvelo.self_update.http_cookie\": \"c\", \"anvelo.self_update.manifest_url\": \"u\", "
           "\"anvelo.self_update.level\": " + level + "}";
  };
  const std::string rule =
      "; a level is decimal digits, '-' before those below 0, from -2147483648 to 2147483647";
  const struct {
    std::string answer;
    std::string said;  // the message before " (the answer of <service>)"
  } cases[] = {
      {answer("1"), "Client config data [anvelo.self_update.level] is the JSON number 1 where a text is expected"},
      {answer("1.5"), "Client config data [anvelo.self_update.level] is the JSON number 1.5 where a text is expected"},
      {answer("null"), "Client config data [anvelo.self_update.level] is null where a text is expected"},
      {answer("true"), "Client config data [anvelo.self_update.level] is the JSON true where a text is expected"},
      {answer("[\"1\"]"), "Client config data [anvelo.self_update.level] is a JSON array where a text is expected"},
      {answer("{\"a\": \"1\"}"),
       "Client config data [anvelo.self_update.level] is a JSON object where a text is expected"},
      {answer("\"\""), "Client config data [anvelo.self_update.level] is an empty text"},
      {answer("\"1\\nERROR fake line\\u001b[31m\""),
       "Client config data [anvelo.self_update.level] is no whole number: \"1\\nERROR fake line\\x1b[31m\"" + rule},
      {answer("\"\\u009b31m\\r\\t\\u007f\""),
       "Client config data [anvelo.self_update.level] is no whole number: \"\\u009b31m\\r\\t\\x7f\"" + rule},
      {answer("\"+1\""), "Client config data [anvelo.self_update.level] is no whole number: \"+1\"" + rule},
      {answer("\"" + std::string(50, '7') + "\""),
       "Client config data [anvelo.self_update.level] is no whole number: \"" + std::string(40, '7') + "\"..." + rule},
  };
  for (const auto& c : cases) {
    SelfUpdateConfig config;
    const MaybeType<Failure, void> read = ReadClientConfigAnswer(c.answer, kService + "?region=NA&token=SECRET", config);
    ASSERT_TRUE(read.Failed()) << c.answer;
    EXPECT_EQ(ErrorCodeOf(read.GetFailure()), "LauncherErrorCode::ClientConfigMissing") << c.answer;
    const std::string message = read.GetFailure().GetMessage();
    EXPECT_EQ(message, c.said + " (the answer of " + kService + ")") << c.answer;
    EXPECT_EQ(message.find_first_of("\n\r\x1b"), std::string::npos) << message;
  }
}

TEST(ClientConfig, FetchFailuresByWhatTheLastAttemptMet) {
  HttpClient client(Options());
  // Refused: nothing listens on a port just closed.
  std::string closedUrl;
  {
    auto gone = Serving(200, "");
    closedUrl = gone->Url("/api?token=SECRET");
  }
  auto refused = FetchUrl(closedUrl, client, 2);
  ASSERT_TRUE(refused.Failed());
  EXPECT_EQ(ErrorCodeOf(refused.GetFailure()), "LauncherErrorCode::ClientConfigNoInternet");
  EXPECT_NE(std::string(refused.GetFailure().GetMessage()).find("failed with code:7, error:"), std::string::npos);
  // The URL is shown without its query.
  EXPECT_EQ(std::string(refused.GetFailure().GetMessage()).find("SECRET"), std::string::npos);

  // Never answered: every attempt is given up after 17 waits, and the message names the
  // whole seconds that all the attempts waited for no answer: two attempts of 17 waits
  // of 60 ms wait 2.04 s; an attempt answered at once (503) adds none of its waits.
  const struct {
    bool firstAnswered;
    const char* seconds;
  } silences[] = {{false, "2"}, {true, "1"}};
  for (const auto& silence : silences) {
    ScriptedHttpServer silent([&silence](const ScriptedHttpServer::Request& request) {
      if (silence.firstAnswered && request.sequence == 1) return Answer(503, "");
      ScriptedHttpServer::Reply reply;
      reply.after = ScriptedHttpServer::Reply::After::kStall;
      return reply;
    });
    auto timedOut = FetchUrl(silent.Url("/config"), client, 2, std::chrono::milliseconds(60));
    ASSERT_TRUE(timedOut.Failed());
    EXPECT_EQ(ErrorCodeOf(timedOut.GetFailure()), "LauncherErrorCode::ClientConfigRequestTimeout");
    EXPECT_EQ(std::string(timedOut.GetFailure().GetMessage()),
              "Failure to connect to URL \"" + silent.Url("/config") + "\" after \"" + silence.seconds + "\" seconds");
    EXPECT_TRUE(silent.WaitForRequests(2, std::chrono::seconds(5)));
  }

  // A server error on every attempt: five requests, then the transfer's code 0 and the
  // answer's status.
  auto failing = Serving(500, "down");
  auto serverError = FetchUrl(failing->Url("/config"), client, 5);
  ASSERT_TRUE(serverError.Failed());
  EXPECT_EQ(ErrorCodeOf(serverError.GetFailure()), "LauncherErrorCode::ClientConfigRequestFailed");
  EXPECT_EQ(std::string(serverError.GetFailure().GetMessage()),
            "Request of URL \"" + failing->Url("/config") + "\" failed with code:0, error:\"\", HTTP status:500");
  EXPECT_EQ(failing->Requests().size(), 5u);

  // One failure, then an answer.
  ScriptedHttpServer flaky([](const ScriptedHttpServer::Request& request) {
    return request.sequence == 1 ? Answer(503, "") : Answer(200, "body");
  });
  EXPECT_EQ(FetchUrl(flaky.Url("/"), client, 2).GetValue(), "body");

  auto none = FetchUrl(failing->Url("/config"), client, 0);
  EXPECT_EQ(ErrorCodeOf(none.GetFailure()), "LauncherErrorCode::ClientConfigRequestFailed");
  EXPECT_NE(std::string(none.GetFailure().GetMessage()).find("failed by never returning a response"),
            std::string::npos);
}

TEST(ClientConfig, TheManifestUrlNamesTheRelease) {
  const struct {
    const char* url;
    const char* release;  // null: "Invalid url"
  } cases[] = {
      {"https://cdn/x/releases/0123456789ABCDEF.manifest", "0123456789ABCDEF"},
      {"a/b/c.d.manifest", "c.d"},
      {"http://cdn.example/x/y", "y"},  // the last '.' lies before the last '/'
      {"/0123456789ABCDEF.manifest", "0123456789ABCDEF"},
      {"host/0123456789ABCDEF.manifest", nullptr},
      {"a/b/nodot", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SelfUpdateConfig config;
    config.manifestUrl = c.url;
    auto release = ValidateUrl(config);
    if (c.release == nullptr) {
      ASSERT_TRUE(release.Failed()) << c.url;
      EXPECT_STREQ(release.GetFailure().GetMessage(), "Invalid url");
      EXPECT_EQ(ErrorCodeOf(release.GetFailure()), "LauncherErrorCode::ClientConfigInvalid");
    } else {
      EXPECT_EQ(release.GetValue(), c.release) << c.url;
    }
  }
}

}  // namespace
}  // namespace Vell
