// The manifest file around the body: header checks, decompression, the manifest ID, the
// verifier, and signatures made by our writer and by the openssl and zstd tools.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <xxhash.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "patching/formats/ReleaseManifest.h"
#include "patching/progress/PatchErrors.h"
#include "tests/patching/formats/ManifestFixtures.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ReleaseWriter.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestCertificates.h"

namespace Vell::Testing {
namespace {

// Writes the value lowest byte first whatever the host's byte order, so 0x80000000 is stored as 00
// 00 00 80. The offset must leave four bytes in the string, as operator[] does not check the
// range.
void SetUInt32(std::string& file, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) file[offset + i] = static_cast<char>(value >> (8 * i));
}

// Goes from the highest byte down so that each shift makes room for the next one. The cast to
// uint8_t keeps a byte such as 0xFF from being sign-extended over the upper bits where char is
// signed.
uint32_t GetUInt32(const std::string& file, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(file[offset + i]);
  return value;
}

// Binary mode keeps line-end bytes as they are on every platform. A file that can't be opened
// gives an empty string, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before a
// child process opens the file.
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Makes a std::string of the text, so that == compares characters, not pointers, and the prefix
// search below has something to work on.
std::string Message(const Failure& failure) { return failure.GetMessage(); }

TEST(ReleaseManifestFile, HeaderAndBodyFailuresNameWhatIsWrong) {
  const std::string body = WriteManifestBody(MinimalTables());
  const std::string good = EncodeManifestFile(body);
  // The unchanged file has to parse first. Otherwise a case below could fail for a reason that has
  // nothing to do with its change.
  ASSERT_TRUE(ParseFile(good).Succeeded());
  const uint32_t bodySize = static_cast<uint32_t>(body.size());

  struct Case {
    const char* name;
    // Receives the options as well as the bytes, because the size limit cases turn on maxSize and
    // not on the file alone.
    std::function<void(std::string&, ReleaseManifest::Options&)> change;
    std::string message;  // a trailing '*' matches any rest
  };
  // The header is 28 bytes: signature from 0, major and minor version at 4 and 5, signed flag at
  // 7, then little-endian fields for body offset at 8, compressed size at 12, manifest ID at 16
  // and uncompressed size at 24. Without a gap the body starts at 28, so an offset of 27 points
  // into the header. The "magic" case also sets major version 1, which pins the order: the
  // signature is checked before the version.
  const Case cases[] = {
      {"27 bytes", [](std::string& f, auto&) { f.resize(27); }, "Truncated manifest header"},
      {"magic", [](std::string& f, auto&) { f[0] = 'X'; f[4] = 1; }, "Invalid manifest header signature"},
      {"major 1", [](std::string& f, auto&) { f[4] = 1; f[5] = 5; }, "Unsupported manifest version 1.5"},
      {"major 3", [](std::string& f, auto&) { f[4] = 3; }, "Unsupported manifest version 3.0"},
      {"offset 27", [](std::string& f, auto&) { SetUInt32(f, 8, 27); }, "Invalid manifest body offset"},
      {"offset past end",
       [](std::string& f, auto&) { SetUInt32(f, 8, static_cast<uint32_t>(f.size() + 1)); },
       "Invalid manifest body offset"},
      {"compressed size past end",
       [](std::string& f, auto&) { SetUInt32(f, 12, GetUInt32(f, 12) + 1); }, "Truncated manifest body"},
      {"above maxSize",
       [bodySize](std::string&, ReleaseManifest::Options& o) { o.maxSize = bodySize - 1; },
       "Manifest too large at " + std::to_string(bodySize) + " bytes"},
      {"2 GiB without a limit",
       [](std::string& f, ReleaseManifest::Options& o) { o.maxSize = 0; SetUInt32(f, 24, 0x80000000u); },
       "Manifest too large at 2147483648 bytes"},
      {"trailing byte", [](std::string& f, auto&) { f.push_back('x'); }, "Trailing data after manifest body"},
      {"signed without signature", [](std::string& f, auto&) { f[7] = 1; },
       "No signature data after manifest body"},
      {"not zstd", [](std::string& f, auto&) { f[28] ^= 0x55; }, "Error decompressing manifest body: *"},
      {"announces more than the frame holds",
       [](std::string& f, auto&) { SetUInt32(f, 24, GetUInt32(f, 24) + 1); },
       "Error decompressing manifest body: Body is shorter than its announced size"},
      {"announces less than the frame holds",
       [](std::string& f, auto&) { SetUInt32(f, 24, GetUInt32(f, 24) - 1); },
       "Error decompressing manifest body: *"},
  };
  // Each case starts from a fresh copy of the good file and fresh options, so changes don't add
  // up.
  for (const Case& c : cases) {
    std::string file = good;
    ReleaseManifest::Options options = UnsignedOptions();
    c.change(file, options);
    auto parsed = ParseFile(file, options);
    ASSERT_TRUE(parsed.Failed()) << c.name;
    EXPECT_EQ(parsed.GetFailure().GetCode(), PatchErrors::CorruptData) << c.name;
    // rfind with start position 0 can match only at the beginning, so a result of 0 means the
    // message starts with the text before the '*'. The rest may then vary with the decompressor's
    // own wording.
    if (c.message.back() == '*') {
      EXPECT_EQ(Message(parsed.GetFailure()).rfind(c.message.substr(0, c.message.size() - 1), 0), 0u)
          << c.name << ": " << Message(parsed.GetFailure());
    } else {
      EXPECT_EQ(Message(parsed.GetFailure()), c.message) << c.name;
    }
  }

  // The length is not zero, so the parser has to notice the null pointer before it reads the
  // header. This is a caller's mistake and gets InvalidArgument, not CorruptData.
  auto null = ReleaseManifest::ParseData(UnsignedOptions(), nullptr, 100);
  ASSERT_TRUE(null.Failed());
  EXPECT_EQ(null.GetFailure().GetCode(), PatchErrors::InvalidArgument);
  EXPECT_STREQ(null.GetFailure().GetMessage(), "Argument data can't be null");
}

TEST(ReleaseManifestFile, BodyChecksAfterDecompression) {
  // A changed ID names the header's ID first and the body's hash second.
  const std::string body = WriteManifestBody(MinimalTables());
  // The manifest ID is the XXH64 hash, with seed 0, of the uncompressed body.
  const uint64_t id = XXH64(body.data(), body.size(), 0);
  std::string file = EncodeManifestFile(body);
  // Byte 16 is the lowest byte of the little-endian ID, so flipping its lowest bit turns the
  // header's ID into id ^ 1, the first number in the expected message.
  file[16] ^= 0x01;
  auto wrongId = ParseFile(file);
  ASSERT_TRUE(wrongId.Failed());
  // The message takes 63 characters and a terminator: 20 before the first ID, 11 between the two,
  // and 16 for each zero-padded ID.
  char expected[96];
  std::snprintf(expected, sizeof expected, "Invalid manifest ID %016llX: Expected %016llX",
                static_cast<unsigned long long>(id ^ 1), static_cast<unsigned long long>(id));
  EXPECT_STREQ(wrongId.GetFailure().GetMessage(), expected);

  // Bodies the verifier refuses, with a correct ID: too short, a root offset out of
  // range, a vector running past the end.
  std::string pastEnd = body;
  pastEnd.resize(pastEnd.size() - 8);
  // The second body needs its explicit length of 8, since a plain C string would end at the first
  // zero byte. Its first four bytes are the root offset 0x7FFFFFFF, far beyond the eight bytes
  // there are.
  for (const std::string& bad : {std::string("abc"), std::string("\xff\xff\xff\x7f\0\0\0\0", 8), pastEnd}) {
    auto verified = ParseFile(EncodeManifestFile(bad));
    ASSERT_TRUE(verified.Failed());
    EXPECT_STREQ(verified.GetFailure().GetMessage(), "Error verifying manifest body");
  }

  // This body is well formed and gets past the verifier, so the refusal comes from the check of
  // the directory count that follows it.
  ManifestTables noDirectories = MinimalTables();
  noDirectories.directories.clear();
  auto directories = ParseTables(noDirectories);
  ASSERT_TRUE(directories.Failed());
  EXPECT_STREQ(directories.GetFailure().GetMessage(), "Invalid directory count: 0");

  // A vector of chunk IDs aligned for 32-bit values only: the FlatBuffers verifier lets
  // it through, ours does not. Of the two layouts one is misaligned, the other is fine.
  int misaligned = 0;
  // The builder fills its buffer from the back, so one extra 32-bit value moves all that is
  // written after it by four bytes. Of the two pads, one therefore puts the ID on a multiple of
  // eight and the other four bytes off.
  for (int pad : {0, 1}) {
    flatbuffers::FlatBufferBuilder builder;
    const auto chunk = CreateManifestChunk(builder, 0xC1, 10, 1000);
    const auto bundle = CreateManifestBundle(builder, 0xB1, builder.CreateVector(&chunk, 1));
    if (pad != 0) builder.PushElement<uint32_t>(0);
    // Building the vector from 32-bit elements makes the builder align it to four bytes only.
    // CreateVector with uint64_t would align the ID to eight and could not produce the bad layout.
    builder.StartVector(2, sizeof(uint32_t));
    // What is pushed first ends up at the higher address, so the high half goes in before the low
    // half to read as the little-endian 0xC1.
    builder.PushElement<uint32_t>(0);     // high half of 0xC1
    builder.PushElement<uint32_t>(0xC1);  // low half
    // The length is written as 1, not 2: the two 32-bit halves make up a single 64-bit ID.
    const flatbuffers::Offset<flatbuffers::Vector<uint64_t>> ids(builder.EndVector(1));
    const auto file = CreateManifestFile(builder, 0xF1, 0, 1000, builder.CreateString("f"), 0, 0, 0, ids);
    const auto directory = CreateManifestDirectory(builder, 0, 0);
    const auto set = CreateManifestChunkingParameterSet(builder, 0, 3, 1, 2, 3);
    builder.Finish(CreateManifestBody(builder, builder.CreateVector(&bundle, 1), 0, builder.CreateVector(&file, 1),
                                      builder.CreateVector(&directory, 1), 0, builder.CreateVector(&set, 1)));
    const std::string body(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
    auto parsed = ParseFile(EncodeManifestFile(body));
    // Which pad is the bad one depends on the size of everything written before it, so the loop
    // counts refusals and does not name the pad.
    if (parsed.Failed()) {
      ++misaligned;
      EXPECT_STREQ(parsed.GetFailure().GetMessage(), "Error verifying manifest body");
    } else {
      EXPECT_EQ(*parsed.GetValue()->GetFileChunkIds(0xF1).begin(), 0xC1u);
    }
  }
  EXPECT_EQ(misaligned, 1);

  // The verifier's table limit holds.
  ReleaseManifest::Options fewTables = UnsignedOptions();
  // The root table and the two sample bundles already make three tables. The next test parses the
  // same tables under the default limit, so only the limit can be the reason here.
  fewTables.maxVerifierTables = 2;
  auto limited = ParseFile(EncodeManifestFile(WriteManifestBody(SampleTables())), fewTables);
  ASSERT_TRUE(limited.Failed());
  EXPECT_STREQ(limited.GetFailure().GetMessage(), "Error verifying manifest body");
}

TEST(ReleaseManifestFile, VersionsZeroAndTwoAndSizeLimitEdges) {
  const std::string body = WriteManifestBody(SampleTables());
  // Major versions 1 and 3 are refused in the first test, 0 and 2 are accepted. Minor version 9
  // shows that the minor number does not matter for these.
  for (uint8_t major : {0, 2}) {
    ManifestFileOptions framing;
    framing.majorVersion = major;
    framing.minorVersion = 9;
    framing.gap = "skipped bytes";
    auto parsed = ParseFile(EncodeManifestFile(body, framing));
    ASSERT_TRUE(parsed.Succeeded()) << int{major} << parsed.GetFailure().GetMessage();
    EXPECT_EQ(parsed.GetValue()->GetHeader().majorVersion, major);
    // The gap text has 13 bytes, so the body starts at 28 + 13 = 41 and the parser has to follow
    // the offset, not assume 28.
    EXPECT_EQ(parsed.GetValue()->GetHeader().bodyOffset, 28u + framing.gap.size());
    EXPECT_EQ(parsed.GetValue()->GetManifestId(), XXH64(body.data(), body.size(), 0));
    // The size is passed explicitly because the body holds zero bytes, at which a C string would
    // stop.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(parsed.GetValue()->GetBody()),
                          parsed.GetValue()->GetBodySize()),
              body);
  }
  ReleaseManifest::Options exact = UnsignedOptions();
  // The limit is inclusive: a body of exactly maxSize bytes passes, while one byte less of
  // allowance fails in the first test.
  exact.maxSize = body.size();
  EXPECT_TRUE(ParseFile(EncodeManifestFile(body), exact).Succeeded());
}

// The RSA keys are made once for the suite, as generating them is slow. The tests share them and
// must not change or free them.
class ReleaseManifestSignature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() gives up the smart pointer's ownership, so TearDownTestSuite has to free the key.
    key_ = GenerateKey(KeyKind::kRsa2048).release();
    otherKey_ = GenerateKey(KeyKind::kRsa2048).release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(otherKey_);
  }

  // Only the key is set. The other options keep their defaults, under which an unsigned manifest
  // is refused.
  ReleaseManifest::Options Verifying(EVP_PKEY* key) {
    ReleaseManifest::Options options;
    options.publicKey = key;
    return options;
  }

  // The signature covers the header, the gap and the compressed body, so the gap has to be in
  // place before the file is signed.
  std::string Signed(const ManifestTables& tables, const std::string& gap = "") {
    ManifestFileOptions framing;
    framing.signingKey = key_;
    framing.gap = gap;
    return EncodeManifestFile(WriteManifestBody(tables), framing);
  }

  static EVP_PKEY* key_;
  static EVP_PKEY* otherKey_;
};

EVP_PKEY* ReleaseManifestSignature::key_ = nullptr;
EVP_PKEY* ReleaseManifestSignature::otherKey_ = nullptr;

TEST_F(ReleaseManifestSignature, OnlyTheKeysOwnSignatureOverEveryByteVerifies) {
  // The three gap bytes occupy offsets 28 to 30 and the body starts at 31. The cases below rely on
  // this when they flip byte 29 for the gap and byte 40 for the body.
  const std::string file = Signed(SampleTables(), "gap");
  ASSERT_TRUE(ParseFile(file, Verifying(key_)).Succeeded());

  // A signature that does not verify says what that means for the manifest, as far as its
  // format tells: bytes changed after the key signed it (the key's own signature, over
  // other bytes), a signature of another length than the key's (the file cut short or
  // lengthened, or a key of another size), or another key's signature (which a changed
  // signature byte looks like). The library's own reason stays in a field for the log.
  const std::string changed =
      "The manifest is damaged: bytes of it were changed after it was signed (on the way or on the disk), since it "
      "ends with the public key's signature over other bytes";
  const std::string anotherKey =
      "Invalid 256-byte digital signature: the manifest was signed with another key than the public key (or its "
      "signature's bytes were changed)";
  // size is the number of bytes found after the body, keySize what the key would produce, for
  // example 2048 / 8 = 256.
  const auto ofLength = [](size_t size, int bits, int keySize) {
    return "Invalid " + std::to_string(size) + "-byte digital signature: the " + std::to_string(bits) +
           "-bit public key's signatures are " + std::to_string(keySize) +
           " bytes, so the manifest was cut short or had bytes added after it was signed, or it was signed with a key "
           "of another size";
  };
  // A signature by a 2048-bit RSA key is 256 bytes long and ends the file.
  const size_t signatureStart = file.size() - 256;
  const auto flipped = [&](size_t offset) {
    std::string bytes = file;
    bytes[offset] ^= 0x20;
    return bytes;
  };
  // A number above the modulus of a key whose own first byte is below all ones.
  std::string highSignature = file;
  // RSA reads the signature as a big-endian number, so the first byte weighs the most.
  highSignature[signatureStart] = static_cast<char>(0xFF);
  // The cases hold bare key pointers, so this owner has to live until the loop is done.
  EvpPkeyPtr shortKey = GenerateKey(KeyKind::kRsa1024);
  ASSERT_TRUE(shortKey);
  struct Case {
    const char* what;
    std::string bytes;
    EVP_PKEY* key;
    std::string message;
  };
  // Cutting 100 bytes leaves 256 - 100 = 156 bytes of signature, and adding one gives 257. A
  // flipped ID or body byte is reported as damage, not as a wrong ID or a decompression error, so
  // the signature has to be checked before both.
  const Case cases[] = {
      {"reserved header byte", flipped(6), key_, changed},
      {"manifest ID", flipped(16), key_, changed},
      {"gap", flipped(29), key_, changed},
      {"body", flipped(40), key_, changed},
      {"signature", flipped(signatureStart + 10), key_, anotherKey},
      {"cut short", file.substr(0, file.size() - 100), key_, ofLength(156, 2048, 256)},
      {"lengthened", file + "x", key_, ofLength(257, 2048, 256)},
      {"another key", file, otherKey_, anotherKey},
      {"a number above the modulus", highSignature, otherKey_, anotherKey},
      {"a shorter key", file, shortKey.get(), ofLength(256, 1024, 128)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = ParseFile(c.bytes, Verifying(c.key));
    ASSERT_TRUE(parsed.Failed());
    EXPECT_EQ(parsed.GetFailure().GetCode(), PatchErrors::CorruptData);
    EXPECT_EQ(Message(parsed.GetFailure()), c.message);
    EXPECT_TRUE(parsed.GetFailure().GetFields().contains("openSslError"));
    // OpenSSL keeps errors per thread until they are taken or cleared. One left here could be
    // mistaken for the cause of a later, unrelated failure.
    EXPECT_EQ(ERR_peek_error(), 0u) << "nothing is left on the thread's error queue";
  }
}

TEST_F(ReleaseManifestSignature, UnsignedManifestsAreRefusedUnlessExplicitlyAllowed) {
  const std::string unsignedFile = EncodeManifestFile(WriteManifestBody(SampleTables()));
  const std::string signedFile = Signed(SampleTables());

  auto absent = ParseFile(unsignedFile, Verifying(key_));
  ASSERT_TRUE(absent.Failed());
  EXPECT_STREQ(absent.GetFailure().GetMessage(), "No manifest signature found");

  // No key and no opt-out: nothing can be trusted, signed or not.
  const ReleaseManifest::Options defaults;
  // The signed file is refused with the same message as the unsigned one, because a signature
  // proves nothing without a key to check it.
  for (const std::string* file : {&unsignedFile, &signedFile}) {
    auto refused = ParseFile(*file, defaults);
    ASSERT_TRUE(refused.Failed());
    EXPECT_EQ(refused.GetFailure().GetCode(), PatchErrors::CorruptData);
    EXPECT_STREQ(refused.GetFailure().GetMessage(),
                 "No public key to verify the manifest signature with");
  }

  // The opt-out without a key takes both, the signature bytes unread.
  std::string badSignature = signedFile;
  // The signature ends the file, so this damages the signature and nothing else.
  badSignature.back() ^= 1;
  // The cast gives all three pointers one type, which the braced list needs: badSignature is not
  // const, the other two are.
  for (const std::string* file : {&unsignedFile, &signedFile, static_cast<const std::string*>(&badSignature)}) {
    EXPECT_TRUE(ParseFile(*file, UnsignedOptions()).Succeeded());
  }
  // With a key the opt-out changes nothing.
  ReleaseManifest::Options keyAndOptOut = Verifying(key_);
  keyAndOptOut.allowUnsignedManifests = true;
  EXPECT_TRUE(ParseFile(unsignedFile, keyAndOptOut).Failed());
  EXPECT_TRUE(ParseFile(badSignature, keyAndOptOut).Failed());
}

TEST_F(ReleaseManifestSignature, SkippingChecksNeedsAVerifiedSignature) {
  // Two bundles of one ID: only the readers' consistency checks object to it.
  ManifestTables tables = SampleTables();
  // The first sample bundle already has the ID 0xB1.
  tables.bundles[1].id = 0xB1;
  ReleaseManifest::Options skipping = Verifying(key_);
  skipping.skipVerification = true;
  auto trusted = ParseFile(Signed(tables), skipping);
  // The signature verifies, so skipVerification takes effect and both bundles reach the index
  // despite their shared ID.
  ASSERT_TRUE(trusted.Succeeded()) << trusted.GetFailure().GetMessage();
  EXPECT_EQ(trusted.GetValue()->GetBundleIndex().size(), 2u);

  ReleaseManifest::Options unsignedSkipping = UnsignedOptions();
  // Without a verified signature the flag has no effect: the consistency checks run and find the
  // duplicate.
  unsignedSkipping.skipVerification = true;
  auto untrusted = ParseTables(tables, unsignedSkipping);
  ASSERT_TRUE(untrusted.Failed());
  EXPECT_STREQ(untrusted.GetFailure().GetMessage(), "Duplicate bundle header 00000000000000B1");

  // The verifier runs even for a trusted manifest.
  std::string body = WriteManifestBody(tables);
  // The body is cut before it is encoded and signed, so its ID and signature are both right and
  // only the verifier can object.
  body.resize(body.size() - 8);
  ManifestFileOptions framing;
  framing.signingKey = key_;
  auto broken = ParseFile(EncodeManifestFile(body, framing), skipping);
  ASSERT_TRUE(broken.Failed());
  EXPECT_STREQ(broken.GetFailure().GetMessage(), "Error verifying manifest body");
}

TEST_F(ReleaseManifestSignature, OutsideEncoderAndSignerAreUnderstood) {
  ScopedTemporaryFolder folder("vell-manifest");
  const std::string body = WriteManifestBody(SampleTables());
  WriteAll(folder.Path("body"), body);
  // A result other than 0 ends the test, so both command line tools have to be installed where it
  // runs.
  ASSERT_EQ(RunProgram({"zstd", "-q", "-19", folder.Path("body"), "-o", folder.Path("body.zst")}, 30000), 0);
  const std::string compressed = ReadAll(folder.Path("body.zst"));

  // Frame the tool's output, set the signed flag and let openssl sign what precedes the
  // signature.
  std::string file = FrameManifestFile(compressed, static_cast<uint32_t>(body.size()),
                                       XXH64(body.data(), body.size(), 0));
  // The flag has to be set before signing. The signature covers the header, so setting it
  // afterwards would count as a changed byte.
  file[7] = 1;
  WriteAll(folder.Path("signed-part"), file);
  WriteAll(folder.Path("key.pem"), PrivateKeyToPem(key_));
  // With an RSA key this writes the bare PKCS #1 v1.5 signature over the SHA-256 digest, with no
  // wrapping, so it can be appended as it is.
  ASSERT_EQ(RunProgram({"openssl", "dgst", "-sha256", "-sign", folder.Path("key.pem"), "-out",
                        folder.Path("signature"), folder.Path("signed-part")},
                       30000),
            0);
  file += ReadAll(folder.Path("signature"));

  auto parsed = ParseFile(file, Verifying(key_));
  ASSERT_TRUE(parsed.Succeeded()) << parsed.GetFailure().GetMessage();
  // Looking up a known file shows that the tool's compressed body was really decoded and indexed,
  // not just accepted.
  EXPECT_NE(parsed.GetValue()->FindFile(0xF1), nullptr);
}

}  // namespace
}  // namespace Vell::Testing
