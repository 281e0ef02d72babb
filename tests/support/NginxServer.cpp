/*
 * Serves files over HTTP and HTTPS on loopback from an nginx started for the test. Start makes the
 * object and calls Launch, which fills a temporary folder with certificates, document root and
 * configuration, then starts the process and waits until both ports accept. Files can be added to
 * the document root while nginx runs. When nginx comes up but does not get ready, its error log is
 * returned in the failure's message.
 */
#include "tests/support/NginxServer.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell::Testing {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kStartTimeoutMs = 10000;
constexpr int kLaunchAttempts = 5;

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

std::string Configuration(const std::string& folder, uint16_t httpPort, uint16_t httpsPort,
                          const std::string& serverDirectives) {
  std::ostringstream conf;
  // With no daemon and no master process, nginx stays the very process that was started, so its
  // exit can be seen. The doubled backslashes further down leave the escape for nginx to turn into
  // a line break. serverDirectives lands inside the server block, so it can add locations.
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

NginxServer::NginxServer() = default;

NginxServer::~NginxServer() {
  // nginx goes first, so it is not writing into the folder during the removal. The error code
  // keeps a failed removal from throwing out of the destructor.
  Stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

MaybeType<Failure, std::unique_ptr<NginxServer>> NginxServer::Start(const Options& options) {
  std::unique_ptr<NginxServer> server(new NginxServer());
  auto launched = server->Launch(options);
  // Returning here destroys the server and its folder, log included; the log's text lives on in
  // the message.
  if (launched.Failed()) return launched.TakeFailure();
  return server;
}

MaybeType<Failure, void> NginxServer::Launch(const Options& options) {
  folder_ = MakeTemporaryFolder("vell-nginx");
  documentRoot_ = folder_ + "/www";
  scratch_ = folder_ + "/scratch";
  caFile_ = folder_ + "/ca.pem";
  fs::create_directories(documentRoot_);
  fs::create_directories(scratch_);
  // nginx makes the folders below tmp itself, but not tmp.
  fs::create_directories(folder_ + "/tmp");

  IssuedCertificate identity =
      authority_.IssueServerCertificate("localhost", options.certificateAddresses, options.certificateNames,
                                        options.certificateValidFrom, options.certificateValidTo);
  WriteText(folder_ + "/server.pem", CertificateToPem(identity.certificate.get()));
  WriteText(folder_ + "/server.key", PrivateKeyToPem(identity.key.get()));
  WriteText(caFile_, authority_.CertificatePem());
  WriteFile("hello.txt", "Hello from nginx\n");

  const std::string binary = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
  std::string lastError = "nginx did not start";
  // A port found free can be taken by another process before nginx binds it, so an attempt picks
  // new ports and writes the configuration again. Without two different ports the attempt is used
  // up.
  for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
    process_ = std::make_unique<ChildProcess>();
    httpPort_ = process_->PickFreePort();
    httpsPort_ = process_->PickFreePort();
    if (httpPort_ == 0 || httpsPort_ == 0 || httpPort_ == httpsPort_) continue;
    WriteText(folder_ + "/nginx.conf",
              Configuration(folder_, httpPort_, httpsPort_, options.serverDirectives));
    const int spawned = process_->Start({binary, "-p", folder_ + "/", "-c",
                                         folder_ + "/nginx.conf", "-e", folder_ + "/error.log"});
    // A binary that cannot be started would most likely fail again, so the remaining attempts are
    // dropped.
    if (spawned != 0) {
      lastError = "cannot start nginx: error " + std::to_string(spawned);
      process_.reset();
      break;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    bool ready = false;
    // Ends early once nginx has exited, as it does when it cannot bind a port.
    while (!process_->Exited() && std::chrono::steady_clock::now() < deadline) {
      if (process_->PortAccepts(httpPort_, 1000) && process_->PortAccepts(httpsPort_, 1000)) {
        ready = true;
        break;
      }
      process_->WaitFor(20);
    }
    // Asked once more, because another process holding the ports could have accepted the
    // connections.
    if (ready && !process_->Exited()) return Ok();
    lastError = "nginx did not start: " + ReadText(folder_ + "/error.log");
    Stop();
  }
  Failure failure;
  failure.SetMessage(lastError);
  return failure;
}

// Can be called again, as resetting an empty pointer does nothing. The folder stays until the
// destructor runs.
void NginxServer::Stop() { process_.reset(); }

std::string NginxServer::HttpUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

// The host is given as a number, so a client that checks the certificate compares it with that
// address and not with localhost.
std::string NginxServer::HttpsUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
}

void NginxServer::WriteFile(const std::string& relativePath, const std::string& content) const {
  // The path has to be relative: joining an absolute one would replace the document root.
  WriteText(fs::path(documentRoot_) / relativePath, content);
}

void NginxServer::CreateSizedFile(const std::string& relativePath, uint64_t size) const {
  const fs::path path = fs::path(documentRoot_) / relativePath;
  // Emptied first, so that growing the file gives zeros throughout, with no content written
  // whatever the size.
  WriteText(path, "");
  fs::resize_file(path, size);
}

}  // namespace Vell::Testing
