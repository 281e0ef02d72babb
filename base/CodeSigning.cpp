// How a signature is checked (see base/CodeSigning.h). Both kinds of file are checked by
// the same rules, in the same order and with the same failure texts:
//   - a PE image carries an Authenticode PKCS#7 SignedData in its certificate table; the
//     signed content holds the digest of the image without its checksum and certificate
//     table;
//   - every other file's detached signature covers the whole file.
// The rules: the signature decodes as SignedData; every signer's certificate is found in
// it by issuer and serial number and its SHA-256 fingerprint is one of the pinned ones
// (before any chain is looked at); each signer's chain reaches one of the embedded root
// certificates (expired certificates are accepted anywhere in the chain, no revocation
// is checked) and its signature verifies; finally the digest of the file's bytes
// matches the signed one. Every digest a signature names is SHA-256, SHA-384 or SHA-512,
// else it fails with "Unsupported digest algorithm: <dotted id>" before any signature is
// verified. A failure's context names the step, as in "Failed to find the PE header:
// Code signing (...): Invalid offset 4160".
//
// The anchors built in by default are a test authority and signer that the build makes
// in its own tree; a release names its own certificate files. Only public parts are
// built in.
//
// OpenVerified opens the file once, takes the sealed private copy of its bytes and
// checks that copy.

#include "base/CodeSigning.h"

#include <openssl/asn1t.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/NamedTask.h"
#include "base/OpenSslUtilities.h"
#include "base/StringPrintf.h"
#include "base/platform/ErrorText.h"
#include "base/platform/Folder.h"

// The Authenticode structures of the signed content, as OpenSSL item templates. Only the
// message digest is read; the rest must merely decode.
namespace {

struct SpcString {
  int type;
  union {
    ASN1_BMPSTRING* unicode;
    ASN1_IA5STRING* ascii;
  } value;
};

ASN1_CHOICE(SpcString) = {
    ASN1_IMP_OPT(SpcString, value.unicode, ASN1_BMPSTRING, 0),
    ASN1_IMP_OPT(SpcString, value.ascii, ASN1_IA5STRING, 1),
} ASN1_CHOICE_END(SpcString)

struct SpcSerializedObject {
  ASN1_OCTET_STRING* classId;
  ASN1_OCTET_STRING* serializedData;
};

ASN1_SEQUENCE(SpcSerializedObject) = {
    ASN1_SIMPLE(SpcSerializedObject, classId, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SpcSerializedObject, serializedData, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SpcSerializedObject)

struct SpcLink {
  int type;
  union {
    ASN1_IA5STRING* url;
    SpcSerializedObject* moniker;
    SpcString* file;
  } value;
};

ASN1_CHOICE(SpcLink) = {
    ASN1_IMP_OPT(SpcLink, value.url, ASN1_IA5STRING, 0),
    ASN1_IMP_OPT(SpcLink, value.moniker, SpcSerializedObject, 1),
    ASN1_EXP_OPT(SpcLink, value.file, SpcString, 2),
} ASN1_CHOICE_END(SpcLink)

// The link is written as [0] EXPLICIT and may be left out, as signing tools write it.
struct SpcPeImageData {
  ASN1_BIT_STRING* flags;
  SpcLink* file;
};

ASN1_SEQUENCE(SpcPeImageData) = {
    ASN1_SIMPLE(SpcPeImageData, flags, ASN1_BIT_STRING),
    ASN1_EXP_OPT(SpcPeImageData, file, SpcLink, 0),
} ASN1_SEQUENCE_END(SpcPeImageData)

struct SpcAttributeTypeAndOptionalValue {
  ASN1_OBJECT* type;
  SpcPeImageData* value;
};

ASN1_SEQUENCE(SpcAttributeTypeAndOptionalValue) = {
    ASN1_SIMPLE(SpcAttributeTypeAndOptionalValue, type, ASN1_OBJECT),
    ASN1_SIMPLE(SpcAttributeTypeAndOptionalValue, value, SpcPeImageData),
} ASN1_SEQUENCE_END(SpcAttributeTypeAndOptionalValue)

struct SpcIndirectDataContent {
  SpcAttributeTypeAndOptionalValue* data;
  X509_SIG* messageDigest;
};

ASN1_SEQUENCE(SpcIndirectDataContent) = {
    ASN1_SIMPLE(SpcIndirectDataContent, data, SpcAttributeTypeAndOptionalValue),
    ASN1_SIMPLE(SpcIndirectDataContent, messageDigest, X509_SIG),
} ASN1_SEQUENCE_END(SpcIndirectDataContent)

}  // namespace

namespace Vell::CodeSigning {

namespace {

constexpr char kSpcIndirectDataObjectId[] = "1.3.6.1.4.1.311.2.1.4";
// A detached signature is a few kilobytes; anything far larger is not one.
constexpr uint64_t kMaxSignatureFileSize = 1 << 20;

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* object) const { Free(object); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Freer<PKCS7, PKCS7_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Freer<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

void FreeCertificateStack(STACK_OF(X509)* certificates) { sk_X509_pop_free(certificates, X509_free); }
using CertificateStackPtr = std::unique_ptr<STACK_OF(X509), Freer<STACK_OF(X509), FreeCertificateStack>>;

void FreeIndirectData(SpcIndirectDataContent* content) {
  ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(content), ASN1_ITEM_rptr(SpcIndirectDataContent));
}
using IndirectDataPtr = std::unique_ptr<SpcIndirectDataContent, Freer<SpcIndirectDataContent, FreeIndirectData>>;

Failure Fail(const std::string& path, const std::string& text) {
  Failure failure;
  failure.SetMessage("Code signing (" + path + "): " + text);
  return failure;
}

template <typename... Args>
Failure Fail(const std::string& path, const char* format, const Args&... args) {
  return Fail(path, StringPrintf(format, args...));
}

// OpenSSL's text for the error it reported last; the queue is emptied.
std::string OpenSslErrorText() {
  const unsigned long error = ERR_peek_last_error();
  char text[256] = "unknown error";
  if (error != 0) ERR_error_string_n(error, text, sizeof(text));
  ERR_clear_error();
  return text;
}

std::string SystemErrorText(uint32_t code) {
  char text[256];
  return GetErrorText(code, text, sizeof(text));
}

std::string DottedObjectId(const ASN1_OBJECT* object) {
  char text[128] = "";
  OBJ_obj2txt(text, sizeof(text), object, 1);
  return text;
}

bool AllZero(const uint8_t* begin, const uint8_t* end) {
  return std::all_of(begin, end, [](uint8_t byte) { return byte == 0; });
}

MaybeType<Failure, void> CheckPinned(const std::string& path, X509* certificate, const TrustAnchors& anchors) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
    return Fail(path, "Error calculating signer certificate fingerprint: %s", OpenSslErrorText());
  }
  for (const Fingerprint& pinned : anchors.pinnedSigners) {
    if (length == pinned.size() && std::memcmp(digest, pinned.data(), length) == 0) return Ok();
  }
  return Fail(path, "Unknown signer certificate");
}

// The first certificate whose issuer and serial number are the identifier's.
X509* FindCertificate(STACK_OF(X509)* certificates, const X509_NAME* issuer, const ASN1_INTEGER* serial) {
  for (int i = 0; i < sk_X509_num(certificates); ++i) {
    X509* certificate = sk_X509_value(certificates, i);
    if (ASN1_INTEGER_cmp(X509_get0_serialNumber(certificate), serial) == 0 &&
        X509_NAME_cmp(X509_get_issuer_name(certificate), issuer) == 0) {
      return certificate;
    }
  }
  return nullptr;
}

// An expired certificate is accepted wherever it stands in the chain.
int AcceptExpired(int ok, X509_STORE_CTX* context) {
  if (ok == 0 && X509_STORE_CTX_get_error(context) == X509_V_ERR_CERT_HAS_EXPIRED) return 1;
  return ok;
}

MaybeType<Failure, StorePtr> BuildTrustStore(const std::string& path, const TrustAnchors& anchors) {
  StorePtr store(X509_STORE_new());
  if (!store) return Fail(path, "Error adding trusted root certificate to store: %s", OpenSslErrorText());
  const uint8_t* cursor = anchors.roots.data();
  const uint8_t* end = cursor + anchors.roots.size();
  while (cursor < end) {
    X509* root = d2i_X509(nullptr, &cursor, end - cursor);
    if (root == nullptr) {
      return Fail(path, "Error deserializing trusted root certificate: %s", OpenSslErrorText());
    }
    const int added = X509_STORE_add_cert(store.get(), root);
    X509_free(root);
    if (added != 1) return Fail(path, "Error adding trusted root certificate to store: %s", OpenSslErrorText());
  }
  X509_STORE_set_verify_cb(store.get(), AcceptExpired);
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

bool SameDigest(const std::vector<uint8_t>& computed, const std::vector<uint8_t>& expected) {
  return computed.size() == expected.size() && std::memcmp(computed.data(), expected.data(), expected.size()) == 0;
}

// The digests the check computes. Every algorithm a signature names is looked up here
// before OpenSSL is asked to verify anything with it: OpenSSL's PKCS#7 verification
// loses memory on every call that meets a digest it does not know.
const EVP_MD* SupportedDigest(const ASN1_OBJECT* algorithm) {
  switch (OBJ_obj2nid(algorithm)) {
    case NID_sha256: return EVP_sha256();
    case NID_sha384: return EVP_sha384();
    case NID_sha512: return EVP_sha512();
    default: return nullptr;
  }
}

Failure UnsupportedDigest(const std::string& path, const ASN1_OBJECT* algorithm) {
  return Fail(path, "Unsupported digest algorithm: %s", DottedObjectId(algorithm));
}

// --- PE images with an embedded Authenticode signature ---------------------------------

// Offsets in a PE32 image, from the start of the NT headers where not said otherwise.
constexpr uint64_t kNtHeaderOffsetField = 60;  // from the start of the file
constexpr uint64_t kNtHeadersSize = 248;
constexpr uint64_t kNumberOfSections = 6;
constexpr uint64_t kSizeOfOptionalHeader = 20;
constexpr uint64_t kOptionalHeader = 24;
constexpr uint64_t kSizeOfHeaders = 84;
constexpr uint64_t kCheckSum = 88;
constexpr uint64_t kNumberOfRvaAndSizes = 116;
constexpr uint64_t kCertificateTableEntry = 152;
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint64_t kSectionRawSize = 16;
constexpr uint64_t kSectionRawPointer = 20;
constexpr uint64_t kWinCertificateHeaderSize = 8;

struct Section {
  uint64_t pointer;
  uint64_t size;
};

class PeImage {
 public:
  PeImage(const std::string& path, const uint8_t* data, uint64_t size) : path_(path), data_(data), size_(size) {}

  MaybeType<Failure, void> Verify(const TrustAnchors& anchors);

 private:
  // Little-endian fields; callers have checked that they lie inside the file.
  uint16_t U16(uint64_t offset) const { return static_cast<uint16_t>(data_[offset] | data_[offset + 1] << 8); }
  uint32_t U32(uint64_t offset) const {
    return static_cast<uint32_t>(data_[offset]) | static_cast<uint32_t>(data_[offset + 1]) << 8 |
           static_cast<uint32_t>(data_[offset + 2]) << 16 | static_cast<uint32_t>(data_[offset + 3]) << 24;
  }
  Failure InvalidOffset(uint64_t offset, const char* context) const {
    return Fail(path_, "Invalid offset %llu", static_cast<unsigned long long>(offset)).AddContext(context);
  }
  MaybeType<Failure, void> ReadHeaders();
  MaybeType<Failure, void> CheckSigner(PKCS7* signature, const TrustAnchors& anchors);
  MaybeType<Failure, void> CheckSignature(PKCS7* signature, X509_STORE* store, const EVP_MD*& digestType,
                                          std::vector<uint8_t>& expected);
  // Adds the bytes [start, end) to the digest; a range that ends before it starts or
  // beyond the file fails as a short read would.
  MaybeType<Failure, void> Hash(EVP_MD_CTX* context, uint64_t start, uint64_t end, const char* what) const;
  MaybeType<Failure, std::vector<uint8_t>> ImageDigest(const EVP_MD* type);

  const std::string& path_;
  const uint8_t* data_;
  uint64_t size_;
  uint64_t nt_ = 0;
  uint64_t certificateTable_ = 0;
  uint64_t certificateTableSize_ = 0;
  std::vector<Section> sections_;
};

MaybeType<Failure, void> PeImage::ReadHeaders() {
  if (size_ < kNtHeaderOffsetField + 4) {
    return InvalidOffset(kNtHeaderOffsetField + 4, "Failed to find the PE header");
  }
  nt_ = U32(kNtHeaderOffsetField);
  if (nt_ + kNtHeadersSize >= size_) return InvalidOffset(nt_ + kNtHeadersSize, "Failed to find the PE header");
  if (U32(nt_ + kNumberOfRvaAndSizes) < 5) return Fail(path_, "The file is not signed");

  // Every section header must lie inside the file before any of it is read.
  const uint64_t table = nt_ + kOptionalHeader + U16(nt_ + kSizeOfOptionalHeader);
  const uint32_t count = U16(nt_ + kNumberOfSections);
  for (uint32_t index = 0; index == 0 || index < count; ++index) {
    const uint64_t end = table + (index + 1) * kSectionHeaderSize;
    if (end >= size_) return InvalidOffset(end, "Failed to get the section headers");
  }
  for (uint32_t index = 0; index < count; ++index) {
    const uint64_t header = table + index * kSectionHeaderSize;
    const uint32_t rawSize = U32(header + kSectionRawSize);
    if (rawSize != 0) sections_.push_back({U32(header + kSectionRawPointer), rawSize});
  }
  std::stable_sort(sections_.begin(), sections_.end(),
                   [](const Section& a, const Section& b) { return a.pointer < b.pointer; });

  certificateTable_ = U32(nt_ + kCertificateTableEntry);
  certificateTableSize_ = U32(nt_ + kCertificateTableEntry + 4);
  if (certificateTable_ == 0) return Fail(path_, "The file is not signed");
  if (certificateTableSize_ < 12) return Fail(path_, "Invalid certificate table size");
  if (certificateTable_ + 12 >= size_) return InvalidOffset(certificateTable_ + 12, "Failed to get cert table");
  if (certificateTable_ + certificateTableSize_ != size_ || certificateTable_ + U32(certificateTable_) != size_) {
    return Fail(path_, "Invalid certificate table location");
  }
  return Ok();
}

MaybeType<Failure, void> PeImage::CheckSigner(PKCS7* signature, const TrustAnchors& anchors) {
  STACK_OF(X509)* certificates = signature->d.sign->cert;
  if (certificates == nullptr || sk_X509_num(certificates) == 0) return Fail(path_, "No certificates");
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(signature);
  if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) == 0) return Fail(path_, "No signers");
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
    const PKCS7_ISSUER_AND_SERIAL* identifier = sk_PKCS7_SIGNER_INFO_value(signers, i)->issuer_and_serial;
    if (identifier == nullptr) return Fail(path_, "No signer identifier");
    X509* certificate = FindCertificate(certificates, identifier->issuer, identifier->serial);
    if (certificate == nullptr) return Fail(path_, "No signer certificate");
    auto pinned = CheckPinned(path_, certificate, anchors);
    if (pinned.Failed()) return pinned;
  }
  return Ok();
}

MaybeType<Failure, void> PeImage::CheckSignature(PKCS7* signature, X509_STORE* store, const EVP_MD*& digestType,
                                                 std::vector<uint8_t>& expected) {
  PKCS7* content = signature->d.sign->contents;
  if (content == nullptr || content->type == nullptr) return Fail(path_, "Unsupported content type: %d", 0);
  // Content of a type the PKCS#7 code knows is held as that type; only data, an octet
  // string, is reported by its ASN.1 type, as no such content can be Authenticode's.
  const int nid = OBJ_obj2nid(content->type);
  if (nid == NID_pkcs7_data) return Fail(path_, "Unsupported content type: %d", V_ASN1_OCTET_STRING);
  if (nid != NID_undef || content->d.other == nullptr) {
    return Fail(path_, "Unsupported content type: %s", DottedObjectId(content->type));
  }
  if (content->d.other->type != V_ASN1_SEQUENCE) {
    return Fail(path_, "Unsupported content type: %d", content->d.other->type);
  }
  const ASN1_STRING* sequence = content->d.other->value.sequence;
  const unsigned char* inner = sequence->data;
  long innerLength = 0;
  int tag = 0;
  int tagClass = 0;
  if (ASN1_get_object(&inner, &innerLength, &tag, &tagClass, sequence->length) & 0x80) {
    return Fail(path_, "Error parsing PKCS#7 SignedData content info: %s", OpenSslErrorText());
  }
  const long available = sequence->length - static_cast<long>(inner - sequence->data);
  const STACK_OF(X509_ALGOR)* digests = signature->d.sign->md_algs;
  for (int i = 0; i < sk_X509_ALGOR_num(digests); ++i) {
    const X509_ALGOR* algorithm = sk_X509_ALGOR_value(digests, i);
    if (SupportedDigest(algorithm->algorithm) == nullptr) return UnsupportedDigest(path_, algorithm->algorithm);
  }
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(signature);
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
    const X509_ALGOR* algorithm = sk_PKCS7_SIGNER_INFO_value(signers, i)->digest_alg;
    if (algorithm == nullptr || SupportedDigest(algorithm->algorithm) == nullptr) {
      return UnsupportedDigest(path_, algorithm == nullptr ? nullptr : algorithm->algorithm);
    }
  }
  BioPtr signedData(BIO_new_mem_buf(inner, static_cast<int>(std::min(innerLength, available))));
  if (!signedData || PKCS7_verify(signature, nullptr, store, signedData.get(), nullptr, 0) != 1) {
    return Fail(path_, "Error verifying PKCS#7 signed data: %s", OpenSslErrorText());
  }

  const std::string type = DottedObjectId(content->type);
  if (type != kSpcIndirectDataObjectId) return Fail(path_, "Unsupported content type: %s", type);
  const unsigned char* cursor = sequence->data;
  IndirectDataPtr indirect(reinterpret_cast<SpcIndirectDataContent*>(
      ASN1_item_d2i(nullptr, &cursor, sequence->length, ASN1_ITEM_rptr(SpcIndirectDataContent))));
  if (!indirect) return Fail(path_, "Error deserializing SpcIndirectDataContent: %s", OpenSslErrorText());
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(indirect->messageDigest, &algorithm, &digest);
  const ASN1_OBJECT* algorithmId = nullptr;
  X509_ALGOR_get0(&algorithmId, nullptr, nullptr, algorithm);
  digestType = SupportedDigest(algorithmId);
  if (digestType == nullptr) return UnsupportedDigest(path_, algorithmId);
  expected.assign(ASN1_STRING_get0_data(digest), ASN1_STRING_get0_data(digest) + ASN1_STRING_length(digest));
  return Ok();
}

MaybeType<Failure, void> PeImage::Hash(EVP_MD_CTX* context, uint64_t start, uint64_t end, const char* what) const {
  if (end < start || end > size_) {
    return Fail(path_, "Error reading from file: %s", "the range lies outside the file").AddContext(what);
  }
  if (end > start && EVP_DigestUpdate(context, data_ + start, end - start) != 1) {
    return Fail(path_, "Error reading from file: %s", OpenSslErrorText()).AddContext(what);
  }
  return Ok();
}

MaybeType<Failure, std::vector<uint8_t>> PeImage::ImageDigest(const EVP_MD* type) {
  std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), type, nullptr) != 1) {
    return Fail(path_, "Error reading from file: %s", OpenSslErrorText());
  }
  const uint64_t checksum = nt_ + kCheckSum;
  const uint64_t table = nt_ + kCertificateTableEntry;
  const uint64_t headers = U32(nt_ + kSizeOfHeaders);
  const uint64_t signedEnd = size_ - certificateTableSize_;
  MaybeType<Failure, void> hashed =
      Hash(context.get(), 0, checksum, "Failed to hash image header from base to start of checksum address");
  if (hashed.Succeeded()) {
    hashed = Hash(context.get(), checksum + 4, table, "Failed to hash from end of checksum to start of cert table");
  }
  if (hashed.Succeeded()) {
    hashed = Hash(context.get(), table + 8, headers, "Failed to hash from end of cert table to end of image header");
  }
  uint64_t total = headers;
  for (const Section& section : sections_) {
    if (hashed.Failed()) break;
    hashed = Hash(context.get(), section.pointer, section.pointer + section.size, "Failed to hash section");
    total += section.size;
  }
  if (hashed.Succeeded() && signedEnd != total) {
    hashed = Hash(context.get(), total, signedEnd, "Failed to hash extra bytes");
  }
  if (hashed.Failed()) return hashed.TakeFailure();
  std::vector<uint8_t> digest(EVP_MD_get_size(type));
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    return Fail(path_, "Error reading from file: %s", OpenSslErrorText());
  }
  digest.resize(length);
  return digest;
}

MaybeType<Failure, void> PeImage::Verify(const TrustAnchors& anchors) {
  auto headers = ReadHeaders();
  if (headers.Failed()) return headers;

  const uint8_t* der = data_ + certificateTable_ + kWinCertificateHeaderSize;
  const uint8_t* cursor = der;
  Pkcs7Ptr signature(d2i_PKCS7(nullptr, &cursor, static_cast<long>(certificateTableSize_ - kWinCertificateHeaderSize)));
  if (!signature) return Fail(path_, "Error deserializing PKCS#7 blob: %s", OpenSslErrorText());
  const int type = OBJ_obj2nid(signature->type);
  if (type != NID_pkcs7_signed || signature->d.sign == nullptr) {
    return Fail(path_, "Unexpected PKCS#7 data type %d", type);
  }
  if (!AllZero(cursor, data_ + size_)) return Fail(path_, "Invalid PKCS#7 blob padding");

  auto signer = CheckSigner(signature.get(), anchors);
  if (signer.Failed()) return signer;
  auto store = BuildTrustStore(path_, anchors);
  if (store.Failed()) return store.TakeFailure();
  const EVP_MD* digestType = nullptr;
  std::vector<uint8_t> expected;
  auto signedContent = CheckSignature(signature.get(), store.GetValue().get(), digestType, expected);
  if (signedContent.Failed()) return signedContent;

  auto computed = ImageDigest(digestType);
  if (computed.Failed()) return computed.TakeFailure();
  if (SameDigest(computed.GetValue(), expected)) return Ok();
  return Fail(path_, "Invalid PE file hash: %s (expected %s)", BytesToHex(computed.GetValue()), BytesToHex(expected));
}

// --- Any other file, with a detached CMS signature beside it ------------------------------

// The signature beside the file that `source` opens; `path` names the file in messages.
MaybeType<Failure, std::vector<uint8_t>> ReadSignatureFile(const std::string& path, const std::string& source) {
  Platform::FileImage::Error error;
  std::vector<uint8_t> bytes;
  if (!Platform::FileImage::ReadSmallFile(source + ".sig", kMaxSignatureFileSize, bytes, error)) {
    if (error.code == Win32Error::FileNotFound || error.code == Win32Error::PathNotFound) {
      return Fail(path, "The file is not signed");
    }
    if (error.isFolder) return Fail(path, "Error opening signature file: %s", path + ".sig names a folder");
    return Fail(path, "Error opening signature file: %s", SystemErrorText(error.code));
  }
  if (bytes.size() > kMaxSignatureFileSize) {
    return Fail(path, "Error deserializing PKCS#7 blob: %s", "the signature file is too large");
  }
  return bytes;
}

// What a detached signature asks of the file's bytes once its signers have passed: for
// each signer, the digest algorithm and the digest it signed.
using SignedDigests = std::vector<std::pair<const EVP_MD*, std::vector<uint8_t>>>;

// Every rule of a detached signature that does not look at the file's bytes.
MaybeType<Failure, SignedDigests> CheckDetachedSignature(const std::string& path, const TrustAnchors& anchors,
                                                         const std::string& source) {
  auto read = ReadSignatureFile(path, source);
  if (read.Failed()) return read.TakeFailure();
  const std::vector<uint8_t>& bytes = read.GetValue();
  const unsigned char* cursor = bytes.data();
  CmsPtr signature(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(bytes.size())));
  if (!signature) return Fail(path, "Error deserializing PKCS#7 blob: %s", OpenSslErrorText());
  const int type = OBJ_obj2nid(CMS_get0_type(signature.get()));
  if (type != NID_pkcs7_signed) return Fail(path, "Unexpected PKCS#7 data type %d", type);
  if (!AllZero(cursor, bytes.data() + bytes.size())) return Fail(path, "Invalid PKCS#7 blob padding");

  // Signer pinning, before any chain is looked at.
  CertificateStackPtr certificates(CMS_get1_certs(signature.get()));
  if (!certificates || sk_X509_num(certificates.get()) == 0) return Fail(path, "No certificates");
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(signature.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) == 0) return Fail(path, "No signers");
  std::vector<X509*> signerCertificates;
  for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
    ASN1_OCTET_STRING* keyId = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    if (CMS_SignerInfo_get0_signer_id(sk_CMS_SignerInfo_value(signers, i), &keyId, &issuer, &serial) != 1 ||
        issuer == nullptr || serial == nullptr) {
      ERR_clear_error();
      return Fail(path, "No signer identifier");
    }
    X509* certificate = FindCertificate(certificates.get(), issuer, serial);
    if (certificate == nullptr) return Fail(path, "No signer certificate");
    auto pinned = CheckPinned(path, certificate, anchors);
    if (pinned.Failed()) return pinned.TakeFailure();
    signerCertificates.push_back(certificate);
  }

  // The digests the signers name, before OpenSSL computes any of them.
  SignedDigests expected;
  for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
    X509_ALGOR* algorithm = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, i), nullptr, nullptr, &algorithm, nullptr);
    const ASN1_OBJECT* algorithmId = nullptr;
    X509_ALGOR_get0(&algorithmId, nullptr, nullptr, algorithm);
    const EVP_MD* type = SupportedDigest(algorithmId);
    if (type == nullptr) return UnsupportedDigest(path, algorithmId);
    expected.emplace_back(type, std::vector<uint8_t>());
  }

  // Each signer's chain to the roots, and its signature over the signed attributes.
  auto store = BuildTrustStore(path, anchors);
  if (store.Failed()) return store.TakeFailure();
  for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, i);
    StoreContextPtr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.GetValue().get(), signerCertificates[i],
                                        certificates.get()) != 1) {
      return Fail(path, "Error verifying PKCS#7 signed data: %s", OpenSslErrorText());
    }
    X509_STORE_CTX_set_default(context.get(), "smime_sign");
    if (X509_verify_cert(context.get()) != 1) {
      ERR_clear_error();
      return Fail(path, "Error verifying PKCS#7 signed data: %s",
                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
    }
    if (CMS_signed_get_attr_count(signer) <= 0 ||
        CMS_signed_get0_data_by_OBJ(signer, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING) ==
            nullptr) {
      return Fail(path, "Error verifying PKCS#7 signed data: %s", "the signature carries no message digest");
    }
    CMS_SignerInfo_set1_signer_cert(signer, signerCertificates[i]);
    if (CMS_SignerInfo_verify(signer) != 1) {
      return Fail(path, "Error verifying PKCS#7 signed data: %s", OpenSslErrorText());
    }
  }

  // Each signer's signed digest, for the file's bytes.
  for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
    const ASN1_OCTET_STRING* digest = static_cast<const ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
        sk_CMS_SignerInfo_value(signers, i), OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    const unsigned char* bytes = ASN1_STRING_get0_data(digest);
    expected[i].second.assign(bytes, bytes + ASN1_STRING_length(digest));
  }
  return expected;
}

// The digest of the whole file, once for each algorithm the signers name, against each
// signer's.
MaybeType<Failure, void> CheckDetachedDigests(const std::string& path, const SignedDigests& expected,
                                              const uint8_t* data, uint64_t size) {
  std::vector<std::pair<const EVP_MD*, std::vector<uint8_t>>> digests;
  for (const auto& [type, signedDigest] : expected) {
    auto known = std::find_if(digests.begin(), digests.end(), [type = type](const auto& entry) { return entry.first == type; });
    if (known == digests.end()) {
      std::vector<uint8_t> digest(EVP_MD_get_size(type));
      unsigned int length = 0;
      if (EVP_Digest(data, size, digest.data(), &length, type, nullptr) != 1) {
        return Fail(path, "Error reading from file: %s", OpenSslErrorText());
      }
      digest.resize(length);
      known = digests.insert(digests.end(), {type, std::move(digest)});
    }
    if (!SameDigest(known->second, signedDigest)) {
      return Fail(path, "The file does not match its signature %s: digest %s (expected %s)", path + ".sig",
                  BytesToHex(known->second), BytesToHex(signedDigest));
    }
  }
  return Ok();
}

MaybeType<Failure, void> VerifyDetached(const std::string& path, const uint8_t* data, uint64_t size,
                                        const TrustAnchors& anchors) {
  auto signature = CheckDetachedSignature(path, anchors, path);
  if (signature.Failed()) return signature.TakeFailure();
  return CheckDetachedDigests(path, signature.GetValue(), data, size);
}

bool IsPeImage(const uint8_t* data, uint64_t size) { return size >= 2 && data[0] == 'M' && data[1] == 'Z'; }

Failure ImageFailure(const std::string& path, const Platform::FileImage::Error& error) {
  if (error.isFolder) return Fail(path, "Error opening file: %s", "the path names a folder");
  const char* format = "Error opening file: %s";
  switch (error.step) {
    case Platform::FileImage::Step::kOpen: break;
    case Platform::FileImage::Step::kSize: format = "Error determining file size: %s"; break;
    case Platform::FileImage::Step::kMap: format = "Error mapping file: %s"; break;
    case Platform::FileImage::Step::kCopy: format = "Error copying file: %s"; break;
  }
  return Fail(path, format, SystemErrorText(error.code));
}

}  // namespace

MaybeType<Failure, void> VerifyImage(const std::string& path, const uint8_t* data, uint64_t size,
                                     const TrustAnchors& anchors) {
  MaybeType<Failure, void> result =
      IsPeImage(data, size) ? PeImage(path, data, size).Verify(anchors) : VerifyDetached(path, data, size, anchors);
  ERR_clear_error();
  return result;
}

MaybeType<Failure, void> VerifyFile(const std::string& path) { return VerifyFile(path, BuiltInTrustAnchors()); }

MaybeType<Failure, void> VerifyFile(const std::string& path, const TrustAnchors& anchors) {
  Platform::FileImage::Error error;
  std::unique_ptr<Platform::FileImage> image = Platform::FileImage::Map(path, error);
  if (!image) return ImageFailure(path, error);
  return VerifyImage(path, image->Data(), image->Size(), anchors);
}

namespace {

// OpenVerified of the file that `source` opens, named `path` in messages.
MaybeType<Failure, std::unique_ptr<Platform::FileImage>> OpenVerifiedFrom(const std::string& path,
                                                                          const std::string& source,
                                                                          const TrustAnchors& anchors) {
  // The copy is taken on a thread of its own while the signature beside the file is
  // checked, the part of the check that needs no bytes of the file. The results are
  // looked at in the order of VerifyImage: the copy's first, a PE image's own signature
  // instead of the file beside it.
  Platform::FileImage::Error error;
  NamedTask<std::unique_ptr<Platform::FileImage>> copying(
      "SealedCopy", [&source, &error]() -> MaybeType<Failure, std::unique_ptr<Platform::FileImage>> {
        return Platform::FileImage::SealedCopy(source, error);
      });
  MaybeType<Failure, SignedDigests> signature = CheckDetachedSignature(path, anchors, source);
  ERR_clear_error();
  MaybeType<Failure, std::unique_ptr<Platform::FileImage>> copied = copying.Future().Get();
  if (copied.Failed()) return copied.TakeFailure();
  std::unique_ptr<Platform::FileImage> image = copied.TakeValue();
  if (!image) return ImageFailure(path, error);
  MaybeType<Failure, void> verified = Ok();
  if (IsPeImage(image->Data(), image->Size())) {
    verified = VerifyImage(path, image->Data(), image->Size(), anchors);
  } else if (signature.Failed()) {
    verified = signature.TakeFailure();
  } else {
    verified = CheckDetachedDigests(path, signature.GetValue(), image->Data(), image->Size());
    ERR_clear_error();
  }
  if (verified.Failed()) return verified.TakeFailure();
  return image;
}

}  // namespace

MaybeType<Failure, std::unique_ptr<Platform::FileImage>> OpenVerified(const std::string& path,
                                                                      const TrustAnchors& anchors) {
  return OpenVerifiedFrom(path, path, anchors);
}

MaybeType<Failure, std::unique_ptr<Platform::FileImage>> OpenVerifiedIn(int folder, const std::string& name,
                                                                        const std::string& path,
                                                                        const TrustAnchors& anchors) {
  if (!Platform::IsSingleName(name)) return Fail(path, "Error opening file: %s", SystemErrorText(Win32Error::InvalidName));
  return OpenVerifiedFrom(path, Platform::PathOfOpenFolder(folder) + "/" + name, anchors);
}

}  // namespace Vell::CodeSigning
