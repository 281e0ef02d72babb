// Signed files for the tests of code signatures: small PE32 images signed with
// osslsigncode, detached CMS signatures of any file, and the trust anchors that accept a
// test authority's signers.
//
// Keys and certificates come from the caller (a TestCertificateAuthority, or the build's
// own signer read from its files). Helpers that run osslsigncode work in a temporary
// folder of their own. Not thread-safe: one test at a time per object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/CodeSigning.h"
#include "tests/support/TestCertificates.h"

namespace Vell::Testing {

// Little-endian fields of a byte string, for editing images.
uint32_t ReadU32(const std::string& bytes, size_t offset);
void WriteU32(std::string& bytes, size_t offset, uint32_t value);
void WriteU16(std::string& bytes, size_t offset, uint16_t value);

// Offsets in the images MakePeImage makes.
inline constexpr size_t kPeNtHeaders = 0x80;
inline constexpr size_t kPeCheckSum = kPeNtHeaders + 88;
inline constexpr size_t kPeNumberOfSections = kPeNtHeaders + 6;
inline constexpr size_t kPeSizeOfHeaders = kPeNtHeaders + 84;
inline constexpr size_t kPeNumberOfRvaAndSizes = kPeNtHeaders + 116;
inline constexpr size_t kPeCertificateTable = kPeNtHeaders + 152;  // offset, then size
inline constexpr size_t kPeSectionTable = kPeNtHeaders + 248;      // 40 bytes a section
inline constexpr size_t kPeFirstSectionData = 0x200;

// An unsigned PE32 image with `sections` sections of 0x400 bytes of data each.
std::string MakePeImage(int sections = 2);

// The image signed by osslsigncode with SHA-256 (the chain certificates are added to the
// signature); empty when signing failed (the reason is printed).
std::string SignPeImage(const std::string& image, X509* certificate, EVP_PKEY* key,
                        const std::vector<X509*>& chain = {});

// The DER PKCS#7 of a signed image, and the image with its certificate table replaced by
// `der` (padded to 8 bytes, directory entry and WIN_CERTIFICATE length updated).
std::string EmbeddedSignature(const std::string& signedImage);
std::string ReplaceSignature(const std::string& signedImage, const std::string& der);

// A SignedData over `content` (the DER of an ASN.1 SEQUENCE) of content type `contentType`
// (dotted), built as Authenticode signatures are: the signature covers the content
// without its outer tag and length.
std::string SignContent(const std::string& contentType, const std::string& content, X509* certificate,
                        EVP_PKEY* key);

// The DER of a detached CMS signature over `data`; `flags` are extra CMS_* flags
// (CMS_NOCERTS, CMS_USE_KEYID, CMS_NOATTR ...).
std::string SignDetached(const std::string& data, X509* certificate, EVP_PKEY* key, unsigned int flags = 0);

// Anchors that trust `roots` and pin `signers`.
CodeSigning::TrustAnchors MakeTrustAnchors(const std::vector<X509*>& roots, const std::vector<X509*>& signers);

// The build's own signer (the files the build signs its demo component with).
struct FileSigner {
  X509Ptr certificate;
  EvpPkeyPtr key;
};
FileSigner LoadSigner(const std::string& certificatePath, const std::string& keyPath);

// Reads and writes whole files.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace Vell::Testing
