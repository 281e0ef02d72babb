// CodeSigning::VerifyFile of a 64 MiB component with a detached signature, against a
// bare SHA-256 of the same bytes: the one-shot EVP_Digest a caller writes over a buffer
// it already holds. The check adds opening and mapping the file, the signature's
// decoding, signer pinning, the chain and the signature of its attributes to that one
// pass; the target is at least 0.9 of the bare pass's speed. Also shown: OpenVerified,
// which first copies the file into a sealed private copy (what the launcher loads).
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/CodeSigning.h"
#include "bench/support/Comparison.h"
#include "tests/support/CodeSigningFixtures.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestCertificates.h"

namespace {

std::string Component(size_t size) {
  std::string data(size, '\0');
  uint32_t state = 12345;
  for (char& byte : data) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  data.replace(0, 4, "\x7f" "ELF");
  return data;
}

void VerifyFileAgainstSha256(benchmark::State& state) {
  using namespace Vell;
  Testing::ScopedTemporaryFolder folder("vell-bench-signing");
  Testing::TestCertificateAuthority authority("Bench Root");
  Testing::IssuedCertificate signer = authority.IssueCodeSigningCertificate("Bench Signer");
  const CodeSigning::TrustAnchors anchors =
      Testing::MakeTrustAnchors({authority.Certificate()}, {signer.certificate.get()});
  const std::string path = folder.Path("Corvane.so");
  std::string data;
  {
    VellBench::PeerAllocations peer;
    data = Component(64u << 20);
  }
  Testing::WriteFileBytes(path, data);
  Testing::WriteFileBytes(path + ".sig", Testing::SignDetached(data, signer.certificate.get(), signer.key.get()));
  auto checked = CodeSigning::VerifyFile(path, anchors);
  if (checked.Failed()) {
    state.SkipWithError(checked.GetFailure().GetMessage());
    return;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "VerifyFile of a 64 MiB component");
    comparison
        .Ours("VerifyFile", [&](VellBench::Turn&) { benchmark::DoNotOptimize(CodeSigning::VerifyFile(path, anchors)); })
        .Ours("OpenVerified (sealed copy)",
              [&](VellBench::Turn&) { benchmark::DoNotOptimize(CodeSigning::OpenVerified(path, anchors)); })
        .Peer("EVP SHA-256 of the bytes",
              [&](VellBench::Turn&) {
                EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
                benchmark::DoNotOptimize(digest[0]);
              })
        .SpeedAtLeast("VerifyFile", "EVP SHA-256 of the bytes", 0.9)
        .Speed("OpenVerified (sealed copy)", "EVP SHA-256 of the bytes")
        .Run();
  }
}

VELL_COMPARISON(VerifyFileAgainstSha256, benchmark::kMillisecond);

}  // namespace

VELL_BENCHMARK_MAIN();
