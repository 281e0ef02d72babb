// The test harness's end of the launcher's test interface (launcher/LauncherTestRemoting.h):
// it connects to a launcher's test server with the token it gave the launcher, subscribes
// to "LauncherTestEvent", and calls the routes through that one connection.
//
// StartLauncher starts a launcher process with --launcher-test-port and
// --launcher-sync-with-subscriber, hands it a fresh token on its standard input, and
// connects; the launcher then shows its window. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/LinkSecrets.h"
#include "base/platform/Process.h"
#include "binding/BindingRegistry.h"
#include "remoting/HttpMethod.h"
#include "remoting/client/RemotingClient.h"
#include "tests/support/ChildProcess.h"

namespace Vell::Testing {

class LauncherTestDriver {
 public:
  struct Event {
    std::string name;
    std::string param;
  };

  // Connects to 127.0.0.1:`port` with `token` and subscribes, trying for `timeoutMs`
  // while nothing listens there.
  bool Connect(uint16_t port, const std::string& token, uint64_t timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    RemotingClient::ConnectOptions options;
    options.subprotocol = "wamp";
    options.userName = "vell";
    options.password = token;
    options.format = kFormatJson;
    options.connectTimeoutMs = 2000;
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    while (!client_.Connect(url, "http://127.0.0.1:" + std::to_string(port), &registry_, options)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return client_.SetEventHandler("LauncherTestEvent", [this](const BindingProperty& data) {
      std::lock_guard<std::mutex> hold(lock_);
      events_.push_back({*data.Find("name").GetString(&empty_), *data.Find("param").GetString(&empty_)});
    });
  }

  MaybeType<Failure, BindingProperty> Call(uint32_t method, const char* route, std::vector<BindingProperty> arguments = {}) {
    BindingProperty message;
    size_t index = 3;
    for (BindingProperty& argument : arguments) message[index++] = std::move(argument);
    return client_.Call(method, route, std::move(message));
  }
  std::string CurrentScreen() {
    auto reply = Call(kHttpGet, "/screen_manager/current_screen");
    return reply.Failed() ? std::string() : *reply.GetValue().GetString(&empty_);
  }
  bool Click(int32_t x, int32_t y) {
    BindingProperty px, py;
    px = x;
    py = y;
    auto reply = Call(kHttpPut, "/screen_manager/simulate_click", {px, py});
    return reply.Succeeded() && reply.GetValue().GetBool(false);
  }
  double ProgressPercent() {
    auto reply = Call(kHttpGet, "/progress_screen/get_progress_percent");
    return reply.Failed() ? -1 : reply.GetValue().GetFloat(-1);
  }

  // Waits until an event `name` (with `param` when not empty) has arrived since the
  // start; true when one did.
  bool WaitForEvent(const std::string& name, const std::string& param = "", uint64_t timeoutMs = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        for (const Event& event : events_) {
          if (event.name == name && (param.empty() || event.param == param)) return true;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      client_.ProcessMessages(50);
    }
  }
  // Waits until the current screen is `name`.
  bool WaitForScreen(const std::string& name, uint64_t timeoutMs = 30000) {
    return WaitForEvent("ScreenTransition", name, timeoutMs) && CurrentScreen() == name;
  }
  std::vector<Event> Events() {
    client_.ProcessMessages(0);
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  RemotingClient& Client() { return client_; }

 private:
  BindingRegistry registry_;
  RemotingClient client_;
  std::mutex lock_;
  std::vector<Event> events_;
  const std::string empty_;
};

// A launcher process driven through its test interface.
class DrivenLauncher {
 public:
  ~DrivenLauncher() { Stop(); }

  // Starts `executable` with `arguments` and the test options, and connects `driver`.
  void Start(const std::string& executable, std::vector<std::string> arguments) {
    ChildProcess ports;
    const uint16_t port = ports.PickFreePort();
    ASSERT_NE(port, 0);
    const std::string token = "harness-" + std::to_string(port) + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    arguments.insert(arguments.begin(), {"--launcher-test-port=" + std::to_string(port), "--launcher-sync-with-subscriber"});
    auto started = ProcessSpawnWithInput(executable.c_str(), nullptr, arguments, FormatLinkSecrets({token, ""}));
    ASSERT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage();
    process_ = started.TakeValue();
    ASSERT_TRUE(driver.Connect(port, token)) << "the launcher's test server did not take the connection";
  }
  // Waits for the process to end; its exit code, or -1 when it did not end in time.
  int32_t Wait(uint32_t timeoutMs = 60000) {
    if (!process_) return -1;
    if (ProcessWait(process_.get(), timeoutMs) != kProcessEnded) return -1;
    int32_t code = -1;
    ProcessGetExitCode(process_.get(), &code);
    return code;
  }
  void Stop() {
    if (!process_) return;
    if (ProcessWait(process_.get(), 0) != kProcessEnded) {
      ProcessTerminate(process_.get());
      ProcessWait(process_.get(), 10000);
    }
    process_.reset();
  }
  uint32_t ProcessId() const { return process_ ? ProcessGetId(*process_) : 0; }

  LauncherTestDriver driver;

 private:
  std::unique_ptr<ProcessHandle> process_;
};

}  // namespace Vell::Testing
