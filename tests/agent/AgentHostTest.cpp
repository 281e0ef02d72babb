// Agent mode: the options it reads, its one-shot tasks as a real process, and the ways
// server mode ends: the parent goes away, a bootstrapped agent gets no new parent, the
// parent cannot be reached.
#include "agent/AgentHost.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/FolderPermissions.h"
#include "tests/agent/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogLines.h"

namespace Vell {
namespace {

TEST(AgentOptionsTest, EachArgumentIsReadByTheFirstOptionItMatches) {
  // One command line and what must be read from it; an option that is not given leaves its port at
  // 0.
  struct Case {
    Arguments arguments;
    bool serverMode;
    uint16_t port;
    uint16_t parentPort;
  };
  // Ports are cut to 16 bits: 70000 becomes 70000 - 65536 = 4464. Leading blanks are skipped and
  // reading stops at the first non-digit, so " 8080x" gives 8080. 99999999999 gives 0, not the
  // 59391 its low 16 bits would make. Of two ports the last one counts. In the final row
  // "--agent-portable=3" is not taken for a port, and "--agent-port" without "=" does not turn on
  // server mode.
  const Case cases[] = {
      {{"--agent"}, false, 0, 0},
      {{"--agent", "--agent-prepare-directory=/a", "--agent-port=0"}, true, 0, 0},
      {{"--agent", "--agent-port=70000"}, true, 4464, 0},
      {{"--agent", "--agent-port= 8080x"}, true, 8080, 0},
      {{"--agent", "--agent-port=99999999999"}, true, 0, 0},
      {{"--agent", "--agent-port=1", "--agent-port=2"}, true, 2, 0},
      {{"--agent", "--vellclient-app-port=4242"}, true, 0, 4242},
      {{"--agent", "--vellclient-auth-token=t"}, true, 0, 0},
      {{"--agent", "--agent-auth-token=t", "--unknown=3"}, true, 0, 0},
      {{"--agent", "--agent-portable=3", "--agent-port"}, false, 0, 0},
  };
  for (const Case& test : cases) {
    const AgentOptions options = ParseAgentOptions(test.arguments);
    EXPECT_EQ(options.serverMode, test.serverMode) << test.arguments.back();
    EXPECT_EQ(options.port, test.port) << test.arguments.back();
    EXPECT_EQ(options.parentPort, test.parentPort) << test.arguments.back();
  }
  // The one-shot options add up: each folder is kept in the order given, next to the two switches.
  // The parser does not need "--agent" to read them.
  const AgentOptions oneShot =
      ParseAgentOptions({"--agent-prepare-directory=/a", "--agent-prepare-directory=/b=c", "--agent-check-installs",
                         "--agent-bootstrap"});
  // A value is everything after the first "=", as every option of the program reads it.
  EXPECT_EQ(oneShot.directories, (std::vector<std::string>{"/a", "/b=c"}));
  EXPECT_TRUE(oneShot.checkInstalls);
  EXPECT_TRUE(oneShot.bootstrap);
}

class AgentHostTest : public testing::Test {
 protected:
  // Runs the built executable to its end and returns its exit code. The folder options are added
  // to each run, so that the process works and logs inside the fixture's folders.
  int64_t RunAgentProcess(const std::vector<std::string>& options) {
    std::vector<std::string> command = {Testing::kAgentExecutable, "--agent"};
    command.insert(command.end(), options.begin(), options.end());
    const std::vector<std::string> folderOptions = folders_.FolderOptions();
    command.insert(command.end(), folderOptions.begin(), folderOptions.end());
    return Testing::RunProgram(command, 60000);
  }

  Testing::AgentFolders folders_;
};

TEST_F(AgentHostTest, OneShotTasksRunAndTheirFailureEndsTheAgent) {
  // Without server mode and without a task the agent has nothing to do and ends with success.
  EXPECT_EQ(RunAgentProcess({}), 0);
  EXPECT_EQ(RunAgentProcess({"--agent-check-installs"}), 0);
  EXPECT_NE(folders_.AgentLogs().find("Complete!"), std::string::npos);
  if (geteuid() != 0) GTEST_SKIP() << "granting the shared group access needs root";

  const std::string good = folders_.Path("machine/Good");
  // The folder that can be prepared stands between two that cannot. It must be prepared all the
  // same, which shows that the root directory before it does not stop the run, while the refused
  // folder still makes the exit code non-zero.
  EXPECT_EQ(RunAgentProcess({"--agent-prepare-directory=/", "--agent-prepare-directory=" + good,
                             "--agent-prepare-directory=/etc/agent-host-test", "--agent-check-installs"}),
            252);
  EXPECT_TRUE(HasFolderPermissions(good));
  EXPECT_FALSE(std::filesystem::exists("/etc/agent-host-test"));
  const std::string logs = folders_.AgentLogs();
  EXPECT_NE(logs.find("Not preparing root directory /"), std::string::npos);
  EXPECT_NE(logs.find("Failed preparing directory /etc/agent-host-test: Refusing folder '/etc/agent-host-test'"),
            std::string::npos)
      << logs;
}

// An agent in server mode that was given no parent to serve (no parent port, or no token
// and fingerprint on its input) could be reached by nobody: it ends at once, with a line
// of its own on the standard error and a non-zero exit code.
TEST_F(AgentHostTest, AnAgentWithNobodyToServeEndsSayingSo) {
  // The first case names no parent port. The second names one but gets no secrets on its input, so
  // a port alone is not enough.
  const std::vector<std::string> options[] = {
      {"--agent-port=0"},
      {"--vellclient-app-port=" + std::to_string(Testing::ChildProcess().PickFreePort())},
  };
  int run = 0;
  for (const std::vector<std::string>& given : options) {
    SCOPED_TRACE(given.front());
    std::vector<std::string> command = {Testing::kAgentExecutable, "--agent"};
    command.insert(command.end(), given.begin(), given.end());
    const std::vector<std::string> folderOptions = folders_.FolderOptions();
    command.insert(command.end(), folderOptions.begin(), folderOptions.end());
    // The counter goes up here and is used again on the next line, so each run has a matching pair
    // such as "output-1" and "errors-1". The order of these two lines matters.
    const std::string output = folders_.Path("output-" + std::to_string(++run));
    const std::string errors = folders_.Path("errors-" + std::to_string(run));
    Testing::ChildProcess agent;
    ASSERT_EQ(agent.Start(command, output, errors), 0);
    // The time limit turns an agent that waits for a parent into a failed test instead of a
    // hanging one.
    ASSERT_TRUE(agent.WaitFor(60000)) << "the agent waits for nobody";
    EXPECT_EQ(agent.ExitStatus(), 87);
    // Only the last line is compared, so other output may come before it.
    const std::string last = Testing::LastLine(Testing::ReadFileBytes(errors));
    EXPECT_TRUE(last.starts_with("VellClientServices: ")) << last;
    EXPECT_NE(last.find("The agent has no program to serve: it needs --vellclient-app-port=<port>"), std::string::npos)
        << last;
    EXPECT_NE(folders_.AgentLogs().find("Missing port or auth token"), std::string::npos);
  }
}

// A parent the agent connects to: a link server with the route a launcher serves.
class FakeParent {
 public:
  // Starts the link at once and accepts every report with a default result. The fingerprint and
  // the port are read from the running link, so tests ask for them only after construction.
  FakeParent() {
    LocalLinkServer::Settings settings;
    settings.password = "parent-token";
    settings.registerApi = [this](RemotingServer& server) {
      Agent::RegisterTypes(server);
      server
          .RegisterRoute<kHttpPost, RemotingResult(const ConnectionInfo&)>("/agent/v1/connection-info",
                                                                             [this](const ConnectionInfo&) {
                                                                               // Atomic because the route counts on the server's
                                                                               // side while the test polls the number from its own
                                                                               // thread.
                                                                               reports.fetch_add(1);
                                                                               return RemotingResult();
                                                                             })
          .BodyArgument("info", "Connection info");
    };
    settings.requestCallback = DispatchRemotingRequest;
    EXPECT_TRUE(link.Start(settings).Succeeded());
  }
  LinkSecrets Secrets() const { return {"parent-token", link.Fingerprint()}; }

  LocalLinkServer link;
  std::atomic<int> reports{0};
};

TEST_F(AgentHostTest, AnAgentEndsWhenTheParentItServesGoesAway) {
  FakeParent parent;
  AgentHost host("1.2.3", &folders_.Folders());
  // The agent runs inside the test process here and has no pipe from a launcher, so the secrets
  // are handed over by this replacement.
  host.readParentSecrets = [&parent] { return MaybeType<Failure, LinkSecrets>(parent.Secrets()); };
  Testing::LogLines log;
  // Written by the agent's thread and read only after join(), which makes the access safe without
  // a lock.
  MaybeType<Failure, void> result = Failure("not run");
  std::thread agent([&] {
    result = RunAgent(host, {"--agent", "--vellclient-app-port=" + std::to_string(parent.link.Port())});
  });
  // Waits up to about 2400 x 25 ms = 60 seconds for the report. The link must not be stopped
  // sooner, or the agent would fail to connect instead of losing a parent it had.
  for (int i = 0; i < 2400 && parent.reports.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(parent.reports.load(), 1);
  // This is what lets the agent end; the join after it waits for exactly that. Without the
  // bootstrap option, a parent that goes away is a normal end and not a failure.
  parent.link.Stop();
  agent.join();
  EXPECT_TRUE(result.Succeeded());
  EXPECT_TRUE(log.Contains("Connection to Vell Client closed, shutting down"));
  EXPECT_TRUE(log.Contains("Complete!"));
}

TEST_F(AgentHostTest, ABootstrappedAgentWithoutANewParentTimesOut) {
  AgentHost host("1.2.3", &folders_.Folders());
  // Shortens the wait for a new parent, which this test has to sit out in full.
  host.bootstrapWaitMs = 300;
  Testing::LogLines log;
  // With no parent port the agent would normally end at once. The bootstrap option makes it wait
  // for a new parent first, and only the end of that wait is a failure.
  auto result = RunAgent(host, {"--agent", "--agent-bootstrap", "--agent-port=0"});
  ASSERT_TRUE(result.Failed());
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Timed out while waiting for new parent to connect. Exiting.");
  // The field "error_name_str" is what the telemetry log target looks for when it turns a logged
  // failure into an Error event, so the name is part of what this failure must provide.
  auto name = result.GetFailure().GetFields().find("error_name_str");
  ASSERT_NE(name, result.GetFailure().GetFields().end());
  EXPECT_EQ(name->second.text, "agent_bootstrap_timeout");
  EXPECT_TRUE(log.Contains("Missing port or auth token, not trying to connect to Vell Client"));
  EXPECT_TRUE(log.Contains("Connection lost with parent, waiting for bootstrapped process to connect"));
  // The agent's own server must be stopped on the failing path too.
  EXPECT_FALSE(host.server->IsRunning());
}

TEST_F(AgentHostTest, AParentThatCannotBeReachedEndsTheAgentAfterTheConnectBudget) {
  FakeParent parent;
  // A port that was free a moment ago, so nobody is expected to answer there. The secrets are
  // those of a real link, which leaves the port as the only thing wrong.
  const uint16_t closed = Testing::ChildProcess().PickFreePort();
  AgentHost host("1.2.3", &folders_.Folders());
  host.readParentSecrets = [&parent] { return MaybeType<Failure, LinkSecrets>(parent.Secrets()); };
  Testing::LogLines log;
  auto result = RunAgent(host, {"--agent", "--agent-bootstrap", "--vellclient-app-port=" + std::to_string(closed)});
  // Waiting out the bootstrap wait for a new parent would have ended it as a failure.
  EXPECT_TRUE(result.Succeeded());
  EXPECT_TRUE(log.Contains("Failed connecting to Vell Client"));
  EXPECT_TRUE(log.Contains("Connection lost with parent, waiting for bootstrapped process to connect"));
  EXPECT_TRUE(log.Contains("Complete!"));
}

}  // namespace
}  // namespace Vell
