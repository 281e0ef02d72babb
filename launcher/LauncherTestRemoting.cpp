// The test interface in detail (see launcher/LauncherTestRemoting.h).
//
// Only the harness may use it: its token comes on the standard input, never on the
// command line. The harness makes its one connection a WebSocket (WAMP) connection and
// calls the routes and subscribes through it. The server is the agent link's
// (agent/LocalLinkServer.h): plain HTTP and WebSocket from local peers, HTTPS,
// connections never closed for idleness.
//
// The object is the screen manager's event sink; events sent while the server does not
// run are dropped. With `waitForSubscriber`, Start waits until the first subscription or
// unsubscription; a harness that has not subscribed within kSubscriberWait fails the
// start (logged at ERROR).
//
// Detach waits for a route that uses the screen manager or the screen set. A simulated
// click is posted to the UI thread (NativeScreenManager::PostClick) and waited for up to
// kClickWait, outside every lock.

#include "launcher/LauncherTestRemoting.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "agent/LinkSecrets.h"
#include "base/CommandLineOptions.h"
#include "binding/BindingTypedRegistration.h"
#include "logging/Log.h"
#include "patching/progress/NumberParsing.h"
#include "remoting/HttpMethod.h"
#include "remoting/RemotingFunctionHandlers.h"
#include "ui/LauncherScreens.h"
#include "ui/ProgressScreen.h"

namespace Vell {

namespace {

constexpr char kCurrentScreenRoute[] = "/screen_manager/current_screen";
constexpr char kSimulateClickRoute[] = "/screen_manager/simulate_click";

// The trace texts of the interface go nowhere: a test's log is not the place for every
// poll of its harness.
template <typename... Args>
void Trace(const char*, const Args&...) {}

}  // namespace

LauncherTestRemoting::~LauncherTestRemoting() { Stop(); }

MaybeType<Failure, void> LauncherTestRemoting::Start(uint16_t port, const std::string& token, bool waitForSubscriber,
                                                     std::chrono::milliseconds subscriberWait) {
  // Set while the server waits for its subscriber; the callback is taken away before
  // these go.
  struct Subscribed {
    Mutex lock;
    ConditionVariable changed;
    bool seen GUARDED_BY(lock) = false;
  };
  auto subscribed = std::make_shared<Subscribed>();

  LocalLinkServer::Settings settings;
  settings.port = port;
  settings.title = "LauncherTestRemoting";
  settings.registerApi = [this](RemotingServer& server) { RegisterApi(server); };
  settings.requestCallback = [](RemotingServer& server, RemotingFunctionCall* call) {
    if (call != nullptr) server.ExecuteCall(call);
  };
  settings.credentials = [this](uint8_t& privilege, std::vector<std::string>& granted, const std::string& user,
                                const char* password, const void* certificate) {
    return tokens_.Authenticate(privilege, granted, user, password, certificate);
  };
  MaybeType<Failure, void> started = link_.Start(settings);
  if (started.Succeeded() && !tokens_.Add(token)) started = Failure("The test token cannot be used");
  if (started.Failed()) {
    Log::Write(Log::ERROR, Log::Channel::DBG, "Failed to start LauncherTestRemoting remoting server at %s:%d",
               LocalLinkServer::kHost, static_cast<int>(port));
    link_.Stop();
    return started;
  }
  if (waitForSubscriber) {
    link_.Server().SetSubscriptionCallback([subscribed](RemotingServer&, const RemotingSubscriptionChange&) {
      {
        MutexLock hold(subscribed->lock);
        subscribed->seen = true;
      }
      subscribed->changed.NotifyAll();
    });
  }
  running_.store(true);
  if (waitForSubscriber) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "LauncherTestRemoting: waiting for a subscriber on port %u",
               static_cast<unsigned>(Port()));
    Subscribed& state = *subscribed;
    bool seen = false;
    {
      MutexLock hold(state.lock);
      seen = state.changed.WaitFor(state.lock, subscriberWait, [&state]() REQUIRES(state.lock) { return state.seen; });
    }
    link_.Server().SetSubscriptionCallback(nullptr);
    if (!seen) {
      // A harness that never comes must not hold the launcher for ever: it goes on
      // without the test interface, as after a failed start.
      Failure failure("LauncherTestRemoting: no subscriber within {milliseconds} ms; going on without the test "
                      "interface",
                      static_cast<int64_t>(subscriberWait.count()));
      Log::Write(Log::ERROR, Log::Channel::DBG, "%s", failure.GetMessage());
      Stop();
      return failure;
    }
  }
  return Ok();
}

void LauncherTestRemoting::Stop() {
  running_.store(false);
  link_.Stop();
}

void LauncherTestRemoting::Attach(NativeScreenManager* manager, LauncherScreens* screens) {
  MutexLock hold(attachedLock_);
  manager_ = manager;
  screens_ = screens;
}

void LauncherTestRemoting::RegisterApi(RemotingServer& server) {
  {
    BindingTypeBuilder type = server.RegisterType(sizeof(Event), kEventName, BindingTypeKeyOf<Event>(), false);
    Binding::AddField<std::string>(type, "name", "", offsetof(Event, name));
    Binding::AddField<std::string>(type, "param", "", offsetof(Event, param));
    server.RegisterEvent(kEventName, type.Entry());
  }
  server.RegisterRoute<kHttpGet, RemotingTypedResult<std::string>()>(kCurrentScreenRoute,
                                                                      [this] { return GetCurrentScreen(); })
      .Description("Returns the name of the currently active screen");
  server
      .RegisterRoute<kHttpPut, bool(int32_t, int32_t)>(
          kSimulateClickRoute, [this](int32_t x, int32_t y) { return SimulateClick(x, y); })
      .Argument("x", "")
      .Argument("y", "")
      .Description("Simulates a click at the given x, y coordinates.");
  server.RegisterRoute<kHttpGet, double()>("/progress_screen/get_progress_percent",
                                           [this] { return GetProgressPercent(); })
      .Description("Returns the percentage of the install process that has been completed.");
  server
      .RegisterRoute<kHttpPost, RemotingResult(const std::string&)>(
          "/websocket/send_test_event", [this](const std::string& name) { return HandleSendTestEvent(name); })
      .BodyArgument("name", "")
      .Description("Sends a LauncherTestEvent to any connected web socket.");
}

RemotingTypedResult<std::string> LauncherTestRemoting::GetCurrentScreen() {
  std::string name;
  {
    MutexLock hold(attachedLock_);
    const NativeScreen* screen = manager_ != nullptr ? manager_->GetCurrentScreen() : nullptr;
    if (screen != nullptr) name = screen->GetName();
  }
  if (name.empty()) {
    RemotingTypedResult<std::string> missing = RemotingTypedResult<std::string>::FromError("No current screen.");
    missing.http.status = 404;
    return missing;
  }
  Trace("LauncherTestRemoting: responding to '%s' with '%s'", kCurrentScreenRoute, name);
  return RemotingTypedResult<std::string>(name);
}

bool LauncherTestRemoting::SimulateClick(int32_t x, int32_t y) {
  ResultFuture<bool> clicked;
  {
    MutexLock hold(attachedLock_);
    if (manager_ == nullptr) return false;
    clicked = manager_->PostClick(Point{x, y});
  }
  // The UI thread carries the click out; a window that stopped pumping answers no click.
  bool handled = false;
  if (clicked.WaitFor(kClickWait) == kWaitReady) {
    MaybeType<Failure, bool> result = clicked.Get();
    handled = result.Succeeded() && result.GetValue();
  }
  Trace("LauncherTestRemoting: responding to '%s' with '%s'", kSimulateClickRoute, handled ? "true" : "false");
  return handled;
}

double LauncherTestRemoting::GetProgressPercent() {
  MutexLock hold(attachedLock_);
  if (screens_ == nullptr || !screens_->progress) return 0;
  return screens_->progress->GetPercent();
}

RemotingResult LauncherTestRemoting::HandleSendTestEvent(const std::string& name) {
  Fire(Event{name, ""});
  return RemotingResult();
}

void LauncherTestRemoting::SendTestEvent(const NativeScreenManager::TestEvent& event) {
  if (!running_.load()) {
    Trace("LauncherTestRemoting: dropping event '%s' as remoting server is not running", event.name);
    return;
  }
  Trace("LauncherTestRemoting: sending event '%s' with param '%s'", event.name, event.parameter);
  Fire(Event{event.name, event.parameter});
}

void LauncherTestRemoting::Fire(const Event& event) {
  RemotingServer& server = link_.Server();
  const BindingEventEntry* entry = server.FindEvent(kEventName);
  if (entry != nullptr) server.FireEvent(entry, &event, 0);
}

std::optional<uint16_t> LauncherTestPort(const std::vector<std::string>& arguments) {
  const std::optional<std::string> value = OptionValue(Option::kLauncherTestPort, arguments);
  if (!value || value->empty() || (*value)[0] < '0' || (*value)[0] > '9') return std::nullopt;
  MaybeType<Failure, uint64_t> parsed = StringToUInt64(*value, 10, 0xFFFFFFFFu);
  if (parsed.Failed()) return std::nullopt;
  return static_cast<uint16_t>(parsed.GetValue() & 0xFFFF);
}

void StartLauncherTestRemoting(LauncherTestRemoting& remoting, const std::vector<std::string>& arguments) {
  const std::string prefix = std::string(Option::kLauncherTestPort) + "=";
  const bool given = std::any_of(arguments.begin(), arguments.end(), [&prefix](const std::string& argument) {
    return argument == Option::kLauncherTestPort || argument.rfind(prefix, 0) == 0;
  });
  if (!given) return;
  const std::optional<uint16_t> port = LauncherTestPort(arguments);
  if (!port) {
    Log::Write(Log::ERROR, Log::Channel::DBG, "LauncherTestRemoting: %s needs an unsigned decimal port",
               Option::kLauncherTestPort);
    return;
  }
  MaybeType<Failure, LinkSecrets> secrets = ReadLinkSecrets(kLinkSecretsReadMs, LinkSecretsLines::kTokenOnly);
  if (secrets.Failed()) {
    Log::Write(Log::ERROR, Log::Channel::DBG, "LauncherTestRemoting: not started without its token: %s",
               secrets.GetFailure().GetMessage());
    return;
  }
  (void)remoting.Start(*port, secrets->token, HasOption(Option::kLauncherSyncWithSubscriber, arguments));
}

}  // namespace Vell
