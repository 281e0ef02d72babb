// XvfbServer: a virtual X server for the window tests and benchmarks, started on a
// free display (Xvfb picks it and reports it through -displayfd) and ended with the
// object. Where the system has setpriv the server is also killed by the kernel when
// the thread that started it ends. Not thread-safe; one owner.
#pragma once

#include <memory>
#include <string>

namespace Vell::Testing {

class XvfbServer {
 public:
  // Starts Xvfb with one 24-bit screen of the given size and waits (up to 10 seconds)
  // until it accepts clients; null when it could not be started.
  static std::unique_ptr<XvfbServer> Start(int width = 1280, int height = 1024);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // The display name, ":<number>".
  const std::string& Display() const { return display_; }

 private:
  XvfbServer() = default;

  int pid_ = -1;
  std::string display_;
};

}  // namespace Vell::Testing
