#include "base/platform/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

#include "base/Failure.h"
#include "base/platform/FileImage.h"
#include "base/platform/NativeThread.h"

extern char** environ;

namespace Vell {

namespace {

// glibc 2.36 declares pidfd_open without C linkage, so the system call is made directly.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A pidfd for `pid`, or -1. Id 0 and ids beyond the pid range name no single process.
int OpenProcessById(uint32_t processId) {
  if (processId == 0 || processId > static_cast<uint32_t>(INT_MAX)) {
    errno = ESRCH;
    return -1;
  }
  return PidfdOpen(static_cast<pid_t>(processId));
}

int32_t WaitOnPidfd(int pidfd, uint32_t timeoutMilliseconds) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeoutMilliseconds == kProcessWaitForever;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  for (;;) {
    int wait_ms = -1;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    }
    struct pollfd entry = {pidfd, POLLIN, 0};
    const int ready = poll(&entry, 1, wait_ms);
    if (ready > 0) return (entry.revents & POLLIN) ? kProcessEnded : kProcessWaitOther;
    if (ready == 0) return kProcessWaitTimedOut;
    if (errno != EINTR) return kProcessWaitFailed;
  }
}

// The entry of the thread that collects a child let go of while it runs; its argument
// is the child's pidfd, which it closes.
void ReapChild(void* argument) {
  const int pidfd = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  siginfo_t ended = {};
  while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &ended, WEXITED) != 0 && errno == EINTR) {
  }
  close(pidfd);
}

Failure SpawnFailure(int error) {
  errno = error;
  return Failure::FromLastError("processSpawnW failed:");
}

}  // namespace

void ProcessHandle::Close() {
  if (output_ >= 0) close(output_);
  output_ = -1;
  if (input_ >= 0) close(input_);
  input_ = -1;
  if (pidfd_ < 0) return;
  siginfo_t info = {};
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
             WEXITED | WNOHANG) == 0 &&
      info.si_pid != 0) {
    close(pidfd_);
  } else {
    // The child runs on after we let go of it; someone must still collect it when it
    // ends, or it stays behind as a zombie for the rest of our life. The named thread
    // that does is let go of at once, which detaches it.
    if (Platform::NativeThread::Start(&ReapChild, reinterpret_cast<void*>(static_cast<intptr_t>(pidfd_)),
                                      "ProcessReaper") == nullptr) {
      close(pidfd_);
    }
  }
  pidfd_ = -1;
  pid_ = 0;
  terminated_ = false;
}

std::unique_ptr<ProcessHandle> ProcessHandle::Adopt(int pidfd, int32_t pid, int input) {
  auto handle = std::make_unique<ProcessHandle>();
  handle->pidfd_ = pidfd;
  handle->pid_ = pid;
  handle->input_ = input;
  return handle;
}

std::string BuildCommandLine(const char* path, const std::vector<std::string>& arguments,
                             bool quoteOnlyWhenSpaced) {
  std::string line;
  const char* program = path;
  if (program == nullptr) {
    if (arguments.empty()) return line;
    program = arguments.front().c_str();
  }
  const std::string head(program);
  if (head.find(' ') != std::string::npos) {
    line.append(1, '"').append(head).append(1, '"');
  } else {
    line.append(head);
  }
  for (const std::string& argument : arguments) {
    line.append(1, ' ');
    const bool already_quoted =
        !argument.empty() && argument.front() == '"' && argument.back() == '"';
    if (already_quoted) {
      line.append(argument);
      continue;
    }
    const bool quote = !quoteOnlyWhenSpaced || argument.find(' ') != std::string::npos;
    if (!quote) {
      line.append(argument);
      continue;
    }
    line.append(1, '"').append(argument);
    // A backslash right before the closing quote would escape it.
    if (line.back() == '\\') line.append(1, '\\');
    line.append(1, '"');
  }
  return line;
}

namespace {

struct Spawned {
  pid_t pid = 0;
  int pidfd = -1;
};

// Starts `program` with argv = {argv0, arguments...}, as ProcessSpawn describes; with
// `input` or `output` >= 0 that descriptor becomes the child's standard input or output. `keepDescriptor`,
// when not -1, is a close-on-exec descriptor that must stay open until the exec (the
// program may be reached through it), and with `inheritKept` in the program too; every
// other descriptor above standard error is closed. Returns the errno of a failure.
int SpawnChild(const char* program, const char* argv0, const char* workingDirectory,
               const std::vector<std::string>& arguments, int input, int output, int keepDescriptor,
               Spawned& spawned, int workingFolder = -1, bool inheritKept = false) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(argv0));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (workingFolder >= 0) {
    // Before the descriptors are closed below.
    posix_spawn_file_actions_addfchdir_np(&actions, workingFolder);
  } else if (workingDirectory != nullptr && *workingDirectory != '\0') {
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory);
  }
  if (input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  if (keepDescriptor > STDERR_FILENO) {
    // Closing a descriptor that is not open is no error for posix_spawn.
    for (int descriptor = STDERR_FILENO + 1; descriptor < keepDescriptor; ++descriptor) {
      posix_spawn_file_actions_addclose(&actions, descriptor);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, keepDescriptor + 1);
    // A descriptor given itself loses its close-on-exec mark.
    if (inheritKept) posix_spawn_file_actions_adddup2(&actions, keepDescriptor, keepDescriptor);
  } else {
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  }
  // Detached from our session and terminal, with a clean signal state: signals we
  // ignore (a broken pipe, for one) would otherwise stay ignored in the child.
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int started = posix_spawn(&pid, program, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (started != 0) return started;

  const int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    const int error = errno;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  spawned.pid = pid;
  spawned.pidfd = pidfd;
  return 0;
}

// The program to start, or null with `error` set.
const char* ProgramOf(const char* path, const std::vector<std::string>& arguments, int& error) {
  const char* program = path;
  if (program == nullptr) {
    if (arguments.empty()) {
      error = EINVAL;
      return nullptr;
    }
    program = arguments.front().c_str();
  }
  if (*program == '\0') {
    error = ENOENT;
    return nullptr;
  }
  return program;
}

// A pipe whose read end holds `input`: ends[0] for the child, ends[1] ours; the errno
// of a failure.
int MakeInputPipe(const std::string& input, int ends[2]) {
  if (input.size() > kProcessInputLimit) return EINVAL;
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  // At most a pipe's capacity into an empty pipe: the write does not wait.
  size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(ends[1], input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      close(ends[0]);
      close(ends[1]);
      return error;
    }
    written += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawn(
    const char* path, const char* workingDirectory, const std::vector<std::string>& arguments,
    bool quoteOnlyWhenSpaced) {
  (void)quoteOnlyWhenSpaced;
  int error = 0;
  const char* program = ProgramOf(path, arguments, error);
  if (program == nullptr) return SpawnFailure(error);
  Spawned spawned;
  error = SpawnChild(program, program, workingDirectory, arguments, -1, -1, -1, spawned);
  if (error != 0) return SpawnFailure(error);
  auto handle = std::make_unique<ProcessHandle>();
  handle->pidfd_ = spawned.pidfd;
  handle->pid_ = spawned.pid;
  return handle;
}

MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnWithOutput(
    const char* path, const char* workingDirectory, const std::vector<std::string>& arguments) {
  int error = 0;
  const char* program = ProgramOf(path, arguments, error);
  if (program == nullptr) return SpawnFailure(error);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return SpawnFailure(errno);
  Spawned spawned;
  error = SpawnChild(program, program, workingDirectory, arguments, -1, ends[1], -1, spawned);
  close(ends[1]);
  if (error != 0) {
    close(ends[0]);
    return SpawnFailure(error);
  }
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  auto handle = std::make_unique<ProcessHandle>();
  handle->pidfd_ = spawned.pidfd;
  handle->pid_ = spawned.pid;
  handle->output_ = ends[0];
  return handle;
}

bool ProcessReadOutput(ProcessHandle* process, std::string& output, size_t maxBytes) {
  if (process == nullptr || process->output_ < 0) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(process->output_, buffer, sizeof buffer);
    if (n > 0) {
      const size_t room = output.size() < maxBytes ? maxBytes - output.size() : 0;
      output.append(buffer, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // EAGAIN: nothing more for now. Any other error ends the output as well.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

namespace {

// Starts the program of `image` as ProcessSpawnImage describes, in `workingFolder` (an
// open folder) or else `workingDirectory`, with `input` on its standard input when given
// (`inputEnd` then receives our end of it). Returns the errno of a failure.
int SpawnImage(const Platform::FileImage& image, const char* programName, const char* workingDirectory,
               int workingFolder, const std::vector<std::string>& arguments, const std::string* input,
               Spawned& spawned, int& inputEnd) {
  inputEnd = -1;
  if (!(image.IsSealed() || image.IsHeld()) || programName == nullptr) return EINVAL;
  int ends[2] = {-1, -1};
  if (input != nullptr) {
    const int error = MakeInputPipe(*input, ends);
    if (error != 0) return error;
  }
  const std::string program = image.DescriptorPath();
  const int error = SpawnChild(program.c_str(), programName, workingDirectory, arguments, ends[0], -1,
                               image.Descriptor(), spawned, workingFolder, image.IsHeld());
  if (ends[0] >= 0) close(ends[0]);
  if (error != 0) {
    if (ends[1] >= 0) close(ends[1]);
    return error;
  }
  inputEnd = ends[1];
  return 0;
}

}  // namespace

MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnImage(
    const Platform::FileImage& image, const char* programName, const char* workingDirectory,
    const std::vector<std::string>& arguments) {
  Spawned spawned;
  int inputEnd = -1;
  const int error = SpawnImage(image, programName, workingDirectory, -1, arguments, nullptr, spawned, inputEnd);
  if (error != 0) return SpawnFailure(error);
  return ProcessHandle::Adopt(spawned.pidfd, spawned.pid, inputEnd);
}

MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnImageIn(
    const Platform::FileImage& image, const char* programName, int workingFolder,
    const std::vector<std::string>& arguments) {
  if (workingFolder < 0) return SpawnFailure(EINVAL);
  Spawned spawned;
  int inputEnd = -1;
  const int error = SpawnImage(image, programName, nullptr, workingFolder, arguments, nullptr, spawned, inputEnd);
  if (error != 0) return SpawnFailure(error);
  return ProcessHandle::Adopt(spawned.pidfd, spawned.pid, inputEnd);
}

MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnWithInput(
    const char* path, const char* workingDirectory, const std::vector<std::string>& arguments,
    const std::string& input) {
  int error = 0;
  const char* program = ProgramOf(path, arguments, error);
  if (program == nullptr) return SpawnFailure(error);
  int ends[2];
  error = MakeInputPipe(input, ends);
  if (error != 0) return SpawnFailure(error);
  Spawned spawned;
  error = SpawnChild(program, program, workingDirectory, arguments, ends[0], -1, -1, spawned);
  close(ends[0]);
  if (error != 0) {
    close(ends[1]);
    return SpawnFailure(error);
  }
  auto handle = std::make_unique<ProcessHandle>();
  handle->pidfd_ = spawned.pidfd;
  handle->pid_ = spawned.pid;
  handle->input_ = ends[1];
  return handle;
}

MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnImageWithInput(
    const Platform::FileImage& image, const char* programName, const char* workingDirectory,
    const std::vector<std::string>& arguments, const std::string& input) {
  Spawned spawned;
  int inputEnd = -1;
  const int error = SpawnImage(image, programName, workingDirectory, -1, arguments, &input, spawned, inputEnd);
  if (error != 0) return SpawnFailure(error);
  return ProcessHandle::Adopt(spawned.pidfd, spawned.pid, inputEnd);
}

MaybeType<Failure, std::unique_ptr<ProcessHandle>> ProcessSpawnImageWithInputIn(
    const Platform::FileImage& image, const char* programName, int workingFolder,
    const std::vector<std::string>& arguments, const std::string& input) {
  if (workingFolder < 0) return SpawnFailure(EINVAL);
  Spawned spawned;
  int inputEnd = -1;
  const int error = SpawnImage(image, programName, nullptr, workingFolder, arguments, &input, spawned, inputEnd);
  if (error != 0) return SpawnFailure(error);
  return ProcessHandle::Adopt(spawned.pidfd, spawned.pid, inputEnd);
}

int64_t ProcessInputPending(const ProcessHandle* process) {
  if (process == nullptr || process->input_ < 0) return -1;
  int pending = 0;
  if (ioctl(process->input_, FIONREAD, &pending) != 0) return -1;
  return pending;
}

void ProcessCloseInput(ProcessHandle* process) {
  if (process == nullptr || process->input_ < 0) return;
  close(process->input_);
  process->input_ = -1;
}

uint32_t ProcessGetId(const ProcessHandle& process) {
  return process.IsOpen() ? static_cast<uint32_t>(process.pid_) : 0;
}

int32_t ProcessGetExitCode(const ProcessHandle* process, int32_t* exitCode) {
  if (exitCode != nullptr) *exitCode = -1;
  if (process == nullptr || !process->IsOpen()) return kProcessNoHandle;
  siginfo_t info = {};
  // WNOWAIT keeps the child collectable, so the code can be read again.
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process->pidfd_), &info,
             WEXITED | WNOHANG | WNOWAIT) != 0) {
    return kProcessNoHandle;
  }
  if (info.si_pid == 0) return kProcessStillRunning;
  int32_t code;
  if (info.si_code == CLD_EXITED) {
    code = info.si_status;
  } else if (process->terminated_ && info.si_status == SIGKILL) {
    code = 0;
  } else {
    code = 128 + info.si_status;
  }
  if (exitCode != nullptr) *exitCode = code;
  return kProcessExitCodeReady;
}

int32_t ProcessWait(const ProcessHandle* process, uint32_t timeoutMilliseconds) {
  if (process == nullptr || !process->IsOpen()) return kProcessNoHandle;
  return WaitOnPidfd(process->pidfd_, timeoutMilliseconds);
}

int32_t ProcessWaitById(uint32_t processId, uint32_t timeoutMilliseconds) {
  const int pidfd = OpenProcessById(processId);
  if (pidfd < 0) return kProcessNoHandle;
  const int32_t result = WaitOnPidfd(pidfd, timeoutMilliseconds);
  close(pidfd);
  return result;
}

bool ProcessTerminate(ProcessHandle* process) {
  if (process == nullptr || !process->IsOpen()) return false;
  if (syscall(SYS_pidfd_send_signal, process->pidfd_, SIGKILL, nullptr, 0) != 0) return false;
  process->terminated_ = true;
  return true;
}

uint32_t GetRunningProgramIdentity(Platform::FileIdentity& identity) {
  // The link of this process's program leads to the file it runs, not to its name.
  return Platform::GetResolvedIdentity("/proc/self/exe", identity);
}

bool ProcessTerminateById(uint32_t processId) {
  const int pidfd = OpenProcessById(processId);
  if (pidfd < 0) return false;
  const bool sent = syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
  close(pidfd);
  return sent;
}

}  // namespace Vell
