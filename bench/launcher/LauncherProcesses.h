// Launcher processes for the launcher's benchmarks: started from an argument vector with
// their output dropped, waited for, and the moment the demo component entered Run read
// from its report file (democlient/Corvane.c).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace VellBench {

// The monotonic clock in nanoseconds, as the component reports it.
inline int64_t MonotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The started process, or 0 when it could not be started.
inline pid_t SpawnQuietly(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : 0;
}

// Waits for the process; its exit code, or -1 when it did not exit by itself.
inline int WaitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// When the component entered Run, from its report file; 0 while it has not.
inline int64_t RunEnteredAt(const std::string& report) {
  std::ifstream in(report);
  std::string word;
  long long entered = 0;
  while (in >> word) {
    if (word == "entered" && (in >> entered)) return entered;
  }
  return 0;
}

}  // namespace VellBench
