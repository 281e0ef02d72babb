/*
 * Starts an Xvfb process, learns through a pipe which display it took, and ends the process on
 * destruction. Start spawns the server with the pipe's writing end as descriptor 3 and reads until
 * a line feed arrives, the pipe ends or time runs out. pid_ is set before that wait, so returning
 * null from there on also destroys the object and stops the server.
 */
#include "tests/support/XvfbServer.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace Vell::Testing {

namespace {

constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr int kDisplayFd = 3;

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::Start(int width, int height) {
  // Both ends above the standard descriptors and closed on exec, so that only the
  // duplicate at 3 reaches the server whatever numbers the pipe got.
  int raw[2];
  if (pipe(raw) != 0) return nullptr;
  int pipeFds[2] = {fcntl(raw[0], F_DUPFD_CLOEXEC, 10), fcntl(raw[1], F_DUPFD_CLOEXEC, 10)};
  close(raw[0]);
  close(raw[1]);
  if (pipeFds[0] < 0 || pipeFds[1] < 0) return nullptr;
  std::vector<std::string> command;
  // setpriv executes the server in its own process, so the spawned pid is also the server's.
  if (std::filesystem::exists(kSetpriv)) command = {kSetpriv, "--pdeathsig", "KILL", "--"};
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  for (const char* argument : {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                               "-noreset"}) {
    command.emplace_back(argument);
  }
  std::vector<char*> argv;
  // These pointers refer into command, which must stay unchanged until the spawn.
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], kDisplayFd);
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, devNull, 1);
  posix_spawn_file_actions_adddup2(&actions, devNull, 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(devNull);
  // While the parent held a writing end, read could not report the end of the pipe when the server
  // dies.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return nullptr;
  }
  std::unique_ptr<XvfbServer> server(new XvfbServer());
  server->pid_ = pid;

  // Xvfb writes the display number and a line feed once it takes clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{pipeFds[0], POLLIN, 0};
    // Returns at least every 100 ms so that the deadline is checked again.
    if (poll(&entry, 1, 100) <= 0) continue;
    char buffer[16];
    const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(pipeFds[0]);
  const size_t end = number.find('\n');
  // "12\n" gives ":12"; a missing line feed or an empty number counts as failure.
  if (end == std::string::npos || end == 0) return nullptr;
  server->display_ = ":" + number.substr(0, end);
  return server;
}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Allows about two seconds, 200 rounds of 10 ms, before SIGKILL; waitpid also reaps the child,
  // so no zombie remains.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace Vell::Testing
