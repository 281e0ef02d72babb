// Connecting a client to a link server within a budget: the pinned certificate and the
// token let it in, a wrong pin or a refused validation uses the budget up, a budget of 0
// tries nothing, and a silent server costs no more than what is left of the budget.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "agent/ConnectWithRetry.h"
#include "agent/LocalLinkServer.h"
#include "base/ByteOrder.h"
#include "remoting/client/RemotingClient.h"
#include "tests/support/LogLines.h"

namespace Vell {
namespace {

// Exercises ConnectRemotingClientWithRetry against a real link server that the fixture starts with
// a password and one ping route. The tests vary the pin, the token, the validation and the budget,
// then look at the returned failure, the client's state and the log. Fixture tests run on a clock
// that moves only when the retry loop pauses, which makes the number of attempts exact. The last
// test instead uses real time and a server that never answers, because there the length of a
// single attempt is what matters. This text is the failure expected whenever the budget runs out,
// whatever made the attempts fail.
constexpr char kOutOfTime[] = "Ran out of time while attempting to establish connection";

// Time that passes only in the pauses between attempts: what an attempt costs on a busy
// machine does not change how many fit in a budget.
class PausesOnlyClock {
 public:
  // Both functions capture this object, so it must outlive the connect call. A pause returns at
  // once and only adds its length to now_; nothing really sleeps.
  ConnectRetryClock Clock() {
    return ConnectRetryClock{[this] { return now_; }, [this](ConnectRetryClock::Clock::duration pause) { now_ += pause; }};
  }

 private:
  ConnectRetryClock::Clock::time_point now_{};
};

class ConnectWithRetryTest : public testing::Test {
 protected:
  ConnectWithRetryTest() {
    LocalLinkServer::Settings settings;
    settings.password = "secret";
    settings.registerApi = [](RemotingServer& server) {
      server.RegisterRoute<kHttpGet, std::string()>("/ping", [] { return std::string("pong"); });
    };
    // A call is executed directly in the callback, and a null one is passed over.
    settings.requestCallback = [](RemotingServer& server, RemotingFunctionCall* call) {
      if (call != nullptr) server.ExecuteCall(call);
    };
    // A fatal assertion cannot be used in a constructor, so a failed start is only recorded here
    // and the test body still runs.
    EXPECT_TRUE(server_.Start(settings).Succeeded());
  }

  // On clock_ the budget is spent by pauses alone, however long the attempts really take.
  MaybeType<Failure, void> Connect(const std::string& fingerprint, const std::string& token,
                                   const std::function<MaybeType<Failure, void>()>& validate, uint32_t budgetMs,
                                   uint32_t attemptMs = 1000) {
    return ConnectRemotingClientWithRetry(client_, &server_.Server(), server_.Url(), token, fingerprint, validate,
                                          budgetMs, attemptMs, clock_.Clock());
  }

  // Declared before the client, so the client is destroyed first, while its server still exists.
  LocalLinkServer server_;
  RemotingClient client_;
  PausesOnlyClock clock_;
};

TEST_F(ConnectWithRetryTest, ThePinnedServerAndTheTokenLetTheClientInAndValidationSeesTheConnection) {
  Testing::LogLines log;
  MaybeType<Failure, BindingProperty> seen;
  // The validation calls through the same client that is being connected, so the connection has to
  // carry calls before the connect function returns. A failed ping is handed back as the
  // validation's failure, which is why seen holds a value once connecting has succeeded.
  auto connected = Connect(server_.Fingerprint(), "secret", [&] {
    seen = client_.Call(kHttpGet, "/ping", BindingProperty());
    return seen.Failed() ? MaybeType<Failure, void>(seen.GetFailure()) : Ok();
  }, 5000);
  ASSERT_TRUE(connected.Succeeded()) << connected.GetFailure().GetMessage();
  EXPECT_EQ(seen.GetValue().ToString(), "pong");
  EXPECT_TRUE(client_.IsConnected());
  EXPECT_TRUE(log.Contains("Connecting to " + server_.Url()));
  EXPECT_FALSE(log.Contains("Connecting to " + server_.Url() + "/")) << "logged as given";
  EXPECT_TRUE(log.Contains("Connection is valid!"));
}

TEST_F(ConnectWithRetryTest, RefusalsUseTheBudgetUpAndLeaveNoConnection) {
  const auto accept = [] { return MaybeType<Failure, void>(Ok()); };
  struct Case {
    const char* what;
    std::string fingerprint;
    const char* token;
  };
  const Case cases[] = {
      {"another certificate", std::string(64, 'a'), "secret"},
      {"a wrong token", server_.Fingerprint(), "guess"},
  };
  for (const Case& test : cases) {
    // A new log for each case, so the attempts counted below belong to this case alone.
    Testing::LogLines log;
    auto connected = Connect(test.fingerprint, test.token, accept, 300);
    ASSERT_TRUE(connected.Failed()) << test.what;
    EXPECT_STREQ(connected.GetFailure().GetMessage(), kOutOfTime) << test.what;
    EXPECT_TRUE(log.Contains("Connection failed")) << test.what;
    size_t attempts = 0;
    // Finding the text at position 0 is a prefix test, so one attempt counts once.
    for (const std::string& line : log.Messages()) attempts += line.rfind("Connecting to", 0) == 0 ? 1 : 0;
    // Attempts start at 0, 50, 100, 150, 200 and 250 ms; at 300 ms the budget is used up.
    EXPECT_EQ(attempts, 6u) << test.what << ": attempts 50 ms apart in 300 ms";
    EXPECT_FALSE(client_.IsConnected()) << test.what;
  }

  auto malformed = Connect("not a fingerprint", "secret", accept, 300);
  ASSERT_TRUE(malformed.Failed());
  // A malformed pin is reported with a message of its own, not as running out of time.
  EXPECT_STREQ(malformed.GetFailure().GetMessage(), "No certificate fingerprint to pin");

  Testing::LogLines log;
  auto none = Connect(server_.Fingerprint(), "secret", accept, 0);
  ASSERT_TRUE(none.Failed());
  EXPECT_STREQ(none.GetFailure().GetMessage(), kOutOfTime);
  EXPECT_FALSE(log.Contains("Connecting to")) << "a budget of 0 tries nothing";
}

TEST_F(ConnectWithRetryTest, AConnectionThatFailsValidationIsDroppedAndTriedAgainUntilTimeIsUp) {
  Testing::LogLines log;
  std::atomic<int> validations{0};
  auto connected = Connect(server_.Fingerprint(), "secret", [&] {
    ++validations;
    return MaybeType<Failure, void>(Failure("not the server I wanted"));
  }, 400);
  ASSERT_TRUE(connected.Failed());
  EXPECT_STREQ(connected.GetFailure().GetMessage(), kOutOfTime) << "the causes are only logged";
  // Every attempt gets as far as validation, and 400 ms of budget with 50 ms pauses makes 8 of
  // them.
  EXPECT_EQ(validations.load(), 8);
  EXPECT_TRUE(log.Contains("Connection validation failed: not the server I wanted"));
  EXPECT_FALSE(client_.IsConnected());
}

TEST(ConnectWithRetrySilentServerTest, AnAttemptIsCutToWhatIsLeftOfTheBudget) {
  // A server with no transport accepts connections and never answers the handshake.
  RemotingServer silent;
  // Port 0 lets the system pick a free one, which is read back below.
  ASSERT_TRUE(silent.Start("127.0.0.1", 0, RemotingApiInfo()));
  // The port is kept in network byte order: 8080, 0x1F90, reads as 0x901F on a little-endian
  // machine until its bytes are swapped.
  const uint16_t port = ByteOrder::Swap16(silent.GetBoundAddress().portNetworkOrder);
  RemotingClient client;
  const auto started = std::chrono::steady_clock::now();
  // No clock is passed, so real time counts here. The attempt limit of 120000 ms is far above the
  // 300 ms budget, so the call can end early only if the budget cuts the attempt short.
  auto connected = ConnectRemotingClientWithRetry(client, nullptr, "https://127.0.0.1:" + std::to_string(port),
                                                  "secret", std::string(64, '0'), nullptr, 300, 120000);
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(connected.Failed());
  // The lower bound leaves 50 ms of slack under the budget. The upper one is generous for a slow
  // machine, yet still half of one uncut attempt.
  EXPECT_GE(tookMs, 250);
  EXPECT_LT(tookMs, 60000) << "not the 120 s of one attempt";
  silent.Stop();
}

}  // namespace
}  // namespace Vell
