// NginxServer: a real nginx on 127.0.0.1 for tests and benchmarks that need a real
// HTTP peer: plain HTTP on one ephemeral port, HTTP/1.1 and HTTP/2 over TLS on another.
//
// Start makes a private temporary folder with a generated configuration, a document
// root and a TLS identity issued by a test CA made for this server alone, starts nginx
// as a single foreground process, and returns once both ports accept connections. The
// object owns the process and the folder: destroying it stops nginx (and kills it if it
// does not end in time) and deletes the folder. Not thread-safe; one owner.
//
// Built-in locations besides the document root's files:
//   /redirect   302 to /hello.txt
//   /protocol   the HTTP version of the request ("HTTP/1.1", "HTTP/2.0")
//   /headers    the request's Accept, Expect, User-Agent and Authorization headers,
//               one "name=value" line each
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/MaybeType.h"
#include "tests/support/TestCertificates.h"

namespace Vell::Testing {

class ChildProcess;

class NginxServer {
 public:
  struct Options {
    // Directives added inside the server block, after the built-in locations.
    std::string serverDirectives;
    // The https certificate's alternative names (IP addresses, DNS names) and when it is
    // valid, in seconds from now: by default for 127.0.0.1 and localhost, and valid now.
    std::vector<std::string> certificateAddresses = {"127.0.0.1"};
    std::vector<std::string> certificateNames = {"localhost"};
    long certificateValidFrom = -3600;
    long certificateValidTo = 24 * 3600;
  };

  // Locations that serve what lies below them with fewer ranges allowed: /single/ answers
  // one range a request, /none/ ignores ranges. For Options::serverDirectives.
  static constexpr char kRangeLimitingLocations[] =
      "    location /single/ { max_ranges 1; }\n"
      "    location /none/ { max_ranges 0; }\n";

  static MaybeType<Failure, std::unique_ptr<NginxServer>> Start(const Options& options);
  static MaybeType<Failure, std::unique_ptr<NginxServer>> Start() { return Start(Options()); }

  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  uint16_t HttpPort() const { return httpPort_; }
  uint16_t HttpsPort() const { return httpsPort_; }
  // "http://127.0.0.1:<port>" + path, and the same over TLS; `path` begins with "/".
  std::string HttpUrl(const std::string& path) const;
  std::string HttpsUrl(const std::string& path) const;

  // The test CA that issued the server's certificate, as an object and as a PEM file.
  X509* CaCertificate() const { return authority_.Certificate(); }
  const std::string& CaFile() const { return caFile_; }

  // Where the served files live, and a helper to put one there (folders are created).
  const std::string& DocumentRoot() const { return documentRoot_; }
  void WriteFile(const std::string& relativePath, const std::string& content) const;
  // A file of `size` zero bytes, without writing them (a sparse file where supported).
  void CreateSizedFile(const std::string& relativePath, uint64_t size) const;
  // A folder for the test's own output, deleted with the server.
  const std::string& ScratchFolder() const { return scratch_; }

 private:
  NginxServer();
  MaybeType<Failure, void> Launch(const Options& options);
  void Stop();

  TestCertificateAuthority authority_;
  std::string folder_;
  std::string documentRoot_;
  std::string scratch_;
  std::string caFile_;
  uint16_t httpPort_ = 0;
  uint16_t httpsPort_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace Vell::Testing
