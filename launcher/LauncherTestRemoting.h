// LauncherTestRemoting: the launcher's test interface. When a test harness starts the
// launcher with --launcher-test-port=<port>, the launcher serves a small remoting API on
// 127.0.0.1 at that port, through which the harness asks which screen shows, clicks at a
// position, reads the progress screen's percentage and receives "LauncherTestEvent"
// events (screen transitions, the end of an install) over a WebSocket subscription:
//
//   GET  /screen_manager/current_screen        the current screen's name; 404 "No
//                                              current screen." without one
//   PUT  /screen_manager/simulate_click (x, y) a left button down and up at (x, y) in
//                                              window coordinates; true when both were
//                                              handled
//   GET  /progress_screen/get_progress_percent the progress screen's percentage, 0 to 100
//   POST /websocket/send_test_event (name)     fires "LauncherTestEvent" {name, ""}
//
// The harness gives the launcher a token on the standard input (agent/LinkSecrets.h, the
// token line alone), and the server admits exactly one connection, as the user "vell"
// with that token; without a token the server is not started. With `waitForSubscriber`
// (--launcher-sync-with-subscriber) Start returns once the harness has subscribed, so
// that no screen shows before it listens, and fails after kSubscriberWait; the launcher
// then goes on without the server.
//
// Threads: Start, Attach, Detach and Stop on the main thread; the routes on the server's
// loop thread; SendTestEvent on any thread. Attach hands the routes the screen manager
// and the screen set once they exist; Detach takes them away again before they go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/LocalLinkServer.h"
#include "agent/NonceTokens.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "remoting/RemotingResult.h"
#include "ui/NativeScreenManager.h"

namespace Vell {

class LauncherScreens;

class LauncherTestRemoting : public NativeScreenManager::EventSink {
 public:
  static constexpr char kEventName[] = "LauncherTestEvent";

  // The event's payload, registered as the binding type "LauncherTestEvent".
  struct Event {
    static constexpr uint32_t kBindingTypeId = 0x4C544556;
    std::string name;
    std::string param;
  };

  LauncherTestRemoting() = default;
  ~LauncherTestRemoting() override;
  LauncherTestRemoting(const LauncherTestRemoting&) = delete;
  LauncherTestRemoting& operator=(const LauncherTestRemoting&) = delete;

  // How long a simulated click waits for the UI thread to carry it out.
  static constexpr std::chrono::seconds kClickWait{30};
  // How long Start waits for the harness's subscription.
  static constexpr std::chrono::milliseconds kSubscriberWait{std::chrono::minutes(2)};

  // Starts the server at `port` for the one connection that presents `token`. On
  // failure logs "Failed to start LauncherTestRemoting remoting server at
  // 127.0.0.1:<port>" and leaves the object not running; so does a subscriber wait that
  // runs out.
  MaybeType<Failure, void> Start(uint16_t port, const std::string& token, bool waitForSubscriber,
                                 std::chrono::milliseconds subscriberWait = kSubscriberWait);
  void Stop();
  bool IsRunning() const { return running_.load(); }
  uint16_t Port() const { return link_.Port(); }

  void Attach(NativeScreenManager* manager, LauncherScreens* screens) EXCLUDES(attachedLock_);
  void Detach() { Attach(nullptr, nullptr); }

  void SendTestEvent(const NativeScreenManager::TestEvent& event) override;

  // The route handlers.
  RemotingTypedResult<std::string> GetCurrentScreen();
  bool SimulateClick(int32_t x, int32_t y);
  double GetProgressPercent();
  RemotingResult HandleSendTestEvent(const std::string& name);

 private:
  void RegisterApi(RemotingServer& server);
  void Fire(const Event& event);

  std::atomic<bool> running_{false};
  Mutex attachedLock_;  // the two pointers, and their use by the routes
  NativeScreenManager* manager_ GUARDED_BY(attachedLock_) = nullptr;
  LauncherScreens* screens_ GUARDED_BY(attachedLock_) = nullptr;
  LocalLinkServer link_;
  NonceTokens tokens_{link_};
};

// Reads --launcher-test-port: its value's low 16 bits, or nothing without the option or
// for a value that is not an unsigned decimal number of at most 32 bits.
std::optional<uint16_t> LauncherTestPort(const std::vector<std::string>& arguments);

// What RunLauncherWindow does with the test options: without --launcher-test-port
// nothing; else reads the harness's token from the standard input and starts `remoting`
// (with --launcher-sync-with-subscriber waiting for the harness). A missing or refused
// token, or a port that does not parse, is logged at ERROR and the launcher goes on
// without the server.
void StartLauncherTestRemoting(LauncherTestRemoting& remoting, const std::vector<std::string>& arguments);

}  // namespace Vell
