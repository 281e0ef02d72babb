// The hand-over to the client component: the launcher's last act.
//
// The client component is a shared library beside the executable (kComponentName,
// products/ProgramNames.h) that exports one C function:
//
//   int32_t Run(int32_t count, char** arguments);
//
// `arguments` holds exactly `count` NUL-terminated texts, no program path and no
// terminating null entry: the launcher's primary arguments (less the installed-release
// claim, which is the launcher's own: launcher/LauncherContext.h), then whichever of
// --app-root, --data-root, --update-root, --log-root, --user-data-root and --session-id
// they lack (in that order, with the folder set's and the session's values), then, when
// there are pass-through arguments, "--" and those. The texts are copies made for the
// call and freed after it; the component must not keep them. Run returns 1 or 28 for
// its own failures ("Corvane failed", "Corvane failed to initialize logging"); any other
// value is passed on (101 asks the start-up to start the launcher again). A component
// may also export
//
//   const char* RunFailure(void);
//
// which gives, after Run returned 1, why (one line, or null): the failure is then
// "Corvane failed: <why>", so that the run's last line names the cause.
//
// What is loaded is what was checked: the file is opened once, its bytes are copied into
// a sealed private copy (base/platform/FileImage.h), the copy's signature is checked
// (base/CodeSigning.h), and the loader loads that copy through its descriptor. A
// component that fails the check is never loaded: the refusal is reported as an
// assertion with the id "ALE-6F1832", its line goes last to the standard error
// (launcher/FailureLine.h), with why the start left the component so where it said
// (SayWhyComponentStaysAsItIs), and the process ends at once with kExitComponentRefused,
// the log file flushed first.
//
// Main thread only; it blocks for as long as Run runs, normally the rest of the
// process's life.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/CommandLineOptions.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "base/platform/FileImage.h"
#include "launcher/LauncherThreads.h"

namespace Vell {

class Telemetry;

// The exit code of a process that refused its client component.
inline constexpr int kExitComponentRefused = 253;

// Why this start leaves as it is a client component that the hand-over may yet refuse,
// and what puts it right: set by the start where no repair runs before the hand-over
// (another process holds the configuration lock). A refusal's line says it after the
// check's failure. The last one set counts. Any thread.
void SayWhyComponentStaysAsItIs(std::string why);

// The component's check (CodeSigning::OpenVerified: the sealed copy and its signature),
// started ahead of the hand-over on a thread of its own ("ComponentCheck"), so that it runs while the
// start-up reads its settings and prepares its log and telemetry. The hand-over takes
// its result at the point where it would otherwise check the file, and acts on it in
// the same way; nothing is logged or reported before then. A component or signature
// file that changed after the check read it (a flow of the window may replace them)
// makes the hand-over check afresh. Destroying the object waits for the check to end.
class ComponentCheck {
 public:
  using Result = MaybeType<Failure, std::unique_ptr<Platform::FileImage>>;

  explicit ComponentCheck(const std::string& componentPath);
  ~ComponentCheck();
  ComponentCheck(const ComponentCheck&) = delete;
  ComponentCheck& operator=(const ComponentCheck&) = delete;

  // Waits for the check to end.
  void Wait();
  // The check's result, waited for, while the component and its signature file are as
  // the check found them; empty when either changed since, or the result was taken.
  std::optional<Result> TakeIfUnchanged() EXCLUDES(mutex_);
  // The check's failure, waited for, while the component and its signature file are as
  // the check found them: what the hand-over would refuse the component for. None when
  // the check passed, when either file changed since, or once the result was taken.
  // Any thread.
  std::optional<Failure> Refusal() EXCLUDES(mutex_);

 private:
  struct Outcome {
    Platform::FileImage::Identity component;
    Platform::FileImage::Identity signature;
    Result result = Failure();
  };
  // The outcome, moved out of the task once; null when the task left none, or once the
  // result was taken.
  Outcome* Settled() REQUIRES(mutex_);
  // Whether the component and its signature file are as the check found them.
  bool Unchanged(const Outcome& outcome) const;

  std::string componentPath_;
  NamedTask<Outcome> outcome_;
  Mutex mutex_;
  std::optional<Outcome> settled_ GUARDED_BY(mutex_);
  bool taken_ GUARDED_BY(mutex_) = false;
};

// `startTime`: the process's start on the monotonic clock, in nanoseconds. With a
// telemetry object, the time samples "restart_after_update" (when --restart-timestamp
// has a value) and "corvane_loaded" are sent before Run is called. With a check started
// ahead (`check`, for `componentPath`), its result is what is loaded while the files are
// as it found them; otherwise the file is checked here.
MaybeType<Failure, int32_t> LaunchProductComponent(Arguments arguments, const Arguments& passThrough,
                                                   const Paths::Folders& folders, const std::string& componentPath,
                                                   const std::string& sessionId, Telemetry* telemetry,
                                                   const int64_t* startTime, ComponentCheck* check = nullptr);

// The argument list Run receives (see above), without the copies.
Arguments ComponentArguments(Arguments arguments, const Arguments& passThrough, const Paths::Folders& folders,
                             const std::string& sessionId);

}  // namespace Vell
