// Child processes: start, wait with a time-out, read the exit code, terminate.
//
// ProcessSpawn starts a detached child (its own session, standard input from /dev/null,
// no inherited descriptors beyond standard output and error) and hands back a
// ProcessHandle that its owner uses to wait for, inspect or end the child. The child
// receives its arguments as a vector, exactly as given: nothing goes through a shell or
// a command line that the child would parse again. BuildCommandLine renders the same
// call as a Windows-style command line, the text that logs show and that any caller who
// must produce such a command line uses.
//
// ProcessSpawnWithOutput does the same with the child's standard output going into a
// pipe, which ProcessReadOutput drains without waiting (for a child whose answer is what
// it prints, a dialog for one).
//
// ProcessSpawnWithInput and ProcessSpawnImageWithInput give the child a pipe as its
// standard input that already holds the bytes it is to read: how a secret (a one-time
// token, say) reaches a child without passing its command line, which any user of the
// machine may read.
//
// The functions keep no state and may be called from any thread; one ProcessHandle is
// used by one owner. Closing the handle does not end the child: it runs on, and is
// reaped in the background when it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/MaybeType.h"
#include "base/platform/Folder.h"

namespace Vell {

namespace Platform {
class FileImage;
}

class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle() { Close(); }

  bool IsOpen() const { return pidfd_ >= 0; }
  // Lets go of the child without ending it; the handle becomes empty.
  void Close();

 private:
  friend MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawn(
      const char*, const char*, const std::vector<std::string>&, bool);
  friend MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnWithOutput(
      const char*, const char*, const std::vector<std::string>&);
  friend bool ProcessReadOutput(ProcessHandle*, std::string&, size_t);
  friend MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnImage(
      const Platform::FileImage&, const char*, const char*, const std::vector<std::string>&);
  friend MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnImageIn(
      const Platform::FileImage&, const char*, int, const std::vector<std::string>&);
  friend MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnWithInput(
      const char*, const char*, const std::vector<std::string>&, const std::string&);
  friend MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnImageWithInput(
      const Platform::FileImage&, const char*, const char*, const std::vector<std::string>&,
      const std::string&);
  friend MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnImageWithInputIn(
      const Platform::FileImage&, const char*, int, const std::vector<std::string>&, const std::string&);
  friend int64_t ProcessInputPending(const ProcessHandle*);
  friend void ProcessCloseInput(ProcessHandle*);
  friend uint32_t ProcessGetId(const ProcessHandle&);
  friend int32_t ProcessGetExitCode(const ProcessHandle*, int32_t*);
  friend int32_t ProcessWait(const ProcessHandle*, uint32_t);
  friend bool ProcessTerminate(ProcessHandle*);

  // A handle of the child `pid`, named by `pidfd`, with our end of its input (or -1).
  static std::unique_ptr<ProcessHandle> Adopt(int pidfd, int32_t pid, int input);

  int pidfd_ = -1;  // a descriptor that names the child for its whole life
  int output_ = -1;  // our end of the child's standard output, when it was captured
  int input_ = -1;   // our end of the child's standard input, when it was given one
  int32_t pid_ = 0;
  bool terminated_ = false;  // ended by ProcessTerminate, whose exit code is 0
};

// Results of ProcessGetExitCode.
constexpr int32_t kProcessExitCodeReady = 0;
constexpr int32_t kProcessNoHandle = 1;
constexpr int32_t kProcessStillRunning = 2;
// Results of ProcessWait and ProcessWaitById (kProcessNoHandle as above).
constexpr int32_t kProcessWaitOther = 0;
constexpr int32_t kProcessWaitTimedOut = 2;
constexpr int32_t kProcessWaitFailed = 3;
constexpr int32_t kProcessEnded = 4;
// A time-out that never expires.
constexpr uint32_t kProcessWaitForever = 0xFFFFFFFF;

// The command line a Windows process would be given for this call: the path (the first
// argument when `path` is null), quoted when it holds a blank, then each argument after a
// blank. An argument already enclosed in double quotes is kept as it is; every other one
// is enclosed in double quotes (only when it holds a blank, with `quoteOnlyWhenSpaced`),
// with a trailing backslash doubled inside the quotes. Nothing else is escaped.
std::string BuildCommandLine(const char* path, const std::vector<std::string>& arguments,
                             bool quoteOnlyWhenSpaced);

// Starts `path` (the first argument when `path` is null) in `workingDirectory` (the
// current one when null or empty) with argv = {path, arguments...}. The failure's
// context is "processSpawnW failed:" and its code the Win32 error of the cause.
// `quoteOnlyWhenSpaced` affects only the command line written to logs.
MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawn(
    const char* path, const char* workingDirectory, const std::vector<std::string>& arguments,
    bool quoteOnlyWhenSpaced);

// As ProcessSpawn, with the child's standard output captured for ProcessReadOutput.
MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnWithOutput(
    const char* path, const char* workingDirectory, const std::vector<std::string>& arguments);

// Appends what the child has written to its standard output since the last call,
// without waiting; `output` grows to at most `maxBytes` and anything beyond is read and
// dropped. True once the child has closed its standard output (everything has been
// read); false while more may come, and for a handle whose output was not captured.
bool ProcessReadOutput(ProcessHandle* process, std::string& output, size_t maxBytes);

// Starts the program `image` holds (base/platform/FileImage.h), never a file by its path:
// the bytes of a sealed copy, never the file it was copied from, so what starts is exactly
// what was checked; or a file held, that very file, whatever stands at its name by now.
// The child sees `programName` as its argv[0]; everything else is as for ProcessSpawn. A
// program started from a sealed copy has the copy as its own executable path
// (/proc/self/exe), not a file, so it should be given its folders as options rather than
// derive them from that path; one started from a file held has that file's path, and
// keeps the file open as one descriptor more (which a script's interpreter reads it
// through). A view is refused (87).
MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnImage(
    const Platform::FileImage& image, const char* programName, const char* workingDirectory,
    const std::vector<std::string>& arguments);

// ProcessSpawnImage with the child's working folder the open folder `workingFolder` (a
// descriptor the caller keeps), entered by its descriptor, whatever its path names by now.
MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnImageIn(
    const Platform::FileImage& image, const char* programName, int workingFolder,
    const std::vector<std::string>& arguments);

// The most bytes a child's standard input may be given: what a pipe holds at once, so
// handing them over never waits for the child.
constexpr size_t kProcessInputLimit = 4096;

// As ProcessSpawn, with the child's standard input a pipe that holds `input` when the
// call returns (more than kProcessInputLimit bytes are refused with 87). Our end stays
// open until ProcessCloseInput or Close: the child reads `input` and then waits for
// more, so `input` should carry its own end mark.
MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnWithInput(
    const char* path, const char* workingDirectory, const std::vector<std::string>& arguments,
    const std::string& input);
// ProcessSpawnImage with a standard input as ProcessSpawnWithInput gives it.
MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnImageWithInput(
    const Platform::FileImage& image, const char* programName, const char* workingDirectory,
    const std::vector<std::string>& arguments, const std::string& input);
// The same in the open folder `workingFolder`, as ProcessSpawnImageIn enters it.
MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnImageWithInputIn(
    const Platform::FileImage& image, const char* programName, int workingFolder,
    const std::vector<std::string>& arguments, const std::string& input);
// The bytes of its input that the child has not read yet; -1 without an input pipe (or
// once it is closed). A program that hands the input on (an elevator that becomes the
// program it starts) leaves it unread until that program reads it.
int64_t ProcessInputPending(const ProcessHandle* process);
// Closes our end of the child's input: the child then reads the end of its input.
void ProcessCloseInput(ProcessHandle* process);

// The child's process id; 0 for an empty handle.
uint32_t ProcessGetId(const ProcessHandle& process);
// Sets *exitCode to -1, then: kProcessNoHandle (no handle, or the query failed),
// kProcessStillRunning, or kProcessExitCodeReady with the exit code stored. A child
// ended by a signal other than our own termination reports 128 + the signal number.
int32_t ProcessGetExitCode(const ProcessHandle* process, int32_t* exitCode);
// Waits up to `timeoutMilliseconds` (kProcessWaitForever: no limit) for the child to end.
int32_t ProcessWait(const ProcessHandle* process, uint32_t timeoutMilliseconds);
// Waits for any process by id; kProcessNoHandle when no such process can be watched.
int32_t ProcessWaitById(uint32_t processId, uint32_t timeoutMilliseconds);
// Ends the child at once; its exit code then reads 0.
bool ProcessTerminate(ProcessHandle* process);
// Ends any process by id; false when it does not exist or may not be ended.
bool ProcessTerminateById(uint32_t processId);

// The identity of the file this process runs (its program), whatever its path names by
// now: 0, or the Win32 error.
uint32_t GetRunningProgramIdentity(Platform::FileIdentity& identity);

}  // namespace Vell
