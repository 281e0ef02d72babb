// The launcher's side of the agent link against the agent as a real process (the built
// executable with --agent): started directly or through a fake elevator, reporting back
// over the pinned link, serving the routes the flows call, declining, staying silent,
// and stopped with the controller.
#include "agent/AgentController.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/AgentRemotingServer.h"
#include "agent/ConnectWithRetry.h"
#include "agent/LinkSecrets.h"
#include "agent/LocalLinkServer.h"
#include "products/LauncherErrors.h"
#include "base/platform/FolderPermissions.h"
#include "binding/BindingCallReply.h"
#include "remoting/HttpMethod.h"
#include "telemetry/Telemetry.h"
#include "tests/agent/AgentProcess.h"
#include "tests/support/LogLines.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using Testing::ProcessEnds;

// The process's cmdline text holds the arguments separated by NUL bytes. With spaces in their
// place a search can span two neighbouring arguments: "--agent\0--vellclient-app-port=4242\0"
// becomes "--agent --vellclient-app-port=4242 ".
std::string CommandLine(uint32_t pid) {
  std::string text = Testing::ReadProcessFile(pid, "cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// Each test gets its own folders and telemetry object. The controllers are given the addresses of
// these members, so a controller must not outlive its test; here they are locals of the test
// bodies, gone before the fixture is.
class AgentControllerTest : public testing::Test {
 protected:
  // A connect budget far longer than an agent takes to start and report on a busy
  // machine: a start that works ends long before it, and only a broken one spends it.
  static constexpr uint32_t kConnectBudgetMs = 120000;

  // Builds a controller whose link server already runs, on a port the system picks (port 0), so
  // tests read ServerPort() afterwards. The check inside is an EXPECT because an ASSERT cannot be
  // used in a function that returns a value.
  std::shared_ptr<AgentController> MakeController(bool elevated, bool elevationDisabled = false,
                                                  std::string executable = Testing::kAgentExecutable) {
    AgentController::Options options;
    options.executable = std::move(executable);
    // The answer about administrator rights comes from the test, not from the account that runs
    // it. The flag is captured by value because the callback is kept in the options after this
    // call has returned.
    options.isElevated = [elevated] { return elevated; };
    options.connectBudgetMs = kConnectBudgetMs;
    auto controller = std::make_shared<AgentController>(GenerateAuthToken, AgentController::kTitle, "1.2.3",
                                                        &folders_.Folders(), elevationDisabled, &telemetry_, options);
    // This comes before any StartAgent: the started agent is told this server's port on its
    // command line and reports back to it.
    controller->StartConnectionInfoServer(0, std::string());
    EXPECT_TRUE(controller->IsServerRunning());
    return controller;
  }

  // Its address goes to every controller, and its paths keep what the agents write inside the
  // test's own folders.
  Testing::AgentFolders folders_;
  Telemetry telemetry_{"vellclient.launcher", "1.2.3", "machine", "", nullptr, Failure("no local settings")};
};

TEST_F(AgentControllerTest, AStartedAgentReportsBackServesTheRoutesAndEndsWithTheController) {
  // The elevator is installed even though this controller counts as elevated, so that a needless
  // detour through it would show up in Started(). Declared after the elevator, the scoped
  // installation is undone before the elevator itself is destroyed.
  Testing::AgreeingElevator elevator;
  Testing::ScopedElevator installed(&elevator);
  // The session ID has to be set before the start, because it is handed to the agent as
  // "--session-id=session-7" when the process is created.
  telemetry_.SetSessionId("session-7");
  auto controller = MakeController(/*elevated=*/true);
  EXPECT_NE(controller->ServerPort(), 0);
  EXPECT_EQ(controller->AgentProcessId(), 0u);

  // Created before the start, so that the lines logged while the agent connects are there to be
  // searched.
  Testing::LogLines log;
  auto started = controller->StartAgent();
  // An ASSERT, since everything below needs a live agent: the process ID, the command line and the
  // calls over the link.
  ASSERT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage() << folders_.AgentLogs();
  EXPECT_TRUE(controller->IsConnected());
  EXPECT_TRUE(elevator.Started().empty()) << "elevated already: no elevation";
  EXPECT_TRUE(log.Contains("Agent launched and connection established"));
  EXPECT_TRUE(log.Contains("Successfully elevated installer agent."));
  const uint32_t pid = controller->AgentProcessId();
  ASSERT_NE(pid, 0u);
  // The port on the command line, the secrets only on the pipe.
  const std::string commandLine = CommandLine(pid);
  EXPECT_NE(commandLine.find("--agent --vellclient-app-port=" + std::to_string(controller->ServerPort())),
            std::string::npos)
      << commandLine;
  EXPECT_NE(commandLine.find("--data-root=" + folders_.Folders().dataRoot), std::string::npos) << commandLine;
  EXPECT_NE(commandLine.find("--session-id=session-7"), std::string::npos) << commandLine;
  // The search covers the whole command line, folder paths included, so the test's folders must
  // not have "token" or "fingerprint" in their names either.
  EXPECT_EQ(commandLine.find("token"), std::string::npos) << commandLine;
  EXPECT_EQ(commandLine.find("fingerprint"), std::string::npos) << commandLine;

  // The flows' calls.
  auto call = [&](uint32_t method, const char* route, const BindingProperty& arguments) {
    // CallAndBindResult takes a callable, not a client, and this adapter passes its calls to the
    // controller's client. It captures the shared pointer by reference and so does not keep the
    // controller alive; it must not be called after the reset below.
    return controller->Client().Call(method, route, arguments);
  };
  auto queue = Binding::CallAndBindResult<AgentRequestQueue>(call, controller->Registry(), kHttpGet, "/agent/requests");
  EXPECT_TRUE(queue.Succeeded()) << queue.GetFailure().GetMessage();
  // Only root can grant the shared group access, so the folder calls are checked only when the
  // test runs as root.
  if (geteuid() == 0) {
    const std::string folder = folders_.Path("machine/data/Prepared");
    EXPECT_TRUE(controller->PrepareDirectoryPermissions({folder}).Succeeded());
    EXPECT_TRUE(HasFolderPermissions(folder));
    // The agent refuses a folder outside its own. The refusal comes back over the link with the
    // path in its text, and the folder must not have been created on the way.
    auto refused = controller->PrepareDirectoryPermissions({"/etc/agent-link-test"});
    ASSERT_TRUE(refused.Failed());
    EXPECT_TRUE(std::string(refused.GetFailure().GetMessage())
                    .starts_with("Failed preparing directory /etc/agent-link-test: Refusing folder"))
        << refused.GetFailure().GetMessage();
    EXPECT_FALSE(fs::exists("/etc/agent-link-test"));
  }

  // A second start while an agent is held starts nothing; a second report is refused.
  EXPECT_TRUE(controller->StartAgent().Succeeded());
  EXPECT_EQ(controller->AgentProcessId(), pid);
  ConnectionInfo another;
  // The report needs no reachable port. With an agent held, the answer is status 409; the same
  // port 1 without a held agent leads to a connection attempt and status 500, as a later test
  // shows.
  another.port = 1;
  const RemotingResult conflict = controller->OnConnectionInfo(another);
  EXPECT_EQ(conflict.Http().status, 409u);
  EXPECT_EQ(conflict.GetError(), "An agent is already connected");
  EXPECT_TRUE(controller->IsConnected());

  // Dropping the test's pointer ends the controller, and the agent with it. The logs are read only
  // after the process has ended, because "Complete!" is among its last lines.
  controller.reset();
  EXPECT_TRUE(ProcessEnds(pid));
  const std::string logs = folders_.AgentLogs();
  EXPECT_NE(logs.find("Connection established, will close on disconnect"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Complete!"), std::string::npos) << logs;
}

// The controller that goes asks its agent to quit while the agent's link to it still
// stands: the agent ends through the quit and closes that link itself, and logs no failure
// of a link cut under it. Where the link went first, the agent finds it cut before or
// after the quit arrives, as the two race: so a few agents are stopped, each of which
// must end through the quit.
TEST_F(AgentControllerTest, AStoppedAgentQuitsOverItsLinkAndLogsNoFailure) {
  Testing::AgreeingElevator elevator;
  Testing::ScopedElevator installed(&elevator);
  constexpr int kAgents = 6;
  // Every round has a controller and an agent of its own but uses the same folders. The logs are
  // therefore read once, after the last agent has ended.
  for (int round = 0; round < kAgents; ++round) {
    auto controller = MakeController(/*elevated=*/true);
    auto started = controller->StartAgent();
    ASSERT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage() << folders_.AgentLogs();
    const uint32_t pid = controller->AgentProcessId();
    controller.reset();
    // Waiting here keeps the rounds apart and makes sure that the agent has written its last log
    // line before the logs are searched.
    ASSERT_TRUE(ProcessEnds(pid));
  }
  const std::string logs = folders_.AgentLogs();
  EXPECT_EQ(logs.find("Connection to Vell Client closed, shutting down"), std::string::npos) << logs;
  // This is wider than the check before it: an error logged by any part of the agent fails the
  // test, not just one about the link.
  EXPECT_EQ(logs.find("ERROR|"), std::string::npos) << logs;
}

TEST_F(AgentControllerTest, TheRequestRoutesAnswerOverTheLink) {
  auto controller = MakeController(true);
  ASSERT_TRUE(controller->StartAgent().Succeeded()) << folders_.AgentLogs();
  auto call = [&](uint32_t method, const char* route, const BindingProperty& arguments) {
    return controller->Client().Call(method, route, arguments);
  };
  BindingRegistry* registry = controller->Registry();
  // A request that is bound to fail without leaving the machine: its URL is plain http on the
  // loopback address. The colon in the name is deliberate too, as the status must come back with
  // "Tools_ x64".
  ThirdPartyDependencyRequest request;
  request.dependency = "Tools: x64";
  request.url = "http://127.0.0.1:1/setup";
  auto queued = Binding::CallAndBindResult<ThirdPartyDependencyStatus>(call, registry, kHttpPost,
                                                                       "/agent/requests/third-party-dependency", request);
  ASSERT_TRUE(queued.Succeeded()) << queued.GetFailure().GetMessage();
  // The post returns as soon as the request is queued. Its outcome is learned only by asking for
  // the status with the ID from this answer.
  EXPECT_EQ(queued->phase, kDependencyWaiting);
  const std::string route = "/agent/requests/third-party-dependency/" + queued->id;
  // A placeholder that the first pass of the loop replaces; the type holds either a failure or a
  // status, so it has to start as one of them.
  MaybeType<Failure, ThirdPartyDependencyStatus> status = Failure("not asked");
  // Polls for at least 400 x 25 ms = 10 seconds. It stops early when a call fails or the request
  // has reached its failed phase; if neither happens, the phase check below reports the last phase
  // seen.
  for (int i = 0; i < 400; ++i) {
    status = Binding::CallAndBindResult<ThirdPartyDependencyStatus>(call, registry, kHttpGet, route.c_str());
    if (status.Failed() || status->phase == kDependencyFailed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(status.Succeeded()) << status.GetFailure().GetMessage();
  EXPECT_EQ(status->phase, kDependencyFailed);
  EXPECT_EQ(status->dependency, "Tools_ x64");
  if (geteuid() == 0) {  // otherwise the download folder cannot be given to root
    EXPECT_EQ(status->error.value_or(""),
              "Failed to download and save file: Only https URLs are downloaded: " + request.url);
  }

  // A request that has failed no longer counts as the current one. The route answers with a
  // failure, whose message reaches the caller unchanged.
  auto current = Binding::CallAndBindResult<AgentRequest>(call, registry, kHttpGet, "/agent/requests/current");
  ASSERT_TRUE(current.Failed());
  EXPECT_STREQ(current.GetFailure().GetMessage(), "No current request.");
  // A finished request can still be deleted by its ID. An ID that was never issued gets a failure
  // of its own, so a caller can tell the two apart.
  EXPECT_TRUE(Binding::CallAndBindResult<void>(call, registry, kHttpDelete, route.c_str()).Succeeded());
  auto unknown = Binding::CallAndBindResult<void>(call, registry, kHttpDelete,
                                                  "/agent/requests/third-party-dependency/never-issued");
  ASSERT_TRUE(unknown.Failed());
  EXPECT_STREQ(unknown.GetFailure().GetMessage(), "Request ID not found.");
}

TEST_F(AgentControllerTest, WithoutAdministratorRightsTheAgentGoesThroughTheElevatorUnlessDisabled) {
  Testing::AgreeingElevator elevator;
  Testing::ScopedElevator installed(&elevator);
  {
    // The inner block ends this controller, and with it its agent, before the second one starts.
    auto controller = MakeController(/*elevated=*/false);
    auto started = controller->StartAgent();
    ASSERT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage() << folders_.AgentLogs();
    // Each start through the elevator adds one list of arguments. The same elevator serves both
    // blocks, so the count must still be 1 after the second start; a 2 there would mean that the
    // disabled elevation was used after all.
    ASSERT_EQ(elevator.Started().size(), 1u);
    // The list begins with the first argument; the executable's path is not part of it.
    EXPECT_EQ(elevator.Started()[0].front(), "--agent");
  }
  {
    auto controller = MakeController(/*elevated=*/false, /*elevationDisabled=*/true);
    EXPECT_TRUE(controller->StartAgent().Succeeded());
    EXPECT_EQ(elevator.Started().size(), 1u) << "--disable-elevation: started directly";
  }
}

TEST_F(AgentControllerTest, ADeclinedElevationFailsAtOnceAsDeclined) {
  Testing::DecliningElevator elevator;
  Testing::ScopedElevator installed(&elevator);
  auto controller = MakeController(/*elevated=*/false);
  // Timed with a steady clock, which changes of the system time cannot disturb. The limit is the
  // full connect budget of 120000 ms, so a slow machine does not fail the test.
  const Clock::time_point start = Clock::now();
  auto started = controller->StartAgent();
  ASSERT_TRUE(started.Failed());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kConnectBudgetMs))
      << "no connect budget spent on a declined prompt";
  const Failure& failure = started.GetFailure();
  // Finding the text at position 0 is a test for a prefix, which leaves the end of the message
  // open.
  EXPECT_EQ(std::string(failure.GetMessage()).rfind("Failed elevating installer agent: Elevation was declined", 0),
            0u)
      << failure.GetMessage();
  // The code travels as a field of the failure, so callers can recognise a declined prompt without
  // reading the message. The ASSERT below guards the use of the iterator.
  auto code = failure.GetFields().find(kLauncherErrorCodeField);
  ASSERT_NE(code, failure.GetFields().end());
  EXPECT_EQ(code->second.text, "LauncherErrorCode::DeclinedUAC");
  EXPECT_EQ(controller->AgentProcessId(), 0u) << "nothing held: a later start tries again";

  // A prompt left unanswered counts as declined once its time is up.
  elevator.NeverAnswer();
  AgentController::Options options;
  options.executable = Testing::kAgentExecutable;
  options.isElevated = [] { return false; };
  // This controller is built by hand because MakeController has no setting for the prompt's time.
  // The 300 ms keep the test short and reappear in the expected message.
  options.elevationPromptMs = 300;
  AgentController waiting(GenerateAuthToken, AgentController::kTitle, "1.2.3", &folders_.Folders(), false, nullptr,
                          options);
  waiting.StartConnectionInfoServer(0, std::string());
  auto unanswered = waiting.StartAgent();
  ASSERT_TRUE(unanswered.Failed());
  EXPECT_STREQ(unanswered.GetFailure().GetMessage(),
               "Failed elevating installer agent: The elevation prompt was not answered within 300 ms");
  // A prompt that timed out carries the same code as a declined one, so callers handle both alike;
  // only the message differs. A missing field makes at() throw, which fails the test.
  EXPECT_EQ(unanswered.GetFailure().GetFields().at(kLauncherErrorCodeField).text, "LauncherErrorCode::DeclinedUAC");
  EXPECT_EQ(waiting.AgentProcessId(), 0u);
}

TEST_F(AgentControllerTest, AnAgentThatEndsOrNeverReportsFailsTheStartAndIsStopped) {
  // One that ends at once.
  {
    // This program exits with code 1 at once. The start has to notice the end of the process and
    // name its exit code, not wait for a report.
    auto controller = MakeController(true, false, "/bin/false");
    auto started = controller->StartAgent();
    ASSERT_TRUE(started.Failed());
    EXPECT_NE(std::string(started.GetFailure().GetMessage()).find("The agent ended with exit code 1"),
              std::string::npos)
        << started.GetFailure().GetMessage();
  }
  // One that stays silent: stopped once the budget is spent.
  const std::string silent = folders_.Path("app/silent.sh");
  // The script records its process ID, and exec then puts sleep in the shell's place under the
  // same ID. The recorded number is thus the process the controller must stop. The temporary
  // stream closes at the end of the statement, so the script is complete before it is run.
  std::ofstream(silent) << "#!/bin/sh\necho $$ > \"" << folders_.Path("silent.pid") << "\"\nexec sleep 60\n";
  // A file written through a stream is not executable by default, and the start would fail for
  // that reason instead.
  fs::permissions(silent, fs::perms::owner_all);
  AgentController::Options options;
  options.executable = silent;
  options.isElevated = [] { return true; };
  // Short enough for a quick test, yet the script must have written its process ID within it:
  // std::stoul below throws on an empty text.
  options.connectBudgetMs = 600;
  AgentController controller(GenerateAuthToken, AgentController::kTitle, "1.2.3", &folders_.Folders(), false,
                             nullptr, options);
  controller.StartConnectionInfoServer(0, std::string());
  auto started = controller.StartAgent();
  ASSERT_TRUE(started.Failed());
  EXPECT_STREQ(started.GetFailure().GetMessage(),
               "Failed elevating installer agent: Failed to establish a connection to the agent");
  const uint32_t pid = static_cast<uint32_t>(std::stoul(Testing::ReadFileBytes(folders_.Path("silent.pid"))));
  // Left alone, the process would sleep for 60 seconds, so an early end shows that the controller
  // stopped it.
  EXPECT_TRUE(ProcessEnds(pid));
  EXPECT_EQ(controller.AgentProcessId(), 0u);
}

TEST_F(AgentControllerTest, AReportWhoseServerCannotBeReachedIsAnsweredWithTheFailure) {
  AgentController::Options options;
  // No executable is set because no agent is started: the report is handed straight to the
  // controller. The attempts to connect back to port 1 use up these 300 ms, and the reporter gets
  // the reason with status 500.
  options.connectBudgetMs = 300;
  AgentController controller(GenerateAuthToken, AgentController::kTitle, "1.2.3", &folders_.Folders(), false,
                             nullptr, options);
  controller.StartConnectionInfoServer(0, std::string());
  ConnectionInfo info;
  info.port = 1;
  info.token = "token";
  info.fingerprint = std::string(64, '0');
  const RemotingResult refused = controller.OnConnectionInfo(info);
  EXPECT_EQ(refused.Http().status, 500u);
  EXPECT_EQ(refused.GetError(), "Failed to connect to agent: Ran out of time while attempting to establish connection");
  EXPECT_FALSE(controller.IsConnected());
}

// While a report is being connected back to its agent (here the agent's check of the
// link blocks), the link server goes on answering, and a second report is refused at
// once; the start succeeds once the check answers.
TEST_F(AgentControllerTest, AReportBeingConnectedHoldsNeitherTheServerNorTheController) {
  // The agent: a server whose request queue answers only when the test lets it.
  std::mutex gate;
  std::condition_variable changed;
  // Both flags are guarded by the gate: "entered" says that the check has reached the agent's
  // route, "released" that the route may answer. They are declared before the agent server, whose
  // route refers to them, and so outlive it.
  bool entered = false, released = false;
  auto release = [&] {
    {
      // The flag changes under the lock. Otherwise a waiter that has just found it false but is
      // not yet asleep could miss the notification.
      std::lock_guard<std::mutex> hold(gate);
      released = true;
    }
    changed.notify_all();
  };
  LocalLinkServer agent;
  LocalLinkServer::Settings settings;
  settings.password = "agent-token";
  settings.registerApi = [&](RemotingServer& server) {
    Agent::RegisterTypes(server);
    server.RegisterRoute<kHttpGet, AgentRequestQueue()>("/agent/requests", [&] {
      std::unique_lock<std::mutex> hold(gate);
      entered = true;
      changed.notify_all();
      // Waiting gives up the gate, so the test can look at "released" while the route is held
      // here.
      changed.wait(hold, [&] { return released; });
      return AgentRequestQueue();
    });
  };
  settings.requestCallback = [](RemotingServer& server, RemotingFunctionCall* call) {
    if (call != nullptr) server.ExecuteCall(call);
  };
  ASSERT_TRUE(agent.Start(settings).Succeeded());

  // The started "agent" process only hands its secrets to the test and waits.
  const std::string script = folders_.Path("app/report.sh");
  // The script copies its standard input, where the controller writes the secrets, to a temporary
  // file and then renames it. The file "secrets" therefore appears complete or not at all. The
  // sleep keeps the process alive, as an agent that ended would fail the start.
  std::ofstream(script) << "#!/bin/sh\ncat > \"" << folders_.Path("secrets.tmp") << "\"\nmv \""
                        << folders_.Path("secrets.tmp") << "\" \"" << folders_.Path("secrets") << "\"\nexec sleep 60\n";
  fs::permissions(script, fs::perms::owner_all);
  AgentController::Options options;
  options.executable = script;
  options.isElevated = [] { return true; };
  // Long enough to last through the blocked check, even if the watch has to end it after 20
  // seconds.
  options.connectBudgetMs = 60000;
  AgentController controller(GenerateAuthToken, AgentController::kTitle, "1.2.3", &folders_.Folders(), false,
                             nullptr, options);
  controller.StartConnectionInfoServer(0, std::string());
  // StartAgent returns only once the report is connected, so it needs a thread of its own. If an
  // ASSERT leaves the test early, the future's destructor waits for that thread before the
  // controller, declared earlier, is destroyed.
  auto starting = std::async(std::launch::async, [&] { return controller.StartAgent(); });
  MaybeType<Failure, LinkSecrets> secrets = Failure("no secrets");
  // Tries for at least 2000 x 10 ms = 20 seconds. As long as the file is not there, parsing fails
  // and the loop goes on.
  for (int i = 0; i < 2000 && secrets.Failed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    secrets = ParseLinkSecrets(Testing::ReadFileBytes(folders_.Path("secrets")));
  }
  ASSERT_TRUE(secrets.Succeeded()) << secrets.GetFailure().GetMessage();
  const std::string url = "https://127.0.0.1:" + std::to_string(controller.ServerPort());

  // The report, as the agent posts it.
  BindingRegistry registry;
  Agent::RegisterTypes(registry);
  RemotingClient reporter;
  // The post stays unanswered while the controller's check of the link is blocked, so it too runs
  // on its own thread.
  auto reported = std::async(std::launch::async, [&] {
    ConnectionInfo info;
    info.port = agent.Port();
    info.token = "agent-token";
    info.fingerprint = agent.Fingerprint();
    return ConnectRemotingClientWithRetry(reporter, &registry, url, secrets->token, secrets->fingerprint, [&] {
      auto call = [&](uint32_t method, const char* route, const BindingProperty& arguments) {
        return reporter.Call(method, route, arguments);
      };
      return Binding::CallAndBindResult<void>(call, &registry, kHttpPost, "/agent/v1/connection-info", info);
    }, 60000, 30000);
  });
  {
    // From here on the controller is known to be in the middle of connecting back. The predicate
    // also covers a route that was entered before this wait began.
    std::unique_lock<std::mutex> hold(gate);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return entered; })) << "no check of the link";
  }
  // A controller that blocked its server meanwhile answers nothing until the check does;
  // the watch lets it go after a while, which this test must not need.
  auto watch = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> hold(gate);
    if (!changed.wait_for(hold, std::chrono::seconds(20), [&] { return released; })) {
      // The lock has to go first: release() takes the same mutex, which cannot be locked twice by
      // one thread.
      hold.unlock();
      release();
    }
  });
  RemotingClient stranger;
  RemotingClient::ConnectOptions refused;
  refused.userName = "vell";
  refused.password = "not-a-token";
  refused.pinnedCertificateSha256 = secrets->fingerprint;
  // Longer than the watch's 20 seconds on purpose. If the server were blocked, the watch would set
  // "released" before this attempt gave up, and the check below would see it; a shorter timeout
  // would return false as well and hide the blockage.
  refused.connectTimeoutMs = 60000;
  EXPECT_FALSE(stranger.Connect(url + "/", url, nullptr, refused));
  {
    std::lock_guard<std::mutex> hold(gate);
    EXPECT_FALSE(released) << "the server answered only once the report's check had";
  }
  // Called directly on this thread with an empty report. Status 409 shows that a report still
  // being connected already counts, before any agent is held.
  const RemotingResult second = controller.OnConnectionInfo(ConnectionInfo());
  EXPECT_EQ(second.Http().status, 409u);
  {
    std::lock_guard<std::mutex> hold(gate);
    EXPECT_FALSE(released) << "the second report waited for the first";
  }

  // The check has to be let go before any of the futures is waited for: the watch, the post and
  // the start all depend on it.
  release();
  watch.get();
  auto posted = reported.get();
  EXPECT_TRUE(posted.Succeeded()) << posted.GetFailure().GetMessage();
  auto started = starting.get();
  EXPECT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage();
  EXPECT_TRUE(controller.IsConnected());
}

TEST_F(AgentControllerTest, TheElevatedPreparerStartsTheAgentOnlyWhenItsLinkIsDown) {
  // Without a controller the preparer returns a failure and does not touch the pointer.
  EXPECT_TRUE(AgentElevatedPreparer(nullptr)({"/x"}).Failed());
  if (geteuid() != 0) GTEST_SKIP() << "granting the shared group access needs root";
  auto controller = MakeController(true);
  const InstallPermissions::ElevatedPreparer prepare = AgentElevatedPreparer(controller);
  const std::string first = folders_.Path("machine/First");
  // No StartAgent comes before this call, so the preparer must have started the agent itself.
  ASSERT_TRUE(prepare({first}).Succeeded()) << folders_.AgentLogs();
  EXPECT_TRUE(HasFolderPermissions(first));
  const uint32_t pid = controller->AgentProcessId();
  EXPECT_NE(pid, 0u);
  const std::string second = folders_.Path("machine/Second");
  EXPECT_TRUE(prepare({second}).Succeeded());
  EXPECT_EQ(controller->AgentProcessId(), pid) << "the connected agent is used again";

  Testing::DecliningElevator declining;
  Testing::ScopedElevator installed(&declining);
  // Installed only now, the declining elevator meets a controller without rights and without an
  // agent. The preparer puts "Failed starting agent: " in front of the start's own message, so
  // both steps can be read from the failure.
  auto unelevated = MakeController(false);
  auto failed = AgentElevatedPreparer(unelevated)({second});
  ASSERT_TRUE(failed.Failed());
  EXPECT_EQ(std::string(failed.GetFailure().GetMessage()).rfind("Failed starting agent: Failed elevating", 0), 0u)
      << failed.GetFailure().GetMessage();
}

}  // namespace
}  // namespace Vell
