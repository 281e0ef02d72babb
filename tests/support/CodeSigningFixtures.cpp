/*
 * Builds PE32 images in memory, signs them through the osslsigncode program, and makes PKCS#7 and
 * CMS signatures directly with OpenSSL. An image goes from MakePeImage to SignPeImage, and the
 * signed result can be taken apart with EmbeddedSignature or given another signature with
 * ReplaceSignature. SignContent makes the DER that such a replacement can carry, while
 * MakeTrustAnchors turns certificates into the roots and pinned fingerprints a check is given.
 * Byte strings pass between these steps, and signing failures come back as empty strings, so a
 * test should check for one before reading offsets.
 */
#include "tests/support/CodeSigningFixtures.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell::Testing {

namespace {

// Copies the bytes out with their explicit size, because the pointer belongs to the BIO and DER
// may hold zero bytes.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

// Goes from the highest byte down, so 78 56 34 12 gives 0x12345678. The cast to uint8_t keeps a
// byte of 0x80 or more from being sign-extended into the bits above it. The caller makes sure that
// offset + 3 lies inside the string.
uint32_t ReadU32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

void WriteU32(std::string& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

void WriteU16(std::string& bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<char>(value);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}

// The headers have room for three sections: the table starts at 376, and 376 + 3 * 40 = 496 still
// lies below the first data at 512. A fourth header would end at 536 and share bytes with section
// data.
std::string MakePeImage(int sections) {
  constexpr uint32_t kSectionSize = 0x400;
  // Zero filling matters: every field not written below stays 0, including the certificate table
  // entry, which is what makes the image unsigned. Two sections give 0x200 + 2 * 0x400 = 0xA00
  // bytes.
  std::string image(kPeFirstSectionData + sections * kSectionSize, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  WriteU32(image, 60, kPeNtHeaders);
  // The explicit length keeps the two zero bytes. Without it the string would end after "PE", and
  // replacing four bytes by two would shift everything behind it.
  image.replace(kPeNtHeaders, 4, std::string("PE\0\0", 4));
  const size_t file = kPeNtHeaders + 4;
  WriteU16(image, file, 0x14C);  // i386
  WriteU16(image, file + 2, static_cast<uint16_t>(sections));
  // 96 fixed bytes plus 16 directory entries of 8 bytes make 224; with the 24 bytes before the
  // optional header this puts the section table at kPeNtHeaders + 248, as kPeSectionTable says.
  WriteU16(image, file + 16, 224);     // SizeOfOptionalHeader
  WriteU16(image, file + 18, 0x0102);  // executable, 32-bit
  const size_t optional = kPeNtHeaders + 24;
  WriteU16(image, optional, 0x10B);  // PE32
  WriteU32(image, optional + 4, kSectionSize);                     // SizeOfCode
  WriteU32(image, optional + 16, 0x1000);                          // AddressOfEntryPoint
  WriteU32(image, optional + 20, 0x1000);                          // BaseOfCode
  WriteU32(image, optional + 28, 0x400000);                        // ImageBase
  WriteU32(image, optional + 32, 0x1000);                          // SectionAlignment
  WriteU32(image, optional + 36, 0x200);                           // FileAlignment
  WriteU16(image, optional + 40, 6);                               // OS version
  WriteU16(image, optional + 48, 6);                               // subsystem version
  // One 0x1000 page for the headers and one for each section, so two sections give 0x3000. It has
  // to agree with the VirtualAddress values written in the loop.
  WriteU32(image, optional + 56, 0x1000 * (sections + 1));         // SizeOfImage
  WriteU32(image, optional + 60, kPeFirstSectionData);             // SizeOfHeaders
  WriteU16(image, optional + 68, 2);                               // GUI
  WriteU32(image, optional + 72, 0x100000);
  WriteU32(image, optional + 76, 0x1000);
  WriteU32(image, optional + 80, 0x100000);
  WriteU32(image, optional + 84, 0x1000);
  WriteU32(image, optional + 92, 16);  // NumberOfRvaAndSizes
  for (int i = 0; i < sections; ++i) {
    const size_t header = kPeSectionTable + 40 * i;
    // Both names are padded to the full 8 bytes, so the replacement leaves the image's size and
    // later offsets alone.
    image.replace(header, 8, i == 0 ? std::string(".text\0\0\0", 8) : std::string(".data\0\0\0", 8));
    WriteU32(image, header + 8, kSectionSize);                                 // VirtualSize
    WriteU32(image, header + 12, 0x1000 * (i + 1));                            // VirtualAddress
    WriteU32(image, header + 16, kSectionSize);                                // SizeOfRawData
    WriteU32(image, header + 20, kPeFirstSectionData + i * kSectionSize);      // PointerToRawData
    WriteU32(image, header + 36, i == 0 ? 0x60000020u : 0xC0000040u);
    // A fixed pattern that differs between sections: the first starts 00 07 0E, the second 0D 14
    // 1B. The same arguments therefore give the same image on each run.
    for (uint32_t j = 0; j < kSectionSize; ++j) {
      image[kPeFirstSectionData + i * kSectionSize + j] = static_cast<char>((j * 7 + i * 13) & 0xFF);
    }
  }
  return image;
}

std::string SignPeImage(const std::string& image, X509* certificate, EVP_PKEY* key, const std::vector<X509*>& chain) {
  ScopedTemporaryFolder folder("vell-pe-sign");
  WriteFileBytes(folder.Path("in.exe"), image);
  WriteFileBytes(folder.Path("signer.pem"), CertificateToPem(certificate));
  WriteFileBytes(folder.Path("signer.key"), PrivateKeyToPem(key));
  std::vector<std::string> command = {"osslsigncode", "sign", "-certs", folder.Path("signer.pem"),
                                      "-key", folder.Path("signer.key"), "-h", "sha256",
                                      "-in", folder.Path("in.exe"), "-out", folder.Path("out.exe")};
  // The extra certificates go into one PEM file, in the order given. The option is inserted right
  // after "sign", ahead of the other options, and is left out when there is no chain.
  if (!chain.empty()) {
    std::string pem;
    for (X509* extra : chain) pem += CertificateToPem(extra);
    WriteFileBytes(folder.Path("chain.pem"), pem);
    command.insert(command.begin() + 2, {"-ac", folder.Path("chain.pem")});
  }
  // A missing program, a signal and a run over 60 seconds all give -1, so they end here just as an
  // error status from osslsigncode does.
  if (RunProgram(command, 60000) != 0) {
    std::fprintf(stderr, "osslsigncode could not sign the image\n");
    return std::string();
  }
  return ReadFileBytes(folder.Path("out.exe"));
}

// Needs a signed image. The directory entry holds a file offset and a size that counts the 8-byte
// WIN_CERTIFICATE header, which is skipped here. Zero bytes that pad the entry stay at the end of
// the result.
std::string EmbeddedSignature(const std::string& signedImage) {
  const uint32_t offset = ReadU32(signedImage, kPeCertificateTable);
  const uint32_t size = ReadU32(signedImage, kPeCertificateTable + 4);
  return signedImage.substr(offset + 8, size - 8);
}

// Cuts the image at the old certificate table and appends a new one at the same offset, so only
// the size in the directory entry changes. Anything behind the old table is dropped.
std::string ReplaceSignature(const std::string& signedImage, const std::string& der) {
  const uint32_t offset = ReadU32(signedImage, kPeCertificateTable);
  std::string image = signedImage.substr(0, offset);
  std::string entry(8, '\0');
  entry += der;
  // Rounds up to a multiple of 8: a `der` of 13 bytes makes 21 with the header and becomes 24. The
  // length fields are written afterwards so that they include the padding.
  entry.resize((entry.size() + 7) / 8 * 8, '\0');
  WriteU32(entry, 0, static_cast<uint32_t>(entry.size()));
  WriteU16(entry, 4, 0x0200);
  WriteU16(entry, 6, 0x0002);
  image += entry;
  WriteU32(image, kPeCertificateTable + 4, static_cast<uint32_t>(entry.size()));
  return image;
}

std::string SignContent(const std::string& contentType, const std::string& content, X509* certificate,
                        EVP_PKEY* key) {
  ASN1_OBJECT* type = OBJ_txt2obj(contentType.c_str(), 1);
  PKCS7* signature = PKCS7_new();
  PKCS7_set_type(signature, NID_pkcs7_signed);
  PKCS7_SIGNER_INFO* signer = PKCS7_add_signature(signature, certificate, key, EVP_sha256());
  // The attribute takes over its object, hence the copy; `type` itself is handed to the new
  // content further down.
  PKCS7_add_signed_attribute(signer, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_dup(type));
  PKCS7_add_certificate(signature, certificate);
  // A plain data content stands in while signing, so that PKCS7_dataInit sets up the digest; it is
  // exchanged once the signature exists.
  PKCS7_content_new(signature, NID_pkcs7_data);

  // The signed bytes are the content without its outer tag and length.
  const unsigned char* inner = reinterpret_cast<const unsigned char*>(content.data());
  long innerLength = 0;
  int tag = 0;
  int tagClass = 0;
  // Moves `inner` past the tag and length. For the content 30 03 02 01 05 it then points at 02 01
  // 05 and innerLength is 3.
  ASN1_get_object(&inner, &innerLength, &tag, &tagClass, static_cast<long>(content.size()));
  BIO* bio = PKCS7_dataInit(signature, nullptr);
  BIO_write(bio, inner, static_cast<int>(innerLength));
  (void)BIO_flush(bio);
  // Finishes the digest and signs. The content may be exchanged only after this call, which works
  // on what was written through the BIO.
  PKCS7_dataFinal(signature, bio);
  BIO_free_all(bio);

  // Then the content is put in as what it is: a SEQUENCE of the given type.
  PKCS7* other = PKCS7_new();
  other->type = type;
  other->d.other = ASN1_TYPE_new();
  ASN1_STRING* sequence = ASN1_STRING_new();
  ASN1_STRING_set(sequence, content.data(), static_cast<int>(content.size()));
  ASN1_TYPE_set(other->d.other, V_ASN1_SEQUENCE, sequence);
  PKCS7_set_content(signature, other);

  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(signature, &der);
  // i2d_PKCS7 allocates the buffer, since `der` starts as null; a length of zero or less gives an
  // empty result.
  std::string result(reinterpret_cast<char*>(der), static_cast<size_t>(length > 0 ? length : 0));
  OPENSSL_free(der);
  PKCS7_free(signature);
  return result;
}

// CMS_BINARY keeps OpenSSL from translating line ends, so the signature covers the exact bytes.
// The input BIO reads `data` in place without copying it.
std::string SignDetached(const std::string& data, X509* certificate, EVP_PKEY* key, unsigned int flags) {
  BIO* input = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  CMS_ContentInfo* signature = CMS_sign(certificate, key, nullptr, input, CMS_DETACHED | CMS_BINARY | flags);
  BIO_free(input);
  if (signature == nullptr) return std::string();
  BIO* output = BIO_new(BIO_s_mem());
  i2d_CMS_bio(output, signature);
  std::string der = BioText(output);
  BIO_free(output);
  CMS_ContentInfo_free(signature);
  return der;
}

CodeSigning::TrustAnchors MakeTrustAnchors(const std::vector<X509*>& roots, const std::vector<X509*>& signers) {
  CodeSigning::TrustAnchors anchors;
  for (X509* root : roots) {
    // The roots are put one after another with no separator; each DER certificate carries its own
    // length, which is enough to split them again.
    const std::vector<uint8_t> der = CertificateToDer(root);
    anchors.roots.insert(anchors.roots.end(), der.begin(), der.end());
  }
  for (X509* signer : signers) {
    CodeSigning::Fingerprint fingerprint{};
    unsigned int length = 0;
    // The digest covers the whole certificate, so another certificate for the same key does not
    // match the pin.
    X509_digest(signer, EVP_sha256(), fingerprint.data(), &length);
    anchors.pinnedSigners.push_back(fingerprint);
  }
  return anchors;
}

// A file that cannot be opened or parsed leaves its member null, independently of the other one,
// so callers check both.
FileSigner LoadSigner(const std::string& certificatePath, const std::string& keyPath) {
  FileSigner signer;
  if (FILE* file = std::fopen(certificatePath.c_str(), "rb")) {
    signer.certificate.reset(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
  }
  if (FILE* file = std::fopen(keyPath.c_str(), "rb")) {
    signer.key.reset(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
  }
  return signer;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace Vell::Testing
