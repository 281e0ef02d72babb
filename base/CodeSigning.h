// Code signatures: before the program loads its client component, runs a downloaded
// installer or starts an executable for another process, it checks that the file was
// signed by one of the maker's own signing certificates.
//
// Two kinds of files are checked by the same rules, in the same order and with the same
// failure texts:
//   - a PE image (a file that begins with "MZ") carries its signature inside, as an
//     Authenticode PKCS#7 SignedData in its certificate table; the signed content holds
//     the digest of the image without its checksum and certificate table;
//   - every other file (the ELF executables and shared libraries of this system) has a
//     detached DER CMS SignedData beside it, "<file>.sig", over the whole file.
// The rules: the signature decodes as SignedData; every signer's certificate is found in
// it by issuer and serial number and its SHA-256 fingerprint is one of the pinned ones
// (before any chain is looked at); each signer's chain reaches one of the embedded root
// certificates (expired certificates are accepted anywhere in the chain, no revocation
// is checked) and its signature verifies; finally the digest of the file's bytes
// matches the signed one. Every digest a signature names is SHA-256, SHA-384 or SHA-512,
// else it fails with "Unsupported digest algorithm: <dotted id>" before any signature is
// verified. A file without a signature fails with "The file is not signed"; a detached
// one that does not match its file with "The file does not match its signature
// <path>.sig: ...".
//
// Every failure has code 0 and a message that begins with "Code signing (<path>): ",
// with the context of the step in front where one applies ("Failed to find the PE
// header: Code signing (...): Invalid offset 4160"). Nothing is logged here.
//
// The root certificates and the pinned fingerprints are settings of the build
// (cmake/VellCodeSigning.cmake): by default a test authority and signer that the build
// makes in its own tree; a release names its own certificate files. Only public parts
// are built in. Tests pass anchors of their own.
//
// To load or run what was checked, use OpenVerified: it opens the file once, takes a
// sealed private copy of its bytes, checks that copy, and hands it back to be loaded or
// started from its descriptor (base/platform/FileImage.h), so a file changed or swapped
// on disk after the check cannot be what runs. VerifyFile reads the file where it lies.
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
