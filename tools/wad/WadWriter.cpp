/*
 * Makes signed archives in memory and handles the RSA keys for them. Archive::Add only queues
 * files; Write packs and digests each one, sorts the entries by path key, encodes the table and
 * passes it to SignTable. The signature covers the table alone and reaches the file data through
 * the digest prefix in each entry, so sizes, offsets and digests must be final before signing.
 * Failures come back as null, false or an empty vector.
 */
#include "tools/wad/WadWriter.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ui/WadFormat.h"

namespace Vell::WadWriter {

void KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Key GenerateKey() { return Key(EVP_RSA_gen(2048)); }

Key ReadPrivateKeyPem(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return Key(key);
}

bool WritePrivateKeyPem(EVP_PKEY* key, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The close comes first so that it happens even after a failed write. Its result counts because
  // buffered bytes may reach the disk only then.
  return std::fclose(file) == 0 && written;
}

std::vector<uint8_t> PublicKeyDer(EVP_PKEY* key) {
  const int length = i2d_PUBKEY(key, nullptr);
  if (length <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(length));
  // i2d_PUBKEY moves the pointer it is given past the bytes written, so it gets a copy.
  unsigned char* cursor = der.data();
  if (i2d_PUBKEY(key, &cursor) != length) return {};
  return der;
}

bool SignTable(EVP_PKEY* key, const uint8_t* table, size_t size, uint8_t* signature) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return false;
  EVP_PKEY_CTX* keyContext = nullptr;
  // Goes in as the room at `signature` and comes out as the length written. A key whose signatures
  // have another length makes the function return false.
  size_t length = Wad::kSignatureSize;
  static const uint8_t kNothing = 0;
  const bool signedOk =
      EVP_DigestSignInit(context, &keyContext, EVP_sha256(), nullptr, key) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1 &&
      EVP_DigestSign(context, signature, &length, size > 0 ? table : &kNothing, size) == 1 &&
      length == Wad::kSignatureSize;
  EVP_MD_CTX_free(context);
  return signedOk;
}

void Archive::Add(const std::string& path, std::vector<uint8_t> bytes, uint8_t type, int level) {
  files_.push_back({path, std::move(bytes), type, level});
}

std::vector<uint8_t> Archive::Write(EVP_PKEY* key, uint8_t majorVersion, uint8_t minorVersion) const {
  struct Packed {
    Wad::Entry entry;
    std::vector<uint8_t> data;
  };
  std::vector<Packed> packed;
  for (const File& file : files_) {
    Packed item;
    item.entry.pathKey = Wad::PathKey(file.path.data(), file.path.size());
    item.entry.type = file.type;
    item.entry.size = static_cast<uint32_t>(file.bytes.size());
    if (file.type == Wad::kTypeZstd) {
      item.data.resize(ZSTD_compressBound(file.bytes.size()));
      const size_t n = ZSTD_compress(item.data.data(), item.data.size(), file.bytes.data(),
                                     file.bytes.size(), file.level);
      if (ZSTD_isError(n)) return {};
      item.data.resize(n);
    } else {
      item.data = file.bytes;
    }
    item.entry.storedSize = static_cast<uint32_t>(item.data.size());
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest is of the stored bytes, after any compression, so data can be checked before it
    // is unpacked.
    if (EVP_Digest(item.data.data(), item.data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
      return {};
    }
    std::memcpy(item.entry.digest, digest, Wad::kDigestPrefixSize);
    packed.push_back(std::move(item));
  }
  // Must precede the offsets, which follow the sorted order.
  std::sort(packed.begin(), packed.end(),
            [](const Packed& a, const Packed& b) { return a.entry.pathKey < b.entry.pathKey; });

  const size_t tableSize = packed.size() * Wad::kEntrySize;
  std::vector<uint8_t> out(Wad::kHeaderSize + tableSize);
  // Offsets count from the start of the archive: items of 100 and 40 bytes lie at out.size() and
  // out.size() + 100.
  size_t offset = out.size();
  for (size_t i = 0; i < packed.size(); ++i) {
    packed[i].entry.offset = static_cast<uint32_t>(offset);
    offset += packed[i].data.size();
    Wad::EncodeEntry(packed[i].entry, out.data() + Wad::kHeaderSize + i * Wad::kEntrySize);
  }
  out[0] = Wad::kMagic0;
  out[1] = Wad::kMagic1;
  out[2] = majorVersion;
  out[3] = minorVersion;
  Wad::WriteLe32(out.data() + Wad::kCountOffset, static_cast<uint32_t>(packed.size()));
  if (!SignTable(key, out.data() + Wad::kHeaderSize, tableSize, out.data() + Wad::kSignatureOffset)) {
    return {};
  }
  // Appends in the order the offsets were assigned; another order would break them.
  for (const Packed& item : packed) out.insert(out.end(), item.data.begin(), item.data.end());
  return out;
}

}  // namespace Vell::WadWriter
