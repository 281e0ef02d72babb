// Arbitrary bytes as a PE image that carries its signature in its certificate table,
// checked against the authority its seeds were signed under (SigningAnchors.h, made with
// them by make_seeds.py). Beyond not crashing, leaking or reading outside the image: an
// image that passes must fail once a byte of its signed header changes, so that a pass
// always rests on the image's digest.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/CodeSigning.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/signing/FuzzAnchors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Anything else is a file with a detached signature (the other target).
  if (size < 3 || data[0] != 'M' || data[1] != 'Z') return 0;
  std::vector<uint8_t> image(data, data + size);
  auto verify = [&] {
    return Vell::CodeSigning::VerifyImage("fuzz.exe", image.data(), image.size(), FuzzSigning::Anchors());
  };
  if (verify().Failed()) return 0;
  // The bytes before the NT header's offset are always hashed, and nothing reads them.
  image[2] ^= 1;
  FuzzSupport::Check(verify().Failed());
  return 0;
}
