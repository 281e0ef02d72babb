// ChildProcess: a program started by tests and benchmarks (nginx, the curl tool),
// from an argument vector without a shell, with its standard streams ignored.
//
// The object owns the process: destroying it ends a process that is still running
// (SIGTERM, then SIGKILL when it does not end in time) and reaps it, so no child
// outlives its owner. Where the system has setpriv, the child is also killed by the
// kernel when the thread that started it ends, so a test process that crashes or is
// killed leaves no server running behind it; start peers from a thread that lives as
// long as they should. Not thread-safe; one owner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vell::Testing {

class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts arguments[0] (looked up on PATH when it has no slash); 0 or a libuv error. A
  // child that changes its user loses the kernel's kill on its parent's end.
  int Start(const std::vector<std::string>& arguments);
  // The same with standard output and error appended to the file `outputPath`.
  int Start(const std::vector<std::string>& arguments, const std::string& outputPath);
  // The same with standard output appended to `outputPath` and standard error to
  // `errorPath`, for a test of what the program writes on either.
  int Start(const std::vector<std::string>& arguments, const std::string& outputPath, const std::string& errorPath);
  // Waits until the process ends or the time is up; true when it ended.
  bool WaitFor(uint64_t timeoutMs);
  // Lets the loop see an exit that already happened, without waiting.
  void Poll();
  bool Exited() const;
  // The process's id while it runs (0 before a start); benchmarks read its figures.
  int ProcessId() const;
  int64_t ExitStatus() const;
  // Asks the process to end, then kills it when it does not within `timeoutMs`.
  void Stop(uint64_t timeoutMs = 5000);
  // Kills the process at once with SIGKILL, giving it no chance to clean up (as a crash
  // or a power cut would), and waits for it to end; crash tests use it.
  void Kill();

  // Waits up to `timeoutMs` for a TCP connection to 127.0.0.1:port to succeed.
  bool PortAccepts(uint16_t port, uint64_t timeoutMs);
  // A port of 127.0.0.1 that was free a moment ago (0 when none could be had).
  uint16_t PickFreePort();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The last line of what a program wrote (`text`), without its line end; the whole text
// when it has one line.
inline std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t end = text.rfind('\n');
  return end == std::string::npos ? text : text.substr(end + 1);
}

// Runs a program to its end (at most `timeoutMs`), looked up on PATH, with its standard
// streams on /dev/null; its exit status, or -1 when it could not start, was ended by a
// signal or had to be stopped. It is spawned without copying the caller's memory, so
// a large caller pays nothing for it, neither at the start nor after.
int64_t RunProgram(const std::vector<std::string>& arguments, uint64_t timeoutMs);

}  // namespace Vell::Testing
