// Code signatures: before the program loads its client component, runs a downloaded
// installer or starts an executable for another process, it checks that the file was
// signed by one of the maker's own signing certificates: a PE image (a file that begins
// with "MZ") by the Authenticode signature inside it, every other file (the ELF
// executables and shared libraries of this system) by a detached DER CMS SignedData
// beside it, "<file>.sig", over the whole file. The root certificates and the pinned
// signer fingerprints are settings of the build (cmake/VellCodeSigning.cmake); tests pass
// anchors of their own.
//
// To load or run what was checked, use OpenVerified: it checks a sealed private copy of
// the file's bytes and hands that copy back to be loaded or started from its descriptor
// (base/platform/FileImage.h), so a file changed or swapped on disk after the check
// cannot be what runs. VerifyFile reads the file where it lies.
//
// Every failure has code 0 and a message that begins with "Code signing (<path>): ",
// with the context of the step in front where one applies. A file without a signature
// fails with "The file is not signed"; a detached one that does not match its file with
// "The file does not match its signature <path>.sig: ...". Nothing is logged here.
//
// Thread-safety: every function uses only its own objects and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/MaybeType.h"
#include "base/platform/FileImage.h"

namespace Vell::CodeSigning {

using Fingerprint = std::array<uint8_t, 32>;

struct TrustAnchors {
  // DER-encoded X.509 root certificates, one after another.
  std::vector<uint8_t> roots;
  // SHA-256 digests of the DER encodings of the accepted signer certificates.
  std::vector<Fingerprint> pinnedSigners;
};

// The anchors built into the program.
const TrustAnchors& BuiltInTrustAnchors();

MaybeType<Failure, void> VerifyFile(const std::string& path);
MaybeType<Failure, void> VerifyFile(const std::string& path, const TrustAnchors& anchors);

// Checks bytes already in memory that were read from `path` (which names them in the
// messages; a detached signature is read from "<path>.sig").
MaybeType<Failure, void> VerifyImage(const std::string& path, const uint8_t* data, uint64_t size,
                                     const TrustAnchors& anchors);

// The sealed, checked copy of the file at `path`, ready to be loaded (dlopen of its
// DescriptorPath) or started (ProcessSpawnImage). Failures as VerifyFile's, and
// "Code signing (<path>): Error copying file: <system text>".
MaybeType<Failure, std::unique_ptr<Platform::FileImage>> OpenVerified(
    const std::string& path, const TrustAnchors& anchors = BuiltInTrustAnchors());
// OpenVerified of the file `name` in the open folder `folder` (its signature "<name>.sig"
// beside it), each reached there by its one name, never through a link; `path` names the
// file in messages.
MaybeType<Failure, std::unique_ptr<Platform::FileImage>> OpenVerifiedIn(
    int folder, const std::string& name, const std::string& path, const TrustAnchors& anchors = BuiltInTrustAnchors());

}  // namespace Vell::CodeSigning
