// The event sender and the remote log target against a real nginx over HTTPS, with a
// test CA and peer verification on: nginx answers the two collector paths with a fixed
// status and writes one access-log line per request.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "telemetry/HttpEventSender.h"
#include "telemetry/StructuredLogTarget.h"
#include "tests/support/NginxServer.h"

namespace Vell {
namespace {

using namespace std::chrono_literals;
using Testing::NginxServer;

constexpr uint64_t kMillisecond = 1'000'000;

HttpEventSender::Options Quick() {
  HttpEventSender::Options options;
  options.sendInterval = 0;
  options.backOffUnit = 5 * kMillisecond;
  // A stop waits for the last batch until it is answered, which takes a busy machine a
  // while; the time-out only bounds a broken run.
  options.flushTimeout = 60'000 * kMillisecond;
  return options;
}

class NginxCollector : public testing::Test {
 protected:
  void SetUp() override {
    NginxServer::Options options;
    // Relative log paths lie below nginx's prefix, the server's folder.
    options.serverDirectives =
        "    location = /collector/v2/events { access_log scratch/events.log; return 200; }\n"
        "    location = /collector/v1/events/rfc470Logs { access_log scratch/logs.log; return 503; }\n";
    auto started = NginxServer::Start(options);
    ASSERT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage();
    server_ = started.TakeValue();
  }

  std::shared_ptr<HttpClient> Client(bool trustTestCa) const {
    // Set as the launcher sets its client: verification on, HTTP/1.1.
    HttpClient::Options options;
    options.verifyPeer = true;
    options.http2 = false;
    if (trustTestCa) options.extraCaCertificates = {server_->CaCertificate()};
    return std::make_shared<HttpClient>(options);
  }

  // Access-log lines of one collector path that carry `status`.
  size_t Logged(const char* log, const char* status) const {
    std::ifstream in(server_->ScratchFolder() + "/" + log);
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      count += line.find(std::string("\" ") + status + " ") != std::string::npos;
    }
    return count;
  }

  std::string Dump(const char* log) const {
    std::ifstream in(server_->ScratchFolder() + "/" + log);
    std::string all, line;
    while (std::getline(in, line)) all += line + "\n";
    return all;
  }

  bool WaitLogged(const char* log, const char* status, size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (Logged(log, status) < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return Logged(log, status) >= count;
  }

  std::unique_ptr<NginxServer> server_;
};

TEST_F(NginxCollector, EventsArriveOnceAndRefusedRecordsAreSentSixTimes) {
  {
    // The events wait for the stop and leave as one batch.
    HttpEventSender::Options options = Quick();
    options.sendInterval = 600'000 * kMillisecond;
    HttpEventSender sender("live.dc1", server_->HttpsUrl("/"), Client(true), options);
    for (int i = 0; i < 3; ++i) {
      BindingProperty payload;
      payload["n"] = i;
      sender.EnqueueEvent("vellclient__TimeSample__v1", payload);
    }
    sender.Stop();
  }
  // nginx writes its log line after its answer: the line is waited for.
  EXPECT_TRUE(WaitLogged("events.log", "200", 1)) << Dump("events.log");
  EXPECT_EQ(Logged("events.log", "200"), 1u) << Dump("events.log");

  StructuredLogTarget::Options options;
  options.scope = "live.dc1";
  options.collectorUrl = server_->HttpsUrl("");
  options.senderOptions = Quick();
  StructuredLogTarget target(options, Client(true));
  target.WriteStructured(Log::ERROR, "refused", {});
  EXPECT_TRUE(WaitLogged("logs.log", "503", 6));
  std::this_thread::sleep_for(100ms);
  target.Stop();
  EXPECT_EQ(Logged("logs.log", "503"), 6u);
}

TEST_F(NginxCollector, ACollectorWhoseCertificateIsNotTrustedGetsNothing) {
  {
    HttpEventSender::Options options = Quick();
    options.maxRetries = 1;
    HttpEventSender sender("live.dc1", server_->HttpsUrl(""), Client(false), options);
    BindingProperty payload;
    payload["n"] = 1;
    sender.EnqueueEvent("vellclient__TimeSample__v1", payload);
    std::this_thread::sleep_for(300ms);
    sender.Stop();
  }
  {
    // The same path through a client that trusts the test CA is served.
    HttpEventSender sender("live.dc1", server_->HttpsUrl(""), Client(true), Quick());
    BindingProperty payload;
    payload["n"] = 2;
    sender.EnqueueEvent("vellclient__TimeSample__v1", payload);
    sender.Stop();
  }
  EXPECT_TRUE(WaitLogged("events.log", "200", 1)) << Dump("events.log");
  EXPECT_EQ(Logged("events.log", "200"), 1u);
}

}  // namespace
}  // namespace Vell
