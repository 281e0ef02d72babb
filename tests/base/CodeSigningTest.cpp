// Code signatures on real signed files: PE32 images that the tests build and sign with
// osslsigncode, and files with detached CMS signatures, each rule exercised by a file
// that breaks it.
#include "base/CodeSigning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/platform/Folder.h"
#include "tests/base/ScratchFolder.h"
#include "tests/support/CodeSigningFixtures.h"
#include "tests/support/TestCertificates.h"

namespace Vell::Testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The people of a signing story: an authority with a pinned signer, an unpinned signer
// and an expired pinned one, and a foreign authority whose signer is pinned too.
struct Signers {
  // Members are initialised in the order they are declared, so both authorities must stand before
  // the certificates they issue, and `anchors` must stay last because it reads those certificates.
  TestCertificateAuthority authority{"Vell Test Code Signing Root"};
  TestCertificateAuthority foreign{"Someone Else's Root"};
  IssuedCertificate pinned = authority.IssueCodeSigningCertificate("Pinned Signer");
  IssuedCertificate unpinned = authority.IssueCodeSigningCertificate("Unpinned Signer");
  // Both ends of the validity period lie in the past, -7200 and -3600, so this certificate has
  // already run out when the tests sign with it.
  IssuedCertificate expired = authority.IssueCodeSigningCertificate("Expired Signer", -7200, -3600);
  IssuedCertificate foreignSigner = foreign.IssueCodeSigningCertificate("Foreign Signer");
  // Only `authority` is a trusted root, while three signers are pinned. That makes each refusal
  // have one cause: `unpinned` has a good chain but no pin, and `foreignSigner` has a pin but no
  // trusted root.
  CodeSigning::TrustAnchors anchors = MakeTrustAnchors(
      {authority.Certificate()}, {pinned.certificate.get(), expired.certificate.get(), foreignSigner.certificate.get()});
};

// Built on the first call and then shared by the whole test program, so certificates are issued
// once. Tests that need other anchors change a copy, since a change here would reach every later
// test.
Signers& People() {
  static Signers* signers = new Signers();
  return *signers;
}

// Writes `bytes` over whatever is at `path`, checks that file and folds the result into one
// string, "ok" or the failure message, so a table of cases can compare text alone. A signature
// file beside `path` is left as it is.
std::string Verify(const std::string& path, const std::string& bytes,
                   const CodeSigning::TrustAnchors& anchors = People().anchors) {
  WriteFileBytes(path, bytes);
  auto verified = CodeSigning::VerifyFile(path, anchors);
  return verified.Succeeded() ? "ok" : verified.GetFailure().GetMessage();
}

std::string Der(PKCS7* signature) {
  // Given a null pointer, i2d_PKCS7 allocates the buffer itself. The bytes are copied into the
  // string before OPENSSL_free releases it.
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(signature, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

// A PKCS#7 ContentInfo of type data: no signature at all.
std::string PlainData() {
  // The result is well-formed DER, so it gets past parsing and is refused for its content type:
  // NID_pkcs7_data is the 21 in the expected messages.
  PKCS7* data = PKCS7_new();
  PKCS7_set_type(data, NID_pkcs7_data);
  ASN1_OCTET_STRING_set(data->d.data, reinterpret_cast<const unsigned char*>("data"), 4);
  const std::string der = Der(data);
  PKCS7_free(data);
  return der;
}

// The signature of a signed image, changed by `edit` and put back.
std::string EditSignature(const std::string& image, const std::function<void(PKCS7*)>& edit) {
  const std::string der = EmbeddedSignature(image);
  // d2i_PKCS7 moves the pointer it is given past what it has read, so it gets a separate cursor
  // into `der`, which must outlive the call.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> signature(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())),
                                                          &PKCS7_free);
  // The edit works on the decoded structure, and encoding it again recomputes the DER lengths.
  // Nothing is signed again, so an edit inside signed data would also spoil the signature value.
  edit(signature.get());
  return ReplaceSignature(image, Der(signature.get()));
}

// The Authenticode content of a signed image, as DER.
std::string IndirectData(const std::string& image) {
  const std::string der = EmbeddedSignature(image);
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> signature(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())),
                                                          &PKCS7_free);
  // The content type is not one that PKCS7 decodes, so it lands in `other` as a raw ASN.1 value.
  // For a sequence that value keeps its own tag and length, so the copied bytes are complete DER
  // that can be signed again as they are.
  const ASN1_STRING* sequence = signature->d.sign->contents->d.other->value.sequence;
  return std::string(reinterpret_cast<const char*>(sequence->data), static_cast<size_t>(sequence->length));
}

// The signed image is made once for the suite and shared through `signed_`; tests copy it before
// changing a byte. Each test gets its own scratch folder, so files written by one are not seen by
// another.
class PeSignatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signed_ = new std::string(SignPeImage(MakePeImage(), People().pinned.certificate.get(), People().pinned.key.get()));
  }
  static void TearDownTestSuite() { delete signed_; }

  std::string Path() const { return folder_ / "Client.exe"; }

  static std::string* signed_;
  ScratchFolder folder_;
};
std::string* PeSignatures::signed_ = nullptr;

TEST_F(PeSignatures, ASignedImagePassesAndItsChecksumIsNotCovered) {
  ASSERT_FALSE(signed_->empty());
  EXPECT_EQ(Verify(Path(), *signed_), "ok");
  std::string checksum = *signed_;
  // The image digest skips the checksum field, so an arbitrary value there must not matter.
  WriteU32(checksum, kPeCheckSum, 0x12345678);
  EXPECT_EQ(Verify(Path(), checksum), "ok");
  // Zeros after the signature, inside the table, are padding.
  std::string padded = *signed_ + std::string(8, '\0');
  // The table size is stored twice, in the data directory and in the entry's own length at the
  // start of the table. The directory is raised by 8 here, and the next line copies the raised
  // value into the entry, because a mismatch would be refused as a wrong table location.
  WriteU32(padded, kPeCertificateTable + 4, ReadU32(padded, kPeCertificateTable + 4) + 8);
  WriteU32(padded, ReadU32(padded, kPeCertificateTable), ReadU32(padded, kPeCertificateTable + 4));
  EXPECT_EQ(Verify(Path(), padded), "ok");
  // An image signed by an expired pinned signer still passes.
  EXPECT_EQ(Verify(Path(), SignPeImage(MakePeImage(), People().expired.certificate.get(), People().expired.key.get())),
            "ok");
}

TEST_F(PeSignatures, EachRuleRefusesTheImageThatBreaksIt) {
  const std::string& image = *signed_;
  // The directory holds a file offset here, not a memory address, so it can index the image bytes
  // directly. The entry's length is at `table` and its DER starts at `table + 8`.
  const uint32_t table = ReadU32(image, kPeCertificateTable);
  // Hands out an edited copy, so each case starts from the valid image and breaks one thing.
  auto with = [&](const std::function<void(std::string&)>& edit) {
    std::string changed = image;
    edit(changed);
    return changed;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  const std::string prefix = "Code signing (" + Path() + "): ";
  // The offsets in the messages are where the wanted range would end. NT headers moved to 0x10000
  // end at 65536 + 248 = 65784, a DOS header ends at 64, and a 12-byte read at size - 4 ends at
  // size + 8. Section headers are 40 bytes each, so the division rounds up to the first header end
  // that reaches the file's end: with 1010 bytes left, (1010 + 39) / 40 = 26 headers, or 1040
  // bytes.
  const Case cases[] = {
      {"unsigned", MakePeImage(), prefix + "The file is not signed"},
      {"fewer than five data directories",
       with([](std::string& b) { WriteU32(b, kPeNumberOfRvaAndSizes, 4); }), prefix + "The file is not signed"},
      {"NT headers beyond the file", with([](std::string& b) { WriteU32(b, 60, 0x10000); }),
       "Failed to find the PE header: " + prefix + "Invalid offset 65784"},
      {"too short for a header", "MZ", "Failed to find the PE header: " + prefix + "Invalid offset 64"},
      // Every section header is checked against the file, not only the first.
      {"section headers beyond the file", with([](std::string& b) { WriteU16(b, kPeNumberOfSections, 0xFFFF); }),
       "Failed to get the section headers: " + prefix + "Invalid offset " +
           std::to_string(kPeSectionTable + 40 * ((image.size() - kPeSectionTable + 39) / 40))},
      {"table size below 12", with([](std::string& b) { WriteU32(b, kPeCertificateTable + 4, 8); }),
       prefix + "Invalid certificate table size"},
      {"table offset at the end",
       with([&](std::string& b) { WriteU32(b, kPeCertificateTable, static_cast<uint32_t>(b.size()) - 4); }),
       "Failed to get cert table: " + prefix + "Invalid offset " + std::to_string(image.size() + 8)},
      {"data after the table", image + "appended", prefix + "Invalid certificate table location"},
      {"entry length not the table's", with([&](std::string& b) { WriteU32(b, table, ReadU32(b, table) - 8); }),
       prefix + "Invalid certificate table location"},
      {"not DER", with([&](std::string& b) { b[table + 8] = 0x05; }), prefix + "Error deserializing PKCS#7 blob: "},
      {"non-zero padding", with([&](std::string& b) {
         // Seven zeros and a 0x01 add eight bytes, and both stored sizes grow by the same eight.
         // The location checks therefore still pass, and only the last padding byte is left to
         // refuse.
         b += std::string(7, '\0') + "\x01";
         WriteU32(b, kPeCertificateTable + 4, ReadU32(b, kPeCertificateTable + 4) + 8);
         WriteU32(b, table, ReadU32(b, table) + 8);
       }),
       prefix + "Invalid PKCS#7 blob padding"},
      // A section's data beyond the file fails instead of being read.
      {"section data beyond the file", with([](std::string& b) { WriteU32(b, kPeSectionTable + 40 + 20, 0x7FFF0000); }),
       "Failed to hash section: " + prefix + "Error reading from file: the range lies outside the file"},
      {"header size before the table entry", with([](std::string& b) { WriteU32(b, kPeSizeOfHeaders, 0x100); }),
       "Failed to hash from end of cert table to end of image header: " + prefix +
           "Error reading from file: the range lies outside the file"},
      // Sections that claim more than lies before the table leave no room for extra bytes.
      {"sections reaching into the table", with([](std::string& b) { WriteU32(b, kPeSectionTable + 40 + 16, 0x408); }),
       "Failed to hash extra bytes: " + prefix + "Error reading from file: the range lies outside the file"},
      {"not signed data", ReplaceSignature(image, PlainData()), prefix + "Unexpected PKCS#7 data type 21"},
  };
  for (const Case& c : cases) {
    // A substring is enough because some messages go on with text from OpenSSL, and others are
    // wrapped in the step that failed.
    EXPECT_THAT(Verify(Path(), c.bytes), HasSubstr(c.expected)) << c.what;
  }
  // One flipped bit past the headers leaves the structure and the signature intact, so the digest
  // comparison is what fails. The digests are matched by shape, 64 hex digits each for SHA-256,
  // since they depend on the generated image.
  EXPECT_THAT(Verify(Path(), with([](std::string& b) { b[kPeFirstSectionData + 0x410] ^= 1; })),
              MatchesRegex(".*Invalid PE file hash: [0-9a-f]{64} \\(expected [0-9a-f]{64}\\)"));
}

TEST_F(PeSignatures, SignersArePinnedBeforeTheirChainIsLookedAt) {
  Signers& people = People();
  const std::string image = MakePeImage();
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  // The first two cases show the order. A good chain does not help a signer without a pin, and a
  // pinned signer gets past that check only to fail on its root. The other three remove what the
  // pin check needs to find a signer at all.
  const Case cases[] = {
      {"unpinned signer of the trusted root",
       SignPeImage(image, people.unpinned.certificate.get(), people.unpinned.key.get()), "Unknown signer certificate"},
      {"pinned signer of another root",
       SignPeImage(image, people.foreignSigner.certificate.get(), people.foreignSigner.key.get()),
       "Error verifying PKCS#7 signed data: "},
      {"no certificates", EditSignature(*signed_, [](PKCS7* s) {
         // Frees the stack together with its certificates. The null pointer then leaves the
         // optional certificate field out of the encoding.
         sk_X509_pop_free(s->d.sign->cert, X509_free);
         s->d.sign->cert = nullptr;
       }),
       "No certificates"},
      {"no signers", EditSignature(*signed_, [](PKCS7* s) {
         // Popping hands over ownership, so each signer is freed here. The stack itself stays and
         // is encoded as an empty set, since the field is not optional.
         while (sk_PKCS7_SIGNER_INFO_num(s->d.sign->signer_info) > 0) {
           PKCS7_SIGNER_INFO_free(sk_PKCS7_SIGNER_INFO_pop(s->d.sign->signer_info));
         }
       }),
       "No signers"},
      {"signer certificate missing", EditSignature(*signed_, [&](PKCS7* s) {
         sk_X509_pop_free(s->d.sign->cert, X509_free);
         // The list holds a certificate, but not the signer's, so the check gets past "No
         // certificates" and fails when it looks up the signer.
         s->d.sign->cert = sk_X509_new_null();
         // The push gives the stack a reference that is released with the signature. Without the
         // extra one, the shared authority would lose its certificate.
         X509_up_ref(people.authority.Certificate());
         sk_X509_push(s->d.sign->cert, people.authority.Certificate());
       }),
       "No signer certificate"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Verify(Path(), c.bytes), HasSubstr(c.expected)) << c.what;
  }
}

TEST_F(PeSignatures, TheSignedContentMustBeAnAuthenticodeDigest) {
  Signers& people = People();
  const std::string content = IndirectData(*signed_);
  // Signs the given content afresh with the pinned signer, so the signature and its signer are
  // good and a refusal can only come from the content or its type.
  auto sign = [&](const std::string& type, const std::string& der) {
    return ReplaceSignature(*signed_, SignContent(type, der, people.pinned.certificate.get(), people.pinned.key.get()));
  };
  // The content re-signed as it was passes: the helper signs as Authenticode does.
  EXPECT_EQ(Verify(Path(), sign("1.3.6.1.4.1.311.2.1.4", content)), "ok");

  std::string unknownDigest = content;
  // Both encoded identifiers are 11 bytes long, tag and length included, so swapping them leaves
  // the lengths of all enclosing DER elements right. The content still parses, and the unknown
  // algorithm is what gets refused.
  const std::string sha256 = std::string("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
  unknownDigest.replace(unknownDigest.find(sha256), sha256.size(),
                        std::string("\x06\x09\x2a\x03\x04\x05\x06\x07\x08\x09\x0a", 11));
  EXPECT_THAT(Verify(Path(), sign("1.3.6.1.4.1.311.2.1.4", unknownDigest)),
              HasSubstr("Unsupported digest algorithm: 1.2.3.4.5.6.7.8.9.10"));
  EXPECT_THAT(Verify(Path(), sign("1.2.3.4", content)), HasSubstr("Unsupported content type: 1.2.3.4"));
  // A sequence holding a single integer is valid DER but not the expected structure, so decoding
  // the content fails rather than decoding the signature around it.
  EXPECT_THAT(Verify(Path(), sign("1.3.6.1.4.1.311.2.1.4", std::string("\x30\x03\x02\x01\x01", 5))),
              HasSubstr("Error deserializing SpcIndirectDataContent: "));

  // Plain signed data: its content is an octet string.
  BIO* data = BIO_new_mem_buf("data", 4);
  PKCS7* plain = PKCS7_sign(people.pinned.certificate.get(), people.pinned.key.get(), nullptr, data, PKCS7_BINARY);
  BIO_free(data);
  // The 4 is the ASN.1 type number of an octet string, reported because such content carries no
  // object identifier of its own to name.
  EXPECT_THAT(Verify(Path(), ReplaceSignature(*signed_, Der(plain))), HasSubstr("Unsupported content type: 4"));
  PKCS7_free(plain);
}

// OpenSSL's PKCS#7 verification loses memory on each call that meets a digest it does
// not know, so such signatures never reach it: checked again and again, they leak
// nothing (the sanitizer build ends the test with a report otherwise).
TEST_F(PeSignatures, OnlySupportedDigestsAreVerified) {
  const auto withDigest = [](const char* objectId, bool signerToo) {
    return EditSignature(*signed_, [=](PKCS7* s) {
      // The digest is named in two places, in the list for the whole signature and in the signer's
      // own entry. With `signerToo` false only the list changes, which shows that the list is
      // checked as well.
      X509_ALGOR* listed = sk_X509_ALGOR_value(s->d.sign->md_algs, 0);
      X509_ALGOR* signer = sk_PKCS7_SIGNER_INFO_value(s->d.sign->signer_info, 0)->digest_alg;
      for (X509_ALGOR* algorithm : {listed, signerToo ? signer : nullptr}) {
        // X509_ALGOR_set0 takes ownership of the new object, so nothing is freed here. The 1 makes
        // OBJ_txt2obj read dotted numbers only, which also works for identifiers OpenSSL has no
        // name for.
        if (algorithm != nullptr) X509_ALGOR_set0(algorithm, OBJ_txt2obj(objectId, 1), V_ASN1_NULL, nullptr);
      }
    });
  };
  const std::string unknown = withDigest("1.2.3.4.5", false);
  for (int check = 0; check < 3; ++check) {
    EXPECT_THAT(Verify(Path(), unknown), HasSubstr("Unsupported digest algorithm: 1.2.3.4.5"));
  }
  // SHA-1 here and MD5 below are digests OpenSSL knows, so the refusal comes from the list of
  // supported digests and not from a failed lookup.
  EXPECT_THAT(Verify(Path(), withDigest("1.3.14.3.2.26", true)),
              HasSubstr("Unsupported digest algorithm: 1.3.14.3.2.26"));
  EXPECT_THAT(Verify(Path(), withDigest("1.2.840.113549.2.5", true)),
              HasSubstr("Unsupported digest algorithm: 1.2.840.113549.2.5"));
}

TEST_F(PeSignatures, BrokenTrustAnchorsFail) {
  CodeSigning::TrustAnchors anchors = People().anchors;
  // The roots are DER certificates one after another. A lone 0x30 opens a sequence without a
  // length, so the good root before it does not save the list.
  anchors.roots.push_back(0x30);
  EXPECT_THAT(Verify(Path(), *signed_, anchors), HasSubstr("Error deserializing trusted root certificate: "));
  // An empty list is no parse error. The signer is still pinned, and the failure comes later, when
  // its chain finds no root.
  anchors.roots.clear();
  EXPECT_THAT(Verify(Path(), *signed_, anchors), HasSubstr("Error verifying PKCS#7 signed data: "));
}

// A detached signature whose first signer names the digest algorithm `objectId`.
std::string WithSignerDigest(const std::string& der, const char* objectId) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> signature(
      d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())), &CMS_ContentInfo_free);
  X509_ALGOR* algorithm = nullptr;
  // Returns a pointer into the signature instead of a copy, so setting the algorithm below changes
  // the signature in place. The signature's overall digest list keeps its old entry.
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(signature.get()), 0), nullptr, nullptr,
                           &algorithm, nullptr);
  X509_ALGOR_set0(algorithm, OBJ_txt2obj(objectId, 1), V_ASN1_NULL, nullptr);
  unsigned char* out = nullptr;
  const int length = i2d_CMS_ContentInfo(signature.get(), &out);
  std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(length));
  OPENSSL_free(out);
  return bytes;
}

// Files with a detached signature beside them.
class DetachedSignatures : public ::testing::Test {
 protected:
  // The signature must be on disk before Verify runs, because the check looks for it under the
  // data file's name plus ".sig". Both files are overwritten on each call.
  std::string Check(const std::string& data, const std::string& signature,
                    const CodeSigning::TrustAnchors& anchors = People().anchors) {
    WriteFileBytes(folder_ / "libclient.so.sig", signature);
    return Verify(folder_ / "libclient.so", data, anchors);
  }

  // The literal is split after the escape because E is a hex digit and would otherwise be read as
  // part of it.
  const std::string data_ = "\x7f" "ELF a shared library, more or less";
  ScratchFolder folder_;
};

TEST_F(DetachedSignatures, EachRuleRefusesTheFileThatBreaksIt) {
  Signers& people = People();
  auto sign = [&](const IssuedCertificate& signer, unsigned int flags = 0) {
    return SignDetached(data_, signer.certificate.get(), signer.key.get(), flags);
  };
  const std::string good = sign(people.pinned);
  EXPECT_EQ(Check(data_, good), "ok");
  // Zeros after the DER are accepted as padding here too, while one other byte among them is
  // refused below.
  EXPECT_EQ(Check(data_, good + std::string(16, '\0')), "ok");
  EXPECT_EQ(Check(data_, sign(people.expired)), "ok");

  struct Case {
    const char* what;
    std::string data;
    std::string signature;
    std::string expected;
  };
  const std::string prefix = "Code signing (" + (folder_ / "libclient.so") + "): ";
  // Three cases come from signing flags. CMS_NOCERTS leaves out the signer's certificate,
  // CMS_USE_KEYID names the signer by key identifier instead of issuer and serial number, and
  // CMS_NOATTR drops the signed attributes that would carry the message digest.
  const Case cases[] = {
      {"one byte changed", data_ + "!", good,
       prefix + "The file does not match its signature " + (folder_ / "libclient.so.sig") + ": digest "},
      {"not DER", data_, "not a signature", prefix + "Error deserializing PKCS#7 blob: "},
      {"non-zero padding", data_, good + std::string(3, '\0') + "x", prefix + "Invalid PKCS#7 blob padding"},
      {"unpinned signer", data_, sign(people.unpinned), prefix + "Unknown signer certificate"},
      {"pinned signer of another root", data_, sign(people.foreignSigner),
       prefix + "Error verifying PKCS#7 signed data: unable to get local issuer certificate"},
      {"no certificates", data_, sign(people.pinned, CMS_NOCERTS), prefix + "No certificates"},
      {"signer named by key id", data_, sign(people.pinned, CMS_USE_KEYID), prefix + "No signer identifier"},
      {"no signed attributes", data_, sign(people.pinned, CMS_NOATTR),
       prefix + "Error verifying PKCS#7 signed data: the signature carries no message digest"},
      {"not signed data", data_, PlainData(), prefix + "Unexpected PKCS#7 data type 21"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Check(c.data, c.signature), HasSubstr(c.expected)) << c.what;
  }
  EXPECT_THAT(Check(data_ + "!", good), MatchesRegex(".*: digest [0-9a-f]{64} \\(expected [0-9a-f]{64}\\)"));
  const std::string unknownDigest = WithSignerDigest(good, "1.2.3.4.5");
  for (int check = 0; check < 3; ++check) {
    EXPECT_EQ(Check(data_, unknownDigest), prefix + "Unsupported digest algorithm: 1.2.3.4.5");
  }

  // Without its .sig a file is not signed.
  std::filesystem::remove(folder_ / "libclient.so.sig");
  // Calls Verify directly, since Check would write the signature file again.
  EXPECT_EQ(Verify(folder_ / "libclient.so", data_), prefix + "The file is not signed");
  auto missing = CodeSigning::VerifyFile(folder_ / "nothing.so", people.anchors);
  ASSERT_TRUE(missing.Failed());
  EXPECT_THAT(missing.GetFailure().GetMessage(), HasSubstr("Error opening file: "));

  // Folders where a file or its signature should be say so.
  std::filesystem::create_directory(folder_ / "folder");
  // This name is free only because the signature file was removed above.
  std::filesystem::create_directory(folder_ / "libclient.so.sig");
  EXPECT_EQ(Verify(folder_ / "libclient.so", data_),
            prefix + "Error opening signature file: " + (folder_ / "libclient.so.sig") + " names a folder");
  const std::string folder = folder_ / "folder";
  const std::string expected = "Code signing (" + folder + "): Error opening file: the path names a folder";
  // Both entry points must refuse a folder with the same words, so the two results are compared
  // with one expected text.
  auto viewed = CodeSigning::VerifyFile(folder, people.anchors);
  auto opened = CodeSigning::OpenVerified(folder, people.anchors);
  ASSERT_TRUE(viewed.Failed() && opened.Failed());
  EXPECT_EQ(viewed.GetFailure().GetMessage(), expected);
  EXPECT_EQ(opened.GetFailure().GetMessage(), expected);
}

TEST_F(DetachedSignatures, OpenVerifiedHoldsExactlyTheCheckedBytes) {
  Signers& people = People();
  const std::string path = folder_ / "libclient.so";
  WriteFileBytes(path, data_);
  WriteFileBytes(path + ".sig", SignDetached(data_, people.pinned.certificate.get(), people.pinned.key.get()));
  auto opened = CodeSigning::OpenVerified(path, people.anchors);
  ASSERT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
  const Platform::FileImage& image = *opened.GetValue();
  ASSERT_TRUE(image.IsSealed());

  // What changes on disk afterwards does not reach the checked copy.
  WriteFileBytes(path, "swapped after the check");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.Data()), image.Size()), data_);
  // The copy can be reached through memory and through its descriptor path, and both must still
  // give the checked bytes after the file on disk was overwritten.
  EXPECT_EQ(ReadFileBytes(image.DescriptorPath()), data_);

  // A new call reads the disk again, so it meets the swapped content beside the old signature and
  // fails, while `image` stays valid.
  auto refused = CodeSigning::OpenVerified(path, people.anchors);
  ASSERT_TRUE(refused.Failed());
  EXPECT_THAT(refused.GetFailure().GetMessage(), HasSubstr("The file does not match its signature " + path + ".sig"));
}

// The file of an open folder is checked and copied there by its name, with the signature
// beside it there, wherever the folder has gone; the messages name the file as asked, and a
// link at the name is not followed.
TEST_F(DetachedSignatures, OpenVerifiedInChecksTheFileOfTheOpenFolderByItsName) {
  Signers& people = People();
  const std::string held = folder_ / "held";
  const std::string moved = folder_ / "held.moved";
  std::filesystem::create_directories(held);
  WriteFileBytes(held + "/libclient.so", data_);
  WriteFileBytes(held + "/libclient.so.sig", SignDetached(data_, people.pinned.certificate.get(), people.pinned.key.get()));
  // The folder must be opened before the rename: the handle stays with the directory itself, not
  // with its name.
  const Platform::OpenedFolder opened = Platform::OpenTrustedFolder(held);
  ASSERT_EQ(opened.error, 0u);
  std::filesystem::rename(held, moved);
  // At the folder's old name: the same file unsigned.
  std::filesystem::create_directories(held);
  // The decoy has no signature, so a lookup through the old path would end in "The file is not
  // signed". Success below therefore proves that the open handle was used.
  WriteFileBytes(held + "/libclient.so", data_);

  // Nothing exists at "shown/libclient.so"; that name is only for messages, while the second
  // argument is looked up in the folder.
  auto verified = CodeSigning::OpenVerifiedIn(opened.folder.Get(), "libclient.so", "shown/libclient.so", people.anchors);
  ASSERT_TRUE(verified.Succeeded()) << verified.GetFailure().GetMessage();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(verified.GetValue()->Data()), verified.GetValue()->Size()), data_);

  // Both links point at the valid pair, so following them would succeed. The failure can only come
  // from the link itself.
  std::filesystem::create_symlink(moved + "/libclient.so", moved + "/linked.so");
  std::filesystem::create_symlink(moved + "/libclient.so.sig", moved + "/linked.so.sig");
  auto linked = CodeSigning::OpenVerifiedIn(opened.folder.Get(), "linked.so", "shown/linked.so", people.anchors);
  ASSERT_TRUE(linked.Failed());
  EXPECT_THAT(linked.GetFailure().GetMessage(), HasSubstr("Code signing (shown/linked.so): Error opening file: "));
}

}  // namespace
}  // namespace Vell::Testing
