#include "tests/support/NginxServer.h"

#include <uv.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

namespace Vell::Testing {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kStartTimeoutMs = 10000;
constexpr uint64_t kStopTimeoutMs = 5000;
constexpr int kLaunchAttempts = 5;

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

// A port that was free a moment ago; nginx may still lose it to someone else, which
// Start answers by trying again with new ports.
uint16_t PickFreePort(uv_loop_t* loop) {
  uv_tcp_t socket;
  uv_tcp_init(loop, &socket);
  sockaddr_in address;
  uv_ip4_addr("127.0.0.1", 0, &address);
  uint16_t port = 0;
  if (uv_tcp_bind(&socket, reinterpret_cast<const sockaddr*>(&address), 0) == 0) {
    sockaddr_storage bound;
    int length = sizeof bound;
    if (uv_tcp_getsockname(&socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      const auto* bytes =
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      port = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);  // network byte order
    }
  }
  CloseAndWait(loop, AsHandle(&socket));
  return port;
}

bool PortAccepts(uv_loop_t* loop, uint16_t port) {
  constexpr int kPending = 1;
  uv_tcp_t socket;
  uv_tcp_init(loop, &socket);
  sockaddr_in address;
  uv_ip4_addr("127.0.0.1", port, &address);
  uv_connect_t request;
  int status = kPending;
  request.data = &status;
  if (uv_tcp_connect(&request, &socket, reinterpret_cast<const sockaddr*>(&address),
                     [](uv_connect_t* r, int s) { *static_cast<int*>(r->data) = s; }) != 0) {
    CloseAndWait(loop, AsHandle(&socket));
    return false;
  }
  RunUntil(loop, [&] { return status != kPending; }, 1000);
  CloseAndWait(loop, AsHandle(&socket));  // a pending connect is cancelled by the close
  return status == 0;
}

void WriteText(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string MakePrivateFolder() {
  std::random_device random;
  for (;;) {
    std::ostringstream name;
    name << "vell-nginx-" << std::hex << random() << random();
    fs::path folder = fs::temp_directory_path() / name.str();
    if (fs::create_directory(folder)) {
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
      return folder.string();
    }
  }
}

std::string Configuration(const std::string& folder, uint16_t httpPort, uint16_t httpsPort,
                          const std::string& serverDirectives) {
  std::ostringstream conf;
  conf << "daemon off;\n"
          "master_process off;\n"
          "pid " << folder << "/nginx.pid;\n"
          "error_log " << folder << "/error.log warn;\n"
          "events { worker_connections 4096; }\n"
          "http {\n"
          "  access_log off;\n"
          "  client_body_temp_path " << folder << "/tmp/body;\n"
          "  proxy_temp_path " << folder << "/tmp/proxy;\n"
          "  fastcgi_temp_path " << folder << "/tmp/fastcgi;\n"
          "  uwsgi_temp_path " << folder << "/tmp/uwsgi;\n"
          "  scgi_temp_path " << folder << "/tmp/scgi;\n"
          "  default_type application/octet-stream;\n"
          "  sendfile on;\n"
          "  tcp_nopush on;\n"
          "  keepalive_requests 1000000;\n"
          "  server {\n"
          "    listen 127.0.0.1:" << httpPort << ";\n"
          "    listen 127.0.0.1:" << httpsPort << " ssl http2;\n"
          "    server_name localhost;\n"
          "    ssl_certificate " << folder << "/server.pem;\n"
          "    ssl_certificate_key " << folder << "/server.key;\n"
          "    root " << folder << "/www;\n"
          "    location = /redirect { return 302 /hello.txt; }\n"
          "    location = /protocol { default_type text/plain; return 200 \"$server_protocol\"; }\n"
          "    location = /headers {\n"
          "      default_type text/plain;\n"
          "      return 200 \"accept=$http_accept\\nexpect=$http_expect\\n"
          "user-agent=$http_user_agent\\nauthorization=$http_authorization\\n\";\n"
          "    }\n"
       << serverDirectives << "\n"
       << "  }\n"
          "}\n";
  return conf.str();
}

}  // namespace

struct NginxServer::Process {
  uv_loop_t loop;
  uv_process_t process;
  bool running = false;
  bool exited = false;

  Process() { uv_loop_init(&loop); }
  ~Process() {
    if (running) CloseAndWait(&loop, AsHandle(&process));
    uv_run(&loop, UV_RUN_NOWAIT);
    uv_loop_close(&loop);
  }

  int Spawn(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    uv_stdio_container_t stdio[3];
    for (auto& entry : stdio) entry.flags = UV_IGNORE;
    uv_process_options_t options = {};
    options.file = argv[0];
    options.args = argv.data();
    options.stdio_count = 3;
    options.stdio = stdio;
    options.exit_cb = [](uv_process_t* p, int64_t, int) {
      static_cast<Process*>(p->data)->exited = true;
    };
    process.data = this;
    exited = false;
    const int result = uv_spawn(&loop, &process, &options);
    // A failed spawn still initialised the handle, which must be closed.
    running = true;
    if (result != 0) exited = true;
    return result;
  }

  void Terminate() {
    if (!running) return;
    if (!exited) {
      uv_process_kill(&process, SIGTERM);
      if (!RunUntil(&loop, [this] { return exited; }, kStopTimeoutMs)) {
        uv_process_kill(&process, SIGKILL);
        RunUntil(&loop, [this] { return exited; }, kStopTimeoutMs);
      }
    }
    CloseAndWait(&loop, AsHandle(&process));
    running = false;
  }
};

NginxServer::NginxServer() = default;

NginxServer::~NginxServer() {
  Stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

MaybeType<Failure, std::unique_ptr<NginxServer>> NginxServer::Start(const Options& options) {
  std::unique_ptr<NginxServer> server(new NginxServer());
  auto launched = server->Launch(options);
  if (launched.Failed()) return launched.TakeFailure();
  return server;
}

MaybeType<Failure, void> NginxServer::Launch(const Options& options) {
  folder_ = MakePrivateFolder();
  documentRoot_ = folder_ + "/www";
  scratch_ = folder_ + "/scratch";
  caFile_ = folder_ + "/ca.pem";
  fs::create_directories(documentRoot_);
  fs::create_directories(scratch_);
  fs::create_directories(folder_ + "/tmp");

  IssuedCertificate identity =
      authority_.IssueServerCertificate("localhost", {"127.0.0.1"}, {"localhost"});
  WriteText(folder_ + "/server.pem", CertificateToPem(identity.certificate.get()));
  WriteText(folder_ + "/server.key", PrivateKeyToPem(identity.key.get()));
  WriteText(caFile_, authority_.CertificatePem());
  WriteFile("hello.txt", "Hello from nginx\n");

  const std::string binary = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
  std::string lastError = "nginx did not start";
  for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
    process_ = std::make_unique<Process>();
    httpPort_ = PickFreePort(&process_->loop);
    httpsPort_ = PickFreePort(&process_->loop);
    if (httpPort_ == 0 || httpsPort_ == 0 || httpPort_ == httpsPort_) continue;
    WriteText(folder_ + "/nginx.conf",
              Configuration(folder_, httpPort_, httpsPort_, options.serverDirectives));
    const int spawned = process_->Spawn({binary, "-p", folder_ + "/", "-c",
                                         folder_ + "/nginx.conf", "-e", folder_ + "/error.log"});
    if (spawned != 0) {
      lastError = std::string("cannot start nginx: ") + uv_strerror(spawned);
      process_.reset();
      break;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    bool ready = false;
    while (!process_->exited && std::chrono::steady_clock::now() < deadline) {
      if (PortAccepts(&process_->loop, httpPort_) && PortAccepts(&process_->loop, httpsPort_)) {
        ready = true;
        break;
      }
      RunUntil(&process_->loop, [] { return false; }, 20);
    }
    if (ready && !process_->exited) return Ok();
    lastError = "nginx did not start: " + ReadText(folder_ + "/error.log");
    Stop();
  }
  Failure failure;
  failure.SetMessage(lastError);
  return failure;
}

void NginxServer::Stop() {
  if (process_) process_->Terminate();
  process_.reset();
}

std::string NginxServer::HttpUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

std::string NginxServer::HttpsUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
}

void NginxServer::WriteFile(const std::string& relativePath, const std::string& content) const {
  WriteText(fs::path(documentRoot_) / relativePath, content);
}

void NginxServer::CreateSizedFile(const std::string& relativePath, uint64_t size) const {
  const fs::path path = fs::path(documentRoot_) / relativePath;
  WriteText(path, "");
  fs::resize_file(path, size);
}

}  // namespace Vell::Testing
