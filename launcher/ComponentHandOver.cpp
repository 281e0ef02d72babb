/*
 * Hands the launcher's process over to the client component: it completes the argument list,
 * verifies the component, loads the verified copy and calls its Run. The verification can start
 * early in a ComponentCheck, whose thread records the files' identities and the check's result;
 * LaunchProductComponent takes that result once if the files still match, and otherwise verifies
 * on the spot. A failed verification ends the process, while load and run failures go back to the
 * caller. The note on why a component was left as it is has its own mutex and is read only when
 * one is refused.
 */
#include "launcher/ComponentHandOver.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/AssertionReport.h"
#include "base/CodeSigning.h"
#include "base/Memory.h"
#include "base/StringPrintf.h"
#include "base/platform/Clock.h"
#include "base/platform/CommandLine.h"
#include "base/platform/ErrorText.h"
#include "base/platform/Library.h"
#include "launcher/FailureLine.h"
#include "launcher/StartUp.h"
#include "logging/Log.h"
#include "telemetry/Telemetry.h"

namespace Vell {

namespace {

using RunFunction = int32_t (*)(int32_t count, char** arguments);

// A --restart-timestamp value that is not a signed 64-bit decimal number is ignored.
bool ParseTimestamp(const std::string& text, int64_t& value) {
  const char* end = text.data() + text.size();
  // from_chars stops at the first character that is not part of the number, so the end test
  // refuses trailing text: "12x" parses 12, stops at the x and fails. The value may have been set
  // by then, so it counts only when the answer is true.
  auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && !text.empty();
}

void SendTimeSamples(Telemetry& telemetry, const Arguments& arguments, int64_t startTime) {
  int64_t restartedAt = 0;
  const std::optional<std::string> timestamp = OptionValue(Option::kRestartTimestamp, arguments);
  if (timestamp && ParseTimestamp(*timestamp, restartedAt)) {
    // startTime is in nanoseconds, so the division brings it to microseconds, the unit the
    // subtraction takes the timestamp in: a start at 5,000,000 and a timestamp of 4,200 give 5,000
    // - 4,200 = 800.
    telemetry.SendTimeSampleEvent({"restart_after_update", startTime / 1000 - restartedAt});
  }
  telemetry.SendTimeSampleEvent({"corvane_loaded", (Clock::QueryCounter() - startTime) / 1000});
}

Mutex gStaysMutex;
std::string gStays GUARDED_BY(gStaysMutex);

struct ArgumentListDeleter {
  void operator()(CommandLineArgs* list) const {
    FreeCommandLineArgs(list);
    delete list;
  }
};

// The reason the component gives for its last Run's failure (its export RunFailure),
// up to the first line end and at most 4 KiB; empty where it gives none.
std::string RunFailureOf(Library& library) {
  using FailureFunction = const char* (*)();
  const auto why = reinterpret_cast<FailureFunction>(library.GetProc("RunFailure"));
  const char* text = why != nullptr ? why() : nullptr;
  if (text == nullptr) return std::string();
  // strnlen bounds the read even if the text lacks its NUL, and the copy keeps the reason usable
  // after the library is unloaded.
  std::string reason(text, strnlen(text, 4096));
  return reason.substr(0, reason.find_first_of("\r\n"));
}

}  // namespace

void SayWhyComponentStaysAsItIs(std::string why) {
  MutexLock hold(gStaysMutex);
  gStays = std::move(why);
}

Arguments ComponentArguments(Arguments arguments, const Arguments& passThrough, const Paths::Folders& folders,
                             const std::string& sessionId) {
  RemoveArgumentsContaining(arguments, Option::kInstalledRelease);
  const std::pair<const char*, const std::string*> added[] = {
      {Option::kAppRoot, &folders.applicationRoot}, {Option::kDataRoot, &folders.dataRoot},
      {Option::kUpdateRoot, &folders.updateRoot},   {Option::kLogRoot, &folders.logRoot},
      {Option::kUserDataRoot, &folders.userDataRoot}, {Option::kSessionId, &sessionId},
  };
  for (const auto& [name, value] : added) {
    // An option already given keeps its value. The pass-through arguments are appended after this
    // loop, so a --data-root among them does not count as given and the folder set's value is
    // still added.
    if (!OptionValue(name, arguments)) arguments.push_back(std::string(name) + "=" + *value);
  }
  if (!passThrough.empty()) {
    arguments.push_back("--");
    arguments.insert(arguments.end(), passThrough.begin(), passThrough.end());
  }
  return arguments;
}

ComponentCheck::ComponentCheck(const std::string& componentPath) : componentPath_(componentPath) {
  // The start-up goes on once the check runs: a new thread tends to wait for the
  // processor of the thread that made it, while this one, woken by it, is moved to a
  // free one, and the two then run side by side.
  auto running = std::make_shared<std::atomic<bool>>(false);
  // The task holds its own copy of the path and a share in the flag, because the constructor can
  // return while the thread is still inside notify_one.
  outcome_ = NamedTask<Outcome>("ComponentCheck", [componentPath, running]() -> MaybeType<Failure, Outcome> {
    running->store(true);
    running->notify_one();
    Outcome outcome;
    // Both identities are read before the file is opened, so that a file replaced while the check
    // runs no longer matches them in Unchanged.
    outcome.component = Platform::FileImage::IdentityOf(componentPath);
    outcome.signature = Platform::FileImage::IdentityOf(componentPath + ".sig");
    outcome.result = CodeSigning::OpenVerified(componentPath);
    return outcome;
  });
  // A thread that did not start never runs: the hand-over then checks for itself.
  if (outcome_.Future().WaitFor(std::chrono::nanoseconds::zero()) != kWaitReady) running->wait(false);
}

ComponentCheck::~ComponentCheck() { Wait(); }

void ComponentCheck::Wait() { outcome_.Join(); }

// The future gives up its value once, so the first call moves it into settled_ and later calls
// answer from there; Refusal can thus be asked repeatedly before the result is taken. A failed
// task sets taken_, and later calls then answer null without touching the future.
ComponentCheck::Outcome* ComponentCheck::Settled() {
  if (taken_) return nullptr;
  if (!settled_) {
    if (!outcome_.IsValid() || outcome_.Future().IsTaken()) return nullptr;
    MaybeType<Failure, Outcome> ended = outcome_.Future().Get();
    if (ended.Failed()) {
      taken_ = true;
      return nullptr;
    }
    settled_ = ended.TakeValue();
  }
  return &*settled_;
}

bool ComponentCheck::Unchanged(const Outcome& outcome) const {
  const Platform::FileImage::Identity component = Platform::FileImage::IdentityOf(componentPath_);
  // The image's source identity ties the bytes that were verified to the file now at the path,
  // which the identity read before opening cannot do alone. A failed check has no image to ask.
  return component == outcome.component &&
         Platform::FileImage::IdentityOf(componentPath_ + ".sig") == outcome.signature &&
         (outcome.result.Failed() || outcome.result.GetValue()->SourceIdentity() == component);
}

std::optional<ComponentCheck::Result> ComponentCheck::TakeIfUnchanged() {
  MutexLock hold(mutex_);
  Outcome* outcome = Settled();
  if (outcome == nullptr) return std::nullopt;
  taken_ = true;
  // Compared before the result is moved out, since Unchanged looks into the image it holds. The
  // result counts as taken even when the files changed.
  const bool unchanged = Unchanged(*outcome);
  Result result = std::move(outcome->result);
  settled_.reset();
  if (!unchanged) return std::nullopt;
  return result;
}

std::optional<Failure> ComponentCheck::Refusal() {
  MutexLock hold(mutex_);
  const Outcome* outcome = Settled();
  if (outcome == nullptr || outcome->result.Succeeded() || !Unchanged(*outcome)) return std::nullopt;
  // Returns a copy and leaves the outcome in place, so the hand-over can still take it.
  return outcome->result.GetFailure();
}

MaybeType<Failure, int32_t> LaunchProductComponent(Arguments arguments, const Arguments& passThrough,
                                                   const Paths::Folders& folders, const std::string& componentPath,
                                                   const std::string& sessionId, Telemetry* telemetry,
                                                   const int64_t* startTime, ComponentCheck* check) {
  // The next line moves the arguments away and adds to them; the restart timestamp is later looked
  // up in this untouched copy, where no pass-through argument can pose as the launcher's option.
  const Arguments primary = arguments;
  arguments = ComponentArguments(std::move(arguments), passThrough, folders, sessionId);

  std::optional<ComponentCheck::Result> early = check != nullptr ? check->TakeIfUnchanged() : std::nullopt;
  ComponentCheck::Result verified = early ? std::move(*early) : CodeSigning::OpenVerified(componentPath);
  if (verified.Failed()) {
    Failure failure = verified.TakeFailure();
    failure.AddContext(StringPrintf("%s is not properly signed", componentPath));
    {
      MutexLock hold(gStaysMutex);
      if (!gStays.empty()) failure.SetMessage(std::string(failure.GetMessage()) + "; " + gStays);
    }
    ReportAssertion("ALE-6F1832", failure.GetMessage(), __FILE__, __LINE__, __func__);
    WriteFailureLine(failure);
    EndProcessAtOnce(kExitComponentRefused);
  }
  // Declared before the library, so it is destroyed after it: the descriptor path used for loading
  // depends on the image being alive.
  std::unique_ptr<Platform::FileImage> image = verified.TakeValue();

  Library library;
  if (!library.Load(image->DescriptorPath().c_str())) {
    return Failure::FromWin32Error(GetLastError(), StringPrintf("Could not load %s", componentPath));
  }
  auto run = reinterpret_cast<RunFunction>(library.GetProc("Run"));
  if (run == nullptr) {
    library.Free();
    Failure failure;
    failure.SetMessage(StringPrintf("Could not find %s in %s.", "Run", componentPath));
    return failure;
  }

  // Sent before Run, which may not return for the rest of the process's life.
  if (telemetry != nullptr && startTime != nullptr) SendTimeSamples(*telemetry, primary, *startTime);

  std::unique_ptr<CommandLineArgs, ArgumentListDeleter> list(new CommandLineArgs);
  // At least one slot is requested, so an empty list does not ask for zero bytes, where a null
  // answer could not be told from a lack of memory.
  list->values = static_cast<char**>(Memory::Malloc(std::max<size_t>(arguments.size(), 1), sizeof(char*)));
  if (list->values == nullptr || !ArgumentsToArgv(list.get(), arguments)) {
    library.Free();
    return Failure(Win32Error::NotEnoughMemory, "Out of memory building the client's arguments");
  }
  const int32_t result = run(list->count, list->values);
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Result: %d", result);
  list.reset();
  // A component that says why it failed is named with its reason, read before it goes.
  const std::string reason = result == 1 ? RunFailureOf(library) : std::string();
  library.Free();

  if (result == 1) {
    Failure failure(1, "Corvane failed");
    if (!reason.empty()) failure.SetMessage("Corvane failed: " + reason);
    return failure;
  }
  if (result == 28) return Failure(28, "Corvane failed to initialize logging");
  return result;
}

}  // namespace Vell
