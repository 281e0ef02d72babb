// Arbitrary bytes as a file and the detached signature beside it ("<file>.sig"), checked
// against the authority its seeds were signed under (SigningAnchors.h, made with them by
// make_seeds.py). The input is the file's length (16 bits, little-endian), the file's
// bytes and then the signature's; without any signature bytes there is no ".sig". Beyond
// not crashing, leaking or over-allocating: a file that passes must fail once a byte is
// added to it, with the message that names its signature.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/CodeSigning.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/signing/FuzzAnchors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t fileSize = std::min<size_t>(data[0] | data[1] << 8, size - 2);
  // A PE image is checked by its own signature (the other target).
  std::vector<uint8_t> file(data + 2, data + 2 + fileSize);
  if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') file[0] = 'm';
  const std::string path = FuzzSupport::ScratchPath("library.so");
  const uint8_t* signature = data + 2 + fileSize;
  const size_t signatureSize = size - 2 - fileSize;
  if (signatureSize == 0) {
    unlink((path + ".sig").c_str());
  } else {
    FuzzSupport::WriteScratchFile("library.so.sig", signature, signatureSize);
  }
  if (Vell::CodeSigning::VerifyImage(path, file.data(), file.size(), FuzzSigning::Anchors()).Failed()) return 0;
  file.push_back(0);
  auto changed = Vell::CodeSigning::VerifyImage(path, file.data(), file.size(), FuzzSigning::Anchors());
  FuzzSupport::Check(changed.Failed());
  FuzzSupport::Check(std::string(changed.GetFailure().GetMessage()).find("does not match its signature " + path +
                                                                          ".sig") != std::string::npos);
  return 0;
}
