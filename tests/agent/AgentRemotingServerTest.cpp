// The agent's server as a real HTTPS endpoint on 127.0.0.1, driven by curl, python's
// websockets and our own client: one-time tokens and the refusals around them, the
// request routes over fake jobs, events, the connection back to a parent, the spawn
// route off the loop, and what stopping and destroying the server leave behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentRemotingServer.h"
#include "agent/ConnectWithRetry.h"
#include "base/Paths.h"
#include "base/platform/FileFunctions.h"
#include "base/platform/FolderPermissions.h"
#include "binding/BindingCallReply.h"
#include "binding/Json.h"
#include "tests/agent/AgentProcess.h"
#include "tests/agent/FakeJobs.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestCertificates.h"

namespace Vell {
namespace {

using Testing::ChildProcess;

// A file that is missing or cannot be opened reads as empty text, with no error. Curl counts on
// this when a reply brought no body, and the failure messages below when a log was not written.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Replaces what the file held. The stream is a temporary, so it is flushed and closed at the end
// of the statement, before a child process is started to read the file.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Counts lines, not occurrences: a line that holds the text twice adds 1.
size_t CountLines(const Testing::LogLines& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.Messages()) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// What one curl run gave. When curl overran its time or ended with an error, `status` stays -1 and
// `text` says why instead of holding a body; when curl could not be started, `text` stays empty
// too. `body` is filled from a reply that has text, so it keeps its default value after a 204.
struct Reply {
  int64_t status = -1;  // the HTTP status; -1 when curl failed
  std::string text;
  BindingProperty body;
};

// Gives a test its own folder, job board, worker and running server, and curl as the outside
// caller. The server is given plain pointers to `folders_` and `worker_`, so both must outlive it,
// also in a test that replaces `server_`.
class AgentServerTest : public testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which Url then asks the server for. agent.pem is
  // the authority that Curl passes on, so a test that starts another server in `server_` must
  // write the file again.
  AgentServerTest() {
    folders_.dataRoot = folder_.Path("data");
    worker_ = std::make_unique<AgentRequestWorker>(board_.Factory());
    server_ = MakeServer(GenerateAuthToken);
    auto started = server_->Start(0);
    EXPECT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage();
    WriteFile(folder_.Path("agent.pem"), Testing::CertificateToPem(server_->Certificate()));
  }
  // The server goes first because it was handed the worker's bare pointer, and the worker before
  // the board, whose factory it was made with.
  ~AgentServerTest() override {
    server_.reset();
    worker_.reset();
  }

  // The quit callback captures the fixture and does no more than count, so /agent/quit leaves the
  // test process running. Servers made here share one worker, so a test should drop the old server
  // before it makes the next.
  std::unique_ptr<AgentRemotingServer> MakeServer(AuthTokenGenerator generator) {
    return std::make_unique<AgentRemotingServer>(std::move(generator), AgentRemotingServer::kName, "1.2.3",
                                                 &folders_, [this] { ++quits_; }, worker_.get());
  }

  // Makes a token and registers it with `server_`; unregistered, it would be refused with 401. It
  // comes from GenerateAuthToken directly and not from the generator the server was given, so
  // requests are still admitted when a test gives the server a generator that fails.
  std::string Token() {
    const std::string token = GenerateAuthToken().TakeValue();
    EXPECT_TRUE(server_->CreateNonceToken(token));
    return token;
  }
  // The path brings its own leading slash. Url("") is thus the bare address with no slash at the
  // end, the form that the server's serviceUrl is compared with.
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

  // curl with the agent's certificate as its only authority; `arguments` go before the URL.
  Reply Curl(std::vector<std::string> arguments, const std::string& url) {
    // Files of their own, so that calls from several threads do not mix.
    const std::string call = std::to_string(calls_.fetch_add(1));
    const std::string out = folder_.Path("curl.out." + call);
    const std::string body = folder_.Path("curl.body." + call);
    // Nothing left under these names may pass for this call's answer, should curl write no body.
    std::remove(out.c_str());
    std::remove(body.c_str());
    // The body goes to a file of its own, so that standard output holds the status code alone,
    // such as "401". The limit of 240 s lies below the 250 s of the wait further down, so a stuck
    // request normally ends curl by itself and its exit code reaches the message.
    std::vector<std::string> command = {"curl", "-s", "--max-time", "240", "--cacert", folder_.Path("agent.pem"),
                                        "-o", body, "-w", "%{http_code}"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back(url);
    ChildProcess curl;
    Reply reply;
    if (curl.Start(command, out) != 0) return reply;
    // What went wrong goes into the text, for the test's message.
    if (!curl.WaitFor(250000)) {
      reply.text = "curl did not end";
      return reply;
    }
    // Without -f curl also ends with 0 on a 401 or a 500. Another exit code therefore means that
    // no complete HTTP answer came: a refused connection, a certificate that did not verify, or
    // the time limit.
    if (curl.ExitStatus() != 0) {
      reply.text = "curl ended with " + std::to_string(curl.ExitStatus());
      return reply;
    }
    reply.status = std::atoll(ReadFile(out).c_str());
    reply.text = ReadFile(body);
    // An empty text is no JSON document, so a reply without a body is not parsed.
    if (!reply.text.empty()) reply.body = Json::Parse(reply.text);
    return reply;
  }
  // One request with a fresh token.
  Reply Send(const std::string& method, const std::string& path, const std::string& json = std::string()) {
    // A token admits one connection and each curl run opens a new one, so a token cannot be kept
    // for the next call.
    std::vector<std::string> arguments = {"-u", "vell:" + Token(), "-X", method};
    if (!json.empty()) {
      arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data-binary", json});
    }
    return Curl(arguments, Url(path));
  }
  // The name is put into the JSON text as it stands. A caller therefore writes JSON escapes, as in
  // "tab\\there", which the server decodes to a tab; a bare quote would end the string early.
  Reply Queue(const std::string& dependency) {
    return Send("POST", "/agent/requests/third-party-dependency",
                R"({"dependency":")" + dependency +
                    R"(","hash":"h","url":"https://example.test/setup","args":["/q"]})");
  }

  // Members are destroyed from the last to the first, so the folder is removed after the objects
  // that use files in it, and the board goes after the worker.
  Testing::ScopedTemporaryFolder folder_{"agent-server"};
  Paths::Folders folders_;
  Testing::JobBoard board_;
  std::unique_ptr<AgentRequestWorker> worker_;
  std::atomic<int> quits_{0};
  // Atomic because the bootstrap test calls Curl from two threads at once, and two calls with the
  // same number would share their files.
  std::atomic<int> calls_{0};
  std::unique_ptr<AgentRemotingServer> server_;
};

TEST(AuthTokenTest, TokensAreTwentyTwoUrlSafeCharactersAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string token = GenerateAuthToken().TakeValue();
    ASSERT_EQ(token.size(), 22u) << token;
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    // insert reports false for a value already in the set, so a single repeat among the 200 tokens
    // fails here.
    EXPECT_TRUE(seen.insert(token).second) << token;
  }
}

TEST_F(AgentServerTest, ATokenAdmitsOneConnectionAndEverythingElseIsRefused) {
  ASSERT_TRUE(server_->IsRunning());
  EXPECT_NE(server_->Port(), 0);
  EXPECT_EQ(server_->Server().GetApiInfo().serviceUrl, Url(""));
  EXPECT_EQ(server_->Server().GetApiInfo().title, "Vell Client Agent");
  EXPECT_EQ(server_->Fingerprint().size(), 64u);

  Testing::LogLines log;
  EXPECT_EQ(Curl({}, Url("/agent/requests")).status, 401) << "no token";

  const std::string token = Token();
  // HTTP/2 is offered by ALPN and declined: the link speaks HTTP/1.1.
  const Reply first = Curl({"--http2", "-u", "vell:" + token}, Url("/agent/requests"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(Json::Serialize(first.body), R"({"pending":[]})");
  EXPECT_EQ(Curl({"-u", "vell:" + token}, Url("/agent/requests")).status, 401) << "a used token";
  // Counted before the next token is used: up to here one connection was admitted, and neither the
  // call without a token nor the second use may add a line.
  EXPECT_EQ(CountLines(log, "Connection accepted on a nonce token, invalidating it."), 1u);

  // The same token serves the next three calls, so the last one succeeds only if the two refusals
  // left it unspent. "Vell" shows that upper and lower case matter in the user name.
  const std::string other = Token();
  EXPECT_EQ(Curl({"-u", "Vell:" + other}, Url("/agent/requests")).status, 401) << "another user";
  EXPECT_EQ(Curl({"-u", "root:" + other}, Url("/agent/requests")).status, 401) << "another user";
  EXPECT_EQ(Curl({"-u", "vell:" + other}, Url("/agent/requests")).status, 200) << "not spent by the refusals";

  // A token that another agent issued is no token here.
  AgentRequestWorker otherWorker(board_.Factory());
  // Declared after its worker, so it is destroyed before it. It is a second live server in the
  // same process, which shows that a server knows the tokens registered with it and not those of
  // its neighbour.
  AgentRemotingServer otherAgent(GenerateAuthToken, AgentRemotingServer::kName, "1.2.3", &folders_, nullptr,
                                 &otherWorker);
  ASSERT_TRUE(otherAgent.Start(0).Succeeded());
  const std::string foreign = GenerateAuthToken().TakeValue();
  ASSERT_TRUE(otherAgent.CreateNonceToken(foreign));
  EXPECT_EQ(Curl({"-u", "vell:" + foreign}, Url("/agent/requests")).status, 401);

  // A web page's origin does not reach the agent, with a good token or without.
  EXPECT_EQ(Curl({"-u", "vell:" + Token(), "-H", "Origin: https://evil.example"}, Url("/agent/requests")).status,
            403);
  // The same call without the Origin header got 401 above. With it the answer is 403 even without
  // a token, so the origin decides, not the credentials.
  EXPECT_EQ(Curl({"-H", "Origin: https://evil.example"}, Url("/agent/requests")).status, 403);
}

// Follows two requests through the queue. The first is held in its running job, which keeps the
// second one waiting, so that the listing and both kinds of cancelling can be seen.
TEST_F(AgentServerTest, RequestsAreQueuedFollowedListedAndCancelled) {
  const Reply queued = Queue("Tools: x64/x86");
  ASSERT_EQ(queued.status, 202) << queued.text;
  const std::string first = queued.body.Find("id").ToString();
  EXPECT_EQ(first.size(), 22u);
  EXPECT_EQ(queued.body.Find("phase").ToString(), "Waiting");
  EXPECT_EQ(queued.body.Find("progress").GetFloat(-1), 0.0);
  EXPECT_FALSE(queued.body.Has("download"));

  // The job starts on its own after the 202, so the lock file and the Download phase can be relied
  // on only from here.
  ASSERT_TRUE(board_.WaitStarted(first));
  EXPECT_TRUE(FileSystem::Exists(Paths::Join(folders_.dataRoot, "Tools_ x64_x86.lockfile").c_str()))
      << "the name is made safe before it names the lock file";
  const Reply running = Send("GET", "/agent/requests/third-party-dependency/" + first);
  EXPECT_EQ(running.status, 200);
  EXPECT_EQ(running.body.Find("phase").ToString(), "Download");
  EXPECT_EQ(running.body.Find("dependency").ToString(), "Tools_ x64_x86");
  EXPECT_EQ(running.body.Find("download").Find("bytes_to_download").GetInteger(0), 100);

  // The first job has not been released, so this request stays in the pending list while the first
  // is the current one.
  const Reply second = Queue("Other");
  ASSERT_EQ(second.status, 202);
  const std::string next = second.body.Find("id").ToString();
  const Reply list = Send("GET", "/agent/requests");
  EXPECT_EQ(list.body.Find("current").Find("id").ToString(), first);
  EXPECT_EQ(list.body.Find("current").Find("status").Find("phase").ToString(), "Download");
  ASSERT_EQ(list.body.Find("pending").Size(), 1u) << list.text;
  EXPECT_EQ(list.body.Find("pending").At(0).Find("id").ToString(), next);
  // The list gives a status for the current request; for a waiting one it names the id and leaves
  // the status empty.
  EXPECT_TRUE(list.body.Find("pending").At(0).Find("status").IsEmpty()) << list.text;
  EXPECT_EQ(Send("GET", "/agent/requests/current").body.Find("id").ToString(), first);

  // The queued request is cancelled at once; the running one when its job stops.
  EXPECT_EQ(Send("DELETE", "/agent/requests/third-party-dependency/" + next).status, 204);
  EXPECT_EQ(Send("GET", "/agent/requests/third-party-dependency/" + next).body.Find("phase").ToString(), "Cancelled");
  EXPECT_EQ(Send("DELETE", "/agent/requests/third-party-dependency/" + first).status, 204);
  // The DELETE of a running request answers 204 before its job need have stopped. Without this
  // wait the phase read next could still be the running one.
  ASSERT_TRUE(board_.WaitFinished(first));
  EXPECT_EQ(Send("GET", "/agent/requests/third-party-dependency/" + first).body.Find("phase").ToString(),
            "Cancelled");
  EXPECT_EQ(Send("DELETE", "/agent/requests/third-party-dependency/" + first).status, 204) << "finished: no effect";
  // Checked after the first job has finished: even with the way free, the cancelled request was
  // not started.
  EXPECT_FALSE(board_.HasStarted(next));

  const Reply noCurrent = Send("GET", "/agent/requests/current");
  EXPECT_EQ(noCurrent.status, 404);
  EXPECT_NE(noCurrent.text.find("No current request."), std::string::npos) << noCurrent.text;
  for (const char* method : {"GET", "DELETE"}) {
    const Reply unknown = Send(method, "/agent/requests/third-party-dependency/never-issued");
    EXPECT_EQ(unknown.status, 404) << method;
    EXPECT_NE(unknown.text.find("Request ID not found."), std::string::npos) << unknown.text;
  }
}

// The refused names are an empty one, a parent folder, a leading dot, a letter outside ASCII and
// two control characters. The list read afterwards must be empty, so a refusal leaves no request
// behind.
TEST_F(AgentServerTest, ANameThatIsNotOneSafeComponentIsRefusedBeforeAnythingIsQueued) {
  for (const char* name : {"", "..", ".hidden", "a\\u00e9b", "tab\\there", "new\\nline"}) {
    const Reply refused = Queue(name);
    EXPECT_EQ(refused.status, 400) << name;
    EXPECT_NE(refused.text.find("Invalid dependency name."), std::string::npos) << refused.text;
  }
  EXPECT_EQ(Json::Serialize(Send("GET", "/agent/requests").body), R"({"pending":[]})");
  struct Case {
    const char* dependency;
    const char* name;
  };
  for (const Case& test : {Case{"Tools: x64/x86", "Tools_ x64_x86"}, Case{R"(a\b*c?d"e<f>g|h)", "a_b_c_d_e_f_g_h"},
                           Case{"C Redist 2015-2022 v1.0", "C Redist 2015-2022 v1.0"}}) {
    auto safe = SafeDependencyName(test.dependency);
    ASSERT_TRUE(safe.Succeeded()) << test.dependency;
    EXPECT_EQ(safe.GetValue(), test.name);
  }
  // Each character here is allowed, so it is the length of 201 that is refused.
  EXPECT_TRUE(SafeDependencyName(std::string(201, 'a')).Failed());
}

TEST_F(AgentServerTest, SubscribersReceiveTheEventsOfARequest) {
  const std::string ready = folder_.Path("ready");
  const std::string out = folder_.Path("events.json");
  ChildProcess peer;
  // The script's path is joined to VELL_AGENT_PEERS by the compiler, so that macro must expand to
  // a string literal.
  ASSERT_EQ(peer.Start({"/usr/bin/python3", VELL_AGENT_PEERS "/events_peer.py", std::to_string(server_->Port()),
                        Token(), folder_.Path("agent.pem"), ready, out, "3"},
                       folder_.Path("peer.log")),
            0);
  // The request may be queued only once the peer has written its ready file; an earlier one could
  // publish its Create event before the peer listens. The wait is up to 400 times 25 ms, 10 s, and
  // ends early when the peer exits.
  for (int i = 0; i < 400 && !FileSystem::Exists(ready.c_str()) && !peer.Exited(); ++i) {
    peer.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(FileSystem::Exists(ready.c_str())) << ReadFile(out) << ReadFile(folder_.Path("peer.log"));

  const Reply queued = Queue("Events");
  ASSERT_EQ(queued.status, 202);
  const std::string id = queued.body.Find("id").ToString();
  ASSERT_TRUE(board_.WaitStarted(id));
  board_.Release(id);
  ASSERT_TRUE(peer.WaitFor(30000));
  // Parsed ahead of the exit status check, so that the error the peer wrote can be part of the
  // message.
  const BindingResult result = Json::Parse(ReadFile(out));
  ASSERT_EQ(peer.ExitStatus(), 0) << result.Find("error").ToString() << ReadFile(folder_.Path("peer.log"));

  const BindingProperty& events = result.Find("events");
  ASSERT_EQ(events.Size(), 3u);
  // The order counts. The first event of a request is a Create in phase Waiting; starting the job
  // and its success each follow as an Update on the same uri.
  const char* expected[][2] = {{"Create", "Waiting"}, {"Update", "Download"}, {"Update", "Succeeded"}};
  for (size_t i = 0; i < 3; ++i) {
    const BindingProperty& event = events.At(i).Find("event");
    EXPECT_EQ(events.At(i).Find("topic").ToString(), "AgentResourceEvent");
    EXPECT_EQ(event.Find("uri").ToString(), "/agent/requests/third-party-dependency/" + id);
    EXPECT_EQ(event.Find("eventType").ToString(), expected[i][0]) << i;
    EXPECT_EQ(event.Find("data").Find("phase").ToString(), expected[i][1]) << i;
  }
}

TEST_F(AgentServerTest, TheAgentConnectsToItsParentAndHandsItAOneTimeWayBack) {
  // The parent: a link server with the route a launcher serves.
  std::mutex mutex;
  // Filled by the parent's route while the test's thread is still inside ConnectToParent, hence
  // the mutex. Both are declared before `parent`, so they outlive the server whose route refers to
  // them.
  std::vector<ConnectionInfo> reports;
  LocalLinkServer parent;
  LocalLinkServer::Settings settings;
  settings.password = "parent-token";
  settings.registerApi = [&](RemotingServer& server) {
    Agent::RegisterTypes(server);
    server
        .RegisterRoute<kHttpPost, RemotingResult(const ConnectionInfo&)>("/agent/v1/connection-info",
                                                                           [&](const ConnectionInfo& info) {
                                                                             std::lock_guard<std::mutex> hold(mutex);
                                                                             reports.push_back(info);
                                                                             return RemotingResult();
                                                                           })
        .BodyArgument("info", "Connection info");
  };
  settings.requestCallback = DispatchRemotingRequest;
  ASSERT_TRUE(parent.Start(settings).Succeeded());

  Testing::LogLines log;
  // The last argument asks the agent to close when the parent goes away, which CloseOnDisconnect
  // then reports.
  auto connected = server_->ConnectToParent(parent.Port(), "parent-token", parent.Fingerprint(), true);
  ASSERT_TRUE(connected.Succeeded()) << connected.GetFailure().GetMessage();
  EXPECT_TRUE(server_->Client().IsConnected());
  EXPECT_TRUE(server_->CloseOnDisconnect());
  EXPECT_TRUE(log.Contains("Connection established, will close on disconnect"));
  ConnectionInfo info;
  {
    // The report must already be there when ConnectToParent has succeeded; the test does not wait
    // for it.
    std::lock_guard<std::mutex> hold(mutex);
    ASSERT_EQ(reports.size(), 1u);
    info = reports[0];
  }
  EXPECT_EQ(info.port, server_->Port());
  // The server runs inside the test process here, so the pid it reports is the test's own.
  EXPECT_EQ(info.pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(info.fingerprint, server_->Fingerprint());

  // The parent comes back once with what it was given, pinning the agent.
  RemotingClient back;
  // Proves the connection with a real call: a queue that can be read counts as success, and a
  // failed call hands its failure on to the retrying connect.
  auto validate = [&back, &parent] {
    auto call = [&back](uint32_t method, const char* route, const BindingProperty& arguments) {
      return back.Call(method, route, arguments);
    };
    auto queue = Binding::CallAndBindResult<AgentRequestQueue>(call, &parent.Server(), kHttpGet, "/agent/requests");
    return queue.Failed() ? MaybeType<Failure, void>(queue.TakeFailure()) : Ok();
  };
  auto returned = ConnectRemotingClientWithRetry(back, &parent.Server(), Url(""), info.token, info.fingerprint,
                                                 validate, 5000, 1000);
  EXPECT_TRUE(returned.Succeeded()) << returned.GetFailure().GetMessage();
  // A client of its own, because the refusal concerns a new connection with the spent token, not
  // the one that `back` has made.
  RemotingClient again;
  EXPECT_TRUE(ConnectRemotingClientWithRetry(again, &parent.Server(), Url(""), info.token, info.fingerprint,
                                             validate, 300, 1000)
                  .Failed())
      << "the token is spent";

}

// The count is read straight after the reply, so the quit callback must have run before the 204 is
// sent. The connection info is kept until it is taken, and taking it empties the place; a report
// without a fingerprint is accepted as well.
TEST_F(AgentServerTest, QuitAndConnectionInfoReachTheirOwners) {
  EXPECT_EQ(Send("POST", "/agent/quit").status, 204);
  EXPECT_EQ(quits_.load(), 1);

  EXPECT_FALSE(server_->TakePendingConnectionInfo().has_value());
  EXPECT_EQ(Send("POST", "/agent/v1/connection-info", R"({"token":"t","port":4242,"pid":7})").status, 204);
  std::optional<ConnectionInfo> pending = server_->TakePendingConnectionInfo();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->port, 4242);
  EXPECT_EQ(pending->pid, 7u);
  EXPECT_FALSE(server_->TakePendingConnectionInfo().has_value()) << "taken out";
}

TEST_F(AgentServerTest, DirectoriesArePreparedOnRequestAndEachRefusalIsCounted) {
  if (geteuid() != 0) GTEST_SKIP() << "granting the shared group access needs root";
  const std::string first = folder_.Path("data/first");
  const Reply prepared =
      Send("POST", "/agent/requests/prepare-directory-permissions", R"({"paths":["/",")" + first + R"("]})");
  EXPECT_EQ(prepared.status, 202) << prepared.text;
  EXPECT_TRUE(prepared.text.empty());
  EXPECT_TRUE(HasFolderPermissions(first));

  // One refused path turns the answer into a 500 but does not stop the others. The good path
  // stands after the refused one, so its permissions show that the list was worked through to the
  // end.
  const std::string second = folder_.Path("data/second");
  const Reply refused = Send("POST", "/agent/requests/prepare-directory-permissions",
                             R"({"paths":["/etc/agent-test",")" + second + R"("]})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.text.find("Failed preparing directory /etc/agent-test: Refusing folder"), std::string::npos)
      << refused.text;
  EXPECT_TRUE(HasFolderPermissions(second));
  EXPECT_FALSE(FileSystem::Exists("/etc/agent-test"));
}

TEST_F(AgentServerTest, BootstrapCallsThatCannotSucceedAreRefused) {
  Testing::AgentFolders folders;
  // With `false` no .sig file is written beside the copy. The name ends in an underscore because
  // `unsigned` is a keyword.
  const std::string unsigned_ = folders.AgentCopy("unsigned", false);
  struct Case {
    std::string path;
    int64_t status;
    std::string error;
  };
  const Case refusals[] = {
      {folder_.Path("missing"), 400, "Requested path does not exist."},
      {folder_.Path(), 400, "Failed verifying signature: Code signing (" + folder_.Path() +
                                "): Error opening file: the path names a folder"},
      {unsigned_, 400, "Failed verifying signature: Code signing ("},
  };
  for (const Case& refusal : refusals) {
    const Reply reply = Send("POST", "/agent/bootstrap/spawn", R"({"path":")" + refusal.path + R"("})");
    EXPECT_EQ(reply.status, refusal.status) << refusal.path;
    EXPECT_NE(reply.text.find(refusal.error), std::string::npos) << reply.text;
  }

  // The spawn waits on a thread of its own: other calls are served meanwhile, and the
  // connect, which holds the loop, runs beside it. The spawned program (the test
  // installer, which records its run in the file its first argument names, here
  // "--agent" in its folder) never reports, so the spawn waits until the test posts the
  // new agent's information itself; its wait is made longer than anything the test does.
  const Testing::FileSigner signer = Testing::LoadSigner(VELL_BUILD_SIGNER_CERTIFICATE, VELL_BUILD_SIGNER_KEY);
  const std::string silent = folders.Path("silent/program");
  const std::string ran = folders.Path("silent/--agent");
  std::filesystem::create_directories(folders.Path("silent"));
  std::filesystem::copy_file(VELL_TEST_INSTALLER, silent);
  // The signature covers the exact bytes of the copied program and lies beside it under the same
  // name plus ".sig". Without it the spawn would be refused like the unsigned case above, before
  // anything runs.
  Testing::WriteFileBytes(silent + ".sig", Testing::SignDetached(Testing::ReadFileBytes(silent),
                                                                 signer.certificate.get(), signer.key.get()));
  server_->SetBootstrapSpawnWaitForTesting(240000);
  // Written by the spawn thread without a lock, so it may be read only after the join. Until then
  // the atomic flag alone tells whether the call has been answered.
  Reply spawned;
  std::atomic<bool> spawnAnswered{false};
  // From here to the join the checks must be EXPECT. A failing ASSERT would return from the test
  // with the thread still joinable, and its destructor would end the whole process.
  std::thread spawn([&] {
    spawned = Send("POST", "/agent/bootstrap/spawn", R"({"path":")" + silent + R"("})");
    spawnAnswered = true;
  });
  // The program has run: the spawn call is in its wait.
  for (int i = 0; i < 6000 && !FileSystem::Exists(ran.c_str()) && !spawnAnswered; ++i) {
    // Up to 6000 times 10 ms, 60 s. The loop also ends when the spawn call is answered early,
    // since the file may then not appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(FileSystem::Exists(ran.c_str()));
  EXPECT_EQ(Send("GET", "/agent/requests").status, 200);
  EXPECT_FALSE(spawnAnswered.load()) << "served while the spawn call waits";
  const Reply connected = Send("POST", "/agent/bootstrap/connect",
                               R"({"token":"t","port":1,"pid":1,"fingerprint":")" + std::string(64, '0') + R"("})");
  // Must come while the spawn call waits: the information then goes to that call, whose reply
  // carries port 4242. With no spawn waiting, it would stay for TakePendingConnectionInfo.
  EXPECT_EQ(Send("POST", "/agent/v1/connection-info", R"({"token":"t","port":4242,"pid":7})").status, 204);
  spawn.join();
  EXPECT_EQ(spawned.status, 200) << spawned.text;
  EXPECT_EQ(spawned.body.Find("port").GetInteger(0), 4242) << spawned.text;
  EXPECT_EQ(connected.status, 500);
  EXPECT_NE(connected.text.find("Failed connecting to new parent: Ran out of time"), std::string::npos)
      << connected.text;
  // The failed connect must not leave the agent set to close on a disconnect.
  EXPECT_FALSE(server_->CloseOnDisconnect());

  // A program that never reports is answered once the wait is spent, and ended.
  server_->SetBootstrapSpawnWaitForTesting(300);
  const Reply unanswered = Send("POST", "/agent/bootstrap/spawn", R"({"path":")" + silent + R"("})");
  EXPECT_EQ(unanswered.status, 500) << unanswered.text;
  EXPECT_NE(unanswered.text.find("Failed to establish a connection to the agent"), std::string::npos)
      << unanswered.text;
}

TEST_F(AgentServerTest, WithoutRandomBytesThereIsNoTokenAndNoRequest) {
  // The old server is dropped first. Assigning alone would build the new one while the old still
  // lives, with both on the same worker.
  server_.reset();
  server_ = MakeServer([] { return MaybeType<Failure, std::string>(Failure("no entropy")); });
  ASSERT_TRUE(server_->Start(0).Succeeded());
  // The new server has its own certificate; with the old file curl would fail on TLS and give -1
  // instead of a status.
  WriteFile(folder_.Path("agent.pem"), Testing::CertificateToPem(server_->Certificate()));
  // The call's own token comes from the working generator, so the connection is admitted. What
  // fails is the server's generator, which it needs for the new request, hence a 500 and not a
  // 401.
  const Reply refused = Queue("Anything");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.text.find("no entropy"), std::string::npos) << refused.text;
  // The message is the generator's and not one about the connection to port 1, so the missing
  // token is what ends the attempt.
  auto connected = server_->ConnectToParent(1, "token", std::string(64, '0'), true);
  ASSERT_TRUE(connected.Failed());
  EXPECT_STREQ(connected.GetFailure().GetMessage(), "no entropy");
}

TEST_F(AgentServerTest, ShutdownCancelsEveryRequestAndLaterStatusesReachNothing) {
  const std::string running = Queue("Running").body.Find("id").ToString();
  ASSERT_TRUE(board_.WaitStarted(running));
  const std::string queued = Queue("Queued").body.Find("id").ToString();
  // Keeps the job running through the cancel, so that it can still report after the server has
  // been destroyed.
  board_.IgnoreCancels(running);

  // Starts here so that the level check at the end covers the shutdown, the dropped event and the
  // late report, but not the set-up.
  Testing::LogLines log;
  server_->Shutdown();
  EXPECT_FALSE(server_->IsRunning());
  board_.Read([&](const Testing::JobBoard& board) {
    // `at` throws when no cancel was recorded for the request, which fails the test as well.
    EXPECT_EQ(board.cancels.at(running).back(), std::optional<std::string>(running));
    EXPECT_FALSE(board.HasStarted(queued));
    return 0;
  });
  // Dropped without a trace once the server is down.
  server_->PublishResourceEvent(kAgentResourceUpdate, "/x", ThirdPartyDependencyStatus());

  // The job reports after the server is gone: nothing receives it.
  server_.reset();
  // The worker is still alive here, since the fixture destroys it later; only the server is gone
  // when the job ends.
  board_.Release(running);
  ASSERT_TRUE(board_.WaitFinished(running));
  for (const Testing::LogLines::Line& line : log.Lines()) EXPECT_LT(line.level, Log::ERROR) << line.message;
}

}  // namespace
}  // namespace Vell
