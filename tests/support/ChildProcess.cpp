#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

extern char** environ;

namespace Vell::Testing {

namespace {

constexpr char kSetpriv[] = "/usr/bin/setpriv";

template <typename Handle>
uv_handle_t* AsHandle(Handle* handle) {
  return reinterpret_cast<uv_handle_t*>(handle);
}

// Runs the loop until `done` holds or the time is up; true when `done` held.
bool RunUntil(uv_loop_t* loop, const std::function<bool()>& done, uint64_t timeoutMs) {
  uv_timer_t timer;
  bool expired = false;
  timer.data = &expired;
  uv_timer_init(loop, &timer);
  uv_timer_start(
      &timer, [](uv_timer_t* t) { *static_cast<bool*>(t->data) = true; }, timeoutMs, 0);
  while (!done() && !expired) uv_run(loop, UV_RUN_ONCE);
  const bool result = done();
  bool closed = false;
  timer.data = &closed;
  uv_close(AsHandle(&timer), [](uv_handle_t* h) { *static_cast<bool*>(h->data) = true; });
  while (!closed) uv_run(loop, UV_RUN_NOWAIT);
  return result;
}

void CloseAndWait(uv_loop_t* loop, uv_handle_t* handle) {
  bool closed = false;
  handle->data = &closed;
  uv_close(handle, [](uv_handle_t* h) { *static_cast<bool*>(h->data) = true; });
  while (!closed) uv_run(loop, UV_RUN_NOWAIT);
}

uint16_t PortOf(const sockaddr_storage& address) {
  const auto* bytes =
      reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);  // network byte order
}

}  // namespace

struct ChildProcess::State {
  uv_loop_t loop;
  uv_process_t process;
  bool started = false;
  bool exited = false;
  int64_t status = -1;
};

ChildProcess::ChildProcess() : state_(std::make_unique<State>()) { uv_loop_init(&state_->loop); }

ChildProcess::~ChildProcess() {
  Stop();
  uv_run(&state_->loop, UV_RUN_NOWAIT);
  uv_loop_close(&state_->loop);
}

int ChildProcess::Start(const std::vector<std::string>& arguments) {
  return Start(arguments, std::string());
}

int ChildProcess::Start(const std::vector<std::string>& arguments,
                        const std::string& outputPath) {
  return Start(arguments, outputPath, outputPath);
}

int ChildProcess::Start(const std::vector<std::string>& arguments, const std::string& outputPath,
                        const std::string& errorPath) {
  // setpriv sets the parent-death signal and then becomes the program, under the same
  // process id, so stopping and waiting work on the program itself.
  static const bool hasSetpriv = std::filesystem::exists(kSetpriv);
  std::vector<std::string> command;
  if (hasSetpriv) command = {kSetpriv, "--pdeathsig", "KILL", "--"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  uv_stdio_container_t stdio[3];
  for (auto& entry : stdio) entry.flags = UV_IGNORE;
  // Standard output and error, each appended to its file; one file when both name it.
  std::FILE* files[3] = {nullptr, nullptr, nullptr};
  const std::string* paths[3] = {nullptr, &outputPath, &errorPath};
  for (int i = 1; i <= 2; ++i) {
    if (paths[i]->empty()) continue;
    files[i] = i == 2 && errorPath == outputPath ? files[1] : std::fopen(paths[i]->c_str(), "ab");
    if (files[i] == nullptr) continue;
    stdio[i].flags = UV_INHERIT_FD;
    stdio[i].data.fd = fileno(files[i]);
  }
  uv_process_options_t options = {};
  options.file = argv[0];
  options.args = argv.data();
  options.stdio_count = 3;
  options.stdio = stdio;
  options.exit_cb = [](uv_process_t* process, int64_t status, int signal) {
    auto* state = static_cast<State*>(process->data);
    state->exited = true;
    state->status = signal != 0 ? -1 : status;
  };
  state_->process.data = state_.get();
  const int result = uv_spawn(&state_->loop, &state_->process, &options);
  // The child holds its own copies.
  if (files[1] != nullptr) std::fclose(files[1]);
  if (files[2] != nullptr && files[2] != files[1]) std::fclose(files[2]);
  state_->started = true;  // a failed spawn still initialised the handle
  if (result != 0) state_->exited = true;
  return result;
}

bool ChildProcess::WaitFor(uint64_t timeoutMs) {
  State* state = state_.get();
  return RunUntil(&state->loop, [state] { return state->exited; }, timeoutMs);
}

void ChildProcess::Poll() { uv_run(&state_->loop, UV_RUN_NOWAIT); }

bool ChildProcess::Exited() const { return state_->exited; }

int ChildProcess::ProcessId() const { return state_->started ? state_->process.pid : 0; }

int64_t ChildProcess::ExitStatus() const { return state_->status; }

void ChildProcess::Stop(uint64_t timeoutMs) {
  State* state = state_.get();
  if (!state->started) return;
  if (!state->exited) {
    uv_process_kill(&state->process, SIGTERM);
    if (!WaitFor(timeoutMs)) {
      uv_process_kill(&state->process, SIGKILL);
      WaitFor(timeoutMs);
    }
  }
  CloseAndWait(&state->loop, AsHandle(&state->process));
  state->started = false;
}

void ChildProcess::Kill() {
  State* state = state_.get();
  if (!state->started) return;
  if (!state->exited) {
    uv_process_kill(&state->process, SIGKILL);
    WaitFor(5000);
  }
  CloseAndWait(&state->loop, AsHandle(&state->process));
  state->started = false;
}

bool ChildProcess::PortAccepts(uint16_t port, uint64_t timeoutMs) {
  constexpr int kPending = 1;
  uv_tcp_t socket;
  uv_tcp_init(&state_->loop, &socket);
  sockaddr_in address;
  uv_ip4_addr("127.0.0.1", port, &address);
  uv_connect_t request;
  int status = kPending;
  request.data = &status;
  if (uv_tcp_connect(&request, &socket, reinterpret_cast<const sockaddr*>(&address),
                     [](uv_connect_t* r, int s) { *static_cast<int*>(r->data) = s; }) != 0) {
    CloseAndWait(&state_->loop, AsHandle(&socket));
    return false;
  }
  RunUntil(&state_->loop, [&] { return status != kPending; }, timeoutMs);
  CloseAndWait(&state_->loop, AsHandle(&socket));  // a pending connect is cancelled by the close
  return status == 0;
}

uint16_t ChildProcess::PickFreePort() {
  uv_tcp_t socket;
  uv_tcp_init(&state_->loop, &socket);
  sockaddr_in address;
  uv_ip4_addr("127.0.0.1", 0, &address);
  uint16_t port = 0;
  if (uv_tcp_bind(&socket, reinterpret_cast<const sockaddr*>(&address), 0) == 0) {
    sockaddr_storage bound;
    int length = sizeof bound;
    if (uv_tcp_getsockname(&socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      port = PortOf(bound);
    }
  }
  CloseAndWait(&state_->loop, AsHandle(&socket));
  return port;
}

namespace {

// Waits up to `timeoutMs` for `pid` to end and reaps it; its wait status, or nothing
// when the time ran out first.
std::optional<int> WaitForExit(pid_t pid, int pidFd, uint64_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    // Reaped elsewhere: its status is lost, which counts as a failure (-1 is no
    // status of a normal exit).
    if (reaped < 0 && errno != EINTR) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidFd >= 0) {
      pollfd entry{pidFd, POLLIN, 0};
      (void)poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace

int64_t RunProgram(const std::vector<std::string>& arguments, uint64_t timeoutMs) {
  // posix_spawn, not fork: a fork copies the caller's page tables and leaves every page
  // it holds to fault on its next write. For a benchmark holding hundreds of MiB that
  // is tens of milliseconds on the child's start, and more on the timed work after it.
  if (arguments.empty()) return -1;
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The program starts with default signal handling and nothing blocked, whatever the
  // calling thread has set up for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;

  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  std::optional<int> status = WaitForExit(pid, pidFd, timeoutMs);
  if (!status) {
    // Asked to end, then killed; reaped either way, so no child outlives the call.
    kill(pid, SIGTERM);
    if (!WaitForExit(pid, pidFd, 5000)) {
      kill(pid, SIGKILL);
      (void)WaitForExit(pid, pidFd, UINT32_MAX);
    }
  }
  if (pidFd >= 0) close(pidFd);
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

}  // namespace Vell::Testing
