// The bootstrap hand-over over three real processes: this test as the launcher and then
// as the new program, the agent it starts, and the agent that one starts from a signed
// executable; then the new agent's life after its first parent.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "agent/AgentController.h"
#include "agent/AgentRemotingServer.h"
#include "agent/ConnectWithRetry.h"
#include "agent/LocalServerIdentity.h"
#include "binding/BindingCallReply.h"
#include "remoting/HttpMethod.h"
#include "tests/agent/AgentProcess.h"

namespace Vell {
namespace {

using Testing::ProcessEnds;
using Testing::ProcessRuns;

TEST(BootstrapTest, ANewAgentStartedByTheFirstServesTheNewProgramAndEndsWithIt) {
  Testing::AgentFolders folders;
  const std::string executable = folders.AgentCopy("client");

  AgentController::Options options;
  options.executable = Testing::kAgentExecutable;
  options.isElevated = [] { return true; };
  auto launcher = std::make_unique<AgentController>(GenerateAuthToken, AgentController::kTitle, "1.2.3",
                                                    &folders.Folders(), false, nullptr, options);
  launcher->StartConnectionInfoServer(0, std::string());
  ASSERT_TRUE(launcher->StartAgent().Succeeded()) << folders.AgentLogs();
  const uint32_t first = launcher->AgentProcessId();

  auto spawned = launcher->BootstrapSpawn(executable);
  ASSERT_TRUE(spawned.Succeeded()) << spawned.GetFailure().GetMessage() << folders.AgentLogs();
  const ConnectionInfo agent = spawned.TakeValue();
  EXPECT_NE(agent.pid, first);
  EXPECT_NE(agent.port, 0);
  EXPECT_TRUE(IsCertificateFingerprint(agent.fingerprint));

  // The new program: a server of its own, and a client to the new agent.
  LocalLinkServer program;
  LocalLinkServer::Settings settings;
  settings.password = "program-token";
  settings.registerApi = [](RemotingServer& server) { Agent::RegisterTypes(server); };
  settings.requestCallback = DispatchRemotingRequest;
  ASSERT_TRUE(program.Start(settings).Succeeded());
  RemotingClient client;
  ASSERT_TRUE(ConnectRemotingClientWithRetry(client, &program.Server(), "https://127.0.0.1:" + std::to_string(agent.port),
                                             agent.token, agent.fingerprint, nullptr, 5000, 1000)
                  .Succeeded());
  ConnectionInfo own;
  own.token = "program-token";
  own.port = program.Port();
  own.fingerprint = program.Fingerprint();
  auto call = [&client](uint32_t method, const char* route, const BindingProperty& arguments) {
    return client.Call(method, route, arguments);
  };
  auto connected = Binding::CallAndBindResult<void>(call, &program.Server(), kHttpPost, "/agent/bootstrap/connect", own);
  ASSERT_TRUE(connected.Succeeded()) << connected.GetFailure().GetMessage();

  // The first agent goes with the launcher; the new one stays with the new program.
  launcher.reset();
  EXPECT_TRUE(ProcessEnds(first));
  EXPECT_TRUE(ProcessRuns(agent.pid));
  EXPECT_TRUE(Binding::CallAndBindResult<AgentRequestQueue>(call, &program.Server(), kHttpGet, "/agent/requests")
                  .Succeeded());
  program.Stop();
  EXPECT_TRUE(ProcessEnds(agent.pid));
  const std::string logs = folders.AgentLogs();
  EXPECT_NE(logs.find("Agent launched and connection info received."), std::string::npos) << logs;
  EXPECT_NE(logs.find("Received connection from new parent"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Connection to Vell Client closed, shutting down"), std::string::npos) << logs;
}

}  // namespace
}  // namespace Vell
